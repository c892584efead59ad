/*
 * Works out the state of a room after one device leaves, without reading or writing anything
 * itself. The release first drops the device entry and stale ones, then settles members and
 * sub-admins, then the host, and last whether the room should go. Each step relies on the result
 * of the one before, so their order matters. The decision is marked as changed only if the
 * caller's own entry was found and removed.
 */
#include "app/services/presence/room_presence_policy.h"

#include "app/data/records.h"
#include "app/services/presence/room_presence_records.h"

namespace quillmere::app::presence {

namespace {

bool isStale(const QVariantMap &entry, cloud::Timestamp now)
{
    const auto seen = PresenceDeviceEntry::fromMap(entry).lastSeenAt;
    // An entry without a last-seen time is never stale. One seen exactly kStaleAfterSeconds ago
    // still counts as live; one second older is stale.
    return seen && seen->seconds < now.seconds - RoomPresencePolicy::kStaleAfterSeconds;
}

bool hasDeviceOf(const QVariantMap &devices, const QString &uid)
{
    for (const QVariant &value : devices) {
        if (isMapValue(value) && PresenceDeviceEntry::fromMap(value.toMap()).uid == uid)
            return true;
    }
    return false;
}

} // namespace

RoomPresenceDecision RoomPresencePolicy::release(const QVariantMap &room, const QString &deviceId,
                                                 const QString &uid, const QString &token,
                                                 cloud::Timestamp now)
{
    const data::ChatRoom doc = data::ChatRoom::fromMap(room);
    RoomPresenceDecision d;
    d.presenceDevices = presenceDevicesOf(room);
    d.members = doc.members;
    d.subAdmins = doc.subAdmins;
    d.hostUid = doc.hostUid;

    const QVariant own = d.presenceDevices.value(deviceId);
    if (!isMapValue(own))
        return d;
    const PresenceDeviceEntry entry = PresenceDeviceEntry::fromMap(own.toMap());
    // Both must match, so a release holding an old token cannot remove an entry since rewritten
    // under a new one.
    if (entry.uid != uid || entry.token != token)
        return d;
    d.presenceDevices.remove(deviceId);

    // The leaving user, and the user of every entry that went stale, lose membership and role unless a
    // live device of theirs remains.
    QStringList gone { uid };
    for (auto it = d.presenceDevices.begin(); it != d.presenceDevices.end();) {
        if (isMapValue(it.value()) && isStale(it.value().toMap(), now)) {
            gone << PresenceDeviceEntry::fromMap(it.value().toMap()).uid;
            it = d.presenceDevices.erase(it);
        } else {
            ++it;
        }
    }
    // This waits until the sweep is done; otherwise two stale devices of one user would each count
    // as live for the other. A user with one stale and one live device stays a member.
    for (const QString &user : std::as_const(gone)) {
        if (!hasDeviceOf(d.presenceDevices, user)) {
            d.members.removeAll(user);
            d.subAdmins.removeAll(user);
        }
    }

    for (const QVariant &value : std::as_const(d.presenceDevices)) {
        if (!isMapValue(value))
            continue;
        const QString user = PresenceDeviceEntry::fromMap(value.toMap()).uid;
        // A user with a device but no membership is added at the end, and so comes last when a
        // host is chosen.
        if (!user.isEmpty() && !d.members.contains(user))
            d.members << user;
    }

    // Members join by appending, so the first in members order is the longest-standing one.
    if (!d.members.isEmpty() && !d.members.contains(d.hostUid)) {
        // The first member is the fallback; the first sub-admin in members order wins. With
        // members a, b, c and sub-admins c, b the host becomes b.
        d.hostUid = d.members.first();
        for (const QString &member : std::as_const(d.members)) {
            if (d.subAdmins.contains(member)) {
                d.hostUid = member;
                break;
            }
        }
    }

    // An entry that is not a map or has no uid adds no member, yet still keeps the room from being
    // deleted.
    d.deleteRoom = d.members.isEmpty() && d.presenceDevices.isEmpty();
    d.changed = true;
    return d;
}

} // namespace quillmere::app::presence
