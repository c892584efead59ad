#include "app/data/fields.h"
#include "app/data/private_chats.h"
#include "cloud/firestore/firestore.h"
#include "server/tokens.h"

#include "tests/cloud/firestore/firestore_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quillmere;
using namespace quillmere::app::data;

namespace {

using quillmere::testing::await;
using quillmere::testing::waitFor;

TEST(PrivateChatIds, PairsInPlainStringOrder)
{
    struct Case {
        const char *a, *b, *id;
    } const cases[] = {
        { "a", "b", "dm_a_b" },
        { "b", "a", "dm_a_b" },
        // Upper-case letters come before lower-case ones.
        { "a1", "Z1", "dm_Z1_a1" },
        { "Z1", "a1", "dm_Z1_a1" },
        // A prefix sorts first.
        { "ab", "a", "dm_a_ab" },
        { "same", "same", "dm_same_same" },
    };
    for (const Case &c : cases)
        EXPECT_EQ(generateChatRoomId(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), QString::fromUtf8(c.id))
            << c.a << " " << c.b;
}

TEST(PrivateChatIds, UnreadCountOfARoomDocument)
{
    const auto room = [](const QVariant &entry) {
        QVariantMap counts { { QStringLiteral("bob"), qint64(7) } };
        if (entry.isValid())
            counts.insert(QStringLiteral("alice"), entry);
        return QVariantMap { { QStringLiteral("unreadCountMap"), counts } };
    };
    struct Case {
        const char *what;
        bool exists;
        QVariantMap fields;
        qint64 count;
    } const cases[] = {
        { "no room", false, room(qint64(4)), 0 },
        { "no map", true, {}, 0 },
        { "a map of another type", true, { { QStringLiteral("unreadCountMap"), QStringLiteral("3") } }, 0 },
        { "no entry", true, room({}), 0 },
        { "a whole number", true, room(qint64(3)), 3 },
        { "a whole number stored as a double", true, room(3.0), 3 },
        { "a fraction truncated", true, room(3.9), 3 },
        { "a negative fraction toward zero", true, room(-2.5), -2 },
        { "text", true, room(QStringLiteral("3")), 0 },
        { "not a number", true, room(std::nan("")), 0 },
        { "null", true, room(QVariant::fromValue(nullptr)), 0 },
    };
    for (const Case &c : cases)
        EXPECT_EQ(unreadCountIn(c.exists, c.fields, QStringLiteral("alice")), c.count) << c.what;
}

// Two signed-in users (alice and bob) on one real cloud server, and the server's own service beside them
// for what the hub writes.
class PrivateChats : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        server::TokenService tokens(server.project(), server.dataDir() + QStringLiteral("/token.key"));
        ASSERT_TRUE(tokens.open());
        settings.endpoint = QUrl(server.base());
        settings.projectId = server.project();
        alice = client(tokens.mint(QStringLiteral("alice")));
        bob = client(tokens.mint(QStringLiteral("bob")));
        service = client(tokens.mint(QStringLiteral("service"), quillmere::testing::serviceClaims()));
    }

    std::unique_ptr<cloud::Firestore> client(QString token)
    {
        return std::make_unique<cloud::Firestore>(settings,
                                                  [token]() -> QCoro::Task<QString> { co_return token; });
    }

    QVariantMap stored(const QString &roomId)
    {
        const cloud::DocumentSnapshot snapshot = await(service->doc("privateChats/" + roomId).get());
        return snapshot.exists() ? plainMap(snapshot.data()) : QVariantMap {};
    }

    // What the hub does for a message alice sends bob.
    void hubIncrementsBob(const QString &roomId)
    {
        await(service->doc("privateChats/" + roomId)
                  .update({ { "unreadCountMap.bob", cloud::FieldValue::increment(qint64(1)) },
                            { "updatedAt", cloud::FieldValue::serverTimestamp() } }));
    }

    quillmere::testing::CloudTestServer server;
    cloud::FirestoreSettings settings;
    std::unique_ptr<cloud::Firestore> alice, bob, service;
};

} // namespace

TEST_F(PrivateChats, TheFirstAskCreatesTheRoomWithTheAskerFirst)
{
    const QString id = await(PrivateChatRepository(*bob).getOrCreatePrivateChat("bob", "alice"));
    EXPECT_EQ(id, "dm_alice_bob");
    const QVariantMap room = stored(id);
    EXPECT_EQ(textListField(room, "users"), (QStringList { "bob", "alice" }));
    EXPECT_EQ(textField(room, "lastMessage"), "");
    EXPECT_TRUE(timeField(room, "createdAt").has_value());
    EXPECT_TRUE(timeField(room, "updatedAt").has_value());
    const QVariantMap reads = mapField(room, "lastReadMap");
    EXPECT_TRUE(timeOf(reads.value("bob")).has_value());
    ASSERT_TRUE(reads.contains("alice"));
    EXPECT_TRUE(reads.value("alice").isNull());
    const QVariantMap counts = mapField(room, "unreadCountMap");
    EXPECT_EQ(counts.value("bob").toLongLong(), 0);
    EXPECT_EQ(counts.value("alice").toLongLong(), 0);
    EXPECT_TRUE(counts.contains("alice"));

    // The other user asking later only reads.
    hubIncrementsBob(id);
    const QVariantMap before = stored(id);
    EXPECT_EQ(await(PrivateChatRepository(*alice).getOrCreatePrivateChat("alice", "bob")), id);
    EXPECT_EQ(stored(id), before);
}

// Both users open the room at once; and a user whose read saw no room writes after the room was made and
// the hub counted a message in it: one room, with the count kept.
TEST_F(PrivateChats, ALateCreatorNeverResetsARoomInUse)
{
    auto race = [](PrivateChatRepository a, PrivateChatRepository b) -> QCoro::Task<QStringList> {
        auto first = a.getOrCreatePrivateChat("alice", "bob");
        auto second = b.getOrCreatePrivateChat("bob", "alice");
        QStringList ids;
        ids << co_await std::move(first);
        ids << co_await std::move(second);
        co_return ids;
    };
    EXPECT_EQ(await(race(PrivateChatRepository(*alice), PrivateChatRepository(*bob))),
              (QStringList { "dm_alice_bob", "dm_alice_bob" }));
    const QStringList users = textListField(stored("dm_alice_bob"), "users");
    EXPECT_TRUE(users == (QStringList { "alice", "bob" }) || users == (QStringList { "bob", "alice" }))
        << users.join(u',').toStdString();
    // Once the hub counted a message, both opening it again at once keep the count.
    hubIncrementsBob("dm_alice_bob");
    const QVariantMap counted = stored("dm_alice_bob");
    EXPECT_EQ(await(race(PrivateChatRepository(*alice), PrivateChatRepository(*bob))),
              (QStringList { "dm_alice_bob", "dm_alice_bob" }));
    EXPECT_EQ(stored("dm_alice_bob"), counted);
    EXPECT_EQ(mapField(counted, "unreadCountMap").value("bob").toLongLong(), 1);

    // Carol makes her room with bob and the hub counts a message bob sent her; bob's client, whose read
    // saw no room a moment before, writes its create only now.
    server::TokenService tokens(server.project(), server.dataDir() + QStringLiteral("/token.key"));
    ASSERT_TRUE(tokens.open());
    const auto carol = client(tokens.mint(QStringLiteral("carol")));
    EXPECT_EQ(await(PrivateChatRepository(*carol).getOrCreatePrivateChat("carol", "bob")), "dm_bob_carol");
    await(service->doc("privateChats/dm_bob_carol")
              .update({ { "unreadCountMap.carol", cloud::FieldValue::increment(qint64(1)) } }));
    const QVariantMap before = stored("dm_bob_carol");

    EXPECT_FALSE(await(PrivateChatRepository(*bob).createPrivateChat("bob", "carol")));
    const QVariantMap after = stored("dm_bob_carol");
    EXPECT_EQ(after, before);
    EXPECT_EQ(mapField(after, "unreadCountMap").value("carol").toLongLong(), 1);
    EXPECT_EQ(textListField(after, "users"), (QStringList { "carol", "bob" }));
}

// The client goes (the window closes) while the room is being made: the caller gets the failure, the
// process goes on.
TEST_F(PrivateChats, AClientClosedDuringTheCreationFailsTheCaller)
{
    auto closing = client(QStringLiteral("unused"));
    std::optional<QString> failure;
    bool done = false;
    // Started at once, suspended at the commit.
    QCoro::Task<> creation
        = [](cloud::Firestore *db, std::optional<QString> *out, bool *finished) -> QCoro::Task<> {
        try {
            co_await PrivateChatRepository(*db).createPrivateChat("alice", "bob");
            *out = QString();
        } catch (const cloud::FirestoreError &e) {
            *out = e.code();
        }
        *finished = true;
        quillmere::testing::changed();
    }(closing.get(), &failure, &done);
    closing.reset();
    ASSERT_TRUE(quillmere::testing::waitFor([&] { return done; }));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, QStringLiteral("cancelled"));
}

TEST_F(PrivateChats, RefusedIdsAndStrangers)
{
    const PrivateChatRepository rooms(*alice);
    EXPECT_THROW(await(rooms.getOrCreatePrivateChat("alice", "bob/messages")), std::invalid_argument);
    EXPECT_THROW(await(rooms.getOrCreatePrivateChat("", "bob")), std::invalid_argument);
    // Only one of the two users makes their room.
    EXPECT_EQ(quillmere::testing::outcomeOf(rooms.getOrCreatePrivateChat("bob", "carol")),
              "permission-denied");
    EXPECT_TRUE(stored("dm_bob_carol").isEmpty());
}

TEST_F(PrivateChats, UnreadCountFollowsTheRoom)
{
    QList<qint64> seen;
    const cloud::ListenerRegistration registration
        = PrivateChatRepository(*bob).getUnreadCount("bob", "alice", [&](qint64 count) {
              seen << count;
              quillmere::testing::changed();
          });
    // The one query of all of bob's rooms gives the same counts by room.
    QHash<QString, qint64> byRoom;
    int lists = 0;
    const cloud::ListenerRegistration all
        = PrivateChatRepository(*bob).listenUnreadCounts("bob", [&](const QHash<QString, qint64> &counts) {
              byRoom = counts;
              ++lists;
              quillmere::testing::changed();
          });
    ASSERT_TRUE(waitFor([&] { return seen.size() >= 1 && lists >= 1; }));
    EXPECT_EQ(seen, QList<qint64> { 0 });
    EXPECT_TRUE(byRoom.isEmpty());

    // The room made with a zero count repeats 0: nothing is passed on.
    await(PrivateChatRepository(*alice).getOrCreatePrivateChat("alice", "bob"));
    hubIncrementsBob("dm_alice_bob");
    ASSERT_TRUE(waitFor([&] { return seen.size() >= 2; }));
    hubIncrementsBob("dm_alice_bob");
    ASSERT_TRUE(waitFor([&] { return seen.size() >= 3; }));
    await(service->doc("privateChats/dm_alice_bob").update({ { "unreadCountMap.bob", "many" } }));
    ASSERT_TRUE(waitFor([&] { return seen.size() >= 4; }));
    EXPECT_EQ(seen, (QList<qint64> { 0, 1, 2, 0 }));
    ASSERT_TRUE(
        waitFor([&] { return byRoom.contains("dm_alice_bob") && byRoom.value("dm_alice_bob") == 0; }));
    hubIncrementsBob("dm_alice_bob");
    ASSERT_TRUE(waitFor([&] { return byRoom.value("dm_alice_bob") == 1; }));
    EXPECT_EQ(byRoom.size(), 1);
}
