/*
 * Connects a chat window to the hub over a local WebSocket and translates both ways: the window's
 * actions become frames, the hub's frames become signals, changes of the message state or onEvent
 * calls. connect() opens the socket, joins the room and asks for its members. Later frames leave
 * through _sendJson(), except those of joinRoom(), and arrive through _handleRawMessage(). Message
 * sends the hub answers get a timer in m_unconfirmedSends until an answer, a failure or a timeout
 * settles them. dispose() and the destructor both end in _stop(), after which m_disposed silences
 * what still arrives.
 */
#include "app/services/hub/chat_ipc_client.h"

#include "app/services/chat_diagnostics.h"
#include "app/services/hub/hub_key.h"
#include "app/services/hub/hub_keys.h"
#include "app/services/hub/hub_protocol.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <QCoroSignal>
#include <QCoroTimer>
#include <QCoroWebSocket>

#include <chrono>

namespace quillmere::app {

using namespace hub;

namespace {

// $QUILLMERE_HUB_PORT, which the main window's process hands to the windows it starts, or the default.
quint16 inheritedHubPort()
{
    bool ok = false;
    const uint fromEnv = qEnvironmentVariable(kPortEnv).toUInt(&ok);
    // An unset or non-numeric variable leaves ok false, and the range check keeps the cast to 16
    // bits exact: 8080 is used, while 0 and 70000 give the default.
    return ok && fromEnv > 0 && fromEnv <= 65535 ? static_cast<quint16>(fromEnv) : kDefaultPort;
}

} // namespace

// An avatar or nickname that is not present stays without a value, so a reader can tell it from an
// empty text.
ChatMemberLite ChatMemberLite::fromMap(const QVariantMap &map)
{
    ChatMemberLite member;
    member.uid = textOf(map, keys::uid);
    if (isPresent(map, keys::avatarUrl))
        member.avatarUrl = textOf(map, keys::avatarUrl);
    if (isPresent(map, keys::nickname))
        member.nickname = textOf(map, keys::nickname);
    return member;
}

ChatIpcClient::ChatIpcClient(QString myUid, QString roomId, QObject *parent)
    : QObject(parent)
    , myUid(std::move(myUid))
    , roomId(std::move(roomId))
    , m_port(inheritedHubPort())
{
}

ChatIpcClient::~ChatIpcClient()
{
    // An owner that forgot dispose(): the same stop, and the connection is closed on its own, outliving
    // this object just long enough to say goodbye to the hub.
    QPointer<QWebSocket> socket = _stop();
    if (!socket)
        return;
    // Both steps have to come before close(): the connected slots use this object, and as its
    // child the socket would be deleted along with it.
    socket->disconnect(this);
    socket->setParent(nullptr);
    // A socket that is already unconnected has no disconnect left to wait for, so it is deleted
    // directly.
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        socket->deleteLater();
        return;
    }
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    // Limits the wait for a hub that does not answer the close. The socket is the timer's context,
    // so the timer's call is dropped if disconnected comes first and deletes the socket.
    QTimer::singleShot(m_timings.leaveAckMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->close();
}

// Sets m_disposed before anything else, so that late callbacks return early, and drops the pending
// send timers without reporting their sends. The socket is handed over still open; closing it is
// up to the caller. A second call returns null.
QPointer<QWebSocket> ChatIpcClient::_stop()
{
    m_disposed = true;
    for (QTimer *timer : std::as_const(m_unconfirmedSends)) {
        timer->stop();
        timer->deleteLater();
    }
    m_unconfirmedSends.clear();
    m_members.clear();
    QPointer<QWebSocket> socket = m_socket;
    m_socket = nullptr;
    return socket;
}

void ChatIpcClient::setSignedInUidSource(std::function<QString()> source)
{
    m_signedInUid = std::move(source);
}

void ChatIpcClient::setThemeSink(std::function<void(const QString &)> sink)
{
    m_themeSink = std::move(sink);
}

// The uid given at construction wins unless it is blank. Otherwise the source is asked at each
// call, so a later sign-in is picked up without a new client. Empty when neither gives one.
QString ChatIpcClient::effectiveUid() const
{
    const QString trimmed = myUid.trimmed();
    if (!trimmed.isEmpty())
        return trimmed;
    if (m_signedInUid)
        return m_signedInUid();
    return {};
}

bool ChatIpcClient::isConnected() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

// Tells both audiences: those connected to the signal, and onEvent, which gets the failure in the
// shape of a hub frame.
void ChatIpcClient::_reportConnectFailure(const QString &reason)
{
    Q_EMIT connectFailed(reason);
    _passToEvent(QVariantMap {
        { keys::type, frames::connectFailed }, { keys::roomId, roomId }, { keys::reason, reason } });
}

// Runs in stages: open, check, wire up, join, wait, ask for members. The owner may dispose or
// destroy this object during either wait, so after each one the QPointer is tested before a member
// is touched.
QCoro::Task<void> ChatIpcClient::connect()
{
    if (m_disposed)
        co_return;
    // m_socket is null again after a lost connection, so a later call can connect anew on the same
    // object.
    if (m_socket) {
        qCDebug(lcHub) << "hub client: already connected room=" << roomId;
        co_return;
    }
    QPointer<ChatIpcClient> self(this);
    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(m_port)));
    request.setRawHeader(kHubKeyHeader, readHubKey());
    const bool opened = co_await qCoro(socket).open(request, std::chrono::milliseconds(m_timings.connectMs));
    // The socket was a child of this object and went with it, so there is nothing left to clean
    // up.
    if (!self) {
        co_return;
    }
    // dispose() may have run during the handshake. _stop() could not hand out this socket, since
    // m_socket is not set yet, so it is dropped here. A disposed client reports no failure.
    if (m_disposed || !opened) {
        if (!opened)
            qCDebug(lcHub) << "hub client: ❌ CONNECT ERROR room=" << roomId << socket->errorString();
        socket->abort();
        socket->deleteLater();
        if (!opened && !m_disposed)
            _reportConnectFailure(values::unreachable);
        co_return;
    }
    if (socket->state() != QAbstractSocket::ConnectedState) {
        // Refused right after the handshake, before anything was listening for the close.
        const bool refused = socket->closeCode() == QWebSocketProtocol::CloseCodePolicyViolated;
        socket->deleteLater();
        _reportConnectFailure(refused ? values::refused : values::unreachable);
        co_return;
    }
    // Set only after the checks, so isConnected() and _sendJson() do not see a socket that is
    // still opening.
    m_socket = socket;
    // A send goes out at once, not behind the acknowledgement of the frame before it.
    for (QTcpSocket *tcp : socket->findChildren<QTcpSocket *>())
        tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
        if (!m_disposed)
            _handleRawMessage(text);
    });
    QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] { _connectionEnded(socket); });

    const QString uid = effectiveUid();
    if (uid.isEmpty()) {
        qCDebug(lcHub) << "hub client: ❌ join blocked: effectiveUid is empty room=" << roomId;
        _reportConnectFailure(values::noUid);
        co_return;
    }
    _sendJson(QVariantMap { { keys::type, frames::join }, { keys::roomId, roomId }, { keys::uid, uid } });
    co_await QCoro::sleepFor(std::chrono::milliseconds(m_timings.firstMembersMs));
    if (!self || m_disposed)
        co_return;
    _sendJson(QVariantMap { { keys::type, frames::requestMembers }, { keys::roomId, roomId } });
    // Each delay counts from here, not from the one before: 500 and 2000 would ask after half a
    // second and after two seconds. With this object as context the timers end with it.
    for (const int delay : m_timings.moreMembersMs) {
        QTimer::singleShot(delay, this, [this] {
            if (!m_disposed)
                _sendJson(QVariantMap { { keys::type, frames::requestMembers }, { keys::roomId, roomId } });
        });
    }
    // Emitted once per object, also when it connects again later. It follows the sent join and the
    // first wait, not an answer from the hub.
    if (!m_joined) {
        m_joined = true;
        Q_EMIT joined();
    }
}

// Runs for each disconnect of a wired-up socket. m_socket is cleared only if it still points to
// this one, because a force_close or a failed write may have let go of it already and a newer
// connection must stay. Only a policy violation is reported; other endings are quiet here.
void ChatIpcClient::_connectionEnded(QWebSocket *socket)
{
    const auto code = socket->closeCode();
    if (m_socket == socket)
        m_socket = nullptr;
    socket->disconnect(this);
    // This runs inside the socket's own signal, so the deletion has to wait for the event loop.
    socket->deleteLater();
    // The hub refuses a connection it cannot trust right after the handshake.
    if (!m_disposed && code == QWebSocketProtocol::CloseCodePolicyViolated)
        _reportConnectFailure(values::refused);
}

// Joins process id, time in microseconds and a counter. The counter separates two ids made in the
// same microsecond, for example 4120-5000000-7 and 4120-5000000-8.
QString ChatIpcClient::_nextRequestId()
{
    const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    return QStringLiteral("%1-%2-%3").arg(QCoreApplication::applicationPid()).arg(micros).arg(m_requestSeq++);
}

namespace {
// Sends the hub answers with send_ack or send_failed: texts, pictures and files.
bool awaitsAck(const QString &kind)
{
    return kind == values::kindText || kind == values::kindImagePath || kind == values::kindFilePath
        || kind == values::kindImage;
}
} // namespace

// Writes a frame to the hub, or reports that it could not. For a send that awaits an answer, the
// timer is registered before the socket is tried, because _sendNotConfirmed() reports only ids it
// finds in m_unconfirmedSends. Other frames that cannot go out are dropped without an event.
void ChatIpcClient::_sendJson(const QVariantMap &frame)
{
    if (m_disposed)
        return;
    QVariantMap copy = frame;
    QString requestId;
    const QVariant payload = copy.value(keys::payload);
    if (textOf(copy, keys::type) == frames::send && payload.typeId() == QMetaType::QVariantMap
        && awaitsAck(textOf(payload.toMap(), keys::kind))) {
        // A window that follows its send (to offer it again after a failure) names it itself.
        requestId = textOf(copy, keys::requestId);
        if (requestId.isEmpty())
            requestId = _nextRequestId();
        // take() gives null for a new id, and deleting null does nothing.
        delete m_unconfirmedSends.take(requestId); // sent again: one timer, from now
        copy.insert(keys::requestId, requestId);
        auto *timer = new QTimer(this);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, this, [this, requestId] {
            _sendNotConfirmed(requestId, true, QStringLiteral("timeout"));
        });
        timer->start(m_timings.sendConfirmMs);
        m_unconfirmedSends.insert(requestId, timer);
    }
    if (isConnected()) {
        // Kept in a local because _sendNotConfirmed() below runs onEvent, and the window's code
        // may change m_socket there.
        QWebSocket *socket = m_socket;
        const QString text = encodeFrame(copy);
        // sendTextMessage() returns the number of bytes it took, so the comparison needs the UTF-8
        // size: a Korean syllable is one QChar but three bytes.
        if (socket->sendTextMessage(text) == text.toUtf8().size())
            return;
        qCDebug(lcHub) << "hub client: frame not written room=" << roomId;
        if (!requestId.isEmpty())
            _sendNotConfirmed(requestId, true, QStringLiteral("not_written"));
        // Only this socket is given up; one that was set by the event handler in the meantime
        // stays.
        if (m_socket == socket)
            m_socket = nullptr;
        socket->close();
        return;
    }
    // Nothing was written, so uncertain is false: the hub cannot have this message, and offering
    // it again does not double it.
    if (!requestId.isEmpty())
        _sendNotConfirmed(requestId, false, QStringLiteral("not_connected"));
}

// Reports a send at most once. Whoever takes the timer out of the hash first does the reporting; a
// later failure, or an id that was never registered, finds no timer and returns. uncertain tells
// the window whether the hub may have received the message anyway.
void ChatIpcClient::_sendNotConfirmed(const QString &requestId, bool uncertain, const QString &reason)
{
    QTimer *timer = m_unconfirmedSends.take(requestId);
    if (!timer || m_disposed) {
        delete timer;
        return;
    }
    // This may be running inside the timer's own timeout signal, so it is not deleted on the spot.
    timer->stop();
    timer->deleteLater();
    ChatDiagnostics::record(frames::sendNotConfirmed,
                            { { QStringLiteral("room"), roomId }, { keys::uncertain, uncertain } });
    _passToEvent(QVariantMap { { keys::type, frames::sendNotConfirmed },
                               { keys::roomId, roomId },
                               { keys::uncertain, uncertain },
                               { keys::requestId, requestId },
                               { keys::reason, reason } });
}

// Writes to the socket directly, with the room and uid of the caller. The client's own roomId and
// myUid stay as they are.
void ChatIpcClient::joinRoom(const QString &room, const QString &uid)
{
    if (!m_socket)
        return;
    m_socket->sendTextMessage(encodeFrame(
        QVariantMap { { keys::type, frames::join }, { keys::roomId, room }, { keys::uid, uid } }));
}

void ChatIpcClient::requestMembers()
{
    _sendJson(
        { { keys::type, frames::requestMembers }, { keys::roomId, roomId }, { keys::uid, effectiveUid() } });
}

void ChatIpcClient::requestRoomMeta(const QString &room)
{
    _sendJson({ { keys::type, frames::requestRoomMeta }, { keys::roomId, room } });
}

void ChatIpcClient::requestRoomHostInfo(const QString &room)
{
    _sendJson({ { keys::type, frames::getRoomHostInfo }, { keys::roomId, room } });
}

void ChatIpcClient::requestRoomMute(const QString &room)
{
    _sendJson({ { keys::type, frames::getRoomMute }, { keys::roomId, room }, { keys::uid, effectiveUid() } });
}

void ChatIpcClient::toggleRoomMute(const QString &room)
{
    _sendJson(
        { { keys::type, frames::toggleRoomMute }, { keys::roomId, room }, { keys::uid, effectiveUid() } });
}

void ChatIpcClient::toggleRoomPopup(const QString &room)
{
    _sendJson(
        { { keys::type, frames::toggleRoomPopup }, { keys::roomId, room }, { keys::uid, effectiveUid() } });
}

// Asks for a page of up to 300 messages before the given position. The two optional cursors are
// always in the frame, as null when not given, while beforeId is added only for a message id that
// is not empty.
void ChatIpcClient::requestOlderMessages(const QString &room, qint64 beforeCreatedAt,
                                         const std::optional<QString> &beforeMessageId,
                                         const std::optional<QString> &beforeHistoryKey)
{
    // A null value keeps the key in the frame, where an empty text would look like a given cursor.
    const auto orNull
        = [](const std::optional<QString> &v) { return v ? QVariant(*v) : QVariant::fromValue(nullptr); };
    QVariantMap frame { { keys::type, frames::loadOlderMessages },
                        { keys::roomId, room },
                        { keys::beforeCreatedAt, beforeCreatedAt },
                        { keys::beforeMessageId, orNull(beforeMessageId) },
                        { keys::beforeHistoryKey, orNull(beforeHistoryKey) },
                        { keys::limit, 300 } };
    // The oldest message shown: a one-to-one page then starts right after it, so messages of its
    // millisecond are not skipped.
    if (beforeMessageId && !beforeMessageId->isEmpty())
        frame.insert(keys::beforeId, *beforeMessageId);
    _sendJson(frame);
}

void ChatIpcClient::requestMyRooms()
{
    _sendJson({ { keys::type, frames::requestRooms },
                { keys::forForward, true },
                { keys::myUid, effectiveUid() } });
}

// This frame type is not send, so _sendJson() gives it neither a request id nor a confirm timer.
void ChatIpcClient::sendForwardMessage(const QVariantMap &payload)
{
    _sendJson({ { keys::type, frames::forwardMessage }, { keys::payload, payload } });
}

void ChatIpcClient::deleteMessage(const QString &messageId)
{
    if (messageId.isEmpty())
        return;
    _sendJson(
        { { keys::type, frames::deleteMessage }, { keys::roomId, roomId }, { keys::messageId, messageId } });
}

// The hub ignores the request without a reply if the target is the acting user or if the asker is
// not the host.
void ChatIpcClient::kickUser(const QString &targetUid)
{
    _sendJson({ { keys::type, frames::kickUser },
                { keys::roomId, roomId },
                { keys::targetUid, targetUid },
                { keys::by, effectiveUid() } });
}

void ChatIpcClient::clearRoom(const QString &room)
{
    _sendJson({ { keys::type, frames::clearRoom }, { keys::roomId, room }, { keys::byUid, effectiveUid() } });
}

void ChatIpcClient::unbanUser(const QString &targetUid)
{
    _sendJson(
        { { keys::type, frames::unbanUser }, { keys::roomId, roomId }, { keys::targetUid, targetUid } });
}

void ChatIpcClient::removeSubAdmin(const QString &targetUid)
{
    _sendJson(
        { { keys::type, frames::removeSubAdmin }, { keys::roomId, roomId }, { keys::targetUid, targetUid } });
}

// The payload must carry the room id itself: the hub reads it from there and drops the frame when
// it is empty.
void ChatIpcClient::updateRoomSettings(const QVariantMap &payload)
{
    _sendJson({ { keys::type, frames::updateRoomSettings }, { keys::payload, payload } });
}

// Collects the shown messages that someone else sent and that do not name this user as a reader.
// Of three messages, one sent by the user, one already read and one new, only the id of the new
// one goes out.
void ChatIpcClient::markRead()
{
    const QString uid = effectiveUid();
    if (uid.isEmpty()) {
        qCDebug(lcHub) << "hub client: ❌ markRead blocked: uid empty room=" << roomId;
        return;
    }
    QStringList ids;
    for (const QVariant &entry : std::as_const(m_state.messages)) {
        const QVariantMap message = entry.toMap();
        const QVariant idValue = message.value(keys::id);
        if (idValue.typeId() != QMetaType::QString)
            continue;
        const QString id = idValue.toString();
        if (id.isEmpty() || id.contains(QLatin1Char('/')) || textOf(message, keys::senderUid) == uid)
            continue;
        const QVariant readBy = message.value(keys::readBy);
        // A readBy that is missing or not a list counts as not read yet.
        if (readBy.typeId() == QMetaType::QVariantList && textListOf(readBy).contains(uid))
            continue;
        if (!ids.contains(id))
            ids.append(id);
    }
    // A one-to-one room sends even an empty list: the hub then resets the room's unread state.
    if (ids.isEmpty() && !isDirectRoom(roomId))
        return;
    _sendJson({ { keys::type, frames::markRead },
                { keys::roomId, roomId },
                { keys::uid, uid },
                { keys::messageIds, ids } });
}

// Sends the leave and waits for its acknowledgement, for leaveAckMs at most. m_leavePending is set
// before the send and tested after it, because waiting for a signal that has already been emitted
// would use up the whole time limit.
QCoro::Task<void> ChatIpcClient::leaveRoom()
{
    if (!m_socket)
        co_return;
    m_leavePending = true;
    _sendJson({ { keys::type, frames::leaveRoom }, { keys::roomId, roomId }, { keys::uid, effectiveUid() } });
    if (m_leavePending)
        co_await qCoro(this, &ChatIpcClient::leaveAcknowledged,
                       std::chrono::milliseconds(m_timings.leaveAckMs));
}

// The ending for an owner that can wait: it gives the socket up to a second to disconnect. A
// second call returns at once, and the destructor then gets no socket from _stop().
QCoro::Task<void> ChatIpcClient::dispose()
{
    if (m_disposed)
        co_return;
    const QPointer<QWebSocket> socket = _stop();
    if (socket && socket->state() != QAbstractSocket::UnconnectedState) {
        socket->close();
        // close() may have finished already or the socket may be deleted, so both are tested
        // again; waiting for a signal that has passed would cost the full second.
        if (socket && socket->state() != QAbstractSocket::UnconnectedState)
            co_await qCoro(socket.data(), &QWebSocket::disconnected, std::chrono::milliseconds(1000));
    }
}

// ---- incoming frames ----

void ChatIpcClient::_handleRawMessage(const QString &text)
{
    if (m_disposed)
        return;
    QVariantMap frame;
    // A text that cannot be decoded is logged and dropped; the connection stays open for the next
    // one.
    try {
        frame = decodeFrame(text);
    } catch (const std::exception &error) {
        qCDebug(lcHub) << "hub client: ❌ parse error:" << error.what() << text;
        return;
    }
    _handleMessageOnUiThread(frame);
}

void ChatIpcClient::_passToEvent(const QVariantMap &frame)
{
    if (onEvent)
        onEvent(frame);
}

void ChatIpcClient::_emitMessages()
{
    Q_EMIT messagesChanged(m_state.messages);
}

void ChatIpcClient::_setMembers(const QList<ChatMemberLite> &members)
{
    m_members = members;
    Q_EMIT membersChanged(m_members);
}

// Everything except dark and light becomes system, so the signal and the sink get one of three
// known values.
void ChatIpcClient::_applyTheme(const QString &mode)
{
    const QString applied = (mode == values::dark || mode == values::light) ? mode : values::system;
    Q_EMIT themeReceived(applied);
    if (m_themeSink)
        m_themeSink(applied);
}

// Sorts a decoded frame by its type. Some change m_state and emit the new list, some become a
// signal of their own, others go to onEvent. A type that is not named here also goes to onEvent
// unchanged, so the window can handle a new frame without a change to this method.
void ChatIpcClient::_handleMessageOnUiThread(const QVariantMap &frame)
{
    if (m_disposed)
        return;
    const QString type = textOf(frame, keys::type);
    const QString id = textOf(frame, keys::id);
    if (type == frames::sendAck) {
        // Taking the timer out settles the send, so no timeout report can follow its
        // acknowledgement.
        if (QTimer *timer = m_unconfirmedSends.take(textOf(frame, keys::requestId))) {
            timer->stop();
            timer->deleteLater();
        }
        // Also one that comes after its time-out: the window learns the send landed after all.
        _passToEvent(frame);
    } else if (type == frames::sendFailed) {
        // A failure that comes after the timeout, or a second one for the same request, finds no
        // entry and is not passed on. Without a reason in the frame, the frame type serves as one.
        const QString reason = textOf(frame, keys::reason);
        _sendNotConfirmed(textOf(frame, keys::requestId), true,
                          reason.isEmpty() ? frames::sendFailed : reason);
    } else if (type == frames::flashTaskbar) {
        qCDebug(lcHub) << "hub client: flash_taskbar room=" << roomId;
        _passToEvent(frame);
    } else if (type == frames::leaveAck) {
        // Clearing the flag before the signal lets one waiting leaveRoom() go on and makes a
        // repeated acknowledgement do nothing.
        if (m_leavePending) {
            m_leavePending = false;
            Q_EMIT leaveAcknowledged();
        }
    } else if (type == frames::joinDenied) {
        const QString reason = textOf(frame, keys::reason);
        // Two reasons go to the window as events and a ban becomes the kicked signal; other
        // reasons have no effect here.
        if (reason == values::presenceFailed || reason == values::messagesUnavailable) {
            _passToEvent(frame);
        } else if (reason == values::banned) {
            qCDebug(lcHub) << "hub client: 🚫 You are permanently banned from this room";
            Q_EMIT kicked(frame);
        }
    } else if (type == frames::forceClose) {
        if (textOf(frame, keys::targetUid) == myUid && textOf(frame, keys::roomId) == roomId) {
            if (roomId == QLatin1String(kNoteRoom)) {
                qCDebug(lcHub) << "hub client: 🟡 NOTE force_close ignored";
            } else {
                // m_socket is cleared before the close, so a frame sent from a kicked handler does
                // not go to the closing connection.
                if (QWebSocket *socket = m_socket) {
                    m_socket = nullptr;
                    socket->close();
                }
                // The hub sends nothing more to a connection it closes: the window hears of its kick here.
                Q_EMIT kicked(frame);
            }
        }
    } else if (type == frames::members) {
        // Full member maps are preferred, bare uids are the fallback and leave avatar and nickname
        // unset. List entries that are not maps are skipped. A frame with neither list empties the
        // members, since _setMembers() replaces them all.
        QList<ChatMemberLite> members;
        const QVariant list = frame.value(keys::members);
        const QVariant uids = frame.value(keys::uids);
        if (list.typeId() == QMetaType::QVariantList) {
            for (const QVariant &entry : list.toList())
                if (entry.typeId() == QMetaType::QVariantMap)
                    members.append(ChatMemberLite::fromMap(entry.toMap()));
        } else if (uids.typeId() == QMetaType::QVariantList) {
            for (const QVariant &entry : uids.toList())
                members.append(ChatMemberLite { textOf(entry), std::nullopt, std::nullopt });
        }
        _setMembers(members);
    } else if (type == frames::roomMuteResult || type == frames::roomMuteUpdated
               || type == frames::roomPopupUpdated) {
        // Only the switches the frame holds are passed on: a failed mute toggle arrives without
        // mute, and the window must not take that for sound on. error is always there, false when
        // the frame has none.
        QVariantMap state { { keys::roomId, textOf(frame, keys::roomId) } };
        if (frame.contains(keys::mute))
            state.insert(keys::mute, flagOf(frame, keys::mute));
        if (frame.contains(keys::popupMuted))
            state.insert(keys::popupMuted, flagOf(frame, keys::popupMuted));
        state.insert(keys::error, flagOf(frame, keys::error));
        Q_EMIT roomMuteReceived(state);
    } else if (type == frames::friendsList) {
        _passToEvent(frame);
    } else if (type == frames::theme) {
        _applyTheme(isPresent(frame, keys::mode) ? textOf(frame, keys::mode) : values::system);
    } else if (type == frames::roomsList) {
        // A missing or null list is reported as no rooms. A value of another type, or a single
        // entry that is not a map, drops the whole frame, so receivers get only maps.
        const QVariant rooms = frame.value(keys::rooms);
        if (!rooms.isValid() || rooms.isNull()) {
            Q_EMIT roomListReceived({});
        } else if (rooms.typeId() == QMetaType::QVariantList) {
            const QVariantList list = rooms.toList();
            const bool allMaps = std::all_of(list.cbegin(), list.cend(), [](const QVariant &entry) {
                return entry.typeId() == QMetaType::QVariantMap;
            });
            if (allMaps)
                Q_EMIT roomListReceived(list);
        }
    } else if (type == frames::roomHostInfo) {
        if (frame.value(keys::host).typeId() == QMetaType::QVariantMap)
            Q_EMIT roomHostInfoReceived(frame.value(keys::host).toMap());
    } else if (type == frames::roomMeta) {
        if (frame.value(keys::meta).typeId() == QMetaType::QVariantMap)
            Q_EMIT roomMetaReceived(frame.value(keys::meta).toMap());
    } else if (type == frames::history) {
        // items is read when messages is missing or null. With neither, an empty list is merged
        // and the signal still goes out; a value of another type ends the handling.
        QVariant list = frame.value(keys::messages);
        if (!list.isValid() || list.isNull())
            list = frame.value(keys::items);
        if (list.isValid() && !list.isNull() && list.typeId() != QMetaType::QVariantList)
            return;
        mergeHistory(m_state, list.toList());
        _emitMessages();
    } else if (type == frames::message) {
        if (appendMessage(m_state, frame)) {
            ChatDiagnostics::record(
                QStringLiteral("message_received_ipc"),
                { { QStringLiteral("room"), roomId }, { keys::id, frame.value(keys::id) } });
            _emitMessages();
        }
    } else if (type == frames::messageReadUpdated) {
        if (textOf(frame, keys::roomId) != roomId || id.isEmpty())
            return;
        const ReadUpdateResult result = applyReadUpdate(m_state, id, textListOf(frame.value(keys::readBy)),
                                                        integerOf(frame.value(keys::createdAt)));
        // A message of this process's own that just got its creation time moves to its place.
        if (result.listChanged)
            _emitMessages();
        // The window gets the readers as applyReadUpdate() returned them, not the list that came
        // in the frame.
        QVariantMap event = frame;
        event.insert(keys::readBy, result.readers);
        _passToEvent(event);
    } else if (type == frames::messageDeleted) {
        if (textOf(frame, keys::roomId) != roomId || id.isEmpty())
            return;
        if (applyDeleted(m_state, id))
            _emitMessages();
    } else if (type == frames::messageRemoved) {
        applyRemoved(m_state, id);
        _emitMessages();
    } else if (type == frames::olderMessages) {
        // The signal goes out even when the frame holds no list, so a window that asked for a page
        // still hears of the answer. messagesChanged is not emitted for older messages.
        if (frame.value(keys::messages).typeId() == QMetaType::QVariantList)
            prependOlder(m_state, frame.value(keys::messages).toList());
        Q_EMIT olderMessagesReceived(frame);
    } else {
        _passToEvent(frame);
    }
}

} // namespace quillmere::app
