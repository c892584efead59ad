// What a connection may cost the server before its request is whole: declared and chunked bodies past the
// limit, heads that never end, connections that say nothing, and more connections than the process has
// descriptors for. Each against the real server, which must still answer afterwards.
#include "server/tokens.h"

#include "../support/cloud_test_server.h"
#include "../support/raw_http.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace quillmere::testing;

namespace {

void writeIni(const QString &dataDir, const QByteArray &content)
{
    QFile ini(dataDir + QStringLiteral("/server.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write(content);
}

// Connections that connect and then say nothing; kept open until the object goes. A connection the server
// turns away gets its refusal as the only bytes it ever reads.
class IdleConnections {
public:
    IdleConnections(quint16 port, int count)
    {
        for (int i = 0; i < count; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            QTcpSocket *s = socket.get();
            QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                if (s->readAll().startsWith("HTTP/1.1 503 ")) {
                    ++m_refused;
                    if (m_onChange)
                        m_onChange();
                }
            });
            QObject::connect(s, &QTcpSocket::disconnected, s, [this] {
                ++m_closed;
                if (m_onChange)
                    m_onChange();
            });
            socket->connectToHost(QStringLiteral("127.0.0.1"), port);
            m_sockets.push_back(std::move(socket));
        }
    }

    // Waits until done() holds or the guard time passes; the last value of done().
    bool waitFor(const std::function<bool()> &done, int guardMs)
    {
        QEventLoop loop;
        m_onChange = [&] {
            if (done())
                loop.quit();
        };
        QTimer::singleShot(guardMs, &loop, &QEventLoop::quit);
        if (!done())
            loop.exec();
        m_onChange = nullptr;
        return done();
    }

    ~IdleConnections()
    {
        // Closing the sockets below must not reach the counters and callback, which go first.
        for (const auto &s : m_sockets)
            s->disconnect();
    }

    int refused() const { return m_refused; }
    int closed() const { return m_closed; }
    int count() const { return int(m_sockets.size()); }

private:
    std::vector<std::unique_ptr<QTcpSocket>> m_sockets;
    int m_refused = 0;
    int m_closed = 0;
    std::function<void()> m_onChange;
};

const QByteArray kCommit = "/v1/projects/test-project/databases/(default)/documents:commit";

QByteArray head(const QByteArray &path, const QByteArray &headers)
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + headers
        + "\r\n";
}

} // namespace

TEST(Connections, BodiesPastTheLimitAndHeadsThatNeverEndAreRefusedEarly)
{
    CloudTestServer server;
    writeIni(
        server.dataDir(),
        "maxRequestBytes=100000\nstorage/maxObjectBytes=300000\nrequestTimeoutMs=400\nidleTimeoutMs=400\n");
    ASSERT_TRUE(server.start());
    quillmere::server::TokenService tokens(server.project(), server.dataDir() + QStringLiteral("/token.key"));
    ASSERT_TRUE(tokens.open());
    // Bodies past a small request are only read from a sender whose token passes.
    const QByteArray signedIn
        = "Authorization: Bearer " + tokens.mint(QStringLiteral("tester")).toLatin1() + "\r\n";

    struct Row {
        const char *what;
        QByteArray request;
        int status; // 0: closed without an answer
    };
    const QList<Row> rows = {
        // Only the head is sent: an answer now proves nothing of the body was waited for.
        { "a declared length of 1.5 GB", head(kCommit, "Content-Length: 1500000000\r\n"), 413 },
        { "a declared length just past the limit", head(kCommit, "Content-Length: 100001\r\n") + "{", 413 },
        { "a chunked body that grows past the limit",
          head(kCommit, "Transfer-Encoding: chunked\r\n" + signedIn) + "30d40\r\n" + QByteArray(200000, ' '),
          413 },
        // An upload may be larger than an ordinary request, so it is not refused at its head; its body never
        // comes, so its time runs out instead.
        { "an upload under the object limit that never sends its body",
          head("/v0/b/test-project.local/o?name=a.bin", "Content-Length: 200000\r\n" + signedIn), 408 },
        { "an upload past the object limit",
          head("/v0/b/test-project.local/o?name=a.bin", "Content-Length: 2000000\r\n"), 413 },
        { "a head that never ends", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n", 408 },
        { "a connection that sends nothing", QByteArray(), 0 },
    };
    for (const Row &row : rows) {
        // Every row ends with the server closing the connection; the answer is what came before.
        RawExchange exchange(server.port(), row.request);
        QEventLoop loop;
        QObject::connect(&exchange.socket(), &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
        EXPECT_EQ(exchange.answer().status, row.status)
            << row.what << ": " << exchange.answer().head.constData();
        EXPECT_EQ(exchange.socket().state(), QAbstractSocket::UnconnectedState)
            << row.what << ": the connection stayed open";
        if (row.status != 0) {
            EXPECT_EQ(exchange.answer().header("connection"), QByteArray("close")) << row.what;
        }
        EXPECT_EQ(
            sendRaw(server.port(), "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                .status,
            200)
            << row.what;
    }

    // A kept-alive connection is closed once it has been quiet for the idle time after its answer.
    RawExchange keepAlive(server.port(), "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QEventLoop loop;
    QObject::connect(&keepAlive.socket(), &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(keepAlive.answer().status, 200);
    EXPECT_EQ(keepAlive.socket().state(), QAbstractSocket::UnconnectedState);
}

TEST(Connections, PastTheDescriptorLimitNewConnectionsGetAClearRefusalAndIdleOnesAreClosed)
{
    CloudTestServer server;
    server.descriptorLimit = 160; // the cap becomes 96: room is kept for the database files
    writeIni(server.dataDir(), "idleTimeoutMs=4000\n");
    ASSERT_TRUE(server.start());

    IdleConnections idle(server.port(), 120);
    // Once the server holds all it may, it turns the rest away at once, with the hosted shape, instead of
    // spinning on a full descriptor table while nothing is answered.
    ASSERT_TRUE(idle.waitFor([&] { return idle.refused() >= 120 - 96; }, 15000)) << idle.refused();
    const RawAnswer refused = sendRaw(
        server.port(), "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 10000);
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.body.indexOf("UNAVAILABLE"), -1) << refused.body.constData();

    // The idle ones are closed after their time, and the server serves again.
    EXPECT_TRUE(idle.waitFor([&] { return idle.closed() == idle.count(); }, 20000)) << idle.closed();
    EXPECT_EQ(sendRaw(server.port(), "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                  .status,
              200);
}
