// One listen stream holding 300 limited queries on a 2,000-document collection while writes and health
// checks arrive beside it on other connections. Each write must still be answered, the server must stay
// healthy, and every target must end where a fresh query of it stands. No test here measures time;
// bench/server_docs does.
#include "../auth/account_test_support.h"

#include "cloud/core/codec.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QWebSocket>

#include <functional>
#include <map>

using namespace quillmere::testing;

namespace {

constexpr int kDocuments = 2000;
constexpr int kTargets = 300;
constexpr int kWrites = 240;
constexpr int kWriters = 4;

QJsonObject integerValue(qint64 v)
{
    return { { QStringLiteral("integerValue"), QString::number(v) } };
}

QJsonObject stringValue(const QString &v)
{
    return { { QStringLiteral("stringValue"), v } };
}

// Target t: newest or oldest first by turns, every third only the even ones, limits from 1 to 300.
QJsonObject targetQuery(int t)
{
    QJsonObject query {
        { QStringLiteral("from"),
          QJsonArray { QJsonObject { { QStringLiteral("collectionId"), QStringLiteral("items") } } } },
        { QStringLiteral("orderBy"),
          QJsonArray {
              QJsonObject { { QStringLiteral("field"),
                              QJsonObject { { QStringLiteral("fieldPath"), QStringLiteral("at") } } },
                            { QStringLiteral("direction"),
                              t % 2 ? QStringLiteral("DESCENDING") : QStringLiteral("ASCENDING") } } } },
        { QStringLiteral("limit"), t % 10 == 0 ? t : 1 + (t * 7) % 40 },
    };
    if (t % 3 == 0) {
        query.insert(
            QStringLiteral("where"),
            QJsonObject {
                { QStringLiteral("fieldFilter"),
                  QJsonObject { { QStringLiteral("field"),
                                  QJsonObject { { QStringLiteral("fieldPath"), QStringLiteral("parity") } } },
                                { QStringLiteral("op"), QStringLiteral("EQUAL") },
                                { QStringLiteral("value"), stringValue(QStringLiteral("even")) } } } });
    }
    return query;
}

QString itemName(const CloudTestServer &server, const QString &id)
{
    return server.name(QStringLiteral("load/c/items/") + id);
}

QJsonObject update(const CloudTestServer &server, const QString &id, qint64 at, const QString &parity)
{
    return { { QStringLiteral("update"),
               QJsonObject { { QStringLiteral("name"), itemName(server, id) },
                             { QStringLiteral("fields"),
                               QJsonObject { { QStringLiteral("at"), integerValue(at) },
                                             { QStringLiteral("parity"), stringValue(parity) } } } } } };
}

QString seedId(int i)
{
    return QStringLiteral("i%1").arg(i, 4, 10, QLatin1Char('0'));
}

QString parityOf(qint64 at)
{
    return at % 2 ? QStringLiteral("odd") : QStringLiteral("even");
}

// Write k of the run: documents entering at either end (some with quotes, a backslash and Hangul in
// their ids), leaving from inside the pages at either end (so
// full pages must take one in from beyond), moving from the middle to the top, and changing the filtered
// field of documents near the top.
QJsonObject writeNumber(const CloudTestServer &server, int k)
{
    const int step = k / 6;
    switch (k % 6) {
    case 0: // ids that need escaping in the messages that push them out of the pages again
        return update(server, QStringLiteral("새 \"글\" \\%1").arg(k), kDocuments + k, parityOf(k));
    case 1:
        return update(server, QStringLiteral("new%1").arg(k), -1 - k, parityOf(k));
    case 2:
        return { { QStringLiteral("delete"), itemName(server, seedId(kDocuments - 1 - step)) } };
    case 3:
        return { { QStringLiteral("delete"), itemName(server, seedId(step)) } };
    case 4:
        return update(server, seedId(500 + step), 5000 + k, parityOf(k));
    default: {
        const int i = kDocuments - 60 - step;
        return update(server, seedId(i), i, parityOf(i + 1));
    }
    }
}

QByteArray commitBody(const QJsonArray &writes)
{
    return QJsonDocument(QJsonObject { { QStringLiteral("writes"), writes } }).toJson(QJsonDocument::Compact);
}

using Results = std::map<QString, QString>; // document name → update time

// The client side of the stream: each target's documents as the messages left them, in order.
struct StreamModel {
    std::map<int, Results> targets;
    QSet<int> current;
    QStringList problems;
    std::optional<quillmere::cloud::Timestamp> lastConsistent;

    void take(const QJsonObject &m)
    {
        auto idsOf = [](const QJsonObject &o, const char *key) {
            QList<int> out;
            for (const QJsonValue &v : o.value(QLatin1String(key)).toArray())
                out << v.toInt();
            return out;
        };
        if (m.contains(QLatin1String("targetChange"))) {
            const QJsonObject tc = m.value(QLatin1String("targetChange")).toObject();
            const QString type = tc.value(QLatin1String("targetChangeType")).toString();
            const QList<int> ids = idsOf(tc, "targetIds");
            if (type == QLatin1String("CURRENT")) {
                for (int id : ids)
                    current.insert(id);
            } else if (type == QLatin1String("RESET")) {
                for (int id : ids)
                    targets[id].clear();
            } else if (type == QLatin1String("REMOVE")) {
                problems << QStringLiteral("targets removed: ")
                        + QString::fromUtf8(QJsonDocument(tc).toJson(QJsonDocument::Compact));
            } else if ((type.isEmpty() || type == QLatin1String("NO_CHANGE")) && ids.isEmpty()
                       && tc.contains(QLatin1String("readTime"))) {
                lastConsistent
                    = quillmere::cloud::parseTimestamp(tc.value(QLatin1String("readTime")).toString());
            }
        } else if (m.contains(QLatin1String("documentChange"))) {
            const QJsonObject dc = m.value(QLatin1String("documentChange")).toObject();
            const QJsonObject doc = dc.value(QLatin1String("document")).toObject();
            const QString name = doc.value(QLatin1String("name")).toString();
            for (int id : idsOf(dc, "targetIds"))
                targets[id][name] = doc.value(QLatin1String("updateTime")).toString();
            for (int id : idsOf(dc, "removedTargetIds"))
                targets[id].erase(name);
        } else {
            for (const char *kind : { "documentDelete", "documentRemove" }) {
                if (!m.contains(QLatin1String(kind)))
                    continue;
                const QJsonObject gone = m.value(QLatin1String(kind)).toObject();
                for (int id : idsOf(gone, "removedTargetIds"))
                    targets[id].erase(gone.value(QLatin1String("document")).toString());
            }
        }
    }
};

} // namespace

TEST(Concurrency, ThreeHundredLimitedTargetsOnOneStreamEndWhereAFreshQueryIsWithWritesBesideThem)
{
    AccountServer cloud;
    ASSERT_TRUE(cloud.start());
    const CloudTestServer &server = *cloud.server;
    const QString token = cloud.mint(QStringLiteral("load-service"), serviceClaims());
    cloud.http.token = token;
    const QString commitUrl
        = server.base() + QStringLiteral("/v1/") + server.root() + QStringLiteral(":commit");
    for (int batch = 0; batch < kDocuments / 500; ++batch) {
        QJsonArray writes;
        for (int i = batch * 500; i < (batch + 1) * 500; ++i)
            writes.append(update(server, seedId(i), i, parityOf(i)));
        ASSERT_EQ(cloud.http.request("POST", commitUrl, commitBody(writes)).status, 200);
    }

    StreamModel model;
    QWebSocket stream;
    QObject::connect(&stream, &QWebSocket::textMessageReceived, &stream, [&](const QString &text) {
        model.take(QJsonDocument::fromJson(text.toUtf8()).object());
    });
    QObject::connect(&stream, &QWebSocket::connected, &stream, [&] {
        for (int t = 1; t <= kTargets; ++t) {
            const QJsonObject target {
                { QStringLiteral("targetId"), t },
                { QStringLiteral("query"),
                  QJsonObject { { QStringLiteral("parent"), server.name(QStringLiteral("load/c")) },
                                { QStringLiteral("structuredQuery"), targetQuery(t) } } }
            };
            stream.sendTextMessage(
                QString::fromUtf8(QJsonDocument(QJsonObject { { QStringLiteral("addTarget"), target } })
                                      .toJson(QJsonDocument::Compact)));
        }
    });
    QNetworkRequest listen(
        QUrl(QStringLiteral("ws://127.0.0.1:%1/v1/projects/%2/databases/(default)/documents:listen")
                 .arg(server.port())
                 .arg(server.project())));
    listen.setRawHeader("Authorization", "Bearer " + token.toLatin1());

    // The writers start with the stream, so the first ones land while the targets still read their pages.
    struct Answers {
        int writes = 0, writesOk = 0, checks = 0, checksOk = 0;
    } answers;
    std::optional<quillmere::cloud::Timestamp> lastCommit;
    QStringList failures;
    QEventLoop written;
    std::vector<std::unique_ptr<QNetworkAccessManager>> writers;
    int next = 0;
    std::function<void(QNetworkAccessManager &)> send = [&](QNetworkAccessManager &m) {
        if (next >= kWrites)
            return;
        const int k = next++;
        QNetworkRequest req { QUrl(commitUrl) };
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        req.setRawHeader("Authorization", "Bearer " + token.toLatin1());
        QNetworkReply *reply = m.post(req, commitBody({ writeNumber(server, k) }));
        QObject::connect(reply, &QNetworkReply::finished, &written, [&, reply, mp = &m] {
            reply->deleteLater();
            ++answers.writes;
            const QByteArray body = reply->readAll();
            if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200) {
                ++answers.writesOk;
                const auto t = quillmere::cloud::parseTimestamp(
                    QJsonDocument::fromJson(body).object().value(u"commitTime").toString());
                if (t && (!lastCommit || *lastCommit < *t))
                    lastCommit = t;
            } else {
                failures << QString::fromUtf8(body);
            }
            if (answers.writes == kWrites && answers.checks == kWrites / 20)
                written.quit();
            send(*mp);
        });
        if (k % 20 == 0) {
            QNetworkReply *check = m.get(QNetworkRequest(QUrl(server.base() + QStringLiteral("/healthz"))));
            QObject::connect(check, &QNetworkReply::finished, &written, [&, check] {
                check->deleteLater();
                ++answers.checks;
                if (check->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
                    ++answers.checksOk;
                if (answers.writes == kWrites && answers.checks == kWrites / 20)
                    written.quit();
            });
        }
    };
    stream.open(listen);
    for (int w = 0; w < kWriters; ++w) {
        writers.push_back(std::make_unique<QNetworkAccessManager>());
        send(*writers.back());
    }
    QTimer::singleShot(120000, &written, &QEventLoop::quit);
    written.exec();
    EXPECT_EQ(answers.writes, kWrites) << "writes left unanswered";
    EXPECT_EQ(answers.writesOk, answers.writes) << failures.join(u'\n').toStdString();
    EXPECT_EQ(answers.checks, kWrites / 20) << "health checks left unanswered";
    EXPECT_EQ(answers.checksOk, answers.checks);

    // One more write that enters every newest-first page marks the end; once the stream's consistent point
    // has passed it, everything before it has reached every target.
    QEventLoop settled;
    QObject::connect(&stream, &QWebSocket::textMessageReceived, &settled, [&] {
        if (model.current.size() == kTargets && lastCommit && model.lastConsistent
            && *lastCommit <= *model.lastConsistent)
            settled.quit();
    });
    QObject::connect(&stream, &QWebSocket::disconnected, &settled, &QEventLoop::quit);
    const HttpAnswer last = cloud.http.request(
        "POST", commitUrl,
        commitBody({ update(server, QStringLiteral("last"), 100000, QStringLiteral("even")) }));
    ASSERT_EQ(last.status, 200) << last.body.constData();
    lastCommit = quillmere::cloud::parseTimestamp(last.object().value(u"commitTime").toString());
    ASSERT_TRUE(lastCommit);
    QTimer::singleShot(120000, &settled, &QEventLoop::quit);
    if (!(model.current.size() == kTargets && model.lastConsistent && *lastCommit <= *model.lastConsistent))
        settled.exec();
    ASSERT_EQ(model.current.size(), kTargets) << "targets that never became current";
    ASSERT_TRUE(model.lastConsistent && *lastCommit <= *model.lastConsistent)
        << "the stream never reached the last write";
    EXPECT_TRUE(model.problems.isEmpty()) << model.problems.join(u'\n').toStdString();

    const QString queryUrl = server.base() + QStringLiteral("/v1/") + server.name(QStringLiteral("load/c"))
        + QStringLiteral(":runQuery");
    int wrong = 0;
    for (int t = 1; t <= kTargets; ++t) {
        const HttpAnswer fresh = cloud.http.post(
            queryUrl, QJsonObject { { QStringLiteral("structuredQuery"), targetQuery(t) } });
        ASSERT_EQ(fresh.status, 200) << fresh.body.constData();
        Results expected;
        for (const QJsonValue &row : fresh.array()) {
            const QJsonObject doc = row.toObject().value(u"document").toObject();
            if (!doc.isEmpty())
                expected[doc.value(u"name").toString()] = doc.value(u"updateTime").toString();
        }
        const Results &streamed = model.targets[t];
        if (streamed != expected && ++wrong <= 5) {
            QStringList missing, extra;
            for (const auto &[name, time] : expected) {
                if (auto it = streamed.find(name); it == streamed.end() || it->second != time)
                    missing << name.section(u'/', -1) + u'@' + time;
            }
            for (const auto &[name, time] : streamed) {
                if (auto it = expected.find(name); it == expected.end() || it->second != time)
                    extra << name.section(u'/', -1) + u'@' + time;
            }
            ADD_FAILURE() << "target " << t << " (limit " << targetQuery(t).value(u"limit").toInt()
                          << ") lacks " << missing.join(u' ').toStdString() << " and holds "
                          << extra.join(u' ').toStdString();
        }
    }
    EXPECT_EQ(wrong, 0) << "targets whose streamed state differs from a fresh query";
    EXPECT_EQ(cloud.http.get(server.base() + QStringLiteral("/healthz")).status, 200);
}
