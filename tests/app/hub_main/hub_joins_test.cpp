// Joins, leaves and older pages through a real hub socket, with the main window's callbacks and presence
// against the real cloud server.
#include "hub_cloud_fixture.h"

#include "app/services/hub/hub_client.h"

using namespace quillmere;
using quillmere::app::hub::HubClient;
using namespace quillmere::testing;

namespace {

// Ids keep the order of the page, so comparing with an expected list checks content, count and
// order at once. A message without an id yields an empty string and still counts, so it shows up
// as a mismatch instead of vanishing.
QStringList idsOf(const QVariantList &messages)
{
    QStringList ids;
    for (const QVariant &m : messages)
        ids << m.toMap().value(QStringLiteral("id")).toString();
    return ids;
}

// The type goes in last, into a copy, so it replaces a "type" already among the keys and the
// caller's map stays as it was.
QVariantMap frame(const QString &type, const QVariantMap &keys = {})
{
    QVariantMap f = keys;
    f.insert(QStringLiteral("type"), type);
    return f;
}

} // namespace

// The one-to-one join has to come before the group join: presence must still be untouched when it
// is checked, and the listener calls of both joins are then compared as one running list.
TEST_F(HubCloudTest, JoinFramesComeInTheFixedOrder)
{
    // No nickname is stored here for the friend, so one history shows both outcomes: m1 gets the
    // stored name and m3 the anonymous fallback.
    server.put(QStringLiteral("users/") + me, { { QStringLiteral("nickname"), QStringLiteral("나") } });
    const QString dm = makeDirectRoom(QStringLiteral("friend"));
    const QString path = QStringLiteral("privateChats/") + dm;
    putMessage(path, QStringLiteral("m1"), 1000, me, QStringLiteral("first"));
    // Stored between two good messages, so the expected ids m1 and m3 prove that a message without
    // a sender is dropped and its neighbours stay.
    putMessage(path, QStringLiteral("m2"), 2000, QString(), QStringLiteral("no sender"));
    putMessage(path, QStringLiteral("m3"), 3000, QStringLiteral("friend"), QStringLiteral("third"));

    // One-to-one: history (prepared by the main window), theme, members, room_meta.
    Window &direct = joined(dm);
    EXPECT_EQ(direct.joinTypes(),
              QStringList({ QStringLiteral("history"), QStringLiteral("theme"), QStringLiteral("members"),
                            QStringLiteral("room_meta") }));
    const QVariantList history
        = direct.waitFor(QStringLiteral("history")).value(QStringLiteral("messages")).toList();
    EXPECT_EQ(idsOf(history), QStringList({ QStringLiteral("m1"), QStringLiteral("m3") }));
    EXPECT_EQ(history.value(0).toMap().value(QStringLiteral("senderNickname")), QStringLiteral("나"));
    EXPECT_EQ(history.value(1).toMap().value(QStringLiteral("senderNickname")), QStringLiteral("익명"));
    EXPECT_EQ(history.value(0).toMap().value(QStringLiteral("createdAt")).toLongLong(), 1000);
    EXPECT_EQ(direct.waitFor(QStringLiteral("members")).value(QStringLiteral("members")).toList().size(), 2);
    EXPECT_TRUE(presence->calls.isEmpty()) << "a one-to-one room has no presence";

    // Group: theme, members, room_meta; the first history page comes from the journal on its own.
    makeGroupRoom(QStringLiteral("g1"));
    // Stored before the join so that the empty roomMessages check at the end means something: x1
    // exists on the server and is still not cached.
    putMessage(QStringLiteral("chatRooms/g1"), QStringLiteral("x1"), 1000, me, QStringLiteral("stored"));
    Window &group = joined(QStringLiteral("g1"));
    // The journal sends history independently of the join, so that frame can land anywhere among
    // the others. It is taken out before the fixed order is compared.
    QStringList joinFrames = group.joinTypes();
    joinFrames.removeAll(QStringLiteral("history"));
    // The main window's watch of the room document tells the windows of every change of it, the first
    // snapshot included.
    EXPECT_FALSE(group.waitFor(QStringLiteral("room_meta_updated")).isEmpty());
    // Whether the update was already in the list taken above depends on timing; removeAll does
    // nothing when it was not.
    joinFrames.removeAll(QStringLiteral("room_meta_updated"));
    EXPECT_EQ(
        joinFrames,
        QStringList({ QStringLiteral("theme"), QStringLiteral("members"), QStringLiteral("room_meta") }));
    // The one-to-one room gets the attach pair and nothing more, while the group also gets a watch
    // and a document listener, both after its attach has ended.
    EXPECT_EQ(listeners.calls,
              QStringList({ QStringLiteral("attach ") + dm, QStringLiteral("attached ") + dm,
                            QStringLiteral("attach g1"), QStringLiteral("attached g1"),
                            QStringLiteral("watch g1"), QStringLiteral("document g1") }));
    // The list is exact over both joins, so it also shows that the one-to-one room opened no
    // journal.
    EXPECT_EQ(journal.calls, QStringList({ QStringLiteral("open %1 g1").arg(me) }));
    EXPECT_EQ(presence->calls, QStringList({ QStringLiteral("join g1"), QStringLiteral("joined g1") }));
    EXPECT_EQ(devicesOf(QStringLiteral("g1")).size(), 1);
    // The group's windows take history from the journal: the main window caches none, stored or not.
    EXPECT_TRUE(hub->roomMessages(QStringLiteral("g1")).isEmpty());
    EXPECT_TRUE(mainWindow->watchesRoomMeta(QStringLiteral("g1")));
}

// A one-to-one room's history is what its listener holds of the newest messages when it holds them, with
// the senders' names as the stored ones get them; without it, the stored messages are read.
TEST_F(HubCloudTest, AOneToOneHistoryComesFromTheListenerWhenItHoldsTheNewest)
{
    server.put(QStringLiteral("users/") + me, { { QStringLiteral("nickname"), QStringLiteral("나") } });
    const QString dm = makeDirectRoom(QStringLiteral("friend"));
    putMessage(QStringLiteral("privateChats/") + dm, QStringLiteral("stored"), 1000, me, QStringLiteral("s"));
    // The id doubles as the text; the tests below look at ids, order and sender names.
    const auto message = [](const QString &id, qint64 at, const QString &sender) {
        app::data::ChatMessage m;
        m.id = id;
        m.text = id;
        m.senderUid = sender;
        m.createdAt = at;
        return m;
    };
    // Given newest first (3000, then 2000), while the window must receive them oldest first:
    // live1, live2. The message stored at 1000 must not appear, since the listener's messages
    // replace the stored ones and are not merged with them.
    listeners.heard.insert(dm,
                           { message(QStringLiteral("live2"), 3000, QStringLiteral("friend")),
                             message(QStringLiteral("live1"), 2000, me) });
    Window &first = joined(dm);
    const QVariantList history
        = first.waitFor(QStringLiteral("history")).value(QStringLiteral("messages")).toList();
    EXPECT_EQ(idsOf(history), QStringList({ QStringLiteral("live1"), QStringLiteral("live2") }));
    EXPECT_EQ(history.value(0).toMap().value(QStringLiteral("senderNickname")), QStringLiteral("나"));
    EXPECT_EQ(history.value(1).toMap().value(QStringLiteral("senderNickname")), QStringLiteral("익명"));

    // With nothing held for the room, the next join has to read the server. The first window is
    // still open, so this also shows that its history is not reused for the second.
    listeners.heard.remove(dm);
    Window &second = joined(dm);
    EXPECT_EQ(idsOf(second.waitFor(QStringLiteral("history")).value(QStringLiteral("messages")).toList()),
              QStringList({ QStringLiteral("stored") }));
}

// The three cases stop the join at successive steps: the ban check, then presence, then the
// listener attach. The presence calls expected of each tell how far it got.
TEST_F(HubCloudTest, EachRefusalClosesTheWindowAndNothingFollowsIt)
{
    struct Case {
        const char *room;
        const char *reason;
        bool roomExists;
        bool banned;
        bool listenerFails;
        QStringList presence; // presence calls the join made
    };
    // "join" without "joined" means presence was tried and failed, as for the room that does not
    // exist. The pair of both means presence succeeded and the later attach failed.
    const QList<Case> cases {
        { "banned", "banned", true, true, false, {} },
        { "missing", "presence_failed", false, false, false, { QStringLiteral("join missing") } },
        { "deaf",
          "messages_unavailable",
          true,
          false,
          true,
          { QStringLiteral("join deaf"), QStringLiteral("joined deaf") } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        const QString room = QString::fromLatin1(c.room);
        // The "missing" room is left uncreated, which is what makes its presence join fail. The
        // banned one lists this user in its own document.
        if (c.roomExists)
            makeGroupRoom(room,
                          c.banned ? QVariantMap { { QStringLiteral("bannedUsers"), QStringList { me } } }
                                   : QVariantMap {});
        // The listeners keep a pointer to this gate, which dies at the end of the pass, so the
        // entry is removed at the bottom of the loop.
        Gate failing;
        failing.fail = true;
        if (c.listenerFails)
            listeners.gates.insert(room, &failing);
        // The recorders are shared by the whole test, and the exact comparison below must see this
        // case's calls alone.
        presence->calls.clear();
        listeners.calls.clear();
        journal.calls.clear();

        Window &w = window();
        w.join(room, me);
        // Closing comes first: once the socket is closed no frame can follow, so the single
        // join_denied below is the complete traffic of the window.
        ASSERT_TRUE(w.waitClosed());
        EXPECT_EQ(w.types(), QStringList({ QStringLiteral("join_denied") }));
        EXPECT_EQ(w.frames.value(0).value(QStringLiteral("reason")).toString(), QLatin1String(c.reason));
        EXPECT_EQ(presence->calls, c.presence);
        // Nothing after the failing step: no listener for a refused presence, no registration, watch,
        // preparation or room document listener for any.
        EXPECT_EQ(listeners.calls.contains(QStringLiteral("attach ") + room), c.listenerFails);
        EXPECT_FALSE(listeners.calls.contains(QStringLiteral("watch ") + room));
        EXPECT_FALSE(listeners.calls.contains(QStringLiteral("document ") + room));
        EXPECT_TRUE(hub->roomConnections(room).isEmpty());
        EXPECT_FALSE(mainWindow->firstJoinedRooms().contains(room));
        listeners.gates.remove(room);
    }
}

// Both joins are held inside the listener attach, before either has prepared the room. Without the
// gate the first could finish before the second began, and the race would not be tested.
TEST_F(HubCloudTest, ConcurrentFirstJoinsOfAGroupRoomPrepareItOnce)
{
    makeGroupRoom(QStringLiteral("c1"));
    Gate gate;
    gate.closed = true;
    listeners.gates.insert(QStringLiteral("c1"), &gate);
    Window &a = window();
    Window &b = window();
    a.join(QStringLiteral("c1"), me);
    b.join(QStringLiteral("c1"), me);
    // Two waiters prove that both joins are under way at the same time; opening the gate earlier
    // would let them run one after the other.
    ASSERT_TRUE(waitFor([&] { return gate.waiting == 2; }));
    gate.open();
    EXPECT_FALSE(a.waitForJoined(QStringLiteral("c1")).isEmpty());
    EXPECT_FALSE(b.waitForJoined(QStringLiteral("c1")).isEmpty());
    // Preparation happens once, yet both windows are registered, so the join that loses the race
    // must still complete in full.
    EXPECT_EQ(listeners.calls.count(QStringLiteral("document c1")), 1);
    EXPECT_EQ(hub->firstJoinQueue(), QStringList({ QStringLiteral("c1") }));
    EXPECT_EQ(hub->roomConnections(QStringLiteral("c1")).size(), 2);
    EXPECT_TRUE(mainWindow->firstJoinedRooms().contains(QStringLiteral("c1")));
}

TEST_F(HubCloudTest, LeaveKeepsPresenceWhileAnotherWindowIsOpenAndStillFlushesAndAcknowledges)
{
    makeGroupRoom(QStringLiteral("g2"));
    Window &first = joined(QStringLiteral("g2"));
    Window &second = joined(QStringLiteral("g2"));
    // Two windows of one user share a single device entry, which is why the first leave must not
    // remove it.
    ASSERT_EQ(devicesOf(QStringLiteral("g2")).size(), 1);
    // Drops the calls of the two joins, so the lists below hold leave calls alone.
    presence->calls.clear();

    // Names neither room nor user; the ack still carries g2, so the hub takes them from the
    // window's own join.
    first.send(frame(QStringLiteral("leave_room")));
    EXPECT_EQ(first.waitFor(QStringLiteral("leave_ack")).value(QStringLiteral("roomId")),
              QStringLiteral("g2"));
    EXPECT_TRUE(first.waitClosed());
    EXPECT_TRUE(journal.calls.contains(QStringLiteral("flush %1 g2").arg(me)));
    EXPECT_TRUE(presence->calls.isEmpty());
    EXPECT_EQ(devicesOf(QStringLiteral("g2")).size(), 1);

    // The last window's leave releases it.
    second.send(frame(QStringLiteral("leave_room"),
                      { { QStringLiteral("roomId"), QStringLiteral("g2") }, { QStringLiteral("uid"), me } }));
    EXPECT_FALSE(second.waitFor(QStringLiteral("leave_ack")).isEmpty());
    // Checked straight after the ack without a further wait, so the release must be complete by
    // the time the window is told it has left.
    EXPECT_EQ(presence->calls, QStringList({ QStringLiteral("leave g2"), QStringLiteral("left g2") }));
    EXPECT_TRUE(devicesOf(QStringLiteral("g2")).isEmpty());
}

TEST_F(HubCloudTest, LeaveOfAnotherRoomChangesNothing)
{
    makeGroupRoom(QStringLiteral("g3"));
    Window &w = joined(QStringLiteral("g3"));
    // The window is in g3 and asks to leave g9: it gets no ack, stays open and keeps its presence.
    const QList<QVariantMap> reply = w.exchange(
        frame(QStringLiteral("leave_room"), { { QStringLiteral("roomId"), QStringLiteral("g9") } }));
    EXPECT_TRUE(reply.isEmpty());
    EXPECT_FALSE(w.closed);
    EXPECT_TRUE(hub->hasLocalRoomConnection(QStringLiteral("g3"), me)) << "marked as leaving its own room";
    // The log names the room that was asked for, g9, and not the one the window is in.
    EXPECT_EQ(recordsNamed(QStringLiteral("leave_room_ignored")).value(0).value(QStringLiteral("room")),
              QStringLiteral("g9"));
    EXPECT_EQ(devicesOf(QStringLiteral("g3")).size(), 1);
}

// Closing during the attach leaves two parties to clean up: the teardown, which runs while the
// room is not yet registered, and the join itself, which resumes later. Each queues a leave, hence
// 1 pending and then 2.
TEST_F(HubCloudTest, AWindowClosedDuringItsJoinIsNotLeftRegistered)
{
    makeGroupRoom(QStringLiteral("d1"));
    Gate gate;
    gate.closed = true;
    listeners.gates.insert(QStringLiteral("d1"), &gate);
    Window &w = window();
    w.join(QStringLiteral("d1"), me);
    // Presence is joined before the attach begins, so a join waiting here already has a device
    // entry that someone must release.
    ASSERT_TRUE(waitFor([&] { return gate.waiting == 1; }));
    w.socket.close();
    ASSERT_TRUE(pollFor([&] { return hub->pendingLeaves() == 1; })) << "the teardown queued no leave";
    // Removes the "attach" recorded so far, leaving exactly what happens after the gate opens.
    listeners.calls.clear();

    // The listener attach ends after the teardown: what it started is released as the teardown would.
    gate.open();
    ASSERT_TRUE(pollFor([&] { return listeners.calls.contains(QStringLiteral("detach d1")); }));
    EXPECT_EQ(listeners.calls, QStringList({ QStringLiteral("attached d1"), QStringLiteral("detach d1") }));
    EXPECT_TRUE(journal.calls.contains(QStringLiteral("forget d1")));
    EXPECT_TRUE(hub->roomConnections(QStringLiteral("d1")).isEmpty());
    EXPECT_FALSE(mainWindow->firstJoinedRooms().contains(QStringLiteral("d1")));
    EXPECT_EQ(hub->pendingLeaves(), 2);

    // The queued leaves release the presence the join registered.
    hub->startLeavePump();
    // Both leaves run to their end although the first has already released the device, so a
    // repeated leave must be harmless.
    ASSERT_TRUE(waitFor([&] { return presence->calls.count(QStringLiteral("left d1")) == 2; }));
    EXPECT_TRUE(devicesOf(QStringLiteral("d1")).isEmpty());
}

TEST_F(HubCloudTest, ASecondJoinOfTheSameRoomResendsItsStateOnly)
{
    makeGroupRoom(QStringLiteral("g4"));
    Window &w = joined(QStringLiteral("g4"));
    // Frames pile up in the window, so the position is noted here and the checks below look at
    // what came after it. Otherwise the first join's frames would satisfy them.
    const qsizetype before = w.frames.size();
    w.join(QStringLiteral("g4"), me);
    EXPECT_FALSE(w.waitForJoined(QStringLiteral("g4"), before).isEmpty());
    QStringList again = w.joinTypes(before);
    again.removeAll(QStringLiteral("history"));
    EXPECT_EQ(
        again,
        QStringList({ QStringLiteral("theme"), QStringLiteral("members"), QStringLiteral("room_meta") }));
    // Still the calls of the first join alone: the second one repeats neither presence, attach,
    // document listener nor journal opening.
    EXPECT_EQ(presence->calls, QStringList({ QStringLiteral("join g4"), QStringLiteral("joined g4") }));
    EXPECT_EQ(listeners.calls.count(QStringLiteral("attach g4")), 1);
    EXPECT_EQ(listeners.calls.count(QStringLiteral("document g4")), 1);
    EXPECT_EQ(journal.calls.count(QStringLiteral("open %1 g4").arg(me)), 1);
    EXPECT_EQ(hub->roomConnections(QStringLiteral("g4")).size(), 1);
    EXPECT_FALSE(w.closed);

    // A one-to-one room's second join sends its history again.
    const QString dm = makeDirectRoom(QStringLiteral("pal"));
    putMessage(QStringLiteral("privateChats/") + dm, QStringLiteral("p1"), 1000, me, QStringLiteral("hi"));
    Window &direct = joined(dm);
    // Without this mark the wait would be met by the history of the first join.
    const qsizetype mark = direct.frames.size();
    direct.join(dm, me);
    EXPECT_EQ(
        idsOf(direct.waitFor(QStringLiteral("history"), mark).value(QStringLiteral("messages")).toList()),
        QStringList({ QStringLiteral("p1") }));
}

// Messages order by time and then by id, so b and c, both at 2000, can be told apart only when the
// request names the oldest shown id as well as its time.
TEST_F(HubCloudTest, OlderOneToOnePageKeepsMessagesOfTheOldestShownMillisecond)
{
    const QString dm = makeDirectRoom(QStringLiteral("pal"));
    const QString path = QStringLiteral("privateChats/") + dm;
    putMessage(path, QStringLiteral("a"), 1000, me, QStringLiteral("a"));
    putMessage(path, QStringLiteral("b"), 2000, me, QStringLiteral("b"));
    putMessage(path, QStringLiteral("c"), 2000, me, QStringLiteral("c"));
    putMessage(path, QStringLiteral("d"), 3000, me, QStringLiteral("d"));
    Window &w = joined(dm);

    // An invalid beforeId means the key is left out of the request altogether.
    struct Case {
        const char *name;
        QVariant beforeId;
        int limit;
        QStringList ids;
        bool hasMore;
    };
    // The window shows d and c (c the oldest, at 2000 ms); b shares c's millisecond.
    const QList<Case> cases {
        { "time only: the same millisecond is skipped", QVariant(), 300, { QStringLiteral("a") }, false },
        { "after the oldest shown message",
          QStringLiteral("c"),
          300,
          { QStringLiteral("a"), QStringLiteral("b") },
          false },
        { "a full page", QStringLiteral("c"), 1, { QStringLiteral("b") }, true },
        { "an unknown id: the time alone", QStringLiteral("zz"), 300, { QStringLiteral("a") }, false },
    };
    // With c as the boundary, a and b are older. A limit of 300 returns both and hasMore is false;
    // a limit of 1 keeps b, the newest of the two, and hasMore is true because a remains. The id
    // "zz" sorts after b and c, so a plain comparison of time and id would return them as well; a
    // alone shows that an id not found is ignored.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap request { { QStringLiteral("roomId"), dm },
                              { QStringLiteral("beforeCreatedAt"), 2000 },
                              { QStringLiteral("limit"), c.limit } };
        if (c.beforeId.isValid())
            request.insert(QStringLiteral("beforeId"), c.beforeId);
        // Taken anew for each request, since the pages of earlier cases stay in the list.
        const qsizetype mark = w.frames.size();
        w.send(frame(QStringLiteral("load_older_messages"), request));
        const QVariantMap page = w.waitFor(QStringLiteral("older_messages"), mark);
        EXPECT_EQ(idsOf(page.value(QStringLiteral("messages")).toList()), c.ids);
        EXPECT_EQ(page.value(QStringLiteral("hasMore")).toBool(), c.hasMore);
    }

    // The chat window's own client names the oldest message it shows.
    qputenv(quillmere::app::hub::kPortEnv, QByteArray::number(hub->port()));
    HubClient client(me, dm);
    // Set up before the request so that the reply cannot arrive unobserved.
    QSignalSpy pages(&client, &HubClient::olderMessagesReceived);
    await(client.connect());
    ASSERT_TRUE(client.hasJoined());
    client.requestOlderMessages(dm, 2000, QStringLiteral("c"), std::nullopt);
    ASSERT_TRUE(pages.wait(10000));
    EXPECT_EQ(idsOf(pages.last().at(0).toMap().value(QStringLiteral("messages")).toList()),
              QStringList({ QStringLiteral("a"), QStringLiteral("b") }));
    await(client.dispose());

    // Only the window's own room is served.
    makeGroupRoom(QStringLiteral("g6"));
    Window &other = joined(QStringLiteral("g6"));
    // This user belongs to the one-to-one room too, yet gets no answer, not even an empty page:
    // what counts is the room this window joined.
    EXPECT_TRUE(other
                    .exchange(frame(
                        QStringLiteral("load_older_messages"),
                        { { QStringLiteral("roomId"), dm }, { QStringLiteral("beforeCreatedAt"), 5000 } }))
                    .isEmpty());
}
