#pragma once

#include "channel/method_channel.h"

#include <QCoroTask>
#include <QString>

namespace quillmere::app {

// The application's reach into the host program: opening, focusing, hiding and closing windows. Every
// call goes to the host over "quillmere/native" and awaits its answer.
class NativeWindow {
public:
    static QCoro::Task<channel::MethodResult> openChatRoomWindow(QString roomId, QString title,
                                                                 QString token);
    // uid: the sender's uid, "|||" and the receiver uids joined by ",", or empty; nickname: one name or
    // several joined by ", ", or empty.
    static QCoro::Task<channel::MethodResult> openNoteWindow(QString myUid, QString uid, QString nickname);
    static QCoro::Task<channel::MethodResult> closeWindow();
    static QCoro::Task<channel::MethodResult> hideWindow();
    // Failures are written to the debug output and swallowed.
    static QCoro::Task<> resizeAndHideWindow();
    // Failures are swallowed (a window without an editor has nothing to focus).
    static QCoro::Task<> focusWebView();

    // Hides this process's active window without the host: moved out of sight at 1 × 1, then hidden.
    static void crashHideThisWindow();

    // The channel the calls go over: the application's "quillmere/native" of the main role when it exists,
    // else one of our own that only sends.
    static channel::MethodChannel *channel();
};

// Pushes the notification pop-up settings to the host. Never fails: a failure is swallowed.
class NativePopup {
public:
    static QCoro::Task<> setPopupPosition(QString position);
    static QCoro::Task<> setPopupEnabled(bool enabled);
    static QCoro::Task<> setPopupSoundEnabled(bool enabled);
};

} // namespace quillmere::app
