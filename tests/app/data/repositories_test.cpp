#include "app/data/message_repository.h"
#include "app/data/repositories.h"
#include "cloud/firestore/firestore.h"
#include "server/tokens.h"

#include "tests/cloud/firestore/firestore_fixture.h"

#include <QTest>

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::app::data;

namespace {

using quillmere::testing::await;

class Repositories : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        server::TokenService tokens(server.project(), server.dataDir() + QStringLiteral("/token.key"));
        ASSERT_TRUE(tokens.open());
        cloud::FirestoreSettings settings;
        settings.endpoint = QUrl(server.base());
        settings.projectId = server.project();
        const QString token = tokens.mint(QStringLiteral("alice"));
        db = std::make_unique<cloud::Firestore>(settings,
                                                [token]() -> QCoro::Task<QString> { co_return token; });
        // Other users' records are written as the server's own service would.
        const QString service = tokens.mint(QStringLiteral("service"), quillmere::testing::serviceClaims());
        seed = std::make_unique<cloud::Firestore>(settings,
                                                  [service]() -> QCoro::Task<QString> { co_return service; });
    }

    quillmere::testing::CloudTestServer server;
    std::unique_ptr<cloud::Firestore> db;
    std::unique_ptr<cloud::Firestore> seed;
};

} // namespace

TEST_F(Repositories, RoomsReadAsRecordsAndOnlyByTheirOwnIds)
{
    await(seed->doc("chatRooms/r1")
              .set({ { "name", "개발팀" },
                     { "roomNo", qint64(12) },
                     { "members", cloud::FieldValue::array({ cloud::Value::string("alice") }) },
                     { "hostUid", "alice" },
                     { "updatedAt", cloud::FieldValue::serverTimestamp() } }));
    await(seed->doc("chatRooms/r1/messages/m1").set({ { "name", "not a room" } }));
    await(seed->doc("privateChats/dm_alice_bob")
              .set({ { "users",
                       cloud::FieldValue::array(
                           { cloud::Value::string("bob"), cloud::Value::string("alice") }) },
                     { "unreadCountMap", cloud::MapFieldValue { { "alice", qint64(2) } } } }));

    const RoomRepository rooms(*db);
    const auto room = await(rooms.groupRoom("r1"));
    ASSERT_TRUE(room.has_value());
    EXPECT_EQ(room->id, "r1");
    EXPECT_EQ(room->name, "개발팀");
    EXPECT_EQ(room->roomNo, 12);
    EXPECT_EQ(room->members, QStringList { "alice" });
    ASSERT_TRUE(room->updatedAt.has_value());
    EXPECT_NEAR(double(*room->updatedAt), double(QDateTime::currentMSecsSinceEpoch()), 60000.0);

    EXPECT_EQ(await(rooms.groupRoom("missing")), std::nullopt);
    // A path in place of an id would reach the message document below the room.
    EXPECT_EQ(await(rooms.groupRoom("r1/messages/m1")), std::nullopt);
    EXPECT_EQ(await(rooms.groupRoom("")), std::nullopt);

    const auto direct = await(rooms.directRoom("dm_alice_bob"));
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->otherUser("alice"), "bob");
    EXPECT_EQ(direct->unreadCountOf("alice"), 2);
}

TEST_F(Repositories, RoomSwitchesMergeOneAtATime)
{
    const RoomRepository rooms(*db);
    EXPECT_EQ(await(rooms.roomSettings("alice", "r1")), std::nullopt);
    await(rooms.setRoomSetting("alice", "r1", "mute", true));
    await(rooms.setRoomSetting("alice", "r1", "popupMuted", true));
    await(rooms.setRoomSetting("alice", "r1", "mute", false));
    const auto settings = await(rooms.roomSettings("alice", "r1"));
    ASSERT_TRUE(settings.has_value());
    EXPECT_FALSE(settings->mute);
    EXPECT_TRUE(settings->popupMuted);
    EXPECT_TRUE(settings->updatedAt.has_value());

    EXPECT_THROW(await(rooms.setRoomSetting("alice", "../r1", "mute", true)), std::invalid_argument);
    EXPECT_THROW(await(rooms.setRoomSetting("alice", "r1", "name", true)), std::invalid_argument);
}

TEST_F(Repositories, ProfilesAndSentNotes)
{
    await(seed->doc("users/bob")
              .set({ { "nickname", "밥" }, { "profileImageUrl", "http://p" }, { "themeMode", "dark" } }));
    await(seed->doc("sent_notes/n1")
              .set({ { "fromUid", "alice" }, { "toUid", "bob" }, { "content", "안녕" } }));

    const auto bob = await(UserRepository(*db).profile("bob"));
    ASSERT_TRUE(bob.has_value());
    EXPECT_EQ(bob->nickname, "밥");
    EXPECT_EQ(bob->themeMode, "dark");
    EXPECT_EQ(await(UserRepository(*db).profile("nobody")), std::nullopt);

    const auto note = await(NoteRepository(*db).sentNote("n1"));
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->fromUid, "alice");
    EXPECT_EQ(note->content, "안녕");
    EXPECT_EQ(await(NoteRepository(*db).sentNote("..")), std::nullopt);

    // A recall takes both copies and nothing else.
    await(seed->doc("users/bob/notes/n1").set({ { "fromUid", "alice" }, { "content", "안녕" } }));
    await(seed->doc("users/bob/notes/n2").set({ { "fromUid", "alice" }, { "content", "또" } }));
    await(NoteRepository(*db).recall("n1", "bob"));
    EXPECT_EQ(await(NoteRepository(*db).sentNote("n1")), std::nullopt);
    EXPECT_FALSE(await(seed->doc("users/bob/notes/n1").get()).exists());
    EXPECT_TRUE(await(seed->doc("users/bob/notes/n2").get()).exists());
    EXPECT_THROW(await(NoteRepository(*db).recall("n2", "bob/notes")), std::invalid_argument);
}

int main(int argc, char **argv)
{
    quillmere::testing::testApp();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

TEST_F(Repositories, AMessageIsCreatedOnceAndItsUnreadCountRisesWithIt)
{
    await(seed->doc("privateChats/dm_alice_bob")
              .set({ { "users",
                       cloud::FieldValue::array(
                           { cloud::Value::string("alice"), cloud::Value::string("bob") }) } }));
    // As the service writes: no access rule stands between the batch and the store.
    const MessageRepository messages(*seed);
    const MessageSender alice { "alice", QVariant(), QVariant() };
    const auto text = ChatMessageDocument::text("안녕", {}, alice);
    await(messages.commit("dm_alice_bob", "m1", text, "bob"));
    // The same message written again under its id fails as a whole: the count does not rise twice.
    bool refused = false;
    try {
        await(messages.commit("dm_alice_bob", "m1", text, "bob"));
    } catch (const std::exception &) {
        refused = true;
    }
    EXPECT_TRUE(refused);
    await(messages.commit("dm_alice_bob", "m2", text));
    const cloud::DocumentSnapshot room
        = await(seed->doc("privateChats/dm_alice_bob").get(cloud::Source::Server));
    EXPECT_EQ(room.get(cloud::FieldPath({ "unreadCountMap", "bob" })), cloud::Value::integer(1));
    EXPECT_FALSE(room.get(cloud::FieldPath({ "unreadCountMap", "alice" })).has_value());
    EXPECT_TRUE(room.get(cloud::FieldPath({ "updatedAt" })).has_value());
    EXPECT_EQ(await(seed->collection("privateChats/dm_alice_bob/messages").get(cloud::Source::Server)).size(),
              2);
}
