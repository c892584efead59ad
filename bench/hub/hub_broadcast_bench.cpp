// One message to eight windows of a room: a window sends it, the hub hands it to the send callback, which
// fans it out as the room listener would, and all eight windows receive it. Measured against a plain
// WebSocket server that sends every frame it gets to the same eight connections, in the same run and on
// the loopback interface only. Prints frames per second and the 99th percentile delivery latency of both,
// and their ratios.
#include "app/services/hub/chat_ipc_server.h"
#include "app/services/hub/hub_key.h"
#include "app/services/hub/hub_protocol.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>

#include <QCoroTask>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

using namespace quillmere::app;

namespace {

constexpr int kWindows = 8;
constexpr int kBurst = 3000; // messages sent back to back for the throughput
constexpr int kSingles = 400; // messages sent one at a time for the latency
constexpr int kGuardMs = 60000; // every phase ends by itself

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

template<typename Predicate> bool spinUntil(Predicate done)
{
    QDeadlineTimer deadline(kGuardMs);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    return done();
}

// The room's cloud side as the bench needs it: presence, journal and listener succeed at once, and a stored
// message comes back from the room listener straight away, to every window.
class BenchServices : public hub::RoomPresence,
                      public hub::HistoryJournal,
                      public hub::RoomListeners,
                      public hub::MessageStore,
                      public hub::MainWindowActions {
public:
    ChatIpcServer *hub = nullptr;
    int sequence = 0;

    hub::HubServices services()
    {
        hub::HubServices s;
        s.presence = this;
        s.history = this;
        s.listeners = this;
        s.messages = this;
        s.mainWindow = this;
        return s;
    }

    QCoro::Task<void> join(QString, QString) override { co_return; }
    QCoro::Task<void> leave(QString, QString) override { co_return; }

    QCoro::Task<void> open(QString, QString) override { co_return; }
    QCoro::Task<void> flush(QString, QString) override { co_return; }
    void record(const QString &, const QString &, const QVariantMap &) override { }
    void forgetRoom(const QString &) override { }
    QCoro::Task<QVariantList> page(QString, QString, QString) override { co_return QVariantList {}; }

    QCoro::Task<void> attachMessages(QString) override { co_return; }
    void attachRoomDocument(const QString &) override { }
    void detachRoom(const QString &) override { }
    quint64 generation(const QString &) const override { return 0; }
    int messageListenerCount() const override { return 0; }
    int roomDocumentListenerCount() const override { return 0; }
    void syncProfiles(const QStringList &) override { }
    void startReceiveWatch(const QString &, const QString &) override { }
    void stopReceiveWatch(const QString &) override { }

    QCoro::Task<void> sendMessage(QString room, QVariantMap message) override
    {
        message.insert(QStringLiteral("id"), QStringLiteral("m%1").arg(++sequence));
        hub->broadcast(room, message);
        co_return;
    }
    QCoro::Task<void> clearRoom(QString, QString) override { co_return; }
    QCoro::Task<void> softDelete(QString, QString, QString) override { co_return; }
    QCoro::Task<void> markRead(QString, QString, QStringList) override { co_return; }
    QCoro::Task<void> bumpUnreadCounter(QString, QString) override { co_return; }
    QCoro::Task<QVariantList> olderDirectMessages(QString, qint64, int) override
    {
        co_return QVariantList {};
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
    std::vector<std::unique_ptr<QWebSocket>> sockets;
    std::vector<qint64> latencies;
    qint64 delivered = 0;

    void open(quint16 port, const QByteArray &key, bool hubFrames)
    {
        for (int i = 0; i < kWindows; ++i) {
            auto socket = std::make_unique<QWebSocket>();
            QObject::connect(
                socket.get(), &QWebSocket::textMessageReceived, [this, hubFrames](const QString &text) {
                    const QVariantMap frame = QJsonDocument::fromJson(text.toUtf8()).toVariant().toMap();
                    if (hubFrames && frame.value(QStringLiteral("type")) != QLatin1String("message"))
                        return;
                    const QString body = hubFrames ? frame.value(QStringLiteral("text")).toString()
                                                   : frame.value(QStringLiteral("payload"))
                                                         .toMap()
                                                         .value(QStringLiteral("text"))
                                                         .toString();
                    latencies.push_back(nowNs() - body.toLongLong());
                    ++delivered;
                });
            QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
            request.setRawHeader(hub::kHubKeyHeader, key);
            socket->open(request);
            sockets.push_back(std::move(socket));
        }
        spinUntil([this] {
            return std::all_of(sockets.begin(), sockets.end(),
                               [](const auto &s) { return s->state() == QAbstractSocket::ConnectedState; });
        });
        // Both servers and their windows send without delay, as the hub client does.
        for (const auto &socket : sockets)
            hub::sendFramesWithoutDelay(socket.get());
    }

    void send(int index)
    {
        const QVariantMap frame { { QStringLiteral("type"), QStringLiteral("send") },
                                  { QStringLiteral("roomId"), QStringLiteral("bench") },
                                  { QStringLiteral("requestId"), QStringLiteral("r%1").arg(index) },
                                  { QStringLiteral("payload"),
                                    QVariantMap { { QStringLiteral("kind"), QStringLiteral("text") },
                                                  { QStringLiteral("text"), QString::number(nowNs()) } } } };
        sockets[index % kWindows]->sendTextMessage(hub::encodeFrame(frame));
    }
};

struct Result {
    double framesPerSecond = 0;
    double p99Micros = 0;
    bool complete = false;
};

Result measure(Windows &windows)
{
    Result result;
    windows.latencies.clear();
    windows.delivered = 0;
    const qint64 start = nowNs();
    for (int i = 0; i < kBurst; ++i)
        windows.send(i);
    const qint64 burstFrames = qint64(kBurst) * kWindows;
    result.complete = spinUntil([&] { return windows.delivered >= burstFrames; });
    result.framesPerSecond = double(windows.delivered) / (double(nowNs() - start) / 1e9);

    windows.latencies.clear();
    for (int i = 0; i < kSingles && result.complete; ++i) {
        const qint64 before = windows.delivered;
        windows.send(i);
        result.complete = spinUntil([&] { return windows.delivered >= before + kWindows; });
    }
    std::vector<qint64> sorted = windows.latencies;
    std::sort(sorted.begin(), sorted.end());
    if (!sorted.empty())
        result.p99Micros = double(sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)]) / 1000.0;
    return result;
}

Result runHub()
{
    BenchServices services;
    ChatIpcServer hub(services.services());
    services.hub = &hub;
    QCoro::waitFor(hub.start(quint16(0)));
    Windows windows;
    windows.open(hub.port(), hub.hubKey(), true);
    for (const auto &socket : windows.sockets)
        socket->sendTextMessage(hub::encodeFrame({ { QStringLiteral("type"), QStringLiteral("join") },
                                                   { QStringLiteral("roomId"), QStringLiteral("bench") },
                                                   { QStringLiteral("uid"), QStringLiteral("me") } }));
    spinUntil([&] { return hub.roomConnections(QStringLiteral("bench")).size() == kWindows; });
    return measure(windows);
}

Result runPlainServer()
{
    QWebSocketServer server(QStringLiteral("plain"), QWebSocketServer::NonSecureMode);
    server.listen(QHostAddress::LocalHost, 0);
    std::vector<QWebSocket *> connections;
    QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
        QWebSocket *socket = server.nextPendingConnection();
        hub::sendFramesWithoutDelay(socket);
        connections.push_back(socket);
        QObject::connect(socket, &QWebSocket::textMessageReceived, [&connections](const QString &text) {
            for (QWebSocket *target : connections)
                target->sendTextMessage(text);
        });
    });
    Windows windows;
    windows.open(server.serverPort(), QByteArray(), false);
    spinUntil([&] { return connections.size() == kWindows; });
    return measure(windows);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    qputenv("QT_LOGGING_RULES", "*.debug=false");

    const Result plain = runPlainServer();
    const Result hub = runHub();
    if (!plain.complete || !hub.complete) {
        std::printf("incomplete run (plain %d, hub %d)\n", plain.complete, hub.complete);
        return 1;
    }
    std::printf("broadcast to %d windows of one room, %d messages back to back, %d one at a time\n", kWindows,
                kBurst, kSingles);
    std::printf("plain WebSocket server: %10.0f frames/s   p99 %8.1f us\n", plain.framesPerSecond,
                plain.p99Micros);
    std::printf("hub:                    %10.0f frames/s   p99 %8.1f us\n", hub.framesPerSecond,
                hub.p99Micros);
    std::printf("throughput ratio hub/plain: %.2f\n", hub.framesPerSecond / plain.framesPerSecond);
    std::printf("p99 latency ratio hub/plain: %.2f\n", hub.p99Micros / plain.p99Micros);
    return 0;
}
