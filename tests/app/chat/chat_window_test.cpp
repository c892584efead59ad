// The chat window against a real hub: it joins and shows the room from the hub's members and meta, asks
// before it leaves, closes itself after a kick, a ban or a refused join (and only then), and retries a
// failed read mark twice.
#include "app/components/alert_dialog.h"
#include "app/components/floating_notice.h"
#include "app/components/theme.h"
#include "app/core/spawn.h"
#include "app/features/chat/chat_timeline.h"
#include "app/features/chat/leave_room_dialog.h"
#include "app/features/chat/message_list/message_list.h"
#include "app/features/chat/room_picture.h"
#include "channel/native_methods.h"
#include "tests/app/chat/chat_fixture.h"

#include <QApplication>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace quillmere::app;
using namespace quillmere::app::testing;
namespace channel = quillmere::channel;

namespace {

// Drives a chat window against the fixture's hub and reads back what the user and the process
// would see. A test stores a room record, opens a window on it, waits with spinUntil for a state
// to arrive, and then pushes frames with deliverToRoom or host calls with handleHostCall. The end
// of the process shows up as a value in the fixture's exitCode, so closing can be checked without
// ending the test run. The record and the failure switches have to be set before openWindow,
// because the window starts to load as it opens. Tests that loop over cases drop the window and
// then the client between rounds.
const QString kGroup = QStringLiteral("g1");

// The type goes in last, so it wins over a "type" among the fields. frame("theme", {mode: dark})
// gives {mode: dark, type: theme}.
QVariantMap frame(const QString &type, QVariantMap fields = {})
{
    fields.insert(QStringLiteral("type"), type);
    return fields;
}

// Uses the uid as the nickname too. With no uids it returns an empty list, so a members frame can
// carry a list that is present but empty, which is a different case from a frame without the key.
QVariantList memberList(const QStringList &uids)
{
    QVariantList list;
    for (const QString &uid : uids)
        list.append(QVariantMap { { QStringLiteral("uid"), uid }, { QStringLiteral("nickname"), uid } });
    return list;
}

channel::MethodCall hostCall(const QString &method, const QVariant &arguments = {})
{
    channel::MethodCall call;
    call.method = method;
    call.arguments = arguments;
    return call;
}

class ChatWindow : public ChatHub {
protected:
    // The default room is what the expected texts are built on: three members and a maximum of 50
    // give the subtitle "3 / 50", and "me" is among the members so that the kick watcher can arm.
    void storeDevelopers(QVariantMap extra = {})
    {
        QVariantMap room { { QStringLiteral("name"), QStringLiteral("개발팀") },
                           { QStringLiteral("roomNo"), 12 },
                           { QStringLiteral("maxMembers"), 50 },
                           { QStringLiteral("isSecret"), true },
                           { QStringLiteral("hostUid"), QStringLiteral("u2") },
                           { QStringLiteral("hostNickname"), QStringLiteral("민수") },
                           { QStringLiteral("members"), QStringList { "me", "u2", "u3" } } };
        // insert() replaces the value of a key that is already there, so a field in extra
        // overrides the default, and a new one such as bannedUsers is added.
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            room.insert(it.key(), it.value());
        storeGroupRoom(kGroup, room);
    }
};

TEST_F(ChatWindow, JoinsTheRoomAndShowsItsMembersAndMeta)
{
    storeDevelopers();
    ChatRoomWindow &w = openWindow(kGroup);
    ASSERT_TRUE(waitJoined());
    // This text needs both the three members and the maxMembers of 50, so its arrival shows that
    // the list and the meta are both in. The checks after it can therefore read without waiting.
    ASSERT_TRUE(spinUntil([&] { return w.appBar()->subtitle() == QLatin1String("3 / 50"); }));
    EXPECT_EQ(w.appBar()->title(), QStringLiteral("개발팀"));
    EXPECT_TRUE(w.appBar()->isSecretChipShown());
    // The stored room has no roomImageUrl, which is what leads to the logo here. The next test
    // stores an assets path and expects the Asset kind.
    EXPECT_EQ(w.appBar()->picture()->shown().kind, PictureSource::Kind::Logo);
    EXPECT_TRUE(w.isKickWatcherArmed());
    // The repeated join and room_open reached the hub: the room holds this window's connection.
    ASSERT_TRUE(spinUntil([&] { return hub->roomConnections(kGroup).size() == 1; }));
    const QString shot = saveShot(&w, QStringLiteral("chat_window_group"));
    EXPECT_FALSE(QImage(shot).isNull());

    // The search field comes and goes with the 검색 button; going clears it.
    w.appBar()->searchButton()->click();
    ASSERT_TRUE(w.searchBar()->isVisible());
    // The keys go to the field itself, so the query found in the state also proves that the field
    // passes its text on.
    QTest::keyClicks(w.searchField(), QStringLiteral("Hello"));
    EXPECT_EQ(w.state().searchQuery(), QStringLiteral("Hello"));
    saveShot(&w, QStringLiteral("chat_window_search"));
    w.appBar()->searchButton()->click();
    EXPECT_FALSE(w.searchBar()->isVisible());
    EXPECT_TRUE(w.state().searchQuery().isEmpty());
    // The state's query was checked while the bar was hidden. Showing the bar again checks the
    // widget's own text, which could still hold "Hello" with the state already empty.
    w.appBar()->searchButton()->click();
    EXPECT_TRUE(w.searchField()->text().isEmpty()) << "turned on again, the field is empty";
}

TEST_F(ChatWindow, RoomMetaFromTheHubMergesByTheRules)
{
    storeDevelopers({ { QStringLiteral("roomImageUrl"), QStringLiteral("assets/community.png") } });
    ChatRoomWindow &w = openWindow(kGroup);
    ASSERT_TRUE(waitJoined());
    // Has to come before the title check, whose failure message dereferences the optional meta.
    ASSERT_TRUE(spinUntil([&] { return w.state().roomMeta().has_value(); }));
    ASSERT_TRUE(spinUntil([&] { return w.appBar()->title() == QStringLiteral("개발팀"); }))
        << QJsonDocument(QJsonObject::fromVariantMap(*w.state().roomMeta())).toJson().toStdString();
    EXPECT_EQ(w.appBar()->picture()->shown().kind, PictureSource::Kind::Asset);
    // The counter is compared with its value before the frame and not with a fixed number, since
    // the hub's own meta on joining has already moved it.
    const int before = w.state().roomMetaRevision();
    // The host's nickname as the name, no picture: the name and the picture stay.
    deliverToRoom(kGroup,
                  frame(QStringLiteral("room_meta"),
                        { { QStringLiteral("meta"),
                            QVariantMap { { QStringLiteral("name"), QStringLiteral("민수") },
                                          { QStringLiteral("hostNickname"), QStringLiteral("민수") },
                                          { QStringLiteral("roomNo"), 12 },
                                          { QStringLiteral("maxMembers"), 30 } } } }));
    // Read without waiting: the checks rely on the frame having reached the window by the time
    // deliverToRoom returns.
    EXPECT_EQ(w.state().roomMetaRevision(), before + 1);
    EXPECT_EQ(w.appBar()->title(), QStringLiteral("개발팀"));
    // The frame changes the maximum and carries no members, so the 3 stays from the earlier list
    // while 50 becomes 30.
    EXPECT_EQ(w.appBar()->subtitle(), QStringLiteral("3 / 30"));
    EXPECT_EQ(w.appBar()->picture()->shown().kind, PictureSource::Kind::Asset);
    EXPECT_FALSE(w.appBar()->isSecretChipShown()) << "a meta without isSecret is not secret";
    // A real new name replaces it.
    deliverToRoom(kGroup,
                  frame(QStringLiteral("room_meta"),
                        { { QStringLiteral("meta"),
                            QVariantMap { { QStringLiteral("name"), QStringLiteral("디자인팀") } } } }));
    EXPECT_EQ(w.appBar()->title(), QStringLiteral("디자인팀"));
}

// The page keeps its own light look in either mode the hub pushes: the list on the page's pale pink, the
// rows, day headers, other people's bubbles, the initials' discs and the empty room as in the light mode.
TEST_F(ChatWindow, ThePageLooksTheSameInTheDarkModeAsInTheLight)
{
    // The process's look as the program applies it, put back for the tests after this one.
    const QPalette palette = QApplication::palette();
    AppTheme::apply(AppTheme::lightTheme());
    // The guard also runs when an ASSERT returns early, which would otherwise leave the dark mode
    // on for later tests. The style sheet and the palette are put back after apply, so that they
    // have the last word over what it sets.
    const auto restore = qScopeGuard([&] {
        AppTheme::apply(AppTheme::lightTheme());
        qApp->setStyleSheet(QString());
        QApplication::setPalette(palette);
    });
    // QColor takes a plain RGB number as opaque, so this value can be equal to a pixel read from a
    // grab.
    const QColor page(0xFFF4F6);
    const Theme light = AppTheme::lightTheme();
    struct Case {
        const char *name;
        QString room;
        int messages;
    } const cases[] = { { "an empty room", QStringLiteral("g-empty"), 0 },
                        { "a conversation", QStringLiteral("g-talk"), 4 } };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The round before ends in the dark mode, and the first shot must be taken in the light
        // one.
        AppTheme::apply(AppTheme::lightTheme());
        storeGroupRoom(c.room, { { QStringLiteral("members"), QStringList { "me", "u2" } } });
        QVariantList history;
        // Messages 0 and 1 come from u2, 2 and 3 from me. Row 0 is thus the other side's first
        // row, the one with an avatar that is probed further down.
        for (int n = 0; n < c.messages; ++n)
            history.append(
                QVariantMap { { QStringLiteral("id"), QStringLiteral("m%1").arg(n) },
                              { QStringLiteral("roomId"), c.room },
                              { QStringLiteral("senderUid"), n < 2 ? "u2" : "me" },
                              { QStringLiteral("senderNickname"), n < 2 ? "하늘" : "나" },
                              { QStringLiteral("kind"), QStringLiteral("text") },
                              { QStringLiteral("text"), QStringLiteral("메시지 %1").arg(n) },
                              { QStringLiteral("createdAt"), qint64(1765000000000) + n * 60000 } });
        // Set before the window opens, since the window asks for its first page of history on its
        // own.
        services->groupPageResult = history;
        ChatRoomWindow &w = openWindow(c.room);
        auto *list = new chat::MessageList;
        w.attachMessageList(list);
        ASSERT_TRUE(waitJoined());
        // In the empty room the count of 0 can match before the history has been answered, so the
        // empty state must show as well. With four messages the same condition demands that it
        // does not show.
        ASSERT_TRUE(spinUntil([&] {
            return list->shownMessages().size() == c.messages && list->showsEmptyState() == (c.messages == 0);
        }));
        // The list's part of the window, as it is on the screen.
        const auto shot = [&] {
            // A few rounds of the event loop let queued layout and paint work finish. The grab is
            // taken from the window, cut to the list's rectangle, so that what lies behind the
            // list is in the picture too.
            for (int i = 0; i < 5; ++i)
                QCoreApplication::processEvents();
            return w.grab(QRect(list->mapTo(&w, QPoint(0, 0)), list->size())).toImage();
        };
        const QImage lightShot = shot();
        saveShot(&w, QStringLiteral("chat_page_light_%1").arg(c.messages));
        deliverToRoom(c.room,
                      frame(QStringLiteral("theme"), { { QStringLiteral("mode"), QStringLiteral("dark") } }));
        // Without this check two equal pictures would prove nothing, because the mode might never
        // have changed.
        ASSERT_TRUE(AppTheme::current().dark) << "the hub's mode reached the process";
        const QImage darkShot = shot();
        saveShot(&w, QStringLiteral("chat_page_dark_%1").arg(c.messages));

        // Both pictures are held against the expected colours as well as against each other, since
        // two pictures can be equal and both wrong.
        for (const QImage &image : { lightShot, darkShot }) {
            const qreal dpr = image.devicePixelRatio();
            // Points are given in the widget's logical pixels, while the image is in device
            // pixels. At a ratio of 2 the point (3, 10) reads the pixel (6, 20).
            const auto at = [&](QPoint p) { return image.pixelColor((QPointF(p) * dpr).toPoint()); };
            EXPECT_EQ(at(QPoint(3, list->height() - 3)), page) << "the page behind the list";
            if (c.messages == 0)
                continue;
            // The other side's first row: the initial on its pale disc, the bubble white.
            chat::MessageRow *theirs = list->rowAt(0);
            ASSERT_NE(theirs, nullptr);
            const QRect avatar = theirs->avatarRect();
            ASSERT_TRUE(avatar.isValid());
            // Three pixels below the top of the disc, on its middle axis: inside the disc, but
            // above the initial in its centre.
            EXPECT_EQ(at(theirs->mapTo(list, QPoint(avatar.center().x(), avatar.top() + 3))), light.brandPale)
                << "the initial's disc";
            const QRect bubble = theirs->bubble()->geometry();
            // Near the left edge at half height, so that the probe hits the bubble's fill and not
            // a letter. The bubble's geometry is relative to its row, hence the mapping from the
            // row to the list.
            EXPECT_EQ(at(theirs->mapTo(list, QPoint(bubble.left() + 5, bubble.center().y()))),
                      light.chatBubble)
                << "their bubble";
        }
        EXPECT_TRUE(darkShot == lightShot) << "the list looks the same in both modes";
        if (c.messages > 0) {
            // The selectable text that takes over under the pointer shows what the bubble drew.
            chat::Bubble *bubble = list->rowAt(0)->bubble();
            // This picture must be taken before textView() is called, because from then on the
            // text view may draw in place of the bubble.
            const QImage painted = bubble->grab().toImage();
            ASSERT_NE(bubble->textView(), nullptr);
            QCoreApplication::processEvents();
            EXPECT_TRUE(bubble->grab().toImage() == painted) << "their text under the pointer";
        }
        // Ends the round: w and list refer into the window and must not be used after this. The
        // window goes before the client it talks to.
        window.reset();
        client.reset();
    }
}

TEST_F(ChatWindow, TheCloseGuardAsksOnceAndCancelKeepsTheWindow)
{
    storeDevelopers();
    ChatRoomWindow &w = openWindow(kGroup);
    ASSERT_TRUE(waitJoined());
    // The host's close request, then another one and the page's own close while the dialog shows.
    spawn(&w, w.handleHostCall(hostCall(channel::native::kChatWindowClosing)));
    auto *dialog = waitForChild<LeaveRoomDialog>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->title(), QStringLiteral("대화방을 나가시겠어요?"));
    EXPECT_EQ(dialog->message(),
              QStringLiteral("이 기기에서 대화방을 나갑니다.\n다른 기기의 접속은 유지됩니다."));
    EXPECT_LE(dialog->width(), 360);
    saveShot(dialog, QStringLiteral("chat_leave_dialog"));
    spawn(&w, w.handleHostCall(hostCall(channel::native::kChatWindowClosing)));
    EXPECT_FALSE(w.close()) << "the close guard refuses";
    QCoreApplication::processEvents();
    // Counts the visible dialogs only, since one that is hidden may still be a child of the
    // window. Two requests and a close() must together leave a single dialog showing.
    int shown = 0;
    for (LeaveRoomDialog *d : w.findChildren<LeaveRoomDialog *>())
        shown += d->isVisible() ? 1 : 0;
    EXPECT_EQ(shown, 1);
    EXPECT_TRUE(w.isLeaveDialogOpen());

    dialog->cancelButton()->click();
    ASSERT_TRUE(spinUntil([&] { return !w.isLeaveDialogOpen(); }));
    EXPECT_FALSE(exitCode.has_value());
    EXPECT_FALSE(w.isLeaving());
    // The hub still holds the connection, so cancelling has not sent a leave.
    EXPECT_EQ(hub->roomConnections(kGroup).size(), 1);

    // Asked again, 나가기 leaves through the hub and ends the process after its acknowledgement.
    spawn(&w, w.handleHostCall(hostCall(channel::native::kChatWindowClosing)));
    dialog = waitForChild<LeaveRoomDialog>();
    ASSERT_NE(dialog, nullptr);
    // Started right before the click, so the limit of 1500 ms measures the leave alone and not the
    // time the dialog was open.
    QElapsedTimer clock;
    clock.start();
    dialog->leaveButton()->click();
    ASSERT_TRUE(spinUntil([&] { return exitCode.has_value(); }));
    EXPECT_EQ(*exitCode, 0);
    EXPECT_LT(clock.elapsed(), 1500) << "ended on the acknowledgement, not on the time-out";
    EXPECT_TRUE(hub->roomConnections(kGroup).isEmpty()) << "the hub took the window out of the room";
}

// The frames are delivered in order to a window that has already joined. With closes false, the
// case demands both that the close guard still holds and that no exit code was recorded.
struct KickCase {
    const char *name;
    QList<QVariantMap> frames; // after the window saw itself listed
    bool closes;
};

TEST_F(ChatWindow, KickClosesOnlyAWindowThatWasListedAndIsNoLonger)
{
    const auto members = [](const QStringList &uids) {
        return frame(
            QStringLiteral("members"),
            { { QStringLiteral("roomId"), kGroup }, { QStringLiteral("members"), memberList(uids) } });
    };
    const auto forceClose = [](const QString &target) {
        return frame(QStringLiteral("force_close"),
                     { { QStringLiteral("roomId"), kGroup }, { QStringLiteral("targetUid"), target } });
    };
    // The list cases differ in what counts as evidence. {u2, u3} names others but not me and is a
    // kick. An empty list or a missing key says nothing about me, and {u3, me} drops u2 and
    // changes the order but still has me.
    const KickCase cases[] = {
        { "a list without me closes", { members({ "u2", "u3" }) }, true },
        { "an empty member list is no kick", { members({}) }, false },
        { "a members frame without members is no kick",
          { frame(QStringLiteral("members"), { { QStringLiteral("roomId"), kGroup } }) },
          false },
        { "a list that still has me keeps the window", { members({ "u3", "me" }) }, false },
        { "the hub's force_close for me closes", { forceClose(QStringLiteral("me")) }, true },
        { "a force_close for another user does nothing", { forceClose(QStringLiteral("u3")) }, false },
    };
    for (const KickCase &c : cases) {
        SCOPED_TRACE(c.name);
        storeDevelopers();
        // The exit code and the events belong to the fixture and outlast the window. A code left
        // from a closing case would satisfy the next wait at once and fail a case that expects
        // none.
        exitCode.reset();
        events.clear();
        ChatRoomWindow &w = openWindow(kGroup);
        ASSERT_TRUE(waitJoined());
        for (const QVariantMap &f : c.frames)
            deliverToRoom(kGroup, f);
        if (c.closes) {
            ASSERT_TRUE(spinUntil([&] { return exitCode.has_value(); }));
            EXPECT_EQ(*exitCode, 0);
            EXPECT_TRUE(w.allowsClose());
            EXPECT_TRUE(w.findChildren<AlertDialog *>().isEmpty()) << "a kick closes without a dialog";
            EXPECT_TRUE(w.close()) << "the guard lets a kicked window go";
        } else {
            EXPECT_FALSE(w.allowsClose());
            EXPECT_FALSE(exitCode.has_value());
        }
        window.reset();
        client.reset();
        // The hub learns of the closed connection a little later. The next round must not start
        // while the old connection is still in the room.
        ASSERT_TRUE(spinUntil([&] { return hub->roomConnections(kGroup).isEmpty(); }));
    }
}

TEST_F(ChatWindow, AListThatNeverHadMeNeverCloses)
{
    // The room record does not list me yet: the hub's lists lack me from the start.
    storeGroupRoom(kGroup, { { QStringLiteral("members"), QStringList { "u2" } } });
    ChatRoomWindow &w = openWindow(kGroup);
    // Waits for the hub's list itself, because the frames below are meant to follow a first list
    // that already lacks me.
    ASSERT_TRUE(spinUntil([&] { return w.state().members().size() == 1; }));
    deliverToRoom(kGroup,
                  frame(QStringLiteral("members"),
                        { { QStringLiteral("roomId"), kGroup },
                          { QStringLiteral("members"), memberList({ "u2", "u3" }) } }));
    EXPECT_EQ(w.state().members().size(), 2);
    // Two lists without me have arrived by now, and the watcher is still not armed: being absent
    // counts only after having been present.
    EXPECT_FALSE(w.isKickWatcherArmed());
    EXPECT_FALSE(w.allowsClose());
    // Once listed, the first list without me closes.
    deliverToRoom(kGroup,
                  frame(QStringLiteral("members"),
                        { { QStringLiteral("roomId"), kGroup },
                          { QStringLiteral("members"), memberList({ "u2", "me" }) } }));
    EXPECT_TRUE(w.isKickWatcherArmed());
    deliverToRoom(
        kGroup,
        frame(QStringLiteral("members"),
              { { QStringLiteral("roomId"), kGroup }, { QStringLiteral("members"), memberList({ "u2" }) } }));
    ASSERT_TRUE(spinUntil([&] { return exitCode.has_value(); }));
    // The last list shown was {u2, me}. A size of 1 would mean that the list that closed the
    // window had been taken over first.
    EXPECT_EQ(w.state().members().size(), 2) << "the kicking list is not shown";
}

TEST_F(ChatWindow, ABanShowsItsDialogThenCloses)
{
    // "me" stays among the default members here, so the test also shows that the ban outweighs the
    // membership.
    storeDevelopers({ { QStringLiteral("bannedUsers"), QStringList { "me" } } });
    ChatRoomWindow &w = openWindow(kGroup);
    // There is no waitJoined() before this, since a refused join never gets that far. The dialog
    // is the first thing to wait for.
    auto *dialog = waitForChild<AlertDialog>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->title(), QStringLiteral("입장 불가"));
    EXPECT_EQ(dialog->message(), QStringLiteral("강퇴된 대화방에는 재입장할 수 없습니다."));
    EXPECT_FALSE(exitCode.has_value()) << "the dialog comes first";
    dialog->accept();
    ASSERT_TRUE(spinUntil([&] { return exitCode.has_value(); }));
    EXPECT_EQ(*exitCode, 0);
    EXPECT_TRUE(w.allowsClose());
}

// presenceFails chooses which of the services' two failure sets receives the room, and with it
// which step of the join is refused.
struct JoinFailureCase {
    const char *name;
    bool presenceFails;
    QString text;
};

TEST_F(ChatWindow, ARefusedJoinShowsItsReasonThenCloses)
{
    const JoinFailureCase cases[] = {
        { "presence could not be registered", true,
          QStringLiteral(
              "접속 상태를 등록하지 못했습니다. 인터넷 연결과 Firestore 접근 권한을 확인한 뒤 다시 "
              "입장해 주세요.") },
        { "the message listener did not start", false,
          QStringLiteral(
              "대화 수신 연결을 시작하지 못했습니다. 인터넷 연결과 Firestore 접근 권한을 확인한 뒤 "
              "다시 입장해 주세요.") },
    };
    for (const JoinFailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        storeDevelopers();
        // Both sets are cleared before one is filled. Otherwise the second case would still be
        // refused for its presence and show the first case's text.
        services->presenceFailsFor.clear();
        services->listenerFailsFor.clear();
        (c.presenceFails ? services->presenceFailsFor : services->listenerFailsFor).insert(kGroup);
        exitCode.reset();
        ChatRoomWindow &w = openWindow(kGroup);
        auto *dialog = waitForChild<AlertDialog>();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->title(), QStringLiteral("대화방 접속 실패"));
        EXPECT_EQ(dialog->message(), c.text);
        EXPECT_FALSE(exitCode.has_value());
        dialog->accept();
        ASSERT_TRUE(spinUntil([&] { return exitCode.has_value(); }));
        EXPECT_TRUE(w.allowsClose());
        window.reset();
        client.reset();
    }
}

TEST_F(ChatWindow, ARefusedRepeatOfAGoodJoinKeepsTheWindow)
{
    storeDevelopers();
    ChatRoomWindow &w = openWindow(kGroup);
    ASSERT_TRUE(waitJoined());
    // The answer a hub that is not idempotent gives to the window's repeated join.
    deliverToRoom(kGroup,
                  frame(QStringLiteral("join_denied"),
                        { { QStringLiteral("reason"), QStringLiteral("presence_failed") } }));
    // The counted event proves that the frame arrived, so the missing dialog below is a decision
    // of the window and not a lost frame.
    EXPECT_EQ(eventsOf(QStringLiteral("join_denied")), 1);
    EXPECT_TRUE(w.findChildren<AlertDialog *>().isEmpty());
    EXPECT_FALSE(w.allowsClose());
    EXPECT_FALSE(exitCode.has_value());
}

TEST_F(ChatWindow, AFailedReadMarkIsTriedThreeTimesAtMostWhileActive)
{
    // A one-to-one room sends a read mark even without unread messages.
    const QString dm = QStringLiteral("dm_me_u2");
    // A one-to-one room is no group room, so its document is put directly under the private chat
    // path, with both users in it.
    services->documents.insert(data::paths::privateChat(dm),
                               { { QStringLiteral("users"), QStringList { "me", "u2" } } });
    // Switched on before the window opens, so that the very first read mark already fails.
    services->markReadFails = true;
    ChatRoomTimings timings = fastWindowTimings();
    // Ten minutes are far beyond the length of the test, so this timer adds no call to the counts
    // below.
    timings.firstFocusMs = 600000; // only the read mark after the room is open
    ChatRoomWindow &w = openWindow(dm, QStringLiteral("민지"), timings);
    const auto marks
        = [&] { return static_cast<int>(services->calls.filter(QStringLiteral("markRoomRead")).size()); };
    ASSERT_TRUE(spinUntil([&] { return eventsOf(QStringLiteral("mark_read_failed")) == 3; }));
    // One first try and two retries make three calls. The retry counter leaves out the first try
    // and therefore stands at 2.
    EXPECT_EQ(marks(), 3);
    EXPECT_EQ(w.markReadRetryCount(), 2);
    EXPECT_FALSE(w.isMarkReadRetryPending()) << "a third failure is not retried";
    EXPECT_EQ(w.appBar()->subtitle(), QStringLiteral("1:1 대화"));
    EXPECT_EQ(w.appBar()->title(), QStringLiteral("민지"));
    saveShot(&w, QStringLiteral("chat_window_direct"));

    // A fresh read mark counts from zero; its acknowledgement ends the retries.
    services->markReadFails = false;
    w.sendMarkRead();
    ASSERT_TRUE(spinUntil([&] { return eventsOf(QStringLiteral("mark_read_ack")) == 1; }));
    EXPECT_EQ(marks(), 4);
    EXPECT_EQ(w.markReadRetryCount(), 0);

    // While the window is inactive a failure is not retried, and no read mark goes out.
    services->markReadFails = true;
    // Awaited, unlike the closing calls, because no dialog holds it up and the next line reads its
    // effect.
    QCoro::waitFor(w.handleHostCall(hostCall(channel::native::kChatWindowFocusChanged,
                                             QVariantMap { { QStringLiteral("focused"), false } })));
    EXPECT_FALSE(w.state().isWindowActive());
    // The window declines this one by itself, while the client's call below skips the window's
    // check. That is why the count goes from 4 to 5 and not to 6.
    w.sendMarkRead();
    // The client's own read mark, as a new message would send it.
    client->markRead(w.timeline().unreadIds(QStringLiteral("me")));
    ASSERT_TRUE(spinUntil([&] { return eventsOf(QStringLiteral("mark_read_failed")) == 4; }));
    EXPECT_EQ(marks(), 5);
    EXPECT_FALSE(w.isMarkReadRetryPending());

    // Focus back: the window is active and marks read at once.
    QCoro::waitFor(w.handleHostCall(hostCall(channel::native::kChatWindowFocusChanged,
                                             QVariantMap { { QStringLiteral("focused"), true } })));
    EXPECT_TRUE(w.state().isWindowActive());
    // Read marks still fail at this point, so the sixth call itself is waited for and not an
    // acknowledgement.
    ASSERT_TRUE(spinUntil([&] { return marks() == 6; }));
}

TEST_F(ChatWindow, AHistoryErrorOffersToLoadAgain)
{
    storeDevelopers();
    services->pageFailures = 2;
    ChatRoomWindow &w = openWindow(kGroup);
    ASSERT_TRUE(spinUntil([&] { return FloatingNotice::current(&w) != nullptr; }));
    FloatingNotice *notice = FloatingNotice::current(&w);
    EXPECT_EQ(notice->text(),
              QStringLiteral("이전 대화를 불러오지 못했습니다. 새 메시지는 계속 수신합니다."));
    EXPECT_EQ(notice->actionText(), QStringLiteral("다시 불러오기"));
    EXPECT_LE(notice->durationMs(), 0) << "it stays until it is used";
    saveShot(&w, QStringLiteral("chat_window_history_error"));
    // Taken before the click, so any rise shows that the button asked for a page again, whatever
    // the answer is.
    const int pages = services->pageCalls;
    notice->actionButton()->click();
    ASSERT_TRUE(spinUntil([&] { return services->pageCalls > pages; }));
}

} // namespace

namespace {

// The mode reaches the child process through an environment variable. loopEnds says whether the
// child is expected to print its line after the event loop has returned.
struct EndCase {
    const char *name;
    QByteArray mode;
    bool loopEnds; // the event loop returned (else the fall-back ended the process)
};

// Starts this same executable again as a child, because ending the process for real would also end
// the test run.
TEST(ChatProcessEnd, ExitCodeZeroFromTheLoopOrTheFallBack)
{
    const EndCase cases[] = {
        { "the event loop ends with code 0", "loop", true },
        { "a loop that does not give way is ended by the fall-back, still with code 0", "stuck", false },
    };
    for (const EndCase &c : cases) {
        SCOPED_TRACE(c.name);
        QProcess child;
        // Starts from the parent's environment, so the child keeps settings such as the Qt
        // platform and the library paths, and adds one variable.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QUILLMERE_TEST_CHAT_END"), QString::fromLatin1(c.mode));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        // Returns false when the child hangs for 20 seconds and also when it never started. The
        // exit values below mean something only after it has finished.
        ASSERT_TRUE(child.waitForFinished(20000));
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0);
        // Both ways end with code 0, so the exit code cannot tell them apart. The printed line
        // can: the fall-back ends the process before the loop gets to return.
        EXPECT_EQ(child.readAllStandardOutput().contains("loop ended 0"), c.loopEnds);
    }
}

} // namespace
