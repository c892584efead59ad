#include "server/connection_guard.h"

#include "server/http.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <optional>
#include <sys/resource.h>
#include <sys/socket.h>

namespace quillmere::server {

namespace {

// Answers with the hosted error body under the given HTTP status, then closes the sending side once the
// answer is out and reads and drops whatever the client still sends until it closes too (at most a few
// seconds): closing outright with unread bytes would reset the connection and could take the answer with
// it before the client has read it.
void refuse(QTcpSocket *socket, int httpStatus, cloud::StatusCode code, const QString &message)
{
    socket->readAll();
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [socket] {
        if (socket->bytesToWrite() == 0 && socket->socketDescriptor() >= 0)
            ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
    });
    QTimer::singleShot(3000, socket, [socket] { socket->abort(); });
    QJsonObject body = cloud::Status { code, message }.toJson();
    QJsonObject error = body.value(QLatin1String("error")).toObject();
    error.insert(QStringLiteral("code"), httpStatus);
    body.insert(QStringLiteral("error"), error);
    HttpResponder(socket, false)
        .send(httpStatus, "application/json; charset=UTF-8",
              QJsonDocument(body).toJson(QJsonDocument::Compact), { { "Connection", "close" } });
}

// A Content-Length value: one to eighteen digits and nothing else (no sign, no spaces inside, no list).
std::optional<qint64> declaredLength(const QByteArray &value)
{
    if (value.isEmpty() || value.size() > 18)
        return std::nullopt;
    for (const char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    return value.toLongLong();
}

class ConnectionGuard : public QObject {
public:
    ConnectionGuard(QTcpSocket *socket, const ConnectionLimits &limits, std::shared_ptr<BodyBudget> budget)
        : QObject(socket)
        , m_socket(socket)
        , m_limits(limits)
        , m_budget(std::move(budget))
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
        connect(socket, &QTcpSocket::disconnected, this, [this] { release(); });
        m_idle.start(m_limits.idleTimeoutMs);
    }

    ~ConnectionGuard() override { release(); }

    void requestTaken()
    {
        m_inRequest = false;
        m_answering = true;
        m_bytes = 0;
        m_head.clear();
        m_headSize = 0;
        m_limit = -1;
        m_declared = 0;
        m_authorization.clear();
        m_tokenChecked = false;
        release();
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
        if (m_limit < 0) {
            m_head += m_socket->peek(std::min<qint64>(available, m_limits.maxHeadBytes - m_head.size()));
            readHead();
            if (m_rejected)
                return;
            if (m_limit < 0 && m_head.size() >= m_limits.maxHeadBytes) {
                reject(431, cloud::StatusCode::InvalidArgument,
                       QStringLiteral("The request's headers are larger than %1 bytes.")
                           .arg(m_limits.maxHeadBytes));
                return;
            }
        }
        m_bytes += available;
        const qint64 limit = m_limit < 0 ? m_limits.maxUploadBytes : m_limit;
        if (m_bytes > limit + m_limits.maxHeadBytes) {
            tooLarge(limit);
            return;
        }
        // A chunked body declares nothing: it is checked as it grows.
        if (m_limit >= 0)
            admitBody(std::max(m_declared, m_bytes - m_headSize));
    }

    // Once the head is complete: the body limit of its target, and a declared length past it refused now.
    void readHead()
    {
        const qsizetype end = m_head.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        m_headSize = end + 4;
        const QList<QByteArray> lines = m_head.left(end).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        const QByteArray method = requestLine.value(0);
        const QByteArray target = requestLine.value(1);
        const bool upload
            = method == "POST" && target.startsWith("/v0/b/") && (target.split('?').first().endsWith("/o"));
        std::optional<qint64> length;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray &line = lines[i];
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "authorization") {
                m_authorization = value;
            } else if (name == "content-length") {
                const std::optional<qint64> declared = declaredLength(value);
                if (!declared || (length && *length != *declared)) {
                    reject(400, cloud::StatusCode::InvalidArgument,
                           QStringLiteral("The request's Content-Length is not a length."));
                    return;
                }
                length = declared;
            }
        }
        m_limit = upload ? m_limits.maxUploadBytes : m_limits.maxRequestBytes;
        m_declared = length.value_or(0);
        if (m_declared > m_limit) {
            tooLarge(m_limit);
            return;
        }
        admitBody(m_declared);
    }

    // The body (as far as it is known) may be read: small enough to come from anyone, or its token passes;
    // and the bodies being read together stay within the budget. Otherwise the request is refused now.
    void admitBody(qint64 bytes)
    {
        if (bytes > m_limits.maxAnonymousBodyBytes && !m_tokenChecked) {
            m_tokenChecked = true;
            if (!m_limits.tokenPasses || !m_limits.tokenPasses(m_authorization)) {
                reject(401, cloud::StatusCode::Unauthenticated,
                       QStringLiteral("A request body larger than %1 bytes needs valid credentials.")
                           .arg(m_limits.maxAnonymousBodyBytes));
                return;
            }
        }
        if (bytes <= m_reserved)
            return;
        const qint64 more = bytes - m_reserved;
        if (bytes > m_limits.maxAnonymousBodyBytes && m_budget->used + more > m_budget->limit) {
            reject(503, cloud::StatusCode::Unavailable,
                   QStringLiteral("The server is receiving too much at once. Try again later."));
            return;
        }
        m_budget->used += more;
        m_reserved = bytes;
    }

    void release()
    {
        if (m_reserved == 0)
            return;
        m_budget->used -= m_reserved;
        m_reserved = 0;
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
        release();
        refuse(m_socket, httpStatus, code, message);
    }

    QTcpSocket *m_socket;
    ConnectionLimits m_limits;
    std::shared_ptr<BodyBudget> m_budget;
    QTimer m_idle;
    QTimer m_request;
    QByteArray m_head;
    QByteArray m_authorization;
    qint64 m_bytes = 0;
    qint64 m_headSize = 0;
    qint64 m_limit = -1; // body limit of the current request, once its head has been read
    qint64 m_declared = 0;
    qint64 m_reserved = 0; // this request's share of the budget
    bool m_tokenChecked = false;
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
    , m_limits(std::move(limits))
    , m_budget(std::make_shared<BodyBudget>())
{
    m_budget->limit = m_limits.maxBodyBytesInFlight;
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
        // A client that never reads its refusal does not keep the descriptor.
        refuse(socket, 503, cloud::StatusCode::Unavailable,
               QStringLiteral("The server has too many open connections."));
        return;
    }
    ++m_open;
    connect(socket, &QObject::destroyed, this, [this] { --m_open; });
    new ConnectionGuard(socket, m_limits, m_budget);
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
