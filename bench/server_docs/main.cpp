// Documents throughput and query cost of quillmere-cloud, measured against a real server process.
// Prints ratios against baselines measured in the same run:
//   commits/s from 16 concurrent clients vs from 1 client;
//   a page of 300 ordered by createdAt from 200,000 documents vs from 1,000 (should stay near 1);
//   a member's own message commits checked by the access rules (a room lookup each) vs the same commits
//   from a service token, which the rules let through unchecked.
#include "server/rules/access_rules.h"
#include "server/tokens.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

namespace {

const QString kProject = QStringLiteral("bench");
const QString kRoot = QStringLiteral("projects/bench/databases/(default)/documents");

struct Bench {
    QString base;
    QByteArray token;

    QNetworkRequest request(const QString &suffix) const
    {
        QNetworkRequest req { QUrl(base + QStringLiteral("/v1/") + kRoot + suffix) };
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        req.setRawHeader("Authorization", "Bearer " + token);
        return req;
    }
};

QByteArray json(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QString timestampText(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

QJsonObject messageWrite(const QString &collection, int i, qint64 createdMs, const QString &sender = {})
{
    return QJsonObject {
        { QStringLiteral("update"),
          QJsonObject {
              { QStringLiteral("name"),
                QString(kRoot + u'/' + collection + QStringLiteral("/m%1").arg(i, 7, 10, QLatin1Char('0'))) },
              { QStringLiteral("fields"),
                QJsonObject {
                    { QStringLiteral("createdAt"),
                      QJsonObject { { QStringLiteral("timestampValue"), timestampText(createdMs) } } },
                    { QStringLiteral("text"),
                      QJsonObject {
                          { QStringLiteral("stringValue"), QStringLiteral("message %1").arg(i) } } },
                    { QStringLiteral("senderUid"),
                      QJsonObject {
                          { QStringLiteral("stringValue"),
                            sender.isEmpty() ? QStringLiteral("u%1").arg(i % 7) : sender } } } } } } }
    };
}

// Runs `clients` loops, each with one request in flight, until `total` requests are answered.
double run(int clients, int total, const std::function<QNetworkReply *(QNetworkAccessManager &, int)> &send)
{
    std::vector<std::unique_ptr<QNetworkAccessManager>> managers;
    int started = 0, done = 0, failed = 0;
    QEventLoop loop;
    std::function<void(QNetworkAccessManager &)> next = [&](QNetworkAccessManager &m) {
        if (started >= total)
            return;
        QNetworkReply *reply = send(m, started++);
        QObject::connect(reply, &QNetworkReply::finished, &loop, [&, reply, mp = &m] {
            if (reply->error() != QNetworkReply::NoError)
                ++failed;
            reply->deleteLater();
            if (++done == total)
                loop.quit();
            else
                next(*mp);
        });
    };
    QElapsedTimer timer;
    timer.start();
    for (int c = 0; c < clients; ++c) {
        managers.push_back(std::make_unique<QNetworkAccessManager>());
        next(*managers.back());
    }
    loop.exec();
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (failed)
        std::fprintf(stderr, "warning: %d requests failed\n", failed);
    return seconds;
}

// Message i is created at start + i seconds (plus jitter below a second).
void populate(const Bench &b, const QString &collection, int count, qint64 start)
{
    const int perCommit = 500;
    run(8, (count + perCommit - 1) / perCommit, [&](QNetworkAccessManager &m, int batch) {
        QJsonArray writes;
        for (int i = batch * perCommit; i < std::min(count, (batch + 1) * perCommit); ++i)
            writes.append(messageWrite(collection, i,
                                       start + qint64(i) * 1000 + QRandomGenerator::global()->bounded(900)));
        return m.post(b.request(QStringLiteral(":commit")),
                      json(QJsonObject { { QStringLiteral("writes"), writes } }));
    });
}

// Median time of one page of 300 from a random point of the collection, ordered by createdAt.
double pageMillis(const Bench &b, const QString &collection, int count, qint64 start, int rounds)
{
    QNetworkAccessManager m;
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        const qint64 at
            = start + qint64(QRandomGenerator::global()->bounded(std::max(1, count - 300))) * 1000;
        const QJsonObject query {
            { QStringLiteral("from"),
              QJsonArray { QJsonObject { { QStringLiteral("collectionId"), QStringLiteral("messages") } } } },
            { QStringLiteral("orderBy"),
              QJsonArray { QJsonObject { { QStringLiteral("field"),
                                           QJsonObject { { QStringLiteral("fieldPath"),
                                                           QStringLiteral("createdAt") } } } },
                           QJsonObject { { QStringLiteral("field"),
                                           QJsonObject { { QStringLiteral("fieldPath"),
                                                           QStringLiteral("__name__") } } } } } },
            { QStringLiteral("startAt"),
              QJsonObject {
                  { QStringLiteral("values"),
                    QJsonArray { QJsonObject { { QStringLiteral("timestampValue"), timestampText(at) } } } },
                  { QStringLiteral("before"), true } } },
            { QStringLiteral("limit"), 300 }
        };
        QElapsedTimer timer;
        timer.start();
        QNetworkReply *reply
            = m.post(b.request(u'/' + collection.section(u'/', 0, 1) + QStringLiteral(":runQuery")),
                     json(QJsonObject { { QStringLiteral("structuredQuery"), query } }));
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const QJsonArray rows = QJsonDocument::fromJson(reply->readAll()).array();
        times.push_back(timer.nsecsElapsed() / 1e6);
        if (rows.size() != 300)
            std::fprintf(stderr, "warning: page of %lld documents\n", qlonglong(rows.size()));
        reply->deleteLater();
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    QProcess server;
    server.start(QStringLiteral(QUILLMERE_BIN_DIR "/quillmere-cloud"),
                 { QStringLiteral("--data"), dir.path(), QStringLiteral("--listen"),
                   QStringLiteral("127.0.0.1:0"), QStringLiteral("--project"), kProject });
    QByteArray line;
    while (!line.contains('\n') && server.waitForReadyRead(15000))
        line += server.readAllStandardOutput();
    if (!line.startsWith("listening on ")) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    Bench b;
    b.base = QString::fromLatin1(line.mid(13).trimmed());
    quillmere::server::TokenService tokens(kProject, dir.filePath(QStringLiteral("token.key")));
    tokens.open();
    // The engine's own figures on made-up rooms: a service token, past the access rules.
    b.token = tokens
                  .mint(QStringLiteral("bench"),
                        { { QLatin1String(quillmere::server::rules::kServiceClaim), true } })
                  .toLatin1();

    auto singleCommit = [&](QNetworkAccessManager &m, int i) {
        QJsonArray writes { messageWrite(QStringLiteral("chatRooms/w/messages"), i,
                                         QDateTime::currentMSecsSinceEpoch()) };
        return m.post(b.request(QStringLiteral(":commit")),
                      json(QJsonObject { { QStringLiteral("writes"), writes } }));
    };
    const int n1 = 2000, n16 = 8000;
    const double rate1 = n1 / run(1, n1, singleCommit);
    const double rate16 = n16 / run(16, n16, singleCommit);
    std::printf("single-document commits/s: 1 client %.0f, 16 clients %.0f, ratio 16/1 = %.2f\n", rate1,
                rate16, rate16 / rate1);

    // The same single commits by a member of the room, each checked against the rules.
    Bench member = b;
    member.token = tokens.mint(QStringLiteral("member")).toLatin1();
    {
        QNetworkAccessManager m;
        const QJsonObject room {
            { QStringLiteral("update"),
              QJsonObject {
                  { QStringLiteral("name"), QString(kRoot + QStringLiteral("/chatRooms/m")) },
                  { QStringLiteral("fields"),
                    QJsonObject {
                        { QStringLiteral("hostUid"),
                          QJsonObject { { QStringLiteral("stringValue"), QStringLiteral("member") } } },
                        { QStringLiteral("members"),
                          QJsonObject {
                              { QStringLiteral("arrayValue"),
                                QJsonObject { { QStringLiteral("values"),
                                                QJsonArray { QJsonObject {
                                                    { QStringLiteral("stringValue"),
                                                      QStringLiteral("member") } } } } } } } } } } } }
        };
        run(1, 1, [&](QNetworkAccessManager &mm, int) {
            return mm.post(member.request(QStringLiteral(":commit")),
                           json(QJsonObject { { QStringLiteral("writes"), QJsonArray { room } } }));
        });
    }
    auto commitAs = [&](const Bench &who, const QString &collection, const QString &sender) {
        return [&who, collection, sender](QNetworkAccessManager &m, int i) {
            QJsonArray writes { messageWrite(collection, i, QDateTime::currentMSecsSinceEpoch(), sender) };
            return m.post(who.request(QStringLiteral(":commit")),
                          json(QJsonObject { { QStringLiteral("writes"), writes } }));
        };
    };
    const int nRules = 4000;
    const double unchecked = nRules
        / run(8, nRules, commitAs(b, QStringLiteral("chatRooms/s/messages"), QStringLiteral("member")));
    const double checked = nRules
        / run(8, nRules, commitAs(member, QStringLiteral("chatRooms/m/messages"), QStringLiteral("member")));
    std::printf(
        "member message commits/s from 8 clients: unchecked (service) %.0f, checked by the rules %.0f, "
        "ratio checked/unchecked = %.2f\n",
        unchecked, checked, checked / unchecked);

    const qint64 start = QDateTime::currentMSecsSinceEpoch() - qint64(200000) * 1000;
    populate(b, QStringLiteral("chatRooms/small/messages"), 1000, start);
    populate(b, QStringLiteral("chatRooms/large/messages"), 200000, start);
    pageMillis(b, QStringLiteral("chatRooms/small/messages"), 1000, start, 3); // warm-up
    const double small = pageMillis(b, QStringLiteral("chatRooms/small/messages"), 1000, start, 31);
    const double large = pageMillis(b, QStringLiteral("chatRooms/large/messages"), 200000, start, 31);
    std::printf("page of 300 by createdAt: 1,000 docs %.2f ms, 200,000 docs %.2f ms, ratio = %.2f\n", small,
                large, large / small);

    server.terminate();
    server.waitForFinished(15000);
    return 0;
}
