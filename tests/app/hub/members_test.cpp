// The room document listener (members, meta and the host's profile), the profile listeners shared across
// rooms and the password rule, over a fake cloud with a real hub.
#include "listener_fixture.h"

#include <gtest/gtest.h>

using namespace quillmere::app;
using namespace quillmere::app::testing;
using quillmere::cloud::StatusCode;
using quillmere::cloud::Value;

namespace {

// An empty list becomes an empty array and not a missing field. The test for a room without
// members leaves the field out altogether, which is a different document.
Value texts(const QStringList &list)
{
    quillmere::cloud::Array values;
    for (const QString &s : list)
        values << Value::string(s);
    return Value::array(values);
}

// The defaults describe one fixed room, so a step has to name only what it changes. The picture is
// derived from the host's name, "나" giving "나.png", so a new host name changes the picture too.
// The password is there to show that it does not get through to the windows.
quillmere::cloud::Map roomDoc(const QStringList &members, const QString &host = QStringLiteral("me"),
                              const QString &hostName = QStringLiteral("나"),
                              const QStringList &subAdmins = {}, const QString &name = QStringLiteral("방"))
{
    return { { QStringLiteral("members"), texts(members) },
             { QStringLiteral("hostUid"), Value::string(host) },
             { QStringLiteral("hostNickname"), Value::string(hostName) },
             { QStringLiteral("hostAvatarUrl"), Value::string(hostName + QStringLiteral(".png")) },
             { QStringLiteral("subAdmins"), texts(subAdmins) },
             { QStringLiteral("name"), Value::string(name) },
             { QStringLiteral("roomNo"), Value::integer(7) },
             { QStringLiteral("password"), Value::string(QStringLiteral("secret")) } };
}

// Without a picture the field is still written, as an empty string, so going from no picture to
// "p.png" is a change of value.
quillmere::cloud::Map userDoc(const QString &nickname, const QString &picture = {})
{
    return { { QStringLiteral("nickname"), Value::string(nickname) },
             { QStringLiteral("profileImageUrl"), Value::string(picture) } };
}

class Members : public ListenerFixture {
protected:
    void SetUp() override
    {
        ListenerFixture::SetUp();
        // Two group rooms with the same participants, needed to show that a profile listener is
        // shared across rooms.
        for (const QString &room : { QStringLiteral("g1"), QStringLiteral("g2") })
            services->documents.insert(QStringLiteral("chatRooms/") + room,
                                       { { QStringLiteral("members"), QStringList { "me", "other" } } });
    }
    // A window of `uid` in g1 whose room document listener delivered `doc`.
    Peer &open(const QString &room, const QString &uid = QStringLiteral("me"))
    {
        // Joins with an empty baseline, as messages play no part in these tests. The wait that
        // follows matters because emitRoom needs a live room document listener. It uses EXPECT
        // because a fatal assertion cannot return from a function that gives back a reference.
        Peer &peer = join(room, {}, uid);
        EXPECT_TRUE(spinUntil([&] { return feeds.live(feeds.roomListeners, room) == 1; }));
        return peer;
    }
};

TEST_F(Members, TheRoomDocumentDrivesMembersAndMeta)
{
    Peer &mine = open(QStringLiteral("g1"));
    Peer &theirs = open(QStringLiteral("g1"), QStringLiteral("me"));
    // Sets the state the first step is compared with. Its own frames are flushed before the steps
    // start counting.
    feeds.emitRoom(QStringLiteral("g1"), roomDoc({ "me", "other" }));
    flush(mine);
    // The flags say whether exactly one frame of that type is due or none. Each document is
    // compared with the one before it, so the order of the steps is part of the test.
    struct Step {
        const char *name;
        quillmere::cloud::Map doc;
        bool members;
        bool meta;
    };
    // The first step swaps the two members and expects nothing, so the order of the list does not
    // count as a change. The last one leaves out the members and the name but repeats host,
    // sub-admins and the picture "너.png" that roomDoc derived from "너"; any difference there would
    // send a room_meta as well.
    const QList<Step> steps = {
        { "the same members and meta: nothing", roomDoc({ "other", "me" }), false, false },
        { "a member joins: members", roomDoc({ "me", "other", "third" }), true, false },
        { "only the name changes: no room_meta",
          roomDoc({ "me", "other", "third" }, "me", "나", {}, "새 이름"), false, false },
        { "a sub-admin is added: room_meta",
          roomDoc({ "me", "other", "third" }, "me", "나", { "other" }, "새 이름"), false, true },
        { "the host changes with its name: room_meta",
          roomDoc({ "me", "other", "third" }, "other", "너", { "other" }), false, true },
        { "no members at all: an empty members frame",
          { { QStringLiteral("hostUid"), Value::string("other") },
            { QStringLiteral("hostNickname"), Value::string("너") },
            { QStringLiteral("hostAvatarUrl"), Value::string("너.png") },
            { QStringLiteral("subAdmins"), texts({ "other" }) } },
          true,
          false },
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        const qsizetype from = mine.frames.size();
        const qsizetype fromTheirs = theirs.frames.size();
        feeds.emitRoom(QStringLiteral("g1"), step.doc);
        flush(mine);
        flush(theirs);
        EXPECT_EQ(framesOf(mine, QStringLiteral("members"), from).size(), step.members ? 1 : 0);
        EXPECT_EQ(framesOf(mine, QStringLiteral("room_meta"), from).size(), step.meta ? 1 : 0);
        EXPECT_EQ(framesOf(theirs, QStringLiteral("room_meta"), fromTheirs).size(), step.meta ? 1 : 0);
    }
    const QVariantMap last = framesOf(mine, QStringLiteral("members")).last();
    EXPECT_EQ(last.value(QStringLiteral("members")).toList(), QVariantList {});
    EXPECT_EQ(last.value(QStringLiteral("uids")).toList(), QVariantList {});
    // The last document has no name, so the cached name is empty although that step sent no
    // room_meta. What is stored and what is announced are decided separately.
    EXPECT_EQ(hub->roomMeta(QStringLiteral("g1"))->toMap().value(QStringLiteral("name")).toString(),
              QString())
        << "the cached meta is replaced in every case";
    // The last room_meta frame comes from the change of host, two documents after the sub-admin's
    // name change. Its myUid belongs to the window and is not a field of the room document.
    const QVariantMap meta = framesOf(mine, QStringLiteral("room_meta")).last();
    EXPECT_EQ(meta.value(QStringLiteral("roomId")).toString(), QStringLiteral("g1"));
    EXPECT_EQ(meta.value(QStringLiteral("meta")).toMap().value(QStringLiteral("myUid")).toString(),
              QStringLiteral("me"));
    EXPECT_FALSE(meta.value(QStringLiteral("meta")).toMap().contains(QStringLiteral("password")))
        << "the summary carries no password";
}

TEST_F(Members, AHostChangeWithoutTheNewHostsNameTakesItFromTheUserRecord)
{
    Peer &peer = open(QStringLiteral("g1"));
    feeds.emitRoom(QStringLiteral("g1"), roomDoc({ "me", "other" }, "me", "나"));
    // The room document names the participants, and only then is a profile listener made for
    // "other". It must be live before a profile can be emitted, and the profile must be known
    // before the host changes.
    ASSERT_TRUE(spinUntil([&] { return feeds.live(feeds.userListeners, QStringLiteral("other")) == 1; }));
    feeds.emitUser(QStringLiteral("other"), userDoc(QStringLiteral("새 방장"), QStringLiteral("new.png")));
    const qsizetype from = peer.frames.size();
    // The transfer wrote only the host's uid; the name and picture are still the former host's.
    feeds.emitRoom(QStringLiteral("g1"), roomDoc({ "me", "other" }, "other", "나"));
    const QVariantMap frame = peer.waitFor(QStringLiteral("room_meta"), from);
    const QVariantMap meta = frame.value(QStringLiteral("meta")).toMap();
    EXPECT_EQ(meta.value(QStringLiteral("hostUid")).toString(), QStringLiteral("other"));
    // The room document still says "나" and "나.png". Both values must come from the profile
    // instead, or the windows would show the new host under the former host's name.
    EXPECT_EQ(meta.value(QStringLiteral("hostNickname")).toString(), QStringLiteral("새 방장"));
    EXPECT_EQ(meta.value(QStringLiteral("hostAvatarUrl")).toString(), QStringLiteral("new.png"));
}

TEST_F(Members, OneProfileListenerPerParticipantAndCoalescedRebuilds)
{
    Peer &first = open(QStringLiteral("g1"));
    Peer &second = open(QStringLiteral("g2"));
    feeds.emitRoom(QStringLiteral("g1"), roomDoc({ "me", "other" }));
    feeds.emitRoom(QStringLiteral("g2"), roomDoc({ "me", "other" }));
    ASSERT_TRUE(spinUntil([&] { return feeds.live(feeds.userListeners, QStringLiteral("other")) == 1; }));
    // Counts the listeners ever started and not just the live ones, so a second one that was made
    // and dropped again would be noticed.
    EXPECT_EQ(feeds.started(feeds.userListeners, QStringLiteral("other")), 1) << "shared by both rooms";
    // The first profile is the starting point for the steps. The flush keeps the frames it causes
    // out of their counts.
    feeds.emitUser(QStringLiteral("other"), userDoc(QStringLiteral("너")));
    flush(first);
    struct Step {
        const char *name;
        quillmere::cloud::Map doc;
        int framesPerRoom;
    };
    const QList<Step> steps = {
        { "a new nickname: one members frame per room", userDoc(QStringLiteral("새 이름")), 1 },
        { "the same nickname and picture: nothing", userDoc(QStringLiteral("새 이름")), 0 },
        { "a new picture: one members frame per room",
          userDoc(QStringLiteral("새 이름"), QStringLiteral("p.png")), 1 },
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        // Each room has its own window, so the frames are counted from a separate position in
        // each. A change of one profile must reach both rooms once.
        const qsizetype a = first.frames.size(), b = second.frames.size();
        feeds.emitUser(QStringLiteral("other"), step.doc);
        flush(first);
        flush(second);
        EXPECT_EQ(framesOf(first, QStringLiteral("members"), a).size(), step.framesPerRoom);
        EXPECT_EQ(framesOf(second, QStringLiteral("members"), b).size(), step.framesPerRoom);
    }
    const QVariantList members
        = framesOf(first, QStringLiteral("members")).last().value(QStringLiteral("members")).toList();
    // Fatal, because the next lines read index 1, which is "other": the frame keeps the order of
    // the room document, "me" first.
    ASSERT_EQ(members.size(), 2);
    EXPECT_EQ(members[1].toMap().value(QStringLiteral("nickname")).toString(), QStringLiteral("새 이름"));
    EXPECT_EQ(members[1].toMap().value(QStringLiteral("avatarUrl")).toString(), QStringLiteral("p.png"));
    // Two changes in one turn of the loop still give one frame per room.
    const qsizetype a = first.frames.size();
    // Calls the listener's callback directly, twice in a row, with nothing between the calls that
    // runs the event loop. The rebuild is put off to a later turn, so both changes fall into the
    // same one.
    feeds.userListeners[QStringLiteral("other")].last().document(
        DocumentSnapshot(nullptr, QStringLiteral("users/other"),
                         quillmere::cloud::Document {
                             QStringLiteral("users/other"), userDoc(QStringLiteral("하나")), {}, {} },
                         {}),
        nullptr);
    feeds.userListeners[QStringLiteral("other")].last().document(
        DocumentSnapshot(nullptr, QStringLiteral("users/other"),
                         quillmere::cloud::Document {
                             QStringLiteral("users/other"), userDoc(QStringLiteral("둘")), {}, {} },
                         {}),
        nullptr);
    // Runs the postponed rebuild. The flush alone comes after it, so that the frame it sent is
    // counted.
    ManualClock::settle();
    flush(first);
    EXPECT_EQ(framesOf(first, QStringLiteral("members"), a).size(), 1);
}

TEST_F(Members, FailedRoomDocumentAndProfileListenersAreListenedToAgain)
{
    open(QStringLiteral("g1"));
    feeds.emitRoom(QStringLiteral("g1"), roomDoc({ "me", "other" }));
    ASSERT_TRUE(spinUntil([&] { return feeds.live(feeds.userListeners, QStringLiteral("other")) == 1; }));
    // `room` picks the room document listener of g1 or the profile listener of "other"; `again`
    // says whether a new one is due within 30 s of the failure.
    struct Case {
        const char *name;
        bool room;
        StatusCode code;
        bool again;
    };
    // The permanent error has to stay last: it leaves the room document listener dead, and the
    // reconnect at the end is there to rebuild it.
    const Case cases[] = {
        { "room document, transient", true, StatusCode::Unavailable, true },
        { "profile, transient", false, StatusCode::Internal, true },
        { "room document, permanent", true, StatusCode::PermissionDenied, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto &of = c.room ? feeds.roomListeners : feeds.userListeners;
        const QString key = c.room ? QStringLiteral("g1") : QStringLiteral("other");
        const int started = feeds.started(of, key);
        if (c.room)
            feeds.failRoom(key, c.code);
        else
            feeds.failUser(key, c.code);
        // Read before the clock moves, so it is the failure itself that drops the listener and not
        // the later retry.
        EXPECT_EQ(feeds.live(of, key), 0) << "the failed listener is dropped";
        clock.advance(30000);
        EXPECT_EQ(feeds.started(of, key), started + (c.again ? 1 : 0));
        if (c.room && c.again) {
            const qsizetype from = peers.back()->frames.size();
            // The third member makes this document differ from the last one; with the same members
            // no frame would be sent and the check would say nothing about the new listener.
            feeds.emitRoom(key, roomDoc({ "me", "other", "third" }));
            flush(*peers.back());
            EXPECT_EQ(framesOf(*peers.back(), QStringLiteral("members"), from).size(), 1)
                << "members flow again";
        }
    }
    // A reconnect rebuilds what a permanent error left dead.
    const int started = feeds.started(feeds.roomListeners, QStringLiteral("g1"));
    bool restored = false;
    [](hub::RoomListenerService &l, bool &done) -> QCoro::Task<void> {
        co_await l.restoreOpenListeners();
        done = true;
    }(*listeners, restored);
    // Checked without a wait: the room document listener is started before the restore first
    // suspends. The message listener after it is waited for.
    EXPECT_EQ(feeds.started(feeds.roomListeners, QStringLiteral("g1")), started + 1);
    ASSERT_TRUE(spinUntil([&] {
        // Live alone would also be true of the original message listener; a start count of 2 shows
        // that it has been replaced.
        return feeds.live(feeds.messageListeners, QStringLiteral("g1")) == 1
            && feeds.started(feeds.messageListeners, QStringLiteral("g1")) == 2;
    }));
    // An empty list from the server is a valid baseline and enough for the restore to complete.
    feeds.deliverMessages(QStringLiteral("g1"), initial(false, {}));
    EXPECT_TRUE(spinUntil([&] { return restored; }));
}

// A room's password is the cloud's password function's alone: a meta that was handed one (an older room
// document still holding it) passes it to no window, the host's included.
TEST_F(Members, NoWindowIsToldARoomPassword)
{
    // The window's own user as host, a host who is neither of the two users, and no host at all.
    // Each value differs from the one before, so each round sends a new frame.
    const QList<QString> hosts = { QStringLiteral("me"), QStringLiteral("someone"), QString() };
    Peer &mine = open(QStringLiteral("g1"));
    // The signed-in user is switched while the second window joins as "other", then put back. The
    // two windows thus belong to different users, and in the first round one is the host and the
    // other is not.
    services->signedIn = QStringLiteral("other");
    Peer &theirs = open(QStringLiteral("g1"), QStringLiteral("other"));
    services->signedIn = QStringLiteral("me");
    for (const QString &host : hosts) {
        SCOPED_TRACE(host.toStdString());
        const qsizetype a = mine.frames.size(), b = theirs.frames.size();
        // Hands over the meta directly instead of through a room document, so the password is
        // certain to be in what the hub receives.
        hub->setRoomMeta(
            QStringLiteral("g1"),
            data::RoomMeta::fromMap({ { QStringLiteral("hostUid"), host },
                                      { QStringLiteral("password"), QStringLiteral("secret") } }));
        const QVariantMap m = mine.waitFor(QStringLiteral("room_meta"), a);
        const QVariantMap t = theirs.waitFor(QStringLiteral("room_meta"), b);
        // Needed for the checks on the password: an empty map has no password either, so a frame
        // that failed to arrive would otherwise pass.
        ASSERT_FALSE(m.isEmpty());
        ASSERT_FALSE(t.isEmpty());
        EXPECT_EQ(m.value(QStringLiteral("meta")).toMap().value(QStringLiteral("hostUid")).toString(), host);
        EXPECT_FALSE(m.value(QStringLiteral("meta")).toMap().contains(QStringLiteral("password")));
        EXPECT_FALSE(t.value(QStringLiteral("meta")).toMap().contains(QStringLiteral("password")));
    }
}

} // namespace
