#pragma once

// An HTTP server of the tests' own, for answers real servers rarely give: no length, a body cut short, a
// redirect anywhere, a page that never ends. Each route writes its raw answer on the socket.

#include "app/features/chat/links/link_preview_fetcher.h"

#include <QByteArray>
#include <QHash>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>

namespace quillmere::testing {

class RawHttpServer : public QObject {
public:
    // Gets the socket once the request head arrived; writes what it likes and closes when it likes.
    using Route = std::function<void(QTcpSocket *socket)>;

    RawHttpServer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                socket->setParent(this);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
            }
        });
    }

    void route(const QByteArray &path, Route answer) { m_routes.insert(path, std::move(answer)); }
    QString url(const QByteArray &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()) + QString::fromLatin1(path);
    }
    quint16 port() const { return m_server.serverPort(); }
    // Requests seen per path.
    int hits(const QByteArray &path) const { return m_hits.value(path); }

    // A complete answer with its length.
    static void answer(QTcpSocket *socket, int status, const QByteArray &type, const QByteArray &body,
                       const QByteArray &extraHeaders = {})
    {
        socket->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: " + type
                      + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" + extraHeaders
                      + "Connection: close\r\n\r\n" + body);
        socket->disconnectFromHost();
    }

private:
    void read(QTcpSocket *socket)
    {
        QByteArray &head = m_heads[socket];
        head += socket->readAll();
        if (!head.contains("\r\n\r\n") || socket->property("answered").toBool())
            return;
        socket->setProperty("answered", true);
        const QByteArray path = head.split(' ').value(1);
        ++m_hits[path];
        if (const auto it = m_routes.constFind(path); it != m_routes.cend())
            (*it)(socket);
        else
            answer(socket, 404, "text/plain", "none");
    }

    QTcpServer m_server;
    QHash<QByteArray, Route> m_routes;
    QHash<QTcpSocket *, QByteArray> m_heads;
    QHash<QByteArray, int> m_hits;
};

// The default address rules, except that one test server on the loopback interface counts as public.
class TestServerPolicy : public app::LinkAddressPolicy {
public:
    explicit TestServerPolicy(quint16 port)
        : m_port(port)
    {
    }
    QCoro::Task<bool> allows(QUrl url) override
    {
        if (url.host() == QStringLiteral("127.0.0.1") && url.port() == m_port)
            co_return true;
        co_return co_await LinkAddressPolicy::allows(url);
    }

private:
    quint16 m_port;
};

} // namespace quillmere::testing
