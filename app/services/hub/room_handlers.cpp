// Joining, room events, leaving and history pages of a room.
#include "app/core/spawn.h"
#include "app/services/hub/hub_fanout.h"
#include "app/services/hub/hub_handlers.h"
#include "app/services/hub/hub_keys.h"
#include "app/services/hub/hub_pumps.h"
#include "app/services/hub/hub_wait.h"

#include <QDebug>
#include <QScopeGuard>
#include <QWebSocket>

#include <QCoroSignal>
#include <QCoroTimer>

#include <chrono>

namespace quillmere::app::hub {

using namespace std::chrono_literals;

RoomHandlers::RoomHandlers(HubContext &context)
    : m_ctx(context)
{
}

QCoro::Task<void> RoomHandlers::closeAfter(PeerId id, int delayMs)
{
    const HubAlive alive = m_ctx.alive();
    if (delayMs > 0) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(delayMs));
        if (!alive)
            co_return;
    }
    const Peer *peer = m_ctx.registry.peer(id);
    if (!peer || !peer->socket || peer->socket->state() == QAbstractSocket::UnconnectedState)
        co_return;
    const QPointer<QWebSocket> socket = peer->socket;
    socket->close();
    // Bounded, so a peer that never answers the close cannot hold the handler.
    if (socket && socket->state() != QAbstractSocket::UnconnectedState)
        co_await qCoro(socket.data(), &QWebSocket::disconnected, 2s);
}

QCoro::Task<void> RoomHandlers::deny(PeerId id, QString reason)
{
    if (!m_ctx.registry.peer(id))
        co_return;
    m_ctx.fanout->sendTo(id, QVariantMap { { keys::type, frames::joinDenied }, { keys::reason, reason } });
    co_await closeAfter(id, 0);
}

QCoro::Task<RoomHandlers::Admission> RoomHandlers::joinGroupRoom(PeerId id, QString room, QString uid)
{
    Admission admission;
    const HubAlive alive = m_ctx.alive();
    bool banned = false;
    try {
        const std::optional<QVariantMap> doc = co_await m_ctx.services.rooms->groupRoom(room);
        banned = doc && textListOf(doc->value(keys::bannedUsers)).contains(uid);
    } catch (const std::exception &error) {
        qCDebug(lcHub) << "hub: banned check failed room=" << room << error.what();
    }
    if (!alive || !stillJoining(id, room, uid))
        co_return admission;
    if (banned) {
        co_await deny(id, values::banned);
        co_return admission;
    }
    bool joined = true;
    try {
        co_await m_ctx.services.presence->join(room, uid);
    } catch (const std::exception &error) {
        qCDebug(lcHub) << "hub: presence join failed room=" << room << error.what();
        joined = false;
    }
    if (!alive)
        co_return admission;
    admission.presenceHeld = joined;
    Peer *peer = stillJoining(id, room, uid);
    if (!peer)
        co_return admission;
    if (!joined) {
        peer->kicked = true;
        co_await deny(id, values::presenceFailed);
        co_return admission;
    }
    try {
        co_await m_ctx.services.history->open(uid, room);
    } catch (const std::exception &error) {
        qCDebug(lcHub) << "hub: history journal not opened room=" << room << error.what();
    }
    admission.admitted = alive && stillJoining(id, room, uid);
    co_return admission;
}

Peer *RoomHandlers::stillJoining(PeerId id, const QString &room, const QString &uid)
{
    Peer *peer = m_ctx.registry.peer(id);
    return peer && peer->room == room && peer->joinedAs == uid && peer->isOpen() ? peer : nullptr;
}

void RoomHandlers::abandonJoin(PeerId id, const QString &room, const QString &uid, bool presenceHeld)
{
    Peer *peer = m_ctx.registry.peer(id);
    if (peer) {
        if (peer->joining == room)
            peer->joining.clear();
        // Still bound here: it is being closed, and its teardown releases the room.
        if (peer->room == room)
            return;
        // Re-bound to another room before this join registered it: nothing else will release this one.
        const Room *entered = m_ctx.registry.room(room);
        if (!entered || !entered->peers.contains(id))
            m_ctx.leaveRoom(room, uid, !presenceHeld);
        return;
    }
    // The window closed while a step was under way, and its teardown ran first. What that step started
    // after the teardown is dropped here, as the teardown would have dropped it.
    if (!isGroupRoom(room))
        return;
    if (!m_ctx.registry.hasPeers(room)) {
        m_ctx.services.listeners->detachRoom(room);
        m_ctx.services.history->forgetRoom(room);
    }
    if (presenceHeld)
        m_ctx.pumps->enqueueLeave(room, uid);
}

void RoomHandlers::sendRoomState(PeerId id, const QString &room)
{
    if (isDirectRoom(room)) {
        const Room *joined = m_ctx.registry.room(room);
        m_ctx.fanout->sendTo(
            id,
            QVariantMap {
                { keys::type, frames::history },
                { keys::messages, joined ? data::messageMaps(joined->messages) : QVariantList {} } });
    }
    m_ctx.fanout->sendThemeTo(id);
}

QCoro::Task<void> RoomHandlers::sendMembersAndMeta(PeerId id, QString room)
{
    const HubAlive alive = m_ctx.alive();
    co_await m_ctx.fanout->broadcastMembersAsync(room);
    if (!alive || !m_ctx.registry.peer(id))
        co_return;
    if (const auto meta = m_ctx.fanout->roomMeta(room))
        m_ctx.fanout->sendMetaTo(id, room, *meta);
}

QCoro::Task<void> RoomHandlers::onJoin(PeerId id, QVariantMap frame)
{
    const QString room = textOf(frame, keys::roomId);
    const QString uid = textOf(frame, keys::uid);
    Peer *peer = m_ctx.registry.peer(id);
    // The hub acts only for the account signed in to the main window.
    if (!m_ctx.signedInAs(uid) || room.isEmpty() || !peer)
        co_return;

    if (isPseudoRoom(room)) {
        bind(*peer, room, uid);
        m_ctx.registry.enter(*peer, room);
        Room &entered = *m_ctx.registry.room(room);
        if (room == QLatin1String(kNoteRoom) && !entered.members.contains(uid))
            entered.members.append(uid);
        m_ctx.fanout->sendThemeTo(id);
        co_return;
    }

    // A window that joins a room it is already in (or is joining) gets the room's state again; its ban
    // check, presence, journal and member sync are done and stay as they are.
    const Room *already = m_ctx.registry.room(room);
    if (peer->joinedAs == uid && already && already->peers.contains(id)) {
        // The join under way sends the room's state once the main window has prepared the room; sent now it
        // would be the state from before (a one-to-one room's history still empty).
        if (peer->preparing == room)
            co_return;
        bind(*peer, room, uid);
        if (isGroupRoom(room))
            spawn(m_ctx.owner, sendInitialGroupHistory(id, uid, room));
        sendRoomState(id, room);
        co_await sendMembersAndMeta(id, room);
        co_return;
    }
    if (peer->joining == room && peer->joinedAs == uid && peer->room == room)
        co_return; // the join under way sends the room's state

    // 1. A later join re-binds the connection; the rooms it is in keep it until it leaves them or closes.
    bind(*peer, room, uid);
    peer->joining = room;
    const HubAlive alive = m_ctx.alive();
    const bool group = !isDirectRoom(room);
    // 2-4. The ban check, presence and journal of a group room.
    bool presenceHeld = false;
    if (group) {
        const Admission admission = co_await joinGroupRoom(id, room, uid);
        if (!alive)
            co_return;
        presenceHeld = admission.presenceHeld;
        if (!admission.admitted) {
            abandonJoin(id, room, uid, presenceHeld);
            co_return;
        }
    }
    // 5. The room's messages listener.
    bool listening = true;
    try {
        co_await m_ctx.services.listeners->attachMessages(room);
    } catch (const std::exception &error) {
        qCDebug(lcHub) << "hub: message listener unavailable room=" << room << error.what();
        listening = false;
    }
    if (!alive)
        co_return;
    peer = stillJoining(id, room, uid);
    if (!peer || !listening) {
        if (peer)
            co_await deny(id, values::messagesUnavailable);
        if (alive)
            abandonJoin(id, room, uid, presenceHeld);
        co_return;
    }

    // 6. Registered; from here on the room's live frames reach the window.
    peer->joining.clear();
    m_ctx.registry.enter(*peer, room);
    const bool first = m_ctx.registry.room(room)->peers.size() == 1;
    // 7. The receive watch and the first history page of a group room.
    if (group) {
        m_ctx.services.listeners->startReceiveWatch(room, uid);
        spawn(m_ctx.owner, sendInitialGroupHistory(id, uid, room));
    }
    // 8. The main window prepares a one-to-one room at every join, a group room at its first.
    if (!group || first) {
        peer->preparing = room;
        // Cleared however the wait ends, so a later join of this window gets the room's state again.
        const auto prepared = qScopeGuard([this, alive, id] {
            if (!alive)
                return;
            if (Peer *joined = m_ctx.registry.peer(id))
                joined->preparing.clear();
        });
        co_await m_ctx.services.mainWindow->prepareRoom(room);
        if (!alive || !m_ctx.registry.peer(id))
            co_return;
        if (!group) {
            if (m_ctx.registry.room(room)->peers.size() == 1)
                m_ctx.pumps->enqueueFirstJoin(room);
        } else {
            m_ctx.pumps->enqueueFirstJoin(room);
            m_ctx.services.listeners->attachRoomDocument(room);
        }
    }
    // 9-10. A one-to-one room's cached messages, then the theme.
    sendRoomState(id, room);

    // 11. Members (and a group room's sub-admins) from the room's document.
    try {
        std::optional<QVariantMap> stored;
        if (group)
            stored = co_await m_ctx.services.rooms->groupRoom(room);
        else
            stored = co_await m_ctx.services.rooms->directRoom(room);
        if (!alive)
            co_return;
        const QVariantMap doc = stored.value_or(QVariantMap {});
        // A room released meanwhile is not brought back by its member list.
        if (Room *joined = m_ctx.registry.room(room)) {
            QStringList members;
            for (const QString &member : textListOf(doc.value(group ? keys::members : keys::users)))
                if (!members.contains(member))
                    members.append(member);
            joined->members = members;
            // What is cached stays; the sub-admins are the room document's.
            data::RoomMeta meta = joined->meta.value_or(data::RoomMeta::fromMap({}));
            meta.subAdmins = group ? textListOf(doc.value(keys::subAdmins)) : QStringList {};
            meta.carry(keys::subAdmins);
            joined->meta = meta;
        }
    } catch (const std::exception &error) {
        qCDebug(lcHub) << "hub: member sync failed room=" << room << error.what();
    }
    if (!alive)
        co_return;
    // 12-13. Members to the room, the meta to this window.
    co_await sendMembersAndMeta(id, room);
}

void RoomHandlers::bind(Peer &peer, const QString &room, const QString &uid)
{
    peer.room = room;
    peer.joinedAs = uid;
    m_ctx.registry.identify(peer, uid);
}

QCoro::Task<void> RoomHandlers::sendInitialGroupHistory(PeerId id, QString uid, QString roomId)
{
    Peer *peer = m_ctx.registry.peer(id);
    if (!peer || peer->initialHistoryInFlight)
        co_return;
    peer->initialHistoryInFlight = true;
    const HubAlive alive = m_ctx.alive();
    const auto inRoom = [this, alive, id, roomId] {
        if (!alive)
            return false;
        const Room *room = m_ctx.registry.room(roomId);
        return m_ctx.registry.peer(id) && room && room->peers.contains(id);
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            const QVariantList page
                = data::messageMaps(co_await m_ctx.services.history->page(uid, roomId, QString()));
            if (inRoom())
                m_ctx.fanout->sendTo(id,
                                     QVariantMap { { keys::type, frames::history },
                                                   { keys::roomId, roomId },
                                                   { keys::messages, page } });
            break;
        } catch (const std::exception &error) {
            if (!inRoom())
                break;
            qCDebug(lcHub) << "hub: Initial history load failed room=" << roomId << "attempt=" << attempt
                           << error.what();
        }
        if (attempt == 0) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(m_ctx.timings.historyRetryMs));
            // The hub may be gone after the pause; nothing of it may be touched then.
            if (!alive)
                co_return;
            continue;
        }
        try {
            if (inRoom())
                m_ctx.fanout->sendTo(id,
                                     QVariantMap { { keys::type, frames::groupHistoryError },
                                                   { keys::roomId, roomId },
                                                   { keys::initial, true } });
        } catch (const std::exception &) {
        }
    }
    if (!alive)
        co_return;
    if (Peer *still = m_ctx.registry.peer(id))
        still->initialHistoryInFlight = false;
}

QCoro::Task<void> RoomHandlers::onNoteReady(PeerId id, QVariantMap frame)
{
    const QString uid = textOf(frame, keys::uid);
    Peer *peer = m_ctx.registry.peer(id);
    if (!m_ctx.signedInAs(uid) || !peer)
        co_return;
    m_ctx.registry.identify(*peer, uid);
    const HubAlive alive = m_ctx.alive();
    for (int check = 0; check < m_ctx.timings.notePresetPolls; ++check) {
        if (!m_ctx.presets.value(uid).uids.isEmpty())
            break;
        co_await QCoro::sleepFor(std::chrono::milliseconds(m_ctx.timings.notePresetPollMs));
        if (!alive || !m_ctx.registry.peer(id))
            co_return;
    }
    const PresetReceivers preset = m_ctx.presets.value(uid);
    if (preset.uids.isEmpty())
        co_return;
    m_ctx.fanout->sendTo(id,
                         QVariantMap { { keys::type, frames::presetReceivers },
                                       { keys::receivers, preset.uids },
                                       { keys::receiverNames, preset.names } });
}

void RoomHandlers::onRoomEvent(PeerId, const QVariantMap &frame)
{
    m_ctx.services.mainWindow->roomEvent(frame);
}

QCoro::Task<void> RoomHandlers::onLeaveRoom(PeerId id, QVariantMap frame)
{
    Peer *peer = m_ctx.registry.peer(id);
    if (!peer)
        co_return;
    const QString room = frame.contains(keys::roomId) ? textOf(frame, keys::roomId) : peer->room;
    const QString user = m_ctx.actingUser(peer, frame, keys::uid, true);
    if (room.isEmpty() || user.isEmpty() || isPseudoRoom(room))
        co_return;
    // A window leaves the room it is bound to; naming another must not end its presence in its own.
    if (room != peer->room) {
        m_ctx.record(QStringLiteral("leave_room_ignored"),
                     { { QStringLiteral("room"), room }, { QStringLiteral("boundRoom"), peer->room } });
        co_return;
    }
    peer->leaving = true;
    m_ctx.registry.leave(*peer, room);
    const HubAlive alive = m_ctx.alive();
    try {
        if (isGroupRoom(room)) {
            if (!m_ctx.registry.hasLiveConnection(room, user)) {
                try {
                    co_await m_ctx.services.presence->leave(room, user);
                } catch (const std::exception &error) {
                    qCDebug(lcHub) << "hub: Device leave queued for retry:" << error.what();
                }
                if (!alive)
                    co_return;
            }
            // The journal upload is bounded; entries that miss it stay queued locally.
            const bool flushed
                = co_await awaitWithin(m_ctx.services.history->flush(user, room),
                                       std::chrono::milliseconds(m_ctx.timings.historyFlushLimitMs));
            if (!alive)
                co_return;
            if (!flushed)
                qCDebug(lcHub) << "hub: history flush did not finish in time room=" << room;
        }
        if (!m_ctx.registry.peer(id))
            co_return;
        m_ctx.fanout->sendTo(id, QVariantMap { { keys::type, frames::leaveAck }, { keys::roomId, room } });
        co_await closeAfter(id, m_ctx.timings.leaveCloseDelayMs);
    } catch (const std::exception &error) {
        qCDebug(lcHub) << "hub: leave ended early room=" << room << error.what();
    }
}

void RoomHandlers::onRetryGroupHistory(PeerId id, const QVariantMap &frame)
{
    const Peer *peer = m_ctx.registry.peer(id);
    if (!peer || peer->room.isEmpty() || peer->joinedAs.isEmpty() || textOf(frame, keys::roomId) != peer->room
        || !isGroupRoom(peer->room))
        return;
    spawn(m_ctx.owner, sendInitialGroupHistory(id, peer->joinedAs, peer->room));
}

QCoro::Task<void> RoomHandlers::onLoadOlderMessages(PeerId id, QVariantMap frame)
{
    const QString room = textOf(frame, keys::roomId);
    int limit = 300;
    if (isPresent(frame, keys::limit)) {
        const auto given = integerOf(frame.value(keys::limit));
        if (!given)
            throw HubError(QStringLiteral("ArgumentError"), QStringLiteral("limit is not an integer"));
        limit = static_cast<int>(*given);
    }
    const HubAlive alive = m_ctx.alive();
    if (isDirectRoom(room)) {
        const auto before = integerOf(frame.value(keys::beforeCreatedAt));
        // Only the room the window is bound to: another one-to-one room is none of its business.
        const Peer *peer = m_ctx.registry.peer(id);
        if (!before || !peer || peer->room != room)
            co_return;
        const QVariantList messages = data::messageMaps(co_await m_ctx.services.messages->olderDirectMessages(
            room, *before, textOf(frame, keys::beforeId), limit));
        if (alive && m_ctx.registry.peer(id))
            m_ctx.fanout->sendTo(id,
                                 QVariantMap { { keys::type, frames::olderMessages },
                                               { keys::roomId, room },
                                               { keys::messages, messages },
                                               { keys::hasMore, messages.size() == limit } });
        co_return;
    }
    const Peer *peer = m_ctx.registry.peer(id);
    const QString uid = peer ? peer->joinedAs : QString();
    const QString beforeKey = textOf(frame, keys::beforeHistoryKey);
    if (room.isEmpty() || !peer || room != peer->room || uid.isEmpty() || beforeKey.isEmpty())
        co_return;
    QVariantMap reply;
    try {
        const QVariantList messages
            = data::messageMaps(co_await m_ctx.services.history->page(uid, room, beforeKey));
        reply = QVariantMap { { keys::type, frames::olderMessages },
                              { keys::roomId, room },
                              { keys::messages, messages },
                              { keys::hasMore, messages.size() == 300 } };
    } catch (const std::exception &error) {
        qCDebug(lcHub) << "hub: Older group history load failed:" << error.what();
        reply = QVariantMap { { keys::type, frames::groupHistoryError }, { keys::roomId, room } };
    }
    if (alive && m_ctx.registry.peer(id))
        m_ctx.fanout->sendTo(id, reply);
}

void RoomHandlers::onMembersAck(PeerId, const QVariantMap &frame)
{
    qCDebug(lcHub) << "hub: members_ack" << frame;
}

} // namespace quillmere::app::hub
