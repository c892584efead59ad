// The hub client: what it writes, how each text send ends (followed by the chat window's timeline over the
// client), what it does with each incoming frame, and how it connects, fails to connect and joins again.
// The hub is either the real one or, where the test must see the client's own bytes or play frames at it, a
// plain WebSocket server that records and answers.
#include "app/features/chat/chat_timeline.h"
#include "app/services/hub/hub_client.h"

#include "../hub/hub_fixture.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocketServer>

#include <QCoroSignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace quillmere::app;
using namespace quillmere::app::testing;

namespace {

// Defined above the table of incoming frames, which uses it while static objects are built: within
// one source file they are initialised in order, so moving it below the table would put an unbuilt
// key into the frames.
const QString T = QStringLiteral("type");

// A stand-in at the hub's address that keeps what the client writes and plays frames back at it.
class Recorder {
public:
    // Port 0 lets the system pick a free one, and the constructor publishes it in the environment,
    // where the client looks for its hub. A test therefore makes its Recorder before the client
    // that is to find it.
    Recorder()
        : server(QStringLiteral("recorder"), QWebSocketServer::NonSecureMode)
    {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QWebSocketServer::newConnection, [this] {
            QWebSocket *socket = server.nextPendingConnection();
            // The handshake's request is kept as well as the socket, because the key and the
            // absence of an origin can be seen only in its headers.
            requests.append(socket->request());
            sockets.append(socket);
            QObject::connect(socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
                received.append(quillmere::app::hub::decodeFrame(text));
            });
        });
        qputenv(quillmere::app::hub::kPortEnv, QByteArray::number(server.serverPort()));
    }
    // The sockets go first, while the server and the lists that their handlers append to still
    // exist.
    ~Recorder() { qDeleteAll(sockets); }

    // Writes to the newest connection, so a client must have connected before; with no socket yet,
    // last() has nothing to return.
    void push(const QVariantMap &frame)
    {
        sockets.last()->sendTextMessage(quillmere::app::hub::encodeFrame(frame));
    }
    // Keeps the order of arrival, which the tests rely on when they pick a frame by its index.
    QList<QVariantMap> ofType(const QString &type) const
    {
        QList<QVariantMap> out;
        for (const QVariantMap &f : received)
            if (f.value(T) == type)
                out.append(f);
        return out;
    }

    QWebSocketServer server;
    QList<QWebSocket *> sockets;
    QList<QNetworkRequest> requests;
    QList<QVariantMap> received;
};

// How long the timeline waits for an acknowledgement before it reports a send as not confirmed. It
// is short because several outcome cases wait for it to run out.
constexpr int kSendConfirmMs = 150;

// Sets the delays that tests would otherwise sit through. The member requests have no delay, so
// one after the join and two repeats arrive at once: three request_members frames per connect, a
// number that some tests count on.
hub::HubClient::Timings fastTimings()
{
    hub::HubClient::Timings t;
    t.leaveAckMs = 50;
    t.firstMembersMs = 0;
    t.moreMembersMs[0] = 0;
    t.moreMembersMs[1] = 0;
    t.connectMs = 2000;
    return t;
}

// Plays the window: a client, the timeline over it, and one list of what a window would be told.
// Acknowledgements and read updates come as signals with arguments, so they are turned back into
// frame-like maps and eventsOf can search everything by type.
struct Client {
    explicit Client(const QString &room, const QString &uid = QStringLiteral("me"))
        : client(uid, room)
        , timeline(client, uid)
    {
        // Set before any connect, so that the first connection already runs with the short delays.
        // A test that needs others replaces them after construction.
        client.setTimings(fastTimings());
        timeline.setTimings({ kSendConfirmMs });
        // What reaches the window: the frames the client hands on, each acknowledgement and read update,
        // and the timeline's reports of sends not confirmed.
        QObject::connect(&client, &hub::HubClient::frameReceived,
                         [this](const QVariantMap &frame) { events.append(frame); });
        QObject::connect(&client, &hub::HubClient::sendAcknowledged, [this](const QString &id) {
            events.append({ { T, QStringLiteral("send_ack") }, { QStringLiteral("requestId"), id } });
        });
        QObject::connect(&client, &hub::HubClient::readUpdateReceived,
                         [this](const QString &id, const QStringList &readBy) {
                             events.append({ { T, QStringLiteral("message_read_updated") },
                                             { QStringLiteral("id"), id },
                                             { QStringLiteral("readBy"), readBy } });
                         });
        QObject::connect(&timeline, &ChatTimeline::sendNotConfirmed,
                         [this](const QVariantMap &event) { events.append(event); });
    }
    // Waits for the disposal while the timeline and the event list are still alive, so that
    // whatever it sets off finds them. A test may have disposed already, so disposing twice has to
    // work.
    ~Client() { QCoro::waitFor(client.dispose()); }

    QList<QVariantMap> eventsOf(const QString &type) const
    {
        QList<QVariantMap> out;
        for (const QVariantMap &e : events)
            if (e.value(T) == type)
                out.append(e);
        return out;
    }
    // The frame carries no request id; the timeline gives it one before it is written, and that id
    // is what the answers refer to.
    void sendText(const QString &text)
    {
        timeline.send({ { T, QStringLiteral("send") },
                        { QStringLiteral("roomId"), client.roomId() },
                        { QStringLiteral("payload"),
                          QVariantMap { { QStringLiteral("kind"), QStringLiteral("text") },
                                        { QStringLiteral("text"), text } } } });
    }

    // The timeline is built on the client, so the client must be declared first: members are
    // destroyed in reverse, and the timeline is gone before the client it refers to.
    hub::HubClient client;
    ChatTimeline timeline;
    QList<QVariantMap> events;
};

class ClientWire : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        qputenv(quillmere::app::hub::kHubKeyEnv, "k3y");
    }
};

TEST_F(ClientWire, JoinsWithTheKeyThenAsksForMembers)
{
    Recorder hub;
    Client c(QStringLiteral("g1"));
    QCoro::waitFor(c.client.connect());
    ASSERT_TRUE(c.client.hasJoined());
    // Frames leave at once: a send is not held back until the hub acknowledged the frame before it.
    const QList<QTcpSocket *> transports = c.client.findChildren<QTcpSocket *>();
    // Having exactly one TCP socket among the client's children makes sure that the option below
    // is read from the connection in use.
    ASSERT_EQ(transports.size(), 1);
    EXPECT_EQ(transports.first()->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);
    // One request after the join and two repeats, all without delay under the fast timings.
    ASSERT_TRUE(spinUntil([&] { return hub.ofType(QStringLiteral("request_members")).size() == 3; }));
    EXPECT_EQ(hub.requests[0].rawHeader("X-Quillmere-Hub-Key"), QByteArray("k3y"));
    EXPECT_FALSE(hub.requests[0].hasRawHeader("Origin")) << "the hub refuses handshakes that carry an origin";
    // The order matters: the join comes before the first request for members, since the hub must
    // know the connection's room before it is asked about it.
    EXPECT_EQ(hub.received[0],
              (QVariantMap { { T, QStringLiteral("join") },
                             { QStringLiteral("roomId"), QStringLiteral("g1") },
                             { QStringLiteral("uid"), QStringLiteral("me") } }));
    EXPECT_EQ(hub.received[1],
              (QVariantMap { { T, QStringLiteral("request_members") },
                             { QStringLiteral("roomId"), QStringLiteral("g1") } }));
}

// A hub at the end of a plain blocking socket on a thread of its own, so the test sees what reaches it while
// the client's event loop does not run: the handshake's request, then how many bytes of frames came.
class BlockingHub {
public:
    // Binds to port 0 on the loopback address and reads the real port back before publishing it.
    // The thread starts last, when the socket already listens and all the members it uses are
    // built; a client may connect even before the thread reaches accept, since the system queues
    // it.
    BlockingHub()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr *>(&address), length), 0);
        EXPECT_EQ(::listen(m_listener, 1), 0);
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        qputenv(quillmere::app::hub::kPortEnv, QByteArray::number(ntohs(address.sin_port)));
        m_thread = std::thread([this] { serve(); });
    }
    // The shutdowns wake the thread from a blocking accept or recv so that the join can end. The
    // descriptors are closed only after that, because a closed number could be given to another
    // socket while the thread still uses it.
    ~BlockingHub()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_peer >= 0)
            ::shutdown(m_peer, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
        if (m_peer >= 0)
            ::close(m_peer);
    }

    // Waits (without running any event loop) until the handshake's request came, or 2 s.
    QByteArray waitForRequest()
    {
        // Returns at once if the request is already there, as the condition is checked before
        // waiting. After 2 s without one it returns an empty array, which the caller's check then
        // reports.
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(2), [this] { return !m_request.isEmpty(); });
        return m_request;
    }
    // Waits likewise until more than `bytes` bytes of frames came; what came.
    qint64 waitForFramesPast(qint64 bytes)
    {
        // The count must exceed the given number, so 0 asks for the first byte of any frame. The
        // result is the total so far, not what was added.
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(2), [&] { return m_frameBytes > bytes; });
        return m_frameBytes;
    }

private:
    // Serves a single connection: reads the request up to its blank line, answers the handshake,
    // then counts bytes until the other side closes or the destructor shuts the socket down.
    // Results go through the mutex, since the test's thread waits on them.
    void serve()
    {
        const int peer = ::accept(m_listener, nullptr, nullptr);
        if (peer < 0)
            return;
        m_peer = peer;
        QByteArray request;
        char buffer[4096];
        // TCP may deliver the request in pieces, so it is collected until the empty line that ends
        // the headers; an end or an error before that gives up without an answer.
        while (!request.contains("\r\n\r\n")) {
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            request.append(buffer, n);
        }
        QByteArray key;
        // The header's name is compared without regard to case, but the value is cut from the
        // original line, because base64 depends on case. Trimming also removes the carriage return
        // that splitting at the newline leaves.
        for (const QByteArray &line : request.split('\n'))
            if (line.toLower().startsWith("sec-websocket-key:"))
                key = line.mid(line.indexOf(':') + 1).trimmed();
        // The answer a WebSocket client demands: the SHA-1 of its key joined to the protocol's
        // fixed identifier, in base64. With any other value the client would refuse the connection
        // and no join would follow.
        const QByteArray accept
            = QCryptographicHash::hash(QByteArray(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"),
                                       QCryptographicHash::Sha1)
                  .toBase64();
        const QByteArray answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                  "Connection: Upgrade\r\nSec-WebSocket-Accept: "
            + accept + "\r\n\r\n";
        {
            std::lock_guard lock(m_mutex);
            m_request = request.left(request.indexOf("\r\n\r\n"));
            // Bytes behind the blank line already belong to frames and must be counted. If the
            // headers end at index 200 and 214 bytes came, 214 - 200 - 4 leaves 10.
            m_frameBytes = request.size() - request.indexOf("\r\n\r\n") - 4;
        }
        // Waiters are woken before the answer is sent, so waitForRequest tells only that the
        // request came, whatever becomes of the reply.
        m_changed.notify_all();
        ::send(peer, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
        for (;;) {
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            {
                std::lock_guard lock(m_mutex);
                // Only raw bytes are counted and no frame is decoded: a rise shows that the client
                // wrote something after the handshake, not what it was.
                m_frameBytes += n;
            }
            m_changed.notify_all();
        }
    }

    // -1 stands for no descriptor. For the peer the destructor tests this, as a client may never
    // have connected.
    int m_listener = -1;
    int m_peer = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    QByteArray m_request;
    qint64 m_frameBytes = 0;
};

// The hub is on the same machine: the handshake leaves as the client starts to connect, not at the event
// loop's first look at the socket (which a window's first paint may hold up).
TEST_F(ClientWire, TheHandshakeLeavesWithoutWaitingForTheEventLoop)
{
    BlockingHub hub;
    Client c(QStringLiteral("g1"));
    // A QCoro task runs at once up to its first real wait, so connect() has already begun when
    // this returns. It is kept and not awaited, because waiting for it would run the event loop.
    QCoro::Task<void> connecting = c.client.connect();
    // Blocks this thread on a condition variable, so no Qt event is handled meanwhile: a request
    // that arrives must have been written inside connect().
    EXPECT_TRUE(hub.waitForRequest().startsWith("GET ")) << "the handshake waited for the event loop";
    // From here on the event loop runs and lets the client take the hub's answer and join.
    QCoro::waitFor(connecting);
    ASSERT_TRUE(c.client.hasJoined());
    EXPECT_GT(hub.waitForFramesPast(0), 0) << "the join never came";
}

// A window in a process of its own takes the hub's prompt answer to the handshake during its connect: the
// join has left when the connect returns to the window's start, before its event loop ever runs.
TEST_F(ClientWire, AWindowThatMayWaitForTheHandshakeSendsItsJoinBeforeTheEventLoopRuns)
{
    BlockingHub hub;
    Client c(QStringLiteral("g1"));
    quillmere::app::hub::HubClient::Timings timings;
    // Allows connect() to block for up to 2 s for the hub's answer. With it the join can be
    // written in the same call; the test before this one leaves it unset and gets its join only
    // with the event loop.
    timings.handshakeWaitMs = 2000;
    c.client.setTimings(timings);
    QCoro::Task<void> connecting = c.client.connect();
    // No event loop has run since connect() was called, so the bytes counted here were written
    // before it returned.
    EXPECT_GT(hub.waitForFramesPast(0), 0) << "the join waited for the event loop";
    QCoro::waitFor(connecting);
    EXPECT_TRUE(c.client.hasJoined());
}

// A connect while another is under way (a window's own, after its start began one) makes no second
// connection.
TEST_F(ClientWire, AConnectWhileOneIsUnderWayMakesNoSecondConnection)
{
    Recorder hub;
    Client c(QStringLiteral("g1"));
    // Still under way when the second connect is called, since the event loop has not run in
    // between. The second call must finish as well and not hang on a connection it did not open.
    QCoro::Task<void> first = c.client.connect();
    QCoro::waitFor(c.client.connect());
    QCoro::waitFor(first);
    ASSERT_TRUE(c.client.hasJoined());
    // Waits for at least one join first, then compares exactly: a check for one alone could pass
    // or fail depending on what had arrived so far.
    ASSERT_TRUE(spinUntil([&] { return hub.ofType(QStringLiteral("join")).size() >= 1; }));
    EXPECT_EQ(hub.sockets.size(), 1);
    EXPECT_EQ(hub.ofType(QStringLiteral("join")).size(), 1);
}

TEST_F(ClientWire, RequestIdsNumberTextPictureAndFileSends)
{
    Recorder hub;
    Client c(QStringLiteral("g1"));
    QCoro::waitFor(c.client.connect());
    const auto sendKind = [&](const QString &kind, const QString &key) {
        c.timeline.send(
            { { T, QStringLiteral("send") },
              { QStringLiteral("roomId"), QStringLiteral("g1") },
              { QStringLiteral("payload"),
                QVariantMap { { QStringLiteral("kind"), kind }, { key, QStringLiteral("/tmp/a") } } } });
    };
    c.sendText(QStringLiteral("one"));
    sendKind(QStringLiteral("image_path"), QStringLiteral("imagePath"));
    sendKind(QStringLiteral("file_path"), QStringLiteral("filePath"));
    // The forward sits in the middle on purpose: the text after it shows whether it used up a
    // number.
    sendKind(QStringLiteral("forward"), QStringLiteral("text"));
    c.sendText(QStringLiteral("two"));
    ASSERT_TRUE(spinUntil([&] { return hub.ofType(QStringLiteral("send")).size() == 5; }));
    const QList<QVariantMap> sends = hub.ofType(QStringLiteral("send"));
    EXPECT_FALSE(sends[3].contains(QStringLiteral("requestId"))) << "a forward kind is not confirmed";
    QStringList lastParts;
    // Skips index 3, the forward, which has no id to take apart. The others read process id, time,
    // counter, joined by hyphens, for example 4242-1700000000000000-0.
    for (const int i : { 0, 1, 2, 4 }) {
        const QStringList parts
            = sends[i].value(QStringLiteral("requestId")).toString().split(QLatin1Char('-'));
        ASSERT_EQ(parts.size(), 3);
        EXPECT_EQ(parts[0], QString::number(QCoreApplication::applicationPid()));
        // The bound tells the unit: the present time is above 1.6e15 in microseconds but only
        // about 1.7e12 in milliseconds, so an id built from milliseconds would fail.
        EXPECT_GT(parts[1].toLongLong(), 1'600'000'000'000'000LL) << "microseconds since the epoch";
        lastParts << parts[2];
    }
    // The last text gets 3 and not 4, so only sends that await an answer take a number from the
    // counter.
    EXPECT_EQ(
        lastParts,
        (QStringList { QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3") }));
    // The recorder answers nothing, so the four numbered sends are still waiting; the forward was
    // never among them.
    EXPECT_EQ(c.timeline.waitingCount(), 4);
}

TEST_F(ClientWire, SendFailedTwiceAndALateAckReportOnce)
{
    // A refusal is reported once however often it comes; an answer that leaves the outcome unknown (or
    // says nothing of it, as an older hub's) keeps the text waiting, and the acknowledgement ends it
    // without a report.
    for (const bool refused : { true, false }) {
        SCOPED_TRACE(refused ? "refused" : "outcome unknown");
        Recorder hub;
        Client c(QStringLiteral("g1"));
        QCoro::waitFor(c.client.connect());
        c.sendText(QStringLiteral("x"));
        ASSERT_TRUE(spinUntil([&] { return !hub.ofType(QStringLiteral("send")).isEmpty(); }));
        const QString id
            = hub.ofType(QStringLiteral("send"))[0].value(QStringLiteral("requestId")).toString();
        QVariantMap failed { { T, QStringLiteral("send_failed") }, { QStringLiteral("requestId"), id } };
        // In the other round the key is left out altogether, so this also checks that a missing
        // "uncertain" is taken as an unknown outcome and not as a refusal.
        if (refused)
            failed.insert(QStringLiteral("uncertain"), false);
        hub.push(failed);
        hub.push(failed);
        hub.push({ { T, QStringLiteral("send_ack") }, { QStringLiteral("requestId"), id } });
        hub.push({ { T, QStringLiteral("theme") }, { QStringLiteral("mode"), QStringLiteral("dark") } });
        // Made after the frames were pushed, yet it misses none: they are delivered only when the
        // event loop runs, which first happens in the wait below.
        QSignalSpy themes(&c.client, &hub::HubClient::themeReceived);
        ASSERT_TRUE(themes.wait(5000)); // frames arrive in order: the three before the theme are handled
        const QList<QVariantMap> reports = c.eventsOf(QStringLiteral("send_not_confirmed"));
        ASSERT_EQ(reports.size(), refused ? 1 : 0);
        if (refused) {
            EXPECT_EQ(reports[0].value(QStringLiteral("uncertain")), QVariant(false));
            // The window learns which send it was.
            EXPECT_EQ(reports[0].value(QStringLiteral("requestId")), QVariant(id));
        }
        // The acknowledgement is handed to the window in both rounds, even after a refusal has
        // already ended the send.
        ASSERT_EQ(c.eventsOf(QStringLiteral("send_ack")).size(), 1);
        EXPECT_EQ(c.eventsOf(QStringLiteral("send_ack"))[0].value(QStringLiteral("requestId")), QVariant(id));
        EXPECT_EQ(c.timeline.waitingCount(), 0);
        EXPECT_TRUE(c.timeline.localRows().isEmpty()) << "the acknowledgement ends whatever row it had";
    }
}

TEST_F(ClientWire, ASendNamedByTheWindowKeepsItsRequestIdAndIsTimedAgain)
{
    Recorder hub;
    Client c(QStringLiteral("g1"));
    QCoro::waitFor(c.client.connect());
    // The window takes the id from the client beforehand, so that it can name the same send again.
    // The timeline must keep an id it finds in the frame and not replace it with a new one.
    const QString id = c.client.nextRequestId();
    const QVariantMap frame { { T, QStringLiteral("send") },
                              { QStringLiteral("roomId"), QStringLiteral("g1") },
                              { QStringLiteral("requestId"), id },
                              { QStringLiteral("payload"),
                                QVariantMap { { QStringLiteral("kind"), QStringLiteral("text") },
                                              { QStringLiteral("text"), QStringLiteral("x") } } } };
    c.timeline.send(frame);
    c.timeline.send(frame); // sent again before any answer: still one send waiting
    ASSERT_TRUE(spinUntil([&] { return hub.ofType(QStringLiteral("send")).size() == 2; }));
    for (const QVariantMap &sent : hub.ofType(QStringLiteral("send")))
        EXPECT_EQ(sent.value(QStringLiteral("requestId")), QVariant(id));
    // Both frames were written but share an id, so they make one entry, and the single
    // acknowledgement below clears it. An entry per frame would leave one behind to be reported
    // later.
    EXPECT_EQ(c.timeline.waitingCount(), 1);
    hub.push({ { T, QStringLiteral("send_ack") }, { QStringLiteral("requestId"), id } });
    ASSERT_TRUE(spinUntil([&] { return c.timeline.waitingCount() == 0; }));
    EXPECT_TRUE(c.eventsOf(QStringLiteral("send_not_confirmed")).isEmpty());
}

TEST_F(ClientWire, MarkReadSkipsOwnReadAndPathIds)
{
    // The same three messages are used in a group and in a one-to-one room, told apart by the
    // "dm_" prefix. Each is unfit for another reason: sent by this user, already read by this
    // user, or with a slash in its id, which would make it a path.
    for (const QString &room : { QStringLiteral("g1"), QStringLiteral("dm_a_me") }) {
        SCOPED_TRACE(room.toStdString());
        Recorder hub;
        Client c(room);
        QCoro::waitFor(c.client.connect());
        hub.push({ { T, QStringLiteral("history") },
                   { QStringLiteral("messages"),
                     QVariantList {
                         QVariantMap { { QStringLiteral("id"), QStringLiteral("mine") },
                                       { QStringLiteral("senderUid"), QStringLiteral("me") } },
                         QVariantMap { { QStringLiteral("id"), QStringLiteral("seen") },
                                       { QStringLiteral("senderUid"), QStringLiteral("x") },
                                       { QStringLiteral("readBy"), QVariantList { QStringLiteral("me") } } },
                         QVariantMap { { QStringLiteral("id"), QStringLiteral("a/b") },
                                       { QStringLiteral("senderUid"), QStringLiteral("x") } } } } });
        QSignalSpy changed(&c.timeline, &ChatTimeline::conversationChanged);
        ASSERT_TRUE(changed.wait(5000));
        // The timeline picks the ids and the client decides whether to write. With nothing to
        // mark, a group writes no frame at all, while a one-to-one room writes one with an empty
        // list.
        c.client.markRead(c.timeline.unreadIds(c.client.effectiveUid()));
        c.client.requestMembers(); // a frame that is always written, to know the mark_read had its chance
        // Three requests come from the connect and the fourth is the one made just above. Frames
        // keep their order, so once four are here, a mark_read written before it must have come
        // too.
        ASSERT_TRUE(spinUntil([&] { return hub.ofType(QStringLiteral("request_members")).size() >= 4; }));
        const QList<QVariantMap> marks = hub.ofType(QStringLiteral("mark_read"));
        if (room.startsWith(QLatin1String("dm_"))) {
            ASSERT_EQ(marks.size(), 1) << "a one-to-one room resets its unread state even with nothing new";
            EXPECT_TRUE(marks[0].value(QStringLiteral("messageIds")).toList().isEmpty());
        } else {
            EXPECT_TRUE(marks.isEmpty());
        }
    }
}

TEST_F(ClientWire, LeaveWithoutAnswerEndsAfterTheLeaveTimeOut)
{
    Client never(QStringLiteral("g1"));
    QCoro::waitFor(never.client.leaveRoom()); // never connected: returns at once
    Recorder hub;
    Client c(QStringLiteral("g1"));
    QCoro::waitFor(c.client.connect());
    // The recorder never acknowledges, so this returns only because the leave wait of 50 ms runs
    // out. The leave frame must have gone out all the same.
    QCoro::waitFor(c.client.leaveRoom());
    EXPECT_EQ(hub.ofType(QStringLiteral("leave_room")).size(), 1);
}

// ---- incoming frames, as a table ----

struct IncomingCase {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters,
    // digits and underscores.
    const char *name;
    QString room;
    QList<QVariantMap> frames;
    // The two lists are the recorded calls of the signals, one inner list of arguments per
    // emission, so mutes[0][0] is the first argument of the first call.
    std::function<void(Client &, const QList<QList<QVariant>> &kicked, const QList<QList<QVariant>> &mutes)>
        check;
};

class Incoming : public ClientWire, public ::testing::WithParamInterface<IncomingCase> { };

TEST_P(Incoming, Dispatch)
{
    const IncomingCase &c = GetParam();
    Recorder hub;
    Client client(c.room);
    // The spies are in place before the connect, so nothing sent by the hub can slip past them.
    QSignalSpy kicked(&client.client, &hub::HubClient::kicked);
    QSignalSpy mutes(&client.client, &hub::HubClient::roomMuteReceived);
    QSignalSpy themes(&client.client, &hub::HubClient::themeReceived);
    QCoro::waitFor(client.client.connect());
    for (const QVariantMap &f : c.frames)
        hub.push(f);
    // A closing theme frame marks the end: everything before it has been dispatched.
    hub.push({ { T, QStringLiteral("theme") }, { QStringLiteral("mode"), QStringLiteral("light") } });
    // The second condition is for the force_close case: the client drops the connection before the
    // closing theme frame is handled, and waiting for the theme alone would run until the limit.
    // Each check then judges what has come.
    spinUntil([&] { return !themes.isEmpty() || !client.client.isConnected(); });
    c.check(client, kicked, mutes);
}

const IncomingCase kIncoming[] = {
    { "BannedGoesToTheKickedStream",
      "g1",
      { { { T, "join_denied" }, { "reason", "banned" } } },
      [](Client &c, const auto &kicked, const auto &) {
          EXPECT_EQ(kicked.size(), 1);
          // The ban is reported only through the kicked signal. Handed on as a frame too, the
          // window would be told twice.
          EXPECT_TRUE(c.eventsOf("join_denied").isEmpty());
      } },
    { "PresenceFailureGoesToTheWindow",
      "g1",
      { { { T, "join_denied" }, { "reason", "presence_failed" } } },
      [](Client &c, const auto &kicked, const auto &) {
          EXPECT_TRUE(kicked.isEmpty());
          EXPECT_EQ(c.eventsOf("join_denied").size(), 1);
      } },
    { "MembersWithoutListsEmptyTheMembers",
      "g1",
      { { { T, "members" }, { "uids", QVariantList { "a", "b" } } }, { { T, "members" } } },
      [](Client &c, const auto &, const auto &) { EXPECT_TRUE(c.client.members().isEmpty()); } },
    { "MembersFromUidsOnlyHaveNoNames",
      "g1",
      { { { T, "members" }, { "uids", QVariantList { "a", 7 } } } },
      [](Client &c, const auto &, const auto &) {
          // Values that are not text are turned into text and not dropped: the number 7 becomes
          // the uid "7". Names stay empty, as the frame has none.
          EXPECT_EQ(c.client.members(), (QList<data::ChatMemberLite> { { .uid = "a" }, { .uid = "7" } }));
      } },
    { "MuteStateIsRebuiltWithErrorAlwaysPresent",
      "g1",
      { { { T, "room_popup_updated" }, { "roomId", "g1" }, { "popupMuted", true } } },
      [](Client &, const auto &, const auto &mutes) {
          ASSERT_EQ(mutes.size(), 1);
          // The frame had no "error"; the client adds it as false, so a receiver can read the key
          // without first checking that it is there.
          EXPECT_EQ(mutes[0][0].toMap(),
                    (QVariantMap { { "roomId", "g1" }, { "popupMuted", true }, { "error", false } }));
      } },
    { "ReadUpdateOfAnotherRoomIsIgnored",
      "g1",
      { { { T, "message" }, { "id", "m" }, { "createdAt", 1 } },
        { { T, "message_read_updated" },
          { "roomId", "g2" },
          { "id", "m" },
          { "readBy", QVariantList { "x" } } } },
      [](Client &c, const auto &, const auto &) {
          EXPECT_TRUE(c.eventsOf("message_read_updated").isEmpty());
          // The update named message "m", which exists here, but room g2. Matching by message id
          // alone would have added a reader to the wrong room's message.
          EXPECT_FALSE(c.timeline.messages()[0].toMap().contains("readBy"));
      } },
    { "ReadUpdateReachesTheWindowWithAllReaders",
      "g1",
      { { { T, "message" }, { "id", "m" }, { "createdAt", 1 }, { "readBy", QVariantList { "a" } } },
        { { T, "message_read_updated" },
          { "roomId", "g1" },
          { "id", "m" },
          { "readBy", QVariantList { "b" } } } },
      [](Client &c, const auto &, const auto &) {
          ASSERT_EQ(c.eventsOf("message_read_updated").size(), 1);
          // The readers of the update first, then those the message had.
          EXPECT_EQ(c.timeline.messages()[0].toMap().value("readBy").toStringList(),
                    (QStringList { "b", "a" }));
      } },
    { "UnknownFramesGoToTheWindow",
      "g1",
      { { { T, "mark_read_ack" }, { "roomId", "g1" } }, { { T, "whatever" } } },
      [](Client &c, const auto &, const auto &) {
          EXPECT_EQ(c.eventsOf("mark_read_ack").size(), 1);
          EXPECT_EQ(c.eventsOf("whatever").size(), 1);
      } },
    { "ForceCloseOfThisUserClosesTheConnection",
      "g1",
      { { { T, "force_close" }, { "roomId", "g1" }, { "targetUid", "me" } } },
      [](Client &c, const auto &, const auto &) {
          // The connection is closed and the frame is used up: the window sees the closing, not
          // the request for it.
          EXPECT_FALSE(c.client.isConnected());
          EXPECT_TRUE(c.eventsOf("force_close").isEmpty());
      } },
    { "ForceCloseOfAnotherUserChangesNothing",
      "g1",
      { { { T, "force_close" }, { "roomId", "g1" }, { "targetUid", "other" } } },
      [](Client &c, const auto &, const auto &) { EXPECT_TRUE(c.client.isConnected()); } },
    { "NoteWindowIgnoresForceClose",
      "note",
      { { { T, "force_close" }, { "roomId", "note" }, { "targetUid", "me" } } },
      [](Client &c, const auto &, const auto &) { EXPECT_TRUE(c.client.isConnected()); } },
    { "AnUploadsFramesAreOneRowUnderItsIdAndNotAnEvent",
      "g1",
      { { { T, "file" }, { "id", "f" }, { "kind", "file" }, { "isUploading", true }, { "createdAt", 1 } },
        { { T, "file" },
          { "id", "f" },
          { "kind", "file" },
          { "isUploading", false },
          { "fileUrl", "http://u/f" } },
        { { T, "file" }, { "kind", "file" }, { "isUploading", true } } },
      [](Client &c, const auto &, const auto &) {
          // Upload frames reach the timeline but are kept out of the window's events. The two
          // frames with the id "f" end in one row that has the later frame's address.
          EXPECT_TRUE(c.eventsOf("file").isEmpty());
          ASSERT_EQ(c.timeline.messages().size(), 1) << "an upload without an id names no message";
          EXPECT_EQ(c.timeline.messages()[0].toMap().value("fileUrl"), QVariant("http://u/f"));
      } },
    { "UndecodableFramesAreDropped",
      "g1",
      { { { T, "rooms_list" }, { "rooms", QVariantList { "not a map" } } },
        { { T, "message" }, { "id", "ok" } } },
      [](Client &c, const auto &, const auto &) { EXPECT_EQ(c.timeline.messages().size(), 1); } },
};

INSTANTIATE_TEST_SUITE_P(Frames, Incoming, ::testing::ValuesIn(kIncoming),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClientWire, ThemeIsMatchedExactly)
{
    Recorder hub;
    Client c(QStringLiteral("g1"));
    QStringList applied;
    // The sink gets the mode as the client understood it. "DARK" is not "dark" and becomes
    // "system", as does a frame without a mode, so three frames give system, dark, system.
    c.client.setThemeSink([&](const QString &mode) { applied << mode; });
    QCoro::waitFor(c.client.connect());
    QSignalSpy themes(&c.client, &hub::HubClient::themeReceived);
    hub.push({ { T, QStringLiteral("theme") }, { QStringLiteral("mode"), QStringLiteral("DARK") } });
    hub.push({ { T, QStringLiteral("theme") }, { QStringLiteral("mode"), QStringLiteral("dark") } });
    hub.push({ { T, QStringLiteral("theme") } });
    // Counting the signal shows that the two unusable modes are still delivered, as "system", and
    // not silently dropped.
    ASSERT_TRUE(spinUntil([&] { return themes.size() == 3; }));
    EXPECT_EQ(applied,
              (QStringList { QStringLiteral("system"), QStringLiteral("dark"), QStringLiteral("system") }));
}

// ---- against the real hub ----

class ClientAndHub : public HubFixture {
protected:
    // The base class starts the hub first, because its port is known only then. Clients made in
    // the tests find it through the environment.
    void SetUp() override
    {
        HubFixture::SetUp();
        qputenv(quillmere::app::hub::kPortEnv, QByteArray::number(hub->port()));
    }
};

struct OutcomeCase {
    const char *name;
    // What becomes of the send at the hub. Fails and FailsUncertainly both throw, and differ only
    // in the error's type: a StateError is a refusal, a TimeoutException leaves open whether the
    // message was stored.
    enum class Hub { Acks, Fails, FailsUncertainly, NeverAnswers, Absent, GoesAway } hub;
    bool disposeWhilePending;
    int reports; // "send_not_confirmed" events
    // Compared only when exactly one report is expected; in the rows with no report its value has
    // no effect.
    bool uncertain;
    const char *reason = ""; // the report's reason
};

class SendOutcome : public ClientAndHub, public ::testing::WithParamInterface<OutcomeCase> { };

TEST_P(SendOutcome, ExactlyOneOutcome)
{
    const OutcomeCase &c = GetParam();
    QTimer never; // a gate that never opens: the commit waits for ever
    switch (c.hub) {
    case OutcomeCase::Hub::Fails:
        services->onSendMessage = [](QString, QVariantMap) -> QCoro::Task<void> {
            // The co_return behind the throw makes this a coroutine, so the hub meets the error
            // when it awaits the send and not when it calls it.
            throw quillmere::app::hub::HubError(QStringLiteral("StateError"),
                                                QStringLiteral("upload failed"));
            co_return;
        };
        break;
    case OutcomeCase::Hub::FailsUncertainly:
        services->onSendMessage = [](QString, QVariantMap) -> QCoro::Task<void> {
            throw quillmere::app::hub::HubError(QStringLiteral("TimeoutException"),
                                                QStringLiteral("no answer from the cloud"));
            co_return;
        };
        break;
    case OutcomeCase::Hub::NeverAnswers:
    case OutcomeCase::Hub::GoesAway:
        services->onSendMessage = [&never](QString, QVariantMap) -> QCoro::Task<void> {
            co_await qCoro(&never, &QTimer::timeout);
        };
        break;
    default:
        break;
    }
    if (c.hub == OutcomeCase::Hub::Absent)
        qputenv(quillmere::app::hub::kPortEnv, QByteArray::number(1)); // nothing listens there
    Client client(QStringLiteral("g1"));
    // Returns without throwing even when no hub listens, so the send that follows is made on a
    // client without a connection and is refused with "not_connected".
    QCoro::waitFor(client.client.connect());
    client.sendText(QStringLiteral("hello"));
    if (c.hub == OutcomeCase::Hub::GoesAway) {
        // The hub must have taken up the room's connection before it is destroyed, or the case
        // could turn into one where the client never joined.
        ASSERT_TRUE(spinUntil([&] { return hub->roomConnections(QStringLiteral("g1")).size() == 1; }));
        peers.clear();
        hub.reset();
    }
    if (c.disposeWhilePending) {
        // Disposing drops the waiting send without a report: the window that would show it is
        // going away. The Client's destructor disposes once more afterwards.
        QCoro::waitFor(client.client.dispose());
        EXPECT_EQ(client.timeline.waitingCount(), 0);
    } else {
        EXPECT_TRUE(spinUntil([&] { return client.timeline.waitingCount() == 0; }));
    }
    // Whatever else might still arrive is handled before a frame that follows it on the same connection.
    QCoreApplication::processEvents();
    const QList<QVariantMap> reports = client.eventsOf(QStringLiteral("send_not_confirmed"));
    // Checked after the waiting entry is gone, so both faults would show: a send that ended
    // without its report and one that was reported twice.
    ASSERT_EQ(reports.size(), c.reports);
    if (c.reports == 1) {
        EXPECT_EQ(reports[0].value(QStringLiteral("uncertain")).toBool(), c.uncertain);
        EXPECT_EQ(reports[0].value(QStringLiteral("roomId")), QVariant(QStringLiteral("g1")));
        EXPECT_EQ(reports[0].value(QStringLiteral("reason")).toString(), QLatin1String(c.reason));
    }
}

// The uncertain rows end through the timer, so their reason is "timeout" whatever the hub
// answered. A refusal gives the type of the hub's error as its reason, and a missing connection is
// certain, since nothing was written.
INSTANTIATE_TEST_SUITE_P(
    Sends, SendOutcome,
    ::testing::Values(
        OutcomeCase { "Acknowledged", OutcomeCase::Hub::Acks, false, 0, false },
        // A refusal ends the send at once; an answer that leaves the outcome unknown keeps it pending until
        // its time is up.
        OutcomeCase { "RefusedByTheHub", OutcomeCase::Hub::Fails, false, 1, false, "StateError" },
        OutcomeCase { "UnknownToTheHub", OutcomeCase::Hub::FailsUncertainly, false, 1, true, "timeout" },
        OutcomeCase { "TimedOut", OutcomeCase::Hub::NeverAnswers, false, 1, true, "timeout" },
        OutcomeCase { "HubNotRunning", OutcomeCase::Hub::Absent, false, 1, false, "not_connected" },
        OutcomeCase { "HubWentAwayWhilePending", OutcomeCase::Hub::GoesAway, false, 1, true, "timeout" },
        OutcomeCase { "WindowClosedWhilePending", OutcomeCase::Hub::NeverAnswers, true, 0, false }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClientAndHub, ConnectsAgainAndJoinsAgainAfterTheConnectionEnded)
{
    Client client(QStringLiteral("g1"));
    QCoro::waitFor(client.client.connect());
    ASSERT_TRUE(spinUntil([&] { return hub->roomConnections(QStringLiteral("g1")).size() == 1; }));
    QWebSocket *first = hub->roomConnections(QStringLiteral("g1"))[0];

    QCoro::waitFor(client.client.leaveRoom()); // the hub acknowledges and closes the connection
    ASSERT_TRUE(spinUntil([&] { return !client.client.isConnected(); }));
    // The client and the hub notice the end separately. Without waiting for the hub too, the old
    // connection could still be listed when the new one is counted.
    ASSERT_TRUE(spinUntil([&] { return hub->latestConnectionOf(QStringLiteral("me")) == nullptr; }));

    QCoro::waitFor(client.client.connect());
    ASSERT_TRUE(client.client.isConnected());
    ASSERT_TRUE(spinUntil([&] { return hub->roomConnections(QStringLiteral("g1")).size() == 1; }));
    QWebSocket *second = hub->roomConnections(QStringLiteral("g1"))[0];
    // The hub must have replaced its entry for this user: messages meant for "me" would otherwise
    // go to a connection that has ended.
    EXPECT_EQ(hub->latestConnectionOf(QStringLiteral("me")), second);
    Q_UNUSED(first);

    // A later join re-binds the same connection.
    client.client.joinRoom(QStringLiteral("main"), QStringLiteral("me"));
    // The very socket that was in g1 is now found in "main", so changing rooms needs no new
    // handshake.
    ASSERT_TRUE(spinUntil([&] { return hub->roomConnections(QStringLiteral("main")).contains(second); }));
}

TEST_F(ClientAndHub, AClientDestroyedWithoutDisposeStillEndsItsConnection)
{
    // The counter and the timer stand outside the inner block, because the handlers and the hub's
    // waiting send may touch them after the client is gone.
    int eventsAfter = 0;
    QTimer never; // the commit waits for ever
    {
        // Uses a bare HubClient, since the Client helper disposes in its destructor and would hide
        // what is tested here.
        hub::HubClient client(QStringLiteral("me"), QStringLiteral("g1"));
        client.setTimings(fastTimings());
        ChatTimeline timeline(client, QStringLiteral("me"));
        timeline.setTimings({ kSendConfirmMs });
        QCoro::waitFor(client.connect());
        ASSERT_TRUE(spinUntil([&] { return hub->roomConnections(QStringLiteral("g1")).size() == 1; }));
        // A send still waiting for its acknowledgement; its timer must not outlive the client.
        services->onSendMessage = [&never](QString, QVariantMap) -> QCoro::Task<void> {
            co_await qCoro(&never, &QTimer::timeout);
        };
        timeline.send({ { T, QStringLiteral("send") },
                        { QStringLiteral("roomId"), QStringLiteral("g1") },
                        { QStringLiteral("payload"),
                          QVariantMap { { QStringLiteral("kind"), QStringLiteral("text") },
                                        { QStringLiteral("text"), QStringLiteral("hi") } } } });
        // Makes sure there is something to leave behind: without a waiting send, the count of 0
        // events at the end would prove nothing.
        ASSERT_EQ(timeline.waitingCount(), 1);
        // Connected only now, so frames from the join are not counted and anything but 0 comes
        // from the destruction or later.
        QObject::connect(&client, &hub::HubClient::frameReceived, [&eventsAfter] { ++eventsAfter; });
        QObject::connect(&timeline, &ChatTimeline::sendNotConfirmed, [&eventsAfter] { ++eventsAfter; });
    }
    // Waiting here also runs the event loop after the client's end, which gives a left-over
    // handler the chance to fire and be counted.
    EXPECT_TRUE(spinUntil([&] { return hub->roomConnections(QStringLiteral("g1")).isEmpty(); }))
        << "the hub learns that the window is gone";
    EXPECT_EQ(hub->latestConnectionOf(QStringLiteral("me")), nullptr);
    EXPECT_EQ(eventsAfter, 0);
}

TEST_F(ClientAndHub, MessagesFromTheHubMergeIntoTheList)
{
    Client client(QStringLiteral("g1"));
    // Set before the connect, because the hub loads the room's page when the client joins, and
    // that page is how "old" gets into the timeline.
    services->groupPageResult = { QVariantMap { { QStringLiteral("id"), QStringLiteral("old") },
                                                { QStringLiteral("createdAt"), 5 },
                                                { QStringLiteral("senderUid"), QStringLiteral("x") },
                                                { QStringLiteral("text"), QStringLiteral("a") } } };
    QSignalSpy changed(&client.timeline, &ChatTimeline::conversationChanged);
    QCoro::waitFor(client.client.connect());
    ASSERT_TRUE(spinUntil([&] { return client.timeline.messages().size() == 1; }));
    hub->broadcastMessage(QStringLiteral("g1"),
                          quillmere::app::data::ChatMessage::fromMap(
                              QVariantMap { { QStringLiteral("id"), QStringLiteral("new") },
                                            { QStringLiteral("createdAt"), 9 },
                                            { QStringLiteral("senderUid"), QStringLiteral("x") },
                                            { QStringLiteral("text"), QStringLiteral("b") } }));
    ASSERT_TRUE(spinUntil([&] { return client.timeline.messages().size() == 2; }));
    // The key is createdAt padded with zeros to 16 digits, then the id. The padding makes text
    // order agree with time order: unpadded, "10" would sort before "9". Here 9 follows 5, so
    // "new" is the second row.
    EXPECT_EQ(client.timeline.messages()[1].toMap().value(QStringLiteral("_historySortKey")),
              QVariant(QStringLiteral("0000000000000009_new")));
}

struct FailureCase {
    const char *name;
    // The uid the client is made with; the row with only blanks has no usable one.
    QString uid;
    enum class Hub { Absent, WrongKey, Running } hub;
    QString reason;
};

class ConnectFailure : public ClientAndHub, public ::testing::WithParamInterface<FailureCase> { };

TEST_P(ConnectFailure, IsReportedToTheWindow)
{
    const FailureCase &c = GetParam();
    // Kept to be put back after the attempt: the environment belongs to the whole process, and a
    // wrong key left in it would reach later tests.
    const QByteArray key = qgetenv(quillmere::app::hub::kHubKeyEnv);
    if (c.hub == FailureCase::Hub::Absent)
        qputenv(quillmere::app::hub::kPortEnv, QByteArray::number(1));
    else if (c.hub == FailureCase::Hub::WrongKey)
        qputenv(quillmere::app::hub::kHubKeyEnv, "not-the-key");
    Client client(QStringLiteral("g1"), c.uid);
    // Made before the connect, since the failure may be signalled before connect() returns.
    QSignalSpy failed(&client.client, &hub::HubClient::connectFailed);
    QCoro::waitFor(client.client.connect());
    qputenv(quillmere::app::hub::kHubKeyEnv, key);
    ASSERT_TRUE(spinUntil([&] { return !failed.isEmpty(); }));
    EXPECT_EQ(failed[0][0].toString(), c.reason);
    // The failure arrives twice by design, once as a signal and once as a frame among the window's
    // events, each a single time and with the same reason.
    ASSERT_EQ(client.eventsOf(QStringLiteral("connect_failed")).size(), 1);
    EXPECT_EQ(client.eventsOf(QStringLiteral("connect_failed"))[0].value(QStringLiteral("reason")),
              QVariant(c.reason));
    EXPECT_FALSE(client.client.hasJoined());
}

// In the last row the hub runs and the key is right, so a blank uid alone is enough to fail: no
// signed-in source is set that could fill it in.
INSTANTIATE_TEST_SUITE_P(
    Connect, ConnectFailure,
    ::testing::Values(FailureCase { "HubNotRunning", QStringLiteral("me"), FailureCase::Hub::Absent,
                                    QStringLiteral("unreachable") },
                      FailureCase { "WrongKey", QStringLiteral("me"), FailureCase::Hub::WrongKey,
                                    QStringLiteral("refused") },
                      FailureCase { "NoUidToJoinWith", QStringLiteral("  "), FailureCase::Hub::Running,
                                    QStringLiteral("no_uid") }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClientAndHub, BlankUidJoinsAsTheSignedInAccount)
{
    Client client(QStringLiteral("main"), QStringLiteral("  "));
    // Supplies the uid when the client's own is blank. It must be set before the connect, which
    // otherwise ends with "no_uid" as in the table above.
    client.client.setSignedInUidSource([] { return QStringLiteral("me"); });
    QCoro::waitFor(client.client.connect());
    EXPECT_TRUE(client.client.hasJoined());
    EXPECT_TRUE(spinUntil([&] { return hub->roomConnections(QStringLiteral("main")).size() == 1; }));
}

} // namespace
