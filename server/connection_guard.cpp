#include "server/connection_guard.h"

#include "server/http.h"

#include <QJsonObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/resource.h>

namespace quillmere::server {

namespace {

// Request heads longer than this are not looked into; Qt's parser refuses them on its own.
constexpr qsizetype kMaxHeadBytes = 64 * 1024;

// Answers with the hosted error body under the given HTTP status and closes once it is written; what the
// client still sends is read and dropped.
void refuse(QTcpSocket *socket, int httpStatus, cloud::StatusCode code, const QString &message)
{
    socket->readAll();
    QJsonObject body = cloud::Status { code, message }.toJson();
    QJsonObject error = body.value(QLatin1String("error")).toObject();
    error.insert(QStringLiteral("code"), httpStatus);
    body.insert(QStringLiteral("error"), error);
    HttpResponder(socket, true).sendJson(body, httpStatus);
}

class ConnectionGuard : public QObject {
public:
    ConnectionGuard(QTcpSocket *socket, const ConnectionLimits &limits)
        : QObject(socket)
        , m_socket(socket)
        , m_limits(limits)
    {
        setObjectName(QStringLiteral("quillmere-connection-guard"));
        m_idle.setSingleShot(true);
        m_request.setSingleShot(true);
        connect(&m_idle, &QTimer::timeout, this, [this] {
            if (!m_inRequest && !m_answering)
                m_socket->disconnectFromHost();
        });
        connect(&m_request, &QTimer::timeout, this, [this] {
            reject(408, cloud::StatusCode::DeadlineExceeded,
                   QStringLiteral("The request did not arrive in time."));
        });
        // Connected before the HTTP server's own reader, so it sees each batch of bytes first.
        connect(socket, &QTcpSocket::readyRead, this, &ConnectionGuard::onReadyRead);
        connect(socket, &QTcpSocket::bytesWritten, this, [this] {
            if (m_socket->bytesToWrite() == 0 && m_answering) {
                m_answering = false;
                m_idle.start(m_limits.idleTimeoutMs);
            }
        });
        m_idle.start(m_limits.idleTimeoutMs);
    }

    void requestTaken()
    {
        m_inRequest = false;
        m_answering = true;
        m_bytes = 0;
        m_head.clear();
        m_limit = -1;
        m_request.stop();
        m_idle.stop();
    }

private:
    void onReadyRead()
    {
        if (m_rejected) {
            m_socket->readAll();
            return;
        }
        const qint64 available = m_socket->bytesAvailable();
        if (!m_inRequest) {
            m_inRequest = true;
            m_idle.stop();
            m_request.start(m_limits.requestTimeoutMs);
        }
        if (m_limit < 0 && m_head.size() < kMaxHeadBytes) {
            m_head += m_socket->peek(std::min<qint64>(available, kMaxHeadBytes - m_head.size()));
            readHead();
            if (m_rejected)
                return;
        }
        m_bytes += available;
        const qint64 limit = m_limit < 0 ? m_limits.maxUploadBytes : m_limit;
        if (m_bytes > limit + kMaxHeadBytes)
            tooLarge(limit);
    }

    // Once the head is complete: the body limit of its target, and a declared length past it refused now.
    void readHead()
    {
        const qsizetype end = m_head.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QList<QByteArray> lines = m_head.left(end).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        const QByteArray method = requestLine.value(0);
        const QByteArray target = requestLine.value(1);
        const bool upload
            = method == "POST" && target.startsWith("/v0/b/") && (target.split('?').first().endsWith("/o"));
        m_limit = upload ? m_limits.maxUploadBytes : m_limits.maxRequestBytes;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray &line = lines[i];
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0 || line.left(colon).trimmed().compare("content-length", Qt::CaseInsensitive) != 0)
                continue;
            bool ok = false;
            const qint64 declared = line.mid(colon + 1).trimmed().toLongLong(&ok);
            if (ok && declared > m_limit)
                tooLarge(m_limit);
        }
    }

    void tooLarge(qint64 limit)
    {
        reject(413, cloud::StatusCode::InvalidArgument,
               QStringLiteral("Request payload size exceeds the limit: %1 bytes.").arg(limit));
    }

    void reject(int httpStatus, cloud::StatusCode code, const QString &message)
    {
        if (m_rejected)
            return;
        m_rejected = true;
        m_request.stop();
        m_idle.stop();
        refuse(m_socket, httpStatus, code, message);
    }

    QTcpSocket *m_socket;
    ConnectionLimits m_limits;
    QTimer m_idle;
    QTimer m_request;
    QByteArray m_head;
    qint64 m_bytes = 0;
    qint64 m_limit = -1; // body limit of the current request, once its head has been read
    bool m_inRequest = false;
    bool m_answering = false;
    bool m_rejected = false;
};

ConnectionGuard *guardOf(QTcpSocket *socket)
{
    return socket ? socket->findChild<ConnectionGuard *>(QStringLiteral("quillmere-connection-guard"),
                                                         Qt::FindDirectChildrenOnly)
                  : nullptr;
}

} // namespace

GuardedTcpServer::GuardedTcpServer(ConnectionLimits limits, QObject *parent)
    : QTcpServer(parent)
    , m_limits(limits)
{
}

void GuardedTcpServer::requestTaken(QTcpSocket *socket)
{
    if (ConnectionGuard *guard = guardOf(socket))
        guard->requestTaken();
}

void GuardedTcpServer::releaseSocket(QTcpSocket *socket)
{
    delete guardOf(socket);
}

void GuardedTcpServer::incomingConnection(qintptr descriptor)
{
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // Answers and listen frames are small and go out at once, never held back until the peer
    // acknowledges the one before (which a delaying peer does only after tens of milliseconds).
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    if (m_open >= m_limits.maxConnections) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        refuse(socket, 503, cloud::StatusCode::Unavailable,
               QStringLiteral("The server has too many open connections."));
        // A client that never reads its refusal does not keep the descriptor.
        QTimer::singleShot(5000, socket, [socket] { socket->abort(); });
        return;
    }
    ++m_open;
    connect(socket, &QObject::destroyed, this, [this] { --m_open; });
    new ConnectionGuard(socket, m_limits);
    // Qt announces the connection itself once this returns.
    addPendingConnection(socket);
}

int connectionCapForProcess(int configured)
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return configured;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    // Room for the databases, their journals, the listening socket and the refusals themselves.
    constexpr rlim_t kReserved = 64;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > rlim_t(configured) + kReserved)
        return configured;
    return std::max(1, int(limit.rlim_cur) - int(kReserved));
}

} // namespace quillmere::server
