/*
 * Runs the presence service against a real server and checks the stored room, the journal in the
 * preferences and the requests that were sent. A test calls the service on alice's device and
 * reads the room back through the server's own admin access, so the check does not rest on the
 * client's view. Heartbeats run only when a test fires them, and a stopped server or a refused
 * preference key makes a step fail at a chosen point. The journal links the steps: it is written
 * before the cloud is touched and cleared after a release, so a later tick or a new process can
 * finish what was cut short.
 */
#include "presence_fixture.h"

using namespace quillmere::testing;

namespace {

QString roomPath(const QString &id)
{
    return QStringLiteral("chatRooms/") + id;
}

// Each test gets a started server and one signed-up device whose service does not exist yet. The
// first me->service() call creates it, so a test can refuse preference keys or fill the store
// beforehand.
class ServiceTest : public PresenceTest {
protected:
    void SetUp() override
    {
        PresenceTest::SetUp();
        // The pointer stays good when a test adds more devices: the vector may move its
        // unique_ptrs, but not the Device objects they own.
        me = &device(QStringLiteral("alice"));
        alice = uid(QStringLiteral("alice"));
        // The sign-up went through the same recording network and would otherwise count as traffic
        // of the test.
        me->network.requests.clear();
    }

    // A missing room is recorded as a failure and read as empty, so a check such as
    // devicesOf(id).isEmpty() cannot quietly pass on a room that was deleted.
    QVariantMap roomOf(const QString &id)
    {
        const auto fields = server.fields(roomPath(id));
        EXPECT_TRUE(fields) << "room " << id.toStdString() << " is missing";
        return fields.value_or(QVariantMap {});
    }
    // Also empty when the field is absent, as in a room fresh from makeRoom.
    QVariantMap devicesOf(const QString &id)
    {
        return roomOf(id).value(QStringLiteral("presenceDevices")).toMap();
    }
    QStringList membersOf(const QString &id)
    {
        return roomOf(id).value(QStringLiteral("members")).toStringList();
    }

    // Document requests of this device, in order.
    QStringList sent(Device &d) const
    {
        QStringList out;
        for (const QString &r : d.network.requests) {
            // Sign-in and token requests share the network and are no part of the presence
            // protocol, so they are left out of the exact lists the tests compare. A document path
            // containing either text would vanish here as well.
            if (!r.contains(QLatin1String("accounts:")) && !r.contains(QLatin1String("/token")))
                out << r.section(u'?', 0, 0);
        }
        return out;
    }

    Device *me = nullptr;
    QString alice;
};

} // namespace

TEST_F(ServiceTest, JoinRegistersThisDevice)
{
    // "host" is just a uid in the member list, with no account and no device. Such a member
    // survives the releases of others, which keeps the room from being deleted.
    makeRoom(QStringLiteral("r1"), { QStringLiteral("host") });
    RoomPresenceService &presence = me->service();
    await(presence.join(QStringLiteral("r1"), alice));

    // The device id is stored and outlives the process; the token is made anew for each service,
    // which is how a later run tells its own entry from an old one.
    const QString device = presence.deviceId();
    EXPECT_EQ(device.size(), 40);
    EXPECT_EQ(device, device.toLower());
    EXPECT_EQ(presence.processToken().size(), 40);
    EXPECT_EQ(me->preferences.values.value(QStringLiteral("room_presence_device_v1_linux")), device);
    EXPECT_EQ(me->preferences.journal(),
              QJsonObject({ { QStringLiteral("r1"),
                              QJsonObject { { QStringLiteral("uid"), alice },
                                            { QStringLiteral("token"), presence.processToken() } } } }));

    const QVariantMap room = roomOf(QStringLiteral("r1"));
    // The joining user goes to the end of the list, so the order that decides host succession is
    // kept.
    EXPECT_EQ(room.value(QStringLiteral("members")).toStringList(),
              QStringList({ QStringLiteral("host"), alice }));
    EXPECT_EQ(room.value(QStringLiteral("presenceVersion")), QVariant::fromValue(qint64(1)));
    // Exact equality holds because the test clock stands still during the join and starts from a
    // time cut to microseconds.
    EXPECT_EQ(room.value(QStringLiteral("updatedAt")), timestampValue(me->clock.current));
    EXPECT_EQ(room.value(QStringLiteral("presenceDevices")),
              QVariant(QVariantMap {
                  { device,
                    QVariantMap { { QStringLiteral("uid"), alice },
                                  { QStringLiteral("token"), presence.processToken() },
                                  { QStringLiteral("platform"), QStringLiteral("linux") },
                                  { QStringLiteral("lastSeenAt"), timestampValue(me->clock.current) } } } }));

    // A second join rewrites this device's entry; the user is not added twice.
    me->clock.advance(10);
    await(presence.join(QStringLiteral("r1"), alice));
    EXPECT_EQ(membersOf(QStringLiteral("r1")), QStringList({ QStringLiteral("host"), alice }));
    EXPECT_EQ(devicesOf(QStringLiteral("r1")).value(device).toMap().value(QStringLiteral("lastSeenAt")),
              timestampValue(me->clock.current));
}

TEST_F(ServiceTest, JoinRefusals)
{
    struct Case {
        const char *name;
        QStringList members;
        QVariantMap extra;
        const char *failure; // "" when the join lands
    };
    const QString x = QStringLiteral("x"), y = QStringLiteral("y");
    // With x and y in the room and a limit of 2, alice would be the third and is refused. In the
    // third row there are already three, but she is one of them, so the limit does not apply to
    // her.
    const Case cases[] = {
        { "banned",
          { x },
          { { QStringLiteral("bannedUsers"), QStringList { alice } } },
          "Room access denied" },
        { "full, not a member",
          { x, y },
          { { QStringLiteral("maxMembers"), qint64(2) } },
          "The room is full" },
        { "a member over the limit comes back",
          { x, y, alice },
          { { QStringLiteral("maxMembers"), qint64(2) } },
          "" },
        { "maxMembers 0 sets no limit", { x, y }, { { QStringLiteral("maxMembers"), qint64(0) } }, "" },
        { "no maxMembers sets no limit", { x, y }, {}, "" },
        // Room settings always store a whole number; anything else reads as no limit, as every reader of
        // the room takes it.
        { "a limit that is no number sets no limit",
          { x, y },
          { { QStringLiteral("maxMembers"), QStringLiteral("1") } },
          "" },
    };
    RoomPresenceService &presence = me->service();
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A room of its own for each row, since a join that lands makes alice a member.
        const QString room = QStringLiteral("room%1").arg(++n);
        makeRoom(room, c.members, c.extra);
        // Any write to the room would move its updateTime, so an equal value shows that the
        // refusal came before a write.
        const QString before = server.updateTime(roomPath(room));
        EXPECT_EQ(failureOf(presence.join(room, alice)), QString::fromLatin1(c.failure));
        if (*c.failure) {
            EXPECT_EQ(server.updateTime(roomPath(room)), before);
        } else {
            EXPECT_TRUE(membersOf(room).contains(alice));
            EXPECT_TRUE(devicesOf(room).contains(presence.deviceId()));
        }
    }
    EXPECT_EQ(failureOf(presence.join(QStringLiteral("gone"), alice)),
              QStringLiteral("The room no longer exists"));
    EXPECT_FALSE(server.fields(roomPath(QStringLiteral("gone")))) << "the join made no room";
}

TEST_F(ServiceTest, RoomsWithoutPresenceTouchNothing)
{
    RoomPresenceService &presence = me->service();
    // For these ids a join ends without a failure and a leave answers false, both without loading
    // or sending anything.
    for (const QString &room : { QStringLiteral("dm_a_b"), QStringLiteral("main"), QStringLiteral("note") }) {
        SCOPED_TRACE(room.toStdString());
        await(presence.join(room, alice));
        EXPECT_FALSE(await(presence.leave(room, alice)));
    }
    EXPECT_TRUE(me->network.requests.isEmpty());
    EXPECT_TRUE(me->preferences.writes.isEmpty()) << "nothing was even loaded";
    // The identity is loaded by the first call that needs it, not by the constructor, and these
    // calls never got that far.
    EXPECT_TRUE(presence.deviceId().isEmpty());
}

// The journal entry is written before the cloud write: when it cannot be written, nothing is sent.
TEST_F(ServiceTest, RefusedJournalWriteStopsTheJoinBeforeTheCloud)
{
    makeRoom(QStringLiteral("r1"), { QStringLiteral("host") });
    // Only the journal key is refused. The device identity can still be stored, so the failure
    // comes from the journal step.
    me->preferences.refused.insert(RoomPresenceService::journalKey());
    EXPECT_EQ(failureOf(me->service().join(QStringLiteral("r1"), alice)),
              QStringLiteral("Presence recovery journal could not be saved"));
    // Not even the read of the room went out.
    EXPECT_TRUE(sent(*me).isEmpty());
    EXPECT_TRUE(devicesOf(QStringLiteral("r1")).isEmpty());
}

TEST_F(ServiceTest, RefusedDeviceIdentityLeavesTheServiceUnusable)
{
    makeRoom(QStringLiteral("r1"), { QStringLiteral("host") });
    me->preferences.refused.insert(RoomPresenceService::deviceKey());
    RoomPresenceService &presence = me->service();
    EXPECT_EQ(failureOf(presence.join(QStringLiteral("r1"), alice)),
              QStringLiteral("Device identity could not be saved"));
    me->preferences.refused.clear();
    // Storing would work again by now, but the same service object keeps its first outcome: an id
    // that was not saved would differ after a restart and leave entries no later run could claim.
    EXPECT_EQ(failureOf(presence.join(QStringLiteral("r1"), alice)),
              QStringLiteral("Device identity could not be saved"));
    EXPECT_EQ(failureOf(presence.beginUser(alice)), QStringLiteral("Device identity could not be saved"));
    EXPECT_TRUE(sent(*me).isEmpty());
}

TEST_F(ServiceTest, LeaveReleasesAndTheLastOneOutDeletesTheRoom)
{
    makeRoom(QStringLiteral("shared"), { QStringLiteral("host") });
    makeRoom(QStringLiteral("mine"), { alice });
    RoomPresenceService &presence = me->service();
    await(presence.join(QStringLiteral("shared"), alice));
    await(presence.join(QStringLiteral("mine"), alice));

    EXPECT_TRUE(await(presence.leave(QStringLiteral("shared"), alice)));
    // "host" has no device, yet counts as a remaining member, so this room stays while "mine" is
    // deleted.
    EXPECT_EQ(membersOf(QStringLiteral("shared")), QStringList { QStringLiteral("host") });
    EXPECT_TRUE(devicesOf(QStringLiteral("shared")).isEmpty());

    EXPECT_TRUE(await(presence.leave(QStringLiteral("mine"), alice)));
    EXPECT_FALSE(server.fields(roomPath(QStringLiteral("mine"))));
    EXPECT_TRUE(me->preferences.journal().isEmpty());

    // Nothing of this user is journaled any more: a second leave releases nothing.
    me->network.requests.clear();
    // The answer comes from the journal alone, without asking the server.
    EXPECT_FALSE(await(presence.leave(QStringLiteral("shared"), alice)));
    EXPECT_TRUE(sent(*me).isEmpty());
}

// A release that fails keeps the journal entry; the heartbeat's pending pass releases it later.
TEST_F(ServiceTest, JournalClearedOnlyAfterASuccessfulRelease)
{
    makeRoom(QStringLiteral("r1"), { QStringLiteral("host") });
    RoomPresenceService &presence = me->service();
    await(presence.join(QStringLiteral("r1"), alice));
    server.stop();
    // The text comes from the network layer and is left open; what counts is that the caller
    // learns of the failure.
    EXPECT_FALSE(failureOf(presence.leave(QStringLiteral("r1"), alice)).isEmpty());
    EXPECT_TRUE(me->preferences.journal().contains(QLatin1String("r1")));

    ASSERT_TRUE(server.start());
    // Nobody calls leave again: the tick finds the journal entry by itself and completes the
    // release.
    me->clock.fire();
    EXPECT_TRUE(me->preferences.journal().isEmpty());
    EXPECT_EQ(membersOf(QStringLiteral("r1")), QStringList { QStringLiteral("host") });
    EXPECT_TRUE(devicesOf(QStringLiteral("r1")).isEmpty());
}

// Host succession copies the new host's nickname and picture into the room with the new hostUid.
TEST_F(ServiceTest, SuccessionWritesTheNewHostsProfile)
{
    Device &other = device(QStringLiteral("bob"));
    const QString bob = uid(QStringLiteral("bob"));
    server.put(QStringLiteral("users/") + bob,
               { { QStringLiteral("nickname"), QStringLiteral("밥") },
                 { QStringLiteral("profileImageUrl"), QStringLiteral("https://img/b") } });
    makeRoom(QStringLiteral("r1"), { alice, bob },
             { { QStringLiteral("hostNickname"), QStringLiteral("앨리스") } });
    await(me->service().join(QStringLiteral("r1"), alice));
    await(other.service().join(QStringLiteral("r1"), bob));

    // It is the leaving device that writes the successor's profile into the room; bob's own
    // service makes no call here.
    EXPECT_TRUE(await(me->service().leave(QStringLiteral("r1"), alice)));
    const QVariantMap room = roomOf(QStringLiteral("r1"));
    EXPECT_EQ(room.value(QStringLiteral("hostUid")), QVariant(bob));
    EXPECT_EQ(room.value(QStringLiteral("hostNickname")), QVariant(QStringLiteral("밥")));
    EXPECT_EQ(room.value(QStringLiteral("hostAvatarUrl")), QVariant(QStringLiteral("https://img/b")));
    EXPECT_EQ(room.value(QStringLiteral("members")).toStringList(), QStringList { bob });
}

// Actions of one room run one at a time in call order; a failing one does not hold up the next.
TEST_F(ServiceTest, OneRoomsActionsRunInCallOrder)
{
    makeRoom(QStringLiteral("r1"), { QStringLiteral("host") },
             { { QStringLiteral("bannedUsers"), QStringList { QStringLiteral("banned") } } });
    RoomPresenceService &presence = me->service();
    // Beginning both users first gets their loading and recovery out of the way, so the request
    // log below holds nothing but the three room actions.
    await(presence.beginUser(alice));
    await(presence.beginUser(QStringLiteral("banned")));
    me->network.requests.clear();

    QStringList done;
    // The task and the name are taken by value so that they live in the coroutine's frame. The
    // reference to `done` lives in the lambda object, so `track` has to outlive the tasks it
    // returns.
    auto track = [&done](QCoro::Task<void> task, QString name) -> QCoro::Task<void> {
        try {
            co_await std::move(task);
            done << name;
        } catch (const std::exception &e) {
            done << name + QStringLiteral(": ") + QString::fromStdString(e.what());
        }
    };
    // A QCoro task starts running when it is called, so all three actions are under way before the
    // first await below. The order of the calls, not of the awaits, is what is tested.
    auto refused
        = track(presence.join(QStringLiteral("r1"), QStringLiteral("banned")), QStringLiteral("banned join"));
    auto joined = track(presence.join(QStringLiteral("r1"), alice), QStringLiteral("join"));
    // The inner lambda captures nothing and takes its arguments as parameters, since the lambda
    // object is gone while its coroutine still runs. It turns a false answer into an exception
    // because track handles tasks without a result.
    auto left = track(
        [](RoomPresenceService &p, QString room, QString uid) -> QCoro::Task<void> {
            const QCoro::Task<bool> leaving = p.leave(room, uid);
            if (!co_await leaving)
                throw StateError(QStringLiteral("not released"));
        }(presence, QStringLiteral("r1"), alice),
        QStringLiteral("leave"));
    await(std::move(refused));
    await(std::move(joined));
    await(std::move(left));

    EXPECT_EQ(done,
              QStringList({ QStringLiteral("banned join: Room access denied"), QStringLiteral("join"),
                            QStringLiteral("leave") }));
    // The refused join costs one read and no commit. The join and the leave take a read and a
    // commit each, and none of them overlap.
    EXPECT_EQ(sent(*me),
              QStringList({ QStringLiteral("GET chatRooms/r1"), QStringLiteral("GET chatRooms/r1"),
                            QStringLiteral("POST :commit"), QStringLiteral("GET chatRooms/r1"),
                            QStringLiteral("POST :commit") }));
    EXPECT_TRUE(devicesOf(QStringLiteral("r1")).isEmpty());
}

// A process that ended without leaving: the next process's first join of that user releases the old
// registration first, once per process.
TEST_F(ServiceTest, FirstJoinReleasesEarlierRunsOncePerProcess)
{
    makeRoom(QStringLiteral("r1"), { QStringLiteral("host") });
    makeRoom(QStringLiteral("r2"), { QStringLiteral("host") });
    // A copy, since restart destroys the service it came from.
    const QString oldToken = me->service().processToken();
    await(me->service().join(QStringLiteral("r1"), alice));

    // The old service is dropped without a leave: its entry stays in the room and its journal
    // stays in the preferences.
    RoomPresenceService &next = me->restart();
    EXPECT_NE(next.processToken(), oldToken);
    me->network.requests.clear();
    await(next.join(QStringLiteral("r2"), alice));
    // The join is for r2, yet r1 is released first, because the recovery goes by user and not by
    // room. It has to use the token from the journal: a release with the new process's token would
    // not match the entry and change nothing.
    EXPECT_EQ(sent(*me),
              QStringList({ QStringLiteral("GET chatRooms/r1"), QStringLiteral("POST :commit"),
                            QStringLiteral("GET chatRooms/r2"), QStringLiteral("POST :commit") }));
    EXPECT_TRUE(devicesOf(QStringLiteral("r1")).isEmpty());
    EXPECT_EQ(membersOf(QStringLiteral("r1")), QStringList { QStringLiteral("host") });
    EXPECT_EQ(me->preferences.journal().keys(), QStringList { QStringLiteral("r2") });

    // Later calls in this process await the same recovery: nothing is sent again.
    me->network.requests.clear();
    await(next.beginUser(alice));
    await(next.join(QStringLiteral("r2"), alice));
    EXPECT_EQ(sent(*me), QStringList({ QStringLiteral("GET chatRooms/r2"), QStringLiteral("POST :commit") }));
}

TEST_F(ServiceTest, LeaveAllWaitsForQueuedWorkAndBlocksJoins)
{
    makeRoom(QStringLiteral("r1"), { QStringLiteral("host") });
    makeRoom(QStringLiteral("r2"), { QStringLiteral("host") });
    RoomPresenceService &presence = me->service();
    await(presence.join(QStringLiteral("r1"), alice));

    // A join still queued when leaveAll starts is finished first, then left as well.
    auto pending = presence.join(QStringLiteral("r2"), alice);
    await(presence.leaveAll(alice));
    // Awaited only after leaveAll, which had to wait for this join by itself. If it had not, the
    // r2 entry would have been written after the sign-out.
    await(std::move(pending));
    EXPECT_TRUE(devicesOf(QStringLiteral("r1")).isEmpty());
    EXPECT_TRUE(devicesOf(QStringLiteral("r2")).isEmpty());
    EXPECT_TRUE(me->preferences.journal().isEmpty());

    // The block outlasts leaveAll itself and is lifted by the next beginUser.
    EXPECT_EQ(failureOf(presence.join(QStringLiteral("r1"), alice)),
              QStringLiteral("This device is signing out"));
    EXPECT_TRUE(devicesOf(QStringLiteral("r1")).isEmpty());

    await(presence.beginUser(alice));
    await(presence.join(QStringLiteral("r1"), alice));
    EXPECT_TRUE(devicesOf(QStringLiteral("r1")).contains(presence.deviceId()));
}

TEST_F(ServiceTest, HeartbeatRefreshesOnlyItsOwnEntry)
{
    makeRoom(QStringLiteral("r1"), { QStringLiteral("host") });
    RoomPresenceService &presence = me->service();
    await(presence.join(QStringLiteral("r1"), alice));
    EXPECT_EQ(me->clock.tickInterval, 45000);
    const QString device = presence.deviceId();
    const QVariantMap joined = devicesOf(QStringLiteral("r1")).value(device).toMap();

    me->clock.advance(45);
    me->clock.fire();
    QVariantMap refreshed = devicesOf(QStringLiteral("r1")).value(device).toMap();
    EXPECT_EQ(refreshed.value(QStringLiteral("lastSeenAt")), timestampValue(me->clock.current));
    // With the old time put back, one comparison covers all the other keys.
    refreshed.insert(QStringLiteral("lastSeenAt"), joined.value(QStringLiteral("lastSeenAt")));
    EXPECT_EQ(refreshed, joined) << "only lastSeenAt changes";

    // Kicked (entry gone) or taken over by another process (other token): nothing is written, and the
    // room stays active, so a restored entry is refreshed again.
    struct Case {
        const char *name;
        QVariantMap devices;
    };
    QVariantMap foreign = joined;
    foreign.insert(QStringLiteral("token"), QStringLiteral("another-process"));
    const Case cases[] = { { "entry removed", {} }, { "another token", { { device, foreign } } } };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.put(roomPath(QStringLiteral("r1")), { { QStringLiteral("presenceDevices"), c.devices } });
        const QString before = server.updateTime(roomPath(QStringLiteral("r1")));
        // The clock moves on, so a refresh would have had a new time to write.
        me->clock.advance(45);
        me->clock.fire();
        EXPECT_EQ(server.updateTime(roomPath(QStringLiteral("r1"))), before);
    }
    server.put(roomPath(QStringLiteral("r1")),
               { { QStringLiteral("presenceDevices"), QVariantMap { { device, joined } } } });
    me->clock.advance(45);
    me->clock.fire();
    EXPECT_EQ(devicesOf(QStringLiteral("r1")).value(device).toMap().value(QStringLiteral("lastSeenAt")),
              timestampValue(me->clock.current));

    // Signing out stops the user's heartbeats.
    await(presence.leaveAll(alice));
    // leaveAll sent requests of its own. The tick is still set on the clock and runs, but finds no
    // room left to refresh.
    me->network.requests.clear();
    me->clock.fire();
    EXPECT_TRUE(sent(*me).isEmpty());
}

// A failed join leaves its journal entry; the next tick removes it without writing to the room.
TEST_F(ServiceTest, TickClearsAFailedJoinWithoutAWrite)
{
    makeRoom(QStringLiteral("full"), { QStringLiteral("x") },
             { { QStringLiteral("maxMembers"), qint64(1) } });
    RoomPresenceService &presence = me->service();
    EXPECT_EQ(failureOf(presence.join(QStringLiteral("full"), alice)), QStringLiteral("The room is full"));
    // The entry was written before the room was read, so a refusal by the room leaves it behind.
    EXPECT_TRUE(me->preferences.journal().contains(QLatin1String("full")));
    const QString before = server.updateTime(roomPath(QStringLiteral("full")));
    me->clock.fire();
    EXPECT_TRUE(me->preferences.journal().isEmpty());
    // The release finds no entry of this device in the room, which the policy reports as
    // unchanged; the journal entry can go without a commit.
    EXPECT_EQ(server.updateTime(roomPath(QStringLiteral("full"))), before);
}

// The journal as a load finds it: "main" and "note" are dropped, an unreadable part ends the reading but
// keeps what came before it.
TEST_F(ServiceTest, JournalLoadDropsPseudoRoomsAndSurvivesFaults)
{
    struct Case {
        const char *name;
        const char *stored;
        QStringList kept;
    };
    // In the second row a1 is read, b2 is a number and ends the reading, and c3 is never reached.
    // The keys ascend in the text, so reading in text order or in key order gives the same result.
    const Case cases[] = {
        { "pseudo rooms dropped",
          R"({"main":{"uid":"a","token":"t"},"note":{"uid":"a","token":"t"},"r1":{"uid":"a","token":"t"}})",
          { QStringLiteral("r1") } },
        { "a bad entry ends the reading",
          R"({"a1":{"uid":"a","token":"t"},"b2":5,"c3":{"uid":"a","token":"t"}})",
          { QStringLiteral("a1") } },
        { "not JSON", "{{{", {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        me->preferences.values.insert(RoomPresenceService::journalKey(), QString::fromLatin1(c.stored));
        // The stored entries belong to user "a". Beginning another user loads the journal without
        // releasing them, which leaves them for the tick below.
        await(me->restart().beginUser(QStringLiteral("nobody")));
        // This reads the stored text and not the service's memory, so the dropped rooms must also
        // have been written out of the store.
        EXPECT_FALSE(me->preferences.journal().contains(QLatin1String("main")));
        EXPECT_FALSE(me->preferences.journal().contains(QLatin1String("note")));
        // What survived the load is what the pending-release pass works on.
        me->network.requests.clear();
        // No such room exists on the server, so each pending release shows up as a single read,
        // and the room ids can be taken from the request log.
        me->clock.fire();
        QStringList pending;
        for (const QString &r : sent(*me))
            pending << r.section(u'/', 1);
        EXPECT_EQ(pending, c.kept);
    }
}

// Two devices join one room at the same moment: both land, no entry is lost.
TEST_F(ServiceTest, TwoDevicesRacingBothLand)
{
    Device &other = device(QStringLiteral("bob"));
    const QString bob = uid(QStringLiteral("bob"));
    makeRoom(QStringLiteral("r1"), { QStringLiteral("host") });
    // Both leave at the end of a round, which returns the room to its first state for the next
    // one.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Both joins are started before either is awaited, so their reads and writes can cross.
        auto a = me->service().join(QStringLiteral("r1"), alice);
        auto b = other.service().join(QStringLiteral("r1"), bob);
        await(std::move(a));
        await(std::move(b));
        const QVariantMap devices = devicesOf(QStringLiteral("r1"));
        EXPECT_TRUE(devices.contains(me->service().deviceId()));
        EXPECT_TRUE(devices.contains(other.service().deviceId()));
        // Which join lands first is open, so the lists are compared sorted.
        QStringList members = membersOf(QStringLiteral("r1"));
        members.sort();
        QStringList expected { QStringLiteral("host"), alice, bob };
        expected.sort();
        EXPECT_EQ(members, expected);
        auto la = me->service().leave(QStringLiteral("r1"), alice);
        auto lb = other.service().leave(QStringLiteral("r1"), bob);
        EXPECT_TRUE(await(std::move(la)));
        EXPECT_TRUE(await(std::move(lb)));
        EXPECT_TRUE(devicesOf(QStringLiteral("r1")).isEmpty());
        EXPECT_EQ(membersOf(QStringLiteral("r1")), QStringList { QStringLiteral("host") });
    }
}

// The hub's presence: refusals reach the hub's join, a leave releases, a failed release reaches the hub's
// leave (which logs it) while the journal keeps the room for the next tick.
TEST_F(ServiceTest, TheHubsPresenceIsTheService)
{
    makeRoom(QStringLiteral("open"), { QStringLiteral("host") });
    makeRoom(QStringLiteral("full"), { QStringLiteral("x") },
             { { QStringLiteral("maxMembers"), qint64(1) } });
    HubRoomPresence adapter(me->service());
    // The calls go through the interface the hub holds, not through the adapter's own type.
    quillmere::app::hub::RoomPresence &presence = adapter;

    EXPECT_EQ(failureOf(presence.join(QStringLiteral("full"), alice)), QStringLiteral("The room is full"));
    await(presence.join(QStringLiteral("open"), alice));
    EXPECT_TRUE(devicesOf(QStringLiteral("open")).contains(me->service().deviceId()));
    await(presence.leave(QStringLiteral("open"), alice));
    EXPECT_TRUE(devicesOf(QStringLiteral("open")).isEmpty());

    await(presence.join(QStringLiteral("open"), alice));
    server.stop();
    EXPECT_FALSE(failureOf(presence.leave(QStringLiteral("open"), alice)).isEmpty());
    ASSERT_TRUE(server.start());
    me->clock.fire();
    EXPECT_TRUE(devicesOf(QStringLiteral("open")).isEmpty());
    EXPECT_TRUE(me->preferences.journal().isEmpty());
}

// The rules refuse an entry write made on a read the room has moved on from (here the host banned the
// user in between): the run tries again at once with a conditional write, which sees the ban.
TEST_F(ServiceTest, RefusedEntryWriteIsDecidedAgainOnTheRoomAsItStands)
{
    const QString hostUid = QStringLiteral("host");
    makeRoom(QStringLiteral("r1"), { hostUid });
    const QString before = server.updateTime(roomPath(QStringLiteral("r1")));
    QList<bool> entryWrites;
    const QString path = roomPath(QStringLiteral("r1"));
    // The body runs once per attempt. The first attempt reads a room without a ban, lets the ban
    // happen, and queues an entry write that the server refuses at commit. The second reads the
    // room again, finds alice banned and throws before it queues a write; that error ends the run
    // and reaches the caller.
    const QString failure
        = failureOf(PresenceTransaction::run(me->cloud(), [&](RestTransaction &t) -> QCoro::Task<void> {
              const PresenceSnapshot s = co_await t.get(path);
              entryWrites << t.entryWritesAllowed();
              if (s.data().value(QStringLiteral("bannedUsers")).toStringList().contains(alice))
                  throw StateError(QStringLiteral("Room access denied"));
              // Placed between the read and the commit, so the decision just taken is already out
              // of date when it is sent.
              makeRoom(QStringLiteral("r1"), { hostUid },
                       { { QStringLiteral("bannedUsers"), QStringList { alice } } });
              t.updateEntry(
                  path,
                  EntryWrite { QStringLiteral("presenceDevices"),
                               QStringLiteral("d1"),
                               QVariant(QVariantMap { { QStringLiteral("uid"), alice },
                                                      { QStringLiteral("token"), QStringLiteral("t") } }),
                               {},
                               { { QStringLiteral("members"), { alice } } },
                               {} });
          }));
    EXPECT_EQ(failure, QStringLiteral("Room access denied"));
    EXPECT_EQ(entryWrites, QList<bool>({ true, false }));
    EXPECT_TRUE(me->clock.sleeps.isEmpty()) << "the second attempt does not wait";
    // The change is the ban itself; the checks below show that no entry or member came with it.
    EXPECT_NE(server.updateTime(path), before);
    EXPECT_EQ(membersOf(QStringLiteral("r1")), QStringList { hostUid });
    EXPECT_TRUE(devicesOf(QStringLiteral("r1")).isEmpty());
}

// Twenty devices join and leave one room as fast as they can for a few seconds: every join and leave
// lands, and the room ends up with exactly the devices (and users) still joined.
TEST_F(ServiceTest, TwentyDevicesChurningOneRoomAllLand)
{
    constexpr int kDevices = 20;
    constexpr qint64 kChurnMs = 3000;
    makeRoom(QStringLiteral("busy"), { QStringLiteral("host") });
    struct Client {
        Device *device;
        QString uid;
        bool endsJoined;
    };
    std::vector<Client> clients;
    for (int i = 0; i < kDevices; ++i) {
        Device &d = device(QStringLiteral("churn%1").arg(i));
        // Numbers 0, 3, 6 and so on to 18 end joined: 7 clients stay and 13 leave.
        clients.push_back({ &d, uid(QStringLiteral("churn%1").arg(i)), i % 3 == 0 });
        // Loading and recovery are done up front, so the churn consists of joins and leaves alone.
        await(d.service().beginUser(clients.back().uid));
    }
    QElapsedTimer clock;
    clock.start();
    // Shared by all clients without a lock: they are coroutines on the test's one thread and
    // change over only at a co_await.
    int operations = 0;
    QStringList failures;
    // The client is passed by value because the coroutine outlives the call; what is captured by
    // reference must last until all tasks are awaited.
    auto churn = [&](Client c) -> QCoro::Task<void> {
        const QString room = QStringLiteral("busy");
        for (;;) {
            try {
                co_await c.device->service().join(room, c.uid);
                ++operations;
            } catch (const std::exception &e) {
                failures << QStringLiteral("join: ") + QString::fromStdString(e.what());
            }
            // The time is checked after a join for clients that stay and after a leave for the
            // others. Each one therefore stops in the state the final check expects, and the time
            // running out in the middle of a round does not matter.
            if (c.endsJoined && clock.elapsed() >= kChurnMs)
                co_return;
            try {
                if (!co_await c.device->service().leave(room, c.uid))
                    failures << QStringLiteral("leave released nothing");
                ++operations;
            } catch (const std::exception &e) {
                failures << QStringLiteral("leave: ") + QString::fromStdString(e.what());
            }
            if (!c.endsJoined && clock.elapsed() >= kChurnMs)
                co_return;
        }
    };
    std::vector<QCoro::Task<void>> running;
    for (const Client &c : clients)
        running.push_back(churn(c));
    for (auto &task : running)
        await(std::move(task));

    EXPECT_TRUE(failures.isEmpty()) << failures.join(u'\n').toStdString();
    // One round each would give 7 joins plus 13 joins and leaves, 7 + 26 = 33 operations. More
    // than 40 shows that clients really repeated their rounds.
    EXPECT_GT(operations, 2 * kDevices);
    QStringList devices, members { QStringLiteral("host") };
    for (const Client &c : clients) {
        if (c.endsJoined) {
            devices << c.device->service().deviceId();
            members << c.uid;
        }
    }
    devices.sort();
    QStringList stored = devicesOf(QStringLiteral("busy")).keys();
    stored.sort();
    EXPECT_EQ(stored.join(u' ').toStdString(), devices.join(u' ').toStdString());
    QStringList storedMembers = membersOf(QStringLiteral("busy"));
    // Taken before the sort, which loses positions: joins append and "host" never leaves, so it
    // must still be first.
    EXPECT_EQ(storedMembers.value(0), QStringLiteral("host"));
    storedMembers.sort();
    members.sort();
    EXPECT_EQ(storedMembers.join(u' ').toStdString(), members.join(u' ').toStdString());
}
