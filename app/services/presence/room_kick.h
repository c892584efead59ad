#pragma once

#include "app/services/presence/presence_transaction.h"

#include <QString>
#include <QVariantMap>

#include <QCoroTask>

namespace quillmere::app::presence {

// The room document after the host kicked `targetUid`: every device entry of the target gone, the target
// out of the members and the sub-admins and once in bannedUsers (the order of the others kept), and the
// update time. The fields of one write, in the order of its update mask.
FieldList kickedRoomFields(const QVariantMap &room, const QString &targetUid, cloud::Timestamp now);

// The kick as one presence transaction on chatRooms/{roomId}, so a device joining or leaving meanwhile is
// not lost; a room that does not exist is left alone. Fails with the transaction's failure.
QCoro::Task<void> kickFromRoom(PresenceCloud cloud, QString roomId, QString targetUid);

} // namespace quillmere::app::presence
