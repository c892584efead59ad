// Room presence under contention: 20 services (20 users, each its own device) joining and leaving one
// room at once, against a single service on its own, both in this run against one local quillmere-cloud.
// Prints transactions per second, retries per transaction and the p99 time until a join has landed; a
// join that failed counts as its time-out (the user waited that long for nothing), so failures raise the
// p99 instead of leaving the sample. Ends with the goals: 20 devices at 0.8x one device's throughput or
// better, p99 join under 100 ms, no failures.
//
//   bench_presence [seconds per phase, default 10]

#include "app/services/presence/presence_clock.h"
#include "app/services/presence/presence_transaction.h"
#include "app/services/presence/room_presence_service.h"
#include "bench/support/bench_support.h"
#include "server/rules/access_rules.h"
#include "server/tokens.h"

#include "cloud/auth/auth.h"
#include "cloud/firestore/rest_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace quillmere;
using namespace quillmere::app::presence;

namespace {

const QString kProject = QStringLiteral("bench-presence");
const QString kApiKey = QStringLiteral("quillmere-local-api-key");
const QString kRoom = QStringLiteral("bench-room");
// What a failed join costs in the p99: the time-out of one presence request.
constexpr double kJoinTimeoutMs = 15000;

// The wall clock and real back-off waits, counting the waits: one per retry.
class CountingClock : public SystemPresenceClock {
public:
    int retries = 0;
    QCoro::Task<void> sleep(int ms) override
    {
        ++retries;
        const QCoro::Task<void> wait = SystemPresenceClock::sleep(ms);
        co_await wait;
    }
    // No heartbeats during the measurement.
    void every(int, QObject *, std::function<QCoro::Task<void>()>) override { }
};

class MemoryPreferences : public PresencePreferences {
public:
    std::optional<QString> getString(const QString &key) override
    {
        if (!m_values.contains(key))
            return std::nullopt;
        return m_values.value(key);
    }
    bool setString(const QString &key, const QString &value) override
    {
        m_values.insert(key, value);
        return true;
    }

private:
    QMap<QString, QString> m_values;
};

using bench::finish;

struct Device {
    QNetworkAccessManager network;
    CountingClock clock;
    MemoryPreferences preferences;
    std::unique_ptr<cloud::Auth> auth;
    std::unique_ptr<cloud::RestClient> rest;
    std::unique_ptr<RoomPresenceService> service;
    QString uid;
};

struct Stats {
    int transactions = 0; // joins and leaves that ended, landed or not
    int failed = 0;
    int retries = 0;
    std::vector<double> joinMs;
};

// Joins and leaves until the phase ends; the last one to stop ends the event loop.
QCoro::Task<void> churn(Device *d, Stats *stats, qint64 endMs, const QElapsedTimer *clock, int *running,
                        QEventLoop *loop)
{
    while (clock->elapsed() < endMs) {
        QElapsedTimer t;
        t.start();
        try {
            const QCoro::Task<void> join = d->service->join(kRoom, d->uid);
            co_await join;
            stats->joinMs.push_back(t.nsecsElapsed() / 1e6);
        } catch (const std::exception &) {
            ++stats->failed;
            stats->joinMs.push_back(kJoinTimeoutMs);
        }
        ++stats->transactions;
        try {
            const QCoro::Task<bool> leave = d->service->leave(kRoom, d->uid);
            co_await leave;
        } catch (const std::exception &) {
            ++stats->failed;
        }
        ++stats->transactions;
    }
    if (--*running == 0)
        loop->quit();
}

struct Figures {
    double perSecond = 0;
    double retriesPerTx = 0;
    double p99JoinMs = 0;
    int failed = 0;
    int transactions = 0;
};

Figures phase(std::vector<Device *> devices, int seconds, const std::function<void()> &seedRoom)
{
    seedRoom();
    Stats stats;
    for (Device *d : devices)
        d->clock.retries = 0;
    QElapsedTimer clock;
    clock.start();
    const qint64 end = qint64(seconds) * 1000;
    QEventLoop loop;
    int running = int(devices.size());
    std::vector<QCoro::Task<void>> tasks;
    for (Device *d : devices)
        tasks.push_back(churn(d, &stats, end, &clock, &running, &loop));
    if (running > 0)
        loop.exec();
    const double elapsed = clock.nsecsElapsed() / 1e9;
    for (Device *d : devices)
        stats.retries += d->clock.retries;
    std::sort(stats.joinMs.begin(), stats.joinMs.end());
    Figures f;
    f.transactions = stats.transactions;
    f.failed = stats.failed;
    f.perSecond = stats.transactions / elapsed;
    f.retriesPerTx = stats.transactions ? double(stats.retries) / stats.transactions : 0;
    if (!stats.joinMs.empty())
        f.p99JoinMs = stats.joinMs[std::min(stats.joinMs.size() - 1, size_t(stats.joinMs.size() * 0.99))];
    return f;
}

void print(const char *name, const Figures &f)
{
    std::printf("%-12s %8.1f tx/s  %6.3f retries/tx  p99 join %8.1f ms  (%d transactions, %d failed)\n", name,
                f.perSecond, f.retriesPerTx, f.p99JoinMs, f.transactions, f.failed);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 10;
    constexpr int kCrowd = 20;

    QTemporaryDir dir;
    QProcess server;
    const QString base = bench::startCloud(server, dir.path(), kProject);
    if (base.isEmpty())
        return 1;

    std::vector<std::unique_ptr<Device>> devices;
    for (int i = 0; i <= kCrowd; ++i) {
        auto d = std::make_unique<Device>();
        cloud::AuthOptions options;
        options.apiKey = kApiKey;
        options.authBase = base + QStringLiteral("/identitytoolkit.googleapis.com/v1");
        options.tokenBase = base + QStringLiteral("/securetoken.googleapis.com/v1");
        options.sessionFile = dir.filePath(QStringLiteral("session-%1").arg(i));
        options.network = &d->network;
        d->auth = std::make_unique<cloud::Auth>(options);
        const auto user = finish(d->auth->createUserWithEmailAndPassword(
            QStringLiteral("bench%1@example.com").arg(i), QStringLiteral("secret123")));
        if (!user) {
            std::fprintf(stderr, "sign-up failed\n");
            return 1;
        }
        d->uid = user->uid;
        d->rest = std::make_unique<cloud::RestClient>(QUrl(base), kProject, QString(),
                                                      d->auth->tokenProvider(), &d->network);
        d->service = std::make_unique<RoomPresenceService>(
            PresenceCloud { d->auth.get(), d->rest.get(), &d->clock }, d->preferences);
        devices.push_back(std::move(d));
    }

    // The room as creation leaves it, hosted by someone who never leaves, so it is never deleted. No user
    // could write it (a host other than the writer), so it is seeded with the server's service token.
    QNetworkAccessManager admin;
    quillmere::server::TokenService tokens(kProject, dir.filePath(QStringLiteral("token.key")));
    tokens.open();
    const QString adminToken = tokens.mint(
        QStringLiteral("service"), { { QLatin1String(quillmere::server::rules::kServiceClaim), true } });
    auto seedRoom = [&] {
        QNetworkRequest request(QUrl(base + QStringLiteral("/v1/projects/") + kProject
                                     + QStringLiteral("/databases/(default)/documents/chatRooms/") + kRoom));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        request.setRawHeader("Authorization", "Bearer " + adminToken.toUtf8());
        const QJsonObject fields {
            { QStringLiteral("members"),
              QJsonObject {
                  { QStringLiteral("arrayValue"),
                    QJsonObject { { QStringLiteral("values"),
                                    QJsonArray { QJsonObject { { QStringLiteral("stringValue"),
                                                                 QStringLiteral("owner") } } } } } } } },
            { QStringLiteral("hostUid"),
              QJsonObject { { QStringLiteral("stringValue"), QStringLiteral("owner") } } }
        };
        QNetworkReply *reply = admin.sendCustomRequest(
            request, "PATCH", QJsonDocument(QJsonObject { { QStringLiteral("fields"), fields } }).toJson());
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (!reply->isFinished())
            loop.exec();
        reply->deleteLater();
    };

    std::printf("presence bench: %d s per phase, one room, local quillmere-cloud\n", seconds);
    const Figures single = phase({ devices.front().get() }, seconds, seedRoom);
    std::vector<Device *> crowd;
    for (int i = 1; i <= kCrowd; ++i)
        crowd.push_back(devices[i].get());
    const Figures many = phase(crowd, seconds, seedRoom);
    print("1 service", single);
    print("20 services", many);
    const double ratio = many.perSecond / single.perSecond;
    std::printf("ratio 20:1   %8.2fx tx/s  %+6.3f retries/tx  %8.2fx p99 join\n", ratio,
                many.retriesPerTx - single.retriesPerTx,
                single.p99JoinMs > 0 ? many.p99JoinMs / single.p99JoinMs : 0.0);
    auto goal
        = [](const char *what, bool met) { std::printf("goal %-38s %s\n", what, met ? "met" : "NOT MET"); };
    goal("20 devices >= 0.8x one device's tx/s", ratio >= 0.8);
    goal("20 devices p99 join < 100 ms", many.p99JoinMs < 100);
    goal("no failed join or leave", single.failed == 0 && many.failed == 0);

    server.terminate();
    server.waitForFinished(15000);
    return 0;
}
