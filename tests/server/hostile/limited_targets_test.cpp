// One listen stream holding 300 limited queries on a 2,000-document collection while writes and health
// checks arrive beside it on other connections. Each write must still be answered, the server must stay
// healthy, and every target must end where a fresh query of it stands. No test here measures time;
// bench/server_docs does.
#include "../auth/account_test_support.h"
#include "listen_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QWebSocket>

using namespace quillmere::testing;

namespace {

// Must stay a multiple of 500: seeding commits kDocuments / 500 whole batches, so a remainder
// would never be written. It should also stay at four digits or fewer, the width seedId pads to.
constexpr int kDocuments = 2000;
constexpr int kTargets = 300;
// Must stay a multiple of 20, because the run expects exactly kWrites / 20 health checks. Raising
// it also stretches the id ranges in writeNumber: from k = 356 on, the deletes at the top would
// reach i1940, which k = 5 rewrites.
constexpr int kWrites = 240;
constexpr int kWriters = 4;

QJsonObject integerValue(qint64 v)
{
    // The REST encoding carries 64-bit integers as decimal strings, since a JSON number read as a
    // double loses exactness past 2^53.
    return { { QStringLiteral("integerValue"), QString::number(v) } };
}

QJsonObject stringValue(const QString &v)
{
    return { { QStringLiteral("stringValue"), v } };
}

// Target t: newest or oldest first by turns, every third only the even ones, limits from 1 to 300.
QJsonObject targetQuery(int t)
{
    // The limit is t itself for multiples of ten and a small spread otherwise: t = 300 asks for
    // 300 documents, while t = 7 gives 1 + 49 % 40 = 10. The final comparison calls this again
    // with the same t, so the result must depend on nothing else.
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
    // Three and two share no factor, so the filter meets both directions: t = 3 is filtered newest
    // first, t = 6 filtered oldest first.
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
    // No update mask or precondition is sent, so the same write creates a missing document or
    // replaces an existing one whole. Both fields therefore have to be given each time.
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
    // Each group of six consecutive k shares one step, so every case walks its own run of ids.
    // With k below 240, step ends at 39 and the seeds touched are i1960 to i1999, i0000 to i0039,
    // i0500 to i0539 and i1901 to i1940. These never overlap, so the end state does not depend on
    // the order in which the writers' commits land.
    const int step = k / 6;
    switch (k % 6) {
    case 0: // ids that need escaping in the messages that push them out of the pages again
        return update(server, QStringLiteral("새 \"글\" \\%1").arg(k), kDocuments + k, parityOf(k));
    case 1:
        // Parity follows k, not the stored position: k = 1 stores at = -2 labelled "odd". As k is
        // odd in this case, these documents enter only the unfiltered oldest-first pages.
        return update(server, QStringLiteral("new%1").arg(k), -1 - k, parityOf(k));
    case 2:
        return { { QStringLiteral("delete"), itemName(server, seedId(kDocuments - 1 - step)) } };
    case 3:
        return { { QStringLiteral("delete"), itemName(server, seedId(step)) } };
    case 4:
        // For k = 4, i0500 moves from 500 to 5004, above the seeds and above the documents case 0
        // adds from 2000 up.
        return update(server, seedId(500 + step), 5000 + k, parityOf(k));
    default: {
        const int i = kDocuments - 60 - step;
        // The position stays and only the label flips: k = 5 turns i1940 from "even" to "odd", so
        // it leaves the filtered pages, and k = 11 turns i1939 to "even", so it enters them.
        return update(server, seedId(i), i, parityOf(i + 1));
    }
    }
}

} // namespace

TEST(Concurrency, ThreeHundredLimitedTargetsOnOneStreamEndWhereAFreshQueryIsWithWritesBesideThem)
{
    AccountServer cloud;
    ASSERT_TRUE(cloud.start());
    const CloudTestServer &server = *cloud.server;
    const QString token = cloud.mint(QStringLiteral("load-service"), serviceClaims());
    cloud.http.token = token;
    const QString commitUrl = commitEndpoint(server);
    for (int batch = 0; batch < kDocuments / 500; ++batch) {
        QJsonArray writes;
        for (int i = batch * 500; i < (batch + 1) * 500; ++i)
            writes.append(update(server, seedId(i), i, parityOf(i)));
        ASSERT_EQ(cloud.http.request("POST", commitUrl, commitBody(writes)).status, 200);
    }

    StreamModel model;
    QWebSocket stream;
    // This handler is connected before the one that tests for the end. Qt calls slots in
    // connection order, so the model already holds a message when the end condition looks at it.
    QObject::connect(&stream, &QWebSocket::textMessageReceived, &stream, [&](const QString &text) {
        model.take(QJsonDocument::fromJson(text.toUtf8()).object());
    });
    QObject::connect(&stream, &QWebSocket::connected, &stream, [&] {
        // Ids start at 1 and double as the argument of targetQuery, which lets the comparison at
        // the end find each target's query from its id alone.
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
    QNetworkRequest listen(listenUrl(server));
    listen.setRawHeader("Authorization", "Bearer " + token.toLatin1());

    // The writers start with the stream, so the first ones land while the targets still read their pages.
    struct Answers {
        int writes = 0, writesOk = 0, checks = 0, checksOk = 0;
    } answers;
    std::optional<quillmere::cloud::Timestamp> lastCommit;
    QStringList failures;
    stream.open(listen);
    writeConcurrently(
        commitUrl, token, kWrites, kWriters, [&](int k) { return commitBody({ writeNumber(server, k) }); },
        [&](int, int status, const QByteArray &body) {
            // Counted before the status is examined, so a refused write shows up as a failure and
            // not as one left unanswered.
            ++answers.writes;
            if (status != 200) {
                failures << QString::fromUtf8(body);
                return;
            }
            ++answers.writesOk;
            const auto t = quillmere::cloud::parseTimestamp(
                QJsonDocument::fromJson(body).object().value(u"commitTime").toString());
            // With several writers, answers can arrive out of commit order, so the latest time is
            // kept and not the most recently received one.
            if (t && (!lastCommit || *lastCommit < *t))
                lastCommit = t;
        },
        [&](QNetworkAccessManager &m, int k) -> QNetworkReply * {
            if (k % 20 != 0)
                return nullptr;
            QNetworkReply *check = m.get(QNetworkRequest(QUrl(server.base() + QStringLiteral("/healthz"))));
            QObject::connect(check, &QNetworkReply::finished, check, [&answers, check] {
                // The reply is still emitting its signal here, so its deletion is left to the
                // event loop.
                check->deleteLater();
                ++answers.checks;
                if (check->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
                    ++answers.checksOk;
            });
            return check;
        });
    EXPECT_EQ(answers.writes, kWrites) << "writes left unanswered";
    EXPECT_EQ(answers.writesOk, answers.writes) << failures.join(u'\n').toStdString();
    EXPECT_EQ(answers.checks, kWrites / 20) << "health checks left unanswered";
    EXPECT_EQ(answers.checksOk, answers.checks);

    // One more write that enters every newest-first page marks the end; once the stream's consistent point
    // has passed it, everything before it has reached every target.
    QEventLoop settled;
    QObject::connect(&stream, &QWebSocket::textMessageReceived, &settled, [&] {
        if (model.current.size() == kTargets && lastCommit && model.lastConsistent()
            && *lastCommit <= *model.lastConsistent())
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
    // The condition may already hold, and a quit() sent before exec() has no effect. Without this
    // check the loop could wait for a message that never comes, until the two-minute timer ends
    // it.
    if (!(model.current.size() == kTargets && model.lastConsistent()
          && *lastCommit <= *model.lastConsistent()))
        settled.exec();
    ASSERT_EQ(model.current.size(), kTargets) << "targets that never became current";
    ASSERT_TRUE(model.lastConsistent() && *lastCommit <= *model.lastConsistent())
        << "the stream never reached the last write";
    EXPECT_TRUE(model.problems.isEmpty()) << model.problems.join(u'\n').toStdString();

    const QString queryUrl = server.base() + QStringLiteral("/v1/") + server.name(QStringLiteral("load/c"))
        + QStringLiteral(":runQuery");
    int wrong = 0;
    for (int t = 1; t <= kTargets; ++t) {
        const HttpAnswer fresh = cloud.http.post(
            queryUrl, QJsonObject { { QStringLiteral("structuredQuery"), targetQuery(t) } });
        ASSERT_EQ(fresh.status, 200) << fresh.body.constData();
        StreamResults expected;
        for (const QJsonValue &row : fresh.array()) {
            const QJsonObject doc = row.toObject().value(u"document").toObject();
            // A result row can carry only a read time and no document, as for an empty result.
            if (!doc.isEmpty())
                expected[doc.value(u"name").toString()] = doc.value(u"updateTime").toString();
        }
        const StreamResults &streamed = model.targets[t];
        // The short circuit raises wrong for every differing target, while only the first five
        // print details. Comparing update times as well as names also catches a document that is
        // present but stale.
        if (streamed != expected && ++wrong <= 5) {
            QStringList missing, extra;
            for (const auto &[name, time] : expected) {
                // A stale document appears in both lists: here with the time the fresh query
                // gives, and among the extras with the time the stream last delivered.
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
