#pragma once

#include <QString>

// Where every record of the application lives: the document paths and storage object names, each written
// once here. Callers pass ids as they came; a builder does not check them (the repositories do).
namespace quillmere::app::data::paths {

// One-to-one rooms have ids that begin with "dm_"; every other real room id names a group room.
bool isDirectRoomId(const QString &roomId);
// "dm_" + the smaller uid + "_" + the larger uid, in plain string order.
QString directRoomId(const QString &uidA, const QString &uidB);
// Whether a room id taken from outside can name a room: one path segment (not empty, no "/" or "\\", not
// "." or "..", no control characters), so it never reaches another document or storage folder.
bool isRoomId(const QString &roomId);

// users/{uid} and what hangs below it.
QString users();
QString user(const QString &uid);
// The session token and the e-mail address, which only the owner reads.
QString privateAccount(const QString &uid);
QString notes(const QString &uid);
QString note(const QString &uid, const QString &noteId);
QString roomSettings(const QString &uid, const QString &roomId);
QString roomSettingsOf(const QString &uid);
QString groupHistory(const QString &uid, const QString &roomId);
QString groupHistoryMessages(const QString &uid, const QString &roomId);
QString groupHistoryMessage(const QString &uid, const QString &roomId, const QString &messageId);
QString friendGroups(const QString &uid);
QString friendGroup(const QString &uid, const QString &groupId);
QString friendGroupMembers(const QString &uid, const QString &groupId);
QString friendGroupMember(const QString &uid, const QString &groupId, const QString &friendUid);
QString favoriteFriendIndex(const QString &uid);
QString favoriteFriendIndexEntry(const QString &uid, const QString &friendUid);
QString favoriteFriends(const QString &uid);
QString favoriteFriend(const QString &uid, const QString &friendUid);
QString favoriteRooms(const QString &uid);
QString favoriteRoom(const QString &uid, const QString &roomId);

// The sender's copies of notes.
QString sentNotes();
QString sentNote(const QString &noteId);

// Rooms and their messages.
QString chatRooms();
QString chatRoom(const QString &roomId);
QString privateChats();
QString privateChat(const QString &roomId);
// chatRooms/{roomId} or privateChats/{roomId}, by the id's kind.
QString room(const QString &roomId);
QString messages(const QString &roomId);
QString message(const QString &roomId, const QString &messageId);
// The counter of room numbers.
QString roomNumberIndex();

// Storage objects. ms is the upload time in epoch milliseconds. A file name becomes part of one segment
// ("/", "\\" and control characters replaced), so it never leaves its folder.
QString chatImagesFolder(const QString &roomId);
QString chatFilesFolder(const QString &roomId);
QString chatImage(const QString &roomId, qint64 ms);
QString chatFile(const QString &roomId, qint64 ms, const QString &fileName);
// A room picture lives in its uploader's folder; random (letters and digits) keeps two uploads of one
// millisecond apart.
QString roomImage(const QString &uid, qint64 ms, const QString &random);
QString profileImage(const QString &uid);
QString noteFile(const QString &fromUid, qint64 ms, const QString &name);
QString noteImage(const QString &fromUid, qint64 ms, const QString &name);

} // namespace quillmere::app::data::paths
