// The main window's side of the hub (MainWindowHub) against the real cloud server: room preparation with
// its token, the cached one-to-one history, the room meta defaults, room events, presence releases and the
// theme.
#include "hub_cloud_fixture.h"

using namespace quillmere;
using namespace quillmere::testing;

namespace {

// Runs the main window's hub object through its jobs: preparing rooms, tracking which are open and
// focused, releasing presence and storing the theme. Tests mostly seed documents on the server,
// await a task of mainWindow, then read the outcome from the hub's cache, from mainWindow's own
// sets or from the server. Seeding has to come before the preparation that reads it. Where a
// window's socket is involved, the effect arrives later, so those tests wait for a condition
// instead.
QVariantMap frame(const QString &type, const QVariantMap &keys = {})
{
    QVariantMap f = keys;
    // Inserted after the copy, so this type wins over a "type" already among the keys.
    f.insert(QStringLiteral("type"), type);
    return f;
}

} // namespace

TEST_F(HubCloudTest, APreparationWhoseRoomWasReleasedMeanwhileDropsItsResults)
{
    makeGroupRoom(QStringLiteral("t1"));
    // Released while its reads are under way: nothing of it stays.
    QCoro::Task<void> released = mainWindow->prepareRoom(QStringLiteral("t1"));
    // The task runs up to its first wait as soon as it is called. If it were already finished
    // here, the release below would come after the reads and the test would prove nothing.
    ASSERT_FALSE(released.isReady());
    mainWindow->roomReleased(QStringLiteral("t1"));
    // Tasks can be moved but not copied. Awaiting it after the release lets the late results
    // arrive, which is when a stale watch could appear.
    await(std::move(released));
    EXPECT_FALSE(mainWindow->watchesRoomMeta(QStringLiteral("t1")));
    EXPECT_FALSE(mainWindow->firstJoinedRooms().contains(QStringLiteral("t1")));

    // Released and joined again during the first run's reads: the second run's watch is the one kept.
    QCoro::Task<void> stale = mainWindow->prepareRoom(QStringLiteral("t1"));
    // The release falls between two starts of the same room, so two runs are under way at once and
    // a check by room id alone could not tell them apart.
    mainWindow->roomReleased(QStringLiteral("t1"));
    QCoro::Task<void> fresh = mainWindow->prepareRoom(QStringLiteral("t1"));
    // The outdated run is awaited first and the current one second, and the checks come only when
    // both have ended, so neither can change the result afterwards.
    await(std::move(stale));
    await(std::move(fresh));
    EXPECT_TRUE(mainWindow->watchesRoomMeta(QStringLiteral("t1")));
    EXPECT_TRUE(mainWindow->firstJoinedRooms().contains(QStringLiteral("t1")));

    // Prepared once until its release.
    QCoro::Task<void> again = mainWindow->prepareRoom(QStringLiteral("t1"));
    // Ready at once means that this call waited for no read: the room was already prepared.
    EXPECT_TRUE(again.isReady());
    await(std::move(again));
}

TEST_F(HubCloudTest, OneToOneHistoryHoldsTheNewest300WithASenderOldestFirst)
{
    server.put(QStringLiteral("users/") + me,
               { { QStringLiteral("nickname"), QStringLiteral("나") },
                 { QStringLiteral("profileImageUrl"), QStringLiteral("http://p/me.jpg") } });
    const QString dm = makeDirectRoom(QStringLiteral("ghost"));
    const QString path = QStringLiteral("privateChats/") + dm;
    // Message i is created at i * 1000 and its id is padded to three digits, so ids sort in the
    // same order as times: m001 at 1000, m303 at 303000.
    for (int i = 1; i <= 303; ++i) {
        // Message 302 has no sender, 301 comes from ghost and the rest from me.
        const QString sender = i == 302 ? QString() : i == 301 ? QStringLiteral("ghost") : me;
        putMessage(path, QStringLiteral("m%1").arg(i, 3, 10, QLatin1Char('0')), i * 1000, sender,
                   QStringLiteral("text %1").arg(i));
    }
    await(mainWindow->prepareRoom(dm));
    const QVariantList history = app::data::messageMaps(hub->roomMessages(dm));
    // The newest 300 are m004..m303; m302 has no sender.
    ASSERT_EQ(history.size(), 299);
    EXPECT_EQ(history.first().toMap().value(QStringLiteral("id")), QStringLiteral("m004"));
    EXPECT_EQ(history.last().toMap().value(QStringLiteral("id")), QStringLiteral("m303"));
    const QVariantMap mine = history.first().toMap();
    EXPECT_EQ(mine.value(QStringLiteral("senderNickname")), QStringLiteral("나"));
    EXPECT_EQ(mine.value(QStringLiteral("senderAvatarUrl")), QStringLiteral("http://p/me.jpg"));
    EXPECT_EQ(mine.value(QStringLiteral("createdAt")).toLongLong(), 4000);
    EXPECT_EQ(mine.value(QStringLiteral("text")), QStringLiteral("text 4"));
    EXPECT_EQ(mine.value(QStringLiteral("isDeleted")), false);
    EXPECT_EQ(mine.value(QStringLiteral("readBy")).toStringList(), QStringList {});
    EXPECT_TRUE(mine.value(QStringLiteral("fileUrl")).isNull());
    // Index 0 is m004, so m301 stands at 301 - 4 = 297. As m302 is left out, m303 follows directly
    // at 298.
    const QVariantMap ghost = history.at(297).toMap();
    EXPECT_EQ(ghost.value(QStringLiteral("id")), QStringLiteral("m301"));
    // This test stores no profile for ghost, so the name falls back to the anonymous one and the
    // picture stays null.
    EXPECT_EQ(ghost.value(QStringLiteral("senderNickname")), QStringLiteral("익명"));
    EXPECT_TRUE(ghost.value(QStringLiteral("senderAvatarUrl")).isNull());
    EXPECT_EQ(history.at(298).toMap().value(QStringLiteral("id")), QStringLiteral("m303"));
    // One-to-one rooms are prepared at every join and never watched.
    EXPECT_FALSE(mainWindow->watchesRoomMeta(dm));
    EXPECT_FALSE(mainWindow->firstJoinedRooms().contains(dm));
}

TEST_F(HubCloudTest, RoomMetaTakesItsDefaults)
{
    const QString host = QStringLiteral("hostless");
    server.put(QStringLiteral("users/pic"),
               { { QStringLiteral("nickname"), QStringLiteral("호스트") },
                 { QStringLiteral("profileImageUrl"), QStringLiteral("http://p/h") } });
    // This host has a profile without a nickname or a picture, which must give the same defaults
    // as having no host at all.
    server.put(QStringLiteral("users/") + host,
               { { QStringLiteral("email"), QStringLiteral("x@example.com") } });
    server.put(QStringLiteral("chatRooms/named"),
               { { QStringLiteral("name"), QStringLiteral("방1") },
                 { QStringLiteral("hostUid"), QStringLiteral("pic") },
                 { QStringLiteral("members"), QStringList { me } },
                 { QStringLiteral("subAdmins"), QStringList { me } } });
    server.put(QStringLiteral("chatRooms/plain"),
               { { QStringLiteral("hostUid"), host }, { QStringLiteral("members"), QStringList { me } } });
    struct Case {
        QString room;
        QVariantMap meta;
    };
    // Builds the complete expected meta, so the comparison below also fails on a key too many,
    // such as an email or a member list.
    const auto meta = [](const QString &name, const QString &hostUid, const QString &nickname,
                         const QString &avatar, const QStringList &admins) {
        return QVariantMap { { QStringLiteral("name"), name },
                             { QStringLiteral("hostUid"), hostUid },
                             { QStringLiteral("hostNickname"), nickname },
                             { QStringLiteral("hostAvatarUrl"), avatar },
                             { QStringLiteral("subAdmins"), admins } };
    };
    // The direct room takes the default room name and host name, "named" takes everything from its
    // documents, and "plain" keeps its host's uid but defaults the names. Building the list also
    // creates the direct room, whose id is the case's room.
    const QList<Case> cases {
        { makeDirectRoom(QStringLiteral("pal")),
          meta(QStringLiteral("대화방"), {}, QStringLiteral("방장"), {}, {}) },
        { QStringLiteral("named"),
          meta(QStringLiteral("방1"), QStringLiteral("pic"), QStringLiteral("호스트"),
               QStringLiteral("http://p/h"), { me }) },
        { QStringLiteral("plain"), meta(QStringLiteral("대화방"), host, QStringLiteral("방장"), {}, {}) },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.room.toStdString());
        await(mainWindow->prepareRoom(c.room));
        const auto stored = hub->roomMeta(c.room);
        ASSERT_TRUE(stored.has_value());
        // The watch of a group room may already have written its two keys again, with the same values.
        EXPECT_EQ(stored->toMap(), c.meta);
    }

    // A change of the host or the sub-admins updates those two keys only and tells the room's windows.
    Window &w = joined(QStringLiteral("named"));
    // Taken after the join, so frames from joining cannot be mistaken for the answer to the change
    // below.
    const qsizetype mark = w.frames.size();
    // The name changes along with the host and sub-admins, and the preparation's watch has to pick
    // the change up without another join.
    server.put(QStringLiteral("chatRooms/named"),
               { { QStringLiteral("name"), QStringLiteral("새 이름") },
                 { QStringLiteral("hostUid"), me },
                 { QStringLiteral("members"), QStringList { me } },
                 { QStringLiteral("subAdmins"), QStringList {} } });
    EXPECT_FALSE(w.waitFor(QStringLiteral("room_meta_updated"), mark).isEmpty());
    const QVariantMap changed
        = hub->roomMeta(QStringLiteral("named")).value_or(app::data::RoomMeta::fromMap({})).toMap();
    EXPECT_EQ(changed.value(QStringLiteral("hostUid")), me);
    EXPECT_EQ(changed.value(QStringLiteral("subAdmins")).toStringList(), QStringList {});
    // The host is now me, yet the nickname is still that of the earlier host "pic", because the
    // watch writes only the uid and the sub-admins.
    EXPECT_EQ(changed.value(QStringLiteral("hostNickname")), QStringLiteral("호스트"));
}

TEST_F(HubCloudTest, RoomEventsKeepTheOpenAndFocusedRooms)
{
    struct Case {
        const char *name;
        QList<QVariantMap> events;
        QSet<QString> opened;
        QHash<QString, bool> focused;
    };
    const QString a = QStringLiteral("a");
    const auto event = [](const char *type, const QVariantMap &keys = {}) {
        return frame(QString::fromLatin1(type), keys);
    };
    const QVariantMap roomA { { QStringLiteral("roomId"), QStringLiteral("a") } };
    const QVariantMap focusedA { { QStringLiteral("roomId"), QStringLiteral("a") },
                                 { QStringLiteral("focused"), true } };
    // Events are applied in order and give two separate results. A focus event does not open a
    // room: the text "true" leaves the opened set empty but still records the room as unfocused.
    // Only a real boolean true sets the focus, and a close without a room id changes nothing.
    const QList<Case> cases {
        { "open", { event("room_open", roomA) }, { a }, { { a, false } } },
        { "open keeps the focus",
          { event("room_open", roomA), event("room_focus", focusedA), event("room_open", roomA) },
          { a },
          { { a, true } } },
        { "focus without focused is unfocused",
          { event("room_open", roomA), event("room_focus", focusedA), event("room_focus", roomA) },
          { a },
          { { a, false } } },
        { "focused as text is unfocused",
          { event(
              "room_focus",
              { { QStringLiteral("roomId"), a }, { QStringLiteral("focused"), QStringLiteral("true") } }) },
          {},
          { { a, false } } },
        { "close forgets",
          { event("room_open", roomA), event("room_focus", focusedA), event("room_close", roomA) },
          {},
          {} },
        { "close without a room",
          { event("room_open", roomA), event("room_close") },
          { a },
          { { a, false } } },
        { "other types", { event("room_open", roomA), event("room_hover", roomA) }, { a }, { { a, false } } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case, so rooms opened in one row cannot leak into the next.
        app::MainWindowHub fresh(cloud->auth(), cloud->firestore(), *presence);
        for (const QVariantMap &e : c.events)
            fresh.roomEvent(e);
        EXPECT_EQ(fresh.openedRoomIds(), c.opened);
        EXPECT_EQ(fresh.roomFocusedMap(), c.focused);
    }

    // Through the hub: a window's frames as sent, and its end as a made-up room_close.
    makeGroupRoom(QStringLiteral("e1"));
    Window &w = joined(QStringLiteral("e1"));
    w.exchange(frame(QStringLiteral("room_open"), { { QStringLiteral("roomId"), QStringLiteral("e1") } }));
    w.exchange(
        frame(QStringLiteral("room_focus"),
              { { QStringLiteral("roomId"), QStringLiteral("e1") }, { QStringLiteral("focused"), true } }));
    EXPECT_TRUE(mainWindow->openedRoomIds().contains(QStringLiteral("e1")));
    EXPECT_TRUE(mainWindow->roomFocusedMap().value(QStringLiteral("e1")));
    w.socket.close();
    // The hub learns of the closed socket some time later, so the change is polled for. The focus
    // entry checked next goes with the same event.
    ASSERT_TRUE(pollFor([&] { return !mainWindow->openedRoomIds().contains(QStringLiteral("e1")); }));
    EXPECT_FALSE(mainWindow->roomFocusedMap().contains(QStringLiteral("e1")));
}

TEST_F(HubCloudTest, AQueuedLeaveKeepsPresenceWhileAnotherWindowOfTheUserRemains)
{
    makeGroupRoom(QStringLiteral("g5"));
    Window &first = joined(QStringLiteral("g5"));
    Window &second = joined(QStringLiteral("g5"));
    // Drops the calls recorded while the two windows joined, so the list compared below holds only
    // what the leaves caused.
    presence->calls.clear();
    hub->startLeavePump();

    // The first window vanishes without leave_room: its leave is queued and taken by the pump, which
    // keeps the presence for the second window.
    first.socket.close();
    // Both conditions are needed: the queue is also empty before the hub notices the close, and
    // one remaining connection does not yet mean that the queued leave was taken.
    ASSERT_TRUE(pollFor(
        [&] { return hub->roomConnections(QStringLiteral("g5")).size() == 1 && hub->pendingLeaves() == 0; }));
    second.socket.close();
    ASSERT_TRUE(waitFor([&] { return presence->calls.contains(QStringLiteral("left g5")); }));
    // Exactly one pair of calls for two closed windows: the first leave made none, and the last
    // window's leave made both, in this order.
    EXPECT_EQ(presence->calls, QStringList({ QStringLiteral("leave g5"), QStringLiteral("left g5") }));
    EXPECT_TRUE(devicesOf(QStringLiteral("g5")).isEmpty());

    // One-to-one and pseudo rooms have no presence to release.
    for (const QString &room : { QStringLiteral("dm_a_b"), QStringLiteral("main"), QStringLiteral("note") })
        await(mainWindow->leave(room, me));
    // Still the two calls from g5, so the three rooms in the loop added nothing.
    EXPECT_EQ(presence->calls.size(), 2);
}

TEST_F(HubCloudTest, AThemeChangeIsStoredThenShown)
{
    server.put(QStringLiteral("users/") + me, { { QStringLiteral("nickname"), QStringLiteral("나") } });
    QStringList shown;
    // The first callback supplies the current mode and the second receives each new one. The list
    // it fills by reference is what the rest of the test counts.
    mainWindow->setTheme([] { return QStringLiteral("light"); }, [&](const QString &mode) { shown << mode; });
    EXPECT_EQ(mainWindow->themeMode(), QStringLiteral("light"));
    for (const QString &mode : { QStringLiteral("system"), QStringLiteral("dark") }) {
        await(mainWindow->storeThemeMode(mode));
        // Read straight after the await, without polling: the task ends only once the mode is on
        // the server.
        EXPECT_EQ(server.fields(QStringLiteral("users/") + me)->value(QStringLiteral("themeMode")), mode);
    }
    EXPECT_EQ(shown, QStringList({ QStringLiteral("system"), QStringLiteral("dark") }));

    // Through a window's theme_change.
    Window &w = joined(QStringLiteral("main"));
    w.send(frame(QStringLiteral("theme_change"), { { QStringLiteral("mode"), QStringLiteral("light") } }));
    // Two modes were stored directly above, so the third entry is the one from the window's frame.
    ASSERT_TRUE(pollFor([&] { return shown.size() == 3; }));
    EXPECT_EQ(shown.last(), QStringLiteral("light"));

    // Nobody signed in: nothing is stored or shown.
    cloud->auth().signOut();
    await(mainWindow->storeThemeMode(QStringLiteral("dark")));
    EXPECT_EQ(shown.size(), 3);
    // The stored mode is still "light" from the window, not the "dark" requested after signing
    // out.
    EXPECT_EQ(server.fields(QStringLiteral("users/") + me)->value(QStringLiteral("themeMode")),
              QStringLiteral("light"));
}

TEST_F(HubCloudTest, APreparationThatFailedIsRunAgainByTheNextJoin)
{
    // The rules keep the room's messages from a user who is not (yet) a member: the read fails.
    server.put(QStringLiteral("chatRooms/late"),
               { { QStringLiteral("name"), QStringLiteral("late") },
                 { QStringLiteral("hostUid"), QStringLiteral("host") },
                 { QStringLiteral("members"), QStringList { QStringLiteral("host") } } });
    // The failure of the read comes out of the awaited task to the caller and is not swallowed
    // inside the preparation.
    EXPECT_ANY_THROW(await(mainWindow->prepareRoom(QStringLiteral("late"))));
    EXPECT_FALSE(mainWindow->firstJoinedRooms().contains(QStringLiteral("late")));
    EXPECT_FALSE(mainWindow->watchesRoomMeta(QStringLiteral("late")));

    makeGroupRoom(QStringLiteral("late"));
    // Succeeds without a release in between, so the failed run left no mark that would make this
    // call return early as if the room were prepared.
    await(mainWindow->prepareRoom(QStringLiteral("late")));
    EXPECT_TRUE(mainWindow->firstJoinedRooms().contains(QStringLiteral("late")));
    EXPECT_TRUE(mainWindow->watchesRoomMeta(QStringLiteral("late")));
}

TEST_F(HubCloudTest, ASenderWhoseProfileCannotBeReadShowsAsAnonymousAndTheOthersStillLoad)
{
    server.put(QStringLiteral("users/") + me, { { QStringLiteral("nickname"), QStringLiteral("나") } });
    server.put(QStringLiteral("users/pal"), { { QStringLiteral("nickname"), QStringLiteral("친구") } });
    const QString dm = makeDirectRoom(QStringLiteral("pal"));
    const QString path = QStringLiteral("privateChats/") + dm;
    putMessage(path, QStringLiteral("m1"), 1000, me, QStringLiteral("안녕"));
    putMessage(path, QStringLiteral("m2"), 2000, QStringLiteral("pal"), QStringLiteral("반가워"));

    // Offline, the room's messages and my own profile come from what this client holds; pal's profile
    // it never held, so reading it fails.
    cloud::Firestore &db = cloud->firestore();
    int messages = 0;
    bool mine = false;
    // Listening to the messages and to my profile brings both into this client before the network
    // goes off. Nothing here listens to pal's profile, which keeps it unknown to the client.
    const cloud::ListenerRegistration roomHeld
        = db.collection(path + QStringLiteral("/messages"))
              .addSnapshotListener([&](const cloud::QuerySnapshot &s, const cloud::FirestoreError *) {
                  messages = int(s.size());
                  changed();
              });
    const cloud::ListenerRegistration profileHeld
        = db.doc(QStringLiteral("users/") + me)
              .addSnapshotListener([&](const cloud::DocumentSnapshot &s, const cloud::FirestoreError *) {
                  mine = s.exists();
                  changed();
              });
    // Both have to be in before the network is switched off, or the preparation would lack more
    // than pal's profile.
    ASSERT_TRUE(waitFor([&] { return messages == 2 && mine; }));
    await(db.disableNetwork());
    await(mainWindow->prepareRoom(dm));
    // The network comes back only after the preparation has ended, so pal's profile could not be
    // fetched late.
    await(db.enableNetwork());

    const QVariantList history = app::data::messageMaps(hub->roomMessages(dm));
    ASSERT_EQ(history.size(), 2);
    EXPECT_EQ(history[0].toMap().value(QStringLiteral("senderNickname")), QStringLiteral("나"));
    EXPECT_EQ(history[1].toMap().value(QStringLiteral("id")), QStringLiteral("m2"));
    // The server does have a nickname for pal, so the anonymous name comes from the failed read
    // and not from a missing profile. The message itself is kept with its text.
    EXPECT_EQ(history[1].toMap().value(QStringLiteral("senderNickname")), QStringLiteral("익명"));
    EXPECT_EQ(history[1].toMap().value(QStringLiteral("text")), QStringLiteral("반가워"));
}
