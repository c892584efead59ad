#pragma once

#include <QTcpServer>

#include <functional>
#include <memory>

class QTcpSocket;

namespace quillmere::server {

// What one connection may cost the server before it is answered.
struct ConnectionLimits {
    qint64 maxRequestBytes = 11 * 1024 * 1024; // body of an ordinary request
    qint64 maxUploadBytes = 26 * 1024 * 1024; // body of a storage upload (object plus its framing)
    int maxConnections = 10000; // open sockets, listen streams included
    int idleTimeoutMs = 60000; // a keep-alive connection with no request in flight
    int requestTimeoutMs = 30000; // from a request's first byte until the whole of it has arrived
    qint64 maxBodyBytesInFlight = 256 * 1024 * 1024; // bodies being read, all connections together
    qint64 maxAnonymousBodyBytes = 64 * 1024; // a larger body is read only once its token has passed
    qint64 maxHeadBytes = 64 * 1024; // request line and headers
    // True when the value of an Authorization header carries a token that passes ("Bearer" or "Firebase").
    std::function<bool(const QByteArray &authorization)> tokenPasses;
};

// The bytes of request bodies being read at once, over every connection of one listening socket.
struct BodyBudget {
    qint64 limit = 0;
    qint64 used = 0;
};

// The server's listening socket. Each accepted connection gets a guard that sees its bytes before the
// HTTP parser does, so a body past its limit is refused at the headers (or, when chunked, as soon as it
// has grown past it) and never held in memory; a body larger than a small request is only read when the
// request's token passes (so an upload gets the object limit only once its sender is known), and only
// while the bodies being read together stay within one budget; a malformed length or a head past its
// limit is refused as soon as it is seen; a connection that sends nothing, or only half a request,
// is closed after its time; past the connection cap a new connection gets a clear refusal instead of a
// descriptor the process does not have.
class GuardedTcpServer : public QTcpServer {
    Q_OBJECT
public:
    explicit GuardedTcpServer(ConnectionLimits limits, QObject *parent = nullptr);

    int openConnections() const { return m_open; }

    // The HTTP server has the whole request of socket and is answering it.
    static void requestTaken(QTcpSocket *socket);
    // The socket became a WebSocket: its stream manages its own lifetime from here on.
    static void releaseSocket(QTcpSocket *socket);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    ConnectionLimits m_limits;
    // Shared with the guards, which may outlive this object's members while its children are deleted.
    std::shared_ptr<BodyBudget> m_budget;
    int m_open = 0;
};

// The connection cap for this process: the configured one, but never so many that the process runs out of
// descriptors for its database files and the listening socket (raised to the hard limit first).
int connectionCapForProcess(int configured);

} // namespace quillmere::server
