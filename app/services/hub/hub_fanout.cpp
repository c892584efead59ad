/*
 * Delivers the hub's frames to its windows and keeps the room state those frames come from. Every
 * write ends in sendText, which throws for a closed or stalled connection; the room-wide sends
 * catch that per peer, so one bad window does not cost the others their frame. Chat messages also
 * enter the room's cache and, for group rooms, each user's journal. Member lists draw on a profile
 * cache that is pruned to the participants of open rooms and refreshed by profileChanged.
 * Coroutines here test HubAlive after each wait before touching the hub again.
 */
#include "app/services/hub/hub_fanout.h"

#include "app/core/spawn.h"
#include "app/services/hub/hub_keys.h"

#include <QDebug>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

namespace quillmere::app::hub {

namespace {
// Builds the one shape in which profiles are cached, with a fallback for an empty nickname. Both
// keys are present in each entry, so profileChanged can compare entries directly.
QVariantMap profileEntry(const QString &nickname, const QString &picture)
{
    return { { keys::nickname, nickname.isEmpty() ? QStringLiteral("익명") : nickname },
             { keys::profileImageUrl, picture } };
}

data::ChatMemberLite memberEntry(const QString &uid, const QVariantMap &profile)
{
    data::ChatMemberLite member;
    member.uid = uid;
    if (const QString nickname = textOf(profile, keys::nickname); !nickname.isEmpty())
        member.nickname = nickname;
    member.avatarUrl = textOf(profile, keys::profileImageUrl);
    return member;
}
} // namespace

FanOut::FanOut(HubContext &context)
    : m_ctx(context)
{
}

// ---- writes ----

void FanOut::sendText(PeerId id, const QString &text)
{
    // Looked up by id for each write, since the peer may have left the registry since the caller
    // got the id.
    Peer *peer = m_ctx.registry.peer(id);
    if (!peer || !peer->isOpen())
        throw ConnectionClosedError();
    // Without a transport the backlog cannot be measured, and the text is simply handed to the
    // socket.
    QTcpSocket *transport = peer->transport;
    if (transport && transport->bytesToWrite() > m_ctx.limits.maxQueuedBytes) {
        // A flush gets one chance to shrink the backlog before it is judged. Closing then needs
        // both a backlog over the limit and stalledMs without draining, so a large burst to a
        // window that still reads does not close it.
        transport->flush();
        if (transport->bytesToWrite() > m_ctx.limits.maxQueuedBytes
            && peer->sinceDrained.hasExpired(m_ctx.limits.stalledMs)) {
            // A window that stopped reading would hold the whole stream here; it is closed instead.
            qWarning() << "hub: closing a window that stopped reading," << transport->bytesToWrite()
                       << "bytes unsent, nothing taken for" << peer->sinceDrained.elapsed() << "ms";
            peer->closing = true;
            // Queued, so the abort and whatever reacts to it run on a later turn of the loop and
            // not beneath callers that are still walking a list of peers.
            QMetaObject::invokeMethod(peer->socket, &QWebSocket::abort, Qt::QueuedConnection);
            throw ConnectionClosedError();
        }
    }
    peer->socket->sendTextMessage(text);
    // Out now rather than on the loop's next turn: the window is waiting for it.
    if (transport)
        transport->flush();
}

void FanOut::sendTo(PeerId peer, const QVariantMap &frame)
{
    sendText(peer, encodeFrame(frame));
}

// Takes text already encoded, so a frame for many windows is encoded once.
void FanOut::sendToEach(const QList<PeerId> &peers, const QString &text)
{
    for (const PeerId peer : peers) {
        try {
            sendText(peer, text);
        } catch (const std::exception &error) {
            qCDebug(lcHub) << "hub: a connection could not be written:" << error.what();
        }
    }
}

// Returns a copy, so a loop over it is not disturbed when the room's own list changes. An unknown
// room gives an empty list.
QList<PeerId> FanOut::peersOf(const QString &roomId) const
{
    const Room *room = m_ctx.registry.room(roomId);
    return room ? room->peers : QList<PeerId> {};
}

void FanOut::sendToNoteWindow(const QVariantMap &frame)
{
    // With no window for the receiver the frame is dropped silently, but a failed write to an
    // existing one throws to the caller.
    if (const Peer *peer = m_ctx.registry.latestOf(textOf(frame, keys::toUid)))
        sendTo(peer->id, frame);
}

// ---- messages and events ----

void FanOut::broadcastMessage(const QString &roomId, data::ChatMessage &message)
{
    // A room without windows neither caches nor journals the message. The same snapshot of peers
    // serves both the sending and the journal.
    const QList<PeerId> peers = peersOf(roomId);
    if (peers.isEmpty())
        return;
    // An upload placeholder stands for a file not stored yet: only the windows open now see it. Cached
    // under the message's id it would hide the stored message from every later window, and after a
    // failed upload it would stay in the cache and the journal as a file that never existed. The stored
    // message enters both when the room's listener reports it.
    const bool chat = message.isChat() && !message.isUploading;
    // Only group rooms are journaled; the note room and direct rooms are cached but not recorded.
    const bool journaled = chat && roomId != QLatin1String(kNoteRoom) && !isDirectRoom(roomId);
    if (journaled) {
        // Set before the message is cached, sent and journaled, so all three carry the same key.
        // The message is taken by reference, so the caller's copy gets it too.
        if (const QString key = message.sortKey(); !key.isEmpty())
            message.historySortKey = key;
    }
    if (chat) {
        Room &room = m_ctx.registry.ensureRoom(roomId);
        // A message whose id is already cached is not added twice, but it is still sent and
        // journaled below. One without an id cannot be recognised again and is always appended.
        if (message.id.isEmpty() || !room.messageIds.contains(message.id)) {
            room.messages.append(message);
            if (!message.id.isEmpty())
                room.messageIds.insert(message.id);
            trimCache(room);
        }
    }
    sendToEach(peers, encodeFrameAs(frames::message, message.toMap()));
    if (journaled)
        journal(roomId, peers, message);
}

void FanOut::journal(const QString &roomId, const QList<PeerId> &peers, const data::ChatMessage &message)
{
    // The journal is kept per user, not per window: three connections of two users give two
    // records. Peers that are gone or have no user are skipped.
    QStringList journaledUids;
    for (const PeerId id : peers) {
        const Peer *peer = m_ctx.registry.peer(id);
        const QString uid = peer ? peer->uid : QString();
        if (uid.isEmpty() || journaledUids.contains(uid))
            continue;
        journaledUids.append(uid);
        // Caught per user, so one failed write does not keep the message from the others'
        // journals.
        try {
            m_ctx.services.history->record(uid, roomId, message);
        } catch (const std::exception &error) {
            qCDebug(lcHub) << "hub: journal write failed room=" << roomId << error.what();
        }
    }
}

void FanOut::sendEvent(const QString &roomId, const QVariantMap &event)
{
    const QList<PeerId> peers = peersOf(roomId);
    qCDebug(lcHub) << "hub: event" << textOf(event, keys::type) << "room=" << roomId
                   << "connections=" << peers.size();
    if (peers.isEmpty())
        return;
    sendToEach(peers, encodeFrame(event));
}

// Replaces the cached messages and rebuilds the id set from them, so broadcastMessage can
// recognise what the history already holds. The list must run from oldest to newest, because
// trimming drops from the front.
void FanOut::setHistory(const QString &roomId, const QList<data::ChatMessage> &messages)
{
    Room &room = m_ctx.registry.ensureRoom(roomId);
    room.messages = messages;
    room.messageIds.clear();
    for (const data::ChatMessage &message : messages) {
        if (!message.id.isEmpty())
            room.messageIds.insert(message.id);
    }
    trimCache(room);
}

// A room keeps the newest messages a window is shown when it joins, not everything that ever arrived: a
// flooded room costs the same as any other.
void FanOut::trimCache(Room &room) const
{
    // A limit of zero or less still keeps the newest message.
    const qsizetype keep = std::max(1, m_ctx.limits.maxRoomMessages);
    if (room.messages.size() <= keep)
        return;
    const qsizetype drop = room.messages.size() - keep;
    // Ids go first, while the entries that hold them still exist. With 205 messages and a limit of
    // 200, the first five ids leave the set and then the first five messages leave the list, so
    // set and list stay in step.
    for (qsizetype i = 0; i < drop; ++i)
        room.messageIds.remove(room.messages.at(i).id);
    room.messages.remove(0, drop);
}

void FanOut::broadcastReadUpdate(const QString &roomId, const QString &messageId, const QStringList &readBy,
                                 std::optional<qint64> createdAt)
{
    QVariantMap frame { { keys::type, frames::messageReadUpdated },
                        { keys::roomId, roomId },
                        { keys::id, messageId },
                        { keys::readBy, readBy } };
    if (createdAt) {
        frame.insert(keys::createdAt, *createdAt);
        // The cached copy of a message this process wrote was stored before the server gave it a time.
        if (Room *room = m_ctx.registry.room(roomId)) {
            for (data::ChatMessage &cached : room->messages) {
                if (cached.id != messageId)
                    continue;
                // Only a missing time is filled in; a message that already has one is neither
                // changed nor journaled again.
                if (!cached.createdAt) {
                    cached.createdAt = *createdAt;
                    // Computed after the time is set and before the journal call, so the entry is
                    // recorded with its new key.
                    if (isGroupRoom(roomId))
                        cached.historySortKey = cached.sortKey();
                    // The journal took the message before the server timed it; now its entry can be
                    // indexed.
                    if (isGroupRoom(roomId) && cached.isChat())
                        journal(roomId, peersOf(roomId), cached);
                }
                break;
            }
        }
    }
    // Sent whether or not the message was found in the cache.
    sendEvent(roomId, frame);
}

// ---- room meta ----

std::optional<data::RoomMeta> FanOut::roomMeta(const QString &roomId) const
{
    // An unknown room and a room whose meta was not set yet both give nullopt.
    const Room *room = m_ctx.registry.room(roomId);
    return room ? room->meta : std::nullopt;
}

void FanOut::setRoomMeta(const QString &roomId, const data::RoomMeta &meta)
{
    // Stored before sending, so the cache is current even if no window can be reached.
    m_ctx.registry.ensureRoom(roomId).meta = meta;
    for (const PeerId id : peersOf(roomId)) {
        try {
            sendTo(id, QVariantMap { { keys::type, frames::roomMeta }, { keys::meta, meta.toMap() } });
        } catch (const std::exception &error) {
            qCDebug(lcHub) << "hub: room_meta not delivered:" << error.what();
        }
    }
}

// The meta is shaped by forConnection for the receiving user, so windows of one room may get
// different content. That is why sendMetaToRoom encodes per peer instead of sharing one text.
void FanOut::sendMetaTo(PeerId id, const QString &roomId, const data::RoomMeta &meta)
{
    const Peer *peer = m_ctx.registry.peer(id);
    sendTo(id,
           QVariantMap { { keys::type, frames::roomMeta },
                         { keys::roomId, roomId },
                         { keys::meta, meta.forConnection(peer ? peer->uid : QString()).toMap() } });
}

void FanOut::sendMetaToRoom(const QString &roomId, const data::RoomMeta &meta)
{
    for (const PeerId id : peersOf(roomId)) {
        try {
            sendMetaTo(id, roomId, meta);
        } catch (const std::exception &error) {
            qCDebug(lcHub) << "hub: room_meta not delivered:" << error.what();
        }
    }
}

// Reads the room document and adds the banned users with their profiles. A pseudo room gives empty
// meta without a read, and so does a hub that ends during a wait; a missing document is treated as
// an empty one.
QCoro::Task<data::RoomMeta> FanOut::loadFullRoomMeta(QString roomId)
{
    if (isPseudoRoom(roomId))
        co_return data::RoomMeta::fromMap({});
    const HubAlive alive = m_ctx.alive();
    const std::optional<QVariantMap> stored = co_await m_ctx.services.rooms->groupRoom(roomId);
    if (!alive)
        co_return data::RoomMeta::fromMap({});
    const QVariantMap doc = stored.value_or(QVariantMap {});
    data::RoomMeta meta = data::RoomMeta::summaryOf(doc);
    meta.full = true;
    meta.bannedUsers = textListOf(doc.value(keys::bannedUsers));
    // Profiles load one after another, so bannedUsersInfo keeps the order of bannedUsers. The list
    // belongs to this coroutine's own meta and cannot change during the waits.
    for (const QString &uid : std::as_const(meta.bannedUsers)) {
        const QVariantMap profile = co_await userMeta(uid);
        if (!alive)
            co_return data::RoomMeta::fromMap({});
        meta.bannedUsersInfo.append(memberEntry(uid, profile));
    }
    co_return meta;
}

QCoro::Task<void> FanOut::refreshAndBroadcastRoomMeta(QString roomId)
{
    const HubAlive alive = m_ctx.alive();
    // If the load throws, the cached meta stays as it was and nothing is sent.
    const data::RoomMeta meta = co_await loadFullRoomMeta(roomId);
    if (!alive)
        co_return;
    m_ctx.registry.ensureRoom(roomId).meta = meta;
    sendMetaToRoom(roomId, meta);
}

// ---- theme ----

void FanOut::broadcastTheme(const QString &mode)
{
    const QString text = encodeFrame(QVariantMap { { keys::type, frames::theme }, { keys::mode, mode } });
    for (const PeerId id : m_ctx.registry.peerIds()) {
        const Peer *peer = m_ctx.registry.peer(id);
        // A connection that has joined no room gets no theme frame here.
        if (!peer || peer->rooms.isEmpty())
            continue;
        try {
            sendText(id, text);
        } catch (const std::exception &) {
        }
    }
}

void FanOut::sendThemeTo(PeerId peer)
{
    const QString current = m_ctx.services.mainWindow->themeMode();
    // Any value other than light or dark, including an empty one, is sent as system.
    const QString mode = (current == values::light || current == values::dark) ? current : values::system;
    try {
        sendTo(peer, QVariantMap { { keys::type, frames::theme }, { keys::mode, mode } });
    } catch (const std::exception &) {
    }
}

// ---- members and profiles ----

void FanOut::broadcastMembers(const QString &roomId)
{
    spawn(m_ctx.owner, broadcastMembersAsync(roomId));
}

QCoro::Task<void> FanOut::broadcastMembersAsync(QString roomId)
{
    if (roomId == QLatin1String(kMainRoom))
        co_return;
    // Runs before the check for connections, so a room that has just lost its last window still
    // gives up its participants' profiles and listeners.
    syncParticipantProfiles();
    if (!m_ctx.registry.hasPeers(roomId)) {
        qCDebug(lcHub) << "hub: no connections for members room=" << roomId;
        co_return;
    }
    const HubAlive alive = m_ctx.alive();
    const Room *room = m_ctx.registry.room(roomId);
    // Copied because the room may change or vanish during the loads below. The frame's uids and
    // members both follow this order.
    const QStringList uids = room ? room->members : QStringList {};
    QList<data::ChatMemberLite> loaded;
    for (const QString &uid : uids) {
        const QVariantMap profile = co_await userMeta(uid);
        if (!alive)
            co_return;
        loaded.append(memberEntry(uid, profile));
    }
    // A profile listener may have refreshed an entry while the loads above waited.
    QVariantList members;
    for (const data::ChatMemberLite &entry : std::as_const(loaded)) {
        // The cached entry wins if there is one; if it was pruned meanwhile, the copy loaded above
        // is used.
        const auto fresh = m_userMeta.constFind(entry.uid);
        members.append(fresh != m_userMeta.constEnd() ? memberEntry(entry.uid, *fresh).toMap()
                                                      : entry.toMap());
    }
    const QString text = encodeFrame(QVariantMap { { keys::type, frames::members },
                                                   { keys::roomId, roomId },
                                                   { keys::members, members },
                                                   { keys::uids, uids } });
    // Peers are read again after the waits, so a window that joined meanwhile gets the frame too.
    sendToEach(peersOf(roomId), text);
}

std::optional<QVariantMap> FanOut::cachedUserMeta(const QString &uid) const
{
    const auto it = m_userMeta.constFind(uid);
    return it == m_userMeta.constEnd() ? std::nullopt : std::optional<QVariantMap>(*it);
}

// Answers from the cache, else from the directory. A user without a profile is cached as
// anonymous, while a failed load is not cached, so the next call tries again.
QCoro::Task<QVariantMap> FanOut::userMeta(QString uid)
{
    const QVariantMap anonymous = profileEntry(QString(), QString());
    if (uid.isEmpty() || !m_ctx.services.directory)
        co_return anonymous;
    if (const auto it = m_userMeta.constFind(uid); it != m_userMeta.constEnd())
        co_return *it;
    const HubAlive alive = m_ctx.alive();
    std::optional<QVariantMap> raw;
    try {
        raw = co_await m_ctx.services.directory->userProfile(uid);
    } catch (const std::exception &error) {
        qCDebug(lcHub) << "hub: profile load failed uid=" << uid << error.what();
        co_return anonymous;
    }
    if (!alive)
        co_return anonymous;
    const QVariantMap entry
        = raw ? profileEntry(textOf(*raw, keys::nickname), textOf(*raw, keys::profileImageUrl)) : anonymous;
    // profileChanged may have stored a newer entry during the load; it is kept and returned
    // instead of the loaded one.
    if (!m_userMeta.contains(uid))
        m_userMeta.insert(uid, entry);
    co_return m_userMeta.value(uid);
}

// Collects each participant of the open rooms once: rooms with {a, b} and {b, c} give a, b, c. The
// listeners receive this complete list, not a difference.
void FanOut::syncParticipantProfiles()
{
    QStringList wanted;
    for (const QString &roomId : m_ctx.registry.roomIds()) {
        if (isPseudoRoom(roomId) || !m_ctx.registry.hasPeers(roomId))
            continue;
        for (const QString &uid : m_ctx.registry.room(roomId)->members) {
            if (!uid.isEmpty() && !wanted.contains(uid))
                wanted.append(uid);
        }
    }
    // A participant of no open room loses the cached profile along with its listener.
    for (auto it = m_userMeta.begin(); it != m_userMeta.end();) {
        // Erasing returns the next position, so the iterator moves on by itself only when the
        // entry is kept.
        if (!wanted.contains(it.key()))
            it = m_userMeta.erase(it);
        else
            ++it;
    }
    m_ctx.services.listeners->syncProfiles(wanted);
}

void FanOut::profileChanged(const QString &uid, const QString &nickname, const QString &profileImageUrl)
{
    const QVariantMap fresh = profileEntry(nickname, profileImageUrl);
    // An unchanged profile sends nothing. A user not cached yet compares as an empty map, which
    // never equals an entry, so the first report goes through.
    if (m_userMeta.value(uid) == fresh)
        return;
    m_userMeta.insert(uid, fresh);
    for (const QString &roomId : m_ctx.registry.roomIds()) {
        Room *room = m_ctx.registry.room(roomId);
        // Skips rooms where the change shows nowhere and rooms whose refresh is already queued.
        if (roomId == QLatin1String(kNoteRoom) || room->peers.isEmpty() || !room->members.contains(uid)
            || room->membersRefreshScheduled)
            continue;
        room->membersRefreshScheduled = true;
        // Several profile changes in one turn of the loop give one members frame per room.
        const HubAlive alive = m_ctx.alive();
        QTimer::singleShot(0, m_ctx.owner, [this, alive, roomId] {
            if (!alive)
                return;
            // The room is looked up again because it may be gone by now. The flag is cleared
            // before the broadcast, so a profile that changes while it loads can queue another
            // refresh.
            if (Room *r = m_ctx.registry.room(roomId))
                r->membersRefreshScheduled = false;
            broadcastMembers(roomId);
        });
    }
}

} // namespace quillmere::app::hub
