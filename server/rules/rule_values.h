#pragma once

#include "server/rules/access_rules.h"

#include <QSet>

// Small readings of document fields shared by the document and storage tables. Readers are lenient as
// the application's are: a missing text is "", a missing list is empty.
namespace quillmere::server::rules {

QString textField(Fields doc, const QString &field);
// The texts of a list field (other elements skipped).
QStringList textList(Fields doc, const QString &field);
bool listHolds(Fields doc, const QString &field, const QString &uid);
// Top-level fields whose value differs between the two states (present on one side only counts).
QSet<QString> changedFields(Fields before, Fields after);
bool onlyChanged(Fields before, Fields after, const QSet<QString> &allowed);

// A field the request removes or sets to null (a document that goes removes every field).
bool isCleared(Fields after, const QString &field);

// A room's lastMessage and lastMessageAt as the request leaves them (roomPath "privateChats/dm_a_b"): as
// they were, cleared, or those of a message the caller creates in the room in the same request (its text
// and its creation time).
bool lastMessageIsGenuine(const RuleContext &context, const QString &roomPath, Fields before, Fields after);

// One-to-one rooms are "dm_" + the two uids in plain string order; the id alone says who is in it.
bool isDirectRoomId(const QString &roomId);
// The other user of a one-to-one room id that names uid; nothing when the id does not name uid.
std::optional<QString> directRoomPartner(const QString &roomId, const QString &uid);

// Group rooms (chatRooms/{roomId}).
bool isMember(Fields room, const QString &uid);
bool isHost(Fields room, const QString &uid);
// subAdmins is a list of uids, or a map of uid → true.
bool isSubAdmin(Fields room, const QString &uid);
// Whether uid reads a room's messages and stored files: a member of a group room (as the room stands
// after the request when asked for a write), or one of the two users of a one-to-one room.
bool readsRoom(const RuleContext &context, const QString &roomId, bool afterRequest);

} // namespace quillmere::server::rules
