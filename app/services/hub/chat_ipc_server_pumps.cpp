// The leave and first-join pumps: slow cloud jobs queued by joins and closes, run one at a time.
#include "app/services/hub/chat_ipc_server.h"

#include <QDateTime>
#include <QDebug>
#include <QWebSocket>

namespace quillmere::app {

using namespace hub;

// Two repeating timers drain two queues of slow cloud work: presence leaves, and the loading of
// room meta after a first join. The enqueue methods only append; a tick takes the oldest entry,
// and a busy flag for each queue turns away ticks that fire while a job is still waiting. One job
// per queue can therefore be in flight, while the two queues may overlap. Nothing is drained until
// the matching start method has run, and calling that method again keeps the existing timer.
void ChatIpcServer::startLeavePump()
{
    if (_leavePumpTimer)
        return;
    _leavePumpTimer = new QTimer(this);
    _leavePumpTimer->setInterval(_timings.leavePumpMs);
    connect(_leavePumpTimer, &QTimer::timeout, this, [this] { _leavePumpTick(); });
    _leavePumpTimer->start();
}

void ChatIpcServer::startFirstJoinPump()
{
    if (_firstJoinPumpTimer)
        return;
    _firstJoinPumpTimer = new QTimer(this);
    _firstJoinPumpTimer->setInterval(_timings.firstJoinPumpMs);
    connect(_firstJoinPumpTimer, &QTimer::timeout, this, [this] { _firstJoinPumpTick(); });
    _firstJoinPumpTimer->start();
}

void ChatIpcServer::enqueueLeave(const QString &roomId, const QString &uid)
{
    // Duplicates are kept here, unlike in the first-join queue, so queuing the same leave twice
    // runs it twice.
    _leaveQueue.append({ roomId, uid });
}

void ChatIpcServer::enqueueFirstJoin(const QString &roomId)
{
    // A waiting room keeps its place. A room whose job is running is already off the queue, so it
    // can be queued again for another run.
    if (!_firstJoinQueue.contains(roomId))
        _firstJoinQueue.append(roomId);
}

QCoro::Task<void> ChatIpcServer::_leavePumpTick()
{
    if (_leaveBusy || _leaveQueue.isEmpty())
        co_return;
    const LeaveTask task = _leaveQueue.takeFirst();
    // Set before the first wait, so no later tick can start a second leave while this one is
    // suspended.
    _leaveBusy = true;
    qDebug() << "hub: device leave start" << QDateTime::currentDateTimeUtc() << task.roomId << task.uid;
    try {
        co_await _services.presence->leave(task.roomId, task.uid);
        qDebug() << "hub: device leave done" << task.roomId << task.uid;
    } catch (const std::exception &error) {
        qDebug() << "hub: device leave failed" << task.roomId << error.what();
    }
    // Reached after success and after a caught error alike. A failed leave is not put back; the
    // next tick takes the next entry.
    _leaveBusy = false;
}

QCoro::Task<void> ChatIpcServer::_firstJoinPumpTick()
{
    if (_firstJoinBusy || _firstJoinQueue.isEmpty())
        co_return;
    const QString room = _firstJoinQueue.takeFirst();
    // The windows may have gone while the room was queued. Its entry is then used up, and the busy
    // flag is still unset.
    if (_roomSockets.value(room).isEmpty())
        co_return;
    _firstJoinBusy = true;
    // Remembered before any wait. If the number has changed later, or the room has no sockets
    // left, the loaded meta is dropped instead of cached.
    const quint64 generation = _services.listeners->generation(room);
    const auto current = [this, room, generation] {
        return _services.listeners->generation(room) == generation && !_roomSockets.value(room).isEmpty();
    };
    try {
        QVariantMap meta;
        bool dropped = false;
        if (isDirectRoom(room)) {
            const auto doc = co_await _services.rooms->directRoom(room);
            const QStringList users = doc ? textListOf(doc->value(QStringLiteral("users"))) : QStringList {};
            const QString me = _socketUid.value(_roomSockets.value(room).value(0));
            QString other;
            // The first user who is not the first socket's user is the other side: with users [a,
            // b] and me = a, other is b. Without a document it stays empty.
            for (const QString &uid : users) {
                if (uid != me) {
                    other = uid;
                    break;
                }
            }
            const QVariantMap profile = co_await _getUserMeta(other);
            // Checked after this branch's last wait, so nothing can change between this check and
            // the send below.
            dropped = !current();
            const QString nickname = textOf(profile, QStringLiteral("nickname"));
            const QString picture = textOf(profile, QStringLiteral("profileImageUrl"));
            meta = QVariantMap { { QStringLiteral("hostUid"), QString() },
                                 { QStringLiteral("hostNickname"), nickname },
                                 { QStringLiteral("hostAvatarUrl"), picture },
                                 { QStringLiteral("subAdmins"), QStringList {} },
                                 { QStringLiteral("roomNo"), 0 },
                                 { QStringLiteral("name"),
                                   nickname.isEmpty() ? QStringLiteral("대화") : nickname },
                                 { QStringLiteral("roomImageUrl"), picture },
                                 { QStringLiteral("maxMembers"), 2 },
                                 { QStringLiteral("isSecret"), false } };
        } else {
            std::optional<QVariantMap> host;
            host = co_await _services.rooms->roomHost(room);
            // Without a host nothing is cached or sent in this run.
            if (!host) {
                dropped = true;
            } else {
                const QVariantMap doc = (co_await _services.rooms->groupRoom(room)).value_or(QVariantMap {});
                dropped = !current();
                meta = _summaryMeta(doc);
                const QString hostNickname = textOf(*host, QStringLiteral("nickname"));
                meta.insert(QStringLiteral("hostUid"), textOf(*host, QStringLiteral("uid")));
                meta.insert(QStringLiteral("hostNickname"),
                            hostNickname.isEmpty() ? QStringLiteral("방장") : hostNickname);
                meta.insert(QStringLiteral("hostAvatarUrl"),
                            textOf(*host, QStringLiteral("profileImageUrl")));
            }
        }
        if (!dropped) {
            setRoomMeta(room, meta);
            _sendMetaToRoom(room, meta);
            qDebug() << "hub: first-join meta cached and sent room=" << room;
        }
    } catch (const std::exception &error) {
        qDebug() << "hub: first-join task failed room=" << room << error.what();
    }
    _firstJoinBusy = false;
}

} // namespace quillmere::app
