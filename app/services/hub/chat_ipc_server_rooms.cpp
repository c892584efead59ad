// Joining, room events, leaving and history pages of a room.
#include "app/services/hub/chat_ipc_server.h"

#include "app/services/hub/hub_wait.h"

#include <QDebug>
#include <QWebSocket>

#include <QCoroSignal>
#include <QCoroTimer>

#include <chrono>

namespace quillmere::app {

using namespace hub;
using namespace std::chrono_literals;

namespace {
// Takes a socket through a room: join, history, older pages, leave and close. A join binds the
// socket first, then for a group checks bans, enters presence and opens the journal; once the
// message listener is attached, the socket enters _roomSockets. That map is shared with the pumps
// and decides whether a join is the first and whether a late result still has a receiver. Leaving
// takes the socket out of the map before the slow work starts. Cloud calls suspend these
// coroutines and the socket may vanish meanwhile, so it is tested again before later use.
const QString kType = QStringLiteral("type");
const QString kRoomId = QStringLiteral("roomId");
const QString kUid = QStringLiteral("uid");
} // namespace

QCoro::Task<void> ChatIpcServer::_closeAfter(Connection socket, int delayMs)
{
    if (delayMs > 0)
        co_await QCoro::sleepFor(std::chrono::milliseconds(delayMs));
    // Tested after the delay, since the peer may have hung up during it.
    if (!socket || socket->state() == QAbstractSocket::UnconnectedState)
        co_return;
    QWebSocket *raw = socket;
    // close() may finish at once. The signal has then already fired, and waiting for it would use
    // up the full two seconds, which is why the state is read again below.
    raw->close();
    // Bounded, so a peer that never answers the close cannot hold the handler.
    if (socket && socket->state() != QAbstractSocket::UnconnectedState)
        co_await qCoro(raw, &QWebSocket::disconnected, 2s);
}

QCoro::Task<void> ChatIpcServer::_deny(Connection socket, QString reason)
{
    if (!socket)
        co_return;
    _sendTo(socket,
            QVariantMap { { kType, QStringLiteral("join_denied") }, { QStringLiteral("reason"), reason } });
    // Awaited, so the caller resumes only after the disconnect or the two-second bound. The reason
    // is sent first, while the socket is still open.
    co_await _closeAfter(socket, 0);
}

QCoro::Task<void> ChatIpcServer::_onJoin(Connection socket, QVariantMap frame)
{
    const QString room = textOf(frame, kRoomId);
    const QString uid = textOf(frame, kUid);
    // The hub acts only for the account signed in to the main window.
    if (!_signedInAs(uid) || room.isEmpty() || !socket || !_bindings.contains(socket))
        co_return;
    // Replaced before the first wait, so handlers that read the binding already see the new room
    // while the join is still under way. The check above makes sure that an entry exists.
    _bindings[socket] = Binding { room, uid };
    _bindUid(socket, uid);

    // Pseudo rooms skip presence, journal, listeners and history; the socket is listed, gets the
    // theme and is done.
    if (isPseudoRoom(room)) {
        QList<QWebSocket *> &list = _roomSockets[room];
        if (!list.contains(socket))
            list.append(socket);
        // Only the note room records its members here, and a user with several note sockets is
        // listed once.
        if (room == QLatin1String(kNoteRoom) && !_roomMembers[room].contains(uid))
            _roomMembers[room].append(uid);
        _sendThemeToSocket(socket);
        co_return;
    }

    // Whatever is neither a pseudo room nor a direct room takes the group path.
    const bool group = !isDirectRoom(room);
    if (group) {
        try {
            const auto doc = co_await _services.rooms->groupRoom(room);
            if (doc && textListOf(doc->value(QStringLiteral("bannedUsers"))).contains(uid)) {
                co_await _deny(socket, QStringLiteral("banned"));
                co_return;
            }
        } catch (const std::exception &error) {
            qDebug() << "hub: banned check failed room=" << room << error.what();
        }
        if (!socket)
            co_return;
        // C++ forbids co_await inside a catch block, so the failure is kept in a flag and the
        // denial is sent after it. The listening flag below works the same way.
        bool present = true;
        try {
            co_await _services.presence->join(room, uid);
        } catch (const std::exception &error) {
            qDebug() << "hub: presence join failed room=" << room << error.what();
            present = false;
        }
        if (!present) {
            if (socket) {
                // Marked before _deny, which closes the socket, so the mark is in place by the
                // time the disconnect arrives.
                _kickedSockets.insert(socket);
                co_await _deny(socket, QStringLiteral("presence_failed"));
            }
            co_return;
        }
        if (!socket)
            co_return;
        try {
            // A journal that cannot be opened is logged and the join goes on, unlike a failed
            // presence join or message listener.
            co_await _services.history->open(uid, room);
        } catch (const std::exception &error) {
            qDebug() << "hub: history journal not opened room=" << room << error.what();
        }
        if (!socket)
            co_return;
    }
    bool listening = true;
    try {
        // Attached before the socket is listed, so a window does not end up in a room whose
        // messages cannot arrive.
        co_await _services.listeners->attachMessages(room);
    } catch (const std::exception &error) {
        qDebug() << "hub: message listener unavailable room=" << room << error.what();
        listening = false;
    }
    if (!listening) {
        co_await _deny(socket, QStringLiteral("messages_unavailable"));
        co_return;
    }
    if (!socket)
        co_return;

    // This reference is valid only up to the next wait, because other joins and leaves can change
    // the map while this one is suspended.
    QList<QWebSocket *> &list = _roomSockets[room];
    if (!list.contains(socket))
        list.append(socket);
    // Fixed before the waits below. A second socket makes the size 2 and is not first; the only
    // socket joining again leaves it at 1 and counts as first again.
    const bool first = list.size() == 1;

    if (group) {
        _services.listeners->startReceiveWatch(room, uid);
        // Not awaited, so the history loads while the join continues. It must come after the
        // append above, because it delivers only to sockets listed in the room.
        _sendInitialGroupHistory(socket, uid, room);
    }
    if (!group) {
        // A direct room is prepared on each join, and the size is read afresh afterwards: if a
        // second window came (2) or the only one left (0) during the wait, nothing is queued.
        // Groups are prepared for the first socket only.
        co_await _services.mainWindow->prepareRoom(room);
        if (_roomSockets.value(room).size() == 1)
            enqueueFirstJoin(room);
    } else if (first) {
        co_await _services.mainWindow->prepareRoom(room);
        enqueueFirstJoin(room);
        _services.listeners->attachRoomDocument(room);
    }
    if (!socket)
        co_return;
    // Direct rooms are answered from the messages held in memory, after prepareRoom has finished.
    // Groups get their page from _sendInitialGroupHistory.
    if (!group)
        _sendTo(socket,
                QVariantMap { { kType, QStringLiteral("history") },
                              { QStringLiteral("messages"), _roomMessages.value(room) } });
    _sendThemeToSocket(socket);

    try {
        std::optional<QVariantMap> stored;
        if (group)
            stored = co_await _services.rooms->groupRoom(room);
        else
            stored = co_await _services.rooms->directRoom(room);
        const QVariantMap doc = stored.value_or(QVariantMap {});
        QStringList members;
        // Repeated names are dropped and the first position is kept: [a, b, a] becomes [a, b].
        for (const QString &member :
             textListOf(doc.value(group ? QStringLiteral("members") : QStringLiteral("users"))))
            if (!members.contains(member))
                members.append(member);
        _roomMembers.insert(room, members);
        // operator[] creates the entry if there is none. Only subAdmins is written, so other keys
        // already cached for the room survive.
        QVariantMap &meta = _roomMeta[room];
        meta.insert(QStringLiteral("subAdmins"),
                    group ? textListOf(doc.value(QStringLiteral("subAdmins"))) : QStringList {});
    } catch (const std::exception &error) {
        qDebug() << "hub: member sync failed room=" << room << error.what();
    }
    // Also runs after a failed member sync, which is only logged.
    co_await _broadcastMembersAsync(room);
    if (!socket)
        co_return;
    if (const auto meta = getRoomMeta(room))
        _sendMetaTo(socket, room, *meta);
}

QCoro::Task<void> ChatIpcServer::_sendInitialGroupHistory(Connection socket, QString uid, QString roomId)
{
    if (!socket || _initialHistoryInFlight.contains(socket))
        co_return;
    // Kept as the key for the set. The guarded pointer turns null when the socket is destroyed and
    // could then no longer remove its entry, while the raw value is only compared and never
    // dereferenced.
    QWebSocket *key = socket;
    _initialHistoryInFlight.insert(key);
    const auto inRoom
        = [this, socket, roomId] { return socket && _roomSockets.value(roomId).contains(socket.data()); };
    // At most two tries. If attempt 0 fails, the loop sleeps for historyRetryMs and goes round; if
    // attempt 1 fails too, the window gets group_history_error with initial set. A socket that has
    // left the room ends the loop without either.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            const QVariantList page = co_await _services.history->page(uid, roomId, QString());
            if (inRoom())
                _sendTo(socket,
                        QVariantMap { { kType, QStringLiteral("history") },
                                      { kRoomId, roomId },
                                      { QStringLiteral("messages"), page } });
            // A page that came too late for its socket is discarded but still counts as done.
            break;
        } catch (const std::exception &error) {
            if (!inRoom())
                break;
            qDebug() << "hub: Initial history load failed room=" << roomId << "attempt=" << attempt
                     << error.what();
        }
        if (attempt == 0) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(_timings.historyRetryMs));
            continue;
        }
        try {
            if (inRoom())
                _sendTo(socket,
                        QVariantMap { { kType, QStringLiteral("group_history_error") },
                                      { kRoomId, roomId },
                                      { QStringLiteral("initial"), true } });
        } catch (const std::exception &) {
        }
    }
    _initialHistoryInFlight.remove(key);
}

QCoro::Task<void> ChatIpcServer::_onNoteReady(Connection socket, QVariantMap frame)
{
    const QString uid = textOf(frame, kUid);
    if (!_signedInAs(uid) || !socket)
        co_return;
    _bindUid(socket, uid);
    // The first look is immediate, so receivers that are already set go out without delay.
    // Otherwise the total wait is polls times interval: 5 polls of 100 ms would give up after
    // about half a second.
    for (int check = 0; check < _timings.notePresetPolls; ++check) {
        if (!_presetReceivers.value(uid).isEmpty())
            break;
        co_await QCoro::sleepFor(std::chrono::milliseconds(_timings.notePresetPollMs));
        if (!socket)
            co_return;
    }
    // Looked up once more, because the loop can end right after a sleep without checking again.
    if (_presetReceivers.value(uid).isEmpty())
        co_return;
    _sendTo(socket,
            QVariantMap { { kType, QStringLiteral("preset_receivers") },
                          { QStringLiteral("receivers"), _presetReceivers.value(uid) },
                          { QStringLiteral("receiverNames"), _presetReceiverNames.value(uid) } });
}

QCoro::Task<void> ChatIpcServer::_onRoomEvent(Connection, QVariantMap frame)
{
    _services.mainWindow->roomEvent(frame);
    co_return;
}

QCoro::Task<void> ChatIpcServer::_onLeaveRoom(Connection socket, QVariantMap frame)
{
    if (!socket)
        co_return;
    const Binding bound = _bindingOf(socket);
    const QString room = frame.contains(kRoomId) ? textOf(frame, kRoomId) : bound.room;
    const QString user = _actingUser(socket, frame, kUid, true);
    if (room.isEmpty() || user.isEmpty() || isPseudoRoom(room))
        co_return;
    QWebSocket *raw = socket;
    _leavingSockets.insert(raw);
    // contains comes first because operator[] would create an empty entry. The socket is removed
    // before hasLocalRoomConnection is asked, so the room's list no longer holds it, and a history
    // page still loading for it is dropped.
    if (_roomSockets.contains(room))
        _roomSockets[room].removeAll(raw);
    try {
        if (isGroupRoom(room)) {
            // Presence is left only when the user has no other local connection to this room;
            // closing one of two windows keeps it.
            if (!hasLocalRoomConnection(room, user)) {
                try {
                    co_await _services.presence->leave(room, user);
                } catch (const std::exception &error) {
                    qDebug() << "hub: Device leave queued for retry:" << error.what();
                }
            }
            // The journal upload is bounded; entries that miss it stay queued locally.
            const bool flushed
                = co_await awaitWithin(_services.history->flush(user, room),
                                       std::chrono::milliseconds(_timings.historyFlushLimitMs));
            if (!flushed)
                qDebug() << "hub: history flush did not finish in time room=" << room;
        }
        if (!socket)
            co_return;
        // Sent whether or not the flush finished in time. The close follows after
        // leaveCloseDelayMs.
        _sendTo(socket, QVariantMap { { kType, QStringLiteral("leave_ack") }, { kRoomId, room } });
        co_await _closeAfter(socket, _timings.leaveCloseDelayMs);
    } catch (const std::exception &error) {
        qDebug() << "hub: leave ended early room=" << room << error.what();
    }
}

QCoro::Task<void> ChatIpcServer::_onRetryGroupHistory(Connection socket, QVariantMap frame)
{
    const Binding bound = _bindingOf(socket);
    // A retry counts only for the group room this socket is bound to; other frames are ignored
    // without a reply.
    if (bound.room.isEmpty() || bound.uid.isEmpty() || textOf(frame, kRoomId) != bound.room
        || !isGroupRoom(bound.room))
        co_return;
    // While an earlier load for this socket is running, the new call returns at once, so repeated
    // retries do not stack up.
    _sendInitialGroupHistory(socket, bound.uid, bound.room);
}

QCoro::Task<void> ChatIpcServer::_onLoadOlderMessages(Connection socket, QVariantMap frame)
{
    const QString room = textOf(frame, kRoomId);
    int limit = 300;
    if (isPresent(frame, QStringLiteral("limit"))) {
        const auto given = integerOf(frame.value(QStringLiteral("limit")));
        if (!given)
            throw HubError(QStringLiteral("ArgumentError"), QStringLiteral("limit is not an integer"));
        limit = static_cast<int>(*given);
    }
    if (isDirectRoom(room)) {
        const auto before = integerOf(frame.value(QStringLiteral("beforeCreatedAt")));
        if (!before)
            co_return;
        // A full page is taken as a sign of more: with a limit of 300, 300 messages give hasMore
        // true and 120 give false. If exactly 300 were left, the following page comes back empty.
        const QVariantList messages = co_await _services.messages->olderDirectMessages(room, *before, limit);
        if (socket)
            _sendTo(socket,
                    QVariantMap { { kType, QStringLiteral("older_messages") },
                                  { kRoomId, room },
                                  { QStringLiteral("messages"), messages },
                                  { QStringLiteral("hasMore"), messages.size() == limit } });
        co_return;
    }
    const Binding bound = _bindingOf(socket);
    const QString beforeKey = textOf(frame, QStringLiteral("beforeHistoryKey"));
    // An empty key would ask for the newest page, as the initial load does, so older pages require
    // one.
    if (room.isEmpty() || room != bound.room || bound.uid.isEmpty() || beforeKey.isEmpty())
        co_return;
    QVariantMap reply;
    try {
        const QVariantList messages = co_await _services.history->page(bound.uid, room, beforeKey);
        reply = QVariantMap { { kType, QStringLiteral("older_messages") },
                              { kRoomId, room },
                              { QStringLiteral("messages"), messages },
                              { QStringLiteral("hasMore"), messages.size() == 300 } };
    } catch (const std::exception &error) {
        qDebug() << "hub: Older group history load failed:" << error.what();
        // Carries no initial flag, which is how a window can tell this from a failed first page.
        reply = QVariantMap { { kType, QStringLiteral("group_history_error") }, { kRoomId, room } };
    }
    if (socket)
        _sendTo(socket, reply);
}

QCoro::Task<void> ChatIpcServer::_onMembersAck(Connection, QVariantMap frame)
{
    // The acknowledgement is only logged; no state depends on it.
    qDebug() << "hub: members_ack" << frame;
    co_return;
}

} // namespace quillmere::app
