// Who may use the hub: only processes that hold the key and are not browsers.
#include "hub_fixture.h"

#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>

using namespace quillmere::app;
using namespace quillmere::app::testing;

namespace {

// One connection attempt: which key it presents, the origin it claims and whether the hub should
// serve it.
struct HandshakeCase {
    const char *name;
    enum class Key { Right, Missing, Wrong, Truncated } key;
    QByteArray origin;
    bool accepted;
};

class Handshake : public HubFixture, public ::testing::WithParamInterface<HandshakeCase> { };

TEST_P(Handshake, OnlyKeyHoldersWithoutOriginAreServed)
{
    const HandshakeCase &c = GetParam();
    // A copy, so spoiling it below leaves the hub's own key as it was.
    QByteArray key = hub->hubKey();
    switch (c.key) {
    case HandshakeCase::Key::Right:
        break;
    case HandshakeCase::Key::Missing:
        key = QByteArray();
        break;
    case HandshakeCase::Key::Wrong:
        // Changes the last character only: an 'a' becomes 'b' and anything else becomes 'a', so
        // the result differs from the real key but keeps its length.
        key[key.size() - 1] = key.back() == 'a' ? 'b' : 'a';
        break;
    case HandshakeCase::Key::Truncated:
        key.chop(1);
        break;
    }
    Peer peer(hub->port(), key, c.origin);
    // Either state will do, since a refused connection may already be closed when the test first
    // looks.
    ASSERT_TRUE(
        spinUntil([&] { return peer.socket.state() == QAbstractSocket::ConnectedState || peer.closed; }));
    // A frame sent at once must never be acted on by a refused connection.
    peer.send({ { QStringLiteral("type"), QStringLiteral("theme_change") },
                { QStringLiteral("mode"), QStringLiteral("dark") } });
    if (c.accepted) {
        peer.send({ { QStringLiteral("type"), QStringLiteral("join") },
                    { QStringLiteral("roomId"), QStringLiteral("main") },
                    { QStringLiteral("uid"), QStringLiteral("me") } });
        // The join was sent after theme_change on the same socket, so its reply shows that the
        // earlier frame has been handled before the mode is read.
        EXPECT_FALSE(peer.waitFor(QStringLiteral("theme")).isEmpty());
        EXPECT_FALSE(peer.closed);
        EXPECT_EQ(hub->currentThemeMode(), QStringLiteral("dark"));
    } else {
        ASSERT_TRUE(peer.waitClosed());
        EXPECT_EQ(peer.socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
        EXPECT_TRUE(peer.frames.isEmpty());
        // The mode is still the one from before the frame, so the refused connection changed
        // nothing.
        EXPECT_EQ(hub->currentThemeMode(), QStringLiteral("system"));
    }
}

// The last two cases hold the right key and are refused for their origin alone. The text "null" is
// what browsers send for pages without a usable origin, so it must not pass as no origin.
INSTANTIATE_TEST_SUITE_P(
    Connections, Handshake,
    ::testing::Values(HandshakeCase { "WithTheKey", HandshakeCase::Key::Right, {}, true },
                      HandshakeCase { "WithoutKey", HandshakeCase::Key::Missing, {}, false },
                      HandshakeCase { "WithWrongKey", HandshakeCase::Key::Wrong, {}, false },
                      HandshakeCase { "WithTruncatedKey", HandshakeCase::Key::Truncated, {}, false },
                      HandshakeCase { "FromABrowserPage", HandshakeCase::Key::Right, "http://evil.example",
                                      false },
                      HandshakeCase { "WithNullOrigin", HandshakeCase::Key::Right, "null", false }),
    [](const auto &info) { return std::string(info.param.name); });

using HubKey = HubFixture;

TEST_F(HubKey, IsPublishedPrivatelyForChildWindows)
{
    const QByteArray key = hub->hubKey();
    EXPECT_EQ(key.size(), 64);
    // fromHex skips characters that are not hex digits and toHex writes lower case, so the round
    // trip returns the same bytes only for pure lower-case hex.
    EXPECT_EQ(QByteArray::fromHex(key).toHex(), key) << "hex digits only";
    EXPECT_EQ(qgetenv(hub::kHubKeyEnv), key);

    const QString path = hub::hubKeyPath();
    EXPECT_TRUE(path.startsWith(runtime.path()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), key);
    // In Qt's permission bits 0x0070 is the group and 0x0007 is everyone else, so the mask must
    // come out empty.
    EXPECT_EQ(QFileInfo(path).permissions() & 0x0077, 0) << "only the owner may read the key";
    EXPECT_EQ(QFileInfo(QFileInfo(path).absolutePath()).permissions() & 0x0077, 0);

    // A client started without the variable reads the file.
    qunsetenv(hub::kHubKeyEnv);
    EXPECT_EQ(hub::readHubKey(), key);
    // The environment belongs to the whole process, so the variable is put back for whatever runs
    // next.
    qputenv(hub::kHubKeyEnv, key);
}

TEST(HubKeyCompare, EqualOnlyForTheSameBytes)
{
    const QByteArray key = hub::generateHubKey();
    EXPECT_NE(key, hub::generateHubKey()) << "every hub start makes a new key";
    QByteArray lastDiffers = key;
    // The two altered keys differ at index 63 and at index 0, so a comparison that skips either
    // end would be caught.
    lastDiffers[63] = key[63] == '0' ? '1' : '0';
    QByteArray firstDiffers = key;
    firstDiffers[0] = key[0] == '0' ? '1' : '0';
    EXPECT_TRUE(hub::hubKeysEqual(key, key));
    EXPECT_FALSE(hub::hubKeysEqual(lastDiffers, key));
    EXPECT_FALSE(hub::hubKeysEqual(firstDiffers, key));
    // A 63-character prefix and a 65-character extension: sharing the leading bytes is not enough,
    // the lengths must match too.
    EXPECT_FALSE(hub::hubKeysEqual(key.left(63), key));
    EXPECT_FALSE(hub::hubKeysEqual(key + '0', key));
    EXPECT_FALSE(hub::hubKeysEqual(QByteArray(), QByteArray())) << "no key never admits anyone";
}

// Only the directory may be left out: a hub missing any other area is refused, and says which.
TEST(HubStart, IsRefusedWithoutTheAreasItAnswersFrom)
{
    app();
    hub::UnwiredServices unwired;
    hub::HubServices services = unwired.fill({});
    // Two areas are taken away at once, because the message has to list both and not stop at the
    // first.
    services.notes = nullptr;
    services.history = nullptr;
    try {
        hub::HubServer refused(services);
        FAIL() << "a hub without its notes and history was built";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "a hub without its history, notes");
    }
    services = unwired.fill({});
    services.directory = nullptr;
    EXPECT_NO_THROW(hub::HubServer { services });
}

TEST(HubStart, FailsWhenThePortIsTaken)
{
    app();
    hub::UnwiredServices unwired;
    hub::HubServer first(unwired.fill({}));
    QCoro::waitFor(first.start(quint16(0)));
    hub::HubServer second(unwired.fill({}));
    // Asks for the port that the first hub holds, and keeps the exception so that its type can be
    // checked below.
    const std::exception_ptr failure = failureOf(second.start(first.port()));
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), hub::HubError);
    EXPECT_FALSE(second.isListening());
    // A second start of a running hub does nothing.
    const quint16 port = first.port();
    // Asks for port 0 again, which could have moved the hub to another port; the unchanged number
    // shows that the call was ignored.
    QCoro::waitFor(first.start(quint16(0)));
    EXPECT_EQ(first.port(), port);
}

} // namespace

// Connections that never send a handshake: held at most until the deadline, at most so many at once, and a
// window that does say hello is admitted all the same.
struct SilentCase {
    const char *name;
    int deadlineMs;
    int cap;
    int connections;
    int closedBeforeTheWindow; // by the cap alone, or every one by the deadline
};

class SilentConnections : public HubFixture, public ::testing::WithParamInterface<SilentCase> {
protected:
    // The limits go in here because the hub is already running when the test body starts.
    void beforeHub() override
    {
        limits.handshakeDeadlineMs = GetParam().deadlineMs;
        limits.maxHandshaking = GetParam().cap;
    }
};

TEST_P(SilentConnections, AreDroppedAndAWindowStillJoins)
{
    const SilentCase &c = GetParam();
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    int connected = 0;
    int closed = 0;
    for (int i = 0; i < c.connections; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        // Both handlers are attached before connecting, so no change of state is missed. Connected
        // means the bare TCP connection only, as these sockets send nothing.
        QObject::connect(socket.get(), &QTcpSocket::connected, [&connected] { ++connected; });
        QObject::connect(socket.get(), &QTcpSocket::disconnected, [&closed] { ++closed; });
        socket->connectToHost(QHostAddress::LocalHost, hub->port());
        silent.push_back(std::move(socket));
    }
    ASSERT_TRUE(spinUntil([&] { return connected == c.connections; }));
    ASSERT_TRUE(spinUntil([&] { return closed >= c.closedBeforeTheWindow; }, 15000))
        << closed << " of " << c.connections << " closed";

    // The window must get through although silent connections may still fill the cap.
    Peer &window = connectPeer(QStringLiteral("main"));
    EXPECT_FALSE(window.closed);
    EXPECT_EQ(hub->roomConnections(QStringLiteral("main")).size(), 1);
    if (c.closedBeforeTheWindow < c.connections) {
        // Only the cap closed them: the window's connection put out the one that had waited longest.
        EXPECT_EQ(closed, c.closedBeforeTheWindow + 1);
    } else {
        EXPECT_EQ(closed, c.connections);
    }
}

// Each case isolates one limit: a cap of 1000 cannot matter to 50 connections, and a deadline of
// 60000 ms lies far beyond the 15000 ms the test waits.
INSTANTIATE_TEST_SUITE_P(Handshakes, SilentConnections,
                         ::testing::Values(SilentCase { "ByTheDeadline", 300, 1000, 50, 50 },
                                           SilentCase { "BeyondTheCap", 60000, 8, 40, 32 }),
                         [](const auto &info) { return std::string(info.param.name); });
