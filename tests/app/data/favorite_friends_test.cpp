/*
 * Checks how a user's favourite friends are sorted into groups, first as plain functions and then
 * through FavoriteFriendService against a running test server. The service keeps three kinds of
 * document under users/alice in step: the groups with their order, a members collection below a
 * group, and an index document per friend naming the friend's group. The server tests change data
 * through the service or the group() helper, then read the stored documents back, so they pin down
 * field names and null values as well as return values. Each test gets a new fixture, with its own
 * server, database client and service.
 */
#include "app/data/favorite_friends.h"
#include "app/data/fields.h"
#include "cloud/firestore/firestore.h"
#include "server/tokens.h"

#include "tests/cloud/firestore/firestore_fixture.h"

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::app::data;

namespace {

using quillmere::testing::await;

// Both positions refer to the list before the move, so a drop below the start shifts up by one
// once the item is taken out. From 0 to 3, removing A leaves B, C, the target becomes 2, and A
// lands last. That makes 3 a valid target for three items and 4 the first invalid one.
TEST(FavoriteGroupRules, ReorderedIdsCountTheDropBeforeTheMoveTakesItOut)
{
    const QStringList abc { "A", "B", "C" };
    struct Case {
        int from, to;
        QStringList out;
    } const cases[] = {
        { 0, 3, { "B", "C", "A" } }, // the first below the last
        { 2, 0, { "C", "A", "B" } }, // the last to the front
        { 0, 2, { "B", "A", "C" } },
        { 1, 1, abc }, // dropped where it was
        { 1, 2, abc }, // just below itself: the same place
        { 0, 4, abc }, // out of range: nothing moves
        { -1, 0, abc },
    };
    for (const Case &c : cases)
        EXPECT_EQ(reorderedIds(abc, c.from, c.to), c.out) << c.from << "→" << c.to;
}

// The next order is the highest one plus one, wherever that stands in the list: 0, 1, 5 and 5, 1,
// 0 both give 6, not the count 3. An empty list gives 0.
TEST(FavoriteGroupRules, NextOrderAndTheGroupAnIndexNames)
{
    EXPECT_EQ(nextGroupOrder({}), 0);
    EXPECT_EQ(nextGroupOrder({ 0, 1, 5 }), 6);
    EXPECT_EQ(nextGroupOrder({ 5, 1, 0 }), 6);

    struct Case {
        const char *what;
        QVariantMap fields;
        // Without a value, the friend is in no group. Absent, null, empty, non-text and
        // "ungrouped" ids must all end up here, so callers have one case to test for.
        std::optional<QString> group;
    } const cases[] = {
        { "a group", { { "groupId", "g1" } }, QString("g1") },
        { "missing", {}, std::nullopt },
        { "null", { { "groupId", QVariant::fromValue(nullptr) } }, std::nullopt },
        { "empty", { { "groupId", "" } }, std::nullopt },
        { "the ungrouped mark", { { "groupId", "ungrouped" } }, std::nullopt },
        { "not text", { { "groupId", qint64(3) } }, std::nullopt },
    };
    for (const Case &c : cases)
        EXPECT_EQ(indexedGroupOf(c.fields), c.group) << c.what;
}

// Alice's favourite groups on a real cloud server, written as alice.
class FavoriteFriends : public ::testing::Test {
protected:
    // The order matters: the server has to run before its address is known, and the token must
    // exist before the client that presents it. A failed ASSERT here makes gtest skip the test
    // body, so db and service are never used while empty.
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        server::TokenService tokens(server.project(), server.dataDir() + QStringLiteral("/token.key"));
        ASSERT_TRUE(tokens.open());
        cloud::FirestoreSettings settings;
        settings.endpoint = QUrl(server.base());
        settings.projectId = server.project();
        const QString token = tokens.mint(QStringLiteral("alice"));
        // The lambda holds its own copy of the token text, because tokens is destroyed when SetUp
        // returns while the client may ask again later.
        db = std::make_unique<cloud::Firestore>(settings,
                                                [token]() -> QCoro::Task<QString> { co_return token; });
        service.emplace(*db);
    }

    // Writes the group directly, bypassing the service's checks and numbering, so a test can
    // choose gaps such as 0, 1, 5. The id is predictable: name A gives g_A, which is why some
    // paths below are spelled out.
    QString group(const QString &name, qint64 order)
    {
        const QString id = "g_" + name;
        await(db->doc("users/alice/friendGroups/" + id).set({ { "name", name }, { "order", order } }));
        return id;
    }
    // Asks the server rather than a local cache, so the result is what was really stored. A
    // missing document gives nullopt; tests that dereference the result directly rely on the
    // document being there.
    std::optional<QVariantMap> read(const QString &path)
    {
        const cloud::DocumentSnapshot s = await(db->doc(path).get(cloud::Source::Server));
        if (!s.exists())
            return std::nullopt;
        return plainMap(s.data());
    }
    // Each group's name by its stored order.
    QStringList namesByOrder()
    {
        // Ordering by a field leaves out documents that lack it, so a group without an order would
        // not appear here at all.
        const cloud::QuerySnapshot s
            = await(db->collection("users/alice/friendGroups").orderBy("order").get(cloud::Source::Server));
        QStringList out;
        for (const cloud::DocumentSnapshot &d : s.docs()) {
            const QVariantMap f = plainMap(d.data());
            out << QStringLiteral("%1:%2").arg(textField(f, "name")).arg(integerField(f, "order"));
        }
        return out;
    }

    // Members are destroyed in reverse order: the service first, then the client it was built on,
    // then the server. Keep this order when adding fields.
    quillmere::testing::CloudTestServer server;
    std::unique_ptr<cloud::Firestore> db;
    std::optional<FavoriteFriendService> service;
};

} // namespace

// The members documents decide who a one-group note reaches: after an add, a move and a removal the
// friend is a member of exactly the group the index names, or of none.
TEST_F(FavoriteFriends, AddMoveAndRemoveKeepOneMembershipInStepWithTheIndex)
{
    const QString a = group("A", 0), b = group("B", 1);
    await(service->addFriendToGroup("alice", "bob", a, "A"));
    EXPECT_EQ(await(service->members("alice", a)), QStringList { "bob" });
    EXPECT_EQ(textField(*read("users/alice/friendGroups/g_A/members/bob"), "uid"), "bob");

    // Adding to another group takes the friend out of the first one.
    await(service->addFriendToGroup("alice", "bob", b, "B"));
    EXPECT_EQ(await(service->members("alice", a)), QStringList {});
    EXPECT_EQ(await(service->members("alice", b)), QStringList { "bob" });
    EXPECT_EQ(textField(*read("users/alice/favoriteFriendIndex/bob"), "groupId"), b);

    // The move batch deletes the friend from every group, the target too, then sets the target: the set
    // is what stays, without a uid field.
    await(service->moveFriendToGroup("bob", "alice", b, "B"));
    const auto member = read("users/alice/friendGroups/g_B/members/bob");
    ASSERT_TRUE(member.has_value());
    EXPECT_FALSE(member->contains("uid"));
    EXPECT_TRUE(timeField(*member, "addedAt").has_value());
    // Mind the arguments: moveFriendToGroup takes the friend before the owner, the reverse of
    // addFriendToGroup and removeFriendFromGroups. Both are plain strings, so the compiler won't
    // catch a swap.
    await(service->moveFriendToGroup("bob", "alice", a, "A"));
    EXPECT_EQ(await(service->members("alice", a)), QStringList { "bob" });
    EXPECT_EQ(await(service->members("alice", b)), QStringList {});
    const auto index = read("users/alice/favoriteFriendIndex/bob");
    EXPECT_EQ(textField(*index, "groupId"), a);
    EXPECT_EQ(textField(*index, "groupName"), "A");

    await(service->removeFriendFromGroups("alice", "bob"));
    EXPECT_EQ(await(service->members("alice", a)), QStringList {});
    // Removal keeps the index document, with an explicit null groupId and no groupName.
    const auto cleared = read("users/alice/favoriteFriendIndex/bob");
    ASSERT_TRUE(cleared.has_value());
    EXPECT_TRUE(cleared->value("groupId").isNull());
    // Needed besides the null check, since value() on an absent key also gives a null QVariant.
    EXPECT_TRUE(cleared->contains("groupId"));
    EXPECT_FALSE(cleared->contains("groupName"));
    EXPECT_EQ(indexedGroupOf(*cleared), std::nullopt);

    // A slash would split the id into further path segments and address another document, so such
    // an id is refused with an exception.
    EXPECT_THROW(await(service->moveFriendToGroup("bob/x", "alice", a, "A")), std::invalid_argument);
}

// The steps share one database and run in order: the duplicates are only duplicates because an
// earlier step created the name.
TEST_F(FavoriteFriends, CreatedGroupsTrimAndRefuseExactDuplicates)
{
    using R = FavoriteFriendService::CreateResult;
    struct Step {
        const char *text;
        R result;
    } const steps[] = {
        { "   ", R::Empty },      { "  친구 ", R::Created }, // first group: order 0
        { "친구", R::Duplicate }, { " 친구", R::Duplicate }, { "친 구", R::Created }, // inner spaces count
        { "Team", R::Created },   { "team", R::Created }, // letter case counts
    };
    for (const Step &s : steps)
        EXPECT_EQ(await(service->createGroup("alice", QString::fromUtf8(s.text))), s.result) << s.text;
    // Refused names use up no order: seven attempts create four groups, numbered 0 to 3 without
    // gaps.
    EXPECT_EQ(namesByOrder(), (QStringList { "친구:0", "친 구:1", "Team:2", "team:3" }));
    EXPECT_TRUE(await(service->hasGroupNamed("alice", "Team")));
    EXPECT_FALSE(await(service->hasGroupNamed("alice", "TEAM")));
}

// Numbering by count would give D order 3 and place it before C.
TEST_F(FavoriteFriends, ANewGroupFollowsTheHighestOrder)
{
    group("A", 0);
    group("B", 1);
    group("C", 5);
    EXPECT_EQ(await(service->createGroup("alice", "D")), FavoriteFriendService::CreateResult::Created);
    EXPECT_EQ(namesByOrder(), (QStringList { "A:0", "B:1", "C:5", "D:6" }));
}

TEST_F(FavoriteFriends, RenameReorderAndDeleteTouchTheirDocuments)
{
    const QString a = group("A", 0), b = group("B", 1), c = group("C", 2);
    await(service->addFriendToGroup("alice", "bob", a, "A"));
    await(service->addFriendToGroup("alice", "carol", b, "B"));

    // Renaming keeps the index's groupName; the same name or spaces write nothing; another group's name
    // is taken.
    await(service->renameGroup("alice", a, "A", "  Alpha "));
    await(service->renameGroup("alice", b, "B", "   "));
    // Unlike createGroup, renameGroup accepts a name already in use. From here a and c are both
    // called Alpha and only their ids tell them apart.
    await(service->renameGroup("alice", c, "C", "Alpha"));
    EXPECT_EQ(namesByOrder(), (QStringList { "Alpha:0", "B:1", "Alpha:2" }));
    EXPECT_EQ(textField(*read("users/alice/favoriteFriendIndex/bob"), "groupName"), "A");

    // The first of three below the third: every group's order rewritten.
    await(service->reorderGroups("alice", { a, b, c }, 0, 3));
    // The ids a, b, c become b, c, a, and their positions become the orders 0, 1, 2. As two groups
    // share a name, the next two checks use the id to show that a is the one at 2.
    EXPECT_EQ(namesByOrder(), (QStringList { "B:0", "Alpha:1", "Alpha:2" }));
    EXPECT_EQ(textField(*read("users/alice/friendGroups/" + a), "name"), "Alpha");
    EXPECT_EQ(integerField(*read("users/alice/friendGroups/" + a), "order"), 2);

    // Deleting B clears exactly the index documents naming it; the memberships stay.
    await(service->deleteGroup(b, "alice"));
    EXPECT_EQ(read("users/alice/friendGroups/" + b), std::nullopt);
    const auto carol = read("users/alice/favoriteFriendIndex/carol");
    EXPECT_TRUE(carol->value("groupId").isNull());
    EXPECT_FALSE(carol->contains("groupName"));
    EXPECT_EQ(textField(*read("users/alice/favoriteFriendIndex/bob"), "groupId"), a);
    // Deleting a Firestore document does not delete the collections below it, so carol's member
    // document outlives its group.
    EXPECT_TRUE(read("users/alice/friendGroups/g_B/members/carol").has_value());
}

TEST_F(FavoriteFriends, LiveGroupsAndIndex)
{
    // Every snapshot is appended, and the callbacks hold these lists by reference. Declared before
    // g and m, the lists outlive both listener handles.
    QList<QList<FriendGroup>> groups;
    QList<GroupMap> maps;
    const auto g
        = service->listenGroups("alice", [&](const QList<FriendGroup> &list, const cloud::FirestoreError *) {
              groups << list;
              quillmere::testing::changed();
          });
    const auto m = service->listenGroupMap("alice", [&](const GroupMap &map, const cloud::FirestoreError *) {
        maps << map;
        quillmere::testing::changed();
    });
    // Wait for a first snapshot from both listeners, because last() below must not be called on an
    // empty list.
    ASSERT_TRUE(quillmere::testing::waitFor([&] { return !groups.isEmpty() && !maps.isEmpty(); }));
    await(db->doc("users/alice/friendGroups/noOrder").set({ { "name", "없음" } }));
    const QString a = group("A", 0);
    await(db->doc("users/alice/favoriteFriendIndex/bob").set({ { "groupId", a } }));
    await(db->doc("users/alice/favoriteFriendIndex/dave").set({ { "groupId", "ungrouped" } }));
    // The writes may arrive in several snapshots, so wait for the final sizes: two index entries,
    // counting the ungrouped dave, and one group.
    ASSERT_TRUE(
        quillmere::testing::waitFor([&] { return maps.last().size() == 2 && groups.last().size() == 1; }));
    EXPECT_EQ(groups.last().first().name, "A"); // a group without an order is not listed
    EXPECT_EQ(maps.last().value("bob"), std::optional<QString>(a));
    // The default "x" tells the cases apart: if dave were absent from the map, value() would
    // return "x" and the check would fail. He is present, with no group.
    EXPECT_EQ(maps.last().value("dave", QString("x")), std::nullopt);
}
