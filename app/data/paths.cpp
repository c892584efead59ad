#include "app/data/paths.h"

namespace quillmere::app::data::paths {

namespace {

QString join(std::initializer_list<QString> segments)
{
    QString out;
    for (const QString &segment : segments) {
        if (!out.isEmpty())
            out += u'/';
        out += segment;
    }
    return out;
}

// A caller's file name as the tail of one object name segment.
QString fileNameSegment(const QString &name)
{
    QString out = name;
    for (QChar &c : out) {
        if (c == u'/' || c == u'\\' || c.category() == QChar::Other_Control)
            c = u'_';
    }
    return out;
}

} // namespace

bool isRoomId(const QString &roomId)
{
    if (roomId.isEmpty() || roomId == QLatin1String(".") || roomId == QLatin1String(".."))
        return false;
    for (const QChar c : roomId) {
        if (c == u'/' || c == u'\\' || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

bool isDirectRoomId(const QString &roomId)
{
    return roomId.startsWith(QLatin1String("dm_"));
}

QString directRoomId(const QString &uidA, const QString &uidB)
{
    const bool aFirst = QString::compare(uidA, uidB, Qt::CaseSensitive) <= 0;
    return QStringLiteral("dm_") + (aFirst ? uidA : uidB) + u'_' + (aFirst ? uidB : uidA);
}

QString users()
{
    return QStringLiteral("users");
}

QString user(const QString &uid)
{
    return join({ users(), uid });
}

QString privateAccount(const QString &uid)
{
    return join({ user(uid), QStringLiteral("private"), QStringLiteral("account") });
}

QString notes(const QString &uid)
{
    return join({ user(uid), QStringLiteral("notes") });
}

QString note(const QString &uid, const QString &noteId)
{
    return join({ notes(uid), noteId });
}

QString roomSettingsOf(const QString &uid)
{
    return join({ user(uid), QStringLiteral("room_settings") });
}

QString roomSettings(const QString &uid, const QString &roomId)
{
    return join({ user(uid), QStringLiteral("room_settings"), roomId });
}

QString groupHistory(const QString &uid, const QString &roomId)
{
    return join({ user(uid), QStringLiteral("groupChatHistory"), roomId });
}

QString groupHistoryMessages(const QString &uid, const QString &roomId)
{
    return join({ groupHistory(uid, roomId), QStringLiteral("messages") });
}

QString groupHistoryMessage(const QString &uid, const QString &roomId, const QString &messageId)
{
    return join({ groupHistoryMessages(uid, roomId), messageId });
}

QString friendGroups(const QString &uid)
{
    return join({ user(uid), QStringLiteral("friendGroups") });
}

QString friendGroup(const QString &uid, const QString &groupId)
{
    return join({ friendGroups(uid), groupId });
}

QString friendGroupMembers(const QString &uid, const QString &groupId)
{
    return join({ friendGroup(uid, groupId), QStringLiteral("members") });
}

QString friendGroupMember(const QString &uid, const QString &groupId, const QString &friendUid)
{
    return join({ friendGroupMembers(uid, groupId), friendUid });
}

QString favoriteFriendIndex(const QString &uid)
{
    return join({ user(uid), QStringLiteral("favoriteFriendIndex") });
}

QString favoriteFriendIndexEntry(const QString &uid, const QString &friendUid)
{
    return join({ favoriteFriendIndex(uid), friendUid });
}

QString favoriteFriends(const QString &uid)
{
    return join({ user(uid), QStringLiteral("favoriteFriends") });
}

QString favoriteFriend(const QString &uid, const QString &friendUid)
{
    return join({ favoriteFriends(uid), friendUid });
}

QString favoriteRooms(const QString &uid)
{
    return join({ user(uid), QStringLiteral("favoriteRooms") });
}

QString favoriteRoom(const QString &uid, const QString &roomId)
{
    return join({ favoriteRooms(uid), roomId });
}

QString sentNotes()
{
    return QStringLiteral("sent_notes");
}

QString sentNote(const QString &noteId)
{
    return join({ sentNotes(), noteId });
}

QString chatRooms()
{
    return QStringLiteral("chatRooms");
}

QString chatRoom(const QString &roomId)
{
    return join({ chatRooms(), roomId });
}

QString privateChats()
{
    return QStringLiteral("privateChats");
}

QString privateChat(const QString &roomId)
{
    return join({ privateChats(), roomId });
}

QString room(const QString &roomId)
{
    return isDirectRoomId(roomId) ? privateChat(roomId) : chatRoom(roomId);
}

QString messages(const QString &roomId)
{
    return join({ room(roomId), QStringLiteral("messages") });
}

QString message(const QString &roomId, const QString &messageId)
{
    return join({ messages(roomId), messageId });
}

QString roomNumberIndex()
{
    return QStringLiteral("chatRoomIndex/meta");
}

QString chatImagesFolder(const QString &roomId)
{
    return QStringLiteral("chat_images/") + roomId + u'/';
}

QString chatFilesFolder(const QString &roomId)
{
    return QStringLiteral("chat_files/") + roomId + u'/';
}

QString chatImage(const QString &roomId, qint64 ms)
{
    return chatImagesFolder(roomId) + QString::number(ms) + QStringLiteral(".png");
}

QString chatFile(const QString &roomId, qint64 ms, const QString &fileName)
{
    return chatFilesFolder(roomId) + QString::number(ms) + u'_' + fileNameSegment(fileName);
}

QString roomImage(const QString &uid, qint64 ms, const QString &random)
{
    return QStringLiteral("room_images/") + uid + u'/' + QString::number(ms) + u'_' + random
        + QStringLiteral(".jpg");
}

QString profileImage(const QString &uid)
{
    return QStringLiteral("profile_images/") + uid + QStringLiteral(".jpg");
}

QString noteFile(const QString &fromUid, qint64 ms, const QString &name)
{
    return QStringLiteral("note_files/") + fromUid + u'/' + QString::number(ms) + u'_' + name;
}

QString noteImage(const QString &fromUid, qint64 ms, const QString &name)
{
    return QStringLiteral("note_images/") + fromUid + u'/' + QString::number(ms) + u'_' + name;
}

} // namespace quillmere::app::data::paths
