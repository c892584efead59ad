#include "server/listen/listen_hub.h"
#include "server/route_module.h"
#include "server/server_context.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QPointer>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <limits>

namespace quillmere::server {

namespace {

ListenHub::Limits hubLimits(const ServerSettings &settings)
{
    ListenHub::Limits limits;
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
class ListenModule : public RouteModule {
public:
    explicit ListenModule(ServerContext &context)
        : m_context(context)
        , m_hub(context.store(), context.projectId(), hubLimits(context.settings()), context.rules())
        , m_maxQueuedBytes(
              context.settings().extra(QStringLiteral("listenSendQueueBytes"), 16 * 1024 * 1024).toLongLong())
    {
        // A password change or deletion ends the account's streams whose token no longer passes.
        context.tokens().onRevoked(&m_hub, [this](const QString &uid) {
            for (QWebSocket *socket : m_hub.findChildren<QWebSocket *>(Qt::FindDirectChildrenOnly)) {
                if (socket->property(kUidProperty).toString() == uid
                    && !m_context.tokens().verify(socket->property(kTokenProperty).toString()))
                    endUnauthenticated(socket);
            }
        });
    }

    bool handle(const HttpRequest &, HttpResponder) override { return false; }

    bool acceptsWebSocket(const QString &path) const override
    {
        return path.startsWith(QLatin1String("/v1/projects/"))
            && path.endsWith(QLatin1String("/databases/(default)/documents:listen"));
    }

    void handleWebSocket(std::unique_ptr<QWebSocket> owned) override
    {
        QWebSocket *socket = owned.release();
        socket->setParent(&m_hub);
        // The frames of a change go out at once: the listening socket gives every connection TCP_NODELAY.
        const QString path = socket->requestUrl().path();
        const QString project = path.section(u'/', 3, 3);
        const QByteArray header = socket->request().rawHeader("Authorization");
        const QString token
            = header.startsWith("Bearer ") ? QString::fromUtf8(header.mid(7)).trimmed() : QString();
        const std::optional<TokenClaims> claims
            = token.isEmpty() ? std::nullopt : m_context.tokens().verify(token);
        if (!claims) {
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("UNAUTHENTICATED"));
            socket->deleteLater();
            return;
        }
        if (project != m_context.projectId()) {
            socket->close(QWebSocketProtocol::CloseCodeBadOperation, QStringLiteral("NOT_FOUND"));
            socket->deleteLater();
            return;
        }
        socket->setProperty(kUidProperty, claims->uid);
        socket->setProperty(kTokenProperty, token);
        // The stream lives no longer than the token it was opened with; the client opens a new one with a
        // fresh token and resumes where it was.
        const qint64 untilExpiry = claims->expiresAt * 1000 - QDateTime::currentMSecsSinceEpoch();
        QTimer::singleShot(std::clamp<qint64>(untilExpiry, 0, std::numeric_limits<int>::max()), socket,
                           [socket] { endUnauthenticated(socket); });
        QPointer<QWebSocket> guard(socket);
        const qint64 limit = m_maxQueuedBytes;
        const int id = m_hub.openConnection(
            [guard, limit](const QByteArray &message) {
                if (!guard || guard->state() != QAbstractSocket::ConnectedState)
                    return false;
                guard->sendTextMessage(QString::fromUtf8(message));
                if (guard->bytesToWrite() > limit) {
                    // A reader this far behind resumes from its token on a new connection.
                    closeThenAbort(guard, QWebSocketProtocol::CloseCodeGoingAway,
                                   QStringLiteral("send queue full"));
                    return false;
                }
                return true;
            },
            rules::Caller::from(*claims));
        QObject::connect(socket, &QWebSocket::textMessageReceived, &m_hub, [this, id](const QString &text) {
            const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
            if (doc.isObject())
                m_hub.handleRequest(id, doc.object());
        });
        // Queued: a close from inside a send must not drop the connection under the hub's feet.
        QObject::connect(
            socket, &QWebSocket::disconnected, &m_hub,
            [this, id, socket] {
                m_hub.closeConnection(id);
                socket->deleteLater();
            },
            Qt::QueuedConnection);
    }

private:
    static constexpr const char *kUidProperty = "quillmere_uid";
    static constexpr const char *kTokenProperty = "quillmere_token";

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

    ServerContext &m_context;
    ListenHub m_hub;
    qint64 m_maxQueuedBytes;
};

} // namespace

std::unique_ptr<RouteModule> makeListenRoutes(ServerContext &context)
{
    return std::make_unique<ListenModule>(context);
}

} // namespace quillmere::server
