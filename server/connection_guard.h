#pragma once

#include <QTcpServer>

class QTcpSocket;

namespace quillmere::server {

// What one connection may cost the server before it is answered.
struct ConnectionLimits {
    qint64 maxRequestBytes = 11 * 1024 * 1024; // body of an ordinary request
    qint64 maxUploadBytes = 26 * 1024 * 1024; // body of a storage upload (object plus its framing)
    int maxConnections = 10000; // open sockets, listen streams included
    int idleTimeoutMs = 60000; // a keep-alive connection with no request in flight
    int requestTimeoutMs = 30000; // from a request's first byte until the whole of it has arrived
};

// The server's listening socket. Each accepted connection gets a guard that sees its bytes before the
// HTTP parser does, so a body past its limit is refused at the headers (or, when chunked, as soon as it
// has grown past it) and never held in memory; a connection that sends nothing, or only half a request,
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
    int m_open = 0;
};

// The connection cap for this process: the configured one, but never so many that the process runs out of
// descriptors for its database files and the listening socket (raised to the hard limit first).
int connectionCapForProcess(int configured);

} // namespace quillmere::server
