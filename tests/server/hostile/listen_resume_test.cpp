// A stream's first state and its resumes, against the real server: a large first state reaches a reader
// that takes it slowly, a reader cut in the middle of it goes on from where it was, and a resume after a
// cut stream costs what changed meanwhile, not the whole target.
#include "../auth/account_test_support.h"
#include "raw_listen.h"

#include <QJsonArray>

using namespace quillmere::testing;

namespace {

QString docName(const CloudTestServer &server, const QString &collection, int i)
{
    return server.name(QStringLiteral("%1/d%2").arg(collection).arg(i, 6, 10, QLatin1Char('0')));
}

QJsonObject numbered(const CloudTestServer &server, const QString &collection, int i, qint64 n,
                     const QByteArray &filler)
{
    return { { QStringLiteral("update"),
               QJsonObject {
                   { QStringLiteral("name"), docName(server, collection, i) },
                   { QStringLiteral("fields"),
                     QJsonObject { { QStringLiteral("n"),
                                     QJsonObject { { QStringLiteral("integerValue"), QString::number(n) } } },
                                   { QStringLiteral("s"),
                                     QJsonObject { { QStringLiteral("stringValue"),
                                                     QString::fromLatin1(filler) } } } } } } } };
}

void seed(AccountServer &cloud, const QString &collection, int count, qsizetype bytes)
{
    const QByteArray filler(bytes, 'x');
    for (int start = 0; start < count; start += 500) {
        QJsonArray writes;
        for (int i = start; i < std::min(count, start + 500); ++i)
            writes.append(numbered(*cloud.server, collection, i, i, filler));
        ASSERT_EQ(cloud.http.request("POST", commitEndpoint(*cloud.server), commitBody(writes)).status, 200);
    }
}

QJsonObject structuredQuery(const QString &collection)
{
    return { { QStringLiteral("from"),
               QJsonArray { QJsonObject { { QStringLiteral("collectionId"), collection } } } },
             { QStringLiteral("orderBy"),
               QJsonArray { QJsonObject {
                   { QStringLiteral("field"),
                     QJsonObject { { QStringLiteral("fieldPath"), QStringLiteral("n") } } } } } } };
}

QJsonObject addTarget(const CloudTestServer &server, const QString &collection, const QString &token = {})
{
    QJsonObject target { { QStringLiteral("targetId"), 1 },
                         { QStringLiteral("query"),
                           QJsonObject {
                               { QStringLiteral("parent"), server.root() },
                               { QStringLiteral("structuredQuery"), structuredQuery(collection) } } } };
    if (!token.isEmpty())
        target.insert(QStringLiteral("resumeToken"), token);
    return { { QStringLiteral("addTarget"), target } };
}

// The query's result now, name → update time, as a fresh reader would get it.
StreamResults freshQuery(AccountServer &cloud, const QString &collection)
{
    QJsonObject q = structuredQuery(collection);
    q.insert(QStringLiteral("select"),
             QJsonObject { { QStringLiteral("fields"),
                             QJsonArray { QJsonObject {
                                 { QStringLiteral("fieldPath"), QStringLiteral("__name__") } } } } });
    const HttpAnswer answer = cloud.http.post(cloud.server->base() + QStringLiteral("/v1/")
                                                  + cloud.server->root() + QStringLiteral(":runQuery"),
                                              QJsonObject { { QStringLiteral("structuredQuery"), q } });
    StreamResults out;
    for (const QJsonValue &v : answer.array()) {
        const QJsonObject doc = v.toObject().value(QLatin1String("document")).toObject();
        if (!doc.isEmpty())
            out[doc.value(QLatin1String("name")).toString()]
                = doc.value(QLatin1String("updateTime")).toString();
    }
    return out;
}

// Reads one stream until target 1 is current and a consistent point has followed (or done() says to stop
// earlier), feeding model.
bool listenUntilCurrent(RawListen &stream, BufferedModel &model, const std::function<bool()> &stop = {},
                        int guardMs = 60000)
{
    stream.onMessage = [&](const QJsonObject &m) { model.take(m); };
    return stream.waitFor(
        [&] {
            return (model.model.current.contains(1) && !model.model.points.isEmpty()
                    && model.pending.isEmpty())
                || (stop && stop());
        },
        guardMs);
}

} // namespace

TEST(ListenResume, ALargeFirstStateReachesASlowReaderAndACutReaderGoesOnWhereItWas)
{
    AccountServer cloud;
    ASSERT_TRUE(cloud.start());
    cloud.http.token = cloud.mint(QStringLiteral("bulk-service"), serviceClaims());
    constexpr int kDocs = 30000;
    seed(cloud, QStringLiteral("bulk"), kDocs, 1000);
    const StreamResults all = freshQuery(cloud, QStringLiteral("bulk"));
    ASSERT_EQ(all.size(), size_t(kDocs));

    // About 30 MB at 16 KB every millisecond at best: far slower than the server writes, and more than the
    // send queue a connection is cut at (16 MiB), which a first state written at once would overrun.
    {
        RawListen slow(*cloud.server, cloud.http.token, 16 * 1024, 1);
        ASSERT_TRUE(slow.waitFor([&] { return slow.upgraded(); }));
        slow.sendText(addTarget(*cloud.server, QStringLiteral("bulk")));
        BufferedModel model;
        EXPECT_TRUE(listenUntilCurrent(slow, model, {}, 120000))
            << "closed: " << slow.closed() << ", documents so far " << model.model.targets[1].size();
        EXPECT_FALSE(slow.closed());
        EXPECT_EQ(model.model.targets[1], all);
        EXPECT_TRUE(model.model.problems.isEmpty()) << model.model.problems.join(u'\n').toStdString();
    }

    // A reader cut a third of the way in; meanwhile documents it holds change, move past its position or
    // go, and documents it does not hold yet move into what it holds. It resumes from its last point.
    BufferedModel model;
    {
        RawListen first(*cloud.server, cloud.http.token, 16 * 1024, 1);
        ASSERT_TRUE(first.waitFor([&] { return first.upgraded(); }));
        first.sendText(addTarget(*cloud.server, QStringLiteral("bulk")));
        listenUntilCurrent(first, model, [&] { return model.model.targets[1].size() >= size_t(kDocs / 3); });
        ASSERT_FALSE(model.model.current.contains(1)) << "the first state ended before the cut";
        first.socket().abort();
        model.cut();
    }
    const size_t held = model.model.targets[1].size();
    ASSERT_GE(held, size_t(kDocs / 3));
    ASSERT_FALSE(model.lastToken.isEmpty()) << "no resume point came before the cut";
    const QByteArray filler(1000, 'y');
    QJsonArray writes;
    writes.append(numbered(*cloud.server, QStringLiteral("bulk"), 10, 10, filler)); // held, changed
    writes.append(numbered(*cloud.server, QStringLiteral("bulk"), 20, kDocs + 5, filler)); // held, moves on
    writes.append(numbered(*cloud.server, QStringLiteral("bulk"), kDocs - 1, -1, filler)); // moves into it
    writes.append(numbered(*cloud.server, QStringLiteral("bulk"), kDocs + 1, -2, filler)); // new, inside
    writes.append(
        QJsonObject { { QStringLiteral("delete"), docName(*cloud.server, QStringLiteral("bulk"), 30) } });
    ASSERT_EQ(cloud.http.request("POST", commitEndpoint(*cloud.server), commitBody(writes)).status, 200);

    RawListen resumed(*cloud.server, cloud.http.token, 16 * 1024, 1);
    ASSERT_TRUE(resumed.waitFor([&] { return resumed.upgraded(); }));
    model.changes = 0;
    resumed.sendText(addTarget(*cloud.server, QStringLiteral("bulk"), model.lastToken));
    ASSERT_TRUE(listenUntilCurrent(resumed, model, {}, 120000));
    EXPECT_FALSE(model.reset) << "the resume started over";
    // What it did not hold, and the four documents that changed where it held them.
    EXPECT_LE(model.changes, int(kDocs - held) + 4) << "held " << held;
    EXPECT_EQ(model.model.targets[1], freshQuery(cloud, QStringLiteral("bulk")));
    EXPECT_TRUE(model.model.problems.isEmpty()) << model.model.problems.join(u'\n').toStdString();
    EXPECT_EQ(cloud.http.get(cloud.server->base() + QStringLiteral("/healthz")).status, 200);
}

TEST(ListenResume, AResumeReplaysWhatChangedSinceItsTokenOrStartsOverWhenTheLogNoLongerHasIt)
{
    struct Row {
        const char *what;
        QByteArray ini;
        bool reset; // the resume starts over
        int changes; // documentChange messages the resumed stream brings
    };
    constexpr int kDocs = 5000;
    const QList<Row> rows = {
        { "a token inside the change log", {}, false, 10 },
        { "a token older than the change log keeps", "[General]\nchangeLogSize=5\n", true, kDocs },
    };
    for (const Row &row : rows) {
        AccountServer cloud(row.ini);
        ASSERT_TRUE(cloud.start()) << row.what;
        cloud.http.token = cloud.mint(QStringLiteral("resume-service"), serviceClaims());
        seed(cloud, QStringLiteral("items"), kDocs, 50);

        BufferedModel model;
        {
            RawListen stream(*cloud.server, cloud.http.token);
            ASSERT_TRUE(stream.waitFor([&] { return stream.upgraded(); })) << row.what;
            stream.sendText(addTarget(*cloud.server, QStringLiteral("items")));
            ASSERT_TRUE(listenUntilCurrent(stream, model)) << row.what;
            ASSERT_EQ(model.model.targets[1].size(), size_t(kDocs)) << row.what;
            stream.socket().abort();
        }
        // Ten documents change while the stream is away, each in a commit of its own.
        for (int i = 0; i < 10; ++i) {
            const QJsonArray one { numbered(*cloud.server, QStringLiteral("items"), i * 37, i * 37,
                                            "changed") };
            ASSERT_EQ(cloud.http.request("POST", commitEndpoint(*cloud.server), commitBody(one)).status, 200);
        }
        RawListen again(*cloud.server, cloud.http.token);
        ASSERT_TRUE(again.waitFor([&] { return again.upgraded(); })) << row.what;
        model.changes = 0;
        model.model.current.clear();
        again.sendText(addTarget(*cloud.server, QStringLiteral("items"), model.lastToken));
        ASSERT_TRUE(listenUntilCurrent(again, model)) << row.what;
        EXPECT_EQ(model.reset, row.reset) << row.what;
        EXPECT_EQ(model.changes, row.changes) << row.what;
        EXPECT_EQ(model.model.targets[1], freshQuery(cloud, QStringLiteral("items"))) << row.what;
        EXPECT_TRUE(model.model.problems.isEmpty())
            << row.what << ": " << model.model.problems.join(u'\n').toStdString();
    }
}
