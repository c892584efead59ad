#pragma once

#include <QString>

// The methods of the "quillmere/native" channel between the host and the application, by the side that
// answers them. Both sides name them from here only.
namespace quillmere::channel::native {

inline constexpr const char kChannelName[] = "quillmere/native";

// Answered by the host.
inline const QString kOpenChatRoomWindow = QStringLiteral("openChatRoomWindow");
inline const QString kOpenNoteWindow = QStringLiteral("openNoteWindow");
inline const QString kOpenImageWindow = QStringLiteral("openImageWindow");
inline const QString kSetPopupPosition = QStringLiteral("setPopupPosition");
inline const QString kSetPopupEnabled = QStringLiteral("setPopupEnabled");
inline const QString kSetPopupSoundEnabled = QStringLiteral("setPopupSoundEnabled");
inline const QString kPlayPopupSound = QStringLiteral("playPopupSound");
inline const QString kShowToast = QStringLiteral("showToast");
inline const QString kCloseAllChatWindows = QStringLiteral("closeAllChatWindows");
inline const QString kCloseWindow = QStringLiteral("closeWindow");
inline const QString kNativeExit = QStringLiteral("nativeExit");
inline const QString kHideWindow = QStringLiteral("hideWindow");
inline const QString kResizeAndHideWindow = QStringLiteral("resizeAndHideWindow");
inline const QString kFocusWebView = QStringLiteral("focusWebView");
inline const QString kFlashTaskbar = QStringLiteral("flashTaskbar");
inline const QString kFlashTaskbarIfInactive = QStringLiteral("flashTaskbarIfInactive");

// Answered by the application's main window.
inline const QString kMainWindowClosing = QStringLiteral("mainWindowClosing");
inline const QString kOnToastClick = QStringLiteral("onToastClick");
inline const QString kOnReceiveToast = QStringLiteral("onReceiveToast");

// Answered by the application's chat window.
inline const QString kChatWindowClosing = QStringLiteral("chatWindowClosing");
inline const QString kChatWindowFocusChanged = QStringLiteral("chatWindowFocusChanged");

} // namespace quillmere::channel::native
