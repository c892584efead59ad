// The messages listener of a room over a fake cloud and a clock the test moves, seen from a real hub's
// windows: the baseline, changes into frames, the waits, restarts and their throttle, stale generations.
#include "listener_fixture.h"

#include <gtest/gtest.h>

using namespace quillmere::app;
using namespace quillmere::app::testing;
using quillmere::cloud::StatusCode;

namespace {

// Both ids match a document that SetUp inserts: G under chatRooms and D under privateChats. Tests
// that loop over the two cover a group room and a one-to-one room with the same steps.
const QString G = QStringLiteral("g1");
const QString D = QStringLiteral("dm_me_other");

// Keeps the order and the repeats of the frames, so comparing the result with a list also checks
// that nothing came twice or out of turn. A frame without an id shows up as an empty string
// instead of being skipped.
QStringList idsOf(const QList<QVariantMap> &frames)
{
    QStringList ids;
    for (const QVariantMap &f : frames)
        ids << f.value(QStringLiteral("id")).toString();
    return ids;
}

class Listeners : public ListenerFixture {
protected:
    void SetUp() override
    {
        ListenerFixture::SetUp();
        // The two kinds of room keep their participants under different fields, "members" for a
        // group and "users" for a one-to-one room. Both list "me", the uid the windows here join
        // with, and "other".
        services->documents.insert(QStringLiteral("chatRooms/g1"),
                                   { { QStringLiteral("members"), QStringList { "me", "other" } } });
        services->documents.insert(QStringLiteral("privateChats/") + D,
                                   { { QStringLiteral("users"), QStringList { "me", "other" } } });
    }
};

TEST_F(Listeners, TheFirstServerSnapshotIsTheBaselineAndLaterAddsAreDelivered)
{
    for (const QString &room : { G, D }) {
        SCOPED_TRACE(room.toStdString());
        // The join is sent by hand because the test has to act while it is still waiting; the
        // join() helper of the other tests takes the baseline messages itself.
        Peer &peer = connect();
        peer.send({ { QStringLiteral("type"), QStringLiteral("join") },
                    { QStringLiteral("roomId"), room },
                    { QStringLiteral("uid"), QStringLiteral("me") } });
        // The listener has to be live before a snapshot is delivered to the room, and the join
        // frame reaches the hub only through the event loop, hence the spin.
        ASSERT_TRUE(spinUntil([&] { return feeds.live(feeds.messageListeners, room) == 1; }));
        // A snapshot of the cache comes first: it is not the baseline and the join keeps waiting.
        feeds.deliverMessages(room, initial(true, { message("cached") }));
        // Flushed before the check for absence, so that a theme frame already on its way would be
        // caught instead of arriving after the check.
        flush(peer);
        EXPECT_TRUE(framesOf(peer, QStringLiteral("theme")).isEmpty()) << "the join waits for the server";
        feeds.deliverMessages(room, initial(false, { message("cached"), message("old") }));
        ASSERT_FALSE(peer.waitFor(QStringLiteral("theme")).isEmpty());
        // The seen set is what later snapshots are compared with. It holds the ids of the server
        // snapshot, including "old", which the cache snapshot did not have.
        EXPECT_EQ(listeners->seenIds(room), (QSet<QString> { "cached", "old" }));

        const qsizetype from = peer.frames.size();
        // The snapshot carries the full list of three messages but only one change, the 'a'
        // (added) entry for "new". One frame is expected, so it is the change and the seen set
        // that count, not the length of the list.
        feeds.deliverMessages(room,
                              snapshot(false, { message("cached"), message("old"), message("new", 2000) },
                                       { { 'a', message("new", 2000) } }));
        const QVariantMap delivered = peer.waitFor(QStringLiteral("message"), from);
        ASSERT_FALSE(delivered.isEmpty());
        // Searches all frames since the window connected, not just those after `from`, so a
        // broadcast of "cached" or "old" at any earlier point would fail here too.
        EXPECT_EQ(idsOf(framesOf(peer, QStringLiteral("message"))), QStringList { "new" })
            << "messages of the baseline are never broadcast";
        EXPECT_EQ(delivered.value(QStringLiteral("createdAt")).toLongLong(), 2000);
        EXPECT_EQ(delivered.value(QStringLiteral("text")).toString(), QStringLiteral("text of new"));
        // The key is expected in the group room's frame and must be absent from the one-to-one
        // room's: the right side is true for g1 and false for dm_me_other.
        EXPECT_EQ(delivered.contains(QStringLiteral("_historySortKey")), room == G);
    }
}

TEST_F(Listeners, ChangesBecomeFrames)
{
    Peer &peer = join(G, { message("m1") });
    // One snapshot and the frames it must cause, in order. The steps run against one room and
    // build on each other, so moving or removing one changes what the later ones start from.
    struct Step {
        const char *name;
        QuerySnapshot snapshot;
        QStringList frames; // "type id"
    };
    // An own write the server has not confirmed: the creation time is missing and the last field
    // marks it as pending. The next document has the same id and text with time 5000 and the mark
    // cleared, so it arrives as a modification of a known message, not as a new one.
    FakeDoc pending { QStringLiteral("mine"), messageFields(QStringLiteral("hello"), std::nullopt, "me"),
                      true };
    FakeDoc confirmed { QStringLiteral("mine"), messageFields(QStringLiteral("hello"), 5000, "me"), false };
    FakeDoc deleted = message("m1");
    // A deletion here is a flag on a document that still exists, so it comes as an 'm' (modified)
    // change. The 'r' (removed) change, where the document leaves the result, is a separate step
    // with a different frame.
    deleted.fields.insert(QStringLiteral("isDeleted"), quillmere::cloud::Value::boolean(true));
    // The life of m1 runs through the table: it is in the baseline, gets flagged as deleted, is
    // removed and then added again. The last add is delivered although the baseline had the id,
    // because the removal came in between; without that step it would count as already seen.
    const QList<Step> steps = {
        { "an own pending write goes out at once",
          snapshot(false, { message("m1"), pending }, { { 'a', pending } }),
          { "message mine" } },
        { "its confirmation follows as a read update",
          snapshot(false, { message("m1"), confirmed }, { { 'm', confirmed } }),
          { "message_read_updated mine" } },
        { "a deletion",
          snapshot(false, { deleted, confirmed }, { { 'm', deleted } }),
          { "message_deleted m1", "message_read_updated m1" } },
        { "a removal", snapshot(false, { confirmed }, { { 'r', deleted } }), { "message_removed m1" } },
        { "the removed id added again is delivered again",
          snapshot(false, { message("m1"), confirmed }, { { 'a', message("m1") } }),
          { "message m1" } },
        { "a cache snapshot's changes still apply once live",
          snapshot(true, { message("m1"), confirmed, message("m2") }, { { 'a', message("m2") } }),
          { "message m2" } },
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        const qsizetype from = peer.frames.size();
        feeds.deliverMessages(G, step.snapshot);
        flush(peer);
        QStringList got;
        for (qsizetype i = from; i < peer.frames.size(); ++i) {
            const QString type = peer.frames[i].value(QStringLiteral("type")).toString();
            // Other frames, such as theme or members, may arrive in between and are left out. The
            // prefix also matches message_deleted, message_removed and message_read_updated, which
            // the steps list by name.
            if (type.startsWith(QLatin1String("message")))
                got << type + u' ' + peer.frames[i].value(QStringLiteral("id")).toString();
        }
        EXPECT_EQ(got, step.frames);
    }
    const QList<QVariantMap> messages = framesOf(peer, QStringLiteral("message"));
    ASSERT_FALSE(messages.isEmpty());
    // Index 0 is the frame of the first step, the pending write. The window learns the time only
    // from the read update that follows, which is why updates[0] below must carry 5000.
    EXPECT_TRUE(messages[0].value(QStringLiteral("createdAt")).isNull()) << "a pending write has no time yet";
    const QList<QVariantMap> updates = framesOf(peer, QStringLiteral("message_read_updated"));
    ASSERT_FALSE(updates.isEmpty());
    EXPECT_EQ(updates[0].value(QStringLiteral("createdAt")).toLongLong(), 5000);
    // The cached copies: the own write has its server time and sort key, the deleted one lost its text.
    QVariantMap mine, first;
    // If no cached message has the id, the map stays empty and both checks after the loop fail, so
    // a lost message cannot pass unnoticed.
    for (const data::ChatMessage &m : hub->roomMessages(G)) {
        if (m.id == QLatin1String("mine"))
            mine = m.toMap();
    }
    EXPECT_EQ(mine.value(QStringLiteral("createdAt")).toLongLong(), 5000);
    // The key is the time padded with zeros to 16 digits, an underscore and the id: 5000 becomes
    // 0000000000005000. The padding makes sorting by text agree with sorting by number.
    EXPECT_EQ(mine.value(QStringLiteral("_historySortKey")).toString(),
              QStringLiteral("0000000000005000_mine"));
    // Three messages were sent as "message" frames: mine, m1 and m2. Mine was still pending and m2
    // came in a cache snapshot, which leaves m1 as the one recorded delivery.
    EXPECT_EQ(records.named(QStringLiteral("message_received_sdk")).size(), 1)
        << "only m1's second delivery came from the server without pending writes";
}

TEST_F(Listeners, AJoinWithoutAServerSnapshotIsDeniedAfterFifteenSeconds)
{
    Peer &first = connect();
    first.send({ { QStringLiteral("type"), QStringLiteral("join") },
                 { QStringLiteral("roomId"), G },
                 { QStringLiteral("uid"), QStringLiteral("me") } });
    ASSERT_TRUE(spinUntil([&] { return feeds.live(feeds.messageListeners, G) == 1; }));
    // The joins start 5 s apart so that their deadlines differ: the first runs out at 15000 ms and
    // the second at 20000 ms. One deadline shared through the listener would show up as a denial
    // at the wrong moment.
    clock.advance(5000);
    // A second window waits on the same listener: no second one is made.
    Peer &second = connect();
    second.send({ { QStringLiteral("type"), QStringLiteral("join") },
                  { QStringLiteral("roomId"), G },
                  { QStringLiteral("uid"), QStringLiteral("me") } });
    // Lets the second join reach the hub before the clock moves on. Handled later, it would start
    // its 15 s later and miss the 20000 ms checked at the end.
    ManualClock::settle();
    flush(second);
    EXPECT_EQ(feeds.started(feeds.messageListeners, G), 1);
    // 5000 + 9999 = 14999 ms, one short of the first join's limit. The single millisecond that
    // follows reaches exactly 15000, so both sides of the boundary are covered.
    clock.advance(9999);
    flush(first);
    EXPECT_TRUE(framesOf(first, QStringLiteral("join_denied")).isEmpty());
    clock.advance(1);
    const QVariantMap denied = first.waitFor(QStringLiteral("join_denied"));
    EXPECT_EQ(denied.value(QStringLiteral("reason")).toString(), QStringLiteral("messages_unavailable"));
    // The listener goes with the first denial, although the second window is still waiting for its
    // own deadline.
    EXPECT_EQ(feeds.live(feeds.messageListeners, G), 0) << "the listener is removed";
    EXPECT_FALSE(listeners->hasListener(G));
    clock.advance(5000);
    EXPECT_EQ(second.waitFor(QStringLiteral("join_denied")).value(QStringLiteral("reason")).toString(),
              QStringLiteral("messages_unavailable"));
}

TEST_F(Listeners, AGroupRestartKeepsTheSeenSetSoOnlyTheGapIsDelivered)
{
    Peer &peer = join(G, { message("m1") });
    // Each listener of a room gets its own generation. The value is kept to show that the restart
    // made a new one, which is how events of the former listener can be told apart.
    const quint64 before = listeners->generation(G);
    feeds.fail(G, StatusCode::Unavailable);
    ASSERT_TRUE(spinUntil([&] { return feeds.started(feeds.messageListeners, G) == 2; }))
        << "the group room's listener restarts on its own";
    EXPECT_TRUE(networkCalls.isEmpty()) << "a group room restarts only its listener";
    EXPECT_NE(listeners->generation(G), before);
    const qsizetype from = peer.frames.size();
    // Arrives as an initial snapshot of the new listener. With an empty seen set it would be a new
    // baseline and send nothing; because m1 is still in the set, m2 and m3 stand out as the gap
    // and are sent in that order.
    feeds.deliverMessages(G, initial(false, { message("m1"), message("m2", 1500), message("m3", 1600) }));
    flush(peer);
    EXPECT_EQ(idsOf(framesOf(peer, QStringLiteral("message"), from)), (QStringList { "m2", "m3" }));
    EXPECT_EQ(records.named(QStringLiteral("message_listener_restarted")).size(), 1);
    EXPECT_EQ(records.named(QStringLiteral("message_listener_failed")).size(), 1);
}

TEST_F(Listeners, RestartsAreThrottledAndSingleFlight)
{
    join(G, { message("m1") });
    // Restarts the room and gives the restart the server snapshot it waits for. The zero timer is
    // set before the co_await, because the coroutine is suspended there and cannot deliver
    // anything itself; the timer fires once waitFor runs the event loop.
    const auto restartWithBaseline = [this] {
        QCoro::waitFor([](hub::RoomListenerService &l, FakeFeeds &f) -> QCoro::Task<void> {
            auto restart = l.restartRoom(G);
            QTimer::singleShot(0, [&f] { f.deliverMessages(G, initial(false, { message("m1") })); });
            co_await std::move(restart);
        }(*listeners, feeds));
    };
    // The first failure restarts; while that restart runs, further requests join it or do nothing.
    feeds.fail(G, StatusCode::Unavailable);
    EXPECT_EQ(feeds.started(feeds.messageListeners, G), 2);
    bool joined = false;
    // Started without being awaited, so it stays suspended while the test goes on. The lambda
    // captures nothing and takes references as parameters: the closure is a temporary that is gone
    // after this statement, while the parameters live in the coroutine's frame.
    [](hub::RoomListenerService &l, bool &done) -> QCoro::Task<void> {
        co_await l.restartRoom(G);
        done = true;
    }(*listeners, joined);
    // This wait ends although no snapshot has been delivered yet, so retryRoom returns at once
    // instead of waiting for the running restart. Were it to join the restart, the test would hang
    // here.
    QCoro::waitFor(listeners->retryRoom(G));
    ManualClock::settle();
    EXPECT_EQ(feeds.started(feeds.messageListeners, G), 2) << "single flight";
    // The baseline ends the running restart, and with it the wait of the request that joined it.
    feeds.deliverMessages(G, initial(false, { message("m1") }));
    EXPECT_TRUE(spinUntil([&] { return joined; })) << "the second request shared the running restart";

    struct Step {
        const char *name;
        // Added to the clock after the previous step, so the times add up: 10000, then 29999, then
        // 30000 ms since the restart made by the first failure. The restarts requested by the test
        // in between do not move that starting point, or the third step would still be throttled.
        qint64 advanceMs;
        int restarts; // listeners the failure started
    };
    const Step steps[] = {
        { "a failure 10 s after the last start does not restart", 10000, 0 },
        { "one 29.999 s after it does not either", 19999, 0 },
        { "one 30 s after it does", 1, 1 },
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        clock.advance(step.advanceMs);
        const int before = feeds.started(feeds.messageListeners, G);
        feeds.fail(G, StatusCode::Unavailable);
        EXPECT_EQ(feeds.started(feeds.messageListeners, G) - before, step.restarts);
        // Each step needs a listener that can fail. A throttled failure leaves the room without
        // one, so it is rebuilt by hand; after a real restart only the baseline is due, and
        // delivering it ends that restart before the next failure.
        if (step.restarts)
            feeds.deliverMessages(G, initial(false, { message("m1") }));
        else
            restartWithBaseline(); // an unthrottled restart (as the restore makes) for the next step
    }
    EXPECT_TRUE(networkCalls.isEmpty());
}

TEST_F(Listeners, EventsOfAReplacedListenerAreStale)
{
    Peer &peer = join(G, { message("m1") });
    // Copies the callback of the first listener before the restart replaces it. Calling the copy
    // afterwards plays the part of an event that was already on its way when its listener was
    // dropped.
    const auto oldListener = feeds.messageListeners[G][0].query;
    QCoro::waitFor([](hub::RoomListenerService &l, FakeFeeds &f) -> QCoro::Task<void> {
        auto restart = l.restartRoom(G);
        QTimer::singleShot(0, [&f] { f.deliverMessages(G, initial(false, { message("m1") })); });
        const bool ok = co_await std::move(restart);
        // EXPECT and not ASSERT, since a fatal assertion contains a plain return, which a
        // coroutine does not allow.
        EXPECT_TRUE(ok);
    }(*listeners, feeds));
    const qsizetype from = peer.frames.size();
    // First a late change, then a late error, both through the replaced listener. The change must
    // reach no window, and the error must not be recorded as a failure or drop the healthy
    // listener that took over.
    oldListener(snapshot(false, { message("m1"), message("late") }, { { 'a', message("late") } }), nullptr);
    const quillmere::cloud::FirestoreError error(StatusCode::Unavailable, QStringLiteral("late"));
    oldListener(QuerySnapshot {}, &error);
    flush(peer);
    EXPECT_TRUE(framesOf(peer, QStringLiteral("message"), from).isEmpty());
    EXPECT_TRUE(records.named(QStringLiteral("message_listener_failed")).isEmpty());
    EXPECT_TRUE(listeners->hasListener(G));
    const auto changes = records.named(QStringLiteral("message_watch_change"));
    ASSERT_FALSE(changes.isEmpty());
    // The late change is not dropped silently: it leaves a record whose disposition tells why it
    // was ignored.
    EXPECT_EQ(changes.last().value(QStringLiteral("disposition")).toString(),
              QStringLiteral("stale_listener"));
}

TEST_F(Listeners, ARestartOverAValidBaselineWaitsFortyFiveSecondsMoreAndKeepsItsListener)
{
    Peer &peer = join(G, { message("m1") });
    bool finished = false;
    // Starts as true, so the check for false further down can only pass if the coroutine has
    // really stored its result.
    bool ok = true;
    [](hub::RoomListenerService &l, bool &done, bool &result) -> QCoro::Task<void> {
        result = co_await l.restartRoom(G);
        done = true;
    }(*listeners, finished, ok);
    ManualClock::settle();
    ASSERT_EQ(feeds.started(feeds.messageListeners, G), 2);
    // The first 15 s, which end a first join with a denial, only produce a record here, because
    // the room already had a valid baseline. Another 45 s follow, and the restart gives up after
    // 60 s in all.
    clock.advance(15000);
    EXPECT_EQ(records.named(QStringLiteral("message_listener_waiting_for_server")).size(), 1);
    EXPECT_FALSE(finished);
    clock.advance(45000);
    ASSERT_TRUE(finished);
    EXPECT_FALSE(ok) << "the restart counts as failed";
    EXPECT_EQ(records.named(QStringLiteral("message_listener_retained_waiting_for_server")).size(), 1);
    EXPECT_EQ(feeds.live(feeds.messageListeners, G), 1) << "the listener stays in place";
    EXPECT_EQ(records.named(QStringLiteral("listener_restore_failed")).size(), 1);
    // It can still take its baseline and deliver the gap.
    const qsizetype from = peer.frames.size();
    // The seen set still holds m1 from the first baseline, so the late snapshot counts as a
    // resumed listener and only m2 is sent.
    feeds.deliverMessages(G, initial(false, { message("m1"), message("m2") }));
    flush(peer);
    EXPECT_EQ(records.named(QStringLiteral("message_listener_server_resumed")).size(), 1);
    EXPECT_EQ(idsOf(framesOf(peer, QStringLiteral("message"), from)), QStringList { "m2" });
}

// An error after the baseline must never leave the room on a dead listener: the next join builds a new
// one, for a group room (whose own restart is throttled here) and a one-to-one room (no restart) alike.
TEST_F(Listeners, AnErrorAfterTheBaselineNeverLeavesALaterJoinOnADeadListener)
{
    for (const QString &room : { G, D }) {
        SCOPED_TRACE(room.toStdString());
        Peer &first = join(room, { message("m1") });
        first.socket.close();
        ASSERT_TRUE(first.waitClosed());
        ManualClock::settle();
        // The rooms differ once their last window closes: the group room loses its listener, the
        // one-to-one room keeps it. Without a new window there would be no listener in the group
        // room to fail.
        if (room == G) {
            // Released when its last window closed; a new window starts over. Keep one window open instead.
            Peer &keep = join(room, { message("m1") });
            Q_UNUSED(keep);
        }
        // A permanent error: neither a restart nor a recovery follows.
        feeds.fail(room, StatusCode::PermissionDenied);
        // Gives a restart or a recovery the chance to run before the counts are read, so that zero
        // live listeners means none was made and not just none yet.
        ManualClock::settle();
        EXPECT_FALSE(listeners->hasListener(room)) << "a failed listener never counts as healthy";
        EXPECT_EQ(feeds.live(feeds.messageListeners, room), 0);
        // Compared relatively because the rooms arrive here with different counts: the group room
        // has already had a second listener for its second window.
        const int started = feeds.started(feeds.messageListeners, room);
        Peer &later = connect();
        later.send({ { QStringLiteral("type"), QStringLiteral("join") },
                     { QStringLiteral("roomId"), room },
                     { QStringLiteral("uid"), QStringLiteral("me") } });
        ASSERT_TRUE(spinUntil([&] { return feeds.started(feeds.messageListeners, room) == started + 1; }))
            << "the join builds a new listener";
        feeds.deliverMessages(room, initial(false, { message("m1"), message("m2") }));
        EXPECT_FALSE(later.waitFor(QStringLiteral("theme")).isEmpty());
        EXPECT_TRUE(framesOf(later, QStringLiteral("join_denied")).isEmpty());
        const qsizetype from = later.frames.size();
        // The theme frame only shows that the join was accepted. A further change that reaches the
        // window shows that the new listener is live.
        feeds.deliverMessages(
            room,
            snapshot(false, { message("m1"), message("m2"), message("m3") }, { { 'a', message("m3") } }));
        EXPECT_EQ(later.waitFor(QStringLiteral("message"), from).value(QStringLiteral("id")).toString(),
                  QStringLiteral("m3"));
    }
}

TEST_F(Listeners, AOneToOneErrorRecoversTheConnectionAndTheRestoreRebuildsItsListener)
{
    Peer &peer = join(D, { message("m1") });
    feeds.fail(D, StatusCode::Unavailable);
    ASSERT_TRUE(spinUntil([&] { return feeds.started(feeds.messageListeners, D) == 2; }))
        << "the restore after the reconnect re-attaches the room";
    // A one-to-one room does not restart its listener alone: the network is switched off and on,
    // in this order, and the restore that follows attaches the listener again. Group rooms
    // elsewhere in these tests leave this list empty.
    EXPECT_EQ(networkCalls, (QStringList { "disable", "enable" }));
    // The seen set outlives the reconnect, so m1 is held back and the first message frame the
    // window gets is the one for "gap".
    feeds.deliverMessages(D, initial(false, { message("m1"), message("gap") }));
    EXPECT_EQ(peer.waitFor(QStringLiteral("message")).value(QStringLiteral("id")).toString(),
              QStringLiteral("gap"));
    ASSERT_TRUE(
        spinUntil([&] { return !records.named(QStringLiteral("connection_recovery_completed")).isEmpty(); }));
    EXPECT_EQ(records.named(QStringLiteral("connection_recovery_start"))[0]
                  .value(QStringLiteral("reason"))
                  .toString(),
              QStringLiteral("message_listener_failed"));
    EXPECT_TRUE(watches.calls.contains(QStringLiteral("stop ") + D))
        << "a re-attached one-to-one room drops its watch";
}

TEST_F(Listeners, TheReceiveWatchFillsGapsOnceAndAConfirmedGapWithAFailedRestartRecovers)
{
    Peer &peer = join(G, { message("m1") });
    ASSERT_TRUE(watches.calls.contains(QStringLiteral("start g1 me")));
    ASSERT_TRUE(listeners->receiveWatermark(G).has_value());
    // Shaped like a message found outside the listener. Its id is in the baseline, so the first
    // delivery does nothing; the second changes only the id and goes through, which shows that the
    // id alone decides.
    QVariantMap found { { QStringLiteral("id"), QStringLiteral("m1") },
                        { QStringLiteral("senderUid"), QStringLiteral("other") },
                        { QStringLiteral("text"), QStringLiteral("x") },
                        { QStringLiteral("createdAt"), 1000 } };
    listeners->deliverRecovered(G, data::ChatMessage::fromMap(found));
    EXPECT_TRUE(records.named(QStringLiteral("message_recovered_rest")).isEmpty()) << "already delivered";
    found.insert(QStringLiteral("id"), QStringLiteral("missed"));
    listeners->deliverRecovered(G, data::ChatMessage::fromMap(found));
    EXPECT_EQ(peer.waitFor(QStringLiteral("message")).value(QStringLiteral("id")).toString(),
              QStringLiteral("missed"));
    EXPECT_EQ(records.named(QStringLiteral("message_listener_gap_detected")).size(), 1);
    // A message the listener should have brought but did not is taken as a sign that it has gone
    // quiet, so the recovered message is sent and the listener replaced as well.
    ASSERT_TRUE(spinUntil([&] { return feeds.started(feeds.messageListeners, G) == 2; }))
        << "the gap restarts the listener";
    // The restart never gets a snapshot: after 15 s + 45 s it failed, and the confirmed gap recovers.
    clock.advance(15000);
    // This wait uses up the second stage of the restart, 60 s in all. For a group room a failed
    // restart alone touches no network; here the confirmed gap raises it to a recovery of the
    // connection.
    clock.advance(45000);
    ASSERT_TRUE(spinUntil([&] { return !networkCalls.isEmpty(); }));
    EXPECT_EQ(records.named(QStringLiteral("connection_recovery_start"))[0]
                  .value(QStringLiteral("reason"))
                  .toString(),
              QStringLiteral("room_watch_restart_failed"));
    // The listener it restores delivers what arrived, the recovered message not twice.
    feeds.deliverMessages(G, initial(false, { message("m1"), message("missed"), message("m9") }));
    flush(peer);
    // Looks at all frames from the start, so "missed" may appear once in total: the recovery put
    // its id in the seen set, and the snapshot that contains it again does not send it.
    EXPECT_EQ(idsOf(framesOf(peer, QStringLiteral("message"))), (QStringList { "missed", "m9" }));
}

TEST_F(Listeners, ReleasingAnIdleGroupRoomDropsItsListenerAndAJoinStartsANewBaseline)
{
    Peer &peer = join(G, { message("m1") });
    peer.socket.close();
    // The hub learns of the closed socket through the event loop, so the release is waited for. It
    // drops the room document listener and the seen set along with the message listener.
    ASSERT_TRUE(spinUntil([&] { return !listeners->hasListener(G); }));
    EXPECT_EQ(feeds.live(feeds.messageListeners, G), 0);
    EXPECT_EQ(feeds.live(feeds.roomListeners, G), 0);
    EXPECT_TRUE(listeners->seenIds(G).isEmpty());
    // Here m2 is new but part of a first baseline, so it is not sent. Had the seen set outlived
    // the release, m2 would be taken for a gap, as it is after a restart.
    Peer &again = join(G, { message("m1"), message("m2") });
    flush(again);
    EXPECT_TRUE(framesOf(again, QStringLiteral("message")).isEmpty()) << "a new baseline, nothing delivered";
}

} // namespace

namespace {

TEST_F(Listeners, ARestoreAlsoRebuildsTheListenerOfAOneToOneRoomWithoutWindows)
{
    Peer &peer = join(D, { message("m1") });
    peer.socket.close();
    ASSERT_TRUE(peer.waitClosed());
    ManualClock::settle();
    // Checked first, since the rest of the test means something only if the listener outlives its
    // last window.
    ASSERT_TRUE(listeners->hasListener(D)) << "a one-to-one room keeps its listener";
    bool restored = false;
    [](hub::RoomListenerService &l, bool &done) -> QCoro::Task<void> {
        co_await l.restoreOpenListeners();
        done = true;
    }(*listeners, restored);
    ASSERT_TRUE(spinUntil([&] { return feeds.started(feeds.messageListeners, D) == 2; }));
    // The restore waits for this snapshot before it completes. No window is there to receive m2,
    // yet it enters the seen set, so a later snapshot will not take it for new.
    feeds.deliverMessages(D, initial(false, { message("m1"), message("m2") }));
    EXPECT_TRUE(spinUntil([&] { return restored; }));
    EXPECT_EQ(listeners->seenIds(D), (QSet<QString> { "m1", "m2" }));
}

} // namespace
