#pragma once

#include "channel/launch_contract.h"

#include <QSize>
#include <QString>
#include <QStringList>

namespace quillmere::host {

enum class Role { Main, Chat, Note, NoteDetail, Image };

// The window-role fields the host reads from the command line (every argument after the program path).
struct RoleFields {
    Role role = Role::Main;
    QString roomId = QStringLiteral("main"); // chat window only
    QString title = QStringLiteral("퀼미어"); // chat window only
    QString noteKind = QStringLiteral("received"); // note-detail window only
    QString popupPositionName = QStringLiteral("center");
};

RoleFields readRoleFields(const QStringList &arguments);

// One row of the window table: what other processes find the window by, and how big it starts.
struct WindowSpec {
    QSize size; // logical pixels
    QString title;
    QString identityClass; // `_QUILLMERE_CLASS`
    QString roleName; // `_QUILLMERE_ROLE`
    bool showAtCreation = false;
};

WindowSpec windowSpecFor(const RoleFields &fields);

// Whether the role's screen embeds a web view (the chat window's and the note composer's editors). Only
// those processes load the browser engine. Their browsers compose in software (the web-view parts pick
// Qt Quick's software renderer before the view is made), so no process makes a GL context or shares one.
bool roleEmbedsWebView(Role role);

// Whether the role's process puts its pixels on the X display with plain image requests instead of the X
// server's shared-memory images, also decided before the application object is made. A window that paints
// the same place again a moment after it put it on screen (the chat window, for each new message at the
// end of its list) would otherwise wait at every paint for the server to have read the last image.
bool rolePaintsWithoutSharedImages(Role role);

// Every window starts with its top-left corner here (logical pixels).
inline constexpr int kWindowOrigin = 40;

// Role names as they appear in `_QUILLMERE_ROLE` and as the first argument: the launch contract's.
inline const QString &kRoleMain = channel::kRoleMain;
inline const QString &kRoleChat = channel::kRoleChatWindow;
inline const QString &kRoleNote = channel::kRoleNoteWindow;
inline const QString &kRoleNoteDetail = channel::kRoleNoteDetailWindow;
inline const QString &kRoleImage = channel::kRoleImageWindow;

inline const QString kChatClassPrefix = QStringLiteral("QuillMereChatClass_");
inline const QString kNoteClass = QStringLiteral("QuillMereNoteClass");
inline const QString kMainClass = QStringLiteral("QuillMereMainClass");

} // namespace quillmere::host
