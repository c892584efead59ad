// The main process's hub under the bad paths a person meets: connections that never say hello, a room
// flooded by the other user, and the cloud server going away and coming back during a conversation.
// Everything runs for real: the cloud server, each user's main process (the program itself) with its hub,
// and the users' chat windows over hub clients.
#include "tests/e2e/two_machines.h"

#include "app/features/chat/composer/composer_send.h"
#include "app/features/chat/message_list/message_row.h"
#include "channel/native_methods.h"

#include <QElapsedTimer>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <vector>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

QString textOf(const QVariantMap &m, const char *key)
{
    return m.value(QString::fromLatin1(key)).toString();
}

// The shown message of `uid` with this text, if the list shows it.
std::optional<QVariantMap> shownText(const app::chat::MessageList &list, const QString &uid,
                                     const QString &text)
{
    for (const QVariantMap &m : list.shownMessages())
        if (textOf(m, "senderUid") == uid && textOf(m, "text") == text)
            return m;
    return std::nullopt;
}

int countText(const app::chat::MessageList &list, const QString &text)
{
    int n = 0;
    for (const QVariantMap &m : list.shownMessages())
        n += textOf(m, "text") == text ? 1 : 0;
    return n;
}

// The resident and the peak resident memory of a process, in kB (VmRSS, VmHWM).
std::pair<qint64, qint64> memoryOf(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    qint64 rss = -1;
    qint64 peak = -1;
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            const QList<QByteArray> parts = line.simplified().split(' ');
            if (parts.size() >= 2 && parts[0] == "VmRSS:")
                rss = parts[1].toLongLong();
            if (parts.size() >= 2 && parts[0] == "VmHWM:")
                peak = parts[1].toLongLong();
        }
    }
    return { rss, peak };
}

// A text message as the other user's program stores it (Part of the room's messages collection).
cloud::MapFieldValue storedText(const QString &senderUid, const QString &text)
{
    cloud::MapFieldValue m;
    m.insert(QStringLiteral("senderUid"), senderUid);
    m.insert(QStringLiteral("senderNickname"), QStringLiteral("홍수"));
    m.insert(QStringLiteral("senderAvatarUrl"), QString());
    m.insert(QStringLiteral("kind"), QStringLiteral("text"));
    m.insert(QStringLiteral("type"), QStringLiteral("text"));
    m.insert(QStringLiteral("text"), text);
    m.insert(QStringLiteral("readBy"), cloud::Value::array({ cloud::Value::string(senderUid) }));
    m.insert(QStringLiteral("createdAt"), cloud::FieldValue::serverTimestamp());
    return m;
}

// Another documents client with the server's service token: its writes queue apart from admin()'s.
std::unique_ptr<cloud::Firestore> serviceClient(const CloudTestServer &server)
{
    server::TokenService tokens(server.project(), server.dataDir() + QStringLiteral("/token.key"));
    tokens.open();
    const QString token = tokens.mint(QStringLiteral("e2e-flood"), serviceClaims());
    cloud::FirestoreSettings settings;
    settings.endpoint = QUrl(server.base());
    settings.projectId = server.project();
    return std::make_unique<cloud::Firestore>(settings,
                                              [token]() -> QCoro::Task<QString> { co_return token; });
}

// A second chat window of one user, for another room, over its own client of that user's hub.
struct ExtraWindow {
    bool open(UserMachine &machine, const QString &roomId, QString *why)
    {
        client = std::make_unique<app::hub::HubClient>(machine.uid, roomId);
        client->setHubPort(machine.hubPort);
        app::ChatRoomContext context;
        context.client = client.get();
        context.network = &machine.network;
        context.endProcess = [](int) { changed(); };
        window = std::make_unique<app::ChatRoomWindow>(std::move(context), roomId, QStringLiteral("다른 방"),
                                                       machine.uid);
        list = new app::chat::MessageList;
        window->attachMessageList(list);
        window->move(860, 0);
        window->resize(420, 760);
        window->show();
        qputenv(app::hub::kHubKeyEnv, machine.hubKey);
        window->start();
        QObject::connect(&window->timeline(), &app::ChatTimeline::rowsInserted, [] { changed(); });
        QObject::connect(&window->timeline(), &app::ChatTimeline::rowsChanged, [] { changed(); });
        QObject::connect(client.get(), &app::hub::HubClient::membersChanged, [] { changed(); });
        const QString uid = machine.uid;
        const bool joined = waitFor([&] { return window->state().hasMember(uid); }, 60000);
        qunsetenv(app::hub::kHubKeyEnv);
        if (!joined)
            *why = QStringLiteral("the second window of %1 did not join").arg(machine.name);
        return joined;
    }
    ~ExtraWindow()
    {
        if (client && !client->isDisposed())
            finish(client->dispose(), nullptr, 5000);
    }
    std::unique_ptr<app::hub::HubClient> client;
    std::unique_ptr<app::ChatRoomWindow> window;
    app::chat::MessageList *list = nullptr;
};

// 1,100 TCP connections that never send a WebSocket handshake, against a main process that has the usual
// 1,024 descriptors: the hub drops them and a window joins afterwards.
TEST(HubResilience, SilentConnectionsAreDroppedAndAWindowThenJoins)
{
    TwoMachines machines;
    machines.a.descriptorLimit = 1024;
    QString why;
    ASSERT_TRUE(machines.start(&why, TwoMachines::Windows::Neither)) << why.toStdString();

    constexpr int kSilent = 1100;
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    int ended = 0;
    int everConnected = 0;
    for (int i = 0; i < kSilent; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        QObject::connect(socket.get(), &QTcpSocket::connected, [&everConnected] {
            ++everConnected;
            changed();
        });
        QObject::connect(socket.get(), &QTcpSocket::stateChanged, [&ended](QAbstractSocket::SocketState s) {
            if (s == QAbstractSocket::UnconnectedState) {
                ++ended;
                changed();
            }
        });
        socket->connectToHost(QHostAddress::LocalHost, machines.a.hubPort);
        silent.push_back(std::move(socket));
    }
    // Every one of them is let go by the hub, none of them ever having said a word.
    ASSERT_TRUE(waitFor([&] { return ended == kSilent; }, 120000))
        << ended << " of " << kSilent << " ended, " << everConnected << " connected";
    EXPECT_EQ(everConnected, kSilent);
    ASSERT_TRUE(machines.a.running());

    ASSERT_TRUE(machines.a.openWindow(machines.roomId, machines.b.name, TwoMachines::kWindowOfA, &why))
        << why.toStdString();
}

// A window of the flooded room, as lean as a window's connection gets: it joins and takes every frame,
// counting the messages, so what is measured is the main process and not a window drawing 20,000 rows
// in this process beside the other room's window.
struct CountingWindow {
    bool open(const UserMachine &machine, const QString &roomId)
    {
        QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(machine.hubPort)));
        request.setRawHeader(app::hub::kHubKeyHeader, machine.hubKey);
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
            messages += text.startsWith(QLatin1String("{\"type\":\"message\"")) ? 1 : 0;
            joined = joined || text.startsWith(QLatin1String("{\"type\":\"members\""));
            changed();
        });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] {
            closed = true;
            changed();
        });
        QObject::connect(&socket, &QWebSocket::connected, [this, roomId, uid = machine.uid] {
            socket.sendTextMessage(app::hub::encodeFrame({ { QStringLiteral("type"), QStringLiteral("join") },
                                                           { QStringLiteral("roomId"), roomId },
                                                           { QStringLiteral("uid"), uid } }));
        });
        socket.open(request);
        return waitFor([this] { return joined || closed; }, 60000) && joined;
    }
    QWebSocket socket;
    int messages = 0;
    bool joined = false;
    bool closed = false;
};

// The other user writes 20,000 messages into the open one-to-one room: the main process stays within a
// bound and a message of another room still reaches its window within seconds.
TEST(HubResilience, AFloodedRoomNeverDeafensTheOthers)
{
    TwoMachines machines;
    QString why;
    ASSERT_TRUE(machines.start(&why, TwoMachines::Windows::Neither)) << why.toStdString();
    UserMachine &a = machines.a;
    const QString b = machines.b.uid;
    CountingWindow flooded;
    ASSERT_TRUE(flooded.open(a, machines.roomId)) << "the flooded room's window did not join";

    // A second room of A's, with a third user who writes in it during the flood.
    const QString c = QStringLiteral("third-user");
    const QString quiet = QStringLiteral("dm_%1_%2").arg(std::min(a.uid, c), std::max(a.uid, c));
    {
        cloud::MapFieldValue room;
        room.insert(QStringLiteral("users"),
                    cloud::Value::array({ cloud::Value::string(a.uid), cloud::Value::string(c) }));
        ASSERT_TRUE(finish(machines.admin().doc(QStringLiteral("privateChats/") + quiet).set(room), &why))
            << why.toStdString();
    }
    ExtraWindow other;
    ASSERT_TRUE(other.open(a, quiet, &why)) << why.toStdString();

    const qint64 pid = a.program.processId();
    const auto [before, peakBefore] = memoryOf(pid);
    ASSERT_GT(before, 0);

    // The flood: 20,000 messages in commits of 400, all sent at once.
    constexpr int kFlood = 20000;
    constexpr int kPerCommit = 400;
    const std::unique_ptr<cloud::Firestore> flooder = serviceClient(machines.server);
    int committed = 0;
    QString failure;
    for (int first = 0; first < kFlood; first += kPerCommit) {
        cloud::WriteBatch batch = flooder->batch();
        for (int i = first; i < first + kPerCommit; ++i) {
            const cloud::DocumentReference ref
                = flooder->collection(QStringLiteral("privateChats/%1/messages").arg(machines.roomId)).doc();
            batch.create(ref, storedText(b, QStringLiteral("홍수 %1").arg(i)));
        }
        [](cloud::WriteBatch w, int *done, QString *error) -> QCoro::Task<void> {
            try {
                co_await w.commit();
                ++*done;
            } catch (const std::exception &e) {
                *error = QString::fromUtf8(e.what());
            }
            changed();
        }(std::move(batch), &committed, &failure);
    }
    // While the flood goes on, the other room's message reaches its window within seconds.
    ASSERT_TRUE(waitFor([&] { return committed >= kFlood / kPerCommit / 4 || !failure.isEmpty(); }, 120000))
        << failure.toStdString();
    const QString quietText = QStringLiteral("홍수 중에도 들리나요?");
    ASSERT_TRUE(finish(machines.admin()
                           .collection(QStringLiteral("privateChats/%1/messages").arg(quiet))
                           .doc()
                           .set(storedText(c, quietText)),
                       &why))
        << why.toStdString();
    QElapsedTimer heard;
    heard.start();
    if (!waitFor([&] { return shownText(*other.list, c, quietText).has_value(); }, 10000)) {
        int atHub = 0;
        for (const QVariantMap &e : a.diagnostics(QStringLiteral("message_received_sdk")))
            atHub += textOf(e, "room") == quiet ? 1 : 0;
        FAIL() << "the quiet room's message did not arrive within 10 s of its commit (the hub "
               << (atHub ? "had" : "had not") << " received it; " << committed << " commits done, "
               << flooded.messages << " messages at the flooded window)";
    }
    std::printf(
        "[flood] the quiet room's message arrived %lld ms after its commit, %d of %d commits done, %d "
        "messages at the flooded window\n",
        heard.elapsed(), committed, kFlood / kPerCommit, flooded.messages);

    ASSERT_TRUE(waitFor([&] { return committed == kFlood / kPerCommit || !failure.isEmpty(); }, 180000))
        << failure.toStdString();
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    // The flooded room's window keeps up: every message of the flood reaches it, and it stays open.
    ASSERT_TRUE(waitFor([&] { return flooded.messages >= kFlood || flooded.closed; }, 180000))
        << flooded.messages << " of " << kFlood << " reached the flooded room's window";
    EXPECT_EQ(flooded.messages, kFlood);
    EXPECT_FALSE(flooded.closed);
    ASSERT_TRUE(a.running());

    const auto [after, peak] = memoryOf(pid);
    std::printf(
        "[flood] main process memory: %lld kB before, %lld kB after, peak %lld kB (peak before %lld kB)\n",
        before, after, peak, peakBefore);
    // The bound: the room's listener and the hub keep a window's worth of messages, not the room's past.
    constexpr qint64 kBoundKb = 300 * 1024;
    EXPECT_LT(peak - before, kBoundKb) << "the main process grew by " << (peak - before) << " kB";
}

// The cloud server stops during a conversation and starts again on the same data: the windows are not
// reopened, yet what A sent during the outage is delivered once with its time, B's next message comes
// through the live listener and A's read clears B's unread mark.
TEST(HubResilience, WindowsRecoverAfterAnOutageWithoutBeingReopened)
{
    TwoMachines machines;
    QString why;
    ASSERT_TRUE(machines.start(&why)) << why.toStdString();
    UserMachine &a = machines.a;
    UserMachine &b = machines.b;

    // A first message, so both windows have been live before the outage.
    const QString hello = QStringLiteral("정전 전 인사");
    b.window->sendComposed({ hello, {}, std::nullopt, {} });
    ASSERT_TRUE(waitFor([&] { return shownText(*a.list, b.uid, hello).has_value(); }, 60000));

    ASSERT_EQ(machines.server.stop(), 0);
    // The hub of A notices and its first recovery fails while the server is away.
    ASSERT_TRUE(pollFor(
        [&] { return !a.diagnostics(QStringLiteral("connection_recovery_failed")).isEmpty(); }, 90000))
        << "A's hub never recorded a failed recovery";

    const QString during = QStringLiteral("정전 중에 보낸 글");
    a.window->sendComposed({ during, {}, std::nullopt, {} });

    ASSERT_TRUE(machines.server.restart()) << "the server did not come back on its port";

    // Delivered once, with the server's time, on both sides.
    ASSERT_TRUE(pollFor(
        [&] {
            const auto mine = shownText(*a.list, a.uid, during);
            const auto theirs = shownText(*b.list, a.uid, during);
            return mine && theirs && mine->value(QStringLiteral("createdAt")).toLongLong() > 0
                && theirs->value(QStringLiteral("createdAt")).toLongLong() > 0;
        },
        120000))
        << "the outage's message was not delivered with its time";
    EXPECT_EQ(countText(*a.list, during), 1);
    EXPECT_EQ(countText(*b.list, during), 1);
    ASSERT_TRUE(pollFor(
        [&] { return !a.diagnostics(QStringLiteral("connection_recovery_completed")).isEmpty(); }, 180000))
        << a.diagnostics(QStringLiteral("connection_recovery_start")).size() << " recoveries started, "
        << a.diagnostics(QStringLiteral("connection_recovery_failed")).size() << " failed";

    // B's next message reaches A through the live listener, not the polling fallback.
    const QString after = QStringLiteral("다시 연결됐어요");
    b.window->sendComposed({ after, {}, std::nullopt, {} });
    std::optional<QVariantMap> arrived;
    ASSERT_TRUE(waitFor(
        [&] {
            arrived = shownText(*a.list, b.uid, after);
            return arrived.has_value();
        },
        60000));
    const QString id = textOf(*arrived, "id");
    ASSERT_TRUE(pollFor(
        [&] {
            for (const QVariantMap &e : a.diagnostics(QStringLiteral("message_received_sdk")))
                if (textOf(e, "id") == id)
                    return true;
            return false;
        },
        10000))
        << "A's hub did not receive B's message through its listener";
    for (const QVariantMap &e : a.diagnostics(QStringLiteral("message_recovered_rest")))
        EXPECT_NE(textOf(e, "id"), id) << "B's message came through the fallback";

    // A's window is active and reads it: B's row loses its "1".
    ASSERT_TRUE(pollFor(
        [&] {
            const auto &shown = b.list->shownMessages();
            for (int i = 0; i < shown.size(); ++i)
                if (textOf(shown[i], "id") == id)
                    return b.list->rowAt(i) && b.list->rowAt(i)->view().unread == 0;
            return false;
        },
        60000))
        << "B's message still counts A as not having read it";
}

} // namespace
