/*
 * Tests the notification cards against an X server: where they rest, what they say, when one is
 * held back, which window is flashed and what the application hears of it. PopupFixture keeps both
 * ends of the native channel in this process: a toast goes in through show or over the channel,
 * and the host's reports come back into m_received. Reports, activation and flashes by other
 * processes take time to arrive, so the tests wait for them with qWaitFor. Host state and the card
 * list outlive a test, so SetUp resets the one and TearDown empties the other.
 */
#include "channel/method_channel.h"
#include "host/host_state.h"
#include "host/native_channel.h"
#include "host/notification_popup.h"
#include "host/role.h"
#include "host/x11/window_system.h"
#include "tests/host/native/host_test_support.h"

#include <QApplication>
#include <QImage>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <QCoroTask>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

using namespace quillmere;
using namespace quillmere::host;

namespace {

// Argument map of a "showToast" call. A message without a room carries an empty roomId rather than
// no key.
QVariantMap toast(const QString &title, const QString &body, const QString &roomId)
{
    QVariantMap m;
    m.insert(QStringLiteral("title"), title);
    m.insert(QStringLiteral("body"), body);
    m.insert(QStringLiteral("roomId"), roomId);
    return m;
}

// The connection is borrowed from Qt and must not be closed here. nativeInterface gives null when
// Qt does not run on X11, which is why SetUp asserts that the window system is available before it
// touches the connection.
xcb_connection_t *xcb()
{
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

xcb_window_t rootWindow()
{
    return xcb_setup_roots_iterator(xcb_get_setup(xcb())).data->root;
}

xcb_atom_t atom(const char *name)
{
    // The 0 is only_if_exists: an atom nobody has named yet is created, so this works on a server
    // where no window manager has run. Each call waits for a round trip to the server.
    xcb_intern_atom_reply_t *reply
        = xcb_intern_atom_reply(xcb(), xcb_intern_atom(xcb(), 0, strlen(name), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : XCB_NONE;
    // xcb allocates the reply and leaves it to the caller. After a failed request it is null,
    // which free accepts and which gives XCB_NONE above.
    free(reply);
    return a;
}

// The test stands in for the window manager where the host reads what one would announce.
void setWorkArea(const QRect &area)
{
    // The property holds x, y, width and height as 32-bit cardinals, so the fixture's area is
    // written as 200, 50, 1200, 800.
    const uint32_t values[]
        = { uint32_t(area.x()), uint32_t(area.y()), uint32_t(area.width()), uint32_t(area.height()) };
    xcb_change_property(xcb(), XCB_PROP_MODE_REPLACE, rootWindow(), atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL,
                        32, 4, values);
    // Requests wait in the connection's buffer until it is flushed; unflushed, the new area could
    // stay invisible to a reader on another connection.
    xcb_flush(xcb());
}

void clearWorkArea()
{
    xcb_delete_property(xcb(), rootWindow(), atom("_NET_WORKAREA"));
    xcb_flush(xcb());
}

// The host's side of "quillmere/native" in this process, with the application's end recording the host's
// calls to it.
class PopupFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(x11::WindowSystem::instance()->isAvailable());
        // The host state is shared by all tests in the process, and some of them change the corner
        // or the popup switch, so each test starts by setting these values again.
        hostState().fields.role = Role::Main;
        hostState().popupPosition = BottomRight;
        hostState().popupEnabled = true;
        // No sound in tests: the beep is the system's, nothing to observe here.
        hostState().popupSoundEnabled = false;
        m_mainWindow.setWindowTitle(QStringLiteral("main window"));
        m_mainWindow.resize(300, 200);
        m_native = std::make_unique<NativeChannel>(&m_mainWindow);
        m_app = std::make_unique<channel::MethodChannel>(QStringLiteral("quillmere/native"),
                                                         channel::Side::Application);
        // Records the host's calls in order of arrival. toMap gives an empty map for arguments
        // that are not a map, so a call without arguments is still counted by its name.
        m_app->setSyncMethodCallHandler([this](const channel::MethodCall &call) {
            m_received.append({ call.method, call.arguments.toMap() });
            return channel::MethodResult::success();
        });
        setWorkArea(m_area);
    }
    void TearDown() override
    {
        for (ToastCard *card : NotificationPopups::instance().liveCards()) {
            card->close();
        }
        // The slot of a new card depends on how many are alive. One left over here would put the
        // next test's first card at y 612 instead of 726.
        EXPECT_TRUE(QTest::qWaitFor([] { return NotificationPopups::instance().liveCount() == 0; }));
        // Host-to-application calls still on their way belong to this test, not to the next one: they
        // arrive in order, so once a last one is in, all are.
        m_native->notifyApplication(QStringLiteral("endOfTest"));
        EXPECT_TRUE(QTest::qWaitFor([this] { return !calls(QStringLiteral("endOfTest")).isEmpty(); }));
        clearWorkArea();
        // The wait after the kill makes sure the process has ended before its QProcess is deleted,
        // so no window process outlives its test.
        for (QProcess *p : m_children) {
            p->kill();
            p->waitForFinished();
            delete p;
        }
    }

    // Skips the channel, so that a test gets the ToastOutcome itself. The host still reports
    // onReceiveToast to the application's end.
    ToastOutcome show(const QString &title, const QString &body, const QString &roomId)
    {
        return NotificationPopups::instance().showToast(title, body, roomId);
    }
    channel::MethodResult invoke(const QString &method, const QVariant &args)
    {
        // waitFor runs a nested event loop until the reply is in. Both ends live in this thread,
        // so a plain blocking wait would keep the host's end from ever answering.
        return QCoro::waitFor(m_app->invokeMethod(method, args));
    }
    // Gives a copy of the matching calls, oldest first. Later arrivals do not show up in it, so
    // the waits call this again on each poll.
    QList<std::pair<QString, QVariantMap>> calls(const QString &method) const
    {
        QList<std::pair<QString, QVariantMap>> out;
        for (const auto &c : m_received) {
            if (c.first == method) {
                out.append(c);
            }
        }
        return out;
    }

    // A chat window of `roomId` in a process of its own, as the host starts them.
    x11::WindowId startChatWindow(const QString &roomId)
    {
        // The arguments are the role, the room, the title and the token. The room id doubles as
        // the title, and the token stays empty.
        return startWindowProcess({ kRoleChat, roomId, roomId, QString() }, kRoleChat);
    }
    // A window of the program in a process of its own (no arguments: a main window), once it shows.
    x11::WindowId startWindowProcess(const QStringList &arguments, const QString &role)
    {
        auto *p = new QProcess;
        // Listed before it starts, so that TearDown also ends a process whose window never showed.
        m_children.append(p);
        p->setProgram(QStringLiteral(TEST_WINDOW_PROGRAM));
        p->setArguments(arguments);
        p->setProcessChannelMode(QProcess::ForwardedChannels);
        p->start();
        auto *ws = x11::WindowSystem::instance();
        x11::WindowId window = 0;
        const bool shown = QTest::qWaitFor(
            [&] {
                // The role alone is not enough: two chat windows can be up at once, and only the
                // process id tells which belongs to this child. Viewable is required too, because
                // a window can carry its role before it is mapped.
                for (x11::WindowId w : ws->findByRole(role)) {
                    if (ws->processId(w) == p->processId() && ws->isViewable(w)) {
                        window = w;
                        return true;
                    }
                }
                return false;
            },
            60000);
        // Zero means that no window showed within the 60 seconds; callers assert on it before they
        // use the id.
        return shown ? window : 0;
    }

    const QRect m_area { 200, 50, 1200, 800 };
    // Members are destroyed in reverse order, so the window outlives m_native, which was given a
    // pointer to it.
    QWidget m_mainWindow;
    std::unique_ptr<NativeChannel> m_native;
    std::unique_ptr<channel::MethodChannel> m_app;
    QList<std::pair<QString, QVariantMap>> m_received;
    QList<QProcess *> m_children;
};

} // namespace

// Checks the placement arithmetic without any window. The last check has a work area that begins
// left of the screen: x is (-101 + 399 - 344) / 2 = -23, and y is 197 / 2, cut to 98.
TEST(ToastGeometry, RestingPlaceForEachCornerAndStackDepth)
{
    const QRect area(200, 50, 1200, 800); // L 200, T 50, R 1400, B 850
    struct Row {
        PopupPosition position;
        int live;
        QPoint expected;
    };
    // A card is 344 by 104, rests 20 from the edges and is 114 from the next one, a gap of 10.
    // BottomRight starts at x 1400 - 344 - 20 = 1036 and y 850 - 104 - 20 = 726, and with two
    // alive y is 726 - 228 = 498. Top corners stack downwards, the centre and the bottom corners
    // upwards. A value outside the enum, here 7, is placed as BottomRight.
    const QList<Row> rows = {
        { TopLeft, 0, { 220, 70 } },
        { TopLeft, 1, { 220, 184 } },
        { TopLeft, 2, { 220, 298 } },
        { TopRight, 0, { 1036, 70 } },
        { TopRight, 2, { 1036, 298 } },
        { Center, 0, { 628, 398 } },
        { Center, 1, { 628, 284 } },
        { BottomLeft, 0, { 220, 726 } },
        { BottomLeft, 2, { 220, 498 } },
        { BottomRight, 0, { 1036, 726 } },
        { BottomRight, 1, { 1036, 612 } },
        { BottomRight, 2, { 1036, 498 } },
        { PopupPosition(7), 0, { 1036, 726 } },
    };
    for (const Row &row : rows) {
        EXPECT_EQ(toastRestingPlace(row.position, area, row.live), row.expected)
            << "position " << int(row.position) << " live " << row.live;
    }
    // Odd sums truncate toward zero, as the centre of a work area that starts left of the screen.
    EXPECT_EQ(toastRestingPlace(Center, QRect(-101, 0, 500, 301), 0),
              QPoint((-101 + 399 - 344) / 2, (301 - 104) / 2));
}

TEST(ToastGeometry, SubtitleByKindOfRoomAndBeepSpacing)
{
    // Only a room id that begins with "dm_" in lower case counts as a one-to-one chat. "room_dm_a"
    // has it in the middle and "DM_a" in capitals, so both get the chat room text; an empty id
    // gets the general one.
    const QList<std::pair<QString, QString>> subtitles = {
        { QString(), QStringLiteral("새 메시지가 도착했습니다") },
        { QStringLiteral("dm_a_b"), QStringLiteral("새로운 1:1 메시지가 도착했습니다") },
        { QStringLiteral("room_dm_a"), QStringLiteral("새로운 대화방 메시지가 도착했습니다") },
        { QStringLiteral("DM_a"), QStringLiteral("새로운 대화방 메시지가 도착했습니다") },
    };
    for (const auto &[room, subtitle] : subtitles) {
        EXPECT_EQ(toastSubtitle(room), subtitle) << qPrintable(room);
    }

    BeepThrottle throttle;
    // More than 300 ms must pass since the last beep that was allowed. 1300 is exactly 300 after
    // 1000 and is refused, 1301 passes. Refused tries do not restart the interval, or 1301 would
    // be measured from 1300 and fail. 1999 is 299 after 1700, and 2001 is 301 after it.
    const QList<std::pair<qint64, bool>> beeps
        = { { 1000, true }, { 1200, false }, { 1300, false }, { 1301, true },
            { 1700, true }, { 1999, false }, { 2001, true } };
    for (const auto &[at, allowed] : beeps) {
        EXPECT_EQ(throttle.allow(at), allowed) << "at " << at;
    }
}

TEST_F(PopupFixture, ThreeCardsStackInTheCornerAndNeverTakeTheFocus)
{
    struct Row {
        PopupPosition position;
        QList<int> ys;
    };
    const QList<Row> rows = { { BottomRight, { 726, 612, 498 } }, { TopLeft, { 70, 184, 298 } } };
    auto *ws = x11::WindowSystem::instance();
    for (const Row &row : rows) {
        hostState().popupPosition = row.position;
        QList<ToastCard *> cards;
        for (int i = 0; i < 3; ++i) {
            // All three are shown without a return to the event loop, so each finds the earlier
            // ones alive and takes the next slot.
            ToastOutcome outcome
                = show(QStringLiteral("제목 %1").arg(i), QStringLiteral("본문"), QStringLiteral("room-x"));
            ASSERT_NE(outcome.card, nullptr);
            cards.append(outcome.card);
        }
        for (int i = 0; i < 3; ++i) {
            ToastCard *card = cards[i];
            // The spy is set up before the state is read, so the signal cannot slip in between. A
            // card that has already arrived is not waited for: while the loop waits for the first
            // card the others slide too, and a signal already sent would never end the wait.
            QSignalSpy slid(card, &ToastCard::slidIn);
            if (card->sliding()) {
                ASSERT_TRUE(slid.wait(5000));
            }
            // Left corner: 200 + 20. Right corner: 1400 - 344 - 20.
            const int x = row.position == TopLeft ? 220 : 1036;
            EXPECT_EQ(card->pos(), QPoint(x, row.ys[i])) << "card " << i;
            EXPECT_EQ(card->size(), QSize(kToastWidth, kToastHeight));
            // Where the X server has it, not only what Qt believes.
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return ws->geometry(ws->windowOf(card)).topLeft() == QPoint(x, row.ys[i]); }));
            EXPECT_TRUE(card->testAttribute(Qt::WA_ShowWithoutActivating));
            EXPECT_TRUE(card->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
            EXPECT_TRUE(card->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
            EXPECT_FALSE(card->mask().isEmpty());
            EXPECT_FALSE(card->mask().contains(QPoint(0, 0))) << "rounded corner";
            EXPECT_NE(ws->activeWindow(), ws->windowOf(card));
        }
        EXPECT_EQ(NotificationPopups::instance().liveCount(), 3);
        // When the first closes just before the fourth shows (its deletion still pending), the fourth
        // takes the third slot (two alive).
        cards.first()->close();
        // A closed card leaves the count at once, before the event loop has had a chance to delete
        // it.
        EXPECT_EQ(NotificationPopups::instance().liveCount(), 2);
        ToastCard *next = show(QStringLiteral("넷째"), QString(), QStringLiteral("room-x")).card;
        ASSERT_NE(next, nullptr);
        // Two alive put the new card at 726 - 2 * 114 = 498, or 70 + 228 = 298 at the top.
        // restingPlace is compared, not pos, because the card may still be sliding towards it.
        EXPECT_EQ(next->restingPlace().y(), row.ys[2]);
        for (ToastCard *card : NotificationPopups::instance().liveCards()) {
            card->close();
        }
        // The next corner's stack has to start from zero live cards, or its expected heights would
        // be one or more slots off.
        ASSERT_TRUE(QTest::qWaitFor([] { return NotificationPopups::instance().liveCount() == 0; }));
    }
}

TEST_F(PopupFixture, ClickReportsTheRoomAndClosesTheCard)
{
    struct Row {
        QString roomId;
        bool reported;
    };
    for (const Row &row : QList<Row> { { QStringLiteral("dm_a_b"), true }, { QString(), false } }) {
        // Both rows run in one test, so the first row's reports must go before those of the second
        // are counted.
        m_received.clear();
        ASSERT_TRUE(invoke(QStringLiteral("showToast"),
                           toast(QStringLiteral("친구"), QStringLiteral("안녕"), row.roomId))
                        .isSuccess());
        ASSERT_EQ(NotificationPopups::instance().liveCount(), 1);
        // The click gets the card deleted; the QPointer turns null then, which is what the wait
        // below looks for.
        QPointer<ToastCard> card = NotificationPopups::instance().liveCards().first();
        EXPECT_EQ(card->subtitle(), toastSubtitle(row.roomId));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(card));
        QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(150, 50));
        EXPECT_TRUE(QTest::qWaitFor([&] { return card.isNull(); }));
        EXPECT_TRUE(QTest::qWaitFor([&] { return calls(QStringLiteral("onReceiveToast")).size() == 1; }));
        if (row.reported) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return calls(QStringLiteral("onToastClick")).size() == 1; }));
            EXPECT_EQ(calls(QStringLiteral("onToastClick")).first().second,
                      (QVariantMap { { QStringLiteral("roomId"), row.roomId } }));
        } else {
            // The receive report arrived after the click; a click report would have been sent before it.
            EXPECT_TRUE(calls(QStringLiteral("onToastClick")).isEmpty());
        }
        // The receive report holds the title and the body alone. The room id goes to the
        // application only with a click.
        EXPECT_EQ(calls(QStringLiteral("onReceiveToast")).first().second,
                  (QVariantMap { { QStringLiteral("title"), QStringLiteral("친구") },
                                 { QStringLiteral("body"), QStringLiteral("안녕") } }));
    }
}

// With the switch off, a message without a room gets no card while one with a room still does.
// Both are reported to the application, so the count of two includes the message that was not
// shown.
TEST_F(PopupFixture, PopupSwitchGovernsOnlyCardsWithoutARoom)
{
    hostState().popupEnabled = false;
    EXPECT_EQ(show(QStringLiteral("a"), QStringLiteral("b"), QString()).card, nullptr);
    EXPECT_NE(show(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("room-y")).card, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return calls(QStringLiteral("onReceiveToast")).size() == 2; }));
}

TEST_F(PopupFixture, RoomInFrontShowsNothingAndOnlyTheRoomsWindowIsFlashed)
{
    auto *ws = x11::WindowSystem::instance();
    m_mainWindow.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_mainWindow));
    // The fixture's window is a plain QWidget, so class and role have to be set by hand before the
    // host can find it as the main window.
    ws->setIdentity(ws->windowOf(&m_mainWindow), kMainClass, kRoleMain);
    const x11::WindowId roomA = startChatWindow(QStringLiteral("room-a"));
    const x11::WindowId roomB = startChatWindow(QStringLiteral("room-b"));
    ASSERT_NE(roomA, 0u);
    ASSERT_NE(roomB, 0u);

    // Room A in front: nothing at all happens for it.
    ws->activate(roomA);
    // showToast goes by the window that is active when it is called, so the change of focus must
    // have taken effect first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ws->activeWindow() == roomA; }));
    const ToastOutcome front = show(QStringLiteral("A"), QStringLiteral("hi"), QStringLiteral("room-a"));
    EXPECT_TRUE(front.roomInFront);
    EXPECT_EQ(front.card, nullptr);
    EXPECT_EQ(NotificationPopups::instance().liveCount(), 0);

    // The main window in front: room A's card shows and room A's own process flashes its window.
    ws->activate(ws->windowOf(&m_mainWindow));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ws->activeWindow() == ws->windowOf(&m_mainWindow); }));
    const ToastOutcome behind = show(QStringLiteral("A"), QStringLiteral("hi"), QStringLiteral("room-a"));
    EXPECT_NE(behind.card, nullptr);
    EXPECT_EQ(behind.flashed, roomA);
    EXPECT_TRUE(behind.flashedByMessage);
    // The flash is raised by room A's process after it gets the message, so it is waited for. A
    // flash in this process can be checked at once, as the next test does.
    EXPECT_TRUE(QTest::qWaitFor([&] { return ws->demandsAttention(roomA); }, 60000));
    EXPECT_FALSE(ws->demandsAttention(roomB));
    EXPECT_FALSE(ws->demandsAttention(ws->windowOf(&m_mainWindow)));
    // Two messages, one report: the one for the room in front was not passed on.
    EXPECT_TRUE(QTest::qWaitFor([&] { return calls(QStringLiteral("onReceiveToast")).size() == 1; }));
}

// A chat window that exists but is not viewable cannot be flashed to any use, so the main window
// is flashed in its place, directly by this process and without a message.
TEST_F(PopupFixture, HiddenChatWindowLeadsToTheMainWindowsFlash)
{
    auto *ws = x11::WindowSystem::instance();
    // Other windows of the program share the main window's class; the main window is found by its role.
    QWidget noteDetail;
    noteDetail.setWindowTitle(QStringLiteral("퀼미어! 쪽지알림"));
    noteDetail.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&noteDetail));
    ws->setIdentity(ws->windowOf(&noteDetail), kMainClass, kRoleNoteDetail);
    m_mainWindow.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_mainWindow));
    const x11::WindowId main = ws->windowOf(&m_mainWindow);
    ws->setIdentity(main, kMainClass, kRoleMain);
    const x11::WindowId chat = startChatWindow(QStringLiteral("room-h"));
    ASSERT_NE(chat, 0u);
    // The unmap is sent from this process, as X lets one client unmap another's window. The window
    // keeps its role and process, so it can still be found and only its viewable state rules it
    // out.
    xcb_unmap_window(xcb(), chat);
    xcb_flush(xcb());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ws->isViewable(chat); }));
    // Focus goes to the note window, so that neither the chat nor the main window is in front when
    // the toast comes.
    ws->activate(ws->windowOf(&noteDetail));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ws->activeWindow() == ws->windowOf(&noteDetail); }));

    const ToastOutcome outcome = show(QStringLiteral("H"), QStringLiteral("hi"), QStringLiteral("room-h"));
    ASSERT_NE(outcome.card, nullptr);
    EXPECT_EQ(outcome.flashed, main);
    EXPECT_FALSE(outcome.flashedByMessage);
    EXPECT_TRUE(ws->demandsAttention(main));
    EXPECT_FALSE(ws->demandsAttention(ws->windowOf(&noteDetail)));
    EXPECT_FALSE(ws->demandsAttention(chat));
}

// The main window is looked up by role among this process's own windows. A foreign one with the
// same role is passed over, and until there is one of ours the card shows with flashed at 0.
TEST_F(PopupFixture, AnotherProcesssMainWindowIsNeverFlashed)
{
    auto *ws = x11::WindowSystem::instance();
    // Another session's main window; ours has not been made yet.
    const x11::WindowId foreign = startWindowProcess({}, kRoleMain);
    ASSERT_NE(foreign, 0u);
    QWidget elsewhere;
    elsewhere.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&elsewhere));
    ws->activate(ws->windowOf(&elsewhere));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ws->activeWindow() == ws->windowOf(&elsewhere); }));

    const ToastOutcome outcome = show(QStringLiteral("N"), QStringLiteral("hi"), QStringLiteral("room-n"));
    ASSERT_NE(outcome.card, nullptr);
    EXPECT_EQ(outcome.flashed, 0u);
    EXPECT_FALSE(ws->demandsAttention(foreign));

    // Once ours exists, ours is the one.
    m_mainWindow.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_mainWindow));
    const x11::WindowId main = ws->windowOf(&m_mainWindow);
    ws->setIdentity(main, kMainClass, kRoleMain);
    // Focus goes back to the other window, so that our main window is in the background when the
    // second toast comes.
    ws->activate(ws->windowOf(&elsewhere));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ws->activeWindow() == ws->windowOf(&elsewhere); }));
    EXPECT_EQ(show(QStringLiteral("N"), QStringLiteral("hi"), QStringLiteral("room-n")).flashed, main);
    EXPECT_TRUE(ws->demandsAttention(main));
    EXPECT_FALSE(ws->demandsAttention(foreign));
}

TEST_F(PopupFixture, CardLooksLikeTheBrandsDarkCard)
{
    ToastCard card(QStringLiteral("아주 긴 제목이 카드의 끝에서 말줄임표로 끝나야 합니다 정말 길고 긴 제목"),
                   QStringLiteral("본문"), toastSubtitle(QString()), QString());
    // grab paints the card into a pixmap without showing it, so neither the slide nor the list of
    // live cards is involved. The probes below are image pixels and match card coordinates at a
    // device pixel ratio of 1.
    const QImage image = card.grab().toImage();
    struct Probe {
        QPoint at;
        QColor colour;
        const char *what;
    };
    // Colours are compared exactly, so a probe has to sit in a flat area, away from smoothed edges
    // and text.
    const QList<Probe> probes = {
        { { 1, 52 }, QColor(214, 58, 82), "accent bar" },
        { { 200, 5 }, QColor(35, 36, 42), "card" },
        { { 36, 22 }, QColor(250, 250, 252), "logo disc" },
        { { 150, 69 }, QColor(64, 66, 73), "separator" },
    };
    for (const Probe &p : probes) {
        EXPECT_EQ(image.pixelColor(p.at), p.colour) << p.what;
    }
    // The title stays inside its box: nothing is drawn in the right margin of the title line.
    for (int x = kToastWidth - 17; x < kToastWidth - 4; ++x) {
        // x runs from 327 to 339, where a title that was not cut short would spill over; just the
        // card's own colour may show there.
        EXPECT_EQ(image.pixelColor(x, 30), QColor(35, 36, 42)) << "x " << x;
    }
}

// The fixture holds a QWidget and the helpers use qGuiApp, so the application object must exist
// before a test is built.
int main(int argc, char **argv)
{
    return quillmere::host::test_support::runHostTests(argc, argv);
}
