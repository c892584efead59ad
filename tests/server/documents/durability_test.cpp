#include "documents_fixture.h"

#include <QSet>

using namespace quillmere::testing;

// Commits stream in from several connections; the server is killed with SIGKILL in the middle. Every
// commit that was answered 200 must be there after a restart.
TEST_F(DocumentsTest, AcknowledgedCommitsSurviveKill9)
{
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
            + R"(","fields":{"i":{"integerValue":")" + QByteArray::number(sent) + R"("}}}}]})";
        QNetworkReply *reply = manager.post(req, body);
        QObject::connect(reply, &QNetworkReply::finished, &loop, [&, reply, id] {
            reply->deleteLater();
            if (killed)
                return;
            if (reply->error() == QNetworkReply::NoError
                && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
                acknowledged.insert(id);
            if (acknowledged.size() >= 300) {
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
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_TRUE(killed);
    server.process()->waitForFinished(5000);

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
    EXPECT_EQ(found, acknowledged.size());
    // And the server goes on committing after the restart with later times.
    EXPECT_EQ(commit(R"({"writes":[{"update":{"name":"$ROOT/stream/after","fields":{}}}]})").status, 200);
}
