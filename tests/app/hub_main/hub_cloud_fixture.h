#pragma once

// The main window's hub as the program wires it (HubWiring, MainWindowHub, hub::HubServer) over a real
// quillmere-cloud and a signed-in account, with raw WebSocket windows that speak to it. The room listeners
// and (unless a test asks for the real one) the history journal are small recording stand-ins whose waits
// the test controls.

#include "app/core/app_settings.h"
#include "app/core/preferences.h"
#include "app/data/message_pages.h"
#include "app/data/repositories.h"
#include "app/main/cloud_session.h"
#include "app/main/hub_wiring.h"
#include "app/main/main_window_hub.h"
#include "app/services/hub/hub_key.h"
#include "app/services/hub/hub_protocol.h"
#include "app/services/hub/hub_server.h"
#include "cloud/auth/auth.h"
#include "cloud/firestore/firestore.h"

#include "tests/app/presence/presence_fixture.h"

#include <QJsonDocument>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebSocket>

#include <QCoroSignal>

#include <gtest/gtest.h>

#include <memory>

namespace quillmere::testing {

// A wait the test ends: a task awaiting it suspends until open() (or fails when failNext is set).
class Gate : public QObject {
    Q_OBJECT
public:
    bool closed = false;
    bool fail = false;
    int waiting = 0;

    QCoro::Task<void> pass()
    {
        if (closed) {
            ++waiting;
            changed();
            co_await qCoro(this, &Gate::opened);
        }
        if (fail)
            throw std::runtime_error("gate failed");
    }
    void open()
    {
        closed = false;
        Q_EMIT opened();
    }
Q_SIGNALS:
    void opened();
};

// Runs the event loop until the condition holds, looking again every few milliseconds (for state that
// announces no change of its own, such as the hub's queues).
template<typename Pred> bool pollFor(Pred pred, int ms = 15000)
{
    QTimer poke;
    QObject::connect(&poke, &QTimer::timeout, [] { changed(); });
    poke.start(5);
    return waitFor(pred, ms);
}

// This device's presence as the hub reaches it, every join and release written down.
class RecordingPresence final : public app::hub::RoomPresence {
public:
    explicit RecordingPresence(app::hub::RoomPresence &real)
        : m_real(real)
    {
    }
    QStringList calls;

    QCoro::Task<void> join(QString roomId, QString uid) override
    {
        calls << QStringLiteral("join ") + roomId;
        co_await m_real.join(roomId, uid);
        calls << QStringLiteral("joined ") + roomId;
        changed();
    }
    QCoro::Task<void> leave(QString roomId, QString uid) override
    {
        calls << QStringLiteral("leave ") + roomId;
        co_await m_real.leave(roomId, uid);
        calls << QStringLiteral("left ") + roomId;
        changed();
    }

private:
    app::hub::RoomPresence &m_real;
};

// The room listeners: every call written down; an attach waits at the room's gate.
class TestListeners final : public app::hub::RoomListeners {
public:
    QStringList calls;
    QHash<QString, Gate *> gates;
    QHash<QString, quint64> generations;

    QCoro::Task<void> attachMessages(QString roomId) override
    {
        calls << QStringLiteral("attach ") + roomId;
        if (Gate *gate = gates.value(roomId))
            co_await gate->pass();
        calls << QStringLiteral("attached ") + roomId;
    }
    // What the rooms' listeners hold of their newest messages (newest first), by room.
    QHash<QString, QList<app::data::ChatMessage>> heard;
    std::optional<QList<app::data::ChatMessage>> newestHeard(const QString &roomId, int count) const override
    {
        if (!heard.contains(roomId))
            return std::nullopt;
        return heard.value(roomId).mid(0, count);
    }
    void attachRoomDocument(const QString &roomId) override { calls << QStringLiteral("document ") + roomId; }
    void detachRoom(const QString &roomId) override { calls << QStringLiteral("detach ") + roomId; }
    quint64 generation(const QString &roomId) const override { return generations.value(roomId); }
    int messageListenerCount() const override { return 0; }
    int roomDocumentListenerCount() const override { return 0; }
    void syncProfiles(const QStringList &) override { }
    void startReceiveWatch(const QString &roomId, const QString &) override
    {
        calls << QStringLiteral("watch ") + roomId;
    }
    void stopReceiveWatch(const QString &) override { }
};

// The history journal: opens and flushes written down, empty pages.
class TestJournal final : public app::hub::HistoryJournal {
public:
    QStringList calls;

    QCoro::Task<void> open(QString uid, QString roomId) override
    {
        calls << QStringLiteral("open %1 %2").arg(uid, roomId);
        co_return;
    }
    QCoro::Task<void> flush(QString uid, QString roomId) override
    {
        calls << QStringLiteral("flush %1 %2").arg(uid, roomId);
        changed();
        co_return;
    }
    void record(const QString &, const QString &, const app::data::ChatMessage &) override { }
    void forgetRoom(const QString &roomId) override { calls << QStringLiteral("forget ") + roomId; }
    QCoro::Task<QList<app::data::ChatMessage>> page(QString, QString, QString) override { co_return {}; }
};

// One window's raw connection to the hub, keeping every frame it receives.
class Window {
public:
    Window(quint16 port, const QByteArray &key)
    {
        QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        request.setRawHeader(app::hub::kHubKeyHeader, key);
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
            frames.append(QJsonDocument::fromJson(text.toUtf8()).toVariant().toMap());
            changed();
        });
        QObject::connect(&socket, &QWebSocket::connected, [] { changed(); });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] {
            closed = true;
            changed();
        });
        socket.open(request);
        EXPECT_TRUE(quillmere::testing::waitFor(
            [this] { return socket.state() == QAbstractSocket::ConnectedState || closed; }));
    }

    void send(const QVariantMap &frame) { socket.sendTextMessage(app::hub::encodeFrame(frame)); }
    void join(const QString &roomId, const QString &uid)
    {
        send({ { QStringLiteral("type"), QStringLiteral("join") },
               { QStringLiteral("roomId"), roomId },
               { QStringLiteral("uid"), uid } });
    }

    qsizetype indexOf(const QString &type, qsizetype from = 0) const
    {
        for (qsizetype i = from; i < frames.size(); ++i)
            if (frames[i].value(QStringLiteral("type")).toString() == type)
                return i;
        return -1;
    }
    // The first frame of the type from `from` on; empty after the guard time.
    QVariantMap waitFor(const QString &type, qsizetype from = 0)
    {
        quillmere::testing::waitFor([&] { return indexOf(type, from) >= 0 || closed; });
        const qsizetype at = indexOf(type, from);
        return at < 0 ? QVariantMap {} : frames[at];
    }
    // The join's own last frame: the room's meta for this window (with roomId; the meta the main window
    // stores while preparing a room reaches the room's windows without one).
    QVariantMap waitForJoined(const QString &roomId, qsizetype from = 0)
    {
        const auto at = [&] {
            for (qsizetype i = from; i < frames.size(); ++i)
                if (frames[i].value(QStringLiteral("type")) == QLatin1String("room_meta")
                    && frames[i].value(QStringLiteral("roomId")) == roomId)
                    return i;
            return qsizetype(-1);
        };
        quillmere::testing::waitFor([&] { return at() >= 0 || closed; });
        return at() < 0 ? QVariantMap {} : frames[at()];
    }
    // The frames' types from `from` on, without the stored meta of a room's preparation.
    QStringList joinTypes(qsizetype from = 0) const
    {
        QStringList out;
        for (qsizetype i = from; i < frames.size(); ++i) {
            const QString type = frames[i].value(QStringLiteral("type")).toString();
            if (type == QLatin1String("room_meta") && !frames[i].contains(QStringLiteral("roomId")))
                continue;
            out << type;
        }
        return out;
    }
    bool waitClosed()
    {
        return quillmere::testing::waitFor([this] { return closed; });
    }
    // Sends the frame, then a request the hub answers at once, and returns the frames in between (what a
    // handler that waits for the cloud has not answered yet is not among them).
    QList<QVariantMap> exchange(const QVariantMap &frame)
    {
        const qsizetype start = frames.size();
        send(frame);
        send({ { QStringLiteral("type"), QStringLiteral("request_room_meta") },
               { QStringLiteral("roomId"), QStringLiteral("main") } });
        const auto probeAt = [&] {
            for (qsizetype i = start; i < frames.size(); ++i)
                if (frames[i].value(QStringLiteral("type")) == QLatin1String("room_meta")
                    && frames[i].value(QStringLiteral("roomId")) == QLatin1String("main"))
                    return i;
            return qsizetype(-1);
        };
        EXPECT_TRUE(quillmere::testing::waitFor([&] { return probeAt() >= 0; })) << "no answer to the probe";
        return probeAt() < 0 ? QList<QVariantMap> {} : frames.mid(start, probeAt() - start);
    }
    QStringList types(qsizetype from = 0) const
    {
        QStringList out;
        for (qsizetype i = from; i < frames.size(); ++i)
            out << frames[i].value(QStringLiteral("type")).toString();
        return out;
    }

    QWebSocket socket;
    QList<QVariantMap> frames;
    bool closed = false;
};

class HubCloudTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        app::AppSettings settings = app::AppSettings::defaults();
        settings.projectId = server.project();
        settings.documentsBase = server.base();
        settings.listenUrl
            = QStringLiteral("ws://127.0.0.1:%1/v1/projects/%2/databases/(default)/documents:listen")
                  .arg(QUrl(server.base()).port())
                  .arg(server.project());
        settings.authBase = server.authBase();
        settings.tokenBase = server.tokenBase();
        settings.storageBase = server.base() + QStringLiteral("/v0");
        settings.storageBucket = server.project() + QStringLiteral(".local"); // the server's own bucket
        settings.functionsEndpoint
            = server.base() + QStringLiteral("/") + server.project() + QStringLiteral("/us-central1");
        cloud = std::make_unique<app::CloudSession>(settings);
        me = signUp(QStringLiteral("me"));
        rooms.emplace(cloud->firestore());
        users.emplace(cloud->firestore());
        notes.emplace(cloud->firestore());
        preferences = std::make_unique<app::Preferences>(home.filePath(QStringLiteral("preferences.ini")));
        wiring = std::make_unique<app::HubWiring>(*rooms, *users, *notes,
                                                  app::data::MessagePages(cloud->firestore()), cloud->auth(),
                                                  cloud->firestore().rest(), *preferences, cloud->firestore(),
                                                  cloud->storage(), cloud->functions());
        app::hub::HubServices services = wiring->services();
        if (!realListeners)
            services.listeners = &listeners;
        if (!realHistory)
            services.history = &journal;
        presence = std::make_unique<RecordingPresence>(*services.presence);
        mainWindow = std::make_unique<app::MainWindowHub>(cloud->auth(), cloud->firestore(), *presence);
        services.mainWindow = mainWindow.get();
        services.presence = mainWindow.get();
        hub = std::make_unique<app::hub::HubServer>(services);
        mainWindow->attach(*hub);
        wiring->attachHub(*hub);
        app::hub::HubTimings fast;
        fast.leaveCloseDelayMs = 0;
        fast.historyRetryMs = 10;
        hub->setTimings(fast);
        await(hub->start(quint16(0)));
        ASSERT_TRUE(hub->isListening());
        records = std::make_unique<QSignalSpy>(hub.get(), &app::hub::HubServer::diagnosticRecorded);
    }

    void TearDown() override
    {
        windows.clear();
        QCoreApplication::processEvents();
        hub.reset();
        mainWindow.reset();
    }

    QString signUp(const QString &name)
    {
        return await(cloud->auth().createUserWithEmailAndPassword(name + QStringLiteral("@example.com"),
                                                                  QStringLiteral("secret123")))
            .uid;
    }

    Window &window()
    {
        windows.push_back(std::make_unique<Window>(hub->port(), hub->hubKey()));
        return *windows.back();
    }
    // A window that joined the room and saw the join's last frame.
    Window &joined(const QString &roomId)
    {
        Window &w = window();
        w.join(roomId, me);
        if (app::hub::isPseudoRoom(roomId))
            EXPECT_FALSE(w.waitFor(QStringLiteral("theme")).isEmpty()) << "no theme after the join";
        else
            EXPECT_FALSE(w.waitForJoined(roomId).isEmpty()) << "no room_meta after the join";
        return w;
    }

    void makeGroupRoom(const QString &roomId, const QVariantMap &extra = {})
    {
        QVariantMap fields { { QStringLiteral("name"), roomId },
                             { QStringLiteral("members"), QStringList { me } },
                             { QStringLiteral("hostUid"), me },
                             { QStringLiteral("subAdmins"), QStringList {} },
                             { QStringLiteral("bannedUsers"), QStringList {} } };
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            fields.insert(it.key(), it.value());
        server.put(QStringLiteral("chatRooms/") + roomId, fields);
    }
    QString makeDirectRoom(const QString &other)
    {
        const QString id = QStringLiteral("dm_%1_%2").arg(std::min(me, other), std::max(me, other));
        server.put(QStringLiteral("privateChats/") + id,
                   { { QStringLiteral("users"), QStringList { me, other } } });
        return id;
    }
    // A stored message; createdAt in epoch ms (none: no createdAt), an empty sender: none.
    void putMessage(const QString &roomPath, const QString &id, std::optional<qint64> createdAt,
                    const QString &sender, const QString &text)
    {
        QJsonObject fields { { QStringLiteral("text"),
                               QJsonObject { { QStringLiteral("stringValue"), text } } },
                             { QStringLiteral("kind"),
                               QJsonObject { { QStringLiteral("stringValue"), QStringLiteral("text") } } } };
        if (createdAt)
            fields.insert(
                QStringLiteral("createdAt"),
                QJsonObject {
                    { QStringLiteral("timestampValue"),
                      QDateTime::fromMSecsSinceEpoch(*createdAt, Qt::UTC).toString(Qt::ISODateWithMs) } });
        if (!sender.isEmpty())
            fields.insert(QStringLiteral("senderUid"),
                          QJsonObject { { QStringLiteral("stringValue"), sender } });
        server.putRaw(roomPath + QStringLiteral("/messages/") + id, fields);
    }
    QVariantMap devicesOf(const QString &roomId)
    {
        return server.fields(QStringLiteral("chatRooms/") + roomId)
            .value_or(QVariantMap {})
            .value(QStringLiteral("presenceDevices"))
            .toMap();
    }
    QList<QVariantMap> recordsNamed(const QString &event) const
    {
        QList<QVariantMap> out;
        for (const QList<QVariant> &args : *records)
            if (args.at(0).toString() == event)
                out.append(args.at(1).toMap());
        return out;
    }

    PresenceServer server;
    QTemporaryDir home;
    std::unique_ptr<app::CloudSession> cloud;
    QString me;
    std::optional<app::data::RoomRepository> rooms;
    std::optional<app::data::UserRepository> users;
    std::optional<app::data::NoteRepository> notes;
    std::unique_ptr<app::Preferences> preferences;
    TestListeners listeners;
    TestJournal journal;
    // Set before SetUp: the group history journal, or the room listeners with their receive watches, as the
    // program wires them.
    bool realHistory = false;
    bool realListeners = false;
    std::unique_ptr<app::HubWiring> wiring;
    std::unique_ptr<RecordingPresence> presence;
    std::unique_ptr<app::MainWindowHub> mainWindow;
    std::unique_ptr<app::hub::HubServer> hub;
    std::unique_ptr<QSignalSpy> records;
    std::vector<std::unique_ptr<Window>> windows;
};

} // namespace quillmere::testing
