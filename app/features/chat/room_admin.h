#pragma once

#include "app/data/records.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <optional>

// What the chat window offers by role, worked out from the room meta and the member list: the room menu's
// rows, the member management sheet's lists, the settings form with its checks, and the reply target a
// message gives. Plain values, so every rule is checked without a window.
namespace quillmere::app {

class ChatRoomState;

// The meta's host; empty without a meta or a host.
QString metaHostUid(const std::optional<QVariantMap> &meta);
// The sub-admins: a list's elements as text, a map's keys whose value is the boolean true; else none.
QStringList subAdminUids(const QVariant &subAdmins);
bool isSubAdminIn(const QVariant &subAdmins, const QString &uid);
// The user hosts the room (a sub-admin does not).
bool isHostOnly(const std::optional<QVariantMap> &meta, const QString &uid);
// The host or a sub-admin.
bool canClearRoom(const std::optional<QVariantMap> &meta, const QString &uid);

// One row of the room menu; a switch row shows the state and the choice is the action.
struct RoomMenuItem {
    QString value;
    QString label;
    bool hasSwitch = false;
    bool switchOn = false;
    bool enabled = true;
};
// The rows the user may choose, in their order; uid is the window's effective user.
QList<RoomMenuItem> roomMenuItems(const ChatRoomState &state, const QString &uid);

// A row of the member management sheet.
struct ManagedUser {
    QString uid;
    QString name;
    QString avatarUrl; // a picture only when it begins with "http"
};
QList<ManagedUser> subAdminRows(const std::optional<QVariantMap> &meta,
                                const QList<data::ChatMemberLite> &members);
QList<ManagedUser> bannedRows(const std::optional<QVariantMap> &meta);

// The reply target a message gives: id, kind, text, fileName, imageUrl, localPath, senderUid,
// senderNickname, all text. None for a message without id or a local upload placeholder.
std::optional<QVariantMap> replyTargetOf(const QVariantMap &message);
// A swipe's end sets the reply target when it goes toward the middle of the window faster than 250 px/s.
bool swipeSetsReply(bool mine, qreal velocity);

// The room settings form's values and checks.
struct RoomSettingsForm {
    QString name;
    QString limitText;
    int memberCount = 0;
    bool limitError = false;
    std::optional<QString> error;
    bool passwordsHidden = true;
    bool secret = false;
    QString password;
    QString confirmation;

    static RoomSettingsForm open(const ChatRoomState &state);
    void editLimit(const QString &text);
    void setSecret(bool on);
    // The payload of the update, or none with the error set.
    std::optional<QVariantMap> save(const QString &roomId);
    static QString belowCountText(int count);
};

} // namespace quillmere::app
