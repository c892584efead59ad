/*
 * Runs the room, user, note and message repositories against a test server through two Firestore
 * clients. Tests usually write their starting documents through `seed`, which carries the service
 * token, and then read or change them through a repository built on `db`, which carries alice's
 * token. One-off calls are coroutines finished by `await`; live lists deliver through callbacks
 * that store a result and call `changed()`, while the test waits on that stored value with
 * `waitFor`. Each test gets its own fixture object and so its own server, and seeds the documents
 * it needs.
 */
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
    // A failed ASSERT here returns from `SetUp` at once, and GoogleTest then skips the test body,
    // so no test runs with a null `db` or `seed`.
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        // Built from the server's own project and a key file in its data directory. The service is
        // local to `SetUp`: the clients keep only finished token strings and need nothing from it
        // later.
        server::TokenService tokens(server.project(), server.dataDir() + QStringLiteral("/token.key"));
        ASSERT_TRUE(tokens.open());
        cloud::FirestoreSettings settings;
        settings.endpoint = QUrl(server.base());
        settings.projectId = server.project();
        const QString token = tokens.mint(QStringLiteral("alice"));
        // The provider returns the same minted token on each call. It captures the string by value
        // because the local is gone once `SetUp` returns, while the client goes on asking for it.
        db = std::make_unique<cloud::Firestore>(settings,
                                                [token]() -> QCoro::Task<QString> { co_return token; });
        // Other users' records are written as the server's own service would.
        const QString service = tokens.mint(QStringLiteral("service"), quillmere::testing::serviceClaims());
        seed = std::make_unique<cloud::Firestore>(settings,
                                                  [service]() -> QCoro::Task<QString> { co_return service; });
    }

    // Declared before the clients, so it is destroyed after them: members go in reverse order, and
    // both clients are gone before their server is.
    quillmere::testing::CloudTestServer server;
    std::unique_ptr<cloud::Firestore> db;
    std::unique_ptr<cloud::Firestore> seed;
};

} // namespace

// Follows group and one-to-one rooms from raw document to typed record, then checks that an id
// which names no room gives an empty result and not an exception.
TEST_F(Repositories, RoomsReadAsRecordsAndOnlyByTheirOwnIds)
{
    await(seed->doc("chatRooms/r1")
              .set({ { "name", "개발팀" },
                     { "roomNo", qint64(12) },
                     { "members", cloud::FieldValue::array({ cloud::Value::string("alice") }) },
                     { "hostUid", "alice" },
                     { "updatedAt", cloud::FieldValue::serverTimestamp() } }));
    // This document has to exist, or the empty result expected for "r1/messages/m1" below could
    // simply mean that nothing is stored there.
    await(seed->doc("chatRooms/r1/messages/m1").set({ { "name", "not a room" } }));
    // bob is listed first, so code that took the second entry as the other user would answer
    // "alice" and fail below.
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
    // Both values are milliseconds since the epoch. The server fills in its own time, so the test
    // allows 60000 ms, one minute, between that stamp and the clock here.
    EXPECT_NEAR(double(*room->updatedAt), double(QDateTime::currentMSecsSinceEpoch()), 60000.0);

    EXPECT_EQ(await(rooms.groupRoom("missing")), std::nullopt);
    // A path in place of an id would reach the message document below the room.
    EXPECT_EQ(await(rooms.groupRoom("r1/messages/m1")), std::nullopt);
    // An empty id is treated like a missing room on reads.
    EXPECT_EQ(await(rooms.groupRoom("")), std::nullopt);

    const auto direct = await(rooms.directRoom("dm_alice_bob"));
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->otherUser("alice"), "bob");
    EXPECT_EQ(direct->unreadCountOf("alice"), 2);
}

// Each call changes one switch and must leave the other as it was. The stored pair goes from
// mute=true, to mute=true with popupMuted=true, to mute=false with popupMuted=true.
TEST_F(Repositories, RoomSwitchesMergeOneAtATime)
{
    const RoomRepository rooms(*db);
    // With nothing stored yet the result is nullopt, not a record of default values, so callers
    // can tell "never set" from "switched off".
    EXPECT_EQ(await(rooms.roomSettings("alice", "r1")), std::nullopt);
    await(rooms.setRoomSetting("alice", "r1", "mute", true));
    await(rooms.setRoomSetting("alice", "r1", "popupMuted", true));
    await(rooms.setRoomSetting("alice", "r1", "mute", false));
    const auto settings = await(rooms.roomSettings("alice", "r1"));
    ASSERT_TRUE(settings.has_value());
    // A write that replaced the whole document would also give false here; it is the popupMuted
    // check that follows which proves the merge.
    EXPECT_FALSE(settings->mute);
    EXPECT_TRUE(settings->popupMuted);
    EXPECT_TRUE(settings->updatedAt.has_value());

    // Writes are stricter than reads: an id with a slash, or a key that is not a room switch,
    // throws instead of giving an empty result.
    EXPECT_THROW(await(rooms.setRoomSetting("alice", "../r1", "mute", true)), std::invalid_argument);
    EXPECT_THROW(await(rooms.setRoomSetting("alice", "r1", "name", true)), std::invalid_argument);
}

// Reads a profile and a sent note, then recalls the note and checks which documents are left.
TEST_F(Repositories, ProfilesAndSentNotes)
{
    await(seed->doc("users/bob")
              .set({ { "nickname", "밥" }, { "profileImageUrl", "http://p" }, { "themeMode", "dark" } }));
    await(seed->doc("sent_notes/n1")
              .set({ { "fromUid", "alice" }, { "toUid", "bob" }, { "content", "안녕" } }));

    // The temporary repository lives until the end of the full expression, so it outlasts the
    // `await` inside it. Storing the task and awaiting it in a later statement would lose that.
    const auto bob = await(UserRepository(*db).profile("bob"));
    ASSERT_TRUE(bob.has_value());
    EXPECT_EQ(bob->nickname, "밥");
    EXPECT_EQ(bob->themeMode, "dark");
    EXPECT_EQ(await(UserRepository(*db).profile("nobody")), std::nullopt);

    const auto note = await(NoteRepository(*db).sentNote("n1"));
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->fromUid, "alice");
    EXPECT_EQ(note->content, "안녕");
    // Firestore does not accept ".." as a document id; the read answers nullopt, as it does for an
    // unknown note.
    EXPECT_EQ(await(NoteRepository(*db).sentNote("..")), std::nullopt);

    // A recall takes both copies and nothing else.
    await(seed->doc("users/bob/notes/n1").set({ { "fromUid", "alice" }, { "content", "안녕" } }));
    // A second note in the same inbox, which shows that the recall goes by note id and does not
    // empty the recipient's collection.
    await(seed->doc("users/bob/notes/n2").set({ { "fromUid", "alice" }, { "content", "또" } }));
    // Takes the note id and the recipient's uid, and removes both sent_notes/n1 and
    // users/bob/notes/n1.
    await(NoteRepository(*db).recall("n1", "bob"));
    EXPECT_EQ(await(NoteRepository(*db).sentNote("n1")), std::nullopt);
    EXPECT_FALSE(await(seed->doc("users/bob/notes/n1").get()).exists());
    EXPECT_TRUE(await(seed->doc("users/bob/notes/n2").get()).exists());
    // The uid becomes part of a document path, so one that contains a slash is refused with an
    // exception.
    EXPECT_THROW(await(NoteRepository(*db).recall("n2", "bob/notes")), std::invalid_argument);
}

// Each live list the screens follow, over one seeded store: what it lists and in which order.
TEST_F(Repositories, LiveListsGiveRecordsInTheirQueryOrder)
{
    using cloud::Value;
    // Builds an array field of uid strings, used for room members and for friend lists.
    const auto users = [](std::initializer_list<const char *> ids) {
        cloud::Array list;
        for (const char *id : ids)
            list << Value::string(QString::fromUtf8(id));
        return cloud::FieldValue::array(list);
    };
    // Fixed times in milliseconds, so the newest-first order does not depend on when the server
    // handles each write.
    const auto at
        = [](qint64 ms) { return cloud::FieldValue(Value::timestamp(cloud::Timestamp::fromMillis(ms))); };
    await(seed->doc("privateChats/dm_alice_bob").set({ { "users", users({ "alice", "bob" }) } }));
    // alice is not in this room, so it must stay out of her list.
    await(seed->doc("privateChats/dm_bob_carol").set({ { "users", users({ "bob", "carol" }) } }));
    // r2 is written before r1, so the expected order can't come from the order of writing. r0 has
    // no roomNo, and a Firestore query ordered by a field leaves out documents without it, so r0
    // appears nowhere in the expected list.
    await(seed->doc("chatRooms/r2").set({ { "name", "둘" }, { "roomNo", qint64(2) } }));
    await(seed->doc("chatRooms/r1").set({ { "name", "하나" }, { "roomNo", qint64(1) } }));
    await(seed->doc("chatRooms/r0").set({ { "name", "번호 없음" } }));
    await(seed->doc("users/alice/favoriteFriendIndex/bob")
              .set({ { "groupId", "gA" }, { "groupName", "친구" } }));
    // The group id is present but null. It has to read as no value, which the case below prints as
    // "-".
    await(seed->doc("users/alice/favoriteFriendIndex/carol")
              .set({ { "groupId", cloud::FieldValue(Value::null()) } }));
    // Written in the reverse of their `order` values: gA has 0 and gB has 1, so A must come first.
    await(seed->doc("users/alice/friendGroups/gB").set({ { "name", "B" }, { "order", qint64(1) } }));
    await(seed->doc("users/alice/friendGroups/gA").set({ { "name", "A" }, { "order", qint64(0) } }));
    await(seed->doc("users/alice/friendGroups/gA/members/bob").set({ { "uid", "bob" } }));
    await(seed->doc("users/alice/friendGroups/gA/members/carol").set({ { "uid", "carol" } }));
    await(seed->doc("users/alice/notes/n1").set({ { "fromUid", "bob" }, { "createdAt", at(1000) } }));
    await(seed->doc("users/alice/notes/n2").set({ { "fromUid", "bob" }, { "createdAt", at(2000) } }));
    await(seed->doc("sent_notes/s1").set({ { "fromUid", "alice" }, { "createdAt", at(1000) } }));
    await(seed->doc("sent_notes/s2").set({ { "fromUid", "alice" }, { "createdAt", at(2000) } }));
    // The newest note of the three, but sent by bob: it would head alice's sent list if the query
    // did not filter by sender.
    await(seed->doc("sent_notes/s3").set({ { "fromUid", "bob" }, { "createdAt", at(3000) } }));
    await(seed->doc("users/alice/room_settings/r1").set({ { "mute", true } }));
    // alice stands second among bob's friends, so the match must look through the whole array. dan
    // has no nickname and must still be listed, with an empty one; eve lists only carol and must
    // be left out.
    await(seed->doc("users/bob").set({ { "nickname", "밥" }, { "friends", users({ "carol", "alice" }) } }));
    await(seed->doc("users/dan").set({ { "friends", users({ "alice" }) } }));
    await(seed->doc("users/eve").set({ { "nickname", "이브" }, { "friends", users({ "carol" }) } }));

    const RoomRepository rooms(*db);
    const UserRepository people(*db);
    const NoteRepository notes(*db);
    // One live list: `listen` starts it with a callback for the resulting strings and returns the
    // registration that stops it.
    struct Case {
        const char *name;
        std::function<cloud::ListenerRegistration(std::function<void(QStringList)>)> listen;
        QStringList expected;
    };
    // Adapts a plain string-list callback to the listeners' (records, error) form, with `key`
    // turning each record into text. An error becomes an entry "error <code>", so a refused query
    // fails or passes by comparison instead of running into the timeout.
    const auto ids = [](auto deliver, auto key) {
        return [deliver, key](const auto &records, const cloud::FirestoreError *error) {
            QStringList out;
            if (error)
                out << QStringLiteral("error ") + error->code();
            for (const auto &record : records)
                out << QString(key(record));
            deliver(out);
        };
    };
    // The last two cases pass ids that can't name a document. Listeners report these through the
    // error callback as invalid-argument, where the repositories' write calls throw.
    const QList<Case> cases = {
        { "my one-to-one rooms",
          [&](auto deliver) {
              return rooms.listenDirectRoomsOf(
                  "alice", ids(deliver, [](const DirectRoom &r) -> QString { return r.id; }));
          },
          { "dm_alice_bob" } },
        { "group rooms by number",
          [&](auto deliver) {
              return rooms.listenGroupRooms(
                  ids(deliver, [](const ChatRoom &r) -> QString { return r.id + ' ' + r.name; }));
          },
          { "r1 하나", "r2 둘" } },
        { "the favourite index",
          [&](auto deliver) {
              return people.listenFavoriteIndex("alice",
                                                ids(deliver, [](const FavoriteIndexEntry &e) -> QString {
                                                    return e.friendUid + ' ' + e.groupId.value_or("-");
                                                }));
          },
          { "bob gA", "carol -" } },
        { "favourite groups by order",
          [&](auto deliver) {
              return people.listenFriendGroups(
                  "alice", ids(deliver, [](const FriendGroup &g) -> QString { return g.name; }));
          },
          { "A", "B" } },
        { "received notes, newest first",
          [&](auto deliver) {
              return notes.listenReceived(
                  "alice", ids(deliver, [](const NoteDocument &n) -> QString { return n.id; }));
          },
          { "n2", "n1" } },
        { "sent notes, newest first, only mine",
          [&](auto deliver) {
              return notes.listenSent("alice",
                                      ids(deliver, [](const NoteDocument &n) -> QString { return n.id; }));
          },
          { "s2", "s1" } },
        { "the users who list me as a friend",
          [&](auto deliver) {
              return people.listenUsersWithFriend("alice", ids(deliver, [](const UserProfile &u) -> QString {
                                                      return u.uid + ' ' + u.nickname;
                                                  }));
          },
          { "bob 밥", "dan " } },
        { "a friend that names no document is refused",
          [&](auto deliver) {
              return people.listenUsersWithFriend(
                  "..", ids(deliver, [](const UserProfile &u) -> QString { return u.uid; }));
          },
          { "error invalid-argument" } },
        { "an id that names no document is refused",
          [&](auto deliver) {
              return notes.listenReceived(
                  "alice/notes", ids(deliver, [](const NoteDocument &n) -> QString { return n.id; }));
          },
          { "error invalid-argument" } },
    };
    // Cases run one after another over the same data, each with its own listener, and only read.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<QStringList> got;
        cloud::ListenerRegistration registration = c.listen([&](QStringList result) {
            got = result;
            quillmere::testing::changed();
        });
        const bool arrived = quillmere::testing::waitFor([&] { return got.has_value(); }, 15000);
        // Removed before the assertion, because a failed ASSERT leaves the function while the
        // callback still refers to the local `got`.
        registration.remove();
        ASSERT_TRUE(arrived);
        EXPECT_EQ(*got, c.expected);
    }

    std::optional<RoomSettings> settings;
    // Kept apart from `settings`, since a delivery may rightly carry nullopt when no settings
    // document exists.
    bool delivered = false;
    cloud::ListenerRegistration watch = rooms.listenRoomSettings(
        "alice", "r1", [&](const std::optional<RoomSettings> &s, const cloud::FirestoreError *) {
            settings = s;
            delivered = true;
            quillmere::testing::changed();
        });
    EXPECT_TRUE(quillmere::testing::waitFor([&] { return delivered; }, 15000));
    EXPECT_TRUE(settings.has_value() && settings->mute);
    EXPECT_FALSE(settings && settings->popupMuted);
    // The listener is still active, so this write must reach it as a further delivery. mute came
    // from `seed` and popupMuted from the repository, in the same document.
    await(rooms.setRoomSetting("alice", "r1", "popupMuted", true));
    EXPECT_TRUE(quillmere::testing::waitFor([&] { return settings && settings->popupMuted; }, 15000));
    // The callback writes to locals by reference, so it must be stopped before they go out of
    // scope.
    watch.remove();

    EXPECT_EQ(await(people.groupMembers("alice", "gA")), (QStringList { "bob", "carol" }));
    // A group id that names no document gives an empty list here, not an exception.
    EXPECT_EQ(await(people.groupMembers("alice", "..")), QStringList {});
}

TEST_F(Repositories, UsersComeInPagesByNickname)
{
    // Written in the order c, a, b, while the nicknames sort as 가 (a), 나 (b), 다 (c).
    await(seed->doc("users/c").set({ { "nickname", "다" } }));
    await(seed->doc("users/a").set({ { "nickname", "가" } }));
    await(seed->doc("users/b").set({ { "nickname", "나" } }));
    const UserRepository people(*db);
    const auto uids = [](const UserRepository::Page &page) {
        QStringList out;
        for (const UserProfile &user : page.users)
            out << user.uid + ' ' + user.nickname;
        return out;
    };
    // Three users with a page size of 2: the first page holds a and b, and `hasMore` tells that c
    // is still to come.
    const UserRepository::Page first = await(people.usersByNickname(std::nullopt, 2));
    EXPECT_EQ(uids(first), (QStringList { "a 가", "b 나" }));
    EXPECT_TRUE(first.hasMore);
    // The cursor is the uid of the last user already shown, not the nickname the list is sorted
    // by. After b only c is left, so the page is short and `hasMore` is false.
    const UserRepository::Page second = await(people.usersByNickname(QStringLiteral("b"), 2));
    EXPECT_EQ(uids(second), QStringList { "c 다" });
    EXPECT_FALSE(second.hasMore);
    // A cursor at a user that is gone starts over.
    EXPECT_EQ(uids(await(people.usersByNickname(QStringLiteral("gone"), 1))), QStringList { "a 가" });
}

// The account's writes of users/{uid}, each with exactly its own fields, go through the one repository.
TEST_F(Repositories, TheUserRecordIsWrittenByItsRepositoryOnly)
{
    const UserRepository people(*db);
    await(people.createOnSignUp("alice", "a@x.kr", "Alice"));
    const auto created = await(people.fields("alice"));
    ASSERT_TRUE(created.has_value());
    // The full key list is compared, so an extra field in the user record fails the test as much
    // as a missing one. The email passed to `createOnSignUp` must not be among the keys.
    EXPECT_EQ(created->keys(),
              (QStringList { "createdAt", "isDeleted", "isOnline", "lastLoginAt", "nickname",
                             "nickname_lower", "profileImageUrl", "statusMessage", "uid" }));
    EXPECT_EQ(created->value("nickname_lower").toString(), "alice");
    // The address and the session token only in the owner's private document.
    await(people.markSignedIn("alice", "token-1"));
    // Read with alice's own client, so this also shows that the owner can read her private
    // document.
    const cloud::DocumentSnapshot own = await(db->doc("users/alice/private/account").get());
    // `markSignedIn` is given only a uid and a token, so the email must have been stored at
    // sign-up and have survived the later write of the token.
    EXPECT_EQ(own.get("email"), cloud::Value::string("a@x.kr"));
    EXPECT_EQ(own.get("sessionToken"), cloud::Value::string("token-1"));
    EXPECT_FALSE(await(people.fields("alice"))->contains("sessionToken"));
    await(people.saveThemeMode("alice", "dark"));
    await(people.markSignedOut("alice"));
    await(people.markOffline("alice"));
    const auto later = await(people.profile("alice"));
    ASSERT_TRUE(later.has_value());
    // The theme was saved before the sign-out and offline writes, so its presence here shows that
    // those update single fields and keep the rest.
    EXPECT_EQ(later->themeMode, "dark");
    EXPECT_FALSE(later->isOnline);
    EXPECT_TRUE(later->lastLogoutAt.has_value());
    EXPECT_TRUE(later->lastOfflineAt.has_value());
    EXPECT_TRUE(await(people.serverLastLoginAt("alice")).has_value());
    // The record of another document is never reached through a uid.
    EXPECT_THROW(await(people.markOnline("alice/notes/n1")), std::invalid_argument);
    EXPECT_THROW(await(people.saveThemeMode("", "dark")), std::invalid_argument);
}

// Tests register themselves during static initialisation, so the one defined after `main` is run
// as well.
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
    // With a recipient given, the batch stores the message and raises that user's entry in
    // `unreadCountMap`; bob goes from no entry to 1.
    await(messages.commit("dm_alice_bob", "m1", text, "bob"));
    // The same message written again under its id fails as a whole: the count does not rise twice.
    bool refused = false;
    // Any standard exception counts as the refusal; the test does not depend on the exact type.
    try {
        await(messages.commit("dm_alice_bob", "m1", text, "bob"));
    } catch (const std::exception &) {
        refused = true;
    }
    EXPECT_TRUE(refused);
    // No recipient here, so m2 is stored and no count changes: bob stays at 1.
    await(messages.commit("dm_alice_bob", "m2", text));
    // Asks the server, not a local cache, so the values checked are the ones really committed.
    const cloud::DocumentSnapshot room
        = await(seed->doc("privateChats/dm_alice_bob").get(cloud::Source::Server));
    EXPECT_EQ(room.get(cloud::FieldPath({ "unreadCountMap", "bob" })), cloud::Value::integer(1));
    // The sender must have no entry at all, not one of zero.
    EXPECT_FALSE(room.get(cloud::FieldPath({ "unreadCountMap", "alice" })).has_value());
    EXPECT_TRUE(room.get(cloud::FieldPath({ "updatedAt" })).has_value());
    // Two messages, m1 and m2: the refused repeat added none.
    EXPECT_EQ(await(seed->collection("privateChats/dm_alice_bob/messages").get(cloud::Source::Server)).size(),
              2);
}
