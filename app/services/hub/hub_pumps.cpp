/*
 * Works through two queues, leaves and first joins, taking at most one job from each per timer
 * tick. A tick takes the head of its queue, raises its busy flag, awaits the cloud work and lowers
 * the flag again, so ticks that fire meanwhile return at once. Nothing drains until the matching
 * start call has run. A first-join job builds the room's meta and publishes it through the fan-out
 * only if the room is still in the state the job began with.
 */
#include "app/services/hub/hub_pumps.h"

#include "app/core/spawn.h"
#include "app/services/hub/hub_fanout.h"
#include "app/services/hub/hub_keys.h"

#include <QDateTime>
#include <QDebug>
#include <QTimer>

namespace quillmere::app::hub {

HubPumps::HubPumps(HubContext &context)
    : m_ctx(context)
{
}

HubPumps::~HubPumps() = default;

void HubPumps::startLeavePump()
{
    // A second call keeps the running timer and its interval.
    if (m_leaveTimer)
        return;
    m_leaveTimer = std::make_unique<QTimer>();
    m_leaveTimer->setInterval(m_ctx.timings.leavePumpMs);
    QObject::connect(m_leaveTimer.get(), &QTimer::timeout, m_ctx.owner,
                     [this] { spawn(m_ctx.owner, leaveTick()); });
    m_leaveTimer->start();
}

void HubPumps::startFirstJoinPump()
{
    if (m_firstJoinTimer)
        return;
    m_firstJoinTimer = std::make_unique<QTimer>();
    m_firstJoinTimer->setInterval(m_ctx.timings.firstJoinPumpMs);
    QObject::connect(m_firstJoinTimer.get(), &QTimer::timeout, m_ctx.owner,
                     [this] { spawn(m_ctx.owner, firstJoinTick()); });
    m_firstJoinTimer->start();
}

void HubPumps::enqueueLeave(const QString &roomId, const QString &uid)
{
    // Not deduplicated: the same room and user queued twice means two leave calls.
    m_leaveQueue.append({ roomId, uid });
}

void HubPumps::enqueueFirstJoin(const QString &roomId)
{
    // Only waiting rooms are compared; one whose job is already running can be queued again.
    if (!m_firstJoinQueue.contains(roomId))
        m_firstJoinQueue.append(roomId);
}

void HubPumps::dropFirstJoin(const QString &roomId)
{
    // Reaches waiting jobs only; a running one is held back by the checks in firstJoinTick before
    // it publishes.
    m_firstJoinQueue.removeAll(roomId);
}

QCoro::Task<void> HubPumps::leaveTick()
{
    if (m_leaveBusy || m_leaveQueue.isEmpty())
        co_return;
    // Taken off before the await, so each leave is tried once, whether it succeeds or throws.
    const LeaveTask task = m_leaveQueue.takeFirst();
    m_leaveBusy = true;
    // Kept in the coroutine's own frame, so it can still be asked after an await during which the
    // hub, and this object with it, may have gone.
    const HubAlive alive = m_ctx.alive();
    qCDebug(lcHub) << "hub: device leave start" << QDateTime::currentDateTimeUtc() << task.roomId << task.uid;
    try {
        co_await m_ctx.services.presence->leave(task.roomId, task.uid);
        qCDebug(lcHub) << "hub: device leave done" << task.roomId << task.uid;
    } catch (const std::exception &error) {
        qCDebug(lcHub) << "hub: device leave failed" << task.roomId << error.what();
    }
    if (alive)
        m_leaveBusy = false;
}

QCoro::Task<std::optional<data::RoomMeta>> HubPumps::directRoomMeta(QString room)
{
    const HubAlive alive = m_ctx.alive();
    const auto doc = co_await m_ctx.services.rooms->directRoom(room);
    if (!alive)
        co_return std::nullopt;
    // With no room document the list is empty, and so is the uid looked up below.
    const QStringList users = doc ? textListOf(doc->value(keys::users)) : QStringList {};
    const QList<const Peer *> peers = std::as_const(m_ctx.registry).peersIn(room);
    // Copied out as a string, since no Peer pointer may be used past the next co_await. For users
    // [a, b] and a first window of a, the loop picks b; with no window left it picks the first
    // non-empty uid.
    const QString me = peers.isEmpty() ? QString() : peers.first()->uid;
    QString other;
    for (const QString &uid : users) {
        if (uid != me) {
            other = uid;
            break;
        }
    }
    const QVariantMap profile = co_await m_ctx.fanout->userMeta(other);
    if (!alive)
        co_return std::nullopt;
    const QString nickname = textOf(profile, keys::nickname);
    const QString picture = textOf(profile, keys::profileImageUrl);
    // The other user stands in for the room: its name and picture, and two members at most.
    data::RoomMeta meta = data::RoomMeta::summaryOf({});
    meta.hostNickname = nickname;
    meta.hostAvatarUrl = picture;
    meta.name = nickname.isEmpty() ? QStringLiteral("대화") : nickname;
    meta.roomImageUrl = picture;
    meta.maxMembers = 2;
    co_return meta;
}

QCoro::Task<std::optional<data::RoomMeta>> HubPumps::groupRoomMeta(QString room)
{
    const HubAlive alive = m_ctx.alive();
    const std::optional<QVariantMap> host = co_await m_ctx.services.rooms->roomHost(room);
    // Without a host there is no meta, and the tick publishes nothing. A missing group document is
    // milder: the summary is then made from an empty map.
    if (!alive || !host)
        co_return std::nullopt;
    const std::optional<QVariantMap> doc = co_await m_ctx.services.rooms->groupRoom(room);
    if (!alive)
        co_return std::nullopt;
    data::RoomMeta meta = data::RoomMeta::summaryOf(doc.value_or(QVariantMap {}));
    const QString hostNickname = textOf(*host, keys::nickname);
    meta.hostUid = textOf(*host, keys::uid);
    meta.hostNickname = hostNickname.isEmpty() ? QStringLiteral("방장") : hostNickname;
    meta.hostAvatarUrl = textOf(*host, keys::profileImageUrl);
    co_return meta;
}

QCoro::Task<void> HubPumps::firstJoinTick()
{
    if (m_firstJoinBusy || m_firstJoinQueue.isEmpty())
        co_return;
    const QString room = m_firstJoinQueue.takeFirst();
    // A room that emptied while waiting uses up this tick, before the busy flag is raised.
    if (!m_ctx.registry.hasPeers(room))
        co_return;
    m_firstJoinBusy = true;
    const HubAlive alive = m_ctx.alive();
    // Read before the first await, to be compared with the value after the work.
    const quint64 generation = m_ctx.services.listeners->generation(room);
    try {
        std::optional<data::RoomMeta> meta;
        if (isDirectRoom(room))
            meta = co_await directRoomMeta(room);
        else
            meta = co_await groupRoomMeta(room);
        // Comes before the registry and listeners are touched, as both are reached through the
        // context.
        if (!alive)
            co_return;
        // Work begun under a listener that has since been replaced, or for a room its windows left, is stale.
        const bool current
            = m_ctx.services.listeners->generation(room) == generation && m_ctx.registry.hasPeers(room);
        if (meta && current) {
            m_ctx.fanout->setRoomMeta(room, *meta);
            m_ctx.fanout->sendMetaToRoom(room, *meta);
            qCDebug(lcHub) << "hub: first-join meta cached and sent room=" << room;
        }
    } catch (const std::exception &error) {
        // Caught here so that a failed job still gets to lower the busy flag; otherwise the pump
        // would stand still for good.
        qCDebug(lcHub) << "hub: first-join task failed room=" << room << error.what();
    }
    if (alive)
        m_firstJoinBusy = false;
}

} // namespace quillmere::app::hub
