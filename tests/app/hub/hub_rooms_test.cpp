// Joins, fan-out and the teardown of closed connections.
#include "hub_fixture.h"

#include <QElapsedTimer>
#include <QTimer>

using namespace quillmere::app;
using namespace quillmere::app::testing;

namespace {

const QString T = QStringLiteral("type");

QVariantMap joinFrame(const QString &room, const QString &uid = QStringLiteral("me"))
{
    return { { T, QStringLiteral("join") },
             { QStringLiteral("roomId"), room },
             { QStringLiteral("uid"), uid } };
}

// Builds a message with no kind or type. The time matters to callers that check the sort key,
// which is made from createdAt and the id.
QVariantMap chatMessage(const QString &id, qint64 createdAt = 1000)
{
    return { { QStringLiteral("id"), id },
             { QStringLiteral("senderUid"), QStringLiteral("other") },
             { QStringLiteral("text"), QStringLiteral("hi") },
             { QStringLiteral("createdAt"), createdAt } };
}

using Rooms = HubFixture;

TEST_F(Rooms, GroupRoomIsReleasedWhenItsLastWindowCloses)
{
    QStringList released;
    // Records the room name on release, so the test can tell both that it happened and that it
    // happened once.
    services->onRoomReleased = [&](QString room) { released << room; };
    Peer &first = connectPeer(QStringLiteral("g1"));
    Peer &second = connectPeer(QStringLiteral("g1"));
    hub->broadcastMessage(QStringLiteral("g1"),
                          data::ChatMessage::fromMap(chatMessage(QStringLiteral("m1"))));
    ASSERT_EQ(hub->roomMessages(QStringLiteral("g1")).size(), 1);

    // Taken before the close, so that waitFor skips the members frames that the joins themselves
    // may have brought.
    const qsizetype seen = second.frames.size();
    first.socket.close();
    EXPECT_FALSE(second.waitFor(QStringLiteral("members"), seen).isEmpty())
        << "the remaining window hears who is left";
    // Checked only after the members frame has come, which shows that the hub has dealt with the
    // first close; an earlier check would pass whatever the hub did.
    EXPECT_TRUE(released.isEmpty());
    EXPECT_EQ(hub->roomMessages(QStringLiteral("g1")).size(), 1);

    second.socket.close();
    // The close is handled asynchronously, so the release is awaited before the caches and the
    // call log are read.
    ASSERT_TRUE(spinUntil([&] { return !released.isEmpty(); }));
    EXPECT_EQ(released, QStringList { QStringLiteral("g1") });
    EXPECT_TRUE(hub->roomMessages(QStringLiteral("g1")).isEmpty());
    EXPECT_FALSE(hub->roomMeta(QStringLiteral("g1")).has_value());
    EXPECT_TRUE(services->calls.contains(QStringLiteral("releaseRoomListeners g1")));
    EXPECT_TRUE(services->calls.contains(QStringLiteral("releaseHistory g1")));
    const auto releases = recordsNamed(QStringLiteral("idle_room_resources_released"));
    ASSERT_EQ(releases.size(), 1);
    EXPECT_EQ(releases[0].value(QStringLiteral("room")), QVariant(QStringLiteral("g1")));
    // The record counts the rooms left after the removal: g1 was the only one cached, so it says
    // 0.
    EXPECT_EQ(releases[0].value(QStringLiteral("cachedRooms")).toInt(), 0);
}

TEST_F(Rooms, OneToOneRoomKeepsItsCachesForTheNextWindow)
{
    int firstJoins = 0;
    // Counts runs of the preload and finishes at once, so joins are not held up by it.
    services->onFirstJoin = [&](QString) -> QCoro::Task<void> {
        ++firstJoins;
        co_return;
    };
    bool released = false;
    services->onRoomReleased = [&](QString) { released = true; };
    Peer &window = connectPeer(QStringLiteral("dm_a_me"));
    // The order is part of the check: history comes first, and the second join below reads it as
    // frame 0.
    EXPECT_EQ(typesOf(window.frames),
              (QStringList { QStringLiteral("history"), QStringLiteral("theme"), QStringLiteral("members"),
                             QStringLiteral("room_meta") }));
    EXPECT_EQ(hub->firstJoinQueue(), QStringList { QStringLiteral("dm_a_me") });
    hub->broadcastMessage(QStringLiteral("dm_a_me"),
                          data::ChatMessage::fromMap(chatMessage(QStringLiteral("m1"))));
    window.socket.close();
    // Waits for the hub to drop the connection; without this the second window could join while
    // the first is still registered and would not show that the cache outlives the last window.
    ASSERT_TRUE(spinUntil([&] { return hub->roomConnections(QStringLiteral("dm_a_me")).isEmpty(); }));
    EXPECT_FALSE(released);
    EXPECT_EQ(hub->pendingLeaves(), 0) << "one-to-one rooms hold no presence";

    Peer &again = connectPeer(QStringLiteral("dm_a_me"));
    // The message was broadcast to the first window only, so finding it in the new window's
    // history shows that it came from the kept cache.
    const QVariantList history = again.frames.value(0).value(QStringLiteral("messages")).toList();
    ASSERT_EQ(history.size(), 1);
    EXPECT_EQ(history[0].toMap().value(QStringLiteral("id")), QVariant(QStringLiteral("m1")));
    EXPECT_EQ(firstJoins, 2) << "the first-join preload runs on every one-to-one join";
}

// One way for a connection to end and the leaves it must cause. A queued leave waits in the hub's
// pendingLeaves, a direct one calls onLeaveRoom, and no case expects both.
struct LeaveCase {
    const char *name;
    enum class End { WindowVanishes, LeaveRoom, PresenceRefused } end;
    int queuedLeaves;
    int directLeaves;
};

class LeaveDecision : public HubFixture, public ::testing::WithParamInterface<LeaveCase> { };

TEST_P(LeaveDecision, OnlyAVanishedWindowQueuesADeviceLeave)
{
    const LeaveCase &c = GetParam();
    int leaveCalls = 0;
    // Counts the direct leaves; the queued ones are read from the hub itself at the end.
    services->onLeaveRoom = [&](QString, QString) -> QCoro::Task<void> {
        ++leaveCalls;
        co_return;
    };
    if (c.end == LeaveCase::End::PresenceRefused) {
        // Has to be set before the join is sent, as the refusal happens while the hub handles that
        // join.
        services->presenceFailsFor.insert(QStringLiteral("g1"));
        peers.push_back(std::make_unique<Peer>(hub->port(), hub->hubKey()));
        // The vector holds pointers, so this reference stays valid when more peers are added.
        Peer &peer = *peers.back();
        ASSERT_TRUE(peer.waitOpen());
        peer.send(joinFrame(QStringLiteral("g1")));
        EXPECT_EQ(peer.waitFor(QStringLiteral("join_denied")).value(QStringLiteral("reason")),
                  QVariant(QStringLiteral("presence_failed")));
        ASSERT_TRUE(peer.waitClosed());
        // Presence comes before the message listener, so a join refused at that step must leave no
        // listener behind.
        EXPECT_TRUE(services->calls.filter(QStringLiteral("attachMessageListener")).isEmpty());
    } else {
        Peer &peer = connectPeer(QStringLiteral("g1"));
        if (c.end == LeaveCase::End::LeaveRoom) {
            // Names neither room nor user: the hub takes both from the connection, as the g1 in
            // the reply shows.
            peer.send({ { T, QStringLiteral("leave_room") } });
            EXPECT_EQ(peer.waitFor(QStringLiteral("leave_ack")).value(QStringLiteral("roomId")),
                      QVariant(QStringLiteral("g1")));
            // An explicit leave also flushes the user's history for the room, and this has been
            // called by the time the ack arrives.
            EXPECT_TRUE(services->calls.contains(QStringLiteral("flushHistory me g1")));
        } else {
            peer.socket.close();
        }
        ASSERT_TRUE(peer.waitClosed());
    }
    // The hub has torn the connection down once the user has no connection left.
    ASSERT_TRUE(spinUntil([&] { return hub->latestConnectionOf(QStringLiteral("me")) == nullptr; }));
    // Read only after the teardown; before it, a count of 0 could just mean that the leave had not
    // been queued yet.
    EXPECT_EQ(hub->pendingLeaves(), c.queuedLeaves);
    EXPECT_EQ(leaveCalls, c.directLeaves);
}

// Closing the socket gives 1 queued and 0 direct leaves, leave_room gives 0 and 1, and a refused
// join gives 0 and 0 because no presence was gained.
INSTANTIATE_TEST_SUITE_P(Teardown, LeaveDecision,
                         ::testing::Values(LeaveCase { "WindowVanishes", LeaveCase::End::WindowVanishes, 1,
                                                       0 },
                                           LeaveCase { "LeftTheRoom", LeaveCase::End::LeaveRoom, 0, 1 },
                                           LeaveCase { "Kicked", LeaveCase::End::PresenceRefused, 0, 0 }),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Rooms, LeaveWhileAnotherWindowOfTheUserStaysKeepsThePresence)
{
    int leaveCalls = 0;
    services->onLeaveRoom = [&](QString, QString) -> QCoro::Task<void> {
        ++leaveCalls;
        co_return;
    };
    Peer &staying = connectPeer(QStringLiteral("g1"));
    Peer &leaving = connectPeer(QStringLiteral("g1"));
    // Unlike the bare leave_room in the test above, this one names the room and user, and both
    // match the connection's own.
    leaving.send({ { T, QStringLiteral("leave_room") },
                   { QStringLiteral("roomId"), QStringLiteral("g1") },
                   { QStringLiteral("uid"), QStringLiteral("me") } });
    EXPECT_FALSE(leaving.waitFor(QStringLiteral("leave_ack")).isEmpty());
    ASSERT_TRUE(leaving.waitClosed());
    // Presence belongs to the user and not to the window, so leaving it here would make the user
    // look absent while the other window is still open.
    EXPECT_EQ(leaveCalls, 0);
    EXPECT_TRUE(hub->hasLocalRoomConnection(QStringLiteral("g1"), QStringLiteral("me")));
    EXPECT_FALSE(staying.closed);
}

TEST_F(Rooms, NoteWindowsAreUnregisteredWhenTheyClose)
{
    Peer &note = connectPeer(QStringLiteral("note"));
    EXPECT_EQ(hub->roomMembers(QStringLiteral("note")), QStringList { QStringLiteral("me") });
    // Shows that the user was registered by the note window, so that the nullptr after the close
    // means something.
    ASSERT_NE(hub->latestConnectionOf(QStringLiteral("me")), nullptr);
    note.socket.close();
    // The hub's own view is awaited and not the socket's state, because the peer can see the close
    // before the hub has removed the connection.
    ASSERT_TRUE(spinUntil([&] { return hub->roomConnections(QStringLiteral("note")).isEmpty(); }));
    EXPECT_EQ(hub->latestConnectionOf(QStringLiteral("me")), nullptr);
    EXPECT_TRUE(hub->roomMembers(QStringLiteral("note")).isEmpty());
    // Nothing is written to a closed window.
    EXPECT_NO_THROW(hub->sendToNoteWindow(
        { { T, QStringLiteral("note_received") }, { QStringLiteral("toUid"), QStringLiteral("me") } }));
}

TEST_F(Rooms, AClosingChatWindowHandsNoteDeliveryBackToTheNoteWindow)
{
    Peer &note = connectPeer(QStringLiteral("note"));
    // Opened second, so it is the user's latest connection when it closes; the note window has to
    // become reachable again after that.
    Peer &chat = connectPeer(QStringLiteral("g1"));
    chat.socket.close();
    ASSERT_TRUE(spinUntil([&] { return hub->roomConnections(QStringLiteral("g1")).isEmpty(); }));
    // Taken after the chat window is gone, so only a frame sent from here on can satisfy the wait
    // below.
    const qsizetype seen = note.frames.size();
    hub->sendToNoteWindow({ { T, QStringLiteral("note_received") },
                            { QStringLiteral("toUid"), QStringLiteral("me") },
                            { QStringLiteral("text"), QStringLiteral("hello") } });
    EXPECT_EQ(note.waitFor(QStringLiteral("note_received"), seen).value(QStringLiteral("text")),
              QVariant(QStringLiteral("hello")));
}

TEST_F(Rooms, BannedUserIsDeniedBeforeAnyPresence)
{
    // The ban list is stored before the join, which must read it from the room document.
    services->documents.insert(QStringLiteral("chatRooms/g1"),
                               { { QStringLiteral("bannedUsers"), QVariantList { QStringLiteral("me") } } });
    peers.push_back(std::make_unique<Peer>(hub->port(), hub->hubKey()));
    Peer &peer = *peers.back();
    ASSERT_TRUE(peer.waitOpen());
    peer.send(joinFrame(QStringLiteral("g1")));
    EXPECT_EQ(peer.waitFor(QStringLiteral("join_denied")).value(QStringLiteral("reason")),
              QVariant(QStringLiteral("banned")));
    EXPECT_TRUE(peer.waitClosed());
    // An empty log shows that the ban is looked at before presence; a later check would have
    // announced the banned user first.
    EXPECT_TRUE(services->calls.filter(QStringLiteral("joinPresence")).isEmpty());
}

TEST_F(Rooms, NothingWiredYetDeniesJoinsInsteadOfLeavingThemWaiting)
{
    // Only the main window is wired: the user is known, nothing else is.
    hub = std::make_unique<hub::HubServer>(unwired.fill({ .mainWindow = services.get() }));
    // Port 0 leaves the choice to the system, so hub->port() is meaningful only after the start.
    QCoro::waitFor(hub->start(quint16(0)));
    // The reasons differ because the joins fail at different steps: a group room needs presence
    // first, while a one-to-one room has none and gets as far as its messages.
    for (const auto &[room, reason] :
         { std::pair { QStringLiteral("g1"), QStringLiteral("presence_failed") },
           std::pair { QStringLiteral("dm_a_me"), QStringLiteral("messages_unavailable") } }) {
        // Names the room in a failure message, as both rounds of the loop run the same checks.
        SCOPED_TRACE(room.toStdString());
        peers.push_back(std::make_unique<Peer>(hub->port(), hub->hubKey()));
        Peer &peer = *peers.back();
        ASSERT_TRUE(peer.waitOpen());
        peer.send(joinFrame(room));
        EXPECT_EQ(peer.waitFor(QStringLiteral("join_denied")).value(QStringLiteral("reason")),
                  QVariant(reason));
        EXPECT_TRUE(peer.waitClosed());
    }
}

// An older room document may still hold its password: the host's window is not told it either.
TEST_F(Rooms, NoConnectionIsToldTheRoomPassword)
{
    services->documents.insert(QStringLiteral("chatRooms/g1"),
                               { { QStringLiteral("hostUid"), QStringLiteral("me") },
                                 { QStringLiteral("password"), QStringLiteral("pw") },
                                 { QStringLiteral("hasPassword"), true },
                                 { QStringLiteral("isSecret"), true } });
    // Joined as "me", the room's hostUid, so the hub knows this connection's user while it
    // answers.
    Peer &host = connectPeer(QStringLiteral("main"));
    peers.push_back(std::make_unique<Peer>(hub->port(), hub->hubKey()));
    // Open but never joined, so the hub has no user for it; its myUid is therefore expected to be
    // empty.
    Peer &stranger = *peers.back();
    ASSERT_TRUE(stranger.waitOpen());
    const QVariantMap ask { { T, QStringLiteral("request_room_meta") },
                            { QStringLiteral("roomId"), QStringLiteral("g1") } };
    const QList<QVariantMap> hostReply = host.exchange(ask);
    const QList<QVariantMap> strangerReply = stranger.exchange(ask);
    ASSERT_EQ(hostReply.size(), 1);
    ASSERT_EQ(strangerReply.size(), 1);
    const QVariantMap hostMeta = hostReply[0].value(QStringLiteral("meta")).toMap();
    const QVariantMap strangerMeta = strangerReply[0].value(QStringLiteral("meta")).toMap();
    EXPECT_FALSE(hostMeta.contains(QStringLiteral("password")));
    EXPECT_EQ(hostMeta.value(QStringLiteral("myUid")), QVariant(QStringLiteral("me")));
    EXPECT_FALSE(strangerMeta.contains(QStringLiteral("password")));
    EXPECT_EQ(strangerMeta.value(QStringLiteral("myUid")), QVariant(QString()));
    // Only the password itself is held back: a connection without a user still learns that the
    // room is secret.
    EXPECT_TRUE(strangerMeta.value(QStringLiteral("isSecret")).toBool());
}

TEST_F(Rooms, NoteReadyDeliversAPresetStoredShortlyAfter)
{
    Peer &note = connectPeer(QStringLiteral("note"));
    note.send({ { T, QStringLiteral("note_ready") }, { QStringLiteral("uid"), QStringLiteral("me") } });
    // Fires 20 ms after note_ready was sent, when there was nothing to deliver yet; the hub has to
    // keep looking for a while and not just once.
    QTimer::singleShot(
        20, [&] { hub->setPendingNoteReceivers(QStringLiteral("me"), { QStringLiteral("f1") }, {}); });
    const QVariantMap preset = note.waitFor(QStringLiteral("preset_receivers"));
    // The frame also carries receiverNames, which is an empty list here because no names were
    // stored.
    EXPECT_EQ(preset.value(QStringLiteral("receivers")).toStringList(), QStringList { QStringLiteral("f1") });
    EXPECT_EQ(preset.value(QStringLiteral("receiverNames")).toList(), QVariantList {});
    // note_ready keeps the preset for the window's explicit request.
    EXPECT_EQ(typesOf(note.exchange({ { T, QStringLiteral("request_preset_receivers") } })),
              QStringList { QStringLiteral("preset_receivers") });
}

// A preset is for the note window opened with it: once its time is up, a composer opened later is blank.
// A preset stored again is kept for its own full time, whatever the earlier one's expiry does.
TEST_F(Rooms, APresetNobodyAskedForIsDroppedAfterItsTime)
{
    // Short times keep the test quick: a preset lives 150 ms and the hub looks for one every 5 ms.
    hub::HubTimings timings;
    timings.notePresetPollMs = 5;
    timings.notePresetLifetimeMs = 150;
    // Set before the first preset is stored, so that the short lifetime applies to it.
    hub->setTimings(timings);
    Peer &note = connectPeer(QStringLiteral("note"));
    // Sent while no preset is stored, so the ones below are fetched by explicit requests.
    note.exchange({ { T, QStringLiteral("note_ready") }, { QStringLiteral("uid"), QStringLiteral("me") } });
    const QVariantMap ask { { T, QStringLiteral("request_preset_receivers") } };

    hub->setPendingNoteReceivers(QStringLiteral("me"), { QStringLiteral("old") }, {});
    QTimer::singleShot(
        100, [&] { hub->setPendingNoteReceivers(QStringLiteral("me"), { QStringLiteral("new") }, {}); });
    // The first one's expiry (150 ms) passes; the second, stored at 100 ms, lives until 250 ms.
    QElapsedTimer clock;
    clock.start();
    // 180 ms lies between the two expiries, at 150 ms for "old" and 100 + 150 = 250 ms for "new".
    // If the first expiry cleared whatever was stored, the request below would get no answer.
    spinUntil([&] { return clock.elapsed() >= 180; });
    const QList<QVariantMap> kept = note.exchange(ask);
    ASSERT_EQ(typesOf(kept), QStringList { QStringLiteral("preset_receivers") });
    EXPECT_EQ(kept.first().value(QStringLiteral("receivers")).toStringList(),
              QStringList { QStringLiteral("new") });

    hub->setPendingNoteReceivers(QStringLiteral("me"), { QStringLiteral("late") }, {});
    const qint64 stored = clock.elapsed();
    // Waits 200 ms from the moment of storing, 50 ms more than the lifetime, while the event loop
    // keeps running so that the expiry can take place.
    spinUntil([&] { return clock.elapsed() >= stored + 200; });
    EXPECT_TRUE(typesOf(note.exchange(ask)).isEmpty());
}

TEST_F(Rooms, BroadcastJournalsOncePerUserAndKeepsEventsOutOfTheCache)
{
    Peer &a = connectPeer(QStringLiteral("g1"));
    Peer &b = connectPeer(QStringLiteral("g1"));
    // Both marks are taken after the joins, so the waits below see only what the broadcasts and
    // events bring.
    const qsizetype seenA = a.frames.size();
    const qsizetype seenB = b.frames.size();
    hub->broadcastMessage(QStringLiteral("g1"),
                          data::ChatMessage::fromMap(chatMessage(QStringLiteral("m1"), 42)));
    // The same id again: the cache must still hold m1 once, while the journal records this
    // broadcast as well.
    hub->broadcastMessage(QStringLiteral("g1"),
                          data::ChatMessage::fromMap(chatMessage(QStringLiteral("m1"), 42)));
    // A stored file message is a message; an upload placeholder's frame and an event are only sent.
    const QVariantMap file { { QStringLiteral("id"), QStringLiteral("f1") },
                             { QStringLiteral("senderUid"), QStringLiteral("me") },
                             { QStringLiteral("kind"), QStringLiteral("file") } };
    hub->broadcastMessage(QStringLiteral("g1"), data::ChatMessage::fromMap(file));
    // Starts as a copy of the stored file message and differs by its type and upload flag; it goes
    // through sendEvent, which does not cache.
    QVariantMap placeholder = file;
    placeholder.insert(T, QStringLiteral("file"));
    placeholder.insert(QStringLiteral("isUploading"), true);
    hub->sendEvent(QStringLiteral("g1"), placeholder);
    hub->sendEvent(QStringLiteral("g1"), QVariantMap { { T, QStringLiteral("preset_receivers") } });
    const QVariantMap message = a.waitFor(QStringLiteral("message"), seenA);
    // The key is createdAt padded with zeros to 16 digits, an underscore and the id, so 42 and m1
    // give "0000000000000042_m1". The padding makes text order agree with time order.
    EXPECT_EQ(message.value(QStringLiteral("_historySortKey")),
              QVariant(QStringLiteral("0000000000000042_m1")));
    EXPECT_FALSE(b.waitFor(QStringLiteral("file"), seenB).isEmpty()) << "upload placeholders keep their type";
    EXPECT_FALSE(b.waitFor(QStringLiteral("preset_receivers"), seenB).isEmpty());
    // Two broadcasts to one user with two windows give 2 entries; journaling per window would give
    // 4.
    EXPECT_EQ(services->calls.filter(QStringLiteral("recordHistory me g1 m1")).size(), 2)
        << "once per broadcast, not per window";
    const QList<data::ChatMessage> cached = hub->roomMessages(QStringLiteral("g1"));
    ASSERT_EQ(cached.size(), 2)
        << "m1 once and the file message; the placeholder and the event are not cached";
}

TEST_F(Rooms, OwnMessageTakesTheServerTimeInCacheAndUpdateFrame)
{
    Peer &window = connectPeer(QStringLiteral("g1"));
    QVariantMap pending = chatMessage(QStringLiteral("m9"));
    // Without createdAt there is nothing to build a sort key from, so the cached message must go
    // without one until the server time is known.
    pending.remove(QStringLiteral("createdAt"));
    hub->broadcastMessage(QStringLiteral("g1"), data::ChatMessage::fromMap(pending));
    EXPECT_FALSE(
        hub->roomMessages(QStringLiteral("g1"))[0].toMap().contains(QStringLiteral("_historySortKey")));
    const qsizetype seen = window.frames.size();
    // The last argument is the server time. It has to reach the open window and the cached message
    // alike, and the sort key is built from it: 777 and m9 give "0000000000000777_m9".
    hub->broadcastReadUpdate(QStringLiteral("g1"), QStringLiteral("m9"), {}, 777);
    const QVariantMap update = window.waitFor(QStringLiteral("message_read_updated"), seen);
    EXPECT_EQ(update.value(QStringLiteral("createdAt")).toLongLong(), 777);
    const QVariantMap cached = hub->roomMessages(QStringLiteral("g1"))[0].toMap();
    EXPECT_EQ(cached.value(QStringLiteral("createdAt")).toLongLong(), 777);
    EXPECT_EQ(cached.value(QStringLiteral("_historySortKey")),
              QVariant(QStringLiteral("0000000000000777_m9")));
}

TEST_F(Rooms, SecondWindowOfAGroupRoomDoesNotRunTheFirstJoinAgain)
{
    int firstJoins = 0;
    services->onFirstJoin = [&](QString) -> QCoro::Task<void> {
        ++firstJoins;
        co_return;
    };
    connectPeer(QStringLiteral("g1"));
    connectPeer(QStringLiteral("g1"));
    EXPECT_EQ(firstJoins, 1);
    EXPECT_EQ(hub->firstJoinQueue(), QStringList { QStringLiteral("g1") });
    // Presence is still joined for both windows; it is only the first-join work that the second
    // one skips.
    EXPECT_EQ(services->calls.filter(QStringLiteral("joinPresence g1 me")).size(), 2);
}

} // namespace
