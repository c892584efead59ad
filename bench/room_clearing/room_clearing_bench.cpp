// The clearing of a group room by its host: 3,000 messages, 1,000 of them with a picture in the room's own
// storage folder, cleared by RoomClearing against a local quillmere-cloud (real documents, real storage,
// their access rules), beside the plain deletion of 3,000 message documents seeded the same way in batches
// of the same size, without storage. Each round seeds both rooms afresh and measures both, the order turning
// every round so a busy moment of the machine weighs on both alike; the medians are printed with their
// ratios. A clearing that left a message or a picture behind is not measured: the benchmark fails.
//
//   bench_room_clearing [rounds, default 3]

#include "app/data/message_repository.h"
#include "app/data/paths.h"
#include "app/data/repositories.h"
#include "app/services/messages/chat_clock.h"
#include "app/services/messages/room_storage.h"
#include "bench/support/bench_support.h"
#include "cloud/firestore/firestore.h"
#include "cloud/storage/storage.h"
#include "server/rules/access_rules.h"
#include "server/tokens.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <cstdio>
#include <memory>

using namespace quillmere;
using namespace quillmere::app;

namespace {

// One name serves three places: the project the local server is started for, the project the
// tokens are minted for, and, with ".local" added, the storage bucket.
const QString kProject = QStringLiteral("bench-clearing");
const QString kHost = QStringLiteral("host0001");
constexpr int kMessages = 3000;
constexpr int kPictureEvery = 3; // every third message carries a picture: 1,000 of 3,000
// The division has to come out even. Seeding puts a picture on messages 0, 3, ... 2997, which is
// 1,000; with a count such as 3,001 it would upload 1,001 while this still said 1,000, and the
// check after seeding would stop the run.
constexpr int kPictures = kMessages / kPictureEvery;
constexpr int kSeedUploadsInFlight = 8;

// What went over the wire while it counted: requests by kind, with their time and the most of a kind that
// were in flight at once.
struct Tally {
    int requests = 0;
    int succeeded = 0;
    // Overlapping requests count in full here but once in busyMs: one running from 0 to 10 ms and
    // another from 5 to 15 ms give 20 here and 15 there.
    double ms = 0; // summed over the requests
    double busyMs = 0; // while at least one was in flight
    int inFlight = 0;
    // Holds a meaningful time only while inFlight is above zero; the next request to start from
    // idle overwrites it.
    qint64 busySince = 0;
    int mostInFlight = 0;
};

// Count is the size of the tally array and not a kind of request, so it has to stay last.
enum class Kind { StorageDelete, StorageOther, Commit, Query, DocumentRead, Other, Count };

// Sits under both storage clients and the host's Firestore client, so their requests are measured
// without those classes knowing. Each request is sorted by its URL when it starts and booked again
// when it finishes.
class CountingNetwork final : public QNetworkAccessManager {
public:
    Tally tally[int(Kind::Count)];

    // Call it only while nothing is in flight: a request that started before the reset would still
    // lower inFlight when it finishes, taking the fresh tally below zero.
    void reset()
    {
        for (Tally &t : tally)
            t = Tally {};
    }
    const Tally &of(Kind kind) const { return tally[int(kind)]; }

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *body) override
    {
        QNetworkReply *reply = QNetworkAccessManager::createRequest(op, request, body);
        // Only DELETE matters to the sorting below. A delete may arrive as Qt's own operation or
        // as a custom verb, so both are read; a POST or PUT sent through Qt's own calls becomes
        // OTHER.
        const QByteArray verb = op == DeleteOperation ? QByteArrayLiteral("DELETE")
            : op == CustomOperation ? request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray()
            : op == GetOperation    ? QByteArrayLiteral("GET")
                                    : QByteArrayLiteral("OTHER");
        const QString path = request.url().path();
        Kind kind = Kind::Other;
        // The order matters: commit and query URLs contain "/documents" as well, as in
        // ".../documents:commit", so their endings have to be tested before the general case. That
        // last case does not look at the verb.
        if (path.startsWith(QLatin1String("/v0/b/")))
            kind = verb == "DELETE" ? Kind::StorageDelete : Kind::StorageOther;
        else if (path.endsWith(QLatin1String(":commit")))
            kind = Kind::Commit;
        else if (path.endsWith(QLatin1String(":runQuery")))
            kind = Kind::Query;
        else if (path.contains(QLatin1String("/documents")))
            kind = Kind::DocumentRead;
        Tally *t = &tally[int(kind)];
        ++t->requests;
        const qint64 start = bench::nowNs();
        // A busy stretch opens only when the kind was idle; later overlapping requests must not
        // move its start, or busyMs would lose the time before them.
        if (t->inFlight == 0)
            t->busySince = start;
        // The increment happens inside the comparison, so the new request is part of the peak:
        // with two already in flight, this one makes it three.
        t->mostInFlight = std::max(t->mostInFlight, ++t->inFlight);
        // The start time is captured by value because requests of one kind overlap and each needs
        // its own. With this object as the context, the connection ends when the manager is
        // destroyed.
        connect(reply, &QNetworkReply::finished, this, [this, reply, kind, start] {
            Tally *done = &tally[int(kind)];
            const qint64 end = bench::nowNs();
            done->ms += double(end - start) / 1e6;
            // Only the last request to finish closes the busy stretch, so time shared by several
            // requests is added once.
            if (--done->inFlight == 0)
                done->busyMs += double(end - done->busySince) / 1e6;
            // A request that got no HTTP answer has no status attribute, which reads as 0 and so
            // counts in requests but not in succeeded.
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status >= 200 && status < 300)
                ++done->succeeded;
        });
        return reply;
    }
};

// Firestore's REST format wraps each value in an object naming its type; this and the two helpers
// below build the wrappers the seeding needs.
QJsonObject text(const QString &s)
{
    return { { QStringLiteral("stringValue"), s } };
}

// Formatted in UTC with milliseconds, because the seeded messages lie one millisecond apart and
// would share a time if it were cut to seconds.
QJsonObject stamp(qint64 ms)
{
    return { { QStringLiteral("timestampValue"),
               QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs) } };
}

// An empty list still yields an arrayValue with an empty values array, so the field exists in the
// document and is a list.
QJsonObject texts(const QStringList &list)
{
    QJsonArray values;
    for (const QString &s : list)
        values.append(text(s));
    return { { QStringLiteral("arrayValue"), QJsonObject { { QStringLiteral("values"), values } } } };
}

// The service's plain REST calls for seeding and checking, each awaited on the event loop.
class Service {
public:
    Service(QString base, QString token)
        : m_base(std::move(base))
        , m_token(std::move(token))
    {
    }

    // Sends all writes as one commit. The test for an empty answer works because call() returns an
    // empty object only on failure.
    bool commit(const QJsonArray &writes)
    {
        const QJsonObject answer = call("POST", QStringLiteral(":commit"),
                                        QJsonDocument(QJsonObject { { QStringLiteral("writes"), writes } })
                                            .toJson(QJsonDocument::Compact));
        return !answer.isEmpty();
    }
    // The number of documents the collection holds (-1: the listing failed).
    int count(const QString &collection)
    {
        // No further page is requested, so the count is right only while the collection fits into
        // one page of this size; the rooms here hold 3,000 messages.
        const QJsonObject answer = call("GET", u'/' + collection + QStringLiteral("?pageSize=100000"), {});
        if (answer.isEmpty())
            return -1;
        // An empty collection counts as 0 and not as a failure: call() has put "ok" into the empty
        // answer, "documents" is absent, and an absent array has size 0.
        return int(answer.value(QStringLiteral("documents")).toArray().size());
    }
    // No value means that the read failed, which includes a document that does not exist; a
    // document without fields gives an empty object instead.
    std::optional<QJsonObject> fields(const QString &document)
    {
        const QJsonObject answer = call("GET", u'/' + document, {});
        if (answer.isEmpty())
            return std::nullopt;
        return answer.value(QStringLiteral("fields")).toObject();
    }
    // Writes name a document by its full resource name without the server's address, unlike the
    // URLs that call() builds.
    QString documentName(const QString &path) const
    {
        return QStringLiteral("projects/") + kProject + QStringLiteral("/databases/(default)/documents/")
            + path;
    }

private:
    // Blocks the caller in a nested event loop until the answer is there. Failures are printed
    // here, so callers only have to pass on the empty object.
    QJsonObject call(const QByteArray &verb, const QString &tail, const QByteArray &body)
    {
        QNetworkRequest request(QUrl(m_base + QStringLiteral("/v1/projects/") + kProject
                                     + QStringLiteral("/databases/(default)/documents") + tail));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        request.setRawHeader("Authorization", "Bearer " + m_token.toUtf8());
        QNetworkReply *reply = m_network.sendCustomRequest(request, verb, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // The loop is entered only for a reply still under way: if finished had already been
        // emitted, nothing would be left to quit the loop and it would never return.
        if (!reply->isFinished())
            loop.exec();
        const QByteArray answer = reply->readAll();
        const bool ok = reply->error() == QNetworkReply::NoError;
        reply->deleteLater();
        if (!ok) {
            std::fprintf(stderr, "service call failed: %s\n", answer.constData());
            return {};
        }
        QJsonObject out = QJsonDocument::fromJson(answer).object();
        // Marks a success whose body held no JSON fields, so that an empty object keeps meaning
        // failure for every caller.
        if (out.isEmpty())
            out.insert(QStringLiteral("ok"), true);
        return out;
    }

    QString m_base;
    QString m_token;
    // A separate manager, not the counting one, so the seeding commits and the checks made through
    // this class never show up in the tallies.
    QNetworkAccessManager m_network;
};

// A small real picture, as the chat window uploads one.
QByteArray picturePng()
{
    // The colours vary from pixel to pixel and stay within a byte: the last pixel, x 95 and y 63,
    // gets red 190, green 189 and blue 5985 % 256 = 97.
    QImage image(96, 64, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(x * 2, y * 3, (x * y) % 256));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Uploads the pictures with a few in flight; their download URLs by index, none when one failed.
std::optional<QStringList> uploadPictures(const cloud::Storage &storage, const QStringList &paths,
                                          const QByteArray &bytes)
{
    // Sized in advance because uploads finish in any order; each worker writes to the index of its
    // path, which keeps the URLs in step with the paths.
    QStringList urls(paths.size());
    // Shared by all workers without a lock: they are coroutines on one thread and can change
    // places only at a co_await.
    int next = 0, running = 0;
    bool failed = false;
    bench::Waiter waiter(300000);
    const auto worker = [&]() -> QCoro::Task<void> {
        ++running;
        while (!failed && next < paths.size()) {
            // The index is taken before the first co_await, so no other worker can pick the same
            // path.
            const int i = next++;
            try {
                const cloud::StorageReference ref = storage.ref(paths[i]);
                co_await ref.putData(bytes, cloud::UploadMetadata { QStringLiteral("image/png"), {} });
                urls[i] = co_await ref.getDownloadURL();
            } catch (const std::exception &e) {
                std::fprintf(stderr, "upload failed: %s\n", e.what());
                // Stops every worker from taking another path; uploads already under way still run
                // to their end, and the whole call then returns nothing.
                failed = true;
            }
        }
        // Counted down before the poke, so that the waiter sees the new value when it tests its
        // condition again.
        --running;
        waiter.poke();
    };
    std::vector<QCoro::Task<void>> workers;
    // A QCoro task runs on call until it first suspends, so running has already been raised when
    // the wait below first tests it for zero.
    for (int i = 0; i < kSeedUploadsInFlight; ++i)
        workers.push_back(worker());
    if (!waiter.until([&] { return running == 0; }) || failed)
        return std::nullopt;
    return urls;
}

// A group room of the host with kMessages messages, every kPictureEvery-th with a picture under the room's
// own folder (uploaded when withObjects, else only named); the message ids in order.
std::optional<QStringList> seedRoom(Service &service, const cloud::Storage &serviceStorage,
                                    const QString &roomId, bool withObjects, const QByteArray &png)
{
    // A fixed start gives every round the same data. Message i is created at t0 + i, and a
    // picture's path uses the same number, so times and paths are unique within a room.
    const qint64 t0 = 1760000000000;
    QStringList picturePaths;
    for (int i = 0; i < kMessages; i += kPictureEvery)
        picturePaths << data::paths::chatImage(roomId, t0 + i);
    QStringList pictureUrls;
    if (withObjects) {
        const std::optional<QStringList> urls = uploadPictures(serviceStorage, picturePaths, png);
        if (!urls)
            return std::nullopt;
        pictureUrls = *urls;
    } else {
        // The same shape of link, for objects that were never stored.
        for (const QString &path : picturePaths) {
            QUrl url(serviceStorage.ref(path).objectUrl());
            url.setQuery(QStringLiteral("alt=media&token=00000000-0000-4000-8000-000000000000"));
            pictureUrls << url.toString(QUrl::FullyEncoded);
        }
    }

    QJsonArray writes;
    // The room goes into the first batch, together with the first messages. Its lastMessage is
    // real text, so finding null there after the clearing shows that the clearing changed it;
    // updatedAt lies one millisecond after the last message.
    writes.append(QJsonObject {
        { QStringLiteral("update"),
          QJsonObject {
              { QStringLiteral("name"), service.documentName(data::paths::chatRoom(roomId)) },
              { QStringLiteral("fields"),
                QJsonObject { { QStringLiteral("name"), text(QStringLiteral("벤치 방 ") + roomId) },
                              { QStringLiteral("members"), texts({ kHost, QStringLiteral("guest0001") }) },
                              { QStringLiteral("hostUid"), text(kHost) },
                              { QStringLiteral("subAdmins"), texts({}) },
                              { QStringLiteral("bannedUsers"), texts({}) },
                              { QStringLiteral("lastMessage"), text(QStringLiteral("마지막 메시지")) },
                              { QStringLiteral("updatedAt"), stamp(t0 + kMessages) } } } } } });
    QStringList ids;
    for (int i = 0; i < kMessages; ++i) {
        // Padding to five digits makes the order of names the order of numbers: msg00007 sorts
        // before msg00012, whereas msg7 would sort after msg12.
        const QString id = QStringLiteral("msg%1").arg(i, 5, 10, QLatin1Char('0'));
        ids << id;
        const bool picture = i % kPictureEvery == 0;
        QJsonObject fields {
            { QStringLiteral("kind"), text(picture ? QStringLiteral("image") : QStringLiteral("text")) },
            { QStringLiteral("text"),
              text(picture ? QString() : QStringLiteral("안녕하세요, 메시지 %1 입니다").arg(i)) },
            { QStringLiteral("senderUid"), text(i % 2 ? kHost : QStringLiteral("guest0001")) },
            { QStringLiteral("senderNickname"),
              text(i % 2 ? QStringLiteral("방장") : QStringLiteral("손님")) },
            { QStringLiteral("createdAt"), stamp(t0 + i) },
            { QStringLiteral("readBy"), texts({ kHost }) },
        };
        // Pictures are indexed by their own count, not by message: message 6 takes URL 2, whose
        // path was built from t0 + 6.
        if (picture)
            fields.insert(QStringLiteral("imageUrl"), text(pictureUrls[i / kPictureEvery]));
        writes.append(
            QJsonObject { { QStringLiteral("update"),
                            QJsonObject { { QStringLiteral("name"),
                                            service.documentName(data::paths::message(roomId, id)) },
                                          { QStringLiteral("fields"), fields } } } });
        // With the room there are 3,001 writes: the first batch holds the room and 399 messages,
        // six more hold 400 messages each, and the last 201 writes are sent after the loop.
        if (writes.size() >= 400) {
            if (!service.commit(writes))
                return std::nullopt;
            writes = QJsonArray {};
        }
    }
    if (!writes.isEmpty() && !service.commit(writes))
        return std::nullopt;
    return ids;
}

// The number of objects under the folder (-1: the listing failed).
int objectsUnder(const cloud::Storage &storage, const QString &folder)
{
    // A failed listing gives -1 and not 0, so the checks cannot mistake it for an emptied folder.
    const auto listed = bench::finish(storage.ref(folder).listAll());
    return listed ? int(listed->items.size()) : -1;
}

// The figures of one timed clearing or one timed baseline. The baseline fills in only its commits;
// the other tallies stay at zero.
struct Run {
    double ms = 0;
    QList<double> passMs; // each pass, its page read to its batch
    int deletedMessages = 0;
    Tally storageDeletes, commits, queries, reads;
};

// Takes its own copy, which it hands on to percentiles, so the caller's figures are left as they
// were.
double median(std::vector<double> v)
{
    return bench::percentiles(std::move(v)).p50;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The clearing's line per pass would bury the figures.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    // Text that is not a number reads as 0 and becomes 1 round; 50 becomes 10.
    const int rounds = argc > 1 ? std::clamp(QByteArray(argv[1]).toInt(), 1, 10) : 3;

    // Declared before the server process so that it is destroyed after it: on an early return the
    // process ends before its directory is removed.
    QTemporaryDir dir;
    QProcess server;
    const QString base = bench::startCloud(server, dir.path(), kProject);
    if (base.isEmpty())
        return 1;
    // Reads the key from the directory the server was started with, so that tokens minted here
    // carry a signature the server knows. No token may be minted before open() has succeeded.
    server::TokenService tokens(kProject, dir.filePath(QStringLiteral("token.key")));
    if (!tokens.open()) {
        std::fprintf(stderr, "NOT MEASURED: the server's token key could not be read\n");
        return 1;
    }
    const QString serviceToken
        = tokens.mint(QStringLiteral("service"), { { QLatin1String(server::rules::kServiceClaim), true } });
    // Minted without the service claim, so the clearing and the baseline run as an ordinary user
    // under the access rules; seeding and checking use the service token.
    const QString hostToken = tokens.mint(kHost);

    CountingNetwork network;
    const auto storageOf = [&](const QString &token) {
        cloud::StorageOptions options;
        options.storageBase = base + QStringLiteral("/v0");
        options.bucket = kProject + QStringLiteral(".local");
        // The token is captured by value because the provider outlives this call, while the
        // parameter is only a reference.
        options.tokens = cloud::TokenProvider([token]() -> QCoro::Task<QString> { co_return token; });
        options.network = &network;
        return std::make_unique<cloud::Storage>(options);
    };
    const std::unique_ptr<cloud::Storage> serviceStorage = storageOf(serviceToken);
    const std::unique_ptr<cloud::Storage> hostStorage = storageOf(hostToken);
    cloud::FirestoreSettings documents;
    documents.endpoint = QUrl(base);
    documents.projectId = kProject;
    documents.network = &network;
    // Shares the counting network with the storage clients, which is how commits, queries and
    // document reads reach the tallies.
    cloud::Firestore hostDb(
        documents, cloud::TokenProvider([hostToken]() -> QCoro::Task<QString> { co_return hostToken; }));
    Service service(base, serviceToken);

    messages::SystemChatClock clock;
    const messages::RoomStorage roomStorage(*hostStorage, clock);
    const data::RoomRepository rooms(hostDb);
    const data::MessageRepository roomMessages(hostDb);
    messages::RoomClearing clearing(rooms, roomMessages, roomStorage);

    const QByteArray png = picturePng();
    // An object of another room the clearing must leave alone.
    if (!bench::finish(
            serviceStorage->ref(data::paths::chatImage(QStringLiteral("otherroom"), 1)).putData(png))) {
        std::fprintf(stderr, "NOT MEASURED: seeding failed\n");
        return 1;
    }

    std::vector<Run> product, baseline;
    for (int round = 0; round < rounds; ++round) {
        // New room names each round, so nothing left from an earlier round can enter the counts.
        const QString clearedRoom = QStringLiteral("clear%1").arg(round);
        const QString plainRoom = QStringLiteral("plain%1").arg(round);
        const std::optional<QStringList> clearedIds
            = seedRoom(service, *serviceStorage, clearedRoom, true, png);
        const std::optional<QStringList> plainIds = seedRoom(service, *serviceStorage, plainRoom, false, png);
        // Checks what the server really holds before timing starts; a room seeded only in part
        // would make the clearing look faster than it is.
        if (!clearedIds || !plainIds || service.count(data::paths::messages(clearedRoom)) != kMessages
            || objectsUnder(*serviceStorage, data::paths::chatImagesFolder(clearedRoom)) != kPictures) {
            std::fprintf(stderr, "NOT MEASURED: seeding failed\n");
            return 1;
        }

        const auto clearRoom = [&] {
            Run run;
            qint64 last = 0;
            // Each pass is timed from the previous call of the observer, the first from the start:
            // calls at 120 and 200 ms give passes of 120 and 80 ms. Work after the last pass
            // counts in the total only.
            clearing.setPassObserver([&](int deleted) {
                const qint64 now = bench::nowNs();
                run.passMs << double(now - last) / 1e6;
                last = now;
                run.deletedMessages += deleted;
            });
            // Drops what seeding and checking sent through the same network, and comes before the
            // clock starts.
            network.reset();
            const qint64 start = bench::nowNs();
            last = start;
            const bool ok = bench::finish(clearing.onClearRoom(clearedRoom, kHost));
            run.ms = double(bench::nowNs() - start) / 1e6;
            // Copied at once, because the checks after the run list storage through the same
            // network and would add to the live tallies.
            run.storageDeletes = network.of(Kind::StorageDelete);
            run.commits = network.of(Kind::Commit);
            run.queries = network.of(Kind::Query);
            run.reads = network.of(Kind::DocumentRead);
            // The observer refers to run and last, which end with this function, so it has to be
            // removed on success and failure alike.
            clearing.setPassObserver({});
            if (!ok)
                return std::optional<Run> {};
            return std::optional<Run>(run);
        };
        // Deletes the known ids directly, in batches of the size the clearing uses, with no page
        // queries and no storage. The difference between the two is therefore the cost of finding
        // messages and deleting pictures.
        const auto deletePlain = [&] {
            Run run;
            network.reset();
            const qint64 start = bench::nowNs();
            bool ok = true;
            for (qsizetype at = 0; ok && at < plainIds->size(); at += messages::RoomClearing::kPass) {
                const qint64 passStart = bench::nowNs();
                cloud::WriteBatch batch = hostDb.batch();
                // The last slice is simply shorter when the ids do not divide evenly, so no
                // message is skipped.
                const QStringList ids = plainIds->mid(at, messages::RoomClearing::kPass);
                for (const QString &id : ids)
                    batch.remove(hostDb.doc(data::paths::message(plainRoom, id)));
                ok = bench::finish(batch.commit());
                run.passMs << double(bench::nowNs() - passStart) / 1e6;
                // Only a batch that landed counts; a failed one adds nothing and ends the loop.
                run.deletedMessages += ok ? int(ids.size()) : 0;
            }
            run.ms = double(bench::nowNs() - start) / 1e6;
            run.commits = network.of(Kind::Commit);
            if (!ok)
                return std::optional<Run> {};
            return std::optional<Run>(run);
        };

        std::optional<Run> cleared, plain;
        // With the default three rounds the clearing goes first in rounds 0 and 2 and the baseline
        // in round 1.
        if (round % 2 == 0) {
            cleared = clearRoom();
            plain = deletePlain();
        } else {
            plain = deletePlain();
            cleared = clearRoom();
        }

        // What the clearing left: no message, no picture of the room, the room's last message cleared, and
        // the other room's object still there.
        const int messagesLeft = service.count(data::paths::messages(clearedRoom));
        const int picturesLeft = objectsUnder(*serviceStorage, data::paths::chatImagesFolder(clearedRoom));
        const std::optional<QJsonObject> roomFields = service.fields(data::paths::chatRoom(clearedRoom));
        // The field has to be present and hold an explicit null; a failed read or a missing
        // lastMessage counts as not updated.
        const bool roomUpdated = roomFields
            && roomFields->value(QStringLiteral("lastMessage"))
                   .toObject()
                   .contains(QStringLiteral("nullValue"));
        const int othersLeft
            = objectsUnder(*serviceStorage, data::paths::chatImagesFolder(QStringLiteral("otherroom")));
        const int plainLeft = service.count(data::paths::messages(plainRoom));
        std::printf(
            "round %d: clearing %s, deleted %d messages and %d of %d storage objects; left %d messages, "
            "%d pictures; room updated %s; other room's object %s; baseline left %d messages\n",
            round + 1, cleared ? "ended" : "FAILED", cleared ? cleared->deletedMessages : 0,
            cleared ? cleared->storageDeletes.succeeded : 0, cleared ? cleared->storageDeletes.requests : 0,
            messagesLeft, picturesLeft, roomUpdated ? "yes" : "NO", othersLeft == 1 ? "kept" : "LOST",
            plainLeft);
        // The two runs are tested first because the later conditions read through them. A failed
        // listing is -1 and fails here too. Comparing the deleted counts as well catches a run
        // that left nothing behind but reported different numbers.
        if (!cleared || !plain || messagesLeft != 0 || picturesLeft != 0 || !roomUpdated || othersLeft != 1
            || plainLeft != 0 || cleared->deletedMessages != kMessages
            || cleared->storageDeletes.succeeded != kPictures || plain->deletedMessages != kMessages) {
            std::printf("NOT MEASURED: the room was not cleared completely\n");
            server.terminate();
            server.waitForFinished(15000);
            return 1;
        }
        std::printf("         clearing %9.1f ms   baseline %9.1f ms   ratio %6.2fx\n", cleared->ms, plain->ms,
                    cleared->ms / plain->ms);
        // Shows each round as it ends even when the output goes to a pipe or a file, where it
        // would otherwise be held back.
        std::fflush(stdout);
        product.push_back(*cleared);
        baseline.push_back(*plain);
    }

    // Takes the median of each figure separately, so two printed lines may come from different
    // rounds, and a printed ratio is the ratio of two medians, not the median of the rounds'
    // ratios.
    const auto med = [](const std::vector<Run> &runs, const std::function<double(const Run &)> &figure) {
        std::vector<double> v;
        for (const Run &r : runs)
            v.push_back(figure(r));
        return median(v);
    };
    // Leaves the ratio blank when the baseline has no such work, as with queries and storage, and
    // when its figure is zero, which avoids dividing by it.
    const auto line = [](const char *name, double clearingFigure, double baselineFigure, bool ratio) {
        if (ratio && baselineFigure > 0)
            std::printf("%-40s %10.1f %10.1f %9.2fx\n", name, clearingFigure, baselineFigure,
                        clearingFigure / baselineFigure);
        else
            std::printf("%-40s %10.1f %10.1f %10s\n", name, clearingFigure, baselineFigure, "");
    };
    std::printf("\nroom clearing bench: %d messages (%d with a picture in the room's folder), passes of %d, "
                "%d rounds, median; local quillmere-cloud on loopback\n",
                kMessages, kPictures, messages::RoomClearing::kPass, rounds);
    std::printf("%-40s %10s %10s %10s\n", "", "clearing", "baseline", "ratio");
    line("wall time (ms)", med(product, [](const Run &r) { return r.ms; }),
         med(baseline, [](const Run &r) { return r.ms; }), true);
    line("messages deleted", med(product, [](const Run &r) { return r.deletedMessages; }),
         med(baseline, [](const Run &r) { return r.deletedMessages; }), true);
    line("commits (batches, + the room update)",
         med(product, [](const Run &r) { return r.commits.requests; }),
         med(baseline, [](const Run &r) { return r.commits.requests; }), true);
    line("  time in commits (ms)", med(product, [](const Run &r) { return r.commits.busyMs; }),
         med(baseline, [](const Run &r) { return r.commits.busyMs; }), true);
    line("page queries", med(product, [](const Run &r) { return r.queries.requests; }), 0, false);
    line("  time in page queries (ms)", med(product, [](const Run &r) { return r.queries.busyMs; }), 0,
         false);
    line("document reads (the room)", med(product, [](const Run &r) { return r.reads.requests; }), 0, false);
    line("storage objects deleted", med(product, [](const Run &r) { return r.storageDeletes.succeeded; }), 0,
         false);
    line("  time with storage deletes in flight (ms)",
         med(product, [](const Run &r) { return r.storageDeletes.busyMs; }), 0, false);
    // The mean length of a single request, not the time per object: 1,000 deletes of 20 ms each,
    // eight at a time, give 20 here but only about 2,500 ms in flight above. The lower bound of 1
    // avoids dividing by zero.
    line("  one storage delete (ms, mean)",
         med(product,
             [](const Run &r) { return r.storageDeletes.ms / std::max(1, r.storageDeletes.requests); }),
         0, false);
    line("  storage deletes in flight at most",
         med(product, [](const Run &r) { return r.storageDeletes.mostInFlight; }), 0, false);
    std::printf("per pass (ms, median over rounds):\n");
    for (int pass = 0; pass < kMessages / messages::RoomClearing::kPass; ++pass) {
        // A run with fewer passes than the table has rows counts as 0.0 there instead of reading
        // past its list.
        const auto at = [pass](const Run &r) { return pass < r.passMs.size() ? r.passMs[pass] : 0.0; };
        std::printf("  pass %2d %36s %10.1f %10.1f %9.2fx\n", pass + 1, "", med(product, at),
                    med(baseline, at), med(baseline, at) > 0 ? med(product, at) / med(baseline, at) : 0.0);
    }
    server.terminate();
    server.waitForFinished(15000);
    // Success means that every round was measured completely; no ratio, however high, makes the
    // benchmark fail.
    return 0;
}
