// Listen streams are long-lived: they must not outlive the credentials they were opened with, and a
// reader that stops reading must not hold the server's buffers for ever. Against the real server.
#include "../auth/account_test_support.h"
#include "listen_support.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QWebSocket>

using namespace quillmere::testing;

namespace {

QByteArray addTarget(const CloudTestServer &server, const QString &document)
{
    const QJsonObject target {
        { QStringLiteral("targetId"), 1 },
        { QStringLiteral("documents"),
          QJsonObject { { QStringLiteral("documents"), QJsonArray { server.name(document) } } } }
    };
    return QJsonDocument(QJsonObject { { QStringLiteral("addTarget"), target } })
        .toJson(QJsonDocument::Compact);
}

// A stream opened with a token, watching the account's own record, that waits until its target is current.
class Stream {
public:
    Stream(const CloudTestServer &server, const QString &token, const QString &uid)
    {
        QNetworkRequest request(listenUrl(server));
        request.setRawHeader("Authorization", "Bearer " + token.toLatin1());
        const QByteArray target = addTarget(server, QStringLiteral("users/") + uid);
        QObject::connect(&socket, &QWebSocket::connected, &socket,
                         [this, target] { socket.sendTextMessage(QString::fromUtf8(target)); });
        QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket, [this](const QString &text) {
            if (text.contains(QLatin1String("\"CURRENT\"")))
                current = true;
        });
        QEventLoop loop;
        QObject::connect(&socket, &QWebSocket::textMessageReceived, &loop, [&] {
            if (current)
                loop.quit();
        });
        QObject::connect(&socket, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
        QTimer::singleShot(15000, &loop, &QEventLoop::quit);
        socket.open(request);
        loop.exec();
    }

    // Waits for the server to end the stream; true when it ended as unauthenticated.
    bool endsUnauthenticated(int guardMs)
    {
        if (socket.state() == QAbstractSocket::ConnectedState) {
            QEventLoop loop;
            QObject::connect(&socket, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
            QTimer::singleShot(guardMs, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return socket.state() == QAbstractSocket::UnconnectedState
            && socket.closeCode() == QWebSocketProtocol::CloseCodePolicyViolated
            && socket.closeReason() == QLatin1String("UNAUTHENTICATED");
    }

    QWebSocket socket;
    bool current = false;
};

int openDescriptors(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::Files | QDir::System).size());
}

} // namespace

TEST(ListenStreams, EndWithTheirTokenAndWithTheAccountsCredentials)
{
    // Short request and idle times: a stream is neither, and must outlive both.
    AccountServer cloud("[General]\nrequestTimeoutMs=300\nidleTimeoutMs=300\n");
    ASSERT_TRUE(cloud.start());
    const SignedIn bystander = cloud.signUp(QStringLiteral("bystander@example.com"));
    Stream unaffected(*cloud.server, bystander.idToken, bystander.uid);
    ASSERT_TRUE(unaffected.current);

    struct Row {
        const char *what;
        std::function<QString(const SignedIn &)> token; // the stream's token
        std::function<void(const SignedIn &)> then; // what happens while it is open
    };
    const QList<Row> rows = {
        { "its token expires", [&](const SignedIn &u) { return cloud.mint(u.uid, {}, 2); },
          [](const SignedIn &) {} },
        { "the password is changed", [](const SignedIn &u) { return u.idToken; },
          [&](const SignedIn &u) {
              const HttpAnswer changed
                  = cloud.call(QStringLiteral("update"),
                               { { QStringLiteral("idToken"), u.idToken },
                                 { QStringLiteral("password"), QStringLiteral("new-pass-1") },
                                 { QStringLiteral("returnSecureToken"), true } });
              ASSERT_EQ(changed.status, 200) << changed.body.constData();
          } },
        { "the account is deleted", [](const SignedIn &u) { return u.idToken; },
          [&](const SignedIn &u) {
              const HttpAnswer deleted
                  = cloud.call(QStringLiteral("delete"), { { QStringLiteral("idToken"), u.idToken } });
              ASSERT_EQ(deleted.status, 200) << deleted.body.constData();
          } },
    };
    int n = 0;
    for (const Row &row : rows) {
        const SignedIn user = cloud.signUp(QStringLiteral("stream%1@example.com").arg(++n));
        Stream stream(*cloud.server, row.token(user), user.uid);
        ASSERT_TRUE(stream.current) << row.what;
        row.then(user);
        EXPECT_TRUE(stream.endsUnauthenticated(15000)) << row.what << ": " << int(stream.socket.closeCode())
                                                       << " " << stream.socket.closeReason().toStdString();
    }
    EXPECT_EQ(unaffected.socket.state(), QAbstractSocket::ConnectedState)
        << "another account's stream was ended, or the request time-out reached a stream";
}

// A reader that stops reading falls behind until its send queue is past the limit; the server closes it,
// and since such a reader never answers the close either, cuts it a few seconds later.
TEST(ListenStreams, AReaderThatStopsReadingIsCutAfterTheCloseHadItsTime)
{
    AccountServer cloud("[General]\nlistenSendQueueBytes=65536\n");
    ASSERT_TRUE(cloud.start());
    const QString token = cloud.mint(QStringLiteral("flood-service"), serviceClaims());
    cloud.http.token = token;

    // One write first, so the files the store opens on its first write are open before the count.
    ASSERT_EQ(
        cloud.http.request("PATCH", cloud.server->docUrl(QStringLiteral("flood/doc")), R"({"fields":{}})")
            .status,
        200);
    const int before = openDescriptors(cloud.server->process()->processId());
    QTcpSocket raw;
    QByteArray received;
    bool current = false;
    QEventLoop ready;
    QObject::connect(&raw, &QTcpSocket::connected, &raw, [&] {
        const QUrl url = listenUrl(*cloud.server);
        raw.write("GET " + url.path(QUrl::FullyEncoded).toLatin1()
                  + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                    "Authorization: Bearer "
                  + token.toLatin1() + "\r\n\r\n");
    });
    bool upgraded = false;
    const auto connection = QObject::connect(&raw, &QTcpSocket::readyRead, &raw, [&] {
        received += raw.readAll();
        if (!upgraded && received.contains("\r\n\r\n")) {
            upgraded = true;
            // One masked text frame with the target.
            const QByteArray payload = addTarget(*cloud.server, QStringLiteral("flood/doc"));
            QByteArray frame;
            frame.append(char(0x81));
            if (payload.size() < 126) { // lengths take their shortest form
                frame.append(char(0x80 | payload.size()));
            } else {
                frame.append(char(0x80 | 126));
                frame.append(char(payload.size() >> 8));
                frame.append(char(payload.size() & 0xff));
            }
            const QByteArray mask = "\x11\x22\x33\x44";
            frame.append(mask);
            for (qsizetype i = 0; i < payload.size(); ++i)
                frame.append(char(payload[i] ^ mask[i % 4]));
            raw.write(frame);
        }
        if (received.contains("CURRENT")) {
            current = true;
            ready.quit();
        }
    });
    QObject::connect(&raw, &QTcpSocket::disconnected, &ready, &QEventLoop::quit);
    QTimer::singleShot(15000, &ready, &QEventLoop::quit);
    raw.connectToHost(QStringLiteral("127.0.0.1"), cloud.server->port());
    ready.exec();
    ASSERT_TRUE(current) << received.left(300).constData();

    // From here on nothing is read: Qt keeps a byte, the kernel's buffers fill, the server's queue grows.
    QObject::disconnect(connection);
    raw.setReadBufferSize(1);
    const QByteArray big(900 * 1024, 'f');
    for (int i = 0; i < 24; ++i) {
        const QByteArray body = R"({"fields":{"n":{"integerValue":")" + QByteArray::number(i)
            + R"("},"s":{"stringValue":")" + big + R"("}}})";
        ASSERT_EQ(cloud.http.request("PATCH", cloud.server->docUrl(QStringLiteral("flood/doc")), body).status,
                  200);
    }

    // The reader never reads again, so only the server's cut frees what the connection holds: its descriptor
    // going away in the server process is the sign. Nothing announces that to this process, so it looks.
    QEventLoop cut;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, &cut, [&] {
        if (openDescriptors(cloud.server->process()->processId()) <= before)
            cut.quit();
    });
    look.start(100);
    QTimer::singleShot(20000, &cut, &QEventLoop::quit);
    cut.exec();
    EXPECT_LE(openDescriptors(cloud.server->process()->processId()), before)
        << "the silent reader's connection is still held by the server";
}
