// The room listeners on the real documents client against a real quillmere-cloud: what another user writes,
// what this process writes itself, deletions and removals reach a window's socket as frames; a recovery
// re-attaches and delivers what arrived while offline once.
#include "../../cloud/firestore/firestore_fixture.h"

#include "app/data/listeners.h"
#include "app/services/hub/connection_recovery.h"
#include "app/services/hub/hub_clock.h"
#include "app/services/hub/room_listeners.h"

#include "hub_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace quillmere;
using app::testing::FakeServices;
using app::testing::Peer;
using app::testing::spinUntil;
using cloud::FieldValue;

// Two clients of one cloud play the two sides: the hub's listeners run on db, while other stands
// for a user elsewhere. What other writes can reach a window only through the server.
class ListenersCloud : public quillmere::testing::FirestoreTest {
protected:
    void SetUp() override
    {
        FirestoreTest::SetUp();
        ASSERT_TRUE(runtime.isValid());
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        db = client(QStringLiteral("me"));
        other = client(QStringLiteral("other"));
        feeds = std::make_unique<app::data::CloudRoomFeeds>(*db);
        // The recovery and the listener service append to the same list, names only, so a test can
        // look up the events of both in one place and count from a given position.
        recovery = std::make_unique<app::ChatConnectionRecovery>(
            clock, [this](const QString &event, const app::DiagnosticFields &) { events << event; });
        // A recovery really switches the hub's client off and on. The other client is untouched
        // and can go on writing meanwhile.
        recovery->disableNetwork = [this] { return db->disableNetwork(); };
        recovery->enableNetwork = [this] { return db->enableNetwork(); };
        recovery->currentUid = [] { return QStringLiteral("me"); };
        listeners = std::make_unique<app::hub::RoomListenerService>(
            *feeds, clock, recovery.get(), [] { return QStringLiteral("me"); },
            [this](const QString &event, const app::DiagnosticFields &) { events << event; });
        // The two rooms exist in the fake services, one group and one direct chat; the tests write
        // only messages to the cloud, not the room documents.
        services.documents.insert(QStringLiteral("chatRooms/g1"),
                                  { { QStringLiteral("members"), QStringList { "me", "other" } } });
        services.documents.insert(QStringLiteral("privateChats/dm_me_other"),
                                  { { QStringLiteral("users"), QStringList { "me", "other" } } });
        app::hub::HubServices given = services.all();
        given.listeners = listeners.get();
        hub = std::make_unique<app::hub::HubServer>(given);
        quillmere::testing::await(hub->start(quint16(0)));
        ASSERT_TRUE(hub->isListening());
    }
    // The windows close while the hub can still hear it, and the hub goes before the listener
    // service it points to. The recovery, feeds and clients follow when the members are destroyed.
    void TearDown() override
    {
        windows.clear();
        QCoreApplication::processEvents();
        hub.reset();
        listeners.reset();
    }

    // No baseline is handed in here: it is whatever the room holds in the cloud at this moment.
    // The tests count on it having been taken once the join has finished, so that later writes
    // arrive as new messages.
    Peer &join(const QString &room)
    {
        windows.push_back(std::make_unique<Peer>(hub->port(), hub->hubKey()));
        Peer &peer = *windows.back();
        EXPECT_TRUE(peer.waitOpen());
        peer.send({ { QStringLiteral("type"), QStringLiteral("join") },
                    { QStringLiteral("roomId"), room },
                    { QStringLiteral("uid"), QStringLiteral("me") } });
        EXPECT_FALSE(peer.waitFor(QStringLiteral("theme")).isEmpty()) << "the join did not finish";
        return peer;
    }
    // The prefix decides the collection: dm_me_other gives privateChats/dm_me_other/messages, and
    // g1 gives chatRooms/g1/messages.
    static QString messages(const QString &room)
    {
        return (room.startsWith(QLatin1String("dm_")) ? QStringLiteral("privateChats/")
                                                      : QStringLiteral("chatRooms/"))
            + room + QStringLiteral("/messages");
    }
    // Waits for the write to be done, so consecutive calls get their server times in the order
    // they were made. The client and the sender are separate, since senderUid is just a field.
    // While the hub's client is offline, writes have to go through other, as its own would wait
    // for the server.
    void write(cloud::Firestore &by, const QString &room, const QString &id, const QString &sender)
    {
        quillmere::testing::await(
            by.collection(messages(room))
                .doc(id)
                .set({ { QStringLiteral("text"),
                         FieldValue(cloud::Value::string(QStringLiteral("hi ") + id)) },
                       { QStringLiteral("kind"), FieldValue(cloud::Value::string(QStringLiteral("text"))) },
                       { QStringLiteral("senderUid"), FieldValue(cloud::Value::string(sender)) },
                       { QStringLiteral("createdAt"), FieldValue::serverTimestamp() } }));
    }
    // Ids in order of arrival with repeats kept, so one comparison with an expected list checks
    // order, completeness and that nothing came twice. Pass a frame count as from to ignore what
    // came earlier.
    static QStringList ofType(const Peer &peer, const QString &type, qsizetype from = 0)
    {
        QStringList ids;
        for (qsizetype i = from; i < peer.frames.size(); ++i)
            if (peer.frames[i].value(QStringLiteral("type")) == type)
                ids << peer.frames[i].value(QStringLiteral("id")).toString();
        return ids;
    }

    // The order of these members matters: the clients come before the feeds built on them, and the
    // clock before the services using it, so each is destroyed after its users.
    QTemporaryDir runtime;
    // Real time, unlike the manual clock of the other fixture: delays in the services really pass,
    // and tests have to wait for results.
    app::hub::SystemHubClock clock;
    QStringList events;
    std::unique_ptr<cloud::Firestore> db, other;
    std::unique_ptr<app::data::CloudRoomFeeds> feeds;
    std::unique_ptr<app::ChatConnectionRecovery> recovery;
    std::unique_ptr<app::hub::RoomListenerService> listeners;
    FakeServices services;
    std::unique_ptr<app::hub::HubServer> hub;
    std::vector<std::unique_ptr<Peer>> windows;
};

TEST_F(ListenersCloud, AnotherUsersMessageReachesTheWindowAndTheBaselineDoesNot)
{
    // Both kinds of room are tried because their messages lie in different collections.
    for (const QString &room : { QStringLiteral("g1"), QStringLiteral("dm_me_other") }) {
        SCOPED_TRACE(room.toStdString());
        // Written before the window joins, so it belongs to the baseline and must not go out as a
        // message frame.
        write(*other, room, QStringLiteral("before"), QStringLiteral("other"));
        Peer &peer = join(room);
        write(*other, room, QStringLiteral("after"), QStringLiteral("other"));
        const QVariantMap frame = peer.waitFor(QStringLiteral("message"));
        ASSERT_FALSE(frame.isEmpty());
        EXPECT_EQ(frame.value(QStringLiteral("id")).toString(), QStringLiteral("after"));
        EXPECT_EQ(frame.value(QStringLiteral("senderUid")).toString(), QStringLiteral("other"));
        // A present time in milliseconds lies above this bound, while one in seconds, or a missing
        // one read as 0, falls below it.
        EXPECT_GT(frame.value(QStringLiteral("createdAt")).toLongLong(), 1'600'000'000'000LL);
        // Frames keep their order, so a wrongly sent baseline message would stand ahead of the new
        // one in this list.
        EXPECT_EQ(ofType(peer, QStringLiteral("message")), QStringList { QStringLiteral("after") });
    }
}

TEST_F(ListenersCloud, AnOwnWriteGoesOutPendingAndItsTimeFollows)
{
    Peer &peer = join(QStringLiteral("g1"));
    // Written through the very client the listener runs on, which reports the write locally before
    // the server has confirmed it.
    write(*db, QStringLiteral("g1"), QStringLiteral("mine"), QStringLiteral("me"));
    const QVariantMap sent = peer.waitFor(QStringLiteral("message"));
    ASSERT_FALSE(sent.isEmpty());
    // By now the server has accepted the write, yet the first frame still shows the earlier state:
    // the hub sent it at once and did not hold it back for the time.
    EXPECT_TRUE(sent.value(QStringLiteral("createdAt")).isNull()) << "broadcast before the server's time";
    // The same frame type that carries read marks also brings the time, so a window updates the
    // message it has and does not get it a second time.
    const QVariantMap confirmed = peer.waitFor(QStringLiteral("message_read_updated"));
    ASSERT_FALSE(confirmed.isEmpty());
    EXPECT_EQ(confirmed.value(QStringLiteral("id")).toString(), QStringLiteral("mine"));
    EXPECT_GT(confirmed.value(QStringLiteral("createdAt")).toLongLong(), 1'600'000'000'000LL);
    const QVariantList cached = app::data::messageMaps(hub->roomMessages(QStringLiteral("g1")));
    // One entry, not two: the confirmation changed the cached message in place. Stopping here also
    // guards the index below.
    ASSERT_EQ(cached.size(), 1);
    EXPECT_EQ(cached[0].toMap().value(QStringLiteral("createdAt")),
              confirmed.value(QStringLiteral("createdAt")));
}

TEST_F(ListenersCloud, DeletionsAndRemovalsReachTheWindows)
{
    Peer &peer = join(QStringLiteral("g1"));
    write(*other, QStringLiteral("g1"), QStringLiteral("m1"), QStringLiteral("other"));
    ASSERT_FALSE(peer.waitFor(QStringLiteral("message")).isEmpty());
    // Marks where the frames caused by the changes below begin, leaving out those of the message's
    // own arrival.
    const qsizetype from = peer.frames.size();
    // Setting isDeleted leaves the document in place, so the listener hears a modification, not a
    // removal. The windows get both a deletion and an update frame for it.
    quillmere::testing::await(
        other->collection(messages(QStringLiteral("g1")))
            .doc(QStringLiteral("m1"))
            .update({ { QStringLiteral("isDeleted"), FieldValue(cloud::Value::boolean(true)) } }));
    ASSERT_FALSE(peer.waitFor(QStringLiteral("message_deleted"), from).isEmpty());
    EXPECT_FALSE(peer.waitFor(QStringLiteral("message_read_updated"), from).isEmpty());
    // The message keeps its place in the hub's cache with its text emptied; it was "hi m1" before.
    EXPECT_EQ(hub->roomMessages(QStringLiteral("g1"))[0].toMap().value(QStringLiteral("text")).toString(),
              QString());
    // Now the document itself goes, which is reported by a different frame, message_removed.
    quillmere::testing::await(
        other->collection(messages(QStringLiteral("g1"))).doc(QStringLiteral("m1")).remove());
    EXPECT_EQ(peer.waitFor(QStringLiteral("message_removed"), from).value(QStringLiteral("id")).toString(),
              QStringLiteral("m1"));
}

// A removed message leaves the room's cache: a window that joins afterwards is not shown it in its history,
// while what stays is.
TEST_F(ListenersCloud, ARemovedMessageIsNotInALaterJoinsHistory)
{
    const QString room = QStringLiteral("dm_me_other");
    Peer &first = join(room);
    write(*other, room, QStringLiteral("gone"), QStringLiteral("other"));
    write(*other, room, QStringLiteral("kept"), QStringLiteral("other"));
    // Both messages must have passed through the hub first, or the removal might be checked
    // against a cache that had not filled.
    ASSERT_TRUE(spinUntil([&] { return ofType(first, QStringLiteral("message")).size() >= 2; }));
    ASSERT_EQ(hub->roomMessages(room).size(), 2);
    quillmere::testing::await(other->collection(messages(room)).doc(QStringLiteral("gone")).remove());
    // Once this frame is here the hub has handled the removal, so the next join cannot race with
    // it.
    ASSERT_EQ(first.waitFor(QStringLiteral("message_removed")).value(QStringLiteral("id")).toString(),
              QStringLiteral("gone"));

    // The first window stays in the room, so its listener keeps running and the second window's
    // history shows what the hub has kept.
    Peer &later = join(room);
    const QVariantMap history = later.waitFor(QStringLiteral("history"));
    ASSERT_FALSE(history.isEmpty());
    QStringList ids;
    for (const QVariant &m : history.value(QStringLiteral("messages")).toList())
        ids << m.toMap().value(QStringLiteral("id")).toString();
    EXPECT_EQ(ids, QStringList { QStringLiteral("kept") });
    // Written again under the same id, it is a message again, and the cache has it once.
    write(*other, room, QStringLiteral("gone"), QStringLiteral("other"));
    // Checked on the later window, which joined after the removal: a message frame with this id
    // can only come from the new write. An id remembered from before must not suppress it.
    ASSERT_TRUE(
        spinUntil([&] { return ofType(later, QStringLiteral("message")).contains(QStringLiteral("gone")); }));
    // The kept message and the rewritten one; a count of 3 would mean that the old entry had
    // stayed behind.
    EXPECT_EQ(hub->roomMessages(room).size(), 2);
}

TEST_F(ListenersCloud, ARecoveryReattachesAndDeliversWhatArrivedOfflineOnce)
{
    Peer &peer = join(QStringLiteral("g1"));
    // Only the hub's client goes offline, so the next write reaches the server but not the
    // listener.
    quillmere::testing::await(db->disableNetwork());
    write(*other, QStringLiteral("g1"), QStringLiteral("offline"), QStringLiteral("other"));
    // Awaited to its end, so the events checked below have been recorded. The reason given is the
    // one a failed messages listener would use.
    quillmere::testing::await(recovery->recover(QStringLiteral("message_listener_failed")));
    EXPECT_TRUE(events.contains(QStringLiteral("connection_recovery_completed")))
        << events.join(u' ').toStdString();
    EXPECT_TRUE(events.contains(QStringLiteral("message_listener_restarted")));
    ASSERT_FALSE(peer.waitFor(QStringLiteral("message")).isEmpty());
    // A second write after the recovery proves that the restarted listener is still following the
    // room, and a repeat of the first would have time to show up before it.
    write(*other, QStringLiteral("g1"), QStringLiteral("later"), QStringLiteral("other"));
    ASSERT_TRUE(spinUntil([&] { return ofType(peer, QStringLiteral("message")).size() >= 2; }));
    EXPECT_EQ(ofType(peer, QStringLiteral("message")), (QStringList { "offline", "later" }));
}

// A read mark given while the listener was away reaches the windows once the connection is back.
TEST_F(ListenersCloud, ARestoredListenerBringsTheReadMarksMissedMeanwhile)
{
    const QString room = QStringLiteral("dm_me_other");
    Peer &peer = join(room);
    write(*db, room, QStringLiteral("m1"), QStringLiteral("me"));
    // The message's own time update has to arrive first; otherwise it could come after the mark
    // set below and pass for the read mark.
    ASSERT_TRUE(
        spinUntil([&] { return ofType(peer, QStringLiteral("message_read_updated")).contains("m1"); }));
    quillmere::testing::await(db->disableNetwork());
    // The write reaches the server while the hub's client is offline, so the listener can learn of
    // it only after reconnecting.
    quillmere::testing::await(
        other->collection(messages(room))
            .doc(QStringLiteral("m1"))
            .update({ { QStringLiteral("readBy"),
                        FieldValue(cloud::Value::array(
                            { cloud::Value::string("me"), cloud::Value::string("other") })) } }));
    const qsizetype from = peer.frames.size();
    quillmere::testing::await(recovery->recover(QStringLiteral("message_listener_failed")));
    ASSERT_TRUE(events.contains(QStringLiteral("connection_recovery_completed")))
        << events.join(u' ').toStdString();
    ASSERT_TRUE(
        spinUntil([&] { return ofType(peer, QStringLiteral("message_read_updated"), from).contains("m1"); }));
    QVariantMap update;
    // There may be more than one update for the message, so the last is taken, as it holds the
    // final state.
    for (qsizetype i = from; i < peer.frames.size(); ++i)
        if (peer.frames[i].value(QStringLiteral("type")) == QLatin1String("message_read_updated"))
            update = peer.frames[i];
    EXPECT_EQ(update.value(QStringLiteral("readBy")).toStringList(), (QStringList { "me", "other" }));
    // Counted over all frames since the join: the restarted listener must report the changed
    // message as an update, not as a new one.
    EXPECT_EQ(ofType(peer, QStringLiteral("message")), QStringList { QStringLiteral("m1") })
        << "nothing twice";
    EXPECT_EQ(hub->roomMessages(room).at(0).readBy, (QStringList { "me", "other" }));
}

// A room with a long past is followed from its newest messages, not from its beginning; each new message
// still reaches the window once, in order, and so does this process's own write, before the server timed it.
TEST_F(ListenersCloud, ALongRoomIsFollowedFromItsNewestMessages)
{
    constexpr int kKeep = 5;
    // Lowered before the first join, so that the listeners started below follow only five
    // messages.
    app::hub::ListenerTimings timings;
    timings.roomMessages = kKeep;
    listeners->setTimings(timings);
    // The hub's cache has a limit of its own, set to the same five so that both windows of
    // messages can be checked with one number.
    app::hub::HubLimits limits;
    limits.maxRoomMessages = kKeep;
    hub->setLimits(limits);
    for (const QString &room : { QStringLiteral("g1"), QStringLiteral("dm_me_other") }) {
        SCOPED_TRACE(room.toStdString());
        // The numbers are padded to two digits, old00 to old29, so sorting by id gives the order
        // of writing.
        for (int i = 0; i < 30; ++i)
            write(*other, room, QStringLiteral("old%1").arg(i, 2, 10, QLatin1Char('0')),
                  QStringLiteral("other"));
        Peer &peer = join(room);
        // Thirty messages exist, but only old25 to old29 may have been taken in.
        EXPECT_EQ(listeners->seenIds(room).size(), kKeep) << "the listener took the room's whole past";

        // Two commits of 10 messages each (one time per commit), then one by one.
        QStringList sent;
        // Ten messages with one shared time are twice what the listener follows, so time alone
        // cannot tell which are the newest; the ids have to break the tie.
        for (int commit = 0; commit < 2; ++commit) {
            cloud::WriteBatch batch = other->batch();
            for (int i = 0; i < 10; ++i) {
                // The number runs on across commits: commit 1 with i at 3 gives new13.
                const QString id = QStringLiteral("new%1").arg(commit * 10 + i, 2, 10, QLatin1Char('0'));
                batch.set(other->collection(messages(room)).doc(id),
                          { { QStringLiteral("text"), FieldValue(cloud::Value::string(id)) },
                            { QStringLiteral("senderUid"), FieldValue(cloud::Value::string("other")) },
                            { QStringLiteral("createdAt"), FieldValue::serverTimestamp() } });
                sent << id;
            }
            quillmere::testing::await(batch.commit());
        }
        // These ids have two digits without padding, so they continue the series as new20 to
        // new25.
        for (int i = 20; i < 26; ++i) {
            const QString id = QStringLiteral("new%1").arg(i);
            write(*other, room, id, QStringLiteral("other"));
            sent << id;
        }
        // 26 messages are expected, so the wait is given 20 seconds. On failure the two lists show
        // which ids are absent.
        ASSERT_TRUE(
            spinUntil([&] { return ofType(peer, QStringLiteral("message")).size() >= sent.size(); }, 20000))
            << ofType(peer, QStringLiteral("message")).join(u' ').toStdString() << " of "
            << sent.join(u' ').toStdString();
        // Within one commit the server's order is by id.
        EXPECT_EQ(ofType(peer, QStringLiteral("message")), sent);
        // The hub keeps the newest messages for windows that join later.
        ASSERT_EQ(hub->roomMessages(room).size(), kKeep);
        EXPECT_EQ(hub->roomMessages(room).last().id, sent.last());

        // It has no server time at first and must still count as the newest, or a window of five
        // would leave it out.
        write(*db, room, QStringLiteral("mine"), QStringLiteral("me"));
        ASSERT_TRUE(spinUntil([&] { return ofType(peer, QStringLiteral("message")).contains("mine"); }));
        // Sent once while pending; the later confirmation must not send it again as a message.
        EXPECT_EQ(ofType(peer, QStringLiteral("message")).count(QStringLiteral("mine")), 1);
        EXPECT_EQ(ofType(peer, QStringLiteral("message")).size(), sent.size() + 1);
        // What the listener follows stays a window of the newest: the documents client let go of the
        // first new ones, and the hub remembers the ids of a bounded number.
        EXPECT_EQ(quillmere::testing::outcomeOf(
                      db->collection(messages(room)).doc(QStringLiteral("new00")).get(cloud::Source::Cache)),
                  QStringLiteral("unavailable"))
            << "the documents client still holds a message pushed out of the listener's window";
        // The last of the other user's messages is second newest after mine, so it is still inside
        // the window of five and a read from the cache alone finds it.
        EXPECT_EQ(quillmere::testing::outcomeOf(
                      db->collection(messages(room)).doc(sent.last()).get(cloud::Source::Cache)),
                  QString());
        // The listener heard 32 messages in this room, 5 at the start, 26 from the other user and
        // 1 of its own, so a bound of 20 shows that old ids are dropped.
        EXPECT_LE(listeners->seenIds(room).size(), 4 * kKeep);
    }
}

// A room's newest messages are taken from its listener only while it holds every one of them: never more
// than it follows from its start, never after a removal left it short, never while it is offline.
TEST_F(ListenersCloud, TheNewestMessagesAreTheListenersOnlyWhileItHoldsThemAll)
{
    constexpr int kKeep = 5;
    app::hub::ListenerTimings timings;
    timings.roomMessages = kKeep;
    listeners->setTimings(timings);
    const QString room = QStringLiteral("dm_me_other");
    // Turns "no answer" into an empty list, so the checks that depend on a refusal look at the
    // optional itself.
    const auto idsOf = [](const std::optional<QList<app::data::ChatMessage>> &messages) {
        QStringList ids;
        for (const app::data::ChatMessage &m : messages.value_or(QList<app::data::ChatMessage> {}))
            ids << m.id;
        return ids;
    };
    EXPECT_FALSE(listeners->newestHeard(room, 1)) << "a room without a listener";
    // Eight messages, old0 to old7, against a window of five: old0 to old2 stay outside it.
    for (int i = 0; i < 8; ++i)
        write(*other, room, QStringLiteral("old%1").arg(i), QStringLiteral("other"));
    Peer &peer = join(room);
    // It follows the room from its fifth newest message on.
    EXPECT_EQ(idsOf(listeners->newestHeard(room, kKeep)),
              (QStringList { "old7", "old6", "old5", "old4", "old3" }));
    // Asking for six would need old2, which the listener has not heard. It has to refuse, as a
    // shorter list would look like the whole truth.
    EXPECT_FALSE(listeners->newestHeard(room, kKeep + 1)) << "old2 is not the listener's to give";

    write(*other, room, QStringLiteral("new0"), QStringLiteral("other"));
    write(*other, room, QStringLiteral("new1"), QStringLiteral("other"));
    // Once both frames are here the listener holds seven, its first five and these two, which is
    // why kKeep + 2 can be answered next.
    ASSERT_TRUE(spinUntil([&] { return ofType(peer, QStringLiteral("message")).size() >= 2; }));
    const std::optional<QList<app::data::ChatMessage>> newest = listeners->newestHeard(room, kKeep + 2);
    EXPECT_EQ(idsOf(newest), (QStringList { "new1", "new0", "old7", "old6", "old5", "old4", "old3" }));
    // Stops the test before the optional is read, should the listener have refused.
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->first().text, QStringLiteral("hi new1"));
    EXPECT_EQ(newest->first().senderUid, QStringLiteral("other"));
    EXPECT_TRUE(newest->first().createdAt) << "the server's time";

    // A removed message leaves the listener one short of the seven newest: old2 is among them now.
    quillmere::testing::await(other->collection(messages(room)).doc(QStringLiteral("old5")).remove());
    // The frame shows that the removal has been handled; asking sooner could still give the
    // earlier seven.
    ASSERT_FALSE(peer.waitFor(QStringLiteral("message_removed")).isEmpty());
    EXPECT_FALSE(listeners->newestHeard(room, kKeep + 2));
    // Six are left, so six can be given, without old5 and with no gap filled from outside.
    EXPECT_EQ(idsOf(listeners->newestHeard(room, kKeep + 1)),
              (QStringList { "new1", "new0", "old7", "old6", "old4", "old3" }));

    // Offline, what the listener holds may be behind the server.
    quillmere::testing::await(db->disableNetwork());
    // The listener learns of the lost connection a little later, so this waits for the refusal.
    // Even a single message is refused, because a newer one may exist on the server.
    ASSERT_TRUE(spinUntil([&] { return !listeners->newestHeard(room, 1); }))
        << "the listener's messages were given while it was offline";
    quillmere::testing::await(db->enableNetwork());
    // The answers return once the client has caught up again, with no recovery run by this test.
    ASSERT_TRUE(spinUntil([&] { return listeners->newestHeard(room, 1).has_value(); }));
}

// A recovery's restarted listener is handed what the old one heard: it hears only the three messages
// written while the network was off (each recorded once), not the room's messages again.
TEST_F(ListenersCloud, ARestartHearsOnlyWhatChangedMeanwhile)
{
    const QString room = QStringLiteral("g1");
    for (int i = 0; i < 20; ++i)
        write(*other, room, QStringLiteral("old%1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("other"));
    Peer &peer = join(room);
    quillmere::testing::await(db->disableNetwork());
    for (int i = 0; i < 3; ++i)
        write(*other, room, QStringLiteral("away%1").arg(i), QStringLiteral("other"));
    // A position in the events, not in the frames: what was recorded for the first listener is
    // left out of the count at the end.
    const qsizetype from = events.size();
    quillmere::testing::await(recovery->recover(QStringLiteral("message_listener_failed")));
    // Without a restart the count below would say nothing about what a new listener hears.
    ASSERT_TRUE(events.contains(QStringLiteral("message_listener_restarted")))
        << events.join(u' ').toStdString();
    ASSERT_TRUE(spinUntil([&] { return ofType(peer, QStringLiteral("message")).size() >= 3; }));
    // Written last so that it closes the series: repeats from the restart would arrive ahead of it
    // and show up in the comparison.
    write(*other, room, QStringLiteral("later"), QStringLiteral("other"));
    ASSERT_TRUE(spinUntil([&] { return ofType(peer, QStringLiteral("message")).size() >= 4; }));
    EXPECT_EQ(ofType(peer, QStringLiteral("message")), (QStringList { "away0", "away1", "away2", "later" }));
    // Three messages written while offline and one afterwards make 4; hearing the twenty old ones
    // again would push the count well past that.
    EXPECT_EQ(events.mid(from).count(QStringLiteral("message_watch_change")), 4)
        << "the restarted listener heard the room again";
}

} // namespace
