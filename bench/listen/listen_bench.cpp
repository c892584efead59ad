// The listen path of the documents client, measured against what the wire allows.
//
// 1. Commit to listener: one client commits, another client's query listener sees the change; with 1, 100
//    and 1,000 targets open on that client. The baseline in the same run is a plain WebSocket client of
//    the listen stream that parses the same messages; the two take turns in blocks, so a busy moment of
//    the machine weighs on both alike. Goal: p99 under 5 ms on loopback.
// 2. A listener over 20,000 documents against one over 200 (and 3,000): the cost of a remote change
//    (commit to listener, and process CPU per change), and of a local write (set() to listener, and the
//    time inside set()). Goal: under 2x.
//
// Every wait runs the event loop until a signal or callback says the awaited thing happened.
#include "cloud/core/codec.h"
#include "cloud/firestore/firestore.h"
#include "server/rules/access_rules.h"
#include "server/tokens.h"

#include "../../tests/cloud/support/test_support.h"
#include "../support/bench_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>

using namespace quillmere::cloud;

namespace {

// ---- waiting on the event loop ----

using quillmere::testing::waitFor;

// Whatever a wait is for calls this when it happens.
void poke()
{
    quillmere::testing::changed();
}

template<typename T> void run(QCoro::Task<T> task)
{
    bool done = false;
    [](QCoro::Task<T> t, bool *flag) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "task failed: %s\n", e.what());
        }
        *flag = true;
        poke();
    }(std::move(task), &done);
    if (!waitFor([&] { return done; }, 120000))
        std::fprintf(stderr, "a task did not finish\n");
}

double cpuMs()
{
    timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

using Figures = quillmere::bench::Percentiles;
using quillmere::bench::percentiles;

// ---- the server ----

struct Server {
    QTemporaryDir dir;
    QProcess process;
    quint16 port = 0;
    QString project = QStringLiteral("bench-project");

    bool start()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
        probe.close();
        // Made-up collections and accounts: the access rules of the application's records stay off.
        QFile ini(dir.filePath(QStringLiteral("server.ini")));
        if (ini.open(QIODevice::WriteOnly))
            ini.write("rules=off\n");
        ini.close();
        QByteArray out;
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [&] {
            out += process.readAllStandardOutput();
            poke();
        });
        process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/quillmere-cloud"),
                      { QStringLiteral("--data"), dir.path(), QStringLiteral("--listen"),
                        QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("--project"), project });
        return waitFor([&] { return out.contains('\n'); }, 30000) && out.startsWith("listening on http://");
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }
    QString database() const { return QStringLiteral("projects/%1/databases/(default)").arg(project); }
};

// ---- a plain client of the listen stream ----

class RawListener {
public:
    RawListener(const Server &server, const QString &token, const QString &collection)
    {
        QObject::connect(&m_socket, &QWebSocket::connected, [this, &server, collection] {
            QJsonObject from;
            from.insert(QStringLiteral("collectionId"), collection);
            QJsonObject structured;
            structured.insert(QStringLiteral("from"), QJsonArray { from });
            QJsonObject query;
            query.insert(QStringLiteral("parent"), QString(server.database() + QStringLiteral("/documents")));
            query.insert(QStringLiteral("structuredQuery"), structured);
            QJsonObject target;
            target.insert(QStringLiteral("targetId"), 1);
            target.insert(QStringLiteral("query"), query);
            m_socket.sendTextMessage(QString::fromUtf8(
                QJsonDocument(QJsonObject { { QStringLiteral("database"), server.database() },
                                            { QStringLiteral("addTarget"), target } })
                    .toJson(QJsonDocument::Compact)));
        });
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
            const QJsonObject m = QJsonDocument::fromJson(text.toUtf8()).object();
            if (m.contains(QLatin1String("documentChange"))) {
                const QJsonObject doc = m.value(QLatin1String("documentChange"))
                                            .toObject()
                                            .value(QLatin1String("document"))
                                            .toObject();
                if (const auto decoded = decodeDocument(doc)) {
                    const auto k = decoded->fields.value(QStringLiteral("k"));
                    if (k.kind() == Value::Kind::Integer)
                        lastK = k.integerValue();
                }
            } else if (m.contains(QLatin1String("targetChange"))) {
                const QJsonObject tc = m.value(QLatin1String("targetChange")).toObject();
                if (tc.value(QLatin1String("targetIds")).toArray().isEmpty()
                    && tc.contains(QLatin1String("readTime")))
                    synced = true;
            }
            poke();
        });
        QNetworkRequest request(QUrl(server.base().replace(QStringLiteral("http:"), QStringLiteral("ws:"))
                                     + QStringLiteral("/v1/") + server.database()
                                     + QStringLiteral("/documents:listen")));
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        m_socket.open(request);
    }
    ~RawListener() { m_socket.abort(); }

    bool synced = false;
    qint64 lastK = -1;

private:
    QWebSocket m_socket;
};

MapFieldValue oneField(const QString &field, qint64 value)
{
    MapFieldValue data;
    data.insert(field, FieldValue(value));
    return data;
}

// A write (a set, or an update when update) whose end is announced; a free function, so nothing it uses
// lives in a caller's lambda.
QCoro::Task<void> writeField(Firestore *db, QString path, QString field, qint64 value, bool update,
                             bool *done)
{
    const MapFieldValue data = oneField(field, value);
    try {
        if (update)
            co_await db->doc(path).update(data);
        else
            co_await db->doc(path).set(data);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "write failed: %s\n", e.what());
    }
    *done = true;
    poke();
}

// ---- 1. commit to listener ----

struct DeliveryRow {
    int targets = 0;
    Figures raw, client;
};

// The latency from a commit call to the moment the change is seen, over samples commits, added to ms. The
// first commit after a listener opened is not counted: the opening's own work may still be under way on
// either side.
template<typename Seen>
void commitsUntilSeen(Firestore &writer, const QString &path, int samples, qint64 &k, Seen seen,
                      std::vector<double> &ms)
{
    for (int i = -1; i < samples; ++i) {
        ++k;
        const qint64 expect = k;
        QElapsedTimer t;
        t.start();
        bool committed = false;
        auto task = writeField(&writer, path, QStringLiteral("k"), expect, false, &committed);
        if (!waitFor([&] { return seen() >= expect; }))
            std::fprintf(stderr, "sample %lld did not arrive\n", static_cast<long long>(expect));
        if (i >= 0)
            ms.push_back(t.nsecsElapsed() / 1e6);
        waitFor([&] { return committed; });
    }
}

constexpr int kBlock = 100; // commits per turn of the plain client and of the documents client

DeliveryRow measureDelivery(const Server &server, Firestore &writer, Firestore &reader, const QString &token,
                            int targets, int samples, qint64 &k)
{
    DeliveryRow row;
    row.targets = targets;
    std::vector<ListenerRegistration> idle;
    int synced = 0;
    for (int i = 1; i < targets; ++i) {
        idle.push_back(reader.doc(QStringLiteral("idle/d%1").arg(i))
                           .addSnapshotListener([&synced](const DocumentSnapshot &s, const FirestoreError *) {
                               if (!s.metadata().fromCache)
                                   ++synced;
                               poke();
                           }));
    }
    waitFor([&] { return synced >= targets - 1; }, 120000);

    std::vector<double> raw, client;
    for (int done = 0; done < samples; done += kBlock) {
        const int n = std::min(kBlock, samples - done);
        {
            RawListener plain(server, token, QStringLiteral("bench"));
            waitFor([&] { return plain.synced; });
            commitsUntilSeen(
                writer, QStringLiteral("bench/x"), n, k, [&] { return plain.lastK; }, raw);
        }
        qint64 seenK = -1;
        bool first = false;
        auto reg = reader.collection(QStringLiteral("bench"))
                       .addSnapshotListener([&](const QuerySnapshot &s, const FirestoreError *) {
                           first = first || !s.metadata().fromCache;
                           for (const DocumentChange &c : s.docChanges()) {
                               if (const auto v = c.document.get(QStringLiteral("k")))
                                   seenK = v->integerValue();
                           }
                           poke();
                       });
        waitFor([&] { return first; });
        commitsUntilSeen(
            writer, QStringLiteral("bench/x"), n, k, [&] { return seenK; }, client);
    }
    row.raw = percentiles(raw);
    row.client = percentiles(client);
    return row;
}

// ---- 2. large listeners ----

struct ViewFigures {
    int docs = 0;
    Figures remote, remoteCpu, local, inCall;
};

void populate(Firestore &writer, const QString &collection, int count)
{
    for (int start = 0; start < count; start += 500) {
        WriteBatch batch = writer.batch();
        for (int i = start; i < std::min(count, start + 500); ++i)
            batch.set(writer.doc(collection + QStringLiteral("/d%1").arg(i, 6, 10, QLatin1Char('0'))),
                      { { QStringLiteral("n"), qint64(i) },
                        { QStringLiteral("text"), "a message of average length" } });
        run(batch.commit());
    }
}

// One listener over one collection, on a client of its own; it reads only what changed, as a screen over a
// large view would.
struct ViewUnderTest {
    ViewUnderTest(const FirestoreSettings &settings, const TokenProvider &tokens, int count)
        : docs(count)
        , collection(QStringLiteral("view%1").arg(count))
        , reader(settings, tokens)
    {
        registration = reader.collection(collection)
                           .orderBy(QStringLiteral("n"))
                           .addSnapshotListener(
                               [this](const QuerySnapshot &s, const FirestoreError *) {
                                   size = s.size();
                                   server = !s.metadata().fromCache;
                                   pending = s.metadata().hasPendingWrites;
                                   for (const DocumentChange &c : s.docChanges()) {
                                       if (c.type != DocumentChange::Type::Removed)
                                           lastN = c.document.get(QStringLiteral("n"))->integerValue();
                                   }
                                   poke();
                               },
                               MetadataChanges::Include);
    }
    QString path(int i) const
    {
        return collection + QStringLiteral("/d%1").arg(i % docs, 6, 10, QLatin1Char('0'));
    }

    int docs;
    QString collection;
    Firestore reader;
    ListenerRegistration registration;
    qsizetype size = 0;
    bool server = false, pending = false;
    qint64 lastN = -1;
    std::vector<double> remote, remoteCpu, local, inCall;
};

// The sizes take turns sample by sample, so a busy machine weighs on all of them alike.
QList<ViewFigures> measureViews(const FirestoreSettings &settings, const TokenProvider &tokens,
                                Firestore &writer, const QList<int> &sizes, int samples)
{
    std::vector<std::unique_ptr<ViewUnderTest>> views;
    for (int size : sizes) {
        views.push_back(std::make_unique<ViewUnderTest>(settings, tokens, size));
        ViewUnderTest &v = *views.back();
        waitFor([&] { return v.server && v.size == v.docs; }, 120000);
    }
    qint64 next = 1000000;
    // Round -1 is not counted: the first commits after the listeners opened.
    for (int i = -1; i < samples; ++i) {
        for (auto &view : views) {
            ViewUnderTest &v = *view;
            // A remote change: another client moves a document to the end of the order.
            const qint64 n = ++next;
            bool committed = false;
            const double cpu = cpuMs();
            QElapsedTimer t;
            t.start();
            auto task = writeField(&writer, v.path((i + 1) * 7919), QStringLiteral("n"), n, true, &committed);
            waitFor([&] { return v.lastN == n; });
            if (i >= 0) {
                v.remote.push_back(t.nsecsElapsed() / 1e6);
                v.remoteCpu.push_back(cpuMs() - cpu);
            }
            waitFor([&] { return committed; });

            // A local write: this client moves a document; its listener sees it before any answer.
            const qint64 m = ++next;
            bool written = false;
            t.restart();
            auto own = writeField(&v.reader, v.path((i + 1) * 104729 + 13), QStringLiteral("n"), m, true,
                                  &written);
            const double inCall = t.nsecsElapsed() / 1e6;
            waitFor([&] { return v.lastN == m && v.pending; });
            if (i >= 0) {
                v.inCall.push_back(inCall);
                v.local.push_back(t.nsecsElapsed() / 1e6);
            }
            // Confirmed before the next sample, so samples do not overlap.
            waitFor([&] { return written && !v.pending; });
        }
    }
    QList<ViewFigures> out;
    for (auto &v : views)
        out << ViewFigures { v->docs, percentiles(v->remote), percentiles(v->remoteCpu),
                             percentiles(v->local), percentiles(v->inCall) };
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Server server;
    if (!server.start()) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    quillmere::server::TokenService tokens(server.project, server.dir.path() + QStringLiteral("/token.key"));
    tokens.open();
    FirestoreSettings s;
    s.endpoint = QUrl(server.base());
    s.projectId = server.project;
    s.listen = FirestoreSettings::Listen::Socket;
    // Delivery of the engine itself on made-up collections: a service token, past the access rules.
    const QString token = tokens.mint(QStringLiteral("bench"),
                                      { { QLatin1String(quillmere::server::rules::kServiceClaim), true } });
    auto provider = [token]() -> QCoro::Task<QString> { co_return token; };
    // A p99 needs far more than a hundred samples, or it is merely the largest of them.
    const int samples = argc > 1 ? QString::fromLatin1(argv[1]).toInt() : 1000;

    qint64 k = 0;
    {
        Firestore writer(s, provider);
        std::printf(
            "commit-to-listener delivery, %d commits per run; baseline: a plain WebSocket client of the "
            "listen stream\n",
            samples);
        std::printf("targets  raw p50  raw p99  client p50  client p99  p50 ratio  p99 ratio\n");
        for (int targets : { 1, 100, 1000 }) {
            Firestore reader(s, provider);
            const DeliveryRow r = measureDelivery(server, writer, reader, token, targets, samples, k);
            std::printf("%7d  %7.2f  %7.2f  %10.2f  %10.2f  %9.2f  %9.2f\n", r.targets, r.raw.p50, r.raw.p99,
                        r.client.p50, r.client.p99, r.client.p50 / r.raw.p50, r.client.p99 / r.raw.p99);
            std::fflush(stdout);
        }
        std::printf("goal: client p99 under 5 ms\n\n");
    }

    {
        Firestore writer(s, provider);
        const QList<int> sizes { 200, 3000, 20000 };
        for (int size : sizes)
            populate(writer, QStringLiteral("view%1").arg(size), size);
        const int viewSamples = std::max(20, samples / 2);
        std::printf(
            "a listener over N documents, %d changes of each kind, the sizes taking turns (ms; cpu = this\n"
            "process's CPU from a remote commit to its listener)\n",
            viewSamples);
        std::printf(
            "   docs  remote p50  remote p99  cpu p50  local p50  local p99  in set() p50  in set() p99\n");
        const QList<ViewFigures> rows = measureViews(s, TokenProvider(provider), writer, sizes, viewSamples);
        for (const ViewFigures &r : rows)
            std::printf("%7d  %10.3f  %10.3f  %7.3f  %9.3f  %9.3f  %12.3f  %12.3f\n", r.docs, r.remote.p50,
                        r.remote.p99, r.remoteCpu.p50, r.local.p50, r.local.p99, r.inCall.p50, r.inCall.p99);
        const ViewFigures &small = rows.first(), &large = rows.last();
        std::printf("ratio 20000/200: remote p50 %.2f, cpu p50 %.2f, local p50 %.2f, in set() p50 %.2f\n",
                    large.remote.p50 / small.remote.p50, large.remoteCpu.p50 / small.remoteCpu.p50,
                    large.local.p50 / small.local.p50, large.inCall.p50 / small.inCall.p50);
        std::printf("goal: each ratio under 2; a local write into the 3,000-document view well under 1 ms "
                    "inside set()\n");
    }
    server.process.terminate();
    server.process.waitForFinished(10000);
    return 0;
}
