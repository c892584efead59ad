// What windows ask the main window for about people and rooms, against the real cloud server: the forward
// query over the documents REST interface, the forward list and the room list, friend pages, and the hub's
// requests that reach them (rooms, friends, presets, theme, note recall, host info).
#include "app/main/main_directory.h"

#include "hub_cloud_fixture.h"

#include "app/data/fields.h"

#include <QBuffer>
#include <QNetworkAccessManager>

using namespace quillmere;
using namespace quillmere::testing;
using app::data::RoomListEntry;
using app::presence::ForwardQuery;
using app::presence::ForwardTargetSource;

namespace {

// The type goes in last, so it replaces a "type" entry that the caller's keys may already hold.
// The caller's map stays as it was, because the insert works on a copy.
QVariantMap frame(const QString &type, const QVariantMap &keys = {})
{
    QVariantMap f = keys;
    f.insert(QStringLiteral("type"), type);
    return f;
}

// Wraps a millisecond time in the timestamp form the documents store, so at(1000) written as
// updatedAt can be compared later with an updatedAtMs of 1000.
QVariant at(qint64 ms)
{
    return app::presence::timestampValue(cloud::Timestamp::fromMillis(ms));
}

// A network manager that sends the queries over the named collections to an address the server does not
// know, so those loads fail while the others go through.
class FailingNetwork final : public QNetworkAccessManager {
public:
    // Ids of the collections whose queries are to fail. The list is read again at each request, so
    // it can be filled after construction; while it is empty, requests pass through unchanged.
    QStringList failing;

protected:
    // Qt sends the manager's get and post calls through this virtual, which makes it the one place
    // where a request can be redirected without the code that sends it knowing.
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *body) override
    {
        QNetworkRequest changed = request;
        // Peeking leaves the read position where it was, so the base class still sends the whole
        // body below. Reading here would use the bytes up and post an empty query. A request
        // without a body is matched against nothing.
        const QByteArray sent = body ? body->peek(body->bytesAvailable()) : QByteArray();
        for (const QString &collection : failing) {
            // The needle takes in the key and both quotes, for example "collectionId":"users". The
            // closing quote keeps a name from matching a longer one that starts with it, and the
            // key keeps "users" from matching the query over privateChats, which filters on a
            // field that is also called users. The text must be compact JSON, since a space after
            // the colon would break the match.
            const QByteArray named
                = QByteArray("\"collectionId\":\"") + collection.toUtf8() + QByteArray("\"");
            // Scheme, host and port are kept and the path alone is replaced, so the request still
            // reaches the running server and comes back as a refused answer instead of a
            // connection error.
            if (sent.contains(named))
                changed.setUrl(QUrl(request.url().toString(QUrl::RemovePath) + QStringLiteral("/nowhere")));
        }
        return QNetworkAccessManager::createRequest(op, changed, body);
    }
};

// Adds to the cloud fixture what these tests share. source() and directory() build a new reader or
// directory at each call over the fixture's signed-in client, so a test can pass its own network
// or load limit without touching the hub that the window tests talk to.
class DirectoryTest : public HubCloudTest {
protected:
    // The network is passed on as a plain pointer. A test that hands one in keeps it on its own
    // stack and must declare it before the reader or directory that uses it.
    ForwardTargetSource source(QNetworkAccessManager *network = nullptr)
    {
        return ForwardTargetSource(cloud->auth(), QUrl(server.base()), server.project(), network);
    }
    // The directory borrows the fixture's user and room stores by reference and takes a source of
    // its own, so the network given here affects the source's queries and not the fixture's other
    // traffic.
    std::unique_ptr<app::MainDirectory> directory(QNetworkAccessManager *network = nullptr)
    {
        return std::make_unique<app::MainDirectory>(*users, *rooms, source(network), wiring->recovery());
    }
    void putUser(const QString &uid, const QVariantMap &fields)
    {
        server.put(QStringLiteral("users/") + uid, fields);
    }
    // Sorting the two ids makes the room id the same from either side: dm("bob", "ann") and
    // dm("ann", "bob") both give "dm_ann_bob". Both ids go into one arg call, so a percent sign
    // inside the first is not taken for a placeholder.
    QString dm(const QString &a, const QString &b) const
    {
        return QStringLiteral("dm_%1_%2").arg(std::min(a, b), std::max(a, b));
    }
    // The targets' ids and titles in list order, the summary as "summary".
    static QStringList shape(const QList<RoomListEntry> &list)
    {
        QStringList out;
        // Id and title are joined by one space, so a title stored with two leading spaces shows
        // three after the id. The expected lists further down count on that.
        for (const RoomListEntry &e : list)
            out << (e.isTarget() ? e.id + QStringLiteral(" ") + e.title : QStringLiteral("summary"));
        return out;
    }
    // Gives the first match. A person with both a recent room and a friend entry appears twice
    // under one id, and the recent room comes first, so the friend entry can't be reached this
    // way. The pointer is into the list and lives no longer than it does.
    static const RoomListEntry *find(const QList<RoomListEntry> &list, const QString &id)
    {
        for (const RoomListEntry &e : list)
            if (e.id == id)
                return &e;
        return nullptr;
    }
    static const RoomListEntry &summaryOf(const QList<RoomListEntry> &list)
    {
        for (const RoomListEntry &e : list)
            if (!e.isTarget())
                return e;
        // The function returns a reference, so the fallback has to outlive the call. ADD_FAILURE
        // marks the test as failed without ending it, and the caller then goes on with this
        // default entry.
        static const RoomListEntry none;
        ADD_FAILURE() << "no summary";
        return none;
    }
};

} // namespace

// The data is laid out so that a wrong scope or filter changes a count: one friend group under
// each of two users, three rooms for me and one room that holds somebody else.
TEST_F(DirectoryTest, TheForwardQueryReadsOneCollectionAsAsked)
{
    const QString other = QStringLiteral("other");
    server.put(QStringLiteral("users/") + me + QStringLiteral("/friendGroups/g1"),
               { { QStringLiteral("name"), QStringLiteral("가족") }, { QStringLiteral("order"), 1 } });
    // A query that ignored its parent and read the friendGroups collections of all users would
    // find this group too, and the size of one below would fail.
    server.put(QStringLiteral("users/") + other + QStringLiteral("/friendGroups/g9"),
               { { QStringLiteral("name"), QStringLiteral("남의 그룹") } });
    for (const char *room : { "r1", "r2", "r3" })
        makeGroupRoom(QLatin1String(room));
    // This fourth room tells the filtered counts from the unfiltered ones: 4 rooms in all, 3 of
    // them with me among the members.
    server.put(QStringLiteral("chatRooms/elsewhere"),
               { { QStringLiteral("members"), QStringList { other } } });
    const ForwardTargetSource reader = source();

    // Under a parent: that document's collection only.
    const auto groups
        = await(reader.query(QStringLiteral("friendGroups"), ForwardQuery { QStringLiteral("users/") + me }));
    ASSERT_EQ(groups.size(), 1);
    EXPECT_EQ(groups[0].id, QStringLiteral("g1"));
    EXPECT_EQ(groups[0].fields.value(QStringLiteral("name")), QStringLiteral("가족"));
    EXPECT_EQ(groups[0].fields.value(QStringLiteral("order")).toLongLong(), 1);

    // The filter and the limit, each only when asked.
    struct Case {
        const char *name;
        // The initialisers are positional: parent path, filter field, filter value, limit,
        // selected fields. An empty member leaves that part out of the query.
        ForwardQuery query;
        int count;
    } cases[] = {
        { "everything", {}, 4 },
        { "members holding me", { {}, QStringLiteral("members"), me, {}, {} }, 3 },
        { "limited", { {}, {}, {}, 2, {} }, 2 },
        { "a value without its field filters nothing", { {}, {}, me, {}, {} }, 4 },
        { "filtered and limited", { {}, QStringLiteral("members"), me, 1, {} }, 1 },
    };
    // With four rooms stored, the limit of 2 cuts the plain query to 2. The last case has three
    // matches and a limit of 1, so it gives 1 and shows that both parts work in one query.
    for (const Case &c : cases)
        EXPECT_EQ(await(reader.query(QStringLiteral("chatRooms"), c.query)).size(), c.count) << c.name;
    // Looks at the request text itself: a filter value without a field must leave out the whole
    // clause, and an unset limit must not be sent as a number.
    const QByteArray bare
        = ForwardTargetSource::body(QStringLiteral("chatRooms"), ForwardQuery { {}, {}, me, {}, {} });
    EXPECT_FALSE(bare.contains("where"));
    EXPECT_FALSE(bare.contains("limit"));

    // Only the selected fields cross over.
    putUser(other,
            { { QStringLiteral("nickname"), QStringLiteral("남") },
              { QStringLiteral("sessionToken"), QStringLiteral("s") } });
    const auto selected = await(reader.query(
        QStringLiteral("users"), ForwardQuery { {}, {}, {}, {}, { QStringLiteral("nickname") } }));
    // The friend group written below users/ and my id created no user document there, so the
    // single result is the other user's. The assertion also guards the index on the next line.
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected[0].fields.keys(), QStringList { QStringLiteral("nickname") });

    // What the access rules refuse, and nobody signed in.
    EXPECT_EQ(failureOf(reader.query(QStringLiteral("friendGroups"),
                                     ForwardQuery { QStringLiteral("users/") + other })),
              QStringLiteral("Forward query friendGroups: PERMISSION_DENIED"));
    // The reader was built while signed in, so this failure shows that the sign-in is checked at
    // each query and not at construction. It comes last because the queries above need the
    // session.
    cloud->auth().signOut();
    EXPECT_EQ(failureOf(reader.query(QStringLiteral("chatRooms"))),
              QStringLiteral("Forward list requires sign-in"));
}

// Feeds canned statuses and bodies straight to the static parser, so shapes the test server would
// not send can be covered. The rule shown: a bad answer as a whole throws, while a single entry
// without a usable document or name is skipped and the rest are kept.
TEST_F(DirectoryTest, AnAnswerOfAnotherShapeFailsOrSkipsWhatItCannotRead)
{
    struct Case {
        const char *name;
        // A failing status puts the error's own status word into the message if the body has one,
        // and otherwise the number: 403 with PERMISSION_DENIED gives that word, while 500 with {}
        // gives "500". A 200 whose body is no JSON array gives the general message.
        int status;
        QByteArray body;
        QString failure; // empty: read, with these ids
        // The id is the last segment of the document's full name, so "p/d/chatRooms/a" is expected
        // as "a". A document without fields, like b, still counts.
        QStringList ids;
    } cases[] = {
        { "documents and read times",
          200,
          R"([{"readTime":"x"},{"document":{"name":"p/d/chatRooms/a","fields":{"n":{"integerValue":"3"}}}},{"document":{"name":"p/d/chatRooms/b"}}])",
          {},
          { QStringLiteral("a"), QStringLiteral("b") } },
        { "nameless documents",
          200,
          R"([{"document":{"fields":{}}},{"document":{"name":""}},{"document":"x"},7])",
          {},
          {} },
        { "not a list",
          200,
          R"({"document":{"name":"a/b"}})",
          QStringLiteral("Unexpected forward query response"),
          {} },
        { "not JSON", 200, "<html>", QStringLiteral("Unexpected forward query response"), {} },
        { "an error with its status",
          403,
          R"({"error":{"status":"PERMISSION_DENIED"}})",
          QStringLiteral("Forward query chatRooms: PERMISSION_DENIED"),
          {} },
        { "a 500 with an empty object", 500, "{}", QStringLiteral("Forward query chatRooms: 500"), {} },
        { "an error that is no object",
          502,
          R"({"error":"down"})",
          QStringLiteral("Forward query chatRooms: 502"),
          {} },
    };
    for (const Case &c : cases) {
        QString failure;
        QStringList ids;
        // The parser finishes before the loop takes its first document, so when it throws, ids is
        // still empty. Comparing both values after the try covers success and failure with the
        // same two checks.
        try {
            for (const auto &doc :
                 ForwardTargetSource::documentsOf(QStringLiteral("chatRooms"), c.status, c.body))
                ids << doc.id;
        } catch (const std::exception &error) {
            failure = QString::fromUtf8(error.what());
        }
        EXPECT_EQ(failure, c.failure) << c.name;
        EXPECT_EQ(ids, c.ids) << c.name;
    }
    // The fields come decoded.
    const auto docs = ForwardTargetSource::documentsOf(
        QStringLiteral("c"), 200,
        R"([{"document":{"name":"x/a","fields":{"n":{"integerValue":"3"},"l":{"arrayValue":{"values":[{"stringValue":"u"}]}}}}}])");
    // The REST format writes integers as strings, "3" here, and wraps arrays in a values object.
    // The source undoes both, so callers see a number and a plain list.
    EXPECT_EQ(docs[0].fields.value(QStringLiteral("n")).toLongLong(), 3);
    EXPECT_EQ(docs[0].fields.value(QStringLiteral("l")).toList(), QVariantList { QStringLiteral("u") });
}

// Builds one example of each title and ordering rule, then compares the whole list in order.
// Comparing the full shape also catches entries that should have been left out, such as "main",
// the deleted peer and the blank nickname.
TEST_F(DirectoryTest, TheForwardListTakesEachKindOfPlaceWithItsTitle)
{
    const QString ann = QStringLiteral("ann"), bob = QStringLiteral("bob"), cat = QStringLiteral("cat"),
                  dan = QStringLiteral("dan"), eve = QStringLiteral("eve");
    putUser(me, { { QStringLiteral("nickname"), QStringLiteral("나") } });
    putUser(ann,
            { { QStringLiteral("nickname"), QStringLiteral("  앤  ") },
              { QStringLiteral("profileImageUrl"), QStringLiteral("http://a") } });
    putUser(bob, { { QStringLiteral("nickname"), QStringLiteral("밥") } });
    // A nickname of spaces alone is empty once trimmed, so cat gets no friend entry, although the
    // user document exists and is not marked deleted.
    putUser(cat, { { QStringLiteral("nickname"), QStringLiteral("   ") } });
    putUser(dan,
            { { QStringLiteral("nickname"), QStringLiteral("댄") }, { QStringLiteral("isDeleted"), true } });
    putUser(eve, { { QStringLiteral("nickname"), QStringLiteral("이브") } });
    makeGroupRoom(QStringLiteral("g1"),
                  { { QStringLiteral("roomNo"), 7 },
                    { QStringLiteral("name"), QStringLiteral("등산") },
                    { QStringLiteral("isSecret"), true },
                    { QStringLiteral("roomImageUrl"), QStringLiteral("http://r") } });
    // Has no room number, so its title is the bare name. Number and name together give "7번 · 등산",
    // and g3, whose name is null, gives "8번 · 대화방" with the placeholder in the name's place.
    makeGroupRoom(QStringLiteral("g2"), { { QStringLiteral("name"), QStringLiteral("독서") } });
    makeGroupRoom(QStringLiteral("g3"),
                  { { QStringLiteral("roomNo"), 8 }, { QStringLiteral("name"), QVariant() } });
    makeGroupRoom(QStringLiteral("main"));
    // Writes both members as a list and names the document with dm(), so the recent room and the
    // friend entry for the same person end up with equal ids.
    const auto direct = [&](const QString &other, std::optional<qint64> updated) {
        QVariantMap fields { { QStringLiteral("users"), QStringList { me, other } } };
        if (updated)
            fields.insert(QStringLiteral("updatedAt"), at(*updated));
        server.put(QStringLiteral("privateChats/") + dm(me, other), fields);
    };
    direct(ann, 1000);
    direct(bob, 3000);
    direct(dan, 5000); // deleted peer
    direct(eve, 1000); // the same time as ann's: load order
    // An odd document: its users are no list. It names nobody and is left out alone.
    server.put(QStringLiteral("privateChats/odd"), { { QStringLiteral("users"), me } });
    // Order 2 is stored before order 1 so that the sorting can be seen: the summary must list
    // early first whatever the storing order. The second group has no name and comes out as "그룹".
    server.put(QStringLiteral("users/") + me + QStringLiteral("/friendGroups/late"),
               { { QStringLiteral("name"), QStringLiteral("나중") }, { QStringLiteral("order"), 2 } });
    server.put(QStringLiteral("users/") + me + QStringLiteral("/friendGroups/early"),
               { { QStringLiteral("order"), 1 } });
    // The index names its friend in two ways. Here the document id is the uid, while the entry
    // below has an unrelated id and carries the uid in friendUid.
    server.put(QStringLiteral("users/") + me + QStringLiteral("/favoriteFriendIndex/") + ann,
               { { QStringLiteral("groupId"), QStringLiteral("late") } });
    server.put(
        QStringLiteral("users/") + me + QStringLiteral("/favoriteFriendIndex/x"),
        { { QStringLiteral("friendUid"), bob }, { QStringLiteral("groupId"), QStringLiteral("gone") } });

    const auto list = await(directory()->loadForwardTargets(me));
    // One-to-one rooms first, newest first (ann before eve as loaded), then the group rooms as loaded; the
    // summary; the friends as loaded, without me, the blank and the deleted.
    QStringList expected { dm(me, bob) + QStringLiteral(" 밥") };
    // Ann's and eve's rooms share the time 1000, so their order is the one the server returned
    // them in. The test asks the same query itself and takes whichever of the two comes first,
    // instead of fixing an order the server does not promise here.
    const bool annFirst = [&] {
        const auto recent = await(source().query(QStringLiteral("privateChats"),
                                                 ForwardQuery { {}, QStringLiteral("users"), me, {}, {} }));
        for (const auto &doc : recent) {
            if (doc.id == dm(me, ann) || doc.id == dm(me, eve))
                return doc.id == dm(me, ann);
        }
        return true;
    }();
    // A recent room shows the nickname as stored; a friend entry trims it.
    const QString annRoom = dm(me, ann) + QStringLiteral("   앤  "),
                  eveRoom = dm(me, eve) + QStringLiteral(" 이브");
    // Together with bob on top this gives times 3000, 1000, 1000. Dan's 5000 would lead the list
    // if deleted peers were kept.
    expected << (annFirst ? annRoom : eveRoom) << (annFirst ? eveRoom : annRoom);
    expected << QStringLiteral("g1 7번 · 등산") << QStringLiteral("g2 독서")
             << QStringLiteral("g3 8번 · 대화방") << QStringLiteral("summary");
    // The friend part repeats people who already appeared as recent rooms, since the two parts are
    // not merged. Ann shows as "앤" here, without the spaces her recent room keeps.
    expected << dm(me, ann) + QStringLiteral(" 앤") << dm(me, bob) + QStringLiteral(" 밥")
             << dm(me, eve) + QStringLiteral(" 이브");
    EXPECT_EQ(shape(list), expected);

    const RoomListEntry *room = find(list, QStringLiteral("g1"));
    ASSERT_TRUE(room);
    // Compares the complete map, so a key that should be left out for a group room, such as an
    // updated time or a peer, would fail the check as much as a wrong value.
    EXPECT_EQ(room->toMap(),
              (QVariantMap { { QStringLiteral("id"), QStringLiteral("g1") },
                             { QStringLiteral("isDm"), false },
                             { QStringLiteral("title"), QStringLiteral("7번 · 등산") },
                             { QStringLiteral("roomNo"), 7 },
                             { QStringLiteral("isSecret"), true },
                             { QStringLiteral("avatarUrl"), QStringLiteral("http://r") } }));
    // The recent room and the friend entry of ann share the room id; the friend carries its group.
    QList<RoomListEntry> annEntries;
    // Collects both entries by hand because find() would stop at the recent room. Index 0 is then
    // the recent room and index 1 the friend entry, as the full list above has already fixed.
    for (const RoomListEntry &e : list)
        if (e.id == dm(me, ann))
            annEntries << e;
    ASSERT_EQ(annEntries.size(), 2);
    EXPECT_EQ(annEntries[0].updatedAtMs, 1000);
    EXPECT_EQ(annEntries[0].otherUid, ann);
    EXPECT_EQ(annEntries[0].avatarUrl, QStringLiteral("http://a"));
    EXPECT_EQ(annEntries[1].isFriend, true);
    EXPECT_EQ(annEntries[1].groupId, QStringLiteral("late"));
    EXPECT_EQ(annEntries[1].otherUserNickname, QStringLiteral("앤"));
    // bob's group no longer exists.
    EXPECT_EQ(find(list, dm(me, bob)) ? list.last().groupId.value_or(QStringLiteral("?")) : QString(),
              QString());

    const RoomListEntry &summary = summaryOf(list);
    // The groups are optional in an entry, so their presence is asserted before they are read.
    // Both groups are listed although early has no friend in it.
    ASSERT_TRUE(summary.forwardGroups);
    ASSERT_EQ(summary.forwardGroups->size(), 2);
    EXPECT_EQ(summary.forwardGroups->at(0).id, QStringLiteral("early"));
    EXPECT_EQ(summary.forwardGroups->at(0).name, QStringLiteral("그룹"));
    EXPECT_EQ(summary.forwardGroups->at(1).name, QStringLiteral("나중"));
    EXPECT_EQ(summary.forwardErrors, QStringList {});

    // The plain room list keeps "main" and the deleted peer, and titles as it reads them.
    const auto plain = await(directory()->loadRooms(me));
    QStringList ids;
    for (const RoomListEntry &e : plain)
        ids << e.id;
    EXPECT_TRUE(ids.contains(QStringLiteral("main")));
    EXPECT_TRUE(ids.contains(dm(me, dan)));
    // The forward list showed this room as "8번 · 대화방". The number is added for forwarding, and the
    // plain list gives the placeholder alone.
    EXPECT_EQ(find(plain, QStringLiteral("g3"))->title, QStringLiteral("대화방"));
    EXPECT_EQ(find(plain, dm(me, dan))->title, QStringLiteral("댄"));
}

// Each case breaks some of the loads by collection name and leaves the others working, so the
// shape shows what survives and the labels show what is reported.
TEST_F(DirectoryTest, AFailedLoadEmptiesOnlyItsPartAndIsNamedOnce)
{
    const QString ann = QStringLiteral("ann");
    putUser(ann,
            { { QStringLiteral("nickname"), QStringLiteral("앤") },
              { QStringLiteral("profileImageUrl"), QStringLiteral("http://a") } });
    makeGroupRoom(QStringLiteral("g1"));
    // Written without an updatedAt, which is why this room is expected after g1 in the cases
    // below, while the dated ones of the test before came ahead of the group rooms.
    server.put(QStringLiteral("privateChats/") + dm(me, ann),
               { { QStringLiteral("users"), QStringList { me, ann } } });
    server.put(QStringLiteral("users/") + me + QStringLiteral("/friendGroups/f"),
               { { QStringLiteral("name"), QStringLiteral("친구") } });

    struct Case {
        const char *name;
        QStringList failing;
        // Labels name parts of the list, not collections. friendGroups and favoriteFriendIndex
        // both belong to "groups", so two failed loads are still reported as one label.
        QStringList labels;
        // Without the users the friend entries are gone, but the one-to-one room stays under the
        // placeholder "대화 상대". Without the rooms g1 alone is gone. The summary is there in each
        // case, as it carries the errors.
        QStringList shape;
    } cases[] = {
        { "both group loads",
          { QStringLiteral("friendGroups"), QStringLiteral("favoriteFriendIndex") },
          { QStringLiteral("groups") },
          { QStringLiteral("g1 g1"), dm(me, ann) + QStringLiteral(" 앤"), QStringLiteral("summary"),
            dm(me, ann) + QStringLiteral(" 앤") } },
        { "the users",
          { QStringLiteral("users") },
          { QStringLiteral("friends") },
          { QStringLiteral("g1 g1"), dm(me, ann) + QStringLiteral(" 대화 상대"),
            QStringLiteral("summary") } },
        { "the rooms",
          { QStringLiteral("chatRooms") },
          { QStringLiteral("rooms") },
          { dm(me, ann) + QStringLiteral(" 앤"), QStringLiteral("summary"),
            dm(me, ann) + QStringLiteral(" 앤") } },
    };
    for (const Case &c : cases) {
        // A new network per case keeps one case's failures out of the next. It is declared before
        // the directory that holds its address, and await finishes the load while both are alive.
        FailingNetwork network;
        network.failing = c.failing;
        const auto list = await(directory(&network)->loadForwardTargets(me));
        EXPECT_EQ(shape(list), c.shape) << c.name;
        EXPECT_EQ(summaryOf(list).forwardErrors, c.labels) << c.name;
        if (c.failing.contains(QStringLiteral("users"))) {
            EXPECT_EQ(list.at(1).avatarUrl, QString()) << c.name;
        }
    }

    // Every load out of time: each label once, in the order they failed, and no targets.
    FailingNetwork network;
    auto slow = directory(&network);
    // The limit is set before the load starts, and zero leaves no load time to answer. The
    // network's failing list is empty here, so the errors come from the limit and not from
    // redirected requests.
    slow->setLoadLimit(std::chrono::milliseconds(0));
    const auto list = await(slow->loadForwardTargets(me));
    EXPECT_EQ(shape(list), QStringList { QStringLiteral("summary") });
    EXPECT_EQ(summaryOf(list).forwardErrors,
              (QStringList { QStringLiteral("rooms"), QStringLiteral("recent"), QStringLiteral("friends"),
                             QStringLiteral("groups") }));
}

TEST_F(DirectoryTest, RoomListRequestsAnswerTheirOwnUserOnly)
{
    putUser(me, { { QStringLiteral("nickname"), QStringLiteral("나") } });
    makeGroupRoom(QStringLiteral("g1"));
    makeGroupRoom(QStringLiteral("main"));
    Window &w = joined(QStringLiteral("g1"));
    // The frame count is taken before sending, so the wait looks only at frames that arrive
    // afterwards and an earlier rooms_list can't be mistaken for this answer.
    const auto roomsOf = [&](const QVariantMap &keys) {
        const qsizetype from = w.frames.size();
        w.send(frame(QStringLiteral("request_rooms"), keys));
        return w.waitFor(QStringLiteral("rooms_list"), from).value(QStringLiteral("rooms")).toList();
    };
    const QVariantList forward
        = roomsOf({ { QStringLiteral("forForward"), true }, { QStringLiteral("myUid"), me } });
    QStringList ids;
    for (const QVariant &entry : forward)
        ids << entry.toMap().value(QStringLiteral("id")).toString();
    // The second id is empty because the summary travels in the same list and its map has no id.
    // Main is missing from the forward answer and comes back in the plain one.
    EXPECT_EQ(ids, (QStringList { QStringLiteral("g1"), QString() }));
    const QVariantList plain
        = roomsOf({ { QStringLiteral("forForward"), false }, { QStringLiteral("myUid"), me } });
    ids.clear();
    for (const QVariant &entry : plain)
        ids << entry.toMap().value(QStringLiteral("id")).toString();
    // Sorted because the order of the plain list is not what this test is about.
    ids.sort();
    EXPECT_EQ(ids, (QStringList { QStringLiteral("g1"), QStringLiteral("main") }));

    // An empty or foreign uid gets no list.
    for (const QString &uid : { QString(), QStringLiteral("someone") }) {
        const QList<QVariantMap> between
            = w.exchange(frame(QStringLiteral("request_rooms"),
                               { { QStringLiteral("forForward"), true }, { QStringLiteral("myUid"), uid } }));
        for (const QVariantMap &f : between)
            EXPECT_NE(f.value(QStringLiteral("type")), QStringLiteral("rooms_list")) << uid.toStdString();
    }
    // A correct request after the two unanswered ones shows that the window is still served.
    // Exactly one rooms_list in this stretch also rules out a late answer to either of them.
    const qsizetype from = w.frames.size();
    EXPECT_FALSE(
        roomsOf({ { QStringLiteral("forForward"), true }, { QStringLiteral("myUid"), me } }).isEmpty());
    EXPECT_EQ(w.types(from).count(QStringLiteral("rooms_list")), 1);
}

// Places my own document inside the first page and a tied nickname across the page boundary, the
// two spots where counting and paging can go wrong.
TEST_F(DirectoryTest, FriendPagesCountTheOwnDocumentAndGoOnFromTheirCursor)
{
    // 31 users by nickname; mine is the fifth, and two share the nickname at the page boundary.
    QStringList byNickname;
    for (int i = 1; i <= 31; ++i) {
        // Numbers are padded to two digits so that text order matches number order: u02 comes
        // before u10. My uid takes the fifth place, with the nickname n05.
        const QString uid = i == 5 ? me : QStringLiteral("u%1").arg(i, 2, 10, QLatin1Char('0'));
        const QString nickname
            = i == 31 ? QStringLiteral("n30") : QStringLiteral("n%1").arg(i, 2, 10, QLatin1Char('0'));
        putUser(uid, { { QStringLiteral("nickname"), nickname } });
    }
    for (int i = 1; i <= 31; ++i)
        byNickname << (i == 5 ? me : QStringLiteral("u%1").arg(i, 2, 10, QLatin1Char('0')));
    // Equal nicknames go in document-id order: u30 before u31.
    server.put(QStringLiteral("users/") + me + QStringLiteral("/favoriteFriendIndex/u02"),
               { { QStringLiteral("groupId"), QStringLiteral("g1") },
                 { QStringLiteral("groupName"), QStringLiteral("가족") } });
    server.put(QStringLiteral("users/") + me + QStringLiteral("/favoriteFriendIndex/u03"),
               { { QStringLiteral("groupName"), QStringLiteral("이름만") } });
    Window &w = joined(QStringLiteral("note"));
    // The uid is added after the caller's keys, so each page is asked for as me. The returned
    // frame carries the friends, the groups, hasMore and the cursor for the next call.
    const auto page = [&](const QVariantMap &keys) {
        const qsizetype from = w.frames.size();
        QVariantMap f = keys;
        f.insert(QStringLiteral("uid"), me);
        w.send(frame(QStringLiteral("request_friends"), f));
        return w.waitFor(QStringLiteral("friends_list"), from);
    };
    const auto uidsOf = [](const QVariantMap &list) {
        QStringList out;
        for (const QVariant &f : list.value(QStringLiteral("friends")).toList())
            out << f.toMap().value(QStringLiteral("uid")).toString();
        return out;
    };

    const QVariantMap first = page({});
    // A page is 30 documents, and mine is one of them, so 29 friends arrive. Filling the page up
    // to 30 friends would pull u31 in and move the cursor.
    QStringList expected = byNickname.mid(0, 30);
    expected.removeAll(me);
    EXPECT_EQ(uidsOf(first), expected);
    EXPECT_TRUE(first.value(QStringLiteral("hasMore")).toBool());
    // The cursor is the last document read. With u31 still to come, hasMore is true.
    EXPECT_EQ(first.value(QStringLiteral("lastDocId")), QStringLiteral("u30"));
    // My document is fifth, so the first three friends are u01, u02 and u03: one without an index
    // entry, one with a full entry and one whose entry has a group name but no id.
    const QVariantList friends = first.value(QStringLiteral("friends")).toList();
    EXPECT_EQ(friends[1].toMap().value(QStringLiteral("groupId")), QStringLiteral("g1"));
    EXPECT_EQ(friends[1].toMap().value(QStringLiteral("groupName")), QStringLiteral("가족"));
    // An entry without a group id is ungrouped under the hub's name; one without an entry likewise.
    EXPECT_EQ(friends[2].toMap().value(QStringLiteral("groupId")), QStringLiteral("ungrouped"));
    EXPECT_EQ(friends[2].toMap().value(QStringLiteral("groupName")), QStringLiteral("그룹 미지정"));
    EXPECT_EQ(friends[0].toMap().value(QStringLiteral("groupName")), QStringLiteral("그룹 미지정"));
    const QVariantList groups = first.value(QStringLiteral("groups")).toList();
    // Two groups and not three: the name stored for u03 makes no group of its own, because
    // grouping goes by id.
    ASSERT_EQ(groups.size(), 2);
    EXPECT_EQ(groups[0].toMap().value(QStringLiteral("id")), QStringLiteral("ungrouped"));
    EXPECT_EQ(groups[1].toMap().value(QStringLiteral("id")), QStringLiteral("g1"));

    // u30 and u31 share the nickname n30. Going on after the nickname alone would lose u31, and
    // going on from it would repeat u30, so this page proves that the document id breaks the tie.
    const QVariantMap second = page({ { QStringLiteral("lastDocId"), QStringLiteral("u30") } });
    EXPECT_EQ(uidsOf(second), QStringList { QStringLiteral("u31") });
    EXPECT_FALSE(second.value(QStringLiteral("hasMore")).toBool());

    // A cursor whose user is gone, or that is no document id, starts again.
    server.remove(QStringLiteral("users/u30"));
    // With u30 gone, 30 documents remain, which is one full page. Leaving mine out, a restart
    // gives 29 friends, and u31 is now among them.
    expected = byNickname.mid(0, 31);
    expected.removeAll(me);
    expected.removeAll(QStringLiteral("u30"));
    for (const QString &cursor : { QStringLiteral("u30"), QStringLiteral("a/b") })
        EXPECT_EQ(uidsOf(page({ { QStringLiteral("lastDocId"), cursor } })), expected)
            << cursor.toStdString();

    // A limit that is no integer answers nothing.
    const QList<QVariantMap> between = w.exchange(
        frame(QStringLiteral("request_friends"),
              { { QStringLiteral("uid"), me }, { QStringLiteral("limit"), QStringLiteral("x") } }));
    for (const QVariantMap &f : between)
        EXPECT_NE(f.value(QStringLiteral("type")), QStringLiteral("friends_list"));
}

TEST_F(DirectoryTest, ARecallDeletesTheCopiesTheSentNoteNamesOnlyForItsSender)
{
    const QString bob = QStringLiteral("bob");
    putUser(bob, { { QStringLiteral("nickname"), QStringLiteral("밥") } });
    // Stores a note the way a sent one lies in the cloud: the sender's record under sent_notes and
    // the receiver's copy under the receiver's notes, both with the same id and fields.
    const auto note = [&](const QString &id, const QString &from, const QString &to) {
        const QVariantMap fields { { QStringLiteral("fromUid"), from },
                                   { QStringLiteral("toUid"), to },
                                   { QStringLiteral("content"), QStringLiteral("hi") } };
        server.put(QStringLiteral("sent_notes/") + id, fields);
        server.put(QStringLiteral("users/") + to + QStringLiteral("/notes/") + id, fields);
    };
    note(QStringLiteral("mine"), me, bob);
    note(QStringLiteral("theirs"), bob, me);
    // A decoy in my own notes under the same id. It would disappear if the hub took the receiver
    // from the frame, which names me in the last recall, instead of from the stored note.
    server.put(QStringLiteral("users/") + me + QStringLiteral("/notes/mine"),
               { { QStringLiteral("content"), QStringLiteral("own copy") } });
    Window &w = joined(QStringLiteral("main"));
    const auto recall = [&](const QString &noteId, const QString &toUid) {
        w.send(frame(QStringLiteral("recall_note"),
                     { { QStringLiteral("noteId"), noteId }, { QStringLiteral("toUid"), toUid } }));
    };
    recall(QStringLiteral("theirs"), me); // another sender's note
    recall(QStringLiteral("a/b"), bob); // no document id
    recall(QStringLiteral("mine"), QString()); // no receiver named
    recall(QStringLiteral("mine"), me); // the frame names the wrong receiver
    // The recall lambda waits for no answer, so the test polls the server until both the sent
    // record and bob's copy are gone. The checks for what must remain come after that.
    ASSERT_TRUE(pollFor([&] { return !server.fields(QStringLiteral("sent_notes/mine")); }));
    ASSERT_TRUE(pollFor([&] { return !server.fields(QStringLiteral("users/bob/notes/mine")); }));
    EXPECT_TRUE(server.fields(QStringLiteral("users/") + me + QStringLiteral("/notes/mine")));
    EXPECT_TRUE(server.fields(QStringLiteral("sent_notes/theirs")));
    EXPECT_TRUE(server.fields(QStringLiteral("users/") + me + QStringLiteral("/notes/theirs")));
}

TEST_F(DirectoryTest, HostInfoFallsBackToItsPlaceholders)
{
    const QString host = QStringLiteral("hosty");
    // The host has a picture and no nickname, which shows that the fields fall back separately:
    // the name becomes "방장" and the picture stays.
    putUser(host, { { QStringLiteral("profileImageUrl"), QStringLiteral("http://h") } });
    makeGroupRoom(QStringLiteral("hosted"), { { QStringLiteral("hostUid"), host } });
    makeGroupRoom(QStringLiteral("hostless"), { { QStringLiteral("hostUid"), QString() } });
    Window &w = joined(QStringLiteral("main"));
    // The room "missing" is never created. It is answered like a room whose hostUid is empty, so a
    // window that asks gets a frame in all three cases.
    struct Case {
        const char *room;
        QVariantMap host;
    } cases[] = {
        { "hosted",
          { { QStringLiteral("uid"), host },
            { QStringLiteral("nickname"), QStringLiteral("방장") },
            { QStringLiteral("profileImageUrl"), QStringLiteral("http://h") } } },
        { "hostless",
          { { QStringLiteral("uid"), QString() },
            { QStringLiteral("nickname"), QStringLiteral("방장") },
            { QStringLiteral("profileImageUrl"), QString() } } },
        { "missing",
          { { QStringLiteral("uid"), QString() },
            { QStringLiteral("nickname"), QStringLiteral("방장") },
            { QStringLiteral("profileImageUrl"), QString() } } },
    };
    for (const Case &c : cases) {
        const qsizetype from = w.frames.size();
        w.send(frame(QStringLiteral("get_room_host_info"),
                     { { QStringLiteral("roomId"), QLatin1String(c.room) } }));
        const QVariantMap answer = w.waitFor(QStringLiteral("room_host_info"), from);
        EXPECT_EQ(answer.value(QStringLiteral("roomId")), QLatin1String(c.room)) << c.room;
        // The host map is compared whole, so the empty uid and picture have to be present as empty
        // strings and not merely absent.
        EXPECT_EQ(answer.value(QStringLiteral("host")).toMap(), c.host) << c.room;
    }
}

TEST_F(DirectoryTest, PresetsAreAnsweredOnceAndAnUnknownThemeIsTheSystemOne)
{
    Window &w = joined(QStringLiteral("note"));
    // Ids and names are two parallel lists, the name at a position belonging to the id at the same
    // position. Both have to come back in this order.
    hub->setPendingNoteReceivers(me, { QStringLiteral("a"), QStringLiteral("b") },
                                 { QStringLiteral("에이"), QStringLiteral("비") });
    const qsizetype from = w.frames.size();
    w.send(frame(QStringLiteral("request_preset_receivers")));
    const QVariantMap presets = w.waitFor(QStringLiteral("preset_receivers"), from);
    EXPECT_EQ(presets.value(QStringLiteral("receivers")).toStringList(),
              (QStringList { QStringLiteral("a"), QStringLiteral("b") }));
    EXPECT_EQ(presets.value(QStringLiteral("receiverNames")).toStringList(),
              (QStringList { QStringLiteral("에이"), QStringLiteral("비") }));
    // The first answer used the stored receivers up, so asking again brings no preset_receivers
    // frame, not even one with empty lists.
    const QList<QVariantMap> again = w.exchange(frame(QStringLiteral("request_preset_receivers")));
    for (const QVariantMap &f : again)
        EXPECT_NE(f.value(QStringLiteral("type")), QStringLiteral("preset_receivers"));

    const qsizetype themeFrom = w.frames.size();
    // "blue" is not a known mode. The window still gets a theme frame, carrying the mode that was
    // put in its place.
    w.send(frame(QStringLiteral("theme_change"), { { QStringLiteral("mode"), QStringLiteral("blue") } }));
    EXPECT_EQ(w.waitFor(QStringLiteral("theme"), themeFrom).value(QStringLiteral("mode")),
              QStringLiteral("system"));
}

// Sends five forwards at once, then checks the answers by request id and the stored messages by
// target. The frames claim one nickname and the profile holds another, so the stored name shows
// which of them was used.
TEST_F(DirectoryTest, AForwardIsStoredOncePerTargetUnderTheForwardersNameAndAnswered)
{
    const QString bob = QStringLiteral("bob"), cat = QStringLiteral("cat");
    putUser(me,
            { { QStringLiteral("nickname"), QStringLiteral("전달자") },
              { QStringLiteral("profileImageUrl"), QStringLiteral("http://me") } });
    putUser(bob, { { QStringLiteral("nickname"), QStringLiteral("밥") } });
    putUser(cat, { { QStringLiteral("nickname"), QStringLiteral("캣") } });
    makeGroupRoom(QStringLiteral("roomA"));
    makeGroupRoom(QStringLiteral("g1"));
    // Bob's room exists before the forward, while cat's is only computed as an id below. The two
    // cover forwarding into an existing room and into one that has yet to be created.
    const QString recentRoom = makeDirectRoom(bob);
    Window &w = joined(QStringLiteral("roomA"));
    const auto forward = [&](const QString &requestId, const QString &target, const QVariant &peer,
                             const QVariantMap &content) {
        QVariantMap payload { { QStringLiteral("targetRoomId"), target },
                              { QStringLiteral("targetPeerUid"), peer },
                              { QStringLiteral("fromRoomId"), QStringLiteral("roomA") },
                              { QStringLiteral("senderId"), me },
                              { QStringLiteral("senderNickname"), QStringLiteral("나") },
                              { QStringLiteral("senderAvatarUrl"), QVariant::fromValue(nullptr) },
                              { QStringLiteral("isForwarded"), true },
                              { QStringLiteral("originalSenderId"), bob } };
        // The content is merged in after the common keys, so a case could also override one of
        // those. The common part claims the nickname "나" and a null picture, neither of which may
        // be stored.
        for (auto it = content.cbegin(); it != content.cend(); ++it)
            payload.insert(it.key(), it.value());
        w.send(frame(QStringLiteral("forward_message"),
                     { { QStringLiteral("requestId"), requestId }, { QStringLiteral("payload"), payload } }));
    };
    const QVariantMap picture { { QStringLiteral("kind"), QStringLiteral("image") },
                                { QStringLiteral("imageUrl"), QStringLiteral("http://pic") } };
    const QString friendRoom = dm(me, cat);
    // A group room has no peer, so the frame carries a null there, while the one-to-one targets
    // name theirs. The peer lets the room for cat be made from the pair.
    forward(QStringLiteral("r1"), QStringLiteral("g1"), QVariant::fromValue(nullptr), picture);
    forward(QStringLiteral("r2"), recentRoom, bob, picture);
    forward(QStringLiteral("r3"), friendRoom, cat, picture);
    // A deleted message's blanked text and a placeholder without its URL store nothing.
    forward(QStringLiteral("r4"), QStringLiteral("g1"), QVariant::fromValue(nullptr),
            { { QStringLiteral("kind"), QStringLiteral("text") }, { QStringLiteral("text"), QString() } });
    forward(QStringLiteral("r5"), QStringLiteral("g1"), QVariant::fromValue(nullptr),
            { { QStringLiteral("kind"), QStringLiteral("file") },
              { QStringLiteral("fileName"), QStringLiteral("a.txt") } });

    // Searches all frames from the start, as the answers to the five requests may come in any
    // order and some may have arrived during an earlier wait. Both answer types are accepted, so a
    // wrong type shows as a mismatch at once. On a timeout the map is empty and the type check
    // fails with the request id.
    const auto answerOf = [&](const QString &requestId) {
        QVariantMap found;
        pollFor([&] {
            for (const QVariantMap &f : w.frames)
                if ((f.value(QStringLiteral("type")) == QLatin1String("send_ack")
                     || f.value(QStringLiteral("type")) == QLatin1String("send_failed"))
                    && f.value(QStringLiteral("requestId")) == requestId)
                    found = f;
            return !found.isEmpty();
        });
        return found;
    };
    struct Answer {
        const char *requestId;
        const char *type;
        QString roomId;
    } answers[] = {
        { "r1", "send_ack", QStringLiteral("g1") },
        { "r2", "send_ack", recentRoom },
        { "r3", "send_ack", friendRoom },
        { "r4", "send_failed", QStringLiteral("g1") },
        { "r5", "send_failed", QStringLiteral("g1") },
    };
    for (const Answer &a : answers) {
        const QVariantMap answer = answerOf(QLatin1String(a.requestId));
        EXPECT_EQ(answer.value(QStringLiteral("type")), QLatin1String(a.type)) << a.requestId;
        EXPECT_EQ(answer.value(QStringLiteral("roomId")), a.roomId) << a.requestId;
        // Nothing was stored for these two, so the failure must be reported as certain.
        if (QLatin1String(a.type) == QLatin1String("send_failed")) {
            EXPECT_EQ(answer.value(QStringLiteral("uncertain")), false) << a.requestId;
        }
    }

    // Reads from the server and not from the client's local state, so a message counts once it has
    // really been stored.
    const auto messagesOf = [&](const QString &parent) {
        const cloud::QuerySnapshot snapshot = await(
            cloud->firestore().collection(parent + QStringLiteral("/messages")).get(cloud::Source::Server));
        QList<QVariantMap> out;
        for (const cloud::DocumentSnapshot &doc : snapshot.docs())
            out << app::data::plainMap(doc.data());
        return out;
    };
    for (const QString &parent :
         QStringList { QStringLiteral("chatRooms/g1"), QStringLiteral("privateChats/") + recentRoom,
                       QStringLiteral("privateChats/") + friendRoom }) {
        const QList<QVariantMap> stored = messagesOf(parent);
        // For g1 this also proves that r4 and r5 stored nothing, since they were aimed at the same
        // room as r1. The assertion guards the index below as well.
        ASSERT_EQ(stored.size(), 1) << parent.toStdString();
        EXPECT_EQ(stored[0].value(QStringLiteral("kind")), QStringLiteral("image")) << parent.toStdString();
        EXPECT_EQ(stored[0].value(QStringLiteral("imageUrl")), QStringLiteral("http://pic"))
            << parent.toStdString();
        EXPECT_EQ(stored[0].value(QStringLiteral("senderUid")), me) << parent.toStdString();
        // Name and picture come from my user document, replacing the "나" and the null that the
        // frame sent.
        EXPECT_EQ(stored[0].value(QStringLiteral("senderNickname")), QStringLiteral("전달자"))
            << parent.toStdString();
        EXPECT_EQ(stored[0].value(QStringLiteral("senderAvatarUrl")), QStringLiteral("http://me"))
            << parent.toStdString();
        EXPECT_FALSE(stored[0].contains(QStringLiteral("originalSenderId"))) << parent.toStdString();
    }
    // The friend's room was made for the pair.
    EXPECT_EQ(server.fields(QStringLiteral("privateChats/") + friendRoom)
                  ->value(QStringLiteral("users"))
                  .toStringList(),
              (QStringList { std::min(me, cat), std::max(me, cat) }));
}
