/*
 * Converts between a room's raw field map and typed device registrations. Values of an unexpected
 * type come back as absent instead of raising an error.
 */
#include "app/services/presence/room_presence_records.h"

#include "app/data/fields.h"
#include "app/services/presence/rest_value_codec.h"

namespace quillmere::app::presence {

bool isMapValue(const QVariant &value)
{
    return value.metaType().id() == QMetaType::QVariantMap;
}

std::optional<cloud::Timestamp> timestampOf(const QVariant &value)
{
    // Compares the exact stored type, so a text or number that could be read as a time still gives
    // nullopt.
    if (value.metaType().id() == qMetaTypeId<cloud::Timestamp>())
        return value.value<cloud::Timestamp>();
    return std::nullopt;
}

QVariantMap presenceDevicesOf(const QVariantMap &room)
{
    return data::mapField(room, room_keys::presenceDevices);
}

PresenceDeviceEntry PresenceDeviceEntry::fromMap(const QVariantMap &map)
{
    return { data::textField(map, device_keys::uid), data::textField(map, device_keys::token),
             data::textField(map, device_keys::platform), timestampOf(map.value(device_keys::lastSeenAt)) };
}

QVariantMap PresenceDeviceEntry::toMap() const
{
    QVariantMap out { { device_keys::uid, uid },
                      { device_keys::token, token },
                      { device_keys::platform, platform } };
    // An unknown time leaves the key out instead of storing a null, and fromMap reads that back as
    // nullopt.
    if (lastSeenAt)
        out.insert(device_keys::lastSeenAt, timestampValue(*lastSeenAt));
    return out;
}

} // namespace quillmere::app::presence
