// What goes away while the hub works: the hub itself, a window in the middle of a join, a window that
// re-joined elsewhere, a window that stopped reading, and one that sends more than a window ever should.
#include "hub_fixture.h"

#include <QCoroSignal>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quillmere::app;
using namespace quillmere::app::testing;

namespace {

const QString T = QStringLiteral("type");

QVariantMap joinFrame(const QString &room)
{
    return { { T, QStringLiteral("join") },
             { QStringLiteral("roomId"), room },
             { QStringLiteral("uid"), QStringLiteral("me") } };
}

// A window that joins a room and then never reads again: a raw socket with a small receive buffer, so
// what the hub sends it piles up on the hub's side.
class SilentWindow {
public:
    SilentWindow(quint16 port, const QByteArray &key)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
        write("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
              + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                "dGhlIHNhbXBsZSBub25jZQ==\r\n"
                "Sec-WebSocket-Version: 13\r\n"
              + hub::kHubKeyHeader + ": " + key + "\r\n\r\n");
    }
    ~SilentWindow() { ::close(m_fd); }

    // The hub's answer to the handshake, read while the hub's loop runs.
    bool upgraded()
    {
        QByteArray answer;
        spinUntil([&] {
            char buffer[512];
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0)
                answer.append(buffer, got);
            return answer.contains("\r\n\r\n");
        });
        return m_connected && answer.startsWith("HTTP/1.1 101");
    }

    // Takes up to `bytes` of what the hub sent, without waiting: a window that reads slowly.
    void drain(int bytes)
    {
        char buffer[16 * 1024];
        ::recv(m_fd, buffer, std::min<size_t>(size_t(bytes), sizeof buffer), MSG_DONTWAIT);
    }

    // One text frame, masked as a client's must be (with a zero mask the payload stays as it is).
    void sendText(const QByteArray &payload)
    {
        QByteArray frame("\x81", 1);
        if (payload.size() < 126) {
            frame.append(char(0x80 | payload.size()));
        } else {
            frame.append(char(0x80 | 126));
            frame.append(char((payload.size() >> 8) & 0xff));
            frame.append(char(payload.size() & 0xff));
        }
        frame.append(QByteArray(4, '\0'));
        write(frame + payload);
    }

private:
    void write(const QByteArray &bytes) { ::send(m_fd, bytes.constData(), size_t(bytes.size()), 0); }

    int m_fd = -1;
    bool m_connected = false;
};

// Opens once a test lets it; a presence join waits for it.
class Gate : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void opened();
};

using Lifetime = HubFixture;

TEST_F(Lifetime, AHubDestroyedDuringTheHistoryRetryIsNotUsedAfterwards)
{
    services->pageFailures = 1;
    hub::HubTimings timings;
    timings.historyRetryMs = 30;
    hub->setTimings(timings);
    connectPeer(QStringLiteral("g1"));
    ASSERT_TRUE(spinUntil([&] { return services->pageCalls == 1; }));

    // The retry waits now; the hub goes away meanwhile.
    peers.clear();
    hub.reset();
    // Long past the pause, the retry must not have asked for the page again through the gone hub.
    spinUntil([&] { return services->pageCalls > 1; }, 10 * timings.historyRetryMs);
    EXPECT_EQ(services->pageCalls, 1);
}

TEST_F(Lifetime, AWindowThatReJoinedLeavesEveryRoomItWasInWhenItCloses)
{
    QStringList released;
    services->onRoomReleased = [&](QString room) { released << room; };
    Peer &window = connectPeer(QStringLiteral("g1"));
    const qsizetype seen = window.frames.size();
    window.send(joinFrame(QStringLiteral("g2")));
    ASSERT_FALSE(window.waitFor(QStringLiteral("room_meta"), seen).isEmpty());
    EXPECT_EQ(hub->roomConnections(QStringLiteral("g2")).size(), 1);

    window.socket.close();
    ASSERT_TRUE(spinUntil([&] { return released.size() == 2; }));
    EXPECT_TRUE(released.contains(QStringLiteral("g1"))) << "the old room is released as well";
    EXPECT_TRUE(hub->roomConnections(QStringLiteral("g1")).isEmpty());
    EXPECT_TRUE(hub->roomConnections(QStringLiteral("g2")).isEmpty());
    EXPECT_EQ(hub->pendingLeaves(), 2) << "the device leaves both rooms it joined";
    // Nobody is left to receive it; the closed window is not written to.
    hub->broadcastMessage(QStringLiteral("g1"),
                          quillmere::app::data::ChatMessage::fromMap(
                              QVariantMap { { QStringLiteral("id"), QStringLiteral("m1") },
                                            { QStringLiteral("senderUid"), QStringLiteral("other") },
                                            { QStringLiteral("text"), QStringLiteral("hi") } }));
    EXPECT_TRUE(hub->roomMessages(QStringLiteral("g1")).isEmpty());
}

TEST_F(Lifetime, AWindowClosedDuringItsJoinIsNeverRegistered)
{
    Gate gate;
    services->onJoinPresence
        = [&gate](QString, QString) -> QCoro::Task<void> { co_await qCoro(&gate, &Gate::opened); };
    // The presence answers in the very turn the hub tears the connection down, before its socket is freed.
    services->onRoomEvent = [&gate](QVariantMap event) {
        if (event.value(T) == QLatin1String("room_close"))
            Q_EMIT gate.opened();
    };
    Peer &window = connectPeer();
    window.send(joinFrame(QStringLiteral("g1")));
    ASSERT_TRUE(spinUntil([&] { return services->calls.contains(QStringLiteral("joinPresence g1 me")); }));
    window.socket.close();
    ASSERT_TRUE(spinUntil([&] { return hub->latestConnectionOf(QStringLiteral("me")) == nullptr; }));
    QCoreApplication::processEvents();

    EXPECT_TRUE(hub->roomConnections(QStringLiteral("g1")).isEmpty());
    EXPECT_EQ(hub->latestConnectionOf(QStringLiteral("me")), nullptr);
    EXPECT_FALSE(hub->hasLocalRoomConnection(QStringLiteral("g1"), QStringLiteral("me")));
    EXPECT_TRUE(services->calls.filter(QStringLiteral("attachMessageListener")).isEmpty())
        << "no listener is attached for a window that is gone";
}

TEST_F(Lifetime, AWindowThatStopsReadingIsClosedWhileTheOthersAreServed)
{
    hub::HubLimits limits;
    limits.maxQueuedBytes = 256 * 1024;
    limits.stalledMs = 300;
    hub->setLimits(limits);
    SilentWindow silent(hub->port(), hub->hubKey());
    ASSERT_TRUE(silent.upgraded());
    silent.sendText(hub::encodeFrame(joinFrame(QStringLiteral("g1"))).toUtf8());
    ASSERT_TRUE(spinUntil([&] { return hub->roomConnections(QStringLiteral("g1")).size() == 1; }));
    // A window that reads, but far slower than the hub writes to it.
    SilentWindow slow(hub->port(), hub->hubKey());
    ASSERT_TRUE(slow.upgraded());
    slow.sendText(hub::encodeFrame(joinFrame(QStringLiteral("g1"))).toUtf8());
    ASSERT_TRUE(spinUntil([&] { return hub->roomConnections(QStringLiteral("g1")).size() == 2; }));
    Peer &reader = connectPeer(QStringLiteral("g1"));
    ASSERT_EQ(hub->roomConnections(QStringLiteral("g1")).size(), 3);
    QWebSocket *readerSocket = hub->latestConnectionOf(QStringLiteral("me"));

    // Far more than the kernel's buffers hold for the silent window, a message every few milliseconds
    // until the hub gives up on the silent one.
    const QString text(16 * 1024, QLatin1Char('x'));
    int sent = 0;
    QTimer writer;
    QObject::connect(&writer, &QTimer::timeout, [&] {
        hub->broadcastMessage(QStringLiteral("g1"),
                              quillmere::app::data::ChatMessage::fromMap(
                                  QVariantMap { { QStringLiteral("id"), QStringLiteral("m%1").arg(sent++) },
                                                { QStringLiteral("senderUid"), QStringLiteral("other") },
                                                { QStringLiteral("text"), text } }));
    });
    QTimer sipping;
    QObject::connect(&sipping, &QTimer::timeout, [&] { slow.drain(16 * 1024); });
    writer.start(4);
    sipping.start(40);
    ASSERT_TRUE(spinUntil([&] { return hub->roomConnections(QStringLiteral("g1")).size() < 3; }, 20000))
        << "the silent window is closed";
    writer.stop();
    // The slow window is behind by far more than the limit, yet it is still served.
    const QList<QWebSocket *> left = hub->roomConnections(QStringLiteral("g1"));
    ASSERT_EQ(left.size(), 2) << "only the silent window is closed";
    EXPECT_TRUE(left.contains(readerSocket));
    EXPECT_GT(qint64(sent) * text.size(), 4 * limits.maxQueuedBytes);

    const auto delivered = [&] {
        return std::count_if(reader.frames.cbegin(), reader.frames.cend(),
                             [](const QVariantMap &f) { return f.value(T) == QLatin1String("message"); });
    };
    EXPECT_TRUE(spinUntil([&] { return delivered() == sent; }, 20000))
        << "the reading window gets every message";
    // And its round trip still works.
    EXPECT_EQ(typesOf(reader.exchange({ { T, QStringLiteral("get_room_host_info") },
                                        { QStringLiteral("roomId"), QStringLiteral("g1") } })),
              QStringList { QStringLiteral("room_host_info") });
    EXPECT_FALSE(reader.closed);
}

TEST_F(Lifetime, AFrameLargerThanTheCapEndsOnlyItsConnection)
{
    hub::HubLimits limits;
    limits.maxIncomingBytes = 64 * 1024;
    hub->setLimits(limits);
    Peer &big = connectPeer(QStringLiteral("main"));
    Peer &other = connectPeer(QStringLiteral("main"));
    big.send({ { T, QStringLiteral("theme_change") },
               { QStringLiteral("mode"), QStringLiteral("dark") },
               { QStringLiteral("padding"), QString(100 * 1024, QLatin1Char('p')) } });
    ASSERT_TRUE(big.waitClosed());
    EXPECT_EQ(big.socket.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
    EXPECT_EQ(hub->currentThemeMode(), QStringLiteral("system")) << "the frame was never handled";
    EXPECT_EQ(typesOf(other.exchange({ { T, QStringLiteral("theme_change") },
                                       { QStringLiteral("mode"), QStringLiteral("dark") } })),
              QStringList { QStringLiteral("theme") });
    EXPECT_FALSE(other.closed);
}

} // namespace

#include "hub_lifetime_test.moc"
