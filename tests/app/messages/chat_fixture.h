/*
 * Starts a cloud server for each test, builds the message store on alice's clients and collects
 * what the store reports in plain lists that tests compare. ChatCloud's constructor cannot fail a
 * test, so it leaves the outcome in started; check that before seedRooms, because the clients stay
 * null when the server did not start. Time limits set through the store's clock fire inside
 * FakeClock::advance and nowhere else. The fan-out and the recorder call changed() after each
 * entry they append, so a test waiting on a condition can look again.
 */
#pragma once

// The message store over a real quillmere-cloud: alice's documents and storage clients, a service client
// that seeds and inspects what the rules would hide, a clock the test moves, and the frames the store
// shows the windows.

#include "app/services/hub/hub_unwired.h"
#include "app/services/messages/chat_clock.h"
#include "app/services/messages/chat_message_store.h"
#include "cloud/firestore/firestore.h"
#include "cloud/storage/storage.h"
#include "server/tokens.h"

#include "tests/app/messages/unwired_handed_on.h"
#include "tests/cloud/firestore/firestore_fixture.h"

#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quillmere::app::testing {

using quillmere::testing::await;

// Time that moves only when the test says so.
class FakeClock final : public messages::ChatClock {
public:
    qint64 nowMs() const override { return m_now; }
    // Keeps the due time as an absolute value, so a wake counts from the moment it was asked for.
    // Nothing fires here, even for a delay of 0; it takes a call to advance.
    void after(int ms, QObject *context, std::function<void()> fire) override
    {
        m_wakes.append({ m_now + ms, context, std::move(fire) });
    }
    // Moves the clock and runs every wake that falls due, in order.
    void advance(int ms)
    {
        m_now += ms;
        QList<Wake> due;
        // Due wakes are taken out of the list before one is fired, because a callback may call
        // after() and append to m_wakes during the loop. Such a new wake waits for the next
        // advance. Wakes fire in the order they were scheduled, not by due time: after delays of
        // 50 and 20, advance(100) fires the 50 first.
        for (qsizetype i = 0; i < m_wakes.size();) {
            if (m_wakes[i].at <= m_now)
                due.append(m_wakes.takeAt(i));
            else
                ++i;
        }
        for (const Wake &wake : due) {
            // Checked just before each call, since an earlier callback may have destroyed this
            // one's context.
            if (wake.context)
                wake.fire();
        }
    }
    // Limits still running.
    int pending() const
    {
        // A wake whose context is gone stays in the list until it falls due, but is not counted,
        // as it will not fire.
        return int(
            std::count_if(m_wakes.cbegin(), m_wakes.cend(), [](const Wake &w) { return bool(w.context); }));
    }

private:
    struct Wake {
        qint64 at;
        QPointer<QObject> context;
        std::function<void()> fire;
    };
    qint64 m_now = 1'700'000'000'000;
    QList<Wake> m_wakes;
};

class RecordingFanOut final : public messages::MessageFanOut {
public:
    void broadcast(const QString &roomId, const QVariantMap &message) override
    {
        broadcasts.append({ roomId, message });
        quillmere::testing::changed();
    }
    void sendEvent(const QString &roomId, const QVariantMap &event) override
    {
        events.append({ roomId, event });
        quillmere::testing::changed();
    }
    QList<std::pair<QString, QVariantMap>> broadcasts;
    QList<std::pair<QString, QVariantMap>> events;
};

// Runs the task to its end; hands back the kind of what it threw ("" when it succeeded) and its message.
inline std::pair<QString, QString> outcome(QCoro::Task<void> task)
{
    // The two specific error types are caught ahead of std::exception, which would otherwise take
    // those derived from it and lose the kind or code that tests compare. Something thrown that is
    // not a std::exception passes through.
    try {
        await(std::move(task));
    } catch (const hub::HubError &error) {
        return { error.kind(), QString::fromStdString(error.what()) };
    } catch (const cloud::ServiceError &error) {
        return { error.code(), QString::fromStdString(error.what()) };
    } catch (const std::exception &error) {
        return { QStringLiteral("Exception"), QString::fromStdString(error.what()) };
    }
    return {};
}

class ChatCloud {
public:
    ChatCloud()
    {
        started = server.start();
        if (!started)
            return;
        tokens = std::make_unique<server::TokenService>(server.project(),
                                                        server.dataDir() + QStringLiteral("/token.key"));
        started = tokens->open();
        cloud::FirestoreSettings settings;
        settings.endpoint = QUrl(server.base());
        settings.projectId = server.project();
        const QString token = tokens->mint(QStringLiteral("alice"));
        // The captured token lives in the closure, not in the coroutine's frame. That holds here
        // because the body returns without suspending; with a co_await added, the closure would
        // have to outlive the task.
        const auto alice = [token]() -> QCoro::Task<QString> { co_return token; };
        db = std::make_unique<cloud::Firestore>(settings, alice);
        storage = std::make_unique<cloud::Storage>(cloud::StorageOptions {
            server.base() + QStringLiteral("/v0"), server.project() + QStringLiteral(".local"), alice });
        const QString service = tokens->mint(QStringLiteral("service"), quillmere::testing::serviceClaims());
        seed = std::make_unique<cloud::Firestore>(settings,
                                                  [service]() -> QCoro::Task<QString> { co_return service; });
    }

    // Alice and bob in group room g1 and in their one-to-one room; bob alone in g2. Alice's record holds
    // the nickname and picture her messages show.
    void seedRooms()
    {
        await(seed->doc(QStringLiteral("users/alice"))
                  .set({ { QStringLiteral("uid"), QStringLiteral("alice") },
                         { QStringLiteral("nickname"), QStringLiteral("앨리스") },
                         { QStringLiteral("profileImageUrl"), QStringLiteral("http://p/alice.png") } }));
        const auto users = [](std::initializer_list<const char *> uids) {
            cloud::Array list;
            for (const char *uid : uids)
                list << cloud::Value::string(QString::fromLatin1(uid));
            return cloud::FieldValue::array(list);
        };
        await(seed->doc(QStringLiteral("chatRooms/g1"))
                  .set({ { QStringLiteral("name"), QStringLiteral("개발팀") },
                         { QStringLiteral("hostUid"), QStringLiteral("bob") },
                         { QStringLiteral("members"), users({ "alice", "bob" }) } }));
        await(seed->doc(QStringLiteral("chatRooms/g2"))
                  .set({ { QStringLiteral("hostUid"), QStringLiteral("bob") },
                         { QStringLiteral("members"), users({ "bob" }) } }));
        await(seed->doc(QStringLiteral("privateChats/dm_alice_bob"))
                  .set({ { QStringLiteral("users"), users({ "alice", "bob" }) } }));
    }

    // Every message of a room's messages collection (a path such as "chatRooms/g1"), as the server has it.
    QList<cloud::DocumentSnapshot> messagesOf(const QString &roomPath)
    {
        // Read from the server, not from this client's cache, because the writes under test come
        // from alice's separate client.
        return await(seed->collection(roomPath + QStringLiteral("/messages")).get(cloud::Source::Server))
            .docs();
    }
    cloud::DocumentSnapshot document(const QString &path)
    {
        return await(seed->doc(path).get(cloud::Source::Server));
    }
    // A message written as its sender's client would, read by its sender only.
    void seedMessage(const QString &path, const QString &sender, const QStringList &readBy = {})
    {
        cloud::Array readers;
        // An empty readBy falls back to the sender, so this helper cannot seed a message that
        // nobody has read.
        for (const QString &uid : readBy.isEmpty() ? QStringList { sender } : readBy)
            readers << cloud::Value::string(uid);
        await(seed->doc(path).set({ { QStringLiteral("kind"), QStringLiteral("text") },
                                    { QStringLiteral("text"), QStringLiteral("seeded") },
                                    { QStringLiteral("senderUid"), sender },
                                    { QStringLiteral("readBy"), cloud::FieldValue::array(readers) },
                                    { QStringLiteral("createdAt"), cloud::FieldValue::serverTimestamp() } }));
    }

    // Members are destroyed in reverse order, so the clients and the token service go before the
    // server they talk to.
    quillmere::testing::CloudTestServer server;
    bool started = false;
    std::unique_ptr<server::TokenService> tokens;
    std::unique_ptr<cloud::Firestore> db;
    std::unique_ptr<cloud::Storage> storage;
    std::unique_ptr<cloud::Firestore> seed;
};

class ChatStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so tests can use cloud and
        // store without checking them again.
        ASSERT_TRUE(cloud.started);
        ASSERT_TRUE(files.isValid());
        cloud.seedRooms();
        store = std::make_unique<messages::ChatMessageStore>(*cloud.db, *cloud.storage, clock, handedOn);
        store->setFanOut(&fanOut);
        store->setRecovery([this](const QString &reason) { recoveries << reason; });
        store->setRecorder([this](const QString &event, const DiagnosticFields &fields) {
            QVariantMap map;
            for (const auto &[key, value] : fields)
                map.insert(key, value);
            records.append({ event, map });
            quillmere::testing::changed();
        });
    }

    // A local file with these bytes, by name, in the test's folder.
    QString localFile(const QString &name, const QByteArray &bytes)
    {
        // The QFile closes as the function returns, so the bytes are on disk by the time the
        // caller hands the path to the store.
        QFile file(files.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    }

    QStringList recordNames() const
    {
        QStringList out;
        for (const auto &[name, fields] : records)
            out << name;
        return out;
    }

    ChatCloud cloud;
    QTemporaryDir files;
    FakeClock clock;
    RecordingFanOut fanOut;
    hub::UnwiredServices unwired;
    // Built on unwired, and store in turn refers to this, the clock and the clients, so each is
    // declared ahead of what uses it and outlives it.
    UnwiredHandedOn handedOn { unwired };
    std::unique_ptr<messages::ChatMessageStore> store;
    QStringList recoveries;
    QList<std::pair<QString, QVariantMap>> records;
};

} // namespace quillmere::app::testing
