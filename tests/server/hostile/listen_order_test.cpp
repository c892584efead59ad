// Targets added and removed on a stream while commits keep arriving beside it. Whatever order the server
// meets them in, a consistent point must cover every change before it on the stream, a target must not be
// sent a commit its first read already held nor anything after its removal, and a resume token must never
// be ahead of what the stream was sent. No test here measures time.
#include "../auth/account_test_support.h"
#include "listen_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QWebSocket>

using namespace quillmere::testing;
using quillmere::cloud::Timestamp;

namespace {

constexpr int kWrites = 300;
constexpr int kWriters = 4;
constexpr int kAddedTargets = 60;

QString feedDoc(int k)
{
    return QStringLiteral("feed/w%1").arg(k, 4, 10, QLatin1Char('0'));
}

QJsonObject feedQuery(std::optional<int> newestLimit)
{
    QJsonObject query {
        { QStringLiteral("from"),
          QJsonArray { QJsonObject { { QStringLiteral("collectionId"), QStringLiteral("feed") } } } }
    };
    if (newestLimit) {
        query.insert(QStringLiteral("orderBy"),
                     QJsonArray { QJsonObject {
                         { QStringLiteral("field"),
                           QJsonObject { { QStringLiteral("fieldPath"), QStringLiteral("n") } } },
                         { QStringLiteral("direction"), QStringLiteral("DESCENDING") } } });
        query.insert(QStringLiteral("limit"), *newestLimit);
    }
    return query;
}

// Target 1 holds the whole feed; the targets added later take turns: the newest five, the whole feed
// again, and the documents of four writes about to land (so their first read races those very commits).
QJsonObject target(const CloudTestServer &server, int id, int firstWrite, const QString &resumeToken = {})
{
    QJsonObject t { { QStringLiteral("targetId"), id } };
    if (id > 1 && id % 3 == 2) {
        QJsonArray names;
        for (int k = firstWrite; k < firstWrite + 4; ++k)
            names.append(server.name(feedDoc(k)));
        t.insert(QStringLiteral("documents"), QJsonObject { { QStringLiteral("documents"), names } });
    } else {
        t.insert(QStringLiteral("query"),
                 QJsonObject { { QStringLiteral("parent"), server.root() },
                               { QStringLiteral("structuredQuery"),
                                 feedQuery(id > 1 && id % 3 == 0 ? std::optional<int>(5) : std::nullopt) } });
    }
    if (!resumeToken.isEmpty())
        t.insert(QStringLiteral("resumeToken"), resumeToken);
    return t;
}

QString frame(const QJsonObject &request)
{
    return QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact));
}

// Opens a stream whose messages go to model, sending the first frames once it is connected.
void openStream(QWebSocket &socket, const CloudTestServer &server, const QString &token, StreamModel &model,
                QStringList first)
{
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket, [&model](const QString &text) {
        model.take(QJsonDocument::fromJson(text.toUtf8()).object());
    });
    QObject::connect(&socket, &QWebSocket::connected, &socket, [&socket, first] {
        for (const QString &f : first)
            socket.sendTextMessage(f);
    });
    QNetworkRequest request(listenUrl(server));
    request.setRawHeader("Authorization", "Bearer " + token.toLatin1());
    socket.open(request);
}

// Runs the event loop until done() holds, the socket drops or the guard time passes.
bool waitFor(QWebSocket &socket, const std::function<bool()> &done)
{
    if (done())
        return true;
    QEventLoop loop;
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &loop, [&] {
        if (done())
            loop.quit();
    });
    QObject::connect(&socket, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

} // namespace

TEST(ListenOrder, TargetsComingAndGoingBesideCommitsKeepPointsWholeAndTokensBehindWhatWasSent)
{
    AccountServer cloud;
    ASSERT_TRUE(cloud.start());
    const CloudTestServer &server = *cloud.server;
    const QString token = cloud.mint(QStringLiteral("order-service"), serviceClaims());
    cloud.http.token = token;
    const QString commitUrl = commitEndpoint(server);
    auto writeOf = [&](int k) {
        return QJsonObject { { QStringLiteral("update"),
                               QJsonObject {
                                   { QStringLiteral("name"), server.name(feedDoc(k)) },
                                   { QStringLiteral("fields"),
                                     QJsonObject { { QStringLiteral("n"),
                                                     QJsonObject { { QStringLiteral("integerValue"),
                                                                     QString::number(k) } } } } } } } };
    };

    StreamModel model;
    QWebSocket stream;
    openStream(stream, server, token, model,
               { frame({ { QStringLiteral("addTarget"), target(server, 1, 0) } }) });
    ASSERT_TRUE(waitFor(stream, [&] { return model.current.contains(1) && !model.points.isEmpty(); }));

    // Every consistent point adds a target, and removes the one added two points before unless it is one
    // kept to the end: so removals meet commits on their way and targets whose first read is not done.
    int nextWrite = 0;
    int nextTarget = 2;
    QList<int> kept { 1 };
    QList<int> added;
    std::map<int, int> firstWrite; // target → the first write a documents target names
    model.onPoint = [&](const StreamModel::Point &) {
        if (nextTarget - 2 >= kAddedTargets || stream.state() != QAbstractSocket::ConnectedState)
            return;
        const int id = nextTarget++;
        firstWrite[id] = std::max(0, nextWrite - 2); // two of them are likely on their way already
        stream.sendTextMessage(
            frame({ { QStringLiteral("addTarget"), target(server, id, firstWrite[id]) } }));
        added << id;
        if (added.size() > 2) {
            const int old = added.takeFirst();
            if (old % 4 == 0)
                kept << old;
            else
                stream.sendTextMessage(frame({ { QStringLiteral("removeTarget"), old } }));
        }
    };

    std::map<int, Timestamp> committed; // write → its commit time
    QStringList failures;
    writeConcurrently(
        commitUrl, token, kWrites, kWriters,
        [&](int k) {
            nextWrite = k + 1;
            return commitBody({ writeOf(k) });
        },
        [&](int k, int status, const QByteArray &answer) {
            const auto t = quillmere::cloud::parseTimestamp(
                QJsonDocument::fromJson(answer).object().value(u"commitTime").toString());
            if (status == 200 && t)
                committed[k] = *t;
            else
                failures << QString::fromUtf8(answer);
        });
    ASSERT_EQ(int(committed.size()), kWrites) << failures.join(u'\n').toStdString();

    // One more write; once a point has passed it, everything before it has reached the stream.
    const HttpAnswer last = cloud.http.request("POST", commitUrl, commitBody({ writeOf(kWrites) }));
    ASSERT_EQ(last.status, 200) << last.body.constData();
    const auto lastTime = quillmere::cloud::parseTimestamp(last.object().value(u"commitTime").toString());
    ASSERT_TRUE(lastTime);
    committed[kWrites] = *lastTime;
    ASSERT_TRUE(waitFor(stream, [&] {
        return !model.points.isEmpty() && *lastTime <= model.points.last().readTime
            && std::all_of(kept.cbegin(), kept.cend(), [&](int id) { return model.current.contains(id); });
    })) << "the stream never reached the last write with every kept target current";
    EXPECT_TRUE(model.problems.isEmpty()) << model.problems.join(u'\n').toStdString();
    ASSERT_GE(kept.size(), 10) << "too few targets came and went";

    // Each point covers every write committed at or before it.
    int incomplete = 0;
    for (const StreamModel::Point &p : std::as_const(model.points)) {
        for (const auto &[k, time] : committed) {
            if (time <= p.readTime && !p.first.count(server.name(feedDoc(k))) && ++incomplete <= 5)
                ADD_FAILURE() << "the point at "
                              << quillmere::cloud::formatTimestamp(p.readTime).toStdString()
                              << " lacks write " << k << " committed at "
                              << quillmere::cloud::formatTimestamp(time).toStdString();
        }
    }
    EXPECT_EQ(incomplete, 0);

    // Every kept target ends where a fresh query of it stands.
    auto fresh = [&](int id) {
        StreamResults expected;
        const QJsonObject t = target(server, id, firstWrite[id]);
        if (t.contains(QLatin1String("documents"))) {
            for (const QJsonValue &name : t.value(u"documents").toObject().value(u"documents").toArray()) {
                const HttpAnswer a = cloud.http.get(server.base() + QStringLiteral("/v1/") + name.toString());
                if (a.status == 200)
                    expected[name.toString()] = a.object().value(u"updateTime").toString();
            }
            return expected;
        }
        const HttpAnswer a = cloud.http.post(
            server.base() + QStringLiteral("/v1/") + server.root() + QStringLiteral(":runQuery"),
            QJsonObject { { QStringLiteral("structuredQuery"),
                            t.value(u"query").toObject().value(u"structuredQuery") } });
        for (const QJsonValue &row : a.array()) {
            const QJsonObject doc = row.toObject().value(u"document").toObject();
            if (!doc.isEmpty())
                expected[doc.value(u"name").toString()] = doc.value(u"updateTime").toString();
        }
        return expected;
    };
    for (int id : std::as_const(kept)) {
        EXPECT_TRUE(model.targets[id] == fresh(id)) << "target " << id << " differs from a fresh query";
    }
    ASSERT_EQ(fresh(1).size(), std::size_t(kWrites + 1));

    // A resume from any token the stream was given, on top of what the stream held at that token, ends
    // at the fresh state: a token ahead of what was sent would skip what the stream never got.
    const QList<qsizetype> picks { model.points.size() / 4, model.points.size() / 2,
                                   model.points.size() * 3 / 4 };
    for (qsizetype pick : picks) {
        const StreamModel::Point &p = model.points.at(pick);
        ASSERT_FALSE(p.resumeToken.isEmpty());
        StreamModel resumed;
        resumed.targets[1] = p.first;
        QWebSocket again;
        openStream(again, server, token, resumed,
                   { frame({ { QStringLiteral("addTarget"), target(server, 1, 0, p.resumeToken) } }) });
        ASSERT_TRUE(waitFor(again, [&] { return resumed.current.contains(1) && !resumed.points.isEmpty(); }));
        EXPECT_TRUE(resumed.targets[1] == fresh(1))
            << "resumed from point " << pick << " of " << model.points.size() << ", it holds "
            << resumed.targets[1].size() << " documents";
    }
}
