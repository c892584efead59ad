#include "app/services/hub/hub_fanout.h"

#include "app/core/spawn.h"
#include "app/services/hub/hub_keys.h"

#include <QDebug>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

namespace quillmere::app::hub {

namespace {
bool isChatMessage(const QVariantMap &message)
{
    if (textOf(message, keys::senderUid).isEmpty())
        return false;
    if (isPresent(message, keys::text) || isPresent(message, keys::imageUrl)
        || isPresent(message, keys::fileUrl))
        return true;
    const QString kind = textOf(message, keys::kind);
    return kind == values::kindText || kind == values::kindImage || kind == values::kindFile;
}

QVariantMap profileEntry(const QString &nickname, const QString &picture)
{
    return { { keys::nickname, nickname.isEmpty() ? QStringLiteral("익명") : nickname },
             { keys::profileImageUrl, picture } };
}

QVariantMap memberEntry(const QString &uid, const QVariantMap &profile)
{
    return { { keys::uid, uid },
             { keys::nickname, profile.value(keys::nickname) },
             { keys::avatarUrl, profile.value(keys::profileImageUrl) } };
}
} // namespace

FanOut::FanOut(HubContext &context)
    : m_ctx(context)
{
}

// ---- writes ----

void FanOut::sendText(PeerId id, const QString &text)
{
    Peer *peer = m_ctx.registry.peer(id);
    if (!peer || !peer->isOpen())
        throw ConnectionClosedError();
    QTcpSocket *transport = peer->transport;
    if (transport && transport->bytesToWrite() > m_ctx.limits.maxQueuedBytes) {
        transport->flush();
        if (transport->bytesToWrite() > m_ctx.limits.maxQueuedBytes) {
            // A window that stopped reading would hold the whole stream here; it is closed instead.
            qWarning() << "hub: closing a window that stopped reading," << transport->bytesToWrite()
                       << "bytes unsent";
            peer->closing = true;
            QMetaObject::invokeMethod(peer->socket, &QWebSocket::abort, Qt::QueuedConnection);
            throw ConnectionClosedError();
        }
    }
    peer->socket->sendTextMessage(text);
}

void FanOut::sendTo(PeerId peer, const QVariantMap &frame)
{
    sendText(peer, encodeFrame(frame));
}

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

QList<PeerId> FanOut::peersOf(const QString &roomId) const
{
    const Room *room = m_ctx.registry.room(roomId);
    return room ? room->peers : QList<PeerId> {};
}

void FanOut::sendToNoteWindow(const QVariantMap &frame)
{
    if (const Peer *peer = m_ctx.registry.latestOf(textOf(frame, keys::toUid)))
        sendTo(peer->id, frame);
}

// ---- messages and events ----

void FanOut::broadcast(const QString &roomId, QVariantMap &message)
{
    const QList<PeerId> peers = peersOf(roomId);
    if (peers.isEmpty())
        return;
    const QString type = textOf(message, keys::type);
    // An upload placeholder stands for a file not stored yet: only the windows open now see it. Cached
    // under the message's id it would hide the stored message from every later window, and after a
    // failed upload it would stay in the cache and the journal as a file that never existed. The stored
    // message enters both when the room's listener reports it.
    const bool chat = isChatMessage(message) && !message.contains(keys::isUploading);
    const bool journaled = chat && roomId != QLatin1String(kNoteRoom) && !isDirectRoom(roomId);
    const QString id = textOf(message, keys::id);
    if (journaled) {
        const auto createdAt = integerOf(message.value(keys::createdAt));
        if (createdAt && !id.isEmpty())
            message.insert(keys::historySortKey, historySortKey(*createdAt, id));
    }
    if (chat) {
        Room &room = m_ctx.registry.ensureRoom(roomId);
        if (id.isEmpty() || !room.messageIds.contains(id)) {
            room.messages.append(message);
            if (!id.isEmpty())
                room.messageIds.insert(id);
        }
    }
    const bool plainMessage = type.isEmpty() || type == values::kindText;
    sendToEach(peers, plainMessage ? encodeFrameAs(frames::message, message) : encodeFrame(message));
    if (journaled)
        journal(roomId, peers, message);
}

void FanOut::journal(const QString &roomId, const QList<PeerId> &peers, const QVariantMap &message)
{
    QStringList journaledUids;
    for (const PeerId id : peers) {
        const Peer *peer = m_ctx.registry.peer(id);
        const QString uid = peer ? peer->uid : QString();
        if (uid.isEmpty() || journaledUids.contains(uid))
            continue;
        journaledUids.append(uid);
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

void FanOut::setHistory(const QString &roomId, const QVariantList &messages)
{
    Room &room = m_ctx.registry.ensureRoom(roomId);
    room.messages = messages;
    room.messageIds.clear();
    for (const QVariant &message : messages) {
        const QString id = textOf(message.toMap(), keys::id);
        if (!id.isEmpty())
            room.messageIds.insert(id);
    }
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
            for (QVariant &entry : room->messages) {
                QVariantMap cached = entry.toMap();
                if (textOf(cached, keys::id) != messageId)
                    continue;
                if (!isPresent(cached, keys::createdAt)) {
                    cached.insert(keys::createdAt, *createdAt);
                    if (isGroupRoom(roomId))
                        cached.insert(keys::historySortKey, historySortKey(*createdAt, messageId));
                    entry = cached;
                    // The journal took the message before the server timed it; now its entry can be
                    // indexed.
                    if (isGroupRoom(roomId) && isChatMessage(cached))
                        journal(roomId, peersOf(roomId), cached);
                }
                break;
            }
        }
    }
    sendEvent(roomId, frame);
}

// ---- room meta ----

std::optional<QVariantMap> FanOut::roomMeta(const QString &roomId) const
{
    const Room *room = m_ctx.registry.room(roomId);
    return room ? room->meta : std::nullopt;
}

void FanOut::setRoomMeta(const QString &roomId, const QVariantMap &meta)
{
    m_ctx.registry.ensureRoom(roomId).meta = meta;
    const QString host = textOf(meta, keys::hostUid);
    for (const PeerId id : peersOf(roomId)) {
        const Peer *peer = m_ctx.registry.peer(id);
        QVariantMap shown = meta;
        const QString uid = peer ? peer->uid : QString();
        if (uid.isEmpty() || uid != host)
            shown.remove(keys::password);
        try {
            sendTo(id, QVariantMap { { keys::type, frames::roomMeta }, { keys::meta, shown } });
        } catch (const std::exception &error) {
            qCDebug(lcHub) << "hub: room_meta not delivered:" << error.what();
        }
    }
}

void FanOut::sendMetaTo(PeerId id, const QString &roomId, const QVariantMap &meta)
{
    const Peer *peer = m_ctx.registry.peer(id);
    sendTo(id,
           QVariantMap { { keys::type, frames::roomMeta },
                         { keys::roomId, roomId },
                         { keys::meta, metaForConnection(meta, peer ? peer->uid : QString()) } });
}

void FanOut::sendMetaToRoom(const QString &roomId, const QVariantMap &meta)
{
    for (const PeerId id : peersOf(roomId)) {
        try {
            sendMetaTo(id, roomId, meta);
        } catch (const std::exception &error) {
            qCDebug(lcHub) << "hub: room_meta not delivered:" << error.what();
        }
    }
}

QVariantMap FanOut::summaryMeta(const QVariantMap &doc)
{
    return QVariantMap { { keys::hostUid, textOf(doc, keys::hostUid) },
                         { keys::hostNickname, textOf(doc, keys::hostNickname) },
                         { keys::hostAvatarUrl, textOf(doc, keys::hostAvatarUrl) },
                         { keys::subAdmins, textListOf(doc.value(keys::subAdmins)) },
                         { keys::roomNo, integerOf(doc.value(keys::roomNo)).value_or(0) },
                         { keys::name, textOf(doc, keys::name) },
                         { keys::roomImageUrl, textOf(doc, keys::roomImageUrl) },
                         { keys::maxMembers, integerOf(doc.value(keys::maxMembers)).value_or(0) },
                         { keys::isSecret, flagOf(doc, keys::isSecret) } };
}

QCoro::Task<QVariantMap> FanOut::loadFullRoomMeta(QString roomId)
{
    if (isPseudoRoom(roomId))
        co_return QVariantMap {};
    const HubAlive alive = m_ctx.alive();
    const std::optional<QVariantMap> stored = co_await m_ctx.services.rooms->groupRoom(roomId);
    if (!alive)
        co_return QVariantMap {};
    const QVariantMap doc = stored.value_or(QVariantMap {});
    QVariantMap meta = summaryMeta(doc);
    const QStringList banned = textListOf(doc.value(keys::bannedUsers));
    QVariantList bannedInfo;
    for (const QString &uid : banned) {
        const QVariantMap profile = co_await userMeta(uid);
        if (!alive)
            co_return QVariantMap {};
        bannedInfo.append(memberEntry(uid, profile));
    }
    meta.insert(keys::bannedUsers, banned);
    meta.insert(keys::bannedUsersInfo, bannedInfo);
    meta.insert(keys::password, textOf(doc, keys::password));
    co_return meta;
}

QCoro::Task<void> FanOut::refreshAndBroadcastRoomMeta(QString roomId)
{
    const HubAlive alive = m_ctx.alive();
    const QVariantMap meta = co_await loadFullRoomMeta(roomId);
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
    syncParticipantProfiles();
    if (!m_ctx.registry.hasPeers(roomId)) {
        qCDebug(lcHub) << "hub: no connections for members room=" << roomId;
        co_return;
    }
    const HubAlive alive = m_ctx.alive();
    const Room *room = m_ctx.registry.room(roomId);
    const QStringList uids = room ? room->members : QStringList {};
    QVariantList members;
    for (const QString &uid : uids) {
        const QVariantMap profile = co_await userMeta(uid);
        if (!alive)
            co_return;
        members.append(memberEntry(uid, profile));
    }
    // A profile listener may have refreshed an entry while the loads above waited.
    for (QVariant &entry : members) {
        const QString uid = textOf(entry.toMap(), keys::uid);
        const auto fresh = m_userMeta.constFind(uid);
        if (fresh != m_userMeta.constEnd())
            entry = memberEntry(uid, *fresh);
    }
    const QString text = encodeFrame(QVariantMap { { keys::type, frames::members },
                                                   { keys::roomId, roomId },
                                                   { keys::members, members },
                                                   { keys::uids, uids } });
    sendToEach(peersOf(roomId), text);
}

std::optional<QVariantMap> FanOut::cachedUserMeta(const QString &uid) const
{
    const auto it = m_userMeta.constFind(uid);
    return it == m_userMeta.constEnd() ? std::nullopt : std::optional<QVariantMap>(*it);
}

QCoro::Task<QVariantMap> FanOut::userMeta(QString uid)
{
    const QVariantMap anonymous = profileEntry(QString(), QString());
    if (uid.isEmpty())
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
    if (!m_userMeta.contains(uid))
        m_userMeta.insert(uid, entry);
    co_return m_userMeta.value(uid);
}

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
    if (m_userMeta.value(uid) == fresh)
        return;
    m_userMeta.insert(uid, fresh);
    for (const QString &roomId : m_ctx.registry.roomIds()) {
        Room *room = m_ctx.registry.room(roomId);
        if (roomId == QLatin1String(kNoteRoom) || room->peers.isEmpty() || !room->members.contains(uid)
            || room->membersRefreshScheduled)
            continue;
        room->membersRefreshScheduled = true;
        // Several profile changes in one turn of the loop give one members frame per room.
        const HubAlive alive = m_ctx.alive();
        QTimer::singleShot(0, m_ctx.owner, [this, alive, roomId] {
            if (!alive)
                return;
            if (Room *r = m_ctx.registry.room(roomId))
                r->membersRefreshScheduled = false;
            broadcastMembers(roomId);
        });
    }
}

} // namespace quillmere::app::hub
