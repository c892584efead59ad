#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <optional>

namespace quillmere::app {

// What the capture needs of the clipboard: the bytes of the PNG picture it offers, and a signal when its
// content changes.
class ClipboardSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual std::optional<QByteArray> pngBytes() const = 0;

Q_SIGNALS:
    void changed();
};

// The system clipboard.
class SystemClipboard : public ClipboardSource {
    Q_OBJECT
public:
    explicit SystemClipboard(QObject *parent = nullptr);
    std::optional<QByteArray> pngBytes() const override;
};

// Opens a screen-snipping overlay and returns at once; the region the user selects lands on the
// clipboard as a PNG picture. `cancelled` follows when the user gives up instead.
class ScreenSnipper : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // False, with the reason in `error`, when no overlay could be opened.
    virtual bool start(QString *error) = 0;

Q_SIGNALS:
    void cancelled();
};

// Our own overlay on the X display: a still of the whole screen to drag a region on.
class OverlaySnipper : public ScreenSnipper {
    Q_OBJECT
public:
    explicit OverlaySnipper(QObject *parent = nullptr);
    ~OverlaySnipper() override;
    bool start(QString *error) override;

private:
    QPointer<QWidget> m_overlay;
};

// One screen capture: notes what the clipboard holds, opens the snipper and watches the clipboard, on
// its change signal and every `interval`, for a PNG picture whose content differs from that one. It ends
// once, with `captured`, `failed` (the notice to show) or `ended` without a notice when the user cancelled.
class CaptureWatcher : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kInterval { 200 };
    static constexpr std::chrono::milliseconds kWindow { 30000 };

    CaptureWatcher(ClipboardSource &clipboard, ScreenSnipper &snipper, QObject *parent = nullptr,
                   std::chrono::milliseconds interval = kInterval,
                   std::chrono::milliseconds window = kWindow);

    void start();
    bool isRunning() const { return m_running; }

Q_SIGNALS:
    void captured(const QByteArray &png);
    void failed(const QString &notice);
    void ended();

private:
    void check();
    void finish();

    ClipboardSource &m_clipboard;
    ScreenSnipper &m_snipper;
    std::chrono::milliseconds m_interval;
    std::chrono::milliseconds m_window;
    QTimer m_poll;
    QTimer m_deadline;
    std::optional<QByteArray> m_earlierHash;
    bool m_running = false;
};

} // namespace quillmere::app
