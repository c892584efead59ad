#pragma once

// A real quillmere-cloud on a fixed free port (so it can be stopped and started again under the same
// address), accounts signed up through the real accounts client, and per-device presence parts: a documents
// client, a network manager that records what it sends, an in-memory preferences store and a clock that
// the test drives.

#include "app/services/presence/hub_room_presence.h"
#include "app/services/presence/presence_clock.h"
#include "app/services/presence/presence_transaction.h"
#include "app/services/presence/rest_value_codec.h"
#include "app/services/presence/room_presence_service.h"

#include "cloud/auth/auth.h"
#include "cloud/firestore/rest_client.h"
#include "server/tokens.h"

#include "../../cloud/firestore/firestore_fixture.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTest>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace quillmere::testing {

using namespace quillmere::app::presence;
using quillmere::cloud::Timestamp;

// The text of what a task fails with; "" when it succeeds.
template<typename T> QString failureOf(QCoro::Task<T> task)
{
    try {
        await(std::move(task));
    } catch (const std::exception &e) {
        return QString::fromStdString(e.what());
    }
    return {};
}

// Records every request as "VERB path?query" (the path below the documents root).
class RecordingNetwork : public QNetworkAccessManager {
public:
    QStringList requests;

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *data) override
    {
        QString verb;
        switch (op) {
        case GetOperation:
            verb = QStringLiteral("GET");
            break;
        case PutOperation:
            verb = QStringLiteral("PUT");
            break;
        case PostOperation:
            verb = QStringLiteral("POST");
            break;
        case DeleteOperation:
            verb = QStringLiteral("DELETE");
            break;
        default:
            verb = QString::fromLatin1(request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray());
        }
        QString path = request.url().path();
        const qsizetype root = path.indexOf(QLatin1String("/documents/"));
        if (root >= 0)
            path = path.mid(root + 11);
        else if (path.endsWith(QLatin1String("/documents:commit")))
            path = QStringLiteral(":commit");
        const QString query = request.url().query(QUrl::FullyDecoded);
        requests << verb + u' ' + path + (query.isEmpty() ? QString() : u'?' + query);
        return QNetworkAccessManager::createRequest(op, request, data);
    }
};

// Time that moves only when the test says so; back-off waits are recorded and return at once; the
// heartbeat runs when the test fires it.
class TestClock : public PresenceClock {
public:
    Timestamp current = Timestamp::now().truncatedToMicros();
    QList<int> sleeps;
    std::function<QCoro::Task<void>()> tick;
    int tickInterval = 0;

    Timestamp now() override { return current; }
    QCoro::Task<void> sleep(int ms) override
    {
        sleeps << ms;
        co_return;
    }
    void every(int intervalMs, QObject *, std::function<QCoro::Task<void>()> t) override
    {
        tickInterval = intervalMs;
        tick = std::move(t);
    }
    void advance(qint64 seconds) { current.seconds += seconds; }
    // Runs one heartbeat to its end.
    void fire()
    {
        ASSERT_TRUE(tick) << "no heartbeat was started";
        await(tick());
    }
};

// The preferences store, in memory; writes of the keys in `refused` fail.
class TestPreferences : public PresencePreferences {
public:
    QMap<QString, QString> values;
    QSet<QString> refused;
    QStringList writes;

    std::optional<QString> getString(const QString &key) override
    {
        if (!values.contains(key))
            return std::nullopt;
        return values.value(key);
    }
    bool setString(const QString &key, const QString &value) override
    {
        writes << key;
        if (refused.contains(key))
            return false;
        values.insert(key, value);
        return true;
    }
    QJsonObject journal() const
    {
        return QJsonDocument::fromJson(values.value(RoomPresenceService::journalKey()).toUtf8()).object();
    }
};

// The documents and accounts server with quick password hashing, plus direct document access as another
// writer would have it.
class PresenceServer : public RestartableServer {
public:
    PresenceServer() { writeIni(true); }

    // Before start: the access rules on (the default) or off.
    void writeIni(bool rules)
    {
        QFile ini(dataDir() + QStringLiteral("/server.ini"));
        if (ini.open(QIODevice::WriteOnly))
            ini.write(QByteArray(rules ? "" : "rules=off\n") + "[auth]\npasswordHashing=fast\n");
    }

    bool start()
    {
        if (!RestartableServer::start())
            return false;
        m_tokens
            = std::make_unique<server::TokenService>(project(), dataDir() + QStringLiteral("/token.key"));
        if (!m_tokens->open())
            return false;
        m_admin.token = m_tokens->mint(QStringLiteral("test-admin"), serviceClaims());
        return true;
    }

    QString docUrl(const QString &path) const
    {
        return base() + QStringLiteral("/v1/projects/") + project()
            + QStringLiteral("/databases/(default)/documents/") + path;
    }

    // Direct document access as another writer would have it.
    void put(const QString &path, const QVariantMap &fields)
    {
        const HttpAnswer a = m_admin.request(
            "PATCH", docUrl(path),
            QJsonDocument(QJsonObject { { QStringLiteral("fields"), encodeFields(fields) } }).toJson());
        ASSERT_EQ(a.status, 200) << a.body.constData();
    }
    void putRaw(const QString &path, const QJsonObject &typedFields)
    {
        const HttpAnswer a = m_admin.request(
            "PATCH", docUrl(path),
            QJsonDocument(QJsonObject { { QStringLiteral("fields"), typedFields } }).toJson());
        ASSERT_EQ(a.status, 200) << a.body.constData();
    }
    void remove(const QString &path)
    {
        const HttpAnswer a = m_admin.request("DELETE", docUrl(path));
        ASSERT_EQ(a.status, 200) << a.body.constData();
    }
    // The stored document as the REST interface sends it; empty when it does not exist.
    QJsonObject raw(const QString &path) { return m_admin.get(docUrl(path)).object(); }
    std::optional<QVariantMap> fields(const QString &path)
    {
        const HttpAnswer a = m_admin.get(docUrl(path));
        if (a.status == 404)
            return std::nullopt;
        EXPECT_EQ(a.status, 200) << a.body.constData();
        return decodeFields(a.object().value(QLatin1String("fields")).toObject());
    }
    QString updateTime(const QString &path)
    {
        return raw(path).value(QLatin1String("updateTime")).toString();
    }

    QString authBase() const { return base() + QStringLiteral("/identitytoolkit.googleapis.com/v1"); }
    QString tokenBase() const { return base() + QStringLiteral("/securetoken.googleapis.com/v1"); }

private:
    std::unique_ptr<server::TokenService> m_tokens;
    TestHttpClient m_admin;
};

// One device: its account, documents client, network, clock and preferences, and (on demand) its service.
struct Device {
    Device(PresenceServer &server, const QString &sessionPath)
    {
        cloud::AuthOptions options;
        options.apiKey = QStringLiteral("quillmere-local-api-key");
        options.authBase = server.authBase();
        options.tokenBase = server.tokenBase();
        options.sessionFile = sessionPath;
        options.network = &network;
        auth = std::make_unique<cloud::Auth>(options);
        rest = std::make_unique<cloud::RestClient>(QUrl(server.base()), server.project(), QString(),
                                                   auth->tokenProvider(), &network);
    }

    // Signs up (or in) the given user; returns the uid.
    QString signUp(const QString &name)
    {
        const QString email = name + QStringLiteral("@example.com");
        const QString password = QStringLiteral("secret123");
        try {
            return await(auth->createUserWithEmailAndPassword(email, password)).uid;
        } catch (const cloud::AuthError &) {
            return await(auth->signInWithEmailAndPassword(email, password)).uid;
        }
    }

    PresenceCloud cloud() { return { auth.get(), rest.get(), &clock }; }
    RoomPresenceService &service()
    {
        if (!presence)
            presence = std::make_unique<RoomPresenceService>(cloud(), preferences);
        return *presence;
    }
    // A new process on this device: same preferences and account, new token.
    RoomPresenceService &restart()
    {
        presence.reset();
        clock.tick = nullptr;
        return service();
    }

    RecordingNetwork network;
    TestClock clock;
    TestPreferences preferences;
    std::unique_ptr<cloud::Auth> auth;
    std::unique_ptr<cloud::RestClient> rest;
    std::unique_ptr<RoomPresenceService> presence;
};

class PresenceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }

    Device &device(const QString &user)
    {
        devices.push_back(std::make_unique<Device>(
            server, sessions.filePath(QStringLiteral("session-%1").arg(devices.size()))));
        Device &d = *devices.back();
        uids.insert(user, d.signUp(user));
        return d;
    }
    QString uid(const QString &user) const { return uids.value(user); }

    // A group room as room creation leaves it.
    void makeRoom(const QString &roomId, const QStringList &members, const QVariantMap &extra = {})
    {
        QVariantMap fields { { QStringLiteral("name"), roomId },
                             { QStringLiteral("members"), members },
                             { QStringLiteral("hostUid"), members.value(0) },
                             { QStringLiteral("subAdmins"), QStringList {} },
                             { QStringLiteral("bannedUsers"), QStringList {} } };
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            fields.insert(it.key(), it.value());
        server.put(QStringLiteral("chatRooms/") + roomId, fields);
    }

    PresenceServer server;
    QTemporaryDir sessions;
    std::vector<std::unique_ptr<Device>> devices;
    QMap<QString, QString> uids;
};

} // namespace quillmere::testing
