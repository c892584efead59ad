#pragma once

#include "channel/method_channel.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>

class QTimer;
class QWidget;

namespace quillmere::host {

class HostWindow;

// Installs the host's handlers on "quillmere/native" (every process) and "quillmere/login_input"
// (main process). Called once by the entry point after the host window exists.
void registerNativeWindowChannel(HostWindow *window);

// The host's side of the two channels: the application opens windows, sets the pop-up options, asks for
// pop-ups, flashes and hides windows and ends its process through "quillmere/native"; the sign-in screen
// reads Caps Lock and asks for English input through "quillmere/login_input" (main process only). The
// handlers act on `window`, the process's host window, and on hostState() for the role and options.
class NativeChannel : public QObject {
    Q_OBJECT
public:
    static inline const QString kNativeChannelName = QStringLiteral("quillmere/native");
    static inline const QString kLoginInputChannelName = QStringLiteral("quillmere/login_input");

    explicit NativeChannel(QWidget *window, QObject *parent = nullptr);
    ~NativeChannel() override;

    // The channel object created by registerNativeWindowChannel, if any.
    static NativeChannel *instance();

    channel::MethodChannel *nativeChannel() const { return m_native; }
    channel::MethodChannel *loginInputChannel() const { return m_loginInput; }

    QCoro::Task<channel::MethodResult> handleNativeCall(channel::MethodCall call);
    channel::MethodResult handleLoginInputCall(const channel::MethodCall &call);

    // "closeWindow" and "nativeExit" end the process's event loop; tests put something harmless there.
    void setQuitAction(std::function<void()> quit) { m_quit = std::move(quit); }

    // How long a child window's "flashTaskbar" lasts: five flashes at the desktop's blink rate. Tests
    // shorten it; zero goes back to the desktop's rate.
    static void setChildFlashDuration(std::chrono::milliseconds duration);
    static std::chrono::milliseconds childFlashDuration();

    // Sends a host-to-application call without waiting for the answer.
    void notifyApplication(const QString &method, const QVariant &arguments = {});

private:
    // Starts a window process; a child that could not be started is an error, never success.
    QCoro::Task<channel::MethodResult> startWindow(QStringList arguments, bool track, QString tag);
    QCoro::Task<channel::MethodResult> openChatRoomWindow(QVariantMap args);
    QCoro::Task<channel::MethodResult> openNoteWindow(QVariantMap args);
    QCoro::Task<channel::MethodResult> openImageWindow(QVariantMap args);
    channel::MethodResult showToast(const QVariantMap &args);
    void resizeAndHide();
    void flashTaskbar();
    void flashTaskbarIfInactive();
    QString programPath() const;

    QPointer<QWidget> m_window;
    QPointer<channel::MethodChannel> m_native;
    QPointer<channel::MethodChannel> m_loginInput;
    std::function<void()> m_quit;
    QTimer *m_flashEnd = nullptr;
};

} // namespace quillmere::host
