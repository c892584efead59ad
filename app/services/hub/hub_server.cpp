/*
 * Accepts WebSocket connections on the loopback interface, admits those that present the hub key,
 * and ties each to a registry entry whose frames go to the dispatcher. A raw TCP socket waits in
 * m_handshaking until its WebSocket arrives, its deadline passes or the cap pushes it out; after
 * admission, teardown undoes its room memberships. The parts share one HubContext, which holds the
 * registry, services, limits and callbacks, so it is built first and ended before the parts are
 * destroyed. Fan-out, cache and pump calls from outside are forwarded to the part that does the
 * work.
 */
#include "app/services/hub/hub_server.h"

#include "app/core/spawn.h"
#include "app/services/hub/hub_context.h"
#include "app/services/hub/hub_dispatch.h"
#include "app/services/hub/hub_fanout.h"
#include "app/services/hub/hub_handlers.h"
#include "app/services/hub/hub_key.h"
#include "app/services/hub/hub_keys.h"
#include "app/services/hub/hub_listener_host.h"
#include "app/services/hub/hub_pumps.h"

#include <QDebug>
#include <QHostAddress>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <stdexcept>

namespace quillmere::app::hub {

namespace {

// The areas a hub cannot answer without, as given.
HubServices complete(const HubServices &services)
{
    // Names are gathered before anything is thrown, so one exception reports them all: with rooms
    // and notes null the text ends in "rooms, notes". The directory is left out of the check
    // because a hub may run without one.
    QStringList missing;
    const auto need = [&missing](const void *area, const char *name) {
        if (!area)
            missing << QLatin1String(name);
    };
    need(services.rooms, "rooms");
    need(services.messages, "messages");
    need(services.listeners, "listeners");
    need(services.presence, "presence");
    need(services.history, "history");
    need(services.notes, "notes");
    need(services.mainWindow, "mainWindow");
    if (!missing.isEmpty())
        throw std::invalid_argument("a hub without its " + missing.join(QStringLiteral(", ")).toStdString());
    return services;
}

} // namespace

// complete() runs inside the first initializer, so a missing area throws before any part exists.
// The other parts take references to *m_ctx, and the dispatcher to the four handlers as well, so
// the declaration order of these members in the class must keep the context first and the
// dispatcher after the handlers.
HubServer::HubServer(HubServices services, QObject *parent)
    : QObject(parent)
    , m_ctx(std::make_unique<HubContext>(complete(services)))
    , m_fanout(std::make_unique<FanOut>(*m_ctx))
    , m_pumps(std::make_unique<HubPumps>(*m_ctx))
    , m_rooms(std::make_unique<RoomHandlers>(*m_ctx))
    , m_messages(std::make_unique<MessageHandlers>(*m_ctx))
    , m_admin(std::make_unique<AdminHandlers>(*m_ctx))
    , m_requests(std::make_unique<RequestHandlers>(*m_ctx))
    , m_dispatcher(std::make_unique<Dispatcher>(*m_ctx, *m_rooms, *m_messages, *m_admin, *m_requests))
{
    // These pointers close a cycle: fan-out and pumps need the context to be built, and the
    // context needs them afterwards. They are not yet set while the constructors above run, so
    // none of those may use them.
    m_ctx->fanout = m_fanout.get();
    m_ctx->pumps = m_pumps.get();
    m_ctx->owner = this;
    // One call feeds both the diagnostics log and the signal. The log gets the fields as given;
    // the signal gets them as a map, sorted by key, in which a repeated key would keep its last
    // value.
    m_ctx->record = [this](const QString &event, const DiagnosticFields &fields) {
        ChatDiagnostics::record(event, fields);
        QVariantMap asMap;
        for (const auto &[key, value] : fields)
            asMap.insert(key, value);
        Q_EMIT diagnosticRecorded(event, asMap);
    };
    // Gives holders of the context a way to the same room cleanup that a closed connection goes
    // through, without access to the private method.
    m_ctx->leaveRoom = [this](const QString &roomId, const QString &uid, bool presenceReleased) {
        leaveRoomOnTeardown(roomId, uid, presenceReleased);
    };
    m_listenerHost = std::make_unique<HubListenerHost>(*m_ctx);
    // Bound last: from here on the listeners can call into the hub, and by now the context's
    // pointers and callbacks are filled in.
    m_ctx->services.listeners->bind(m_listenerHost.get());
}

HubServer::~HubServer()
{
    // The listeners outlive the hub; they must not reach it any more.
    m_ctx->services.listeners->bind(nullptr);
    // Coroutines still suspended find the hub gone when they resume, and touch nothing of it.
    m_ctx->end();
    // Connections are children of the server object; drop their handlers before the registry goes.
    for (const PeerId id : m_ctx->registry.peerIds()) {
        // Cutting the signals first keeps a socket that closes during destruction from calling
        // teardown() on a hub that is half gone.
        if (const Peer *peer = m_ctx->registry.peer(id); peer && peer->socket)
            peer->socket->disconnect(this);
    }
    if (m_server)
        m_server->close();
}

void HubServer::setTimings(const HubTimings &timings)
{
    // The note preset lifetime is read when a preset is set, so a change does not touch timers
    // that are already running.
    m_ctx->timings = timings;
}

void HubServer::setLimits(const HubLimits &limits)
{
    // Deadline, cap and size limits are read anew for each connection, but the server's own
    // handshake time-out is computed once in start(), so a later change does not reach it.
    m_ctx->limits = limits;
}

QCoro::Task<void> HubServer::start(std::optional<quint16> port)
{
    // m_server is set only after a successful bind, so this guard ignores a repeated call yet
    // allows another try after a failed one.
    if (m_server)
        co_return;
    quint16 chosen = kDefaultPort;
    if (port) {
        chosen = *port;
    } else {
        // The environment counts only when no port was passed. An unset or non-numeric value fails
        // to parse, and 70000 parses but is over 65535; both leave the default. A value of 0 is
        // accepted and lets the system pick a port.
        bool ok = false;
        const uint fromEnv = qEnvironmentVariable(kPortEnv).toUInt(&ok);
        if (ok && fromEnv <= 65535)
            chosen = static_cast<quint16>(fromEnv);
    }
    auto *server
        = new QWebSocketServer(QStringLiteral("Quillmere hub"), QWebSocketServer::NonSecureMode, this);
    // The server's own handshake time-out is a second line behind the hub's deadline.
    server->setHandshakeTimeout(2 * m_ctx->limits.handshakeDeadlineMs);
    QTcpServer *listener = listenWithoutDelay(server, QHostAddress(QHostAddress::LocalHost), chosen,
                                              [this](QTcpSocket *socket) { holdHandshake(socket); });
    if (!listener->isListening()) {
        // The error text is copied before the server is deleted, since the listener may go with
        // it.
        const QString reason = listener->errorString();
        delete server;
        throw HubError(
            QStringLiteral("BindFailed"),
            QStringLiteral("The hub could not listen on 127.0.0.1:%1: %2").arg(chosen).arg(reason));
    }
    m_server = server;
    m_listener = listener;
    // Each successful start makes a new key, and it is in place before newConnection is connected
    // because admit() compares against it. Nothing is awaited between listening and connecting the
    // signals, so no connection can be announced in between.
    m_hubKey = generateHubKey();
    if (!publishHubKey(m_hubKey))
        qWarning() << "hub: the key file could not be written privately; children get the key by environment";
    qCDebug(lcHub) << "hub: listening on"
                   << QStringLiteral("ws://127.0.0.1:%1").arg(m_listener->serverPort());
    connect(m_server, &QWebSocketServer::newConnection, this, &HubServer::onNewConnection);
    // Qt stops accepting after a failed accept (no descriptor left, say); the hub goes on a little later,
    // when the deadline may have freed some, instead of never admitting a window again.
    connect(m_listener, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError error) {
        qWarning() << "hub: accept error" << error << "- accepting again in" << m_ctx->limits.acceptPauseMs
                   << "ms";
        // The timer is dropped if the hub goes first, as the hub is its context object; the
        // QPointer covers a listener that is deleted while the hub lives on.
        const QPointer<QTcpServer> listener = m_listener;
        QTimer::singleShot(m_ctx->limits.acceptPauseMs, this, [listener] {
            if (listener)
                listener->resumeAccepting();
        });
    });
    connect(m_server, &QWebSocketServer::serverError, this,
            [](QWebSocketProtocol::CloseCode code) { qWarning() << "hub: handshake error" << code; });
    co_return;
}

bool HubServer::isListening() const
{
    return m_listener && m_listener->isListening();
}

quint16 HubServer::port() const
{
    // Reports the port really bound, which differs from the requested one when that was 0. Before
    // a successful start it is 0.
    return m_listener ? m_listener->serverPort() : 0;
}

void HubServer::onNewConnection()
{
    // Drains the whole queue, since several handshakes may be pending by the time the slot runs. A
    // refused socket needs nothing more here: admit() has already arranged its closing and
    // deletion.
    while (QWebSocket *socket = m_server->nextPendingConnection()) {
        if (admit(socket))
            handleSocket(socket);
    }
}

// Entries are keyed by peer port because the QWebSocket reports the same port later, which is how
// takeHandshake() finds the TCP socket under it. With a cap of 2 and connections 5 and 6 waiting,
// the next arrival drops 5 and is held as 7. A cap of 0 or less counts as 1, so the newcomer
// always gets a place.
void HubServer::holdHandshake(QTcpSocket *socket)
{
    // Over the cap the connection that waited longest goes: a flood of silent connections cannot keep
    // out a window whose handshake comes right after its connect.
    while (!m_handshaking.isEmpty() && m_handshaking.size() >= std::max(1, m_ctx->limits.maxHandshaking)) {
        auto oldest = m_handshaking.cbegin();
        // The hash has no order of its own, so the oldest entry is found by its accept number.
        for (auto it = m_handshaking.cbegin(); it != m_handshaking.cend(); ++it) {
            if (it->order < oldest->order)
                oldest = it;
        }
        dropHandshake(oldest.key());
    }
    const quint16 peerPort = socket->peerPort();
    auto *deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    // A port can be reused by a later connection while callbacks of an earlier one are still due.
    // Comparing the socket as well as the port keeps an old deadline or disconnect from removing
    // the newer entry.
    const QPointer<QTcpSocket> guard(socket);
    connect(deadline, &QTimer::timeout, this, [this, peerPort, guard] {
        if (const auto it = m_handshaking.constFind(peerPort);
            it != m_handshaking.cend() && it->socket == guard)
            dropHandshake(peerPort);
    });
    connect(socket, &QTcpSocket::disconnected, this, [this, peerPort, guard] {
        // An entry whose socket is already destroyed is removed too, as nothing else could claim
        // it.
        if (const auto it = m_handshaking.constFind(peerPort);
            it != m_handshaking.cend() && (it->socket == guard || !it->socket))
            m_handshaking.erase(it);
    });
    // The timer is a child of the socket, so it disappears with it even when the entry is erased
    // without touching the timer.
    m_handshaking.insert(peerPort, Handshake { socket, ++m_accepted, deadline });
    deadline->start(m_ctx->limits.handshakeDeadlineMs);
}

void HubServer::dropHandshake(quint16 peerPort)
{
    // The entry is taken out first, and an unknown port yields an empty Handshake, which makes the
    // call a no-op.
    const Handshake held = m_handshaking.take(peerPort);
    if (held.socket) {
        // abort() can emit disconnected at once; with the hub's connections cut beforehand, that
        // does not re-enter the bookkeeping.
        held.socket->disconnect(this);
        // At once: the descriptor is what a flood exhausts.
        held.socket->abort();
        held.socket->deleteLater();
    }
}

QTcpSocket *HubServer::takeHandshake(quint16 peerPort)
{
    // Ends the waiting state without closing the connection. A deadline that fires before its
    // deferred deletion finds no entry and does nothing. The result is null when the port was not
    // held or its socket is already gone.
    const Handshake held = m_handshaking.take(peerPort);
    if (held.deadline)
        held.deadline->deleteLater();
    if (held.socket)
        held.socket->disconnect(this);
    return held.socket;
}

// Any local process can reach the port, browsers included; only our own windows hold the key.
bool HubServer::admit(QWebSocket *socket)
{
    // Checks for an Origin come before the key, so a request carrying one is refused even with the
    // right key. The raw headers are tested as well as origin() because a header may be present
    // with an empty value. The exact reason goes to the log, while the peer is told only
    // "unauthorized".
    const QNetworkRequest request = socket->request();
    QString reason;
    if (!socket->origin().isEmpty() || request.hasRawHeader("Origin")
        || request.hasRawHeader("Sec-WebSocket-Origin"))
        reason = QStringLiteral("origin header");
    else if (!request.hasRawHeader(kHubKeyHeader))
        reason = QStringLiteral("no hub key");
    else if (!hubKeysEqual(request.rawHeader(kHubKeyHeader), m_hubKey))
        reason = QStringLiteral("wrong hub key");
    if (reason.isEmpty())
        return true;
    // Taking the entry out cancels the handshake deadline, leaving the WebSocket close below to
    // end the connection. The socket never enters the registry, so it deletes itself on
    // disconnection rather than through teardown().
    takeHandshake(socket->peerPort());
    qWarning() << "hub: refused a connection from" << socket->peerAddress().toString() << "-" << reason;
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unauthorized"));
    return false;
}

void HubServer::handleSocket(QWebSocket *socket)
{
    // A window has no reason to send more than a few megabytes at once; a larger frame ends its connection.
    socket->setMaxAllowedIncomingFrameSize(m_ctx->limits.maxIncomingBytes);
    // The message limit is needed beside the frame limit because one message may be split into
    // many frames that are each small enough.
    socket->setMaxAllowedIncomingMessageSize(m_ctx->limits.maxIncomingBytes);
    QTcpSocket *transport = takeHandshake(socket->peerPort());
    // The callbacks below capture the id and not the Peer: a peer may be removed while signals are
    // still due, and a lookup by id then simply finds nothing.
    const PeerId id = m_ctx->registry.addPeer(socket, transport).id;
    if (transport) {
        // Restarts the peer's sinceDrained clock whenever the TCP socket has written bytes out.
        // Without a held transport the clock is not restarted here.
        connect(transport, &QTcpSocket::bytesWritten, this, [this, id] {
            if (Peer *peer = m_ctx->registry.peer(id))
                peer->sinceDrained.restart();
        });
    }
    connect(socket, &QWebSocket::textMessageReceived, this, [this, id](const QString &text) {
        QCoro::Task<void> handled = m_dispatcher->dispatch(id, text);
        // Most frames are handled before dispatch returns; only the others need to be kept running.
        if (!handled.isReady())
            spawn(this, std::move(handled));
    });
    // Binary frames never reach dispatch(); the sender's connection stays open and the failure is
    // reported under its id.
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this, id](const QByteArray &) {
        m_dispatcher->reportFailure(id, nullptr, QStringLiteral("BinaryFrame"));
    });
    connect(socket, &QWebSocket::disconnected, this, [this, id] { teardown(id); });
    connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            [this, id, socket](QAbstractSocket::SocketError) {
                // A failed socket may still report its disconnection; the second teardown finds no peer.
                if (socket->state() != QAbstractSocket::ConnectedState)
                    teardown(id);
            });
}

// A closed connection leaves every room it was in; rooms left without windows are released.
void HubServer::teardown(PeerId id)
{
    Peer *peer = m_ctx->registry.peer(id);
    if (!peer)
        return;
    // Everything needed later is copied now, because removePeer() ends the life of the entry that
    // peer points to.
    const QPointer<QWebSocket> socket = peer->socket;
    const QString bound = peer->room;
    const QString uid = peer->joinedAs;
    const bool presenceReleased = peer->kicked || peer->leaving;
    // The bound room is added only if the set lacks it, so no room is left twice: rooms {a} bound
    // to b gives a and b, while rooms {a} bound to a gives just a.
    QStringList rooms(peer->rooms.cbegin(), peer->rooms.cend());
    if (!bound.isEmpty() && !rooms.contains(bound))
        rooms.append(bound);
    // The peer must be gone before its rooms are left: the checks there ask who is still in the
    // room, and would otherwise count this window and never find the room empty.
    m_ctx->registry.removePeer(id);
    if (!bound.isEmpty()) {
        m_ctx->services.mainWindow->roomEvent(QVariantMap {
            { keys::type, frames::roomClose }, { keys::roomId, bound }, { keys::focused, false } });
    }
    for (const QString &room : std::as_const(rooms))
        leaveRoomOnTeardown(room, uid, presenceReleased);
    if (socket) {
        // The deletion is deferred because this may be running inside one of the socket's own
        // signals.
        socket->disconnect(this);
        socket->deleteLater();
    }
}

void HubServer::leaveRoomOnTeardown(const QString &room, const QString &uid, bool presenceReleased)
{
    // Pseudo-rooms have no cloud listeners or presence to release, so they return early. In the
    // note room a user stays a member as long as another of their note windows is open.
    if (isPseudoRoom(room)) {
        Room *pseudo = m_ctx->registry.room(room);
        if (pseudo && room == QLatin1String(kNoteRoom) && !uid.isEmpty()) {
            const QList<const Peer *> left = std::as_const(m_ctx->registry).peersIn(room);
            const bool otherNoteWindow = std::any_of(left.cbegin(), left.cend(),
                                                     [&](const Peer *other) { return other->uid == uid; });
            if (!otherNoteWindow)
                pseudo->members.removeAll(uid);
        }
        return;
    }
    // Only one-to-one rooms have their member list edited here; a group room's list is left as it
    // is.
    if (Room *direct = m_ctx->registry.room(room); direct && isDirectRoom(room) && !uid.isEmpty())
        direct->members.removeAll(uid);

    // The last window out stops the receive watch, and profiles are synced after any release so
    // that the erased room no longer counts. If windows remain, they are sent the new member list
    // instead.
    if (!m_ctx->registry.hasPeers(room)) {
        m_ctx->services.listeners->stopReceiveWatch(room);
        if (!isDirectRoom(room))
            releaseIdleGroupRoom(room);
        // A one-to-one room keeps its listener and caches, so a later window continues from them.
        m_fanout->syncParticipantProfiles();
    } else {
        m_fanout->broadcastMembers(room);
    }
    // A window that vanished without saying goodbye still releases its device's presence; a kick or a
    // leave_room already did.
    if (!presenceReleased && !uid.isEmpty() && isGroupRoom(room))
        m_pumps->enqueueLeave(room, uid);
}

void HubServer::releaseIdleGroupRoom(const QString &room)
{
    m_ctx->services.listeners->detachRoom(room);
    // Erased before the count below, so the record describes what is left. With three rooms
    // remaining, one of them without cached messages, cachedRooms is 2.
    m_ctx->registry.eraseRoom(room);
    m_ctx->services.history->forgetRoom(room);
    m_pumps->dropFirstJoin(room);
    m_ctx->services.mainWindow->roomReleased(room);
    int cachedRooms = 0;
    for (const QString &id : m_ctx->registry.roomIds())
        cachedRooms += m_ctx->registry.room(id)->messages.isEmpty() ? 0 : 1;
    m_ctx->record(
        QStringLiteral("idle_room_resources_released"),
        { { QStringLiteral("room"), room },
          { QStringLiteral("messageSubscriptions"), m_ctx->services.listeners->messageListenerCount() },
          { QStringLiteral("metaSubscriptions"), m_ctx->services.listeners->roomDocumentListenerCount() },
          { QStringLiteral("cachedRooms"), cachedRooms } });
}

// ---- for the main window ----

bool HubServer::hasLocalRoomConnection(const QString &roomId, const QString &uid) const
{
    return m_ctx->registry.hasLiveConnection(roomId, uid);
}

void HubServer::setPendingNoteReceivers(const QString &uid, const QStringList &receivers,
                                        const QStringList &receiverNames)
{
    // The number ties each timer to its own preset. If preset 4 is replaced by preset 5 for the
    // same user, the timer of 4 sees generation 5 and leaves it alone.
    const quint64 generation = ++m_ctx->presetGeneration;
    m_ctx->presets.insert(uid, PresetReceivers { receivers, receiverNames, generation });
    // A preset is for the note window being opened now: a composer opened later, blank, is never prefilled.
    HubContext *ctx = m_ctx.get();
    QTimer::singleShot(m_ctx->timings.notePresetLifetimeMs, this, [ctx, uid, generation] {
        const auto it = ctx->presets.constFind(uid);
        if (it != ctx->presets.constEnd() && it->generation == generation)
            ctx->presets.remove(uid);
    });
}

void HubServer::sendToNoteWindow(const QVariantMap &frame)
{
    m_fanout->sendToNoteWindow(frame);
}

// ---- fan-out and caches ----

void HubServer::broadcastMessage(const QString &roomId, data::ChatMessage message)
{
    // The message is taken by value, so whatever fan-out changes in it stays out of the caller's
    // copy.
    m_fanout->broadcastMessage(roomId, message);
}

void HubServer::sendEvent(const QString &roomId, const QVariantMap &event)
{
    m_fanout->sendEvent(roomId, event);
}

std::optional<data::RoomMeta> HubServer::roomMeta(const QString &roomId) const
{
    return m_fanout->roomMeta(roomId);
}

void HubServer::setRoomMeta(const QString &roomId, const data::RoomMeta &meta)
{
    m_fanout->setRoomMeta(roomId, meta);
}

void HubServer::setHistory(const QString &roomId, const QList<data::ChatMessage> &messages)
{
    m_fanout->setHistory(roomId, messages);
}

std::optional<QList<data::ChatMessage>> HubServer::newestHeard(const QString &roomId, int count) const
{
    // Asks the listeners directly and not the room cache; none means they cannot vouch for the
    // full set, not that the room is empty.
    return m_ctx->services.listeners->newestHeard(roomId, count);
}

void HubServer::broadcastReadUpdate(const QString &roomId, const QString &messageId,
                                    const QStringList &readBy, std::optional<qint64> createdAt)
{
    m_fanout->broadcastReadUpdate(roomId, messageId, readBy, createdAt);
}

void HubServer::profileChanged(const QString &uid, const QString &nickname, const QString &profileImageUrl)
{
    m_fanout->profileChanged(uid, nickname, profileImageUrl);
}

// ---- pumps ----

void HubServer::startLeavePump()
{
    m_pumps->startLeavePump();
}

void HubServer::startFirstJoinPump()
{
    m_pumps->startFirstJoinPump();
}

void HubServer::enqueueLeave(const QString &roomId, const QString &uid)
{
    m_pumps->enqueueLeave(roomId, uid);
}

void HubServer::enqueueFirstJoin(const QString &roomId)
{
    m_pumps->enqueueFirstJoin(roomId);
}

// ---- read-only views ----

QList<QWebSocket *> HubServer::roomConnections(const QString &roomId) const
{
    // A null entry is possible where a peer is still registered but its socket has been destroyed,
    // so callers must check each pointer.
    QList<QWebSocket *> sockets;
    for (const Peer *peer : std::as_const(m_ctx->registry).peersIn(roomId))
        sockets.append(peer->socket.data());
    return sockets;
}

QStringList HubServer::roomMembers(const QString &roomId) const
{
    const Room *room = m_ctx->registry.room(roomId);
    // An unknown room and a room without members both give an empty list.
    return room ? room->members : QStringList {};
}

QList<data::ChatMessage> HubServer::roomMessages(const QString &roomId) const
{
    const Room *room = m_ctx->registry.room(roomId);
    return room ? room->messages : QList<data::ChatMessage> {};
}

QString HubServer::connectionUid(QWebSocket *socket) const
{
    const Peer *peer = m_ctx->registry.peerOf(socket);
    return peer ? peer->uid : QString();
}

QWebSocket *HubServer::latestConnectionOf(const QString &uid) const
{
    const Peer *peer = m_ctx->registry.latestOf(uid);
    // Null stands both for a user without a connection and for one whose socket is already
    // destroyed.
    return peer ? peer->socket.data() : nullptr;
}

QString HubServer::currentThemeMode() const
{
    // Returns the mode held in the context, without asking the main window for its current one.
    return m_ctx->themeMode;
}

int HubServer::pendingLeaves() const
{
    return m_pumps->pendingLeaves();
}

QStringList HubServer::firstJoinQueue() const
{
    return m_pumps->firstJoinQueue();
}

} // namespace quillmere::app::hub
