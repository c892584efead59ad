// Joining, room events, leaving and history pages of a room.
#include "app/core/spawn.h"
#include "app/services/hub/hub_fanout.h"
#include "app/services/hub/hub_handlers.h"
#include "app/services/hub/hub_keys.h"
#include "app/services/hub/hub_pumps.h"
#include "app/services/hub/hub_wait.h"

#include <QDebug>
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

QCoro::Task<bool> RoomHandlers::joinGroupRoom(PeerId id, QString room, QString uid)
{
    const HubAlive alive = m_ctx.alive();
    // After every wait the hub, the peer and its join of this room must all still be there.
    const auto current = [this, alive, id, room, uid]() -> Peer * {
        if (!alive)
            return nullptr;
        Peer *peer = m_ctx.registry.peer(id);
        return peer && peer->room == room && peer->joinedAs == uid ? peer : nullptr;
    };
    bool banned = false;
    try {
        const std::optional<QVariantMap> doc = co_await m_ctx.services.rooms->groupRoom(room);
        banned = doc && textListOf(doc->value(keys::bannedUsers)).contains(uid);
    } catch (const std::exception &error) {
        qCDebug(lcHub) << "hub: banned check failed room=" << room << error.what();
    }
    if (!current())
        co_return false;
    if (banned) {
        co_await deny(id, values::banned);
        co_return false;
    }
    bool present = true;
    try {
        co_await m_ctx.services.presence->join(room, uid);
    } catch (const std::exception &error) {
        qCDebug(lcHub) << "hub: presence join failed room=" << room << error.what();
        present = false;
    }
    Peer *peer = current();
    if (!peer)
        co_return false;
    if (!present) {
        peer->kicked = true;
        co_await deny(id, values::presenceFailed);
        co_return false;
    }
    try {
        co_await m_ctx.services.history->open(uid, room);
    } catch (const std::exception &error) {
        qCDebug(lcHub) << "hub: history journal not opened room=" << room << error.what();
    }
    co_return current() != nullptr;
}

QCoro::Task<void> RoomHandlers::onJoin(PeerId id, QVariantMap frame)
{
    const QString room = textOf(frame, keys::roomId);
    const QString uid = textOf(frame, keys::uid);
    Peer *peer = m_ctx.registry.peer(id);
    // The hub acts only for the account signed in to the main window.
    if (!m_ctx.signedInAs(uid) || room.isEmpty() || !peer)
        co_return;
    // A later join re-binds the connection; the rooms it is in keep it until it leaves them or closes.
    peer->room = room;
    peer->joinedAs = uid;
    m_ctx.registry.identify(*peer, uid);

    if (isPseudoRoom(room)) {
        m_ctx.registry.enter(*peer, room);
        Room &entered = *m_ctx.registry.room(room);
        if (room == QLatin1String(kNoteRoom) && !entered.members.contains(uid))
            entered.members.append(uid);
        m_ctx.fanout->sendThemeTo(id);
        co_return;
    }

    const HubAlive alive = m_ctx.alive();
    const auto current = [this, alive, id, room, uid]() -> Peer * {
        if (!alive)
            return nullptr;
        Peer *p = m_ctx.registry.peer(id);
        return p && p->room == room && p->joinedAs == uid ? p : nullptr;
    };
    const bool group = !isDirectRoom(room);
    if (group) {
        const bool admitted = co_await joinGroupRoom(id, room, uid);
        if (!admitted)
            co_return;
    }
    bool listening = true;
    try {
        co_await m_ctx.services.listeners->attachMessages(room);
    } catch (const std::exception &error) {
        qCDebug(lcHub) << "hub: message listener unavailable room=" << room << error.what();
        listening = false;
    }
    peer = current();
    if (!peer)
        co_return;
    if (!listening) {
        co_await deny(id, values::messagesUnavailable);
        co_return;
    }

    m_ctx.registry.enter(*peer, room);
    const bool first = m_ctx.registry.room(room)->peers.size() == 1;
    if (group) {
        m_ctx.services.listeners->startReceiveWatch(room, uid);
        spawn(m_ctx.owner, sendInitialGroupHistory(id, uid, room));
    }
    if (!group || first) {
        co_await m_ctx.services.mainWindow->prepareRoom(room);
        if (!current())
            co_return;
        if (!group) {
            if (m_ctx.registry.room(room)->peers.size() == 1)
                m_ctx.pumps->enqueueFirstJoin(room);
        } else {
            m_ctx.pumps->enqueueFirstJoin(room);
            m_ctx.services.listeners->attachRoomDocument(room);
        }
    }
    if (!group)
        m_ctx.fanout->sendTo(id,
                             QVariantMap { { keys::type, frames::history },
                                           { keys::messages, m_ctx.registry.room(room)->messages } });
    m_ctx.fanout->sendThemeTo(id);

    try {
        std::optional<QVariantMap> stored;
        if (group)
            stored = co_await m_ctx.services.rooms->groupRoom(room);
        else
            stored = co_await m_ctx.services.rooms->directRoom(room);
        if (!alive)
            co_return;
        const QVariantMap doc = stored.value_or(QVariantMap {});
        QStringList members;
        for (const QString &member : textListOf(doc.value(group ? keys::members : keys::users)))
            if (!members.contains(member))
                members.append(member);
        Room &joined = m_ctx.registry.ensureRoom(room);
        joined.members = members;
        QVariantMap meta = joined.meta.value_or(QVariantMap {});
        meta.insert(keys::subAdmins, group ? textListOf(doc.value(keys::subAdmins)) : QStringList {});
        joined.meta = meta;
    } catch (const std::exception &error) {
        qCDebug(lcHub) << "hub: member sync failed room=" << room << error.what();
    }
    if (!alive)
        co_return;
    co_await m_ctx.fanout->broadcastMembersAsync(room);
    if (!current())
        co_return;
    if (const auto meta = m_ctx.fanout->roomMeta(room))
        m_ctx.fanout->sendMetaTo(id, room, *meta);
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
            const QVariantList page = co_await m_ctx.services.history->page(uid, roomId, QString());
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
        if (!before)
            co_return;
        const QVariantList messages
            = co_await m_ctx.services.messages->olderDirectMessages(room, *before, limit);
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
        const QVariantList messages = co_await m_ctx.services.history->page(uid, room, beforeKey);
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
