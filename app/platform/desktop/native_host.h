#pragma once

#include "channel/method_channel.h"

#include <QCoroTask>
#include <QString>

namespace quillmere::app {

// The application's reach into the host program over "quillmere/native": opening, focusing, hiding and
// closing windows, the pop-up settings and pop-ups. Every call awaits the host's answer. The channel only
// sends until the main window installs its handler of the host's calls (answerHostCalls); only then may it
// ask for pop-ups.
class NativeHost {
public:
    NativeHost();

    channel::MethodChannel &channel() { return m_channel; }
    // The main window's process: the host's calls on the channel go to `handler`.
    void answerHostCalls(channel::MethodCallHandler handler);
    bool answersHostCalls() const { return m_channel.hasHandler(); }

    QCoro::Task<channel::MethodResult> openChatRoomWindow(QString roomId, QString title, QString token);
    // uid: the sender's uid, "|||" and the receiver uids joined by ",", or empty; nickname: one name or
    // several joined by ", ", or empty.
    QCoro::Task<channel::MethodResult> openNoteWindow(QString myUid, QString uid, QString nickname);
    QCoro::Task<channel::MethodResult> closeWindow();
    QCoro::Task<channel::MethodResult> hideWindow();
    // Asks the host to end its loop.
    QCoro::Task<channel::MethodResult> exitProgram();
    // Failures are written to the debug output and swallowed.
    QCoro::Task<> resizeAndHideWindow();
    // Failures are swallowed (a window without an editor has nothing to focus).
    QCoro::Task<> focusWebView();
    // A message picture in the image window; a failure is a debug line.
    QCoro::Task<> openImageWindow(QString imageUrl);

    // The notification pop-up settings. Never fail: a failure is swallowed.
    QCoro::Task<> setPopupPosition(QString position);
    QCoro::Task<> setPopupEnabled(bool enabled);
    QCoro::Task<> setPopupSoundEnabled(bool enabled);
    // The three at once, in that order. Every call goes out before the first answer is awaited, so a
    // caller whose host may go while it waits (a closing page) never reaches a host that is gone.
    QCoro::Task<> setPopupSettings(QString position, bool enabled, bool soundEnabled);

    // Asks for a notification pop-up ("showToast"). Only the main window's process shows pop-ups: elsewhere
    // nothing happens. True when the host was asked and answered without an error.
    QCoro::Task<bool> showToast(QString title, QString body, QString roomId);

private:
    QCoro::Task<channel::MethodResult> call(QString method, QVariant arguments = {});
    QCoro::Task<> callQuietly(QString method, QVariant arguments, bool log);

    channel::MethodChannel m_channel;
};

// Hides this process's active window without the host: moved out of sight at 1 × 1, then hidden.
void crashHideThisWindow();

} // namespace quillmere::app
