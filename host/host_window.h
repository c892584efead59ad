#pragma once

#include "channel/method_channel.h"
#include "host/base_window.h"
#include "host/host_state.h"
#include "host/x11/window_system.h"

#include <QPointer>
#include <QRect>

#include <chrono>

namespace quillmere::host {

// The one window of every process. It hosts the application's root view and gives each window role its
// behaviour: when and where it is shown (at the root view's first frame), what closing it means, the
// note-detail pop-up's corner, stacking and auto-close, and the chat window's taskbar flash on request of
// the main process. Role fields come from hostState().
class HostWindow : public BaseWindow {
    Q_OBJECT
public:
    explicit HostWindow(QWidget *parent = nullptr);
    ~HostWindow() override;

    // Creates the (hidden) window of the role: size, title and identity from the window table, and the
    // host's end of "quillmere/native" for its own calls to the application. A note window is shown,
    // raised and focused right away.
    bool createForRole();

    // Embeds the application's root view (taking ownership); its first paint is the window's first frame.
    void setRootView(QWidget *view);
    QWidget *rootView() const { return content(); }
    // Without an application module there is no root view; the window is shown as at a first frame.
    void showWithoutRootView();

    x11::WindowId nativeWindow() const;
    channel::MethodChannel *nativeChannel() const { return m_channel; }
    bool firstFrameDone() const { return m_firstFrameDone; }
    bool closeAnnounced() const { return m_closeAnnounced; }

    // Asks every note composer and note-detail window of the program (by identity, never by title) to close.
    // Returns how many were asked.
    int closeNoteWindows();

    // Where a note-detail pop-up of this size stands in the work area, with `othersOpen` already visible.
    static QPoint notePopupPosition(const QRect &workArea, QSize size, PopupPosition position,
                                    int othersOpen);
    // How long a note-detail pop-up stays (10 s); tests shorten it.
    static void setNotePopupLifetime(std::chrono::milliseconds lifetime);
    static std::chrono::milliseconds notePopupLifetime();

Q_SIGNALS:
    // Emitted once, right after the window has been shown at its first frame.
    void firstFrameShown();
    // A chat window's activation changed (after "chatWindowFocusChanged" was sent).
    void chatFocusChanged(bool focused);

protected:
    void handleCloseRequest(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void onFirstFrame();
    void placeNotePopup();
    void onFlashMessage(x11::WindowId window);
    void applyIdentity();
    void announce(const QString &method, const QVariant &arguments = {});

    WindowSpec m_spec;
    QPointer<channel::MethodChannel> m_channel;
    bool m_closeAnnounced = false;
    bool m_firstFrameQueued = false;
    bool m_firstFrameDone = false;
};

} // namespace quillmere::host
