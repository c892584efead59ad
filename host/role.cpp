#include "host/role.h"

namespace quillmere::host {

RoleFields readRoleFields(const QStringList &arguments)
{
    RoleFields fields;
    const QString first = arguments.value(0);
    // Exact, case-sensitive comparison; every other word (and none) is the main row.
    if (first == kRoleChat)
        fields.role = Role::Chat;
    else if (first == kRoleNote)
        fields.role = Role::Note;
    else if (first == kRoleNoteDetail)
        fields.role = Role::NoteDetail;
    else if (first == kRoleImage)
        fields.role = Role::Image;

    // Room id and title are taken together or not at all.
    if (arguments.size() >= 3) {
        fields.roomId = arguments.at(1);
        fields.title = arguments.at(2);
    }
    if (fields.role == Role::NoteDetail) {
        if (arguments.size() >= 2)
            fields.noteKind = arguments.at(1);
        // The position stands third only in the four-argument form; with three arguments the third is
        // the note itself, and the pop-up corner stays "center" as the application reads it.
        if (arguments.size() >= 4)
            fields.popupPositionName = arguments.at(2);
    }
    return fields;
}

bool roleEmbedsWebView(Role role)
{
    return role == Role::Chat || role == Role::Note;
}

bool rolePaintsWithoutSharedImages(Role role)
{
    return role == Role::Chat;
}

WindowSpec windowSpecFor(const RoleFields &fields)
{
    switch (fields.role) {
    case Role::Chat:
        return { QSize(490, 770), QStringLiteral("퀼미어!_") + fields.title, kChatClassPrefix + fields.roomId,
                 kRoleChat, false };
    case Role::Note:
        return { QSize(700, 550), QStringLiteral("퀼미어! 쪽지"), kNoteClass, kRoleNote, true };
    case Role::NoteDetail:
        return { QSize(700, 550), QStringLiteral("퀼미어! 쪽지알림"), kMainClass, kRoleNoteDetail, false };
    case Role::Image:
        return { QSize(575, 875), QStringLiteral("퀼미어!"), kMainClass, kRoleImage, false };
    case Role::Main:
        break;
    }
    return { QSize(575, 875), QStringLiteral("퀼미어!"), kMainClass, kRoleMain, false };
}

} // namespace quillmere::host
