// Group history at scale: a room whose journal holds 50,000 messages against one of 1,000, both in this run
// against one local quillmere-cloud. Prints the time to open the journal, to the first history page and to
// page 20 (page 3, its last full one, of the small one), and the journal's size on disk after 10,000
// record/synced cycles against the size of its live entries, each with its ratio to the small journal.
//
//   bench_history [messages of the big room, default 50000]

#include "app/data/history_repository.h"
#include "app/services/history/group_chat_history.h"
#include "app/services/history/group_history_pages.h"
#include "app/services/hub/hub_protocol.h"
#include "server/rules/access_rules.h"
#include "server/tokens.h"

#include "../support/bench_support.h"

#include "cloud/auth/auth.h"
#include "cloud/firestore/firestore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

using namespace quillmere;
using app::history::GroupChatHistory;
using app::history::GroupHistoryPages;

namespace {

const QString kProject = QStringLiteral("bench-history");
const QString kApiKey = QStringLiteral("quillmere-local-api-key");
constexpr qint64 kT0 = 1700000000000;
constexpr int kCycles = 10000;

using bench::finish;

QString idAt(int i)
{
    return QStringLiteral("m%1").arg(i, 6, 10, QLatin1Char('0'));
}

// The room's messages, stored as their sender writes them.
bool storeMessages(cloud::Firestore &db, const QString &room, const QString &uid, int count)
{
    for (int from = 0; from < count; from += 500) {
        cloud::WriteBatch batch = db.batch();
        for (int i = from; i < std::min(from + 500, count); ++i) {
            cloud::MapFieldValue fields;
            fields.insert(QStringLiteral("kind"), cloud::FieldValue(QStringLiteral("text")));
            fields.insert(QStringLiteral("text"), cloud::FieldValue(QStringLiteral("message %1").arg(i)));
            fields.insert(QStringLiteral("senderUid"), cloud::FieldValue(uid));
            fields.insert(QStringLiteral("isDeleted"), cloud::FieldValue(false));
            fields.insert(QStringLiteral("createdAt"),
                          cloud::FieldValue(cloud::Timestamp::fromMillis(kT0 + i)));
            batch.set(db.doc(QStringLiteral("chatRooms/%1/messages/%2").arg(room, idAt(i))), fields);
        }
        if (!finish(batch.commit()))
            return false;
    }
    return true;
}

// A journal as the hub leaves it after delivering and uploading every message.
void writeJournal(const QString &path, const QString &uid, int count)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    QByteArray text;
    for (int i = 0; i < count; ++i) {
        const QJsonObject entry { { QStringLiteral("id"), idAt(i) },
                                  { QStringLiteral("kind"), QStringLiteral("text") },
                                  { QStringLiteral("senderUid"), uid },
                                  { QStringLiteral("text"), QStringLiteral("message %1").arg(i) },
                                  { QStringLiteral("createdAt"), double(kT0 + i) },
                                  { QStringLiteral("_historySortKey"),
                                    app::hub::historySortKey(kT0 + i, idAt(i)) },
                                  { QStringLiteral("_synced"), true } };
        text += '\n' + QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n';
    }
    file.write(text);
}

struct Figures {
    double openMs = 0;
    double firstPageMs = 0;
    double deepPageMs = 0;
    int deepPage = 0;
    double cyclesMs = 0;
    qint64 bytesAfterCycles = 0;
    qint64 liveBytes = 0;
};

double msSince(qint64 startNs)
{
    return (bench::nowNs() - startNs) / 1e6;
}

std::optional<Figures> measure(GroupChatHistory &history, const QString &uid, const QString &room, int count,
                               int deepPage)
{
    Figures f;
    GroupHistoryPages pages(history);
    qint64 start = bench::nowNs();
    if (!finish(history.open(uid, room)))
        return std::nullopt;
    f.openMs = msSince(start);

    start = bench::nowNs();
    auto page = finish(pages.page(uid, room, {}));
    f.firstPageMs = msSince(start);
    if (!page || page->size() != GroupHistoryPages::kPageSize) {
        std::fprintf(stderr, "first page of %s: %lld messages\n", qPrintable(room),
                     page ? qlonglong(page->size()) : -1LL);
        return std::nullopt;
    }
    // Page n starts before the oldest message of page n - 1.
    for (int n = 2; n <= deepPage; ++n) {
        const QString before = page->first().toMap().value(QStringLiteral("_historySortKey")).toString();
        start = bench::nowNs();
        page = finish(pages.page(uid, room, before));
        f.deepPageMs = msSince(start);
        if (!page || page->isEmpty())
            return std::nullopt;
    }
    f.deepPage = deepPage;

    // A cycle: an own message journaled before the server timed it, journaled again with its time, and
    // marked synced by the upload (every 100 cycles, one index batch).
    start = bench::nowNs();
    for (int c = 0; c < kCycles; ++c) {
        const QString id = QStringLiteral("c%1").arg(c, 6, 10, QLatin1Char('0'));
        QVariantMap message { { QStringLiteral("id"), id },
                              { QStringLiteral("kind"), QStringLiteral("text") },
                              { QStringLiteral("senderUid"), uid },
                              { QStringLiteral("text"), QStringLiteral("cycle") },
                              { QStringLiteral("createdAt"), QVariant::fromValue(nullptr) } };
        history.record(uid, room, message);
        message.insert(QStringLiteral("createdAt"), kT0 + count + c);
        message.insert(QStringLiteral("_historySortKey"), app::hub::historySortKey(kT0 + count + c, id));
        history.record(uid, room, message);
        if ((c + 1) % 100 == 0 && !finish(history.flush(uid, room)))
            return std::nullopt;
    }
    f.cyclesMs = msSince(start);
    const QString path = history.journalPath(uid, room);
    f.bytesAfterCycles = QFileInfo(path).size();
    // Released with nothing pending, the journal is rewritten to one line an entry: its live size.
    history.releaseRoom(room);
    f.liveBytes = QFileInfo(path).size();
    return f;
}

void print(const char *name, const Figures &f)
{
    std::printf("%-16s open %8.1f ms  first page %8.1f ms  page %2d %8.1f ms  %d cycles %8.1f ms  "
                "size after %10lld B  live %10lld B  (%.2fx live)\n",
                name, f.openMs, f.firstPageMs, f.deepPage, f.deepPageMs, kCycles, f.cyclesMs,
                qlonglong(f.bytesAfterCycles), qlonglong(f.liveBytes),
                double(f.bytesAfterCycles) / double(f.liveBytes));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int big = argc > 1 ? std::max(6000, QByteArray(argv[1]).toInt()) : 50000;
    constexpr int kSmall = 1000;

    QTemporaryDir dir;
    QProcess server;
    const QString base = bench::startCloud(server, dir.path(), kProject);
    if (base.isEmpty())
        return 1;

    QNetworkAccessManager network;
    cloud::AuthOptions options;
    options.apiKey = kApiKey;
    options.authBase = base + QStringLiteral("/identitytoolkit.googleapis.com/v1");
    options.tokenBase = base + QStringLiteral("/securetoken.googleapis.com/v1");
    options.sessionFile = dir.filePath(QStringLiteral("session"));
    options.network = &network;
    cloud::Auth auth(options);
    const auto user = finish(auth.createUserWithEmailAndPassword(QStringLiteral("bench@example.com"),
                                                                 QStringLiteral("secret123")));
    if (!user) {
        std::fprintf(stderr, "sign-up failed\n");
        return 1;
    }
    const QString uid = user->uid;
    cloud::FirestoreSettings settings;
    settings.endpoint = QUrl(base);
    settings.projectId = kProject;
    settings.network = &network;
    cloud::Firestore db(settings, auth.tokenProvider());

    // The rooms, with the user as their one member; no user may write a room of which it is not the host
    // before it exists, so they are seeded with the server's service token.
    server::TokenService tokens(kProject, dir.filePath(QStringLiteral("token.key")));
    tokens.open();
    const QString adminToken
        = tokens.mint(QStringLiteral("service"), { { QLatin1String(server::rules::kServiceClaim), true } });
    for (const QString &room : { QStringLiteral("big"), QStringLiteral("small") }) {
        QNetworkRequest request(QUrl(base + QStringLiteral("/v1/projects/") + kProject
                                     + QStringLiteral("/databases/(default)/documents/chatRooms/") + room));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        request.setRawHeader("Authorization", QByteArray("Bearer ").append(adminToken.toUtf8()));
        const QJsonObject members {
            { QStringLiteral("arrayValue"),
              QJsonObject { { QStringLiteral("values"),
                              QJsonArray { QJsonObject { { QStringLiteral("stringValue"), uid } } } } } }
        };
        QNetworkReply *reply = network.sendCustomRequest(
            request, "PATCH",
            QJsonDocument(QJsonObject { { QStringLiteral("fields"),
                                          QJsonObject { { QStringLiteral("members"), members } } } })
                .toJson());
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (!reply->isFinished())
            loop.exec();
        reply->deleteLater();
    }

    GroupChatHistory history(
        app::history::HistoryCloud { app::data::GroupHistoryRepository(db), [&auth] { return auth.uid(); } },
        dir.filePath(QStringLiteral("support")));
    std::printf("history bench: journals of %d and %d messages, local quillmere-cloud\n", big, kSmall);
    if (!storeMessages(db, QStringLiteral("big"), uid, big)
        || !storeMessages(db, QStringLiteral("small"), uid, kSmall))
        return 1;
    writeJournal(history.journalPath(uid, QStringLiteral("big")), uid, big);
    writeJournal(history.journalPath(uid, QStringLiteral("small")), uid, kSmall);

    // The small journal first, so the big one gets no warm-up the small one lacked.
    const auto small = measure(history, uid, QStringLiteral("small"), kSmall, 3);
    const auto large = measure(history, uid, QStringLiteral("big"), big, 20);
    if (!small || !large)
        return 1;
    print("1,000 messages", *small);
    print(QStringLiteral("%1 messages").arg(big).toUtf8().constData(), *large);
    std::printf("ratio big:small  open %6.2fx  first page %6.2fx  page 20 vs page 3 %6.2fx  "
                "size after cycles / live %6.2fx vs %6.2fx\n",
                large->openMs / small->openMs, large->firstPageMs / small->firstPageMs,
                large->deepPageMs / small->deepPageMs,
                double(large->bytesAfterCycles) / double(large->liveBytes),
                double(small->bytesAfterCycles) / double(small->liveBytes));
    server.terminate();
    server.waitForFinished(10000);
    return 0;
}
