#pragma once

#include "cloud/core/value.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <optional>

// The group room document (chatRooms/{roomId}) and its device entries, read leniently from the plain field
// map the REST codec gives: missing texts read as "", lists as empty, booleans count only when true.
namespace quillmere::app::presence {

namespace room_keys {
inline const QString name = QStringLiteral("name");
inline const QString roomNo = QStringLiteral("roomNo");
inline const QString isSecret = QStringLiteral("isSecret");
inline const QString password = QStringLiteral("password");
inline const QString members = QStringLiteral("members");
inline const QString hostUid = QStringLiteral("hostUid");
inline const QString hostNickname = QStringLiteral("hostNickname");
inline const QString hostAvatarUrl = QStringLiteral("hostAvatarUrl");
inline const QString subAdmins = QStringLiteral("subAdmins");
inline const QString bannedUsers = QStringLiteral("bannedUsers");
inline const QString maxMembers = QStringLiteral("maxMembers");
inline const QString roomImageUrl = QStringLiteral("roomImageUrl");
inline const QString presenceVersion = QStringLiteral("presenceVersion");
inline const QString presenceDevices = QStringLiteral("presenceDevices");
inline const QString createdAt = QStringLiteral("createdAt");
inline const QString updatedAt = QStringLiteral("updatedAt");
} // namespace room_keys

namespace device_keys {
inline const QString uid = QStringLiteral("uid");
inline const QString token = QStringLiteral("token");
inline const QString platform = QStringLiteral("platform");
inline const QString lastSeenAt = QStringLiteral("lastSeenAt");
} // namespace device_keys

// The user record fields a host succession copies into the room.
namespace user_keys {
inline const QString nickname = QStringLiteral("nickname");
inline const QString profileImageUrl = QStringLiteral("profileImageUrl");
} // namespace user_keys

bool isMapValue(const QVariant &value);
// A text field: "" when missing or not text.
QString textOf(const QVariant &value);
// A list of texts: empty when missing or not a list.
QStringList textListOf(const QVariant &value);
std::optional<cloud::Timestamp> timestampOf(const QVariant &value);

// presenceDevices[deviceId]: one registration of one process of one device.
struct PresenceDeviceEntry {
    QString uid;
    QString token; // the registering process's token
    QString platform;
    std::optional<cloud::Timestamp> lastSeenAt;

    static PresenceDeviceEntry fromMap(const QVariantMap &map);
    QVariantMap toMap() const;
};

struct ChatRoomDocument {
    QString name;
    qint64 roomNo = 0;
    bool isSecret = false;
    QString password;
    QStringList members;
    QString hostUid;
    QString hostNickname;
    QString hostAvatarUrl;
    QStringList subAdmins;
    QStringList bannedUsers;
    // 0 when absent (no limit at join); none when present but not a number.
    std::optional<qint64> maxMembers = 0;
    QString roomImageUrl;
    qint64 presenceVersion = 0;
    QVariantMap presenceDevices; // device id → entry map (other values kept as they are)
    std::optional<cloud::Timestamp> createdAt;
    std::optional<cloud::Timestamp> updatedAt;

    static ChatRoomDocument fromMap(const QVariantMap &map);
};

} // namespace quillmere::app::presence
