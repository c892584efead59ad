/*
 * Removes a user from a room and bans them in a single conditional write. kickFromRoom reads the
 * room inside a presence transaction, kickedRoomFields works out the new field values from that
 * read, and the result is staged as one update. After a conflict both steps run again on the
 * document as it then stands.
 */
#include "app/services/presence/room_kick.h"

#include "app/data/paths.h"
#include "app/services/presence/presence_clock.h"
#include "app/services/presence/room_presence_records.h"

namespace quillmere::app::presence {

namespace {
// Decoded documents carry lists as QVariantList, while other callers may hold a QStringList. A
// missing field or another type gives an empty list.
QStringList textList(const QVariant &value)
{
    QStringList out;
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList();
    if (value.typeId() == QMetaType::QVariantList) {
        for (const QVariant &v : value.toList())
            out << v.toString();
    }
    return out;
}
} // namespace

FieldList kickedRoomFields(const QVariantMap &room, const QString &targetUid, cloud::Timestamp now)
{
    QVariantMap devices = presenceDevicesOf(room);
    for (auto it = devices.begin(); it != devices.end();) {
        // Entries that are not maps, or that name another user, stay in the map and are written
        // back with it.
        if (isMapValue(it.value()) && it.value().toMap().value(device_keys::uid).toString() == targetUid)
            it = devices.erase(it);
        else
            ++it;
    }
    QStringList members = textList(room.value(room_keys::members));
    members.removeAll(targetUid);
    QStringList banned = textList(room.value(QStringLiteral("bannedUsers")));
    // Kicking a user who is already banned adds no second entry.
    if (!banned.contains(targetUid))
        banned << targetUid;
    QStringList subAdmins = textList(room.value(room_keys::subAdmins));
    subAdmins.removeAll(targetUid);
    return { { room_keys::presenceDevices, devices },
             { room_keys::members, QVariant(members) },
             { QStringLiteral("bannedUsers"), QVariant(banned) },
             { room_keys::subAdmins, QVariant(subAdmins) },
             { room_keys::updatedAt, timestampValue(now) } };
}

QCoro::Task<void> kickFromRoom(PresenceCloud cloud, QString roomId, QString targetUid)
{
    // A slash in the id would add path segments and address a different document.
    if (roomId.isEmpty() || roomId.contains(u'/') || targetUid.isEmpty())
        throw StateError(QStringLiteral("Invalid kick"));
    const QString path = data::paths::chatRoom(roomId);
    PresenceClock *clock = cloud.clock;
    // The transaction is made before it is awaited: GCC 12 destroys temporaries of an awaited call twice.
    const QCoro::Task<void> transaction
        = PresenceTransaction::run(cloud, [path, targetUid, clock](RestTransaction &t) -> QCoro::Task<void> {
              const PresenceSnapshot snapshot = co_await t.get(path);
              if (!snapshot.exists())
                  co_return;
              // The clock is read in each attempt, so the update time belongs to the attempt that
              // commits.
              t.update(path, kickedRoomFields(snapshot.data(), targetUid, clock->now()));
          });
    co_await transaction;
}

} // namespace quillmere::app::presence
