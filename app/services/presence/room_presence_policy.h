#pragma once

#include "cloud/core/value.h"

#include <QStringList>
#include <QVariantMap>

namespace quillmere::app::presence {

// What a release does to the room document.
struct RoomPresenceDecision {
    QVariantMap presenceDevices; // device id → entry
    QStringList members;
    QStringList subAdmins;
    QString hostUid;
    bool changed = false; // write (or delete) the document
    bool deleteRoom = false; // delete it instead of writing
};

class RoomPresencePolicy {
public:
    // A device entry not refreshed for this long was left by a process that died without releasing it.
    static constexpr qint64 kStaleAfterSeconds = 24 * 60 * 60;

    // This device leaves: its entry goes (only when it carries this user and token), the user stays a member
    // only with another live device in the room, every user with a live device is a member, the room keeps
    // a host while it has members and is deleted when nobody is left. Entries whose lastSeenAt is older than
    // kStaleAfterSeconds before now count as gone. A pure function of its arguments.
    static RoomPresenceDecision release(const QVariantMap &room, const QString &deviceId, const QString &uid,
                                        const QString &token, cloud::Timestamp now);
};

} // namespace quillmere::app::presence
