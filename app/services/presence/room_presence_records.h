#pragma once

#include "cloud/core/value.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

// What presence reads and writes of a group room document (chatRooms/{roomId}, read as data::ChatRoom)
// beyond the room record itself: the map of device registrations, kept as read so that a rewrite keeps
// every entry it does not change.
namespace quillmere::app::presence {

// The room fields presence writes.
namespace room_keys {
inline const QString members = QStringLiteral("members");
inline const QString hostUid = QStringLiteral("hostUid");
inline const QString hostNickname = QStringLiteral("hostNickname");
inline const QString hostAvatarUrl = QStringLiteral("hostAvatarUrl");
inline const QString subAdmins = QStringLiteral("subAdmins");
inline const QString presenceVersion = QStringLiteral("presenceVersion");
inline const QString presenceDevices = QStringLiteral("presenceDevices");
inline const QString updatedAt = QStringLiteral("updatedAt");
} // namespace room_keys

namespace device_keys {
inline const QString uid = QStringLiteral("uid");
inline const QString token = QStringLiteral("token");
inline const QString platform = QStringLiteral("platform");
inline const QString lastSeenAt = QStringLiteral("lastSeenAt");
} // namespace device_keys

bool isMapValue(const QVariant &value);
std::optional<cloud::Timestamp> timestampOf(const QVariant &value);
// presenceDevices of a room's fields: device id → entry map; values that are no map are kept as they are.
QVariantMap presenceDevicesOf(const QVariantMap &room);

// presenceDevices[deviceId]: one registration of one process of one device.
struct PresenceDeviceEntry {
    QString uid;
    QString token; // the registering process's token
    QString platform;
    std::optional<cloud::Timestamp> lastSeenAt;

    static PresenceDeviceEntry fromMap(const QVariantMap &map);
    QVariantMap toMap() const;
};

} // namespace quillmere::app::presence
