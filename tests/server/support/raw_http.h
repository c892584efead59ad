#pragma once

// Requests written byte for byte on sockets of their own, many at once: for what a browser-like client
// would never send (a declared length it never delivers, a body past every limit, a connection left
// idle) and for floods that must really run in parallel. Every wait is on the sockets' own signals.

#include <QByteArray>
#include <QEventLoop>
#include <QList>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <memory>

namespace quillmere::testing {

struct RawAnswer {
    int status = 0; // 0: no status line came before the connection ended
    QByteArray head;
    QByteArray body;
    bool closed = false; // the server closed the connection
    QByteArray header(const QByteArray &name) const
    {
        for (const QByteArray &line : head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
};

// One request on a connection of its own; the answer is complete once its Content-Length arrived or
// the server closed.
class RawExchange : public QObject {
public:
    RawExchange(quint16 port, QByteArray request)
        : m_request(std::move(request))
    {
        QObject::connect(&m_socket, &QTcpSocket::connected, this, [this] { m_socket.write(m_request); });
        QObject::connect(&m_socket, &QTcpSocket::readyRead, this, [this] {
            m_received += m_socket.readAll();
            parse();
        });
        QObject::connect(&m_socket, &QTcpSocket::disconnected, this, [this] {
            m_received += m_socket.readAll();
            m_answer.closed = true;
            parse();
            finish();
        });
        QObject::connect(&m_socket, &QTcpSocket::errorOccurred, this, [this] {
            if (m_socket.state() != QAbstractSocket::ConnectedState) {
                m_answer.closed = true;
                finish();
            }
        });
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    }

    ~RawExchange() override
    {
        // The socket's last signals must not reach members that are already gone.
        m_socket.disconnect(this);
        m_socket.abort();
    }

    std::function<void()> onDone;
    bool done() const { return m_done; }
    const RawAnswer &answer() const { return m_answer; }
    QTcpSocket &socket() { return m_socket; }

private:
    void parse()
    {
        const qsizetype end = m_received.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        m_answer.head = m_received.left(end);
        m_answer.status = m_answer.head.mid(9, 3).toInt();
        m_answer.body = m_received.mid(end + 4);
        bool ok = false;
        const qint64 length = m_answer.header("content-length").toLongLong(&ok);
        if (ok && m_answer.body.size() >= length) {
            m_answer.body.truncate(length);
            finish();
        }
    }
    void finish()
    {
        if (m_done)
            return;
        m_done = true;
        if (onDone)
            onDone();
    }

    QByteArray m_request;
    QTcpSocket m_socket;
    QByteArray m_received;
    RawAnswer m_answer;
    bool m_done = false;
};

// Sends every request at once, each on its own connection, and waits until all are answered (or the
// guard time-out passes, which leaves the late ones with status 0).
inline QList<RawAnswer> sendAll(quint16 port, const QList<QByteArray> &requests, int guardMs = 60000)
{
    std::vector<std::unique_ptr<RawExchange>> exchanges;
    QEventLoop loop;
    int open = int(requests.size());
    for (const QByteArray &r : requests) {
        exchanges.push_back(std::make_unique<RawExchange>(port, r));
        exchanges.back()->onDone = [&] {
            if (--open == 0)
                loop.quit();
        };
    }
    QTimer::singleShot(guardMs, &loop, &QEventLoop::quit);
    if (open > 0)
        loop.exec();
    QList<RawAnswer> out;
    for (const auto &e : exchanges)
        out << e->answer();
    return out;
}

inline RawAnswer sendRaw(quint16 port, const QByteArray &request, int guardMs = 60000)
{
    return sendAll(port, { request }, guardMs).first();
}

inline QByteArray postRequest(const QByteArray &path, const QByteArray &body,
                              const QByteArray &extraHeaders = {})
{
    return "POST " + path
        + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
          "application/json\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

} // namespace quillmere::testing
