// One message to eight windows of a room: a window sends it, the hub hands it to its message store, which
// fans it out as the room listener would, and all eight windows receive it. Measured against a plain
// WebSocket server that relays every frame it gets to the same eight connections (its windows send the
// message frame the hub would deliver, so both sets of windows decode the same frames), in the same run and
// on the loopback interface only. Prints frames per second and the median and 99th percentile delivery
// latency of both, and their ratios. Every wait is on the event loop, woken by the frames themselves.
#include "app/services/hub/hub_key.h"
#include "app/services/hub/hub_protocol.h"
#include "app/services/hub/hub_server.h"
#include "app/services/hub/hub_unwired.h"
#include "bench/support/bench_support.h"
#include "tests/app/hub/quiet_areas.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <QCoroTask>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

using namespace quillmere::app;

namespace {

constexpr int kWindows = 8;
constexpr int kBurst = 5000; // messages sent back to back for the throughput
constexpr int kRounds = 7;
constexpr int kSingles = 400; // messages sent one at a time for the latency
constexpr int kGuardMs = 60000; // every phase ends by itself

using quillmere::bench::nowNs;

// Every phase ends by itself.
class Waiter : public quillmere::bench::Waiter {
public:
    Waiter()
        : quillmere::bench::Waiter(kGuardMs)
    {
    }
};

// The room's cloud side as the bench needs it: presence, journal and listener succeed at once, and a stored
// message comes back from the room listener straight away, to every window.
class BenchServices : public hub::RoomPresence,
                      public hub::HistoryJournal,
                      public hub::MessageStore,
                      public hub::MainWindowActions {
public:
    hub::HubServer *hub = nullptr;
    int sequence = 0;
    quillmere::testing::InstantListeners listeners;

    hub::HubServices services()
    {
        hub::HubServices s;
        s.presence = this;
        s.history = this;
        s.listeners = &listeners;
        s.messages = this;
        s.mainWindow = this;
        return s;
    }

    QCoro::Task<void> join(QString, QString) override { co_return; }
    QCoro::Task<void> leave(QString, QString) override { co_return; }

    QCoro::Task<void> open(QString, QString) override { co_return; }
    QCoro::Task<void> flush(QString, QString) override { co_return; }
    void record(const QString &, const QString &, const data::ChatMessage &) override { }
    void forgetRoom(const QString &) override { }
    QCoro::Task<QList<data::ChatMessage>> page(QString, QString, QString) override { co_return {}; }

    QCoro::Task<void> sendMessage(QString room, QVariantMap message) override
    {
        message.insert(QStringLiteral("id"), QStringLiteral("m%1").arg(++sequence));
        hub->broadcastMessage(room, quillmere::app::data::ChatMessage::fromMap(message));
        co_return;
    }
    QCoro::Task<void> clearRoom(QString, QString) override { co_return; }
    QCoro::Task<void> softDelete(QString, QString, QString) override { co_return; }
    QCoro::Task<void> markRead(QString, QString, QStringList, hub::KnownMessages) override { co_return; }
    QCoro::Task<QList<data::ChatMessage>> olderDirectMessages(QString, qint64, QString, int) override
    {
        co_return {};
    }

    QString signedInUid() const override { return QStringLiteral("me"); }
    QString themeMode() const override { return QStringLiteral("system"); }
    void themeChanged(const QString &) override { }
    void roomEvent(const QVariantMap &) override { }
    QCoro::Task<void> prepareRoom(QString) override { co_return; }
    void roomReleased(const QString &) override { }
    void openFriendSelector(const QString &) override { }
    QCoro::Task<void> openNoteDetail(QString) override { co_return; }
};

// The eight windows: each keeps the delivery latency of every message it receives.
struct Windows {
    Waiter &waiter;
    bool viaHub = false; // windows of the hub send "send" frames; the plain server's relay messages
    std::vector<std::unique_ptr<QWebSocket>> sockets;
    std::vector<qint64> latencies;
    qint64 delivered = 0;

    bool open(quint16 port, const QByteArray &key)
    {
        for (int i = 0; i < kWindows; ++i) {
            auto socket = std::make_unique<QWebSocket>();
            QObject::connect(socket.get(), &QWebSocket::connected, [this] { waiter.poke(); });
            QObject::connect(socket.get(), &QWebSocket::textMessageReceived, [this](const QString &text) {
                // Every frame is decoded, as a window does.
                const QVariantMap frame = hub::decodeFrame(text);
                if (frame.value(QStringLiteral("type")) == QLatin1String("message")) {
                    latencies.push_back(nowNs()
                                        - frame.value(QStringLiteral("text")).toString().toLongLong());
                    ++delivered;
                }
                waiter.poke();
            });
            QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
            request.setRawHeader(hub::kHubKeyHeader, key);
            socket->open(request);
            sockets.push_back(std::move(socket));
        }
        return waiter.until([this] {
            return std::all_of(sockets.begin(), sockets.end(),
                               [](const auto &s) { return s->state() == QAbstractSocket::ConnectedState; });
        });
    }

    void send(int index)
    {
        const QString sentAt = QString::number(nowNs());
        QVariantMap frame;
        if (viaHub) {
            frame = { { QStringLiteral("type"), QStringLiteral("send") },
                      { QStringLiteral("roomId"), QStringLiteral("bench") },
                      { QStringLiteral("requestId"), QStringLiteral("r%1").arg(index) },
                      { QStringLiteral("payload"),
                        QVariantMap { { QStringLiteral("kind"), QStringLiteral("text") },
                                      { QStringLiteral("text"), sentAt } } } };
        } else {
            // The message as the hub delivers it, so the windows read the same frames from both servers.
            const QString id = QStringLiteral("m%1").arg(index);
            const qint64 createdAt = QDateTime::currentMSecsSinceEpoch();
            frame = { { QStringLiteral("type"), QStringLiteral("message") },
                      { QStringLiteral("id"), id },
                      { QStringLiteral("kind"), QStringLiteral("text") },
                      { QStringLiteral("text"), sentAt },
                      { QStringLiteral("senderUid"), QStringLiteral("me") },
                      { QStringLiteral("senderNickname"), QStringLiteral("익명") },
                      { QStringLiteral("senderAvatarUrl"), QString() },
                      { QStringLiteral("createdAt"), createdAt },
                      { QStringLiteral("replyTo"), QVariant() },
                      { QStringLiteral("replyPreview"), QVariant() },
                      { QStringLiteral("replySenderNickname"), QVariant() },
                      { QStringLiteral("_historySortKey"), hub::historySortKey(createdAt, id) } };
        }
        sockets[index % kWindows]->sendTextMessage(hub::encodeFrame(frame));
    }
};

double percentileMicros(std::vector<qint64> sorted, int percent)
{
    if (sorted.empty())
        return 0;
    std::sort(sorted.begin(), sorted.end());
    return double(sorted[std::min(sorted.size() - 1, sorted.size() * percent / 100)]) / 1000.0;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Frames per second of one burst: kBurst messages sent back to back, until every window has all of them.
std::optional<double> burst(Windows &windows)
{
    windows.delivered = 0;
    const qint64 start = nowNs();
    for (int i = 0; i < kBurst; ++i)
        windows.send(i);
    const qint64 frames = qint64(kBurst) * kWindows;
    if (!windows.waiter.until([&] { return windows.delivered >= frames; }))
        return std::nullopt;
    return double(windows.delivered) / (double(nowNs() - start) / 1e9);
}

// One message, until all eight windows have it.
bool single(Windows &windows, int index)
{
    const qint64 before = windows.delivered;
    windows.send(index);
    return windows.waiter.until([&] { return windows.delivered >= before + kWindows; });
}

// The plain server: every frame it gets goes to every connection as it came.
struct PlainServer {
    QWebSocketServer server { QStringLiteral("plain"), QWebSocketServer::NonSecureMode };
    // Accepted the way the hub accepts, so both send without delay.
    QTcpServer *listener = hub::listenWithoutDelay(&server, QHostAddress::LocalHost, 0);
    std::vector<QWebSocket *> connections;

    explicit PlainServer(Waiter &waiter)
    {
        QObject::connect(&server, &QWebSocketServer::newConnection, [this, &waiter] {
            while (QWebSocket *socket = server.nextPendingConnection()) {
                connections.push_back(socket);
                QObject::connect(socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
                    for (QWebSocket *target : connections)
                        target->sendTextMessage(text);
                });
            }
            waiter.poke();
        });
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    qputenv("QT_LOGGING_RULES", "*.debug=false");

    Waiter waiter;
    PlainServer plainServer(waiter);
    Windows plain { waiter, false };
    BenchServices services;
    hub::UnwiredServices unwired;
    hub::HubServer hubServer(unwired.fill(services.services()));
    services.hub = &hubServer;
    QCoro::waitFor(hubServer.start(quint16(0)));
    Windows hub { waiter, true };
    bool ready = plain.open(plainServer.listener->serverPort(), QByteArray())
        && waiter.until([&] { return plainServer.connections.size() == kWindows; })
        && hub.open(hubServer.port(), hubServer.hubKey());
    for (const auto &socket : hub.sockets)
        socket->sendTextMessage(hub::encodeFrame({ { QStringLiteral("type"), QStringLiteral("join") },
                                                   { QStringLiteral("roomId"), QStringLiteral("bench") },
                                                   { QStringLiteral("uid"), QStringLiteral("me") } }));
    // Each join is answered with frames, which poke the waiter.
    ready = ready && waiter.until([&] {
        return hubServer.roomConnections(QStringLiteral("bench")).size() == kWindows;
    });

    // The two take turns, so that whatever else the machine does weighs on both alike.
    std::vector<double> plainRates;
    std::vector<double> hubRates;
    for (int round = 0; ready && round < kRounds; ++round) {
        const auto plainRate = burst(plain);
        const auto hubRate = burst(hub);
        ready = plainRate && hubRate;
        if (ready) {
            plainRates.push_back(*plainRate);
            hubRates.push_back(*hubRate);
        }
    }
    plain.latencies.clear();
    hub.latencies.clear();
    for (int i = 0; ready && i < kSingles; ++i)
        ready = single(plain, i) && single(hub, i);
    if (!ready) {
        std::printf("incomplete run\n");
        return 1;
    }
    const double plainRate = median(plainRates);
    const double hubRate = median(hubRates);
    std::printf("broadcast to %d windows of one room: %d rounds of %d messages back to back (median), "
                "%d one at a time\n",
                kWindows, kRounds, kBurst, kSingles);
    std::printf("plain WebSocket server: %10.0f frames/s   p50 %8.1f us   p99 %8.1f us\n", plainRate,
                percentileMicros(plain.latencies, 50), percentileMicros(plain.latencies, 99));
    std::printf("hub:                    %10.0f frames/s   p50 %8.1f us   p99 %8.1f us\n", hubRate,
                percentileMicros(hub.latencies, 50), percentileMicros(hub.latencies, 99));
    std::printf("throughput ratio hub/plain: %.2f\n", hubRate / plainRate);
    std::printf("p99 latency ratio hub/plain: %.2f\n",
                percentileMicros(hub.latencies, 99) / percentileMicros(plain.latencies, 99));
    return 0;
}
