// The forward list of a user among 5,000 users with 300 one-to-one rooms, against one plain query of the
// whole users collection, both in this run against one local quillmere-cloud. Prints the median time and
// the bytes received of each, and their ratios.
//
//   bench_forward_targets [runs, default 5]

#include "app/core/app_settings.h"
#include "app/data/paths.h"
#include "app/main/cloud_session.h"
#include "app/main/main_directory.h"
#include "app/services/hub/connection_recovery.h"
#include "app/services/hub/hub_clock.h"
#include "bench/support/bench_support.h"
#include "cloud/auth/auth.h"
#include "server/rules/access_rules.h"
#include "server/tokens.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

using namespace quillmere;
using namespace quillmere::app;

namespace {

// The server's start, the token service, the request URLs and the document names in the writes all
// use this one id; a second spelling anywhere would seed one project and measure another.
const QString kProject = QStringLiteral("bench-forward");
constexpr int kUsers = 5000;
constexpr int kDirectRooms = 300;

// Counts the bytes of every answer it receives.
class CountingNetwork final : public QNetworkAccessManager {
public:
    // A running total that this class never resets: measure() sets it to zero before each run and
    // reads it after.
    qint64 received = 0;

protected:
    // Each get or post on the manager passes through this virtual, so the bytes are counted
    // without the calling code taking part.
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *body) override
    {
        QNetworkReply *reply = QNetworkAccessManager::createRequest(op, request, body);
        // downloadProgress reports the total so far of its reply, not the step, so the last total
        // is kept per reply and the difference is added: signals of 1000 and then 1500 add 1000
        // and 500. It is shared because the slot outlives this call.
        auto last = std::make_shared<qint64>(0);
        connect(reply, &QNetworkReply::downloadProgress, this, [this, last](qint64 bytes, qint64) {
            received += bytes - *last;
            *last = bytes;
        });
        return reply;
    }
};

// A string in the typed form the Firestore REST interface takes for field values.
QJsonObject text(const QString &s)
{
    return { { QStringLiteral("stringValue"), s } };
}

// One commit of the given writes as the server's service.
bool commit(QNetworkAccessManager &network, const QString &base, const QString &token,
            const QJsonArray &writes)
{
    QNetworkRequest request(QUrl(base + QStringLiteral("/v1/projects/") + kProject
                                 + QStringLiteral("/databases/(default)/documents:commit")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    QNetworkReply *reply
        = network.post(request, QJsonDocument(QJsonObject { { QStringLiteral("writes"), writes } }).toJson());
    // The post is asynchronous, and this local loop makes it blocking. The isFinished() test
    // matters because a reply that had already finished would not emit the signal again, and
    // exec() would then wait forever.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    const bool ok = reply->error() == QNetworkReply::NoError;
    // On a refusal the body holds the server's own explanation, so it is read before the reply is
    // given up for deletion.
    if (!ok)
        std::fprintf(stderr, "seed failed: %s\n", reply->readAll().constData());
    reply->deleteLater();
    return ok;
}

struct Figures {
    double medianMs = 0;
    // measure() overwrites this field and entries on each run, so both describe the last run,
    // while medianMs covers all of them.
    qint64 bytes = 0; // of one run
    int entries = 0;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Text that is no number becomes 0 and is raised to 1, so there is at least one sample to take
    // a median from.
    const int runs = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 5;

    // Declared before the process so that it is destroyed after it: on an early return, QProcess
    // ends the server first and the folder is removed next.
    QTemporaryDir dir;
    QProcess server;
    const QString base = bench::startCloud(server, dir.path(), kProject);
    if (base.isEmpty())
        return 1;
    // The document, listen, sign-in, token, storage and function addresses are all moved to the
    // local server before the session is built from them.
    AppSettings settings = AppSettings::defaults();
    settings.projectId = kProject;
    settings.documentsBase = base;
    settings.listenUrl
        = QStringLiteral("ws://127.0.0.1:%1/v1/projects/%2/databases/(default)/documents:listen")
              .arg(QUrl(base).port())
              .arg(kProject);
    settings.authBase = base + QStringLiteral("/identitytoolkit.googleapis.com/v1");
    settings.tokenBase = base + QStringLiteral("/securetoken.googleapis.com/v1");
    settings.storageBase = base + QStringLiteral("/v0");
    settings.functionsEndpoint = base + QStringLiteral("/") + kProject + QStringLiteral("/us-central1");
    CloudSession cloud(settings);
    // The new account's uid becomes user 0 of the seed and one side of every one-to-one room, so
    // sign-up has to come before seeding.
    const auto user = bench::finish(cloud.auth().createUserWithEmailAndPassword(
        QStringLiteral("bench@example.com"), QStringLiteral("secret123")));
    if (!user)
        return 1;
    const QString me = user->uid;

    // Users as the program writes them (an older record keeps the secrets it had), and one-to-one rooms.
    quillmere::server::TokenService tokens(kProject, dir.filePath(QStringLiteral("token.key")));
    tokens.open();
    const QString adminToken = tokens.mint(
        QStringLiteral("service"), { { QLatin1String(quillmere::server::rules::kServiceClaim), true } });
    QNetworkAccessManager admin;
    const QString root
        = QStringLiteral("projects/") + kProject + QStringLiteral("/databases/(default)/documents/");
    QJsonArray writes;
    // Sends the gathered writes and empties the array, also after a failure. An empty array counts
    // as success, so the last call below is harmless when nothing is left over.
    const auto flush = [&] {
        const bool ok = writes.isEmpty() || commit(admin, base, adminToken, writes);
        writes = QJsonArray {};
        return ok;
    };
    for (int i = 0; i < kUsers; ++i) {
        // The number is padded to five digits: 42 gives user00042.
        const QString uid = i == 0 ? me : QStringLiteral("user%1").arg(i, 5, 10, QLatin1Char('0'));
        QJsonObject fields {
            { QStringLiteral("uid"), text(uid) },
            { QStringLiteral("nickname"), text(QStringLiteral("사용자 %1").arg(i)) },
            { QStringLiteral("nickname_lower"), text(QStringLiteral("사용자 %1").arg(i)) },
            { QStringLiteral("profileImageUrl"),
              text(QStringLiteral("https://pictures.example/profile_images/%1.png").arg(uid)) },
            { QStringLiteral("statusMessage"), text(QStringLiteral("오늘도 좋은 하루 보내세요 :)")) },
            { QStringLiteral("themeMode"), text(QStringLiteral("system")) },
            { QStringLiteral("isOnline"), QJsonObject { { QStringLiteral("booleanValue"), i % 3 == 0 } } },
            { QStringLiteral("isDeleted"), QJsonObject { { QStringLiteral("booleanValue"), i % 97 == 0 } } },
            { QStringLiteral("createdAt"),
              QJsonObject {
                  { QStringLiteral("timestampValue"), QStringLiteral("2026-01-02T03:04:05.678Z") } } },
            { QStringLiteral("lastLoginAt"),
              QJsonObject {
                  { QStringLiteral("timestampValue"), QStringLiteral("2026-12-01T03:04:05.678Z") } } }
        };
        // Every second user carries these two extra fields, which makes half of the user documents
        // larger.
        if (i % 2 == 0) {
            fields.insert(QStringLiteral("email"), text(uid + QStringLiteral("@example.com")));
            fields.insert(QStringLiteral("sessionToken"),
                          text(QStringLiteral("a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5")));
        }
        writes.append(QJsonObject {
            { QStringLiteral("update"),
              QJsonObject { { QStringLiteral("name"), QString(root + QStringLiteral("users/") + uid) },
                            { QStringLiteral("fields"), fields } } } });
        // Starts at 1 because user 0 is the signed-in user, who gets no room with themselves. The
        // partners are user00001 to user00300.
        if (i >= 1 && i <= kDirectRooms) {
            const QString room = data::paths::directRoomId(me, uid);
            // The two ids are stored in sorted order, so the pair does not depend on which of them
            // is the signed-in user.
            QJsonArray pair { text(std::min(me, uid)), text(std::max(me, uid)) };
            // updatedAt grows by one second per room, so no two rooms tie and user00300's is the
            // newest.
            writes.append(QJsonObject {
                { QStringLiteral("update"),
                  QJsonObject {
                      { QStringLiteral("name"), QString(root + QStringLiteral("privateChats/") + room) },
                      { QStringLiteral("fields"),
                        QJsonObject {
                            { QStringLiteral("users"),
                              QJsonObject { { QStringLiteral("arrayValue"),
                                              QJsonObject { { QStringLiteral("values"), pair } } } } },
                            { QStringLiteral("updatedAt"),
                              QJsonObject {
                                  { QStringLiteral("timestampValue"),
                                    QDateTime::fromMSecsSinceEpoch(1700000000000 + i * 1000, Qt::UTC)
                                        .toString(Qt::ISODateWithMs) } } } } } } } });
        }
        // Checked after a user's one or two writes, so a batch can hold 401. The first does: user
        // 0 adds one write and users 1 to 200 add two each. The 99 writes left at the end go out
        // with the flush after the loop.
        if (writes.size() >= 400 && !flush())
            return 1;
    }
    if (!flush())
        return 1;

    hub::SystemHubClock clock;
    ChatConnectionRecovery recovery(clock);
    data::UserRepository users(cloud.firestore());
    data::RoomRepository rooms(cloud.firestore());
    // Only the source is given this manager. The session behind the two repositories was built
    // without it, so the byte figures cover what the source fetches here.
    CountingNetwork network;
    const presence::ForwardTargetSource source(cloud.auth(), QUrl(base), kProject, &network);
    MainDirectory directory(users, rooms, source, recovery);

    // Runs the given load one after another and times each from call to result. A failed run is
    // reported but does not stop the rest; if the last one fails, entries is -1.
    const auto measure = [&](const std::function<std::optional<int>()> &run) {
        Figures f;
        std::vector<double> samples;
        for (int i = 0; i < runs; ++i) {
            network.received = 0;
            const qint64 start = bench::nowNs();
            const std::optional<int> entries = run();
            samples.push_back(double(bench::nowNs() - start) / 1e6);
            if (!entries)
                std::fprintf(stderr, "a run failed\n");
            f.entries = entries.value_or(-1);
            f.bytes = network.received;
        }
        f.medianMs = bench::percentiles(samples).p50;
        return f;
    };
    // Uses the same source object as the directory, so both figures come from the same counter.
    const Figures plain = measure([&]() -> std::optional<int> {
        const auto docs = bench::finish(source.query(QStringLiteral("users")));
        return docs ? std::optional<int>(int(docs->size())) : std::nullopt;
    });
    const Figures forward = measure([&]() -> std::optional<int> {
        const auto list = bench::finish(directory.loadForwardTargets(me));
        return list ? std::optional<int>(int(list->size())) : std::nullopt;
    });

    std::printf("forward targets bench: %d users, %d one-to-one rooms, %d runs, local quillmere-cloud\n",
                kUsers, kDirectRooms, runs);
    std::printf("plain users query     %9.1f ms  %10lld bytes  %5d documents\n", plain.medianMs,
                static_cast<long long>(plain.bytes), plain.entries);
    std::printf("loadForwardTargets    %9.1f ms  %10lld bytes  %5d entries\n", forward.medianMs,
                static_cast<long long>(forward.bytes), forward.entries);
    // The forward list is divided by the plain query, so a value below 1 means the list was
    // cheaper: 30 ms against 120 ms prints 0.25x. A zero divisor prints 0.
    std::printf("ratio                 %9.2fx time  %8.2fx bytes\n",
                plain.medianMs > 0 ? forward.medianMs / plain.medianMs : 0.0,
                plain.bytes > 0 ? double(forward.bytes) / double(plain.bytes) : 0.0);
    // Asks the server to end and gives it up to 15 seconds, while its data folder still exists.
    server.terminate();
    server.waitForFinished(15000);
    return 0;
}
