#include "app/services/presence/room_presence_records.h"

#include "app/services/presence/rest_value_codec.h"

#include <cmath>

namespace quillmere::app::presence {

namespace {

qint64 integerOf(const QVariant &value)
{
    switch (value.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
        return value.toLongLong();
    case QMetaType::Double:
        return std::isfinite(value.toDouble()) ? qint64(value.toDouble()) : 0;
    default:
        return 0;
    }
}

} // namespace

bool isMapValue(const QVariant &value)
{
    return value.metaType().id() == QMetaType::QVariantMap;
}

QString textOf(const QVariant &value)
{
    return value.metaType().id() == QMetaType::QString ? value.toString() : QString();
}

QStringList textListOf(const QVariant &value)
{
    QStringList out;
    if (value.metaType().id() != QMetaType::QVariantList && value.metaType().id() != QMetaType::QStringList)
        return out;
    for (const QVariant &v : value.toList())
        out << v.toString();
    return out;
}

std::optional<cloud::Timestamp> timestampOf(const QVariant &value)
{
    if (value.metaType().id() == qMetaTypeId<cloud::Timestamp>())
        return value.value<cloud::Timestamp>();
    return std::nullopt;
}

PresenceDeviceEntry PresenceDeviceEntry::fromMap(const QVariantMap &map)
{
    return { textOf(map.value(device_keys::uid)), textOf(map.value(device_keys::token)),
             textOf(map.value(device_keys::platform)), timestampOf(map.value(device_keys::lastSeenAt)) };
}

QVariantMap PresenceDeviceEntry::toMap() const
{
    QVariantMap out { { device_keys::uid, uid },
                      { device_keys::token, token },
                      { device_keys::platform, platform } };
    if (lastSeenAt)
        out.insert(device_keys::lastSeenAt, timestampValue(*lastSeenAt));
    return out;
}

ChatRoomDocument ChatRoomDocument::fromMap(const QVariantMap &map)
{
    namespace k = room_keys;
    ChatRoomDocument d;
    d.name = textOf(map.value(k::name));
    d.roomNo = integerOf(map.value(k::roomNo));
    d.isSecret = map.value(k::isSecret).metaType().id() == QMetaType::Bool && map.value(k::isSecret).toBool();
    d.password = textOf(map.value(k::password));
    d.members = textListOf(map.value(k::members));
    d.hostUid = textOf(map.value(k::hostUid));
    d.hostNickname = textOf(map.value(k::hostNickname));
    d.hostAvatarUrl = textOf(map.value(k::hostAvatarUrl));
    d.subAdmins = textListOf(map.value(k::subAdmins));
    d.bannedUsers = textListOf(map.value(k::bannedUsers));
    const QVariant limit = map.value(k::maxMembers);
    const int limitType = limit.metaType().id();
    if (!limit.isValid())
        d.maxMembers = 0;
    else if (limitType == QMetaType::Int || limitType == QMetaType::LongLong
             || limitType == QMetaType::Double)
        d.maxMembers = integerOf(limit);
    else
        d.maxMembers = std::nullopt;
    d.roomImageUrl = textOf(map.value(k::roomImageUrl));
    d.presenceVersion = integerOf(map.value(k::presenceVersion));
    if (isMapValue(map.value(k::presenceDevices)))
        d.presenceDevices = map.value(k::presenceDevices).toMap();
    d.createdAt = timestampOf(map.value(k::createdAt));
    d.updatedAt = timestampOf(map.value(k::updatedAt));
    return d;
}

} // namespace quillmere::app::presence
