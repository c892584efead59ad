// The hub's room listeners over a local quillmere-cloud.
//
// 1. Commit to frame: another client commits a message to a one-to-one room; the time until the "message"
//    frame reaches a joined window's socket, against the documents client's own commit-to-listener time
//    for the same commit (a plain listener on the same query of the hub's client), measured together.
//    Goal: the hub adds under 1 ms.
// 2. Attach of a room holding 20,000 messages: the time to its baseline (the first server snapshot
//    taken; the listener starts at the room's newest [hub] roomMessages), and the time of a restart after the
//    listen stream was dropped (network off, ten messages written meanwhile, network on, the room's listener
//    restarted), against the same for a room of 200 messages in the same run; the median of five restarts
//    each. Goal: a restart costs what it missed, not what the room holds: the 20,000-message restart within
//    2x the 200-message one (the line ends with FAIL when it is not).
//
// Every wait runs the event loop until a frame, snapshot or task end says the awaited thing happened.
#include "app/core/chat_diagnostics.h"
#include "app/data/listeners.h"
#include "app/services/hub/connection_recovery.h"
#include "app/services/hub/hub_clock.h"
#include "app/services/hub/hub_key.h"
#include "app/services/hub/hub_protocol.h"
#include "app/services/hub/hub_server.h"
#include "app/services/hub/hub_services.h"
#include "app/services/hub/hub_unwired.h"
#include "app/services/hub/room_listeners.h"
#include "bench/support/bench_support.h"
#include "cloud/firestore/firestore.h"
#include "server/tokens.h"
#include "tests/app/hub/quiet_areas.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QProcess>
#include <QTemporaryDir>
#include <QWebSocket>

#include <QCoroTask>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

using namespace quillmere;
using namespace quillmere::app;
using quillmere::bench::nowNs;
using quillmere::bench::Waiter;

namespace {

constexpr int kCommits = 300;
constexpr int kRestarts = 5;
constexpr int kMissed = 10; // messages written while the network is off, before each restart
constexpr int kGuardMs = 60000;
const QString kProject = QStringLiteral("bench-hub-listen");
const QString kDirect = QStringLiteral("dm_me_other");

std::unique_ptr<Waiter> theWaiter;
Waiter &waiter()
{
    return *theWaiter;
}

template<typename T> bool finish(QCoro::Task<T> task)
{
    bool done = false;
    bool ok = true;
    auto runner = [](QCoro::Task<T> t, bool *flag, bool *good) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "failed: %s\n", e.what());
            *good = false;
        }
        *flag = true;
        waiter().poke();
    };
    const QCoro::Task<void> running = runner(std::move(task), &done, &ok);
    waiter().until([&] { return done; });
    return done && ok;
}

struct Figures {
    double p50 = 0, p99 = 0;
};
Figures figures(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    if (ms.empty())
        return {};
    return { ms[ms.size() / 2], ms[std::min(ms.size() - 1, size_t(ms.size() * 0.99))] };
}

cloud::MapFieldValue messageData(int n, const QString &sender)
{
    return { { QStringLiteral("text"),
               cloud::FieldValue(cloud::Value::string(QStringLiteral("message %1").arg(n))) },
             { QStringLiteral("kind"), cloud::FieldValue(cloud::Value::string(QStringLiteral("text"))) },
             { QStringLiteral("senderUid"), cloud::FieldValue(cloud::Value::string(sender)) },
             { QStringLiteral("createdAt"), cloud::FieldValue::serverTimestamp() } };
}

bool seed(cloud::Firestore &db, const QString &room, int count, int first = 0)
{
    const QString path = QStringLiteral("privateChats/") + room + QStringLiteral("/messages");
    for (int start = first; start < first + count; start += 400) {
        cloud::WriteBatch batch = db.batch();
        for (int n = start; n < std::min(first + count, start + 400); ++n)
            batch.set(db.collection(path).doc(QStringLiteral("m%1").arg(n, 6, 10, QLatin1Char('0'))),
                      messageData(n, QStringLiteral("other")));
        if (!finish(batch.commit()))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    theWaiter = std::make_unique<Waiter>(kGuardMs);
    QTemporaryDir data, home;
    qputenv("XDG_RUNTIME_DIR", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    // The listeners' records are written as the program writes them.
    ChatDiagnostics::start(QStringLiteral("main"));
    // The made-up accounts write rooms they are no members of: the access rules are off for this server.
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QString base
        = bench::startCloud(server, data.path(), kProject, "rules=off\n[auth]\npasswordHashing=fast\n");
    if (base.isEmpty())
        return 1;
    server::TokenService tokens(kProject, data.path() + QStringLiteral("/token.key"));
    tokens.open();
    const auto clientOf = [&](const QString &uid) {
        cloud::FirestoreSettings settings;
        settings.endpoint = QUrl(base);
        settings.projectId = kProject;
        settings.listen = cloud::FirestoreSettings::Listen::Socket;
        const QString token = tokens.mint(uid);
        return std::make_unique<cloud::Firestore>(settings,
                                                  [token]() -> QCoro::Task<QString> { co_return token; });
    };
    auto db = clientOf(QStringLiteral("me"));
    auto other = clientOf(QStringLiteral("other"));

    hub::SystemHubClock clock;
    data::CloudRoomFeeds feeds(*db);
    ChatConnectionRecovery recovery(clock);
    recovery.disableNetwork = [&] { return db->disableNetwork(); };
    recovery.enableNetwork = [&] { return db->enableNetwork(); };
    hub::RoomListenerService listeners(feeds, clock, &recovery, [] { return QStringLiteral("me"); });
    quillmere::testing::SignedInMainWindow mainWindow;
    hub::HubServices given;
    given.listeners = &listeners;
    given.mainWindow = &mainWindow;
    hub::UnwiredServices unwired;
    hub::HubServer hubServer(unwired.fill(given));
    if (!finish(hubServer.start(quint16(0))))
        return 1;

    // ---- 1. commit to frame ----
    QWebSocket window;
    QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(hubServer.port())));
    request.setRawHeader(hub::kHubKeyHeader, hubServer.hubKey());
    QHash<QString, qint64> frameAt, listenerAt;
    bool joined = false;
    QObject::connect(&window, &QWebSocket::textMessageReceived, [&](const QString &text) {
        const qint64 at = nowNs();
        const QVariantMap frame = QJsonDocument::fromJson(text.toUtf8()).toVariant().toMap();
        const QString type = frame.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("theme"))
            joined = true;
        if (type == QLatin1String("message"))
            frameAt.insert(frame.value(QStringLiteral("id")).toString(), at);
        waiter().poke();
    });
    QObject::connect(&window, &QWebSocket::connected, [] { waiter().poke(); });
    window.open(request);
    waiter().until([&] { return window.state() == QAbstractSocket::ConnectedState; });
    window.sendTextMessage(hub::encodeFrame({ { QStringLiteral("type"), QStringLiteral("join") },
                                              { QStringLiteral("roomId"), kDirect },
                                              { QStringLiteral("uid"), QStringLiteral("me") } }));
    if (!waiter().until([&] { return joined; })) {
        std::fprintf(stderr, "the join did not finish\n");
        return 1;
    }
    // The documents client's own listener on the same query: the baseline.
    cloud::ListenerRegistration plain
        = feeds.messages(kDirect, [&](const cloud::QuerySnapshot &s, const cloud::FirestoreError *) {
              const qint64 at = nowNs();
              for (const cloud::DocumentChange &change : s.docChanges())
                  if (change.type == cloud::DocumentChange::Type::Added
                      && !listenerAt.contains(change.document.id()))
                      listenerAt.insert(change.document.id(), at);
              waiter().poke();
          });
    std::vector<double> toFrame, toListener, added;
    const QString directPath = QStringLiteral("privateChats/") + kDirect + QStringLiteral("/messages");
    for (int n = 0; n < kCommits + 20; ++n) {
        const QString id = QStringLiteral("c%1").arg(n, 5, 10, QLatin1Char('0'));
        const qint64 start = nowNs();
        if (!finish(other->collection(directPath).doc(id).set(messageData(n, QStringLiteral("other")))))
            return 1;
        if (!waiter().until([&] { return frameAt.contains(id) && listenerAt.contains(id); })) {
            std::fprintf(stderr, "message %s did not arrive\n", qPrintable(id));
            return 1;
        }
        if (n < 20)
            continue; // warm-up
        toFrame.push_back((frameAt.value(id) - start) / 1e6);
        toListener.push_back((listenerAt.value(id) - start) / 1e6);
        added.push_back((frameAt.value(id) - listenerAt.value(id)) / 1e6);
    }
    plain.remove();
    const Figures frame = figures(toFrame), base1 = figures(toListener), extra = figures(added);
    std::printf("commit to \"message\" frame (%d commits): p50 %.3f ms, p99 %.3f ms\n", kCommits, frame.p50,
                frame.p99);
    std::printf("  baseline, commit to the documents client's listener: p50 %.3f ms, p99 %.3f ms\n",
                base1.p50, base1.p99);
    std::printf("  ratio frame/listener: p50 %.2fx, p99 %.2fx; added by the hub: p50 %.3f ms, p99 %.3f ms "
                "(goal < 1 ms)\n",
                frame.p50 / base1.p50, frame.p99 / base1.p99, extra.p50, extra.p99);

    // ---- 2. attach and restart of a large room against a small one ----
    struct Room {
        QString id;
        int messages;
        double attachMs = 0, restartMs = 0;
    };
    // One-to-one rooms: a window can join them without presence, and the restart then runs over the
    // window's valid baseline, delivering only what is missing.
    std::vector<Room> rooms { { QStringLiteral("dm_other_small"), 200 },
                              { QStringLiteral("dm_other_zlarge"), 20000 } };
    for (Room &room : rooms) {
        if (!seed(*other, room.id, room.messages))
            return 1;
    }
    for (Room &room : rooms) {
        qint64 start = nowNs();
        if (!finish(listeners.attach(room.id, false)))
            return 1;
        room.attachMs = (nowNs() - start) / 1e6;
        // The listener starts at the room's newest [hub] roomMessages (and what shares their commit).
        if (listeners.seenIds(room.id).size()
            < std::min(room.messages, hub::ListenerTimings {}.roomMessages)) {
            std::fprintf(stderr, "baseline of %s holds %lld ids\n", qPrintable(room.id),
                         qint64(listeners.seenIds(room.id).size()));
            return 1;
        }
        // A window joins (the listener is there already), then the stream drops (offline, online again) and
        // the room's listener is restarted over the seen ids.
        QWebSocket roomWindow;
        bool roomJoined = false;
        int messageFrames = 0;
        QObject::connect(&roomWindow, &QWebSocket::textMessageReceived, [&](const QString &text) {
            if (text.contains(QLatin1String("\"theme\"")))
                roomJoined = true;
            if (text.contains(QLatin1String("\"type\":\"message\"")))
                ++messageFrames;
            waiter().poke();
        });
        QObject::connect(&roomWindow, &QWebSocket::connected, [] { waiter().poke(); });
        roomWindow.open(request);
        waiter().until([&] { return roomWindow.state() == QAbstractSocket::ConnectedState; });
        roomWindow.sendTextMessage(hub::encodeFrame({ { QStringLiteral("type"), QStringLiteral("join") },
                                                      { QStringLiteral("roomId"), room.id },
                                                      { QStringLiteral("uid"), QStringLiteral("me") } }));
        if (!waiter().until([&] { return roomJoined; })) {
            std::fprintf(stderr, "the join of %s did not finish\n", qPrintable(room.id));
            return 1;
        }
        std::vector<double> restarts;
        for (int round = 0; round < kRestarts; ++round) {
            finish(db->disableNetwork());
            if (!seed(*other, room.id, kMissed, room.messages + round * kMissed))
                return 1;
            const int framesBefore = messageFrames;
            finish(db->enableNetwork());
            start = nowNs();
            bool ok = false;
            finish([](hub::RoomListenerService &l, QString id, bool *result) -> QCoro::Task<void> {
                *result = co_await l.restartRoom(id);
            }(listeners, room.id, &ok));
            restarts.push_back((nowNs() - start) / 1e6);
            if (!ok)
                std::fprintf(stderr, "restart of %s failed\n", qPrintable(room.id));
            // What was missed reaches the window (after the restart, or through the old listener before it).
            if (!waiter().until([&] { return messageFrames - framesBefore >= kMissed; })) {
                std::fprintf(stderr, "%s: %d of the %d missed messages reached the window\n",
                             qPrintable(room.id), messageFrames - framesBefore, kMissed);
                return 1;
            }
        }
        std::sort(restarts.begin(), restarts.end());
        room.restartMs = restarts[restarts.size() / 2];
        roomWindow.close();
    }
    std::printf(
        "attach to baseline: %d messages %.1f ms, %d messages %.1f ms, ratio %.1fx (100x the messages; the "
        "listener starts at the newest 1000)\n",
        rooms[0].messages, rooms[0].attachMs, rooms[1].messages, rooms[1].attachMs,
        rooms[1].attachMs / rooms[0].attachMs);
    const double restartRatio = rooms[1].restartMs / rooms[0].restartMs;
    std::printf("restart after a dropped stream, %d missed (median of %d): %d messages %.1f ms, %d messages "
                "%.1f ms, ratio %.1fx (goal: what was missed, not the room: <= 2x) %s\n",
                kMissed, kRestarts, rooms[0].messages, rooms[0].restartMs, rooms[1].messages,
                rooms[1].restartMs, restartRatio, restartRatio <= 2.0 ? "OK" : "FAIL");
    window.close();
    ChatDiagnostics::stop();
    server.terminate();
    server.waitForFinished(10000);
    return 0;
}
