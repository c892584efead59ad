#include "app/services/hub/chat_ipc_server.h"

#include "app/services/hub/hub_key.h"

#include <QDebug>
#include <QHostAddress>
#include <QNetworkRequest>
#include <QWebSocket>
#include <QWebSocketServer>

namespace quillmere::app {

using namespace hub;

// _unwired is declared before _services in the class, so it is already constructed when fill()
// runs here. Keep that declaration order: the code below calls through _services without null
// checks and relies on what fill() returned.
ChatIpcServer::ChatIpcServer(HubServices services, QObject *parent)
    : QObject(parent)
    , _services(_unwired.fill(services))
{
}

ChatIpcServer::~ChatIpcServer()
{
    // Connections are children of the server object; drop their handlers before the registries go.
    if (_server) {
        // Without the handlers, closing runs no teardown, so shutdown reports no room_close and
        // queues no leave for these connections.
        for (QWebSocket *socket : _bindings.keys())
            socket->disconnect(this);
        _server->close();
    }
}

// Being a coroutine, it stores a thrown HubError in the returned task, and the caller sees it on
// awaiting. _server is set only once listening works, so after a failed bind start() can be called
// again.
QCoro::Task<void> ChatIpcServer::start(std::optional<quint16> port)
{
    if (_server)
        co_return;
    quint16 chosen = kDefaultPort;
    if (port) {
        chosen = *port;
    } else {
        // An unusable variable leaves the default in place: "40001" is taken, while "70000" parses
        // but exceeds 65535, and "abc" or an unset variable does not parse. "0" is accepted and
        // lets the system pick a port.
        bool ok = false;
        const uint fromEnv = qEnvironmentVariable(kPortEnv).toUInt(&ok);
        if (ok && fromEnv <= 65535)
            chosen = static_cast<quint16>(fromEnv);
    }
    auto *server
        = new QWebSocketServer(QStringLiteral("Quillmere hub"), QWebSocketServer::NonSecureMode, this);
    if (!server->listen(QHostAddress(QHostAddress::LocalHost), chosen)) {
        // Read the reason before the delete, since it comes from the server object.
        const QString reason = server->errorString();
        delete server;
        throw HubError(
            QStringLiteral("BindFailed"),
            QStringLiteral("The hub could not listen on 127.0.0.1:%1: %2").arg(chosen).arg(reason));
    }
    _server = server;
    // The key must exist before newConnection is connected, because _admit compares each
    // connection's header with it.
    _hubKey = generateHubKey();
    if (!publishHubKey(_hubKey))
        qWarning() << "hub: the key file could not be written privately; children get the key by environment";
    // Logs the port really bound, which differs from the chosen one when that was 0.
    qDebug() << "hub: listening on" << QStringLiteral("ws://127.0.0.1:%1").arg(_server->serverPort());
    connect(_server, &QWebSocketServer::newConnection, this, &ChatIpcServer::_onNewConnection);
    connect(_server, &QWebSocketServer::acceptError, this,
            [](QAbstractSocket::SocketError error) { qWarning() << "hub: accept error" << error; });
    connect(_server, &QWebSocketServer::serverError, this,
            [](QWebSocketProtocol::CloseCode code) { qWarning() << "hub: handshake error" << code; });
    co_return;
}

bool ChatIpcServer::isListening() const
{
    return _server && _server->isListening();
}

quint16 ChatIpcServer::port() const
{
    return _server ? _server->serverPort() : 0;
}

void ChatIpcServer::_onNewConnection()
{
    // One signal may stand for several waiting connections, so take them until none is left.
    while (QWebSocket *socket = _server->nextPendingConnection()) {
        if (_admit(socket))
            _handleSocket(socket);
    }
}

// Any local process can reach the port, browsers included; only our own windows hold the key.
bool ChatIpcServer::_admit(QWebSocket *socket)
{
    const QNetworkRequest request = socket->request();
    QString reason;
    // hasRawHeader also catches an Origin header that is present but empty, which origin() alone
    // would not show.
    if (!socket->origin().isEmpty() || request.hasRawHeader("Origin")
        || request.hasRawHeader("Sec-WebSocket-Origin"))
        reason = QStringLiteral("origin header");
    else if (!request.hasRawHeader(kHubKeyHeader))
        reason = QStringLiteral("no hub key");
    else if (!hubKeysEqual(request.rawHeader(kHubKeyHeader), _hubKey))
        reason = QStringLiteral("wrong hub key");
    if (reason.isEmpty())
        return true;
    qWarning() << "hub: refused a connection from" << socket->peerAddress().toString() << "-" << reason;
    // A refused socket never enters _bindings and gets no teardown, so it has to delete itself
    // once closed.
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unauthorized"));
    return false;
}

void ChatIpcServer::_handleSocket(QWebSocket *socket)
{
    sendFramesWithoutDelay(socket);
    // The entry must exist before the handlers do, as teardown ignores sockets without one. Its
    // empty room sends a connection that never joined down the short path of _cleanupSocket.
    _bindings.insert(socket, Binding {});
    // The handler gets a guarded pointer, which turns null if the socket is deleted while the
    // dispatch coroutine is suspended.
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket](const QString &text) { _dispatch(Connection(socket), text); });
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket](const QByteArray &) {
        _reportFrameFailure(socket, nullptr, QStringLiteral("BinaryFrame"));
    });
    const auto teardown = [this, socket] {
        if (!_bindings.contains(socket))
            return;
        // Copied so that the room and uid stay valid while cleanup and the removal below change
        // the registries.
        const Binding binding = _bindings.value(socket);
        _cleanupSocket(binding.room, binding.uid, socket);
        _bindings.remove(socket);
        socket->disconnect(this);
        socket->deleteLater();
    };
    connect(socket, &QWebSocket::disconnected, this, teardown);
    connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            [socket, teardown](QAbstractSocket::SocketError) {
                // A failed socket may still report its disconnection; tearing down twice is guarded above.
                if (socket->state() != QAbstractSocket::ConnectedState)
                    teardown();
            });
}

void ChatIpcServer::_bindUid(QWebSocket *socket, const QString &uid)
{
    _socketUid.insert(socket, uid);
    // Numbers start at 1, so any identified connection beats the initial 0 in _unbindUid's search.
    _identifiedAt.insert(socket, ++_identifySeq);
    _uidSocket.insert(uid, socket);
}

// When the uid's latest connection goes, the uid's next most recent live connection (a note window, say)
// takes its place, so notes and friend pages still find a window of that user.
void ChatIpcServer::_unbindUid(QWebSocket *socket)
{
    // Taken out first so the closing socket cannot be chosen as its own successor. With
    // connections numbered 1, 2 and 3 for one uid, closing 3 hands over to 2, while closing 1
    // changes nothing because _uidSocket still points to 3.
    const QString uid = _socketUid.take(socket);
    _identifiedAt.remove(socket);
    if (uid.isEmpty() || _uidSocket.value(uid) != socket)
        return;
    _uidSocket.remove(uid);
    QWebSocket *next = nullptr;
    quint64 newest = 0;
    for (auto it = _socketUid.constBegin(); it != _socketUid.constEnd(); ++it) {
        if (it.value() == uid && _identifiedAt.value(it.key()) > newest) {
            newest = _identifiedAt.value(it.key());
            next = it.key();
        }
    }
    if (next)
        _uidSocket.insert(uid, next);
}

void ChatIpcServer::_cleanupSocket(const QString &room, const QString &uid, QWebSocket *socket)
{
    if (!room.isEmpty()) {
        _services.mainWindow->roomEvent(
            QVariantMap { { QStringLiteral("type"), QStringLiteral("room_close") },
                          { QStringLiteral("roomId"), room },
                          { QStringLiteral("focused"), false } });
    }
    _unbindUid(socket);
    _initialHistoryInFlight.remove(socket);

    // The main and note rooms have no receive watch, caches or presence to release here, so they
    // only drop their registry entries and return.
    if (room.isEmpty() || room == QLatin1String(kMainRoom) || room == QLatin1String(kNoteRoom)) {
        if (!room.isEmpty()) {
            QList<QWebSocket *> &list = _roomSockets[room];
            list.removeAll(socket);
            if (room == QLatin1String(kNoteRoom) && !uid.isEmpty()) {
                // The closing socket is already out of both the list and _socketUid, so only the
                // user's other note windows count; the uid stays a member while one remains.
                const bool otherNoteWindow = std::any_of(
                    list.cbegin(), list.cend(), [&](QWebSocket *s) { return _socketUid.value(s) == uid; });
                if (!otherNoteWindow)
                    _roomMembers[room].removeAll(uid);
                if (_roomMembers[room].isEmpty())
                    _roomMembers.remove(room);
            }
            if (list.isEmpty())
                _roomSockets.remove(room);
        }
        _kickedSockets.remove(socket);
        _leavingSockets.remove(socket);
        return;
    }

    if (_roomSockets.contains(room))
        _roomSockets[room].removeAll(socket);
    if (isDirectRoom(room) && !uid.isEmpty() && _roomMembers.contains(room))
        _roomMembers[room].removeAll(uid);

    // value() yields an empty list for an unknown room without inserting one.
    if (_roomSockets.value(room).isEmpty()) {
        _roomSockets.remove(room);
        _services.listeners->stopReceiveWatch(room);
        if (!isDirectRoom(room))
            _releaseIdleGroupRoom(room);
        // A one-to-one room keeps its listener and caches, so a later window continues from them.
        _syncParticipantProfileSubscriptions();
    } else {
        _broadcastMembers(room);
    }

    // remove() reports whether the mark was set, so testing it also clears it before the socket is
    // deleted.
    if (_kickedSockets.remove(socket)) {
        // The kick already removed the presence entries.
    } else if (_leavingSockets.remove(socket)) {
        // leave_room already released the presence.
    } else if (!uid.isEmpty() && isGroupRoom(room)) {
        // A window that vanished without saying goodbye still releases its device's presence.
        enqueueLeave(room, uid);
    }
}

// Called once the last connection of a room that is not one-to-one has gone. Leaving the
// first-join queue keeps the pump from taking up a room nobody has open, and the counts are
// recorded last so they show what remains.
void ChatIpcServer::_releaseIdleGroupRoom(const QString &room)
{
    _services.listeners->detachRoom(room);
    _roomMessages.remove(room);
    _roomMessageIds.remove(room);
    _roomMeta.remove(room);
    _roomMembers.remove(room);
    _services.history->forgetRoom(room);
    _firstJoinQueue.removeAll(room);
    _services.mainWindow->roomReleased(room);
    _record(QStringLiteral("idle_room_resources_released"),
            { { QStringLiteral("room"), room },
              { QStringLiteral("messageSubscriptions"), _services.listeners->messageListenerCount() },
              { QStringLiteral("metaSubscriptions"), _services.listeners->roomDocumentListenerCount() },
              { QStringLiteral("cachedRooms"), static_cast<int>(_roomMessages.size()) } });
}

// A connection that is leaving, kicked or no longer open does not count, even though it stays
// listed until teardown.
bool ChatIpcServer::hasLocalRoomConnection(const QString &roomId, const QString &uid) const
{
    const auto it = _roomSockets.constFind(roomId);
    if (it == _roomSockets.constEnd())
        return false;
    return std::any_of(it->cbegin(), it->cend(), [&](QWebSocket *socket) {
        return _socketUid.value(socket) == uid && !_leavingSockets.contains(socket)
            && !_kickedSockets.contains(socket) && socket->state() == QAbstractSocket::ConnectedState;
    });
}

void ChatIpcServer::setPendingNoteReceivers(const QString &uid, const QStringList &receivers,
                                            const QStringList &receiverNames)
{
    // A newer preset replaces the uid's earlier one; names and receivers are separate lists, so
    // set both together.
    _presetReceivers.insert(uid, receivers);
    _presetReceiverNames.insert(uid, receiverNames);
}

void ChatIpcServer::sendToNoteWindow(const QVariantMap &frame)
{
    QWebSocket *socket = _uidSocket.value(textOf(frame, QStringLiteral("toUid")));
    // With no connection identified for that uid, the frame is dropped and the caller is not told.
    if (!socket)
        return;
    _sendTo(socket, frame);
}

void ChatIpcServer::_record(const QString &event, const DiagnosticFields &fields)
{
    ChatDiagnostics::record(event, fields);
    QVariantMap asMap;
    for (const auto &[key, value] : fields)
        asMap.insert(key, value);
    Q_EMIT diagnosticRecorded(event, asMap);
}

} // namespace quillmere::app
