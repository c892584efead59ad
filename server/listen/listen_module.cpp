#include "server/listen/listen_hub.h"
#include "server/route_module.h"
#include "server/server_context.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QPointer>
#include <QSemaphore>
#include <QSet>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <limits>

namespace quillmere::server {

namespace {

ListenHub::Limits hubLimits(const ServerSettings &settings, qint64 sendQueueBytes)
{
    ListenHub::Limits limits;
    limits.maxTargetsPerUser
        = settings.extra(QStringLiteral("listenTargetsPerUser"), limits.maxTargetsPerUser).toInt();
    // A first state never fills the queue a connection is cut at.
    limits.snapshotQueueBytes = std::clamp<qint64>(sendQueueBytes / 4, 1, limits.snapshotQueueBytes);
    limits.snapshotTokenBytes = std::min(limits.snapshotTokenBytes, limits.snapshotQueueBytes);
    limits.changeLogSize = settings.changeLogSize;
    limits.changeLogBytes
        = settings.extra(QStringLiteral("changeLogBytes"), limits.changeLogBytes).toLongLong();
    limits.maxTargetsPerConnection
        = settings.extra(QStringLiteral("listenTargetsPerStream"), limits.maxTargetsPerConnection).toInt();
    limits.tokenIntervalMs
        = settings.extra(QStringLiteral("listenTokenSeconds"), limits.tokenIntervalMs / 1000).toInt() * 1000;
    return limits;
}

// The listen stream's socket: bearer ID token in the handshake, one ListenRequest per text frame.
//
// The hub and every stream's socket live on a thread of their own: a commit's fan-out (the targets it
// touches, their messages, the writes to the sockets) then never holds up the requests the main thread
// answers meanwhile. The hub reads through a store reader of its own and gets the commits in commit
// order; everything a connection is sent still comes from that one thread in order. Tokens are verified
// here on the main thread, the token service's.
class ListenModule : public RouteModule {
public:
    explicit ListenModule(ServerContext &context)
        : m_context(context)
        , m_maxQueuedBytes(
              context.settings().extra(QStringLiteral("listenSendQueueBytes"), 16 * 1024 * 1024).toLongLong())
        , m_maxMessageBytes(
              context.settings().extra(QStringLiteral("listenMaxMessageBytes"), 8 * 1024 * 1024).toLongLong())
        , m_maxStreamsPerUser(context.settings().extra(QStringLiteral("listenStreamsPerUser"), 32).toInt())
        , m_stallMs(context.settings().extra(QStringLiteral("listenStallSeconds"), 60).toInt() * 1000)
    {
        QString error;
        std::unique_ptr<StoreReader> reader = context.store().openReader(&error);
        if (!reader)
            qFatal("listen: cannot open a reader of the documents database: %s", qPrintable(error));
        m_hub = new ListenHub(context.store(), std::move(reader), context.projectId(),
                              hubLimits(context.settings(), m_maxQueuedBytes), context.rules());
        m_thread.setObjectName(QStringLiteral("listen"));
        m_hub->moveToThread(&m_thread);
        m_thread.start();
        // A password change or deletion ends the account's streams whose token no longer passes.
        context.tokens().onRevoked(&m_mainSide, [this](const QString &uid) {
            QSet<int> ended;
            for (auto it = m_streams.cbegin(); it != m_streams.cend(); ++it) {
                if (it->uid == uid && !m_context.tokens().verify(it->token))
                    ended.insert(it.key());
            }
            if (ended.isEmpty())
                return;
            QMetaObject::invokeMethod(m_hub, [hub = m_hub, ended] {
                for (QWebSocket *socket : hub->findChildren<QWebSocket *>(Qt::FindDirectChildrenOnly)) {
                    if (ended.contains(socket->property(kStreamProperty).toInt()))
                        endUnauthenticated(socket);
                }
            });
        });
    }

    ~ListenModule() override
    {
        // The hub and its sockets go on their own thread, before the store they read goes.
        QMetaObject::invokeMethod(
            m_hub, [hub = m_hub] { delete hub; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    bool handle(const HttpRequest &, HttpResponder) override { return false; }

    bool acceptsWebSocket(const QString &path) const override
    {
        return path.startsWith(QLatin1String("/v1/projects/"))
            && path.endsWith(QLatin1String("/databases/(default)/documents:listen"));
    }

    void handleWebSocket(std::unique_ptr<QWebSocket> owned, QTcpSocket *carrier) override
    {
        // A request is a few kilobytes; a frame or a message (continuations included) past the limit ends
        // the connection before it is held in memory.
        owned->setMaxAllowedIncomingFrameSize(quint64(m_maxMessageBytes));
        owned->setMaxAllowedIncomingMessageSize(quint64(m_maxMessageBytes));
        // The frames of a change go out at once: the listening socket gives every connection TCP_NODELAY.
        const QString path = owned->requestUrl().path();
        const QString project = path.section(u'/', 3, 3);
        const QByteArray header = owned->request().rawHeader("Authorization");
        const QString token
            = header.startsWith("Bearer ") ? QString::fromUtf8(header.mid(7)).trimmed() : QString();
        const std::optional<TokenClaims> claims
            = token.isEmpty() ? std::nullopt : m_context.tokens().verify(token);
        if (!claims) {
            QWebSocket *socket = owned.release();
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("UNAUTHENTICATED"));
            socket->deleteLater();
            return;
        }
        if (project != m_context.projectId()) {
            QWebSocket *socket = owned.release();
            socket->close(QWebSocketProtocol::CloseCodeBadOperation, QStringLiteral("NOT_FOUND"));
            socket->deleteLater();
            return;
        }
        if (!carrier) { // cannot happen: the server made every connection it accepted
            QWebSocket *socket = owned.release();
            socket->close(QWebSocketProtocol::CloseCodeAbnormalDisconnection, QStringLiteral("INTERNAL"));
            socket->deleteLater();
            return;
        }
        const rules::Caller caller = rules::Caller::from(*claims);
        if (!caller.service) {
            const auto open = std::count_if(m_streams.cbegin(), m_streams.cend(),
                                            [&](const Stream &s) { return s.uid == claims->uid; });
            if (open >= m_maxStreamsPerUser) {
                QWebSocket *socket = owned.release();
                socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
                              QStringLiteral("RESOURCE_EXHAUSTED"));
                socket->deleteLater();
                return;
            }
        }
        const int id = m_nextStream++;
        m_streams.insert(id, { claims->uid, token });
        QWebSocket *socket = owned.release();
        socket->setProperty(kStreamProperty, id);
        // Requests that arrive before the socket reaches the hub's thread wait here, in order.
        auto early = std::make_shared<QStringList>();
        const QMetaObject::Connection collecting
            = QObject::connect(socket, &QWebSocket::textMessageReceived, &m_mainSide,
                               [early](const QString &text) { early->append(text); });
        // The stream lives no longer than the token it was opened with; the client opens a new one with a
        // fresh token and resumes where it was.
        const qint64 untilExpiry = claims->expiresAt * 1000 - QDateTime::currentMSecsSinceEpoch();
        // Handed over on a turn of its own: the code that made the socket has not finished with it yet.
        QMetaObject::invokeMethod(
            &m_mainSide,
            [this, socket, carrier = QPointer<QTcpSocket>(carrier), id, early, collecting, untilExpiry,
             caller] {
                QObject::disconnect(collecting);
                if (!carrier || socket->state() != QAbstractSocket::ConnectedState) {
                    m_streams.remove(id);
                    socket->deleteLater();
                    return;
                }
                handOver(socket, carrier, id, *early, untilExpiry, caller);
            },
            Qt::QueuedConnection);
    }

private:
    static constexpr const char *kStreamProperty = "quillmere_stream";

    // Moves the socket (and the connection under it) to the hub's thread and sets the stream up there. The
    // hub's thread waits for the move to finish and then makes the connection before it can read a byte of
    // the socket, so nothing the client sends is missed and every request reaches the hub after the
    // connection is known.
    void handOver(QWebSocket *socket, QTcpSocket *carrier, int id, QStringList early, qint64 untilExpiry,
                  rules::Caller caller)
    {
        ListenHub *hub = m_hub;
        auto moved = std::make_shared<QSemaphore>();
        const qint64 limit = m_maxQueuedBytes;
        const int stallMs = m_stallMs;
        QMetaObject::invokeMethod(
            hub, [this, hub, socket, id, early, untilExpiry, caller, moved, limit, stallMs] {
                moved->acquire();
                socket->setParent(hub);
                QPointer<QWebSocket> guard(socket);
                // A first state waits for the reader instead of filling the queue, so a reader that takes
                // nothing for this long is cut here instead: what it was to be sent is not held for ever.
                auto *stall = new QTimer(socket);
                stall->setSingleShot(true);
                stall->setInterval(stallMs);
                QObject::connect(stall, &QTimer::timeout, socket, [socket] {
                    if (socket->bytesToWrite() > 0)
                        closeThenAbort(socket, QWebSocketProtocol::CloseCodeGoingAway,
                                       QStringLiteral("send queue stalled"));
                });
                ListenHub::Transport transport;
                transport.send = [guard, limit, stall](const QByteArray &message) {
                    if (!guard || guard->state() != QAbstractSocket::ConnectedState)
                        return false;
                    guard->sendTextMessage(QString::fromUtf8(message));
                    if (!stall->isActive())
                        stall->start();
                    if (guard->bytesToWrite() > limit) {
                        // A reader this far behind resumes from its token on a new connection.
                        closeThenAbort(guard, QWebSocketProtocol::CloseCodeGoingAway,
                                       QStringLiteral("send queue full"));
                        return false;
                    }
                    return true;
                };
                transport.queued = [guard]() -> qint64 { return guard ? guard->bytesToWrite() : 0; };
                hub->openConnection(id, std::move(transport), caller);
                QObject::connect(socket, &QWebSocket::bytesWritten, hub, [hub, id, socket, stall] {
                    if (socket->bytesToWrite() > 0)
                        stall->start();
                    else
                        stall->stop();
                    hub->writable(id);
                });
                auto take = [hub, id](const QString &text) {
                    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
                    if (doc.isObject())
                        hub->handleRequest(id, doc.object());
                };
                for (const QString &text : early)
                    take(text);
                QObject::connect(socket, &QWebSocket::textMessageReceived, hub, take);
                // Queued: a close from inside a send must not drop the connection under the hub's feet.
                QObject::connect(
                    socket, &QWebSocket::disconnected, hub,
                    [this, hub, id, socket] {
                        hub->closeConnection(id);
                        socket->deleteLater();
                        QMetaObject::invokeMethod(&m_mainSide, [this, id] { m_streams.remove(id); });
                    },
                    Qt::QueuedConnection);
                QTimer::singleShot(std::clamp<qint64>(untilExpiry, 0, std::numeric_limits<int>::max()),
                                   socket, [socket] { endUnauthenticated(socket); });
            });
        carrier->setParent(nullptr);
        carrier->moveToThread(&m_thread);
        socket->moveToThread(&m_thread);
        moved->release();
    }

    // A reader that has stopped reading never answers the close handshake either: it gets a few seconds,
    // then the connection is cut, so its buffers do not stay pinned.
    static void closeThenAbort(QWebSocket *socket, QWebSocketProtocol::CloseCode code, const QString &reason)
    {
        socket->close(code, reason);
        QTimer::singleShot(kCloseHandshakeMs, socket, [socket] { socket->abort(); });
    }

    static void endUnauthenticated(QWebSocket *socket)
    {
        closeThenAbort(socket, QWebSocketProtocol::CloseCodePolicyViolated,
                       QStringLiteral("UNAUTHENTICATED"));
    }

    static constexpr int kCloseHandshakeMs = 3000;

    struct Stream {
        QString uid;
        QString token;
    };

    ServerContext &m_context;
    qint64 m_maxQueuedBytes;
    qint64 m_maxMessageBytes;
    int m_maxStreamsPerUser;
    int m_stallMs;
    QObject m_mainSide; // the main thread's end: revocations and the streams' bookkeeping
    QHash<int, Stream> m_streams; // open streams by connection number; main thread only
    int m_nextStream = 1;
    QThread m_thread;
    ListenHub *m_hub = nullptr; // lives on m_thread
};

} // namespace

std::unique_ptr<RouteModule> makeListenRoutes(ServerContext &context)
{
    return std::make_unique<ListenModule>(context);
}

} // namespace quillmere::server
