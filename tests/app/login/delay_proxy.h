/*
 * Pairs each accepted client with its own connection to the target port and copies bytes between
 * the two with one handler per direction. Chunks wait in single-shot timers, so data moves only
 * while the owning thread's event loop runs.
 */
#pragma once

// A loopback TCP proxy that hands every chunk on after a fixed delay in both directions: a slow server.

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace quillmere::testing {

class DelayProxy : public QObject {
public:
    DelayProxy(quint16 targetPort, int delayMs)
        : m_target(targetPort)
        , m_delayMs(delayMs)
    {
        // Port 0 lets the system pick a free port, which base() reads back.
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *client = m_server.nextPendingConnection())
                pair(client);
        });
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

private:
    void pair(QTcpSocket *client)
    {
        // As a child of the client, the upstream socket is deleted along with it.
        auto *upstream = new QTcpSocket(client);
        upstream->connectToHost(QHostAddress::LocalHost, m_target);
        forward(client, upstream);
        forward(upstream, client);
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
    }
    void forward(QTcpSocket *from, QTcpSocket *to)
    {
        // The target may be deleted while a chunk waits in its timer; the guarded pointer is then
        // null and the chunk is dropped.
        QPointer<QTcpSocket> target(to);
        connect(from, &QTcpSocket::readyRead, this, [this, from, target] {
            const QByteArray chunk = from->readAll();
            QTimer::singleShot(m_delayMs, this, [target, chunk] {
                if (target)
                    target->write(chunk);
            });
        });
    }

    QTcpServer m_server;
    quint16 m_target;
    int m_delayMs;
};

} // namespace quillmere::testing
