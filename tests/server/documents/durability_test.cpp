#include "documents_fixture.h"

#include <QFileInfo>
#include <QSet>

using namespace quillmere::testing;

namespace {

struct StreamCase {
    const char *label;
    int payloadBytes; // a string field of this size in every document
    int acknowledgedBeforeKill;
};

class Durability : public DocumentsTest, public ::testing::WithParamInterface<StreamCase> { };

} // namespace

// Commits stream in from several connections; the server is killed with SIGKILL in the middle. Every
// commit that was answered 200 must be there after a restart. The large documents carry the write-ahead
// log past its checkpoint threshold many times over, so the kill also lands while the log is being copied
// back into the database beside the commits; the log stays bounded all the while.
TEST_P(Durability, AcknowledgedCommitsSurviveKill9)
{
    const StreamCase c = GetParam();
    const QByteArray payload(c.payloadBytes, 'x');
    const QString wal = server.dataDir() + QStringLiteral("/documents.sqlite3-wal");
    qint64 largestLog = 0;
    QNetworkAccessManager manager;
    QSet<QString> acknowledged;
    int sent = 0;
    bool killed = false;
    QEventLoop loop;
    std::function<void()> sendOne = [&] {
        if (killed)
            return;
        const QString id = QStringLiteral("m%1").arg(sent++);
        QNetworkRequest req { QUrl(api(QStringLiteral(":commit"))) };
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        req.setRawHeader("Authorization", "Bearer " + http.token.toLatin1());
        const QByteArray body = text(R"({"writes":[{"update":{"name":"$ROOT/stream/)") + id.toUtf8()
            + R"(","fields":{"i":{"integerValue":")" + QByteArray::number(sent) + R"("},"p":{"stringValue":")"
            + payload + R"("}}}}]})";
        QNetworkReply *reply = manager.post(req, body);
        QObject::connect(reply, &QNetworkReply::finished, &loop, [&, reply, id] {
            reply->deleteLater();
            if (killed)
                return;
            if (reply->error() == QNetworkReply::NoError
                && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
                acknowledged.insert(id);
            largestLog = std::max(largestLog, QFileInfo(wal).size());
            if (acknowledged.size() >= c.acknowledgedBeforeKill) {
                killed = true;
                ::kill(server.process()->processId(), SIGKILL); // requests are still in flight
                loop.quit();
                return;
            }
            sendOne();
        });
    };
    for (int i = 0; i < 8; ++i)
        sendOne();
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_TRUE(killed);
    server.process()->waitForFinished(5000);
    // The large documents put some 40 MB through the log; checkpoints keep it to a few times their 4 MB
    // threshold.
    EXPECT_LT(largestLog, 24 * 1024 * 1024) << c.label;

    ASSERT_TRUE(server.start());
    QJsonArray names;
    for (const QString &id : acknowledged)
        names.append(server.name(QStringLiteral("stream/") + id));
    const HttpAnswer batch
        = http.post(api(QStringLiteral(":batchGet")), QJsonObject { { QStringLiteral("documents"), names } });
    ASSERT_EQ(batch.status, 200);
    int found = 0;
    for (const QJsonValue &e : batch.array())
        found += e.toObject().contains(QLatin1String("found"));
    EXPECT_EQ(found, acknowledged.size()) << c.label;
    // And the server goes on committing after the restart with later times.
    EXPECT_EQ(commit(R"({"writes":[{"update":{"name":"$ROOT/stream/after","fields":{}}}]})").status, 200);
}

INSTANTIATE_TEST_SUITE_P(Streams, Durability,
                         ::testing::Values(StreamCase { "SmallDocuments", 0, 300 },
                                           StreamCase { "PastManyCheckpoints", 100 * 1000, 400 }),
                         [](const auto &info) { return std::string(info.param.label); });
