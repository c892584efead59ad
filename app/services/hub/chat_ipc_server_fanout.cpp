// Writes to connections, fan-out to rooms, the caches behind it, members and room meta.
#include "app/services/hub/chat_ipc_server.h"

#include <QDebug>
#include <QTimer>
#include <QWebSocket>

namespace quillmere::app {

using namespace hub;

namespace {
// Writes frames to single connections and to whole rooms, and maintains the message, profile and
// room meta caches those frames are built from. Writes end in _sendText, which throws on a closed
// connection; the fan-out loops catch that per socket, so one dead window does not stop the rest.
// broadcast also caches chat messages and records them per user, while sendEvent just sends.
// Member lists and meta are built by coroutines that may wait for profiles or the room document,
// so they look at shared state again afterwards. Profile changes and member broadcasts feed each
// other through _userMeta and the listener subscriptions.
const QString kType = QStringLiteral("type");
const QString kRoomId = QStringLiteral("roomId");
const QString kMeta = QStringLiteral("meta");

// A sender is required; beyond that, either a content field or a known kind is enough. A message
// with senderUid and kind "image" counts even before it has an imageUrl, while a text without
// senderUid does not.
bool isChatMessage(const QVariantMap &message)
{
    if (textOf(message, QStringLiteral("senderUid")).isEmpty())
        return false;
    if (isPresent(message, QStringLiteral("text")) || isPresent(message, QStringLiteral("imageUrl"))
        || isPresent(message, QStringLiteral("fileUrl")))
        return true;
    const QString kind = textOf(message, QStringLiteral("kind"));
    return kind == QLatin1String("text") || kind == QLatin1String("image") || kind == QLatin1String("file");
}
} // namespace

// The single place where text is handed to a socket. It throws instead of returning a status, so
// callers that write to several sockets need a try around each call.
void ChatIpcServer::_sendText(QWebSocket *socket, const QString &text)
{
    // A null socket is treated like a closed one, so callers may pass a connection that has gone.
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        throw ConnectionClosedError();
    socket->sendTextMessage(text);
}

void ChatIpcServer::_sendTo(QWebSocket *socket, const QVariantMap &frame)
{
    _sendText(socket, encodeFrame(frame));
}

// Takes text that is already encoded, so a room with many windows costs one encoding.
void ChatIpcServer::_sendToEach(const QList<QWebSocket *> &sockets, const QString &text)
{
    for (QWebSocket *socket : sockets) {
        try {
            _sendText(socket, text);
        } catch (const std::exception &error) {
            qDebug() << "hub: a connection could not be written:" << error.what();
        }
    }
}

void ChatIpcServer::broadcast(const QString &roomId, const QVariantMap &message)
{
    // The copy is a non-const lvalue, so the next call picks the other overload; passing the const
    // message would make this one call itself without end. It also keeps _historySortKey out of
    // the caller's map.
    QVariantMap copy = message;
    broadcast(roomId, copy);
}

// May add _historySortKey to the caller's message. The order inside matters: the key is set first,
// so that the cached copy, the frame and the journal entry all carry it.
void ChatIpcServer::broadcast(const QString &roomId, QVariantMap &message)
{
    const QList<QWebSocket *> sockets = _roomSockets.value(roomId);
    // With no window open the message is neither cached nor journaled here.
    if (sockets.isEmpty())
        return;
    const QString type = textOf(message, kType);
    const bool chat = isChatMessage(message);
    // The journal takes chat messages of rooms that are neither the note room nor direct rooms;
    // the cache below takes chat messages of any room.
    const bool journaled = chat && roomId != QLatin1String(kNoteRoom) && !isDirectRoom(roomId);
    const QString id = textOf(message, QStringLiteral("id"));
    if (journaled) {
        const auto createdAt = integerOf(message.value(QStringLiteral("createdAt")));
        // The key is derived from both the time and the id, so a message that lacks either goes on
        // without one.
        if (createdAt && !id.isEmpty())
            message.insert(QStringLiteral("_historySortKey"), historySortKey(*createdAt, id));
    }
    if (chat) {
        QSet<QString> &known = _roomMessageIds[roomId];
        // A known id is not cached twice, but the message is still sent and journaled: "m1"
        // broadcast twice gives one cache entry and two frames. Messages without an id cannot be
        // compared and are appended each time.
        if (id.isEmpty() || !known.contains(id)) {
            _roomMessages[roomId].append(message);
            if (!id.isEmpty())
                known.insert(id);
        }
    }
    // Changed on a copy, so the cache and the journal keep the original type while the windows see
    // "message".
    QVariantMap frame = message;
    if (type.isEmpty() || type == QLatin1String("text"))
        frame.insert(kType, QStringLiteral("message"));
    _sendToEach(sockets, encodeFrame(frame));
    if (!journaled)
        return;
    // The journal is per user, not per window: two connections of the same uid lead to one record
    // call.
    QStringList journaledUids;
    for (QWebSocket *socket : sockets) {
        const QString uid = _socketUid.value(socket);
        if (uid.isEmpty() || journaledUids.contains(uid))
            continue;
        journaledUids.append(uid);
        // Caught per user, so one failed write does not cost the others their entry. The frames
        // have been sent by this point.
        try {
            _services.history->record(uid, roomId, message);
        } catch (const std::exception &error) {
            qDebug() << "hub: journal write failed room=" << roomId << error.what();
        }
    }
}

// For events that need no trace: unlike broadcast it leaves the message cache and the journal
// alone and sends the type unchanged.
void ChatIpcServer::sendEvent(const QString &roomId, const QVariantMap &event)
{
    const QList<QWebSocket *> sockets = _roomSockets.value(roomId);
    qDebug() << "hub: event" << textOf(event, kType) << "room=" << roomId << "connections=" << sockets.size();
    if (sockets.isEmpty())
        return;
    _sendToEach(sockets, encodeFrame(event));
}

// An absent entry gives nullopt, which a caller can tell apart from a cached but empty meta.
std::optional<QVariantMap> ChatIpcServer::getRoomMeta(const QString &roomId) const
{
    const auto it = _roomMeta.constFind(roomId);
    if (it == _roomMeta.constEnd())
        return std::nullopt;
    return *it;
}

// Caches the meta in full but sends each window its own version, which is why the frame is encoded
// inside the loop.
void ChatIpcServer::setRoomMeta(const QString &roomId, const QVariantMap &meta)
{
    _roomMeta.insert(roomId, meta);
    const QString host = textOf(meta, QStringLiteral("hostUid"));
    for (QWebSocket *socket : _roomSockets.value(roomId)) {
        QVariantMap shown = meta;
        const QString uid = _socketUid.value(socket);
        // The test for an empty uid covers meta without a hostUid, where an unknown connection
        // would otherwise equal the empty host and keep the password.
        if (uid.isEmpty() || uid != host)
            shown.remove(QStringLiteral("password"));
        try {
            _sendTo(socket, QVariantMap { { kType, QStringLiteral("room_meta") }, { kMeta, shown } });
        } catch (const std::exception &error) {
            qDebug() << "hub: room_meta not delivered:" << error.what();
        }
    }
}

// Replaces the cached messages and rebuilds the id set with them. The two must stay in step, since
// broadcast decides from the ids whether to append.
void ChatIpcServer::setHistory(const QString &roomId, const QVariantList &messages)
{
    _roomMessages.insert(roomId, messages);
    QSet<QString> &ids = _roomMessageIds[roomId];
    // Ids left from the old list would make broadcast skip messages that are no longer cached.
    ids.clear();
    for (const QVariant &message : messages) {
        const QString id = textOf(message.toMap(), QStringLiteral("id"));
        if (!id.isEmpty())
            ids.insert(id);
    }
}

// Sends the new reader list to the room and, when a time is given, first completes the cached
// message. The cached entry's own readBy is not touched here.
void ChatIpcServer::broadcastReadUpdate(const QString &roomId, const QString &messageId,
                                        const QStringList &readBy, std::optional<qint64> createdAt)
{
    QVariantMap frame { { kType, QStringLiteral("message_read_updated") },
                        { kRoomId, roomId },
                        { QStringLiteral("id"), messageId },
                        { QStringLiteral("readBy"), readBy } };
    if (createdAt) {
        frame.insert(QStringLiteral("createdAt"), *createdAt);
        // The cached copy of a message this process wrote was stored before the server gave it a time.
        auto it = _roomMessages.find(roomId);
        // Uses find() so that a room without cached messages does not gain an empty entry.
        if (it != _roomMessages.end()) {
            for (QVariant &entry : *it) {
                QVariantMap cached = entry.toMap();
                if (textOf(cached, QStringLiteral("id")) != messageId)
                    continue;
                // A time that is already there is kept, and its sort key with it.
                if (!isPresent(cached, QStringLiteral("createdAt"))) {
                    cached.insert(QStringLiteral("createdAt"), *createdAt);
                    // The key needs the time, so it could not be set when broadcast cached the
                    // message without one.
                    if (isGroupRoom(roomId))
                        cached.insert(QStringLiteral("_historySortKey"),
                                      historySortKey(*createdAt, messageId));
                    // toMap() returned a copy, so the change has to be written back through the
                    // reference.
                    entry = cached;
                }
                // broadcast caches an id once, so the search ends at the first match, changed or
                // not.
                break;
            }
        }
    }
    sendEvent(roomId, frame);
}

// Passes the meta through metaForConnection with the receiver's uid, so the result can differ per
// window and is not encoded once for a room. Throws on a closed connection.
void ChatIpcServer::_sendMetaTo(QWebSocket *socket, const QString &roomId, const QVariantMap &meta)
{
    _sendTo(socket,
            QVariantMap { { kType, QStringLiteral("room_meta") },
                          { kRoomId, roomId },
                          { kMeta, metaForConnection(meta, _socketUid.value(socket)) } });
}

// Leaves _roomMeta alone; callers store the meta before they call this.
void ChatIpcServer::_sendMetaToRoom(const QString &roomId, const QVariantMap &meta)
{
    for (QWebSocket *socket : _roomSockets.value(roomId)) {
        try {
            _sendMetaTo(socket, roomId, meta);
        } catch (const std::exception &error) {
            qDebug() << "hub: room_meta not delivered:" << error.what();
        }
    }
}

void ChatIpcServer::_broadcastTheme(const QString &mode)
{
    const QString text
        = encodeFrame(QVariantMap { { kType, QStringLiteral("theme") }, { QStringLiteral("mode"), mode } });
    // The loop goes through every room, and a socket listed in two of them should get the theme
    // once.
    QSet<QWebSocket *> sent;
    for (const QList<QWebSocket *> &sockets : std::as_const(_roomSockets)) {
        for (QWebSocket *socket : sockets) {
            if (sent.contains(socket))
                continue;
            sent.insert(socket);
            // A closed window needs no theme, so the failure is dropped and the loop goes on.
            try {
                _sendText(socket, text);
            } catch (const std::exception &) {
            }
        }
    }
}

void ChatIpcServer::_sendThemeToSocket(QWebSocket *socket)
{
    const QString current = _services.mainWindow->themeMode();
    // Anything but "light" and "dark" is sent as "system", so the window receives one of three
    // values.
    const QString mode = (current == QLatin1String("light") || current == QLatin1String("dark"))
        ? current
        : QStringLiteral("system");
    try {
        _sendTo(socket, QVariantMap { { kType, QStringLiteral("theme") }, { QStringLiteral("mode"), mode } });
    } catch (const std::exception &) {
    }
}

// Starts the coroutine from code that cannot wait for it. The lambda has no captures on purpose:
// it is destroyed at the end of this statement, while its parameters are copied into the coroutine
// and last as long as it does.
void ChatIpcServer::_broadcastMembers(const QString &roomId)
{
    [](ChatIpcServer *self, QString room) -> QCoro::Task<void> {
        // Nobody awaits this task, so a failure has to be logged here.
        try {
            co_await self->_broadcastMembersAsync(room);
        } catch (const std::exception &error) {
            qDebug() << "hub: members broadcast failed room=" << room << error.what();
        }
    }(this, roomId);
}

// Builds the member list in two passes, first loading the missing profiles one after another, then
// overwriting them with whatever the cache holds by then.
QCoro::Task<void> ChatIpcServer::_broadcastMembersAsync(QString roomId)
{
    if (roomId == QLatin1String(kMainRoom))
        co_return;
    // Runs before the test for open connections, so that closing a room's last window also drops
    // the profiles and listeners it needed.
    _syncParticipantProfileSubscriptions();
    if (_roomSockets.value(roomId).isEmpty()) {
        qDebug() << "hub: no connections for members room=" << roomId;
        co_return;
    }
    // Taken once before the waits, so "members" and "uids" in the frame describe the same people
    // in the same order.
    const QStringList uids = _roomMembers.value(roomId);
    QVariantList members;
    for (const QString &uid : uids) {
        const QVariantMap profile = co_await _getUserMeta(uid);
        members.append(QVariantMap {
            { QStringLiteral("uid"), uid },
            { QStringLiteral("nickname"), profile.value(QStringLiteral("nickname")) },
            { QStringLiteral("avatarUrl"), profile.value(QStringLiteral("profileImageUrl")) } });
    }
    // A profile listener may have refreshed an entry while the loads above waited.
    for (QVariant &entry : members) {
        QVariantMap member = entry.toMap();
        const auto fresh = _userMeta.constFind(textOf(member, QStringLiteral("uid")));
        // The entry may have been erased by a subscription sync during the waits; the values
        // loaded above then stay.
        if (fresh == _userMeta.constEnd())
            continue;
        member.insert(QStringLiteral("nickname"), fresh->value(QStringLiteral("nickname")));
        member.insert(QStringLiteral("avatarUrl"), fresh->value(QStringLiteral("profileImageUrl")));
        entry = member;
    }
    const QString text = encodeFrame(QVariantMap { { kType, QStringLiteral("members") },
                                                   { kRoomId, roomId },
                                                   { QStringLiteral("members"), members },
                                                   { QStringLiteral("uids"), uids } });
    // Looked up again because windows may have opened or closed while the profiles were loading.
    _sendToEach(_roomSockets.value(roomId), text);
}

// Gives a nickname and image for any uid without throwing on a failed load. A profile that does
// not exist is cached under the placeholder name, but a failed load is not, so the next call tries
// again.
QCoro::Task<QVariantMap> ChatIpcServer::_getUserMeta(QString uid)
{
    const QVariantMap anonymous { { QStringLiteral("nickname"), QStringLiteral("익명") },
                                  { QStringLiteral("profileImageUrl"), QString() } };
    if (uid.isEmpty())
        co_return anonymous;
    if (const auto it = _userMeta.constFind(uid); it != _userMeta.constEnd())
        co_return *it;
    try {
        std::optional<QVariantMap> raw;
        raw = co_await _services.directory->userProfile(uid);
        const QString nickname = raw ? textOf(*raw, QStringLiteral("nickname")) : QString();
        const QVariantMap entry { { QStringLiteral("nickname"),
                                    nickname.isEmpty() ? QStringLiteral("익명") : nickname },
                                  { QStringLiteral("profileImageUrl"),
                                    raw ? textOf(*raw, QStringLiteral("profileImageUrl")) : QString() } };
        // During the wait profileChanged may have stored a newer entry; it is kept, and the line
        // below returns it in place of the one just loaded.
        if (!_userMeta.contains(uid))
            _userMeta.insert(uid, entry);
        co_return _userMeta.value(uid);
    } catch (const std::exception &error) {
        qDebug() << "hub: profile load failed uid=" << uid << error.what();
        co_return anonymous;
    }
}

// Derives the set of needed profiles from the open rooms each time instead of counting joins and
// leaves. If "a" and "b" are in one open room and "b" and "c" in another, the list is a, b, c.
void ChatIpcServer::_syncParticipantProfileSubscriptions()
{
    QStringList wanted;
    for (auto it = _roomSockets.constBegin(); it != _roomSockets.constEnd(); ++it) {
        // A room whose connection list is empty does not count as open, even though its key is
        // still present.
        if (isPseudoRoom(it.key()) || it->isEmpty())
            continue;
        for (const QString &uid : _roomMembers.value(it.key())) {
            if (!uid.isEmpty() && !wanted.contains(uid))
                wanted.append(uid);
        }
    }
    // A participant of no open room loses the cached profile along with its listener.
    for (auto it = _userMeta.begin(); it != _userMeta.end();) {
        if (!wanted.contains(it.key()))
            it = _userMeta.erase(it);
        else
            ++it;
    }
    // Passes the complete list, also when it is empty, and not the difference from the last call.
    _services.listeners->syncProfiles(wanted);
}

// Stores the new profile and schedules a member frame for each open room the user belongs to,
// apart from the note room.
void ChatIpcServer::profileChanged(const QString &uid, const QString &nickname,
                                   const QString &profileImageUrl)
{
    const QVariantMap fresh { { QStringLiteral("nickname"),
                                nickname.isEmpty() ? QStringLiteral("익명") : nickname },
                              { QStringLiteral("profileImageUrl"), profileImageUrl } };
    // A report that changes nothing stops here and causes no frames.
    if (_userMeta.value(uid) == fresh)
        return;
    _userMeta.insert(uid, fresh);
    for (auto it = _roomSockets.constBegin(); it != _roomSockets.constEnd(); ++it) {
        const QString room = it.key();
        if (room == QLatin1String(kNoteRoom) || it->isEmpty() || !_roomMembers.value(room).contains(uid))
            continue;
        if (_membersRefreshScheduled.contains(room))
            continue;
        _membersRefreshScheduled.insert(room);
        // Several profile changes in one turn of the loop give one members frame per room.
        QTimer::singleShot(0, this, [this, room] {
            // Cleared before the broadcast starts, so a change that arrives while that broadcast
            // waits for profiles can schedule another one.
            _membersRefreshScheduled.remove(room);
            _broadcastMembers(room);
        });
    }
}

// Every key is present in the result, whatever the document lacks: without maxMembers the value is
// 0. Password and banned users are left out; _loadFullRoomMeta adds them.
QVariantMap ChatIpcServer::_summaryMeta(const QVariantMap &doc)
{
    return QVariantMap {
        { QStringLiteral("hostUid"), textOf(doc, QStringLiteral("hostUid")) },
        { QStringLiteral("hostNickname"), textOf(doc, QStringLiteral("hostNickname")) },
        { QStringLiteral("hostAvatarUrl"), textOf(doc, QStringLiteral("hostAvatarUrl")) },
        { QStringLiteral("subAdmins"), textListOf(doc.value(QStringLiteral("subAdmins"))) },
        { QStringLiteral("roomNo"), integerOf(doc.value(QStringLiteral("roomNo"))).value_or(0) },
        { QStringLiteral("name"), textOf(doc, QStringLiteral("name")) },
        { QStringLiteral("roomImageUrl"), textOf(doc, QStringLiteral("roomImageUrl")) },
        { QStringLiteral("maxMembers"), integerOf(doc.value(QStringLiteral("maxMembers"))).value_or(0) },
        { QStringLiteral("isSecret"), flagOf(doc, QStringLiteral("isSecret")) }
    };
}

// Extends the summary by the banned users, with names for display, and the password. The document
// is read once, so these fields all come from the same state of the room.
QCoro::Task<QVariantMap> ChatIpcServer::_loadFullRoomMeta(QString roomId)
{
    // Pseudo rooms are answered with an empty map, without a read of the room service.
    if (isPseudoRoom(roomId))
        co_return QVariantMap {};
    const QVariantMap doc = (co_await _services.rooms->groupRoom(roomId)).value_or(QVariantMap {});
    QVariantMap meta = _summaryMeta(doc);
    const QStringList banned = textListOf(doc.value(QStringLiteral("bannedUsers")));
    QVariantList bannedInfo;
    for (const QString &uid : banned) {
        // Goes through the profile cache, so a uid seen before costs no new load, and one that
        // cannot be loaded appears under the placeholder name.
        const QVariantMap profile = co_await _getUserMeta(uid);
        bannedInfo.append(QVariantMap {
            { QStringLiteral("uid"), uid },
            { QStringLiteral("nickname"), profile.value(QStringLiteral("nickname")) },
            { QStringLiteral("avatarUrl"), profile.value(QStringLiteral("profileImageUrl")) } });
    }
    meta.insert(QStringLiteral("bannedUsers"), banned);
    meta.insert(QStringLiteral("bannedUsersInfo"), bannedInfo);
    // Puts the password into the cached meta as well, so anything that sends this map to a window
    // has to consider who receives it.
    meta.insert(QStringLiteral("password"), textOf(doc, QStringLiteral("password")));
    co_return meta;
}

// The cache is written after the load has succeeded; if the load throws, the old entry stays, no
// frame goes out and the caller gets the exception.
QCoro::Task<void> ChatIpcServer::_refreshAndBroadcastRoomMeta(QString roomId)
{
    const QVariantMap meta = co_await _loadFullRoomMeta(roomId);
    _roomMeta.insert(roomId, meta);
    _sendMetaToRoom(roomId, meta);
}

} // namespace quillmere::app
