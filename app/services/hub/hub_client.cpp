/*
 * Joins one room over a WebSocket to the hub on this machine, turns method calls into request
 * frames and turns incoming frames into signals. connect() opens the socket, joins and asks for
 * members; after that, requests go out through send() and answers come back through handleText(),
 * dispatch() and the handler table. m_socket is set just while a connection is usable, and
 * m_disposed is the final stop that sending and dispatching both check. Coroutines may outlive the
 * client, so connect() checks a guarded pointer after each wait. Nothing is queued: a request made
 * before the connection is up is dropped.
 */
#include "app/services/hub/hub_client.h"

#include "app/services/hub/hub_key.h"
#include "app/services/hub/hub_keys.h"
#include "app/services/hub/hub_protocol.h"

#include <QCoreApplication>
#include <QDebug>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <QCoroSignal>
#include <QCoroTimer>
#include <QCoroWebSocket>

#include <chrono>

#include <poll.h>

namespace quillmere::app::hub {

namespace {

// How long a window waits, at most, for the connection to its own machine's hub to be made.
constexpr int kLoopbackConnectMs = 50;

// $QUILLMERE_HUB_PORT, which the main window's process hands to the windows it starts, or the default.
quint16 inheritedHubPort()
{
    // toUInt() leaves ok false for an unset or non-numeric variable. The range is checked before
    // the cast because quint16 would wrap: 70000 would become port 4464 instead of falling back to
    // the default.
    bool ok = false;
    const uint fromEnv = qEnvironmentVariable(kPortEnv).toUInt(&ok);
    return ok && fromEnv > 0 && fromEnv <= 65535 ? static_cast<quint16>(fromEnv) : kDefaultPort;
}

} // namespace

// The port is read from the environment once, here. setHubPort() has to come before connect() to
// matter, since the address is built when the connection is opened.
HubClient::HubClient(QString myUid, QString roomId, QObject *parent)
    : QObject(parent)
    , m_myUid(std::move(myUid))
    , m_roomId(std::move(roomId))
    , m_port(inheritedHubPort())
{
}

HubClient::~HubClient()
{
    // An owner that forgot dispose(): the same stop, and the connection is closed on its own, outliving
    // this object just long enough to say goodbye to the hub.
    QPointer<QWebSocket> socket = stop();
    if (!socket)
        return;
    // The lambdas connected in connect() capture this, so they must be gone before the socket
    // outlives the client.
    socket->disconnect(this);
    // The socket is a child of the client; without this, the QObject destructor would delete it
    // before its close handshake could finish.
    socket->setParent(nullptr);
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        // Already disconnected: no further disconnected signal would come to trigger the deletion
        // set up below.
        socket->deleteLater();
        return;
    }
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    // The socket is the timer's context, so if disconnected comes first and the socket is deleted,
    // this never runs. It covers a hub that does not answer the close within leaveAckMs.
    QTimer::singleShot(m_timings.leaveAckMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->close();
}

// The flag and the cleared m_socket come before the signal, so a slot on disposed() already finds
// a client that is not connected and writes nothing. After dispose() the destructor runs this a
// second time; first is then false and the signal is not repeated.
QPointer<QWebSocket> HubClient::stop()
{
    const bool first = !m_disposed;
    m_disposed = true;
    m_members.clear();
    QPointer<QWebSocket> socket = m_socket;
    m_socket = nullptr;
    if (first)
        Q_EMIT disposed();
    return socket;
}

void HubClient::setSignedInUidSource(std::function<QString()> source)
{
    m_signedInUid = std::move(source);
}

void HubClient::setThemeSink(std::function<void(const QString &)> sink)
{
    m_themeSink = std::move(sink);
}

QString HubClient::effectiveUid() const
{
    // Worked out anew on each call, so an account signed in after the window started is picked up
    // by the next request. Only myUid is trimmed; the source's answer is returned as it comes.
    const QString trimmed = m_myUid.trimmed();
    if (!trimmed.isEmpty())
        return trimmed;
    if (m_signedInUid)
        return m_signedInUid();
    return {};
}

bool HubClient::isConnected() const
{
    // A socket still in its handshake is not in m_socket yet, so this is false until connect() has
    // taken it over. The state check covers a socket that is closing but not yet released.
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

void HubClient::reportConnectFailure(const QString &reason)
{
    // The same failure goes out twice, as a signal and as a frame, so a listener on frameReceived
    // alone hears of it too.
    Q_EMIT connectFailed(reason);
    Q_EMIT frameReceived(QVariantMap {
        { keys::type, frames::connectFailed }, { keys::roomId, m_roomId }, { keys::reason, reason } });
}

QCoro::Task<void> HubClient::connect()
{
    if (m_disposed)
        co_return;
    // A connection that ended has cleared m_socket, so connect() can be called again after a loss.
    if (m_socket) {
        qCDebug(lcHub) << "hub client: already connected room=" << m_roomId;
        co_return;
    }
    if (m_connecting)
        co_return;
    // The coroutine's frame can outlive the client. After each co_await, self has to be checked
    // before any member is touched.
    QPointer<HubClient> self(this);
    m_connecting = true;
    // Runs at every way out, including the ones after the client is gone. The flag stays set
    // through the wait before the first member request, so a second connect() in that time also
    // returns at once.
    const auto connectingEnds = qScopeGuard([self] {
        if (self)
            self->m_connecting = false;
    });
    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(m_port)));
    request.setRawHeader(kHubKeyHeader, readHubKey());
    // A QCoro task starts running when it is called, not when it is awaited. The opening is
    // therefore under way here, and the web socket already has the QTcpSocket child that the loop
    // below looks for.
    const QCoro::Task<bool> opening
        = qCoro(socket).open(request, std::chrono::milliseconds(m_timings.connectMs));
    // The hub is on this machine: the connection is made at once, and taking it here (at most
    // kLoopbackConnectMs) puts the handshake on its way now, while this window builds and paints, instead of
    // at the event loop's first look at the socket, which may come after a whole first frame.
    bool answered = false;
    for (QTcpSocket *tcp : socket->findChildren<QTcpSocket *>()) {
        // Not connected in time is no failure yet: answered stays false and the co_await below
        // decides.
        if (!tcp->waitForConnected(kLoopbackConnectMs))
            continue;
        tcp->flush();
        // Its answer too, when the hub gives it at once: the join then leaves before the window builds its
        // view, and the hub prepares the room meanwhile. (The open's own wait hears of it on the event loop's
        // next turn and ends unawaited.) An answer that comes later is read by the event loop as before.
        // The wait is the system's: a socket's own wait that times out fails the web socket.
        pollfd answer { int(tcp->socketDescriptor()), POLLIN, 0 };
        // A wait of 0 skips the poll altogether. poll() returns 1 when the descriptor has
        // something to report, 0 on time-out and -1 on error; anything but 1 leaves the answer to
        // the co_await. waitForReadyRead(0) then takes in what has arrived without waiting again.
        if (m_timings.handshakeWaitMs > 0 && ::poll(&answer, 1, m_timings.handshakeWaitMs) == 1
            && tcp->waitForReadyRead(0)) {
            // The web socket may take what came on a queued call of its own.
            QCoreApplication::sendPostedEvents(socket, QEvent::MetaCall);
            // Bytes having arrived does not mean the handshake is complete or accepted; only the
            // socket's state tells that. If it is not connected yet, the normal wait goes on.
            answered = socket->state() == QAbstractSocket::ConnectedState;
        }
    }
    bool opened = answered;
    if (!opened)
        opened = co_await opening;
    // The socket was a child of the client and went with it, so it must not be touched here
    // either.
    if (!self) {
        co_return;
    }
    if (m_disposed || !opened) {
        if (!opened)
            qCDebug(lcHub) << "hub client: ❌ CONNECT ERROR room=" << m_roomId << socket->errorString();
        // stop() could not close this socket, because it was not in m_socket yet, so a dispose()
        // during the handshake is completed here, without a failure report. deleteLater() is used
        // because the coroutine may have been resumed from one of the socket's own signals.
        socket->abort();
        socket->deleteLater();
        if (!opened && !m_disposed)
            reportConnectFailure(values::unreachable);
        co_return;
    }
    if (socket->state() != QAbstractSocket::ConnectedState) {
        // Refused right after the handshake, before anything was listening for the close.
        const bool refused = socket->closeCode() == QWebSocketProtocol::CloseCodePolicyViolated;
        socket->deleteLater();
        reportConnectFailure(refused ? values::refused : values::unreachable);
        co_return;
    }
    // From here on send() works and stop() hands this socket to its caller for closing.
    m_socket = socket;
    // A send goes out at once, not behind the acknowledgement of the frame before it.
    for (QTcpSocket *tcp : socket->findChildren<QTcpSocket *>())
        tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
        if (!m_disposed)
            handleText(text);
    });
    // The socket is captured because m_socket may already be null when the signal comes, as after
    // a failed write or a force_close.
    QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] { connectionEnded(socket); });

    // Read after the handshake, so an account that signed in meanwhile still counts.
    const QString uid = effectiveUid();
    if (uid.isEmpty()) {
        qCDebug(lcHub) << "hub client: ❌ join blocked: effectiveUid is empty room=" << m_roomId;
        reportConnectFailure(values::noUid);
        co_return;
    }
    send(QVariantMap { { keys::type, frames::join }, { keys::roomId, m_roomId }, { keys::uid, uid } });
    // The join out now, not at the event loop's next look at the socket, which the window's paint may hold
    // up.
    if (m_socket == socket)
        socket->flush();
    // Gives the join time to take effect before members are asked for. The client may be destroyed
    // or disposed meanwhile, hence the check after it.
    co_await QCoro::sleepFor(std::chrono::milliseconds(m_timings.firstMembersMs));
    if (!self || m_disposed)
        co_return;
    send(QVariantMap { { keys::type, frames::requestMembers }, { keys::roomId, m_roomId } });
    // The delays count from the first request, not from each other: with the defaults, requests
    // leave about 150, 400 and 750 ms after the join. The client is the timers' context, so they
    // end with it.
    for (const int delay : m_timings.moreMembersMs) {
        QTimer::singleShot(delay, this, [this] {
            if (!m_disposed)
                send(QVariantMap { { keys::type, frames::requestMembers }, { keys::roomId, m_roomId } });
        });
    }
    // joined() says that the join and the first member request were handed to send(), not that the
    // hub accepted them; a refusal comes as its own frame to onJoinDenied(). It is emitted once
    // per client, even if connect() is used again after a loss.
    if (!m_joined) {
        m_joined = true;
        Q_EMIT joined();
    }
}

void HubClient::connectionEnded(QWebSocket *socket)
{
    // The one place that releases a socket once connect() has taken it over, unless the destructor
    // has cut it loose. m_socket is cleared only if it still holds this socket, so a newer
    // connection is left alone. deleteLater() is needed because this runs inside the socket's own
    // signal.
    const auto code = socket->closeCode();
    if (m_socket == socket)
        m_socket = nullptr;
    socket->disconnect(this);
    socket->deleteLater();
    // The hub refuses a connection it cannot trust right after the handshake.
    if (!m_disposed && code == QWebSocketProtocol::CloseCodePolicyViolated)
        reportConnectFailure(values::refused);
}

QString HubClient::nextRequestId()
{
    // Gives, for process 4120, something like 4120-1700000000000000-0 and then a number ending in
    // -1. The counter keeps two ids of this client apart when they fall in the same microsecond or
    // the clock is set back.
    const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    return QStringLiteral("%1-%2-%3").arg(QCoreApplication::applicationPid()).arg(micros).arg(m_requestSeq++);
}

HubClient::Sent HubClient::send(const QVariantMap &frame)
{
    if (m_disposed || !isConnected())
        return Sent::NotConnected;
    // A local copy, because the write itself can end the connection and clear m_socket through
    // connectionEnded().
    QWebSocket *socket = m_socket;
    const QString text = encodeFrame(frame);
    // sendTextMessage() returns bytes, so the comparison is with the UTF-8 size: a text of one "é"
    // has length 1 but counts as 2.
    if (socket->sendTextMessage(text) == text.toUtf8().size())
        return Sent::Written;
    qCDebug(lcHub) << "hub client: frame not written room=" << m_roomId;
    // Cleared before close(), so anything that runs during the close already sees the client as
    // not connected. connectionEnded() deletes the socket afterwards.
    if (m_socket == socket)
        m_socket = nullptr;
    socket->close();
    return Sent::NotWritten;
}

void HubClient::joinRoom(const QString &room, const QString &uid)
{
    // Goes past send(), so the result of the write is not looked at. m_roomId does not change
    // either: requests without a room argument and the room checks in the handlers keep using the
    // room the client was made for.
    if (!m_socket)
        return;
    m_socket->sendTextMessage(encodeFrame(
        QVariantMap { { keys::type, frames::join }, { keys::roomId, room }, { keys::uid, uid } }));
}

void HubClient::requestMembers()
{
    send({ { keys::type, frames::requestMembers },
           { keys::roomId, m_roomId },
           { keys::uid, effectiveUid() } });
}

void HubClient::requestRoomMeta(const QString &room)
{
    // The answer carries no request id; onRoomMeta() hands on whatever meta arrives, so the
    // receiver has to tell from its content which room it describes.
    send({ { keys::type, frames::requestRoomMeta }, { keys::roomId, room } });
}

void HubClient::requestRoomHostInfo(const QString &room)
{
    send({ { keys::type, frames::getRoomHostInfo }, { keys::roomId, room } });
}

void HubClient::requestRoomMute(const QString &room)
{
    // Mute answers and later updates share one handler and come out as roomMuteReceived, with the
    // room they concern.
    send({ { keys::type, frames::getRoomMute }, { keys::roomId, room }, { keys::uid, effectiveUid() } });
}

void HubClient::toggleRoomMute(const QString &room)
{
    send({ { keys::type, frames::toggleRoomMute }, { keys::roomId, room }, { keys::uid, effectiveUid() } });
}

void HubClient::toggleRoomPopup(const QString &room)
{
    send({ { keys::type, frames::toggleRoomPopup }, { keys::roomId, room }, { keys::uid, effectiveUid() } });
}

void HubClient::requestOlderMessages(const QString &room, qint64 beforeCreatedAt,
                                     const std::optional<QString> &beforeMessageId,
                                     const std::optional<QString> &beforeHistoryKey)
{
    // A missing value stays in the frame as an explicit null instead of the key being left out. An
    // empty string is kept as an empty string, but does not add the beforeId key below.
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
    send(frame);
}

void HubClient::requestMyRooms()
{
    send({ { keys::type, frames::requestRooms },
           { keys::forForward, true },
           { keys::myUid, effectiveUid() } });
}

HubClient::Sent HubClient::sendForwardMessage(const QVariantMap &payload, const QString &requestId)
{
    QVariantMap frame { { keys::type, frames::forwardMessage }, { keys::payload, payload } };
    // Without an id the key is left out, and an acknowledgement could not be matched to this
    // forward.
    if (!requestId.isEmpty())
        frame.insert(keys::requestId, requestId);
    return send(frame);
}

void HubClient::deleteMessage(const QString &messageId)
{
    // An empty id names no message, so nothing is written.
    if (messageId.isEmpty())
        return;
    send({ { keys::type, frames::deleteMessage },
           { keys::roomId, m_roomId },
           { keys::messageId, messageId } });
}

void HubClient::kickUser(const QString &targetUid)
{
    send({ { keys::type, frames::kickUser },
           { keys::roomId, m_roomId },
           { keys::targetUid, targetUid },
           { keys::by, effectiveUid() } });
}

void HubClient::transferHost(const QString &targetUid)
{
    // Names only the room and the target. Unlike kickUser() and clearRoom(), it does not carry the
    // acting user's uid; the same goes for the sub-admin and unban requests.
    send(
        { { keys::type, frames::transferHost }, { keys::roomId, m_roomId }, { keys::targetUid, targetUid } });
}

void HubClient::assignSubAdmin(const QString &targetUid)
{
    send({ { keys::type, frames::assignSubAdmin },
           { keys::roomId, m_roomId },
           { keys::targetUid, targetUid } });
}

void HubClient::clearRoom(const QString &room)
{
    // Clears the room passed in, which need not be the client's own. The acting user goes under
    // byUid here, while kickUser() uses by.
    send({ { keys::type, frames::clearRoom }, { keys::roomId, room }, { keys::byUid, effectiveUid() } });
}

void HubClient::unbanUser(const QString &targetUid)
{
    send({ { keys::type, frames::unbanUser }, { keys::roomId, m_roomId }, { keys::targetUid, targetUid } });
}

void HubClient::removeSubAdmin(const QString &targetUid)
{
    send({ { keys::type, frames::removeSubAdmin },
           { keys::roomId, m_roomId },
           { keys::targetUid, targetUid } });
}

void HubClient::updateRoomSettings(const QVariantMap &payload)
{
    // Nothing but the type is added to the payload, not even m_roomId, so the caller has to put
    // the room it means into the payload.
    send({ { keys::type, frames::updateRoomSettings }, { keys::payload, payload } });
}

void HubClient::markRead(const QStringList &messageIds)
{
    // Kept in a local so that the uid checked and the uid sent are the same, as the signed-in
    // source could answer differently on a second call.
    const QString uid = effectiveUid();
    if (uid.isEmpty()) {
        qCDebug(lcHub) << "hub client: ❌ markRead blocked: uid empty room=" << m_roomId;
        return;
    }
    // A one-to-one room sends even an empty list: the hub then resets the room's unread state.
    if (messageIds.isEmpty() && !isDirectRoom(m_roomId))
        return;
    send({ { keys::type, frames::markRead },
           { keys::roomId, m_roomId },
           { keys::uid, uid },
           { keys::messageIds, messageIds } });
}

QCoro::Task<void> HubClient::leaveRoom()
{
    if (!m_socket)
        co_return;
    // Set before the send, so an acknowledgement is recognised however early it is handled.
    m_leavePending = true;
    send({ { keys::type, frames::leaveRoom }, { keys::roomId, m_roomId }, { keys::uid, effectiveUid() } });
    // If the acknowledgement was already handled, its signal is gone and waiting for it would last
    // the full leaveAckMs, 2000 ms by default. The caller is not told whether the wait ended by
    // answer or by time-out.
    if (m_leavePending)
        co_await qCoro(this, &HubClient::leaveAcknowledged, std::chrono::milliseconds(m_timings.leaveAckMs));
}

QCoro::Task<void> HubClient::dispose()
{
    if (m_disposed)
        co_return;
    // The socket is held in the coroutine's own frame and no member is used after the wait, so the
    // client may be destroyed while the close is still running.
    const QPointer<QWebSocket> socket = stop();
    if (socket && socket->state() != QAbstractSocket::UnconnectedState) {
        socket->close();
        // close() can finish at once. Waiting then for a disconnected signal that has already been
        // sent would cost the whole second, so the state is looked at again.
        if (socket && socket->state() != QAbstractSocket::UnconnectedState)
            co_await qCoro(socket.data(), &QWebSocket::disconnected, std::chrono::milliseconds(1000));
    }
}

// ---- incoming frames ----

const QHash<QString, HubClient::Handler> &HubClient::handlers()
{
    // Built on the first call and shared by all clients; it holds member pointers, so dispatch()
    // supplies the object. A new frame type needs an entry here, or it goes out as frameReceived.
    static const QHash<QString, Handler> table {
        { frames::sendAck, &HubClient::onSendAck },
        { frames::sendFailed, &HubClient::onSendFailed },
        { frames::flashTaskbar, &HubClient::onFlashTaskbar },
        { frames::leaveAck, &HubClient::onLeaveAck },
        { frames::joinDenied, &HubClient::onJoinDenied },
        { frames::forceClose, &HubClient::onForceClose },
        { frames::members, &HubClient::onMembers },
        { frames::roomMuteResult, &HubClient::onMuteState },
        { frames::roomMuteUpdated, &HubClient::onMuteState },
        { frames::roomPopupUpdated, &HubClient::onMuteState },
        { frames::theme, &HubClient::onTheme },
        { frames::roomsList, &HubClient::onRoomsList },
        { frames::roomHostInfo, &HubClient::onRoomHostInfo },
        { frames::roomMeta, &HubClient::onRoomMeta },
        { frames::history, &HubClient::onHistory },
        { frames::message, &HubClient::onMessage },
        { frames::messageReadUpdated, &HubClient::onReadUpdated },
        { frames::messageDeleted, &HubClient::onMessageDeleted },
        { frames::messageRemoved, &HubClient::onMessageRemoved },
        { frames::olderMessages, &HubClient::onOlderMessages },
        { frames::file, &HubClient::onUpload },
    };
    return table;
}

void HubClient::handleText(const QString &text)
{
    if (m_disposed)
        return;
    QVariantMap frame;
    // Text that cannot be decoded is logged and dropped, and the connection stays open. The
    // exception must not leave this slot, since Qt does not support exceptions passing through its
    // signal delivery.
    try {
        frame = decodeFrame(text);
    } catch (const std::exception &error) {
        qCDebug(lcHub) << "hub client: ❌ parse error:" << error.what() << text;
        return;
    }
    dispatch(frame);
}

void HubClient::dispatch(const QVariantMap &frame)
{
    if (m_disposed)
        return;
    // value() gives a null member pointer for a type that is not in the table.
    const Handler handler = handlers().value(textOf(frame, keys::type));
    if (handler)
        (this->*handler)(frame);
    else
        Q_EMIT frameReceived(frame);
}

void HubClient::onSendAck(const QVariantMap &frame)
{
    Q_EMIT sendAcknowledged(textOf(frame, keys::requestId));
}

void HubClient::onSendFailed(const QVariantMap &frame)
{
    const QString reason = textOf(frame, keys::reason);
    const QVariant uncertain = frame.value(keys::uncertain);
    // Only a real boolean false makes the failure certain. A missing mark, the text "false" or the
    // number 0 all count as uncertain. An empty reason is replaced by the frame type, so the
    // receiver has something to show.
    Q_EMIT sendFailed(textOf(frame, keys::requestId), reason.isEmpty() ? frames::sendFailed : reason,
                      uncertain.typeId() != QMetaType::Bool || uncertain.toBool());
}

void HubClient::onFlashTaskbar(const QVariantMap &frame)
{
    qCDebug(lcHub) << "hub client: flash_taskbar room=" << m_roomId;
    // Goes out just as an unlisted type would; the table entry only adds the log line.
    Q_EMIT frameReceived(frame);
}

void HubClient::onLeaveAck(const QVariantMap &)
{
    // An acknowledgement nobody asked for, or a second one, is ignored. The flag is cleared before
    // the signal because the signal may resume leaveRoom() and whoever awaits it. After a time-out
    // the flag is still set, so a late answer is still reported.
    if (m_leavePending) {
        m_leavePending = false;
        Q_EMIT leaveAcknowledged();
    }
}

void HubClient::onJoinDenied(const QVariantMap &frame)
{
    // Presence and message refusals are left to the window as plain frames, and a ban becomes
    // kicked(). Any other reason raises no signal. The connection is not closed here in any of
    // these cases.
    const QString reason = textOf(frame, keys::reason);
    if (reason == values::presenceFailed || reason == values::messagesUnavailable) {
        Q_EMIT frameReceived(frame);
    } else if (reason == values::banned) {
        qCDebug(lcHub) << "hub client: 🚫 You are permanently banned from this room";
        Q_EMIT kicked(frame);
    }
}

void HubClient::onForceClose(const QVariantMap &frame)
{
    if (textOf(frame, keys::targetUid) != m_myUid || textOf(frame, keys::roomId) != m_roomId)
        return;
    if (m_roomId == QLatin1String(kNoteRoom)) {
        qCDebug(lcHub) << "hub client: 🟡 NOTE force_close ignored";
        return;
    }
    // m_socket is cleared first, so slots on kicked() find the client not connected.
    // connectionEnded() still releases the socket, as it was given the pointer itself.
    if (QWebSocket *socket = m_socket) {
        m_socket = nullptr;
        socket->close();
    }
    // The hub sends nothing more to a connection it closes: the window hears of its kick here.
    Q_EMIT kicked(frame);
}

void HubClient::onMembers(const QVariantMap &frame)
{
    QList<data::ChatMemberLite> members;
    const QVariant list = frame.value(keys::members);
    const QVariant uids = frame.value(keys::uids);
    // Full member records win over bare uids, even when their list is empty. Uids "a" and "b"
    // alone give two members with nothing but the uid filled in. If neither key holds a list, the
    // member list becomes empty and that is reported too.
    if (list.typeId() == QMetaType::QVariantList) {
        for (const QVariant &entry : list.toList())
            if (entry.typeId() == QMetaType::QVariantMap)
                members.append(data::ChatMemberLite::fromMap(entry.toMap()));
    } else if (uids.typeId() == QMetaType::QVariantList) {
        for (const QVariant &entry : uids.toList())
            members.append(data::ChatMemberLite { .uid = textOf(entry) });
    }
    m_members = members;
    Q_EMIT membersChanged(m_members);
}

void HubClient::onMuteState(const QVariantMap &frame)
{
    QVariantMap state { { keys::roomId, textOf(frame, keys::roomId) } };
    // Each flag is copied only if the frame has it, so the receiver can tell "not mentioned" from
    // "off": a popup update without a mute flag must not look like an unmute. The error flag is
    // always there.
    if (frame.contains(keys::mute))
        state.insert(keys::mute, flagOf(frame, keys::mute));
    if (frame.contains(keys::popupMuted))
        state.insert(keys::popupMuted, flagOf(frame, keys::popupMuted));
    state.insert(keys::error, flagOf(frame, keys::error));
    Q_EMIT roomMuteReceived(state);
}

void HubClient::onTheme(const QVariantMap &frame)
{
    const QString mode = isPresent(frame, keys::mode) ? textOf(frame, keys::mode) : values::system;
    // Any mode but dark and light becomes system, so "blue" or a missing mode gives system, and
    // the signal and the sink never see an unknown value.
    const QString applied = (mode == values::dark || mode == values::light) ? mode : values::system;
    Q_EMIT themeReceived(applied);
    if (m_themeSink)
        m_themeSink(applied);
}

void HubClient::onRoomsList(const QVariantMap &frame)
{
    const QVariant rooms = frame.value(keys::rooms);
    // Missing or null means no rooms and is reported as an empty list. A value of another type, or
    // a list with even one entry that is not a map, is dropped whole, so the receiver keeps what
    // it had.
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
}

void HubClient::onRoomHostInfo(const QVariantMap &frame)
{
    // A missing host, or one that is not a map, raises no signal instead of an empty one.
    if (frame.value(keys::host).typeId() == QMetaType::QVariantMap)
        Q_EMIT roomHostInfoReceived(frame.value(keys::host).toMap());
}

void HubClient::onRoomMeta(const QVariantMap &frame)
{
    if (frame.value(keys::meta).typeId() == QMetaType::QVariantMap)
        Q_EMIT roomMetaReceived(frame.value(keys::meta).toMap());
}

void HubClient::onHistory(const QVariantMap &frame)
{
    // items is looked at only if messages is missing or null; an empty messages list counts as the
    // answer. With neither, an empty history is still reported, while a value of another type is
    // dropped.
    QVariant list = frame.value(keys::messages);
    if (!list.isValid() || list.isNull())
        list = frame.value(keys::items);
    if (list.isValid() && !list.isNull() && list.typeId() != QMetaType::QVariantList)
        return;
    Q_EMIT historyReceived(list.toList());
}

void HubClient::onMessage(const QVariantMap &frame)
{
    // Passed on whatever room the frame names, unlike read updates and deletions, so the receiver
    // has to check the room itself.
    Q_EMIT messageReceived(frame);
}

void HubClient::onReadUpdated(const QVariantMap &frame)
{
    const QString id = textOf(frame, keys::id);
    // Updates for other rooms and updates without a message id are dropped, since the signal
    // carries no room the receiver could check.
    if (textOf(frame, keys::roomId) != m_roomId || id.isEmpty())
        return;
    Q_EMIT readUpdateReceived(id, textListOf(frame.value(keys::readBy)),
                              integerOf(frame.value(keys::createdAt)));
}

void HubClient::onMessageDeleted(const QVariantMap &frame)
{
    const QString id = textOf(frame, keys::id);
    if (textOf(frame, keys::roomId) != m_roomId || id.isEmpty())
        return;
    Q_EMIT messageDeleted(id);
}

void HubClient::onMessageRemoved(const QVariantMap &frame)
{
    // Only the id is passed on. The room is not compared as it is for a deletion, so the receiver
    // has to look the id up among its own messages.
    Q_EMIT messageRemoved(textOf(frame, keys::id));
}

void HubClient::onOlderMessages(const QVariantMap &frame)
{
    Q_EMIT olderMessagesReceived(frame);
}

void HubClient::onUpload(const QVariantMap &frame)
{
    // Only an upload that names its message can be merged with it.
    if (!textOf(frame, keys::id).isEmpty())
        Q_EMIT uploadReceived(frame);
}

} // namespace quillmere::app::hub
