/*
 * Tests the HTTP layer at three depths: the whole server through CloudTestServer, an HttpServer
 * assembled here from settings, token service, document store and a module list, and a bare
 * GuardedTcpServer. The first two are asked over loopback with TestHttpClient and judged by
 * status, body and the status name in a JSON error. For the assembled one, key and store are
 * opened before the context is built from them.
 */
#include "server/cloud_server.h"
#include "server/connection_guard.h"
#include "server/http_server.h"
#include "server/route_module.h"
#include "server/server_context.h"

#include "../support/cloud_test_server.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace quillmere::testing;
using namespace quillmere::server;

namespace {

// A module of the test binary itself: requests reach the modules of the list in order, decoded.
class EchoModule : public RouteModule {
public:
    // False leaves the request to the next module; true means it has been answered through
    // responder.
    bool handle(const HttpRequest &request, HttpResponder responder) override
    {
        if (request.pathSegments.value(0) != QLatin1String("echo"))
            return false;
        responder.send(200, "text/plain",
                       request.pathSegments.value(1).toUtf8() + '|'
                           + request.queryValues(QStringLiteral("x")).join(u',').toUtf8());
        return true;
    }
};

// Returns void because ASSERT_TRUE needs that. f closes on leaving scope, so the content is
// flushed when the call returns.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

} // namespace

TEST(ServerProcess, StartsOnAFreePortServesBasicsAndStopsOnSigterm)
{
    CloudTestServer server;
    ASSERT_TRUE(server.start());
    TestHttpClient http;

    const HttpAnswer health = http.get(server.base() + QStringLiteral("/healthz"));
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");

    const QString updateUrl = server.base() + QStringLiteral("/orvane/update/UpdateInfo.txt");
    // 404 before the file exists and 200 right after, with no restart between: the file is looked
    // up per request.
    EXPECT_EQ(http.get(updateUrl).status, 404);
    writeFile(server.dataDir() + QStringLiteral("/update/UpdateInfo.txt"), "build=42\n");
    const HttpAnswer update = http.get(updateUrl);
    EXPECT_EQ(update.status, 200);
    EXPECT_EQ(update.body, "build=42\n");

    const HttpAnswer missing = http.get(server.base() + QStringLiteral("/nowhere"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.errorStatus(), QLatin1String("NOT_FOUND"));
    EXPECT_EQ(missing.object().value(QLatin1String("error")).toObject().value(QLatin1String("code")).toInt(),
              404);

    EXPECT_EQ(server.stop(), 0);
}

TEST(ServerProcess, RefusesBodiesOverTheConfiguredLimit)
{
    QTemporaryDir dir;
    // The limit has to be in place before start(). The 2000 blanks sent are no JSON either, so 413
    // shows size being judged ahead of content.
    writeFile(dir.filePath(QStringLiteral("server.ini")), "maxRequestBytes=1000\n");
    CloudTestServer server(dir.path());
    ASSERT_TRUE(server.start());
    TestHttpClient http;
    const HttpAnswer big = http.request(
        "POST", server.base() + QStringLiteral("/v1/") + server.root() + QStringLiteral(":commit"),
        QByteArray(2000, ' '));
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.errorStatus(), QLatin1String("INVALID_ARGUMENT"));
}

TEST(ServerInProcess, RouteModulesAnswerInListOrder)
{
    testApp();
    QTemporaryDir dir;
    ServerSettings settings;
    settings.dataDir = dir.path();
    TokenService tokens(settings.projectId, dir.filePath(QStringLiteral("token.key")));
    ASSERT_TRUE(tokens.open());
    DocumentStore store(settings.projectId, dir.filePath(QStringLiteral("documents.sqlite3")), false);
    ASSERT_TRUE(store.open());
    ServerContext context(settings, store, tokens);
    std::vector<std::unique_ptr<RouteModule>> modules;
    // /healthz ends at the first module, /echo gets past it to the second, and /nowhere, which
    // neither takes, becomes NOT_FOUND.
    modules.push_back(makeBasicRoutes(context));
    modules.push_back(std::make_unique<EchoModule>());
    HttpServer server(context, std::move(modules));
    const quint16 port = server.listen(QHostAddress::LocalHost, 0);
    ASSERT_NE(port, 0);

    TestHttpClient http;
    // %2F must be decoded after the path is split, or segment 1 would be "a" instead of "a/b".
    // arg(port) fills only the lowest marker, %1; a second arg() would replace the %2 of %2F.
    const HttpAnswer echo = http.get(QStringLiteral("http://127.0.0.1:%1/echo/a%2Fb?x=1&x=%C3%A9").arg(port));
    EXPECT_EQ(echo.status, 200);
    EXPECT_EQ(QString::fromUtf8(echo.body), QStringLiteral("a/b|1,é"));
    const HttpAnswer health = http.get(QStringLiteral("http://127.0.0.1:%1/healthz").arg(port));
    EXPECT_EQ(health.body, "ok");
    const HttpAnswer missing = http.get(QStringLiteral("http://127.0.0.1:%1/nowhere").arg(port));
    EXPECT_EQ(missing.errorStatus(), QLatin1String("NOT_FOUND"));
}

// Answers and listen frames are small writes; one held back until the peer acknowledges the last (which
// a peer may delay by tens of milliseconds) would stall a listener behind the previous change.
TEST(ServerInProcess, AcceptedConnectionsSendSmallWritesWithoutWaitingForAcknowledgements)
{
    testApp();
    GuardedTcpServer server(ConnectionLimits {});
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    // The spy is attached before the client connects, and connectToHost() returns at once; the
    // connection is accepted while wait() runs the event loop.
    QSignalSpy accepted(&server, &QTcpServer::newConnection);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(accepted.wait(10000));
    QTcpSocket *socket = server.nextPendingConnection();
    ASSERT_NE(socket, nullptr);
    // Read on the accepted end, since the client socket has its own setting; 1 means TCP_NODELAY
    // is on.
    EXPECT_EQ(socket->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);
}
