/*
 * Checks the message alerts in process, with tables in place of the cloud reads, a recording host,
 * hub and player, and a clock the test moves by hand. A test fills the rig's tables, sends a
 * message or a click, lets the pending work run by settling or moving the clock, and then counts
 * what was recorded. Three tables of cases cover the flash, sound and pop-up decisions, the pop-up
 * texts and the window titles. The single tests cover followed room switches, sign-out, focus
 * gained during a read and repeated clicks. One-to-one messages and clicks are coroutines started
 * through app::spawn, while group messages are plain calls.
 */
#include "tests/app/alerts/alerts_fixture.h"

#include "app/core/spawn.h"

#include <QCoreApplication>

namespace quillmere::testing {

namespace {

using app::alerts::MessageAlerts;

// Builds the map that ChatMessage::fromMap reads. An empty kind leaves the key out, whereas an
// empty sender or nickname is stored as an empty string; the tests use those two for a message
// from nobody and for a nickname that has to be looked up.
QVariantMap groupMessage(const QString &sender, const QString &text = QStringLiteral("hi"),
                         const QString &kind = QStringLiteral("text"),
                         const QString &nickname = QStringLiteral("Bora"))
{
    QVariantMap m { { QStringLiteral("senderUid"), sender },
                    { QStringLiteral("senderNickname"), nickname },
                    { QStringLiteral("text"), text } };
    if (!kind.isEmpty())
        m.insert(QStringLiteral("kind"), kind);
    return m;
}

// A second call for the same room changes just its focus, which is how a test moves the focus to a
// window while an alert is still at work.
void openRoom(AlertsRig &rig, const QString &room, bool focused)
{
    rig.open.insert(room);
    if (focused)
        rig.focused.insert(room);
    else
        rig.focused.remove(room);
}

// The fields up to the gaps describe the room and its switches; the three numbers after them are
// totals over the whole run of messages. An empty gap list still sends one message.
struct DecisionCase {
    const char *label;
    bool group;
    bool open;
    bool focused;
    bool mute;
    bool popupMuted;
    QList<qint64> gapsMs; // before each message after the first
    int flashes;
    int sounds;
    int popups;
};

class Decisions : public ::testing::TestWithParam<DecisionCase> { };

TEST_P(Decisions, FlashSoundAndPopUpFollowTheRoomsStateItsSwitchesAndTheThreeSecondRule)
{
    const DecisionCase &c = GetParam();
    AlertsRig rig;
    // The handler for one-to-one messages takes the dm_ name and ignores a name such as groupRoom,
    // so the two kinds can't share one room name.
    const QString room = c.group ? QStringLiteral("groupRoom") : QStringLiteral("dm_me_you");
    rig.reads.nicknames.insert(QStringLiteral("you"), QStringLiteral("너"));
    // Switches are stored under "uid/room", and the rig's signed-in user is "me". The second entry
    // below has both switches on for the sender; using it by mistake would silence rows that
    // expect a sound or a pop-up.
    rig.reads.settings.insert(
        QStringLiteral("me/") + room,
        { { QStringLiteral("mute"), c.mute }, { QStringLiteral("popupMuted"), c.popupMuted } });
    // Another user's switches never count.
    rig.reads.settings.insert(QStringLiteral("you/") + room,
                              { { QStringLiteral("mute"), true }, { QStringLiteral("popupMuted"), true } });
    if (c.open)
        openRoom(rig, room, c.focused);

    // The leading 0 stands for the first message, sent without a wait. Gaps of 400 and 400 thus
    // give three messages at 0, 400 and 800 ms.
    QList<qint64> gaps { 0 };
    gaps += c.gapsMs;
    for (qint64 gap : gaps) {
        rig.clock.advance(gap);
        if (c.group)
            rig.alerts->incomingGroupMessage(
                room, app::data::ChatMessage::fromMap(groupMessage(QStringLiteral("you"))));
        else
            app::spawn(rig.alerts.get(),
                       rig.alerts->handleIncomingDm(room, QStringLiteral("you"), QStringLiteral("hi")));
        // Lets this message be decided before the clock moves on; otherwise two messages could be
        // judged at the same moment and the gap would mean nothing.
        settle();
    }
    rig.clock.advance(10);
    EXPECT_EQ(rig.hub.flashesOf(room), c.flashes);
    EXPECT_EQ(rig.player.files.size(), c.sounds);
    EXPECT_EQ(rig.toasts().size(), c.popups);
    for (const channel::MethodCall &toast : rig.toasts())
        EXPECT_EQ(toast.arguments.toMap().value(QStringLiteral("roomId")).toString(), room);
}

// Two gaps make three messages, the last at 800 ms and so well inside the three seconds counted
// from the first.
const QList<qint64> threeInASecond { 400, 400 };

// Closed rooms expect no flash and focused ones expect nothing at all. With messages at 0 and 2900
// ms a one-to-one room gives two sounds but one pop-up, while a group room gives one of both; at
// 3100 ms both kinds give two and two. "mute" stops the sound and leaves the pop-up, "popupMuted"
// the reverse, and neither stops the flash. The labels become test names, so they must stay
// distinct after caseName.
INSTANTIATE_TEST_SUITE_P(
    Table, Decisions,
    ::testing::Values(
        // One-to-one rooms: the flash and the sound for every message, the pop-up once per 3 s.
        DecisionCase { "dm closed three in a second", false, false, false, false, false, threeInASecond, 0, 3,
                       1 },
        DecisionCase { "dm closed two 2.9 s apart", false, false, false, false, false, { 2900 }, 0, 2, 1 },
        DecisionCase { "dm closed two 3.1 s apart", false, false, false, false, false, { 3100 }, 0, 2, 2 },
        DecisionCase { "dm open unfocused three", false, true, false, false, false, threeInASecond, 3, 3, 1 },
        DecisionCase { "dm open focused", false, true, true, false, false, threeInASecond, 0, 0, 0 },
        DecisionCase { "dm closed muted", false, false, false, true, false, {}, 0, 0, 1 },
        DecisionCase { "dm closed pop-up muted", false, false, false, false, true, {}, 0, 1, 0 },
        DecisionCase { "dm open unfocused both muted", false, true, false, true, true, { 400 }, 2, 0, 0 },
        // Group rooms: flash, sound and pop-up together once per 3 s.
        DecisionCase { "group closed three in a second", true, false, false, false, false, threeInASecond, 0,
                       1, 1 },
        DecisionCase { "group closed two 2.9 s apart", true, false, false, false, false, { 2900 }, 0, 1, 1 },
        DecisionCase { "group closed two 3.1 s apart", true, false, false, false, false, { 3100 }, 0, 2, 2 },
        DecisionCase { "group open unfocused three", true, true, false, false, false, threeInASecond, 1, 1,
                       1 },
        DecisionCase { "group open focused", true, true, true, false, false, threeInASecond, 0, 0, 0 },
        DecisionCase { "group open unfocused pop-up muted", true, true, false, false, true, {}, 1, 1, 0 },
        DecisionCase { "group closed muted", true, false, false, true, false, {}, 0, 0, 1 }),
    [](const auto &info) { return caseName(info.param.label); });

TEST(MessageAlerts, OwnMessagesOtherRoomsAndNobodySignedInRaiseNothing)
{
    AlertsRig rig;
    // The sender is the signed-in user, so this is an own message although the room is a valid
    // one-to-one room.
    app::spawn(
        rig.alerts.get(),
        rig.alerts->handleIncomingDm(QStringLiteral("dm_me_you"), QStringLiteral("me"), QStringLiteral("x")));
    // A one-to-one handler only takes one-to-one rooms.
    app::spawn(rig.alerts.get(),
               rig.alerts->handleIncomingDm(QStringLiteral("groupRoom"), QStringLiteral("you"),
                                            QStringLiteral("x")));
    rig.alerts->incomingGroupMessage(QStringLiteral("groupRoom"),
                                     app::data::ChatMessage::fromMap(groupMessage(QStringLiteral("me"))));
    // A message with an empty sender raises nothing either, even with somebody signed in.
    rig.alerts->incomingGroupMessage(QStringLiteral("groupRoom"),
                                     app::data::ChatMessage::fromMap(groupMessage(QString())));
    // From here nobody is signed in, so messages from "you", which would otherwise raise alerts,
    // must be dropped.
    rig.me.clear();
    app::spawn(rig.alerts.get(),
               rig.alerts->handleIncomingDm(QStringLiteral("dm_me_you"), QStringLiteral("you"),
                                            QStringLiteral("x")));
    // A room not used above, so the three-second rule of groupRoom can't be the reason for the
    // silence.
    rig.alerts->incomingGroupMessage(QStringLiteral("groupRoom2"),
                                     app::data::ChatMessage::fromMap(groupMessage(QStringLiteral("you"))));
    rig.clock.advance(10);
    EXPECT_TRUE(rig.player.files.isEmpty());
    EXPECT_TRUE(rig.toasts().isEmpty());
    EXPECT_TRUE(rig.hub.events.isEmpty());
}

// The switches' listener as a test drives it; each room's own read comes from the table.
class FollowedReads final : public app::alerts::AlertReads {
public:
    // Counts the alerts' own reads of a room's switches, which should happen only while no
    // listener supplies them.
    QCoro::Task<std::optional<QVariantMap>> roomSettings(QString uid, QString roomId) override
    {
        ++reads;
        return table.roomSettings(std::move(uid), std::move(roomId));
    }
    QCoro::Task<std::optional<QString>> nickname(QString uid) override
    {
        return table.nickname(std::move(uid));
    }
    QCoro::Task<QStringList> directRoomUsers(QString roomId) override
    {
        return table.directRoomUsers(std::move(roomId));
    }
    QCoro::Task<std::optional<std::pair<qint64, QString>>> groupRoomTitle(QString roomId) override
    {
        return table.groupRoomTitle(std::move(roomId));
    }
    // Starts no real listener: it keeps both callbacks, and the test plays the listener by calling
    // them. A later call replaces them, so they belong to the latest listener.
    std::optional<cloud::ListenerRegistration> followRoomSettings(QString, RoomSettingsFeed feed,
                                                                  std::function<void()> fail) override
    {
        ++follows;
        changed = std::move(feed);
        failed = std::move(fail);
        // The closure runs when the registration ends and captures this object, which must
        // therefore outlive the registration. The test below declares the reads before the rig, so
        // the rig is destroyed first.
        return cloud::ListenerRegistration([this] { ++ended; });
    }
    TableReads table;
    RoomSettingsFeed changed;
    std::function<void()> failed;
    int reads = 0;
    int follows = 0;
    int ended = 0;
};

// The room is open without focus, so a handled message flashes it whether muted or not. Flashes
// therefore count messages, and sounds show which switches were in force.
TEST(MessageAlerts, FollowedSwitchesAreReadOnceAndAFailedListenerLeavesEachAlertToReadItsRoom)
{
    const QString room = QStringLiteral("dm_me_you");
    FollowedReads reads;
    // The table says muted while the listener will first say not muted, so the presence of a sound
    // tells which of the two sources an alert used.
    reads.table.settings.insert(QStringLiteral("me/") + room, { { QStringLiteral("mute"), true } });
    AlertsRig rig(nullptr, &reads);
    openRoom(rig, room, false);
    const auto message = [&] {
        app::spawn(rig.alerts.get(),
                   rig.alerts->handleIncomingDm(room, QStringLiteral("you"), QStringLiteral("x")));
        settle();
    };
    // Delivers a snapshot holding this one room's switches. The flag says whether it came from the
    // server or from the local cache.
    const auto switches = [&](bool mute, bool fromServer) {
        reads.changed({ { room, QVariantMap { { QStringLiteral("mute"), mute } } } }, fromServer);
        settle();
    };

    // The first alert waits for the listener's first snapshot from the server; the cache's does not count.
    message();
    // The first message started the listener and is now held until its switches are known.
    ASSERT_EQ(reads.follows, 1);
    switches(true, false);
    EXPECT_TRUE(rig.player.files.isEmpty());
    // The first server snapshot releases the waiting alert. It says not muted, so the first sound
    // plays; the cache's snapshot before it left the alert waiting.
    switches(false, true);
    EXPECT_EQ(rig.player.files.size(), 1);
    for (int i = 0; i < 3; ++i)
        message();
    // One sound from the released alert and three from the loop. These three did not wait, because
    // the switches were already known.
    EXPECT_EQ(rig.player.files.size(), 4);
    EXPECT_EQ(reads.reads, 0) << "no alert read the room's switches itself";
    // A switch reaches the alerts through the listener, the cache's own write included.
    switches(true, false);
    message();
    EXPECT_EQ(rig.player.files.size(), 4);
    // The flashes come from the first message, the three of the loop and the muted one, while the
    // sounds stay at four.
    EXPECT_EQ(rig.hub.flashesOf(room), 5);

    // The listener fails: each alert reads its room's switches (muted in the table) until, 30 s on, a new
    // listener starts.
    reads.failed();
    settle();
    // A failure also ends the registration, so the old listener is not left running beside its
    // replacement.
    EXPECT_EQ(reads.ended, 1);
    EXPECT_FALSE(rig.alerts->followsRoomSettingsOf(QStringLiteral("me")));
    message();
    // With no listener the alert reads the room itself. The table says muted, so the sounds stay
    // at four, and the time for a new listener has not come yet.
    EXPECT_EQ(reads.reads, 1);
    EXPECT_EQ(reads.follows, 1);
    EXPECT_EQ(rig.player.files.size(), 4);
    // Moving by exactly the retry time is enough: the wait counts as over when it is reached, not
    // just when it is passed.
    rig.clock.advance(MessageAlerts::kSettingsRetryMs);
    message();
    EXPECT_EQ(reads.follows, 2);
    // The new listener starts without switches, so the message above waits again until this server
    // snapshot, which gives the fifth sound.
    switches(false, true);
    EXPECT_EQ(rig.player.files.size(), 5);
    // A sign-out ends the listener.
    rig.alerts->endUser();
    // The second end belongs to the replacement listener; the first was counted at the failure.
    EXPECT_EQ(reads.ended, 2);
}

TEST(MessageAlerts, WithoutTheHostsChannelTheSoundStillPlaysButNoPopUpIsAsked)
{
    AlertsRig rig;
    rig.withHost = false;
    rig.alerts->incomingGroupMessage(QStringLiteral("groupRoom"),
                                     app::data::ChatMessage::fromMap(groupMessage(QStringLiteral("you"))));
    rig.clock.advance(10);
    EXPECT_EQ(rig.player.files.size(), 1);
    // Looks at the whole list of host calls and not just the pop-ups, so a call of another kind
    // would fail here too.
    EXPECT_TRUE(rig.host.calls.isEmpty());
}

// One row holds what the alert can read and the text it must show. An unset nickname means that no
// profile is stored, while nicknameFails makes the read itself fail; the two are kept apart
// because both must end in the same fallback title. The room name is used by group messages.
struct PopupCase {
    const char *label;
    bool group;
    QVariantMap message; // group: the message; one-to-one: text only
    std::optional<QString> roomName; // the hub's room meta name
    std::optional<QString> storedNickname;
    bool nicknameFails;
    QString title;
    QString body;
};

class PopUps : public ::testing::TestWithParam<PopupCase> { };

TEST_P(PopUps, TitleAndBodyComeFromTheRoomTheSenderAndTheKind)
{
    const PopupCase &c = GetParam();
    AlertsRig rig;
    if (c.storedNickname)
        rig.reads.nicknames.insert(QStringLiteral("you"), *c.storedNickname);
    if (c.nicknameFails)
        rig.reads.failing.insert(QStringLiteral("you"));
    if (c.roomName)
        rig.hub.meta.insert(QStringLiteral("groupRoom"), { { QStringLiteral("name"), *c.roomName } });
    // Rows leave out the sender, so it is added here for groups. The one-to-one handler receives
    // just the text, so a kind can't influence its pop-up.
    if (c.group) {
        QVariantMap message = c.message;
        message.insert(QStringLiteral("senderUid"), QStringLiteral("you"));
        rig.alerts->incomingGroupMessage(QStringLiteral("groupRoom"),
                                         app::data::ChatMessage::fromMap(message));
    } else {
        app::spawn(rig.alerts.get(),
                   rig.alerts->handleIncomingDm(QStringLiteral("dm_me_you"), QStringLiteral("you"),
                                                c.message.value(QStringLiteral("text")).toString()));
    }
    rig.clock.advance(10);
    // Must be an ASSERT: the next line takes the first pop-up, which an empty list doesn't have.
    ASSERT_EQ(rig.toasts().size(), 1);
    const QVariantMap args = rig.toasts().first().arguments.toMap();
    EXPECT_EQ(args.value(QStringLiteral("title")).toString(), c.title);
    EXPECT_EQ(args.value(QStringLiteral("body")).toString(), c.body);
}

// A group title joins the room's name and the sender's nickname, as in "산책 · 보라", and a one-to-one
// title is the nickname alone. A nickname of two spaces counts as missing and is looked up; a
// lookup that finds nothing or fails gives "알 수 없음", and a room without a stored name gives "대화방".
// An image in a group gets a fixed sentence in place of its empty text, whereas empty text in a
// one-to-one room stays an empty body.
INSTANTIATE_TEST_SUITE_P(
    Table, PopUps,
    ::testing::Values(PopupCase { "group text",
                                  true,
                                  { { "senderNickname", "보라" }, { "kind", "text" }, { "text", "안녕" } },
                                  QStringLiteral("산책"),
                                  {},
                                  false,
                                  QStringLiteral("산책 · 보라"),
                                  QStringLiteral("안녕") },
                      PopupCase { "group image",
                                  true,
                                  { { "senderNickname", "보라" }, { "kind", "image" }, { "text", "" } },
                                  QStringLiteral("산책"),
                                  {},
                                  false,
                                  QStringLiteral("산책 · 보라"),
                                  QStringLiteral("사진을 보냈습니다") },
                      PopupCase { "group file",
                                  true,
                                  { { "senderNickname", "보라" }, { "kind", "file" } },
                                  QStringLiteral("산책"),
                                  {},
                                  false,
                                  QStringLiteral("산책 · 보라"),
                                  QStringLiteral("파일을 보냈습니다") },
                      PopupCase { "group without kind reads as text",
                                  true,
                                  { { "senderNickname", "보라" }, { "text", "t" } },
                                  QStringLiteral("산책"),
                                  {},
                                  false,
                                  QStringLiteral("산책 · 보라"),
                                  QStringLiteral("t") },
                      PopupCase { "group blank nickname is looked up",
                                  true,
                                  { { "senderNickname", "  " }, { "text", "t" } },
                                  QStringLiteral("산책"),
                                  QStringLiteral("조회됨"),
                                  false,
                                  QStringLiteral("산책 · 조회됨"),
                                  QStringLiteral("t") },
                      PopupCase { "group without room meta",
                                  true,
                                  { { "senderNickname", "보라" }, { "text", "t" } },
                                  {},
                                  {},
                                  false,
                                  QStringLiteral("대화방 · 보라"),
                                  QStringLiteral("t") },
                      PopupCase { "group lookup failing",
                                  true,
                                  { { "text", "t" } },
                                  {},
                                  {},
                                  true,
                                  QStringLiteral("대화방 · 알 수 없음"),
                                  QStringLiteral("t") },
                      PopupCase { "dm text",
                                  false,
                                  { { "text", "안녕" } },
                                  {},
                                  QStringLiteral("너"),
                                  false,
                                  QStringLiteral("너"),
                                  QStringLiteral("안녕") },
                      PopupCase { "dm image has its empty text",
                                  false,
                                  { { "text", "" } },
                                  {},
                                  QStringLiteral("너"),
                                  false,
                                  QStringLiteral("너"),
                                  QString() },
                      PopupCase { "dm sender without profile",
                                  false,
                                  { { "text", "t" } },
                                  {},
                                  {},
                                  false,
                                  QStringLiteral("알 수 없음"),
                                  QStringLiteral("t") },
                      PopupCase { "dm profile unreadable",
                                  false,
                                  { { "text", "t" } },
                                  {},
                                  {},
                                  true,
                                  QStringLiteral("알 수 없음"),
                                  QStringLiteral("t") }),
    [](const auto &info) { return caseName(info.param.label); });

// The focus is checked twice in an alert, once before the flash and sound and again after the
// nickname has been read. The test stops the alert between the two and changes the focus there,
// for both kinds of room.
TEST(MessageAlerts, AWindowThatTakesTheFocusWhileTheNicknameIsReadGetsNoPopUp)
{
    for (const bool group : { false, true }) {
        SCOPED_TRACE(group ? "group" : "one-to-one");
        AlertsRig rig;
        Gate gate;
        // Holds the nickname read until the gate is opened, which keeps the alert halfway through
        // for as long as the test needs.
        rig.reads.nicknameGate = &gate;
        const QString room = group ? QStringLiteral("groupRoom") : QStringLiteral("dm_me_you");
        openRoom(rig, room, false);
        // The nickname is left empty on purpose: with one in the message a group alert would have
        // no lookup to be stopped at.
        if (group)
            rig.alerts->incomingGroupMessage(
                room,
                app::data::ChatMessage::fromMap(groupMessage(QStringLiteral("you"), QStringLiteral("t"),
                                                             QStringLiteral("text"), QString())));
        else
            app::spawn(rig.alerts.get(),
                       rig.alerts->handleIncomingDm(room, QStringLiteral("you"), QStringLiteral("t")));
        // Brings the alert as far as the gate. Without it the focus would change before the first
        // check, and the flash and sound would be missing too.
        settle();
        openRoom(rig, room, true);
        gate.open();
        rig.clock.advance(10);
        // The flash and the sound were given while the window had no focus and are not taken back;
        // the pop-up alone is dropped.
        EXPECT_EQ(rig.hub.flashesOf(room), 1);
        EXPECT_EQ(rig.player.files.size(), 1);
        EXPECT_TRUE(rig.toasts().isEmpty());
    }
}

TEST(MessageAlerts, ASignOutWhileAnAlertReadsDropsItsPopUp)
{
    AlertsRig rig;
    Gate gate;
    rig.reads.nicknameGate = &gate;
    app::spawn(rig.alerts.get(),
               rig.alerts->handleIncomingDm(QStringLiteral("dm_me_you"), QStringLiteral("you"),
                                            QStringLiteral("t")));
    settle();
    // The user ends while the alert stands at the gate, so it must notice the change when it
    // resumes.
    rig.alerts->endUser();
    // Another user is put in place, so the pop-up can't be missing merely because nobody is signed
    // in. The alert has to see that it began for someone else.
    rig.me = QStringLiteral("other");
    gate.open();
    // More than three seconds pass, so a pop-up that was merely late would have appeared by now.
    rig.clock.advance(3100);
    EXPECT_TRUE(rig.toasts().isEmpty());
}

// A row says what the room's lookup finds. An unset groupRoom means no such room, a number of 0 in
// it means a room without a number, and readFails makes the lookup fail instead of finding
// nothing.
struct TitleCase {
    const char *label;
    QString room;
    QStringList directUsers;
    std::optional<std::pair<qint64, QString>> groupRoom;
    bool readFails;
    QString title;
};

class ClickTitles : public ::testing::TestWithParam<TitleCase> { };

TEST_P(ClickTitles, APopUpClickOpensTheRoomWithItsTitleAndTheUserAsToken)
{
    const TitleCase &c = GetParam();
    AlertsRig rig;
    rig.reads.nicknames.insert(QStringLiteral("you"), QStringLiteral("너"));
    // An empty user list adds no entry, so the lookup finds nothing, just as for a group room that
    // is left unset below.
    if (!c.directUsers.isEmpty())
        rig.reads.directUsers.insert(c.room, c.directUsers);
    if (c.groupRoom)
        rig.reads.groupRooms.insert(c.room, *c.groupRoom);
    if (c.readFails)
        rig.reads.failing.insert(c.room);
    app::spawn(rig.alerts.get(), rig.alerts->openChatWindow(c.room));
    rig.clock.advance(10);
    const auto opens = rig.host.callsOf(channel::native::kOpenChatRoomWindow);
    ASSERT_EQ(opens.size(), 1);
    const QVariantMap args = opens.first().arguments.toMap();
    EXPECT_EQ(args.value(QStringLiteral("roomId")).toString(), c.room);
    EXPECT_EQ(args.value(QStringLiteral("title")).toString(), c.title);
    // The argument named token carries the uid of the signed-in user.
    EXPECT_EQ(args.value(QStringLiteral("token")).toString(), QStringLiteral("me"));
}

// A one-to-one title is the nickname of the user who isn't "me", wherever that user stands in the
// list; with no partner or a failed read it is "1:1 대화". A group room prefers its number to its
// name, so 12 with "산책" gives "12번 대화방" and 0 with "산책" gives "산책". With neither, and for a
// missing or unreadable room, the title is "대화방".
INSTANTIATE_TEST_SUITE_P(
    Table, ClickTitles,
    ::testing::Values(
        TitleCase {
            "dm partner", QStringLiteral("dm_me_you"), { "me", "you" }, {}, false, QStringLiteral("너") },
        TitleCase { "dm partner without profile",
                    QStringLiteral("dm_me_zed"),
                    { "zed", "me" },
                    {},
                    false,
                    QStringLiteral("알 수 없음") },
        TitleCase {
            "dm only me", QStringLiteral("dm_me_me"), { "me" }, {}, false, QStringLiteral("1:1 대화") },
        TitleCase { "dm unreadable", QStringLiteral("dm_me_you"), {}, {}, true, QStringLiteral("1:1 대화") },
        TitleCase { "group number",
                    QStringLiteral("g1"),
                    {},
                    std::make_pair(qint64(12), QStringLiteral("산책")),
                    false,
                    QStringLiteral("12번 대화방") },
        TitleCase { "group name only",
                    QStringLiteral("g1"),
                    {},
                    std::make_pair(qint64(0), QStringLiteral("산책")),
                    false,
                    QStringLiteral("산책") },
        TitleCase { "group neither",
                    QStringLiteral("g1"),
                    {},
                    std::make_pair(qint64(0), QString()),
                    false,
                    QStringLiteral("대화방") },
        TitleCase { "group missing", QStringLiteral("g1"), {}, {}, false, QStringLiteral("대화방") },
        TitleCase { "group unreadable", QStringLiteral("g1"), {}, {}, true, QStringLiteral("대화방") }),
    [](const auto &info) { return caseName(info.param.label); });

TEST(MessageAlerts, ClicksOnOneRoomWithinASecondOpenItOnce)
{
    AlertsRig rig;
    const QString room = QStringLiteral("g1");
    const auto click = [&] { app::spawn(rig.alerts.get(), rig.alerts->openChatWindow(room)); };
    // Clicks come at 0, 0 and 900 ms. The first opens the room and the other two fall within its
    // second.
    click();
    click();
    rig.clock.advance(900);
    click();
    // Another room is not held back.
    app::spawn(rig.alerts.get(), rig.alerts->openChatWindow(QStringLiteral("g2")));
    rig.clock.advance(10);
    // One open is for g1 and one for g2, so the hold belongs to a single room.
    EXPECT_EQ(rig.host.callsOf(channel::native::kOpenChatRoomWindow).size(), 2);
    // The clock now stands at 1110 ms after the first click but 210 ms after the last ignored one.
    // That this click opens the room shows that ignored clicks don't extend the hold.
    rig.clock.advance(200);
    click();
    rig.clock.advance(10);
    EXPECT_EQ(rig.host.callsOf(channel::native::kOpenChatRoomWindow).size(), 3);
    // Nobody signed in, an empty room or no host: nothing.
    rig.clock.advance(1100);
    // The room name is empty while the user is still signed in; the click after it has a room but
    // no user. The two conditions are thus tried apart, after a pause long enough that the hold on
    // g1 plays no part.
    app::spawn(rig.alerts.get(), rig.alerts->openChatWindow(QString()));
    rig.me.clear();
    click();
    rig.clock.advance(10);
    EXPECT_EQ(rig.host.callsOf(channel::native::kOpenChatRoomWindow).size(), 3);
}

TEST(MessageAlerts, AHostThatRefusesTheOpenStillFreesTheRoomASecondLater)
{
    AlertsRig rig;
    rig.host.failing.insert(channel::native::kOpenChatRoomWindow);
    app::spawn(rig.alerts.get(), rig.alerts->openChatWindow(QStringLiteral("g1")));
    // Ten milliseconds past the second, counted from the refused attempt.
    rig.clock.advance(1010);
    app::spawn(rig.alerts.get(), rig.alerts->openChatWindow(QStringLiteral("g1")));
    rig.clock.advance(10);
    // Refused calls are recorded as well, so 2 means that the second click reached the host. A
    // failure that left the room held would stop the count at 1.
    EXPECT_EQ(rig.host.callsOf(channel::native::kOpenChatRoomWindow).size(), 2);
}

} // namespace

} // namespace quillmere::testing
