// The host program's windows as other processes see them: each test starts the built `quillmere` (with a
// stand-in application module that reports the host's calls on standard output) on a private X display.

#include "../support/host_test_support.h"
#include "../support/role_table.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QWidget>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <memory>

using namespace quillmere::host;
using namespace quillmere::host::testing;
using x11::WindowId;
using x11::WindowSystem;

namespace {

const QMap<QString, QString> kNoRootView { { QStringLiteral("QUILLMERE_FAKE_ROOT_VIEW"),
                                             QStringLiteral("0") } };
// Used both as the first program argument and as the role to search for, since the two are the
// same text.
const QString kNoteDetailRole = QStringLiteral("note_detail_window");

// Compact form, because the module prints its arguments that way and the tests compare whole
// lines: an empty list gives [] and a list holding main gives ["main"].
QString jsonOf(const QStringList &list)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(list)).toJson(QJsonDocument::Compact));
}

} // namespace

// The X display and the two installs are shared by the whole suite, while processes and root
// properties belong to one test. TearDown therefore has to remove both, or a window or work area
// left behind would change what the next test sees.
class HostWindowTest : public ::testing::Test {
protected:
    // The application comes first because it starts the private server and sets DISPLAY, which
    // later X connections and child processes rely on.
    static void SetUpTestSuite()
    {
        xvfbApplication();
        m_withModule = std::make_unique<HostInstall>(QStringLiteral(QUILLMERE_FAKE_APP_MODULE));
        m_withoutModule = std::make_unique<HostInstall>();
    }
    // Dropping the installs here deletes their temporary folders before static destruction begins.
    static void TearDownTestSuite()
    {
        m_withModule.reset();
        m_withoutModule.reset();
    }

    void SetUp() override
    {
        // A failed copy of the executable shows up here instead of as a timeout in the test body.
        ASSERT_TRUE(m_withModule->ready());
        m_ws = WindowSystem::instance();
        ASSERT_TRUE(m_ws->isAvailable());
        // Borrowed from Qt, which owns the connection, so the fixture must not disconnect it.
        m_conn = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data->root;
    }
    void TearDown() override
    {
        // The property sits on the root window and would outlast the test, moving windows that
        // later tests expect elsewhere.
        xcb_delete_property(m_conn, m_root, internAtom(m_conn, "_NET_WORKAREA"));
        xcb_flush(m_conn);
        // Destroying each HostProcess kills it if it is still running and waits for it to end.
        m_processes.clear();
        // Windows of ended processes go with their X connections; the next test starts from an empty desktop.
        EXPECT_TRUE(QTest::qWaitFor([this] { return m_ws->findByRole(kNoteDetailRole).isEmpty(); }, 10000));
    }

    HostProcess &start(const QStringList &arguments, const QMap<QString, QString> &env = {},
                       const HostInstall *install = nullptr)
    {
        m_processes.push_back(
            std::make_unique<HostProcess>(install ? *install : *m_withModule, arguments, env));
        return *m_processes.back();
    }

    // Call this before starting the host whose placement is under test, so the area is in place
    // when that process looks for it.
    void setWorkArea(const QRect &area)
    {
        // The property is a run of 32-bit values in the order x, y, width, height: QRect(200, 0,
        // 1720, 1040) becomes 200, 0, 1720, 1040.
        const quint32 values[]
            = { quint32(area.x()), quint32(area.y()), quint32(area.width()), quint32(area.height()) };
        xcb_change_property(m_conn, XCB_PROP_MODE_REPLACE, m_root, internAtom(m_conn, "_NET_WORKAREA"),
                            XCB_ATOM_CARDINAL, 32, 4, values);
        // xcb queues requests on the client side; without the flush another process could still
        // find the old area.
        xcb_flush(m_conn);
    }

    // Moves the input focus to a window of the test itself, so no host window is active.
    void focusElsewhere()
    {
        // Created on first use and reused, so a test can move the focus away more than once.
        if (!m_elsewhere) {
            m_elsewhere = std::make_unique<QWidget>();
            m_elsewhere->setWindowTitle(QStringLiteral("elsewhere"));
            m_elsewhere->resize(100, 100);
            // Clear of the host windows created at (40, 40), and still inside the 1920x1080
            // screen.
            m_elsewhere->move(1500, 900);
            m_elsewhere->show();
            // X refuses the input focus to a window that is not viewable, so activation has to
            // wait for the widget to appear.
            ASSERT_TRUE(QTest::qWaitForWindowExposed(m_elsewhere.get()));
        }
        ASSERT_TRUE(m_ws->activate(m_ws->windowOf(m_elsewhere.get())));
    }

    // The two installs differ in whether a module library lies beside the executable, which
    // decides if the host finds one.
    static inline std::unique_ptr<HostInstall> m_withModule;
    static inline std::unique_ptr<HostInstall> m_withoutModule;
    // Owns the processes of the current test, in the order they were started.
    std::vector<std::unique_ptr<HostProcess>> m_processes;
    std::unique_ptr<QWidget> m_elsewhere;
    WindowSystem *m_ws = nullptr;
    xcb_connection_t *m_conn = nullptr;
    xcb_window_t m_root = 0;
};

// All rows run at once, so each lookup by class has to pick its window out from among those of the
// other rows.
TEST_F(HostWindowTest, EveryRoleGetsTheWindowOfTheTable)
{
    const QList<RoleRow> rows = roleRows();
    // Started together; the stand-in module sets no root view, so only the note composer shows.
    QList<HostProcess *> started;
    // Processes are appended in row order; the loop below pairs them with their rows by index.
    for (const RoleRow &row : rows)
        started.append(&start(row.arguments, kNoRootView));
    // Counts how many rows expect each class. The main class and QuillMereChatClass_main occur
    // more than once, so a search for them may rightly return several windows.
    QMap<QString, int> classCount;
    for (const RoleRow &row : rows)
        ++classCount[row.identityClass];
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const RoleRow &row = rows.at(i);
        HostProcess &p = *started.at(i);
        SCOPED_TRACE(row.name);
        // Waiting for the event loop to run makes the visibility check below meaningful: before
        // that, a window that stays hidden looks the same as one not mapped yet.
        ASSERT_TRUE(p.waitForLine(QStringLiteral("idle"))) << p.process().readAllStandardError().constData();
        ASSERT_TRUE(p.waitForWindow());
        const WindowId w = p.window();
        // The module receives every argument after the program path, unchanged and in order.
        EXPECT_EQ(p.linesStartingWith(QStringLiteral("started ")).value(0),
                  QStringLiteral("started ") + jsonOf(row.arguments));
        // The browsers compose in software: no process shares GL contexts.
        EXPECT_EQ(p.linesStartingWith(QStringLiteral("gl-shared ")).value(0), QStringLiteral("gl-shared 0"));
        // With no work area set, each kind of window is created at the same point, and the
        // composer is also shown there.
        EXPECT_EQ(m_ws->geometry(w), QRect(QPoint(40, 40), row.size));
        EXPECT_EQ(m_ws->title(w), row.title);
        EXPECT_EQ(m_ws->wmClass(w), QStringLiteral("QuillMere"));
        EXPECT_EQ(m_ws->identityClass(w), row.identityClass);
        EXPECT_EQ(m_ws->role(w), row.role);
        EXPECT_EQ(m_ws->isViewable(w), row.shownAtCreation);
        // Windows of a class of their own (a chat room, the composer) are found by it, and by nothing else.
        if (classCount.value(row.identityClass) == 1) {
            // Comparing the full list catches both a missing window and an extra match from
            // another row.
            EXPECT_EQ(m_ws->findAll(row.identityClass), QList<WindowId> { w });
        }
    }
}

// Compares a process whose module supplies a root view with one that has no module at all; both
// windows must become visible.
TEST_F(HostWindowTest, TheFirstFrameOfTheRootViewShowsTheWindow)
{
    HostProcess &withView = start({ QStringLiteral("main") });
    HostProcess &noModule = start({ QStringLiteral("main") }, {}, m_withoutModule.get());
    ASSERT_TRUE(withView.waitForWindow());
    ASSERT_TRUE(noModule.waitForWindow());
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_ws->isViewable(withView.window()); }, 10000));
    // Without the module the window still shows, and the host says why it is empty.
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_ws->isViewable(noModule.window()); }, 10000));
    QByteArray said;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // Each read empties the process's buffer, so the text is gathered across polls; the
            // message may arrive in pieces.
            said += noModule.process().readAllStandardError();
            return said.contains("application module not loaded");
        },
        10000))
        << said.constData();
    EXPECT_EQ(m_ws->geometry(withView.window()).topLeft(), QPoint(40, 40));
    EXPECT_EQ(m_ws->geometry(noModule.window()).topLeft(), QPoint(40, 40));

    // The program icon reaches the window manager with its big and small sizes, once the window is up.
    const auto iconSizes = [&] {
        // An empty list means the property is not there yet, which lets the caller poll again.
        QList<QSize> sizes;
        // The length argument counts 32-bit units, so 1 << 20 allows up to 4 MiB of icon data in
        // one reply.
        auto *reply = xcb_get_property_reply(m_conn,
                                             xcb_get_property(m_conn, false, noModule.window(),
                                                              internAtom(m_conn, "_NET_WM_ICON"),
                                                              XCB_ATOM_CARDINAL, 0, 1 << 20),
                                             nullptr);
        if (!reply)
            return sizes;
        const auto *values = static_cast<const quint32 *>(xcb_get_property_value(reply));
        // The reply gives its length in bytes, while the loop steps through 32-bit values.
        const int count = xcb_get_property_value_length(reply) / 4;
        // Each image is a width, a height and then width times height pixels. A 32x32 image takes
        // 2 + 1024 values, so if it came first the next header would be at index 1026. The bound
        // ensures both header values can be read.
        for (int i = 0; i + 2 <= count; i += 2 + int(values[i] * values[i + 1]))
            sizes.append(QSize(int(values[i]), int(values[i + 1])));
        // xcb allocates replies with malloc and leaves freeing them to the caller.
        std::free(reply);
        return sizes;
    };
    QList<QSize> sizes;
    // Polled separately, since the icon may be set after the window has become visible.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            sizes = iconSizes();
            return !sizes.isEmpty();
        },
        10000));
    EXPECT_TRUE(sizes.contains(QSize(256, 256)));
    EXPECT_TRUE(sizes.contains(QSize(32, 32)));
}

TEST_F(HostWindowTest, AFailingModuleEndsTheProcessWithItsCode)
{
    HostProcess &p = start({ QStringLiteral("main") },
                           { { QStringLiteral("QUILLMERE_FAKE_EXIT_CODE"), QStringLiteral("3") } });
    ASSERT_TRUE(p.waitForExit());
    // Tells a deliberate exit from a crash, for which the exit code would mean nothing.
    EXPECT_EQ(p.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.process().exitCode(), 3);
}

// The override reaches the child process alone; the test keeps its own connection to the private
// display.
TEST_F(HostWindowTest, WithoutADisplayThereIsNoWindowAndTheExitCodeIsOne)
{
    HostProcess &p
        = start({}, { { QStringLiteral("DISPLAY"), QStringLiteral(":65000") } }, m_withoutModule.get());
    ASSERT_TRUE(p.waitForExit());
    EXPECT_EQ(p.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.process().exitCode(), 1);
    // Read after the exit, when the process can write nothing more.
    EXPECT_TRUE(p.process().readAllStandardError().contains("cannot open the X display"));
}

TEST_F(HostWindowTest, TheImageWindowIsCentredInTheWorkArea)
{
    setWorkArea(QRect(200, 0, 1720, 1040));
    HostProcess &p
        = start({ QStringLiteral("image_window"), QStringLiteral("https://example.invalid/a.png") });
    ASSERT_TRUE(p.waitForWindow());
    // Horizontally 200 + (1720 - 900) / 2 = 610, vertically (1040 - 700) / 2 = 170, so a 900x700
    // window at (610, 170).
    const QRect expected(200 + (1720 - 900) / 2, (1040 - 700) / 2, 900, 700);
    // Visibility and geometry are polled together because mapping and moving can take effect at
    // different moments.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return m_ws->isViewable(p.window()) && m_ws->geometry(p.window()) == expected; }, 10000))
        << m_ws->geometry(p.window()).x() << "," << m_ws->geometry(p.window()).y();
}

// The note detail windows carry the main window's class, and the chat's title contains the
// composer's title, so neither a class match nor a loose title match picks out the right windows.
// The test checks who exits, who stays and how often each close is reported.
TEST_F(HostWindowTest, ClosingTheMainWindowClosesNoteWindowsOnlyAndAnnouncesOnce)
{
    HostProcess &mainWindow = start({});
    HostProcess &composer
        = start({ QStringLiteral("note_window"), QStringLiteral("me|||you"), QStringLiteral("친구") });
    HostProcess &detailA = start(
        { kNoteDetailRole, QStringLiteral("received"), QStringLiteral("center"), QStringLiteral("{}") });
    HostProcess &detailB
        = start({ kNoteDetailRole, QStringLiteral("sent"), QStringLiteral("center"), QStringLiteral("{}") });
    // A chat room whose title contains the note window's title.
    HostProcess &chat = start({ QStringLiteral("chat_window"), QStringLiteral("r1"),
                                QStringLiteral("퀼미어! 쪽지"), QStringLiteral("token") });
    // A window that does not exist yet could not be asked to close, so all five must be up first.
    for (HostProcess *p : { &mainWindow, &composer, &detailA, &detailB, &chat })
        ASSERT_TRUE(p->waitForLine(QStringLiteral("idle")) && p->waitForWindow());

    // A foreign window titled like a note window, on a connection of its own so we see what reaches it.
    xcb_connection_t *foreign = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(foreign));
    // The id is chosen by the client and becomes a window with the create request below.
    const xcb_window_t stranger = xcb_generate_id(foreign);
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(foreign)).data;
    xcb_create_window(foreign, XCB_COPY_FROM_PARENT, stranger, screen->root, 0, 0, 50, 50, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    // The property length is a count of UTF-8 bytes, not of characters, hence the byte array.
    const QByteArray title("퀼미어! 쪽지");
    xcb_change_property(foreign, XCB_PROP_MODE_REPLACE, stranger, internAtom(foreign, "_NET_WM_NAME"),
                        internAtom(foreign, "UTF8_STRING"), 8, uint32_t(title.size()), title.constData());
    xcb_map_window(foreign, stranger);
    // The reply matters only as a round trip: once it arrives, the server has handled the requests
    // before it and the window exists.
    std::free(xcb_get_input_focus_reply(foreign, xcb_get_input_focus(foreign), nullptr));

    // Sent from outside, as a window manager would when the user closes the window.
    ASSERT_TRUE(m_ws->requestClose(mainWindow.window()));
    EXPECT_TRUE(composer.waitForExit());
    EXPECT_TRUE(detailA.waitForExit());
    EXPECT_TRUE(detailB.waitForExit());
    EXPECT_EQ(composer.process().exitCode(), 0);
    ASSERT_TRUE(mainWindow.waitForLine(QStringLiteral("call mainWindowClosing")));

    // Closing again closes a note window opened in between, and announces nothing more.
    HostProcess &lateComposer
        = start({ QStringLiteral("note_window"), QStringLiteral("me|||you"), QStringLiteral("친구") });
    // The late composer must be up before the second close, for the same reason as the first
    // group.
    ASSERT_TRUE(lateComposer.waitForLine(QStringLiteral("idle")) && lateComposer.waitForWindow());
    ASSERT_TRUE(m_ws->requestClose(mainWindow.window()));
    EXPECT_TRUE(lateComposer.waitForExit());
    // The main window stays: the application ends the process after its own shut-down.
    EXPECT_TRUE(mainWindow.running());
    EXPECT_TRUE(m_ws->isViewable(mainWindow.window()));

    // The chat window was left alone: the only close it hears of is the one we send it now, after the main
    // window's requests.
    ASSERT_TRUE(m_ws->requestClose(chat.window()));
    ASSERT_TRUE(chat.waitForLine(QStringLiteral("call chatWindowClosing")));
    // A request from either close of the main window would have added a second line here.
    EXPECT_EQ(chat.linesStartingWith(QStringLiteral("call chatWindowClosing")).size(), 1);
    EXPECT_TRUE(chat.running());
    EXPECT_EQ(mainWindow.linesStartingWith(QStringLiteral("call mainWindowClosing")).size(), 1);

    // Nor was the foreign window asked to close.
    std::free(xcb_get_input_focus_reply(foreign, xcb_get_input_focus(foreign), nullptr));
    // The round trip above brings in events the server sent earlier, so polling without waiting is
    // enough to see them.
    int clientMessages = 0;
    while (xcb_generic_event_t *event = xcb_poll_for_event(foreign)) {
        // The top bit marks events sent by another client, as close requests are; it is masked off
        // to compare the plain type.
        if ((event->response_type & ~0x80) == XCB_CLIENT_MESSAGE)
            ++clientMessages;
        std::free(event);
    }
    EXPECT_EQ(clientMessages, 0);
    xcb_disconnect(foreign);
}

// Starts three pop-ups for each position and checks that each lands one step beyond the last. An
// unknown position such as "somewhere" must behave like bottomRight.
TEST_F(HostWindowTest, NotePopupsStandInTheirCornerStackedAboveEachOther)
{
    const QRect area(200, 30, 1720, 1010);
    setWorkArea(area);
    // A long lifetime keeps the earlier pop-ups open while the later ones are placed above or
    // below them.
    const QMap<QString, QString> longLived { { QStringLiteral("QUILLMERE_TEST_NOTE_POPUP_MS"),
                                               QStringLiteral("600000") } };
    const QStringList positions { QStringLiteral("topLeft"),     QStringLiteral("topRight"),
                                  QStringLiteral("center"),      QStringLiteral("bottomLeft"),
                                  QStringLiteral("bottomRight"), QStringLiteral("somewhere") };
    // One step is the height plus a gap of 10, so 560.
    const int w = 700, h = 550, step = h + 10;
    // Adds the width and height because QRect::right() and bottom() give one less. Here right is
    // 1920 and bottom is 1040.
    const int left = area.x(), top = area.y(), right = area.x() + area.width(),
              bottom = area.y() + area.height();
    for (const QString &position : positions) {
        SCOPED_TRACE(position.toStdString());
        // Top corners stack downwards, the others upwards, and nothing is clamped to the screen:
        // bottomRight gives x 1220 with y 490, -70 and -630, and center gives x 710 with y 260,
        // -300 and -860.
        for (int n = 0; n < 3; ++n) {
            QPoint expected;
            if (position == QLatin1String("topLeft"))
                expected = QPoint(left, top + n * step);
            else if (position == QLatin1String("topRight"))
                expected = QPoint(right - w, top + n * step);
            else if (position == QLatin1String("center"))
                expected = QPoint((left + right - w) / 2, (top + bottom - h) / 2 - n * step);
            else if (position == QLatin1String("bottomLeft"))
                expected = QPoint(left, bottom - h - n * step);
            else
                expected = QPoint(right - w, bottom - h - n * step);
            HostProcess &p = start(
                { kNoteDetailRole, QStringLiteral("popup"), position, QStringLiteral("{}") }, longLived);
            // Each pop-up must be in place before the next starts, because the next one's offset
            // depends on those already standing.
            ASSERT_TRUE(p.waitForWindow());
            EXPECT_TRUE(QTest::qWaitFor(
                [&] {
                    return m_ws->isViewable(p.window()) && m_ws->geometry(p.window()).topLeft() == expected;
                },
                10000))
                << "pop-up " << n << " at " << m_ws->geometry(p.window()).x() << ","
                << m_ws->geometry(p.window()).y();
        }
        // Empties the stack so the next position begins again at its corner.
        m_processes.clear();
        // Windows left over from this position would push the first pop-up of the next one out of
        // its corner.
        ASSERT_TRUE(QTest::qWaitFor([this] { return m_ws->findByRole(kNoteDetailRole).isEmpty(); }, 10000));
    }
}

// Both processes get the same short lifetime, so the difference in outcome comes from the kind of
// note alone.
TEST_F(HostWindowTest, ANotePopupClosesItselfWhileOtherKindsStay)
{
    const QMap<QString, QString> shortLived { { QStringLiteral("QUILLMERE_TEST_NOTE_POPUP_MS"),
                                                QStringLiteral("300") } };
    HostProcess &received = start(
        { kNoteDetailRole, QStringLiteral("received"), QStringLiteral("bottomRight"), QStringLiteral("{}") },
        shortLived);
    ASSERT_TRUE(received.waitForWindow());
    // The received note is on screen before the pop-up starts, so it has been open longer when the
    // pop-up ends.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_ws->isViewable(received.window()); }, 10000));
    HostProcess &popup = start(
        { kNoteDetailRole, QStringLiteral("popup"), QStringLiteral("bottomRight"), QStringLiteral("{}") },
        shortLived);
    ASSERT_TRUE(popup.waitForWindow());
    // No close request is sent; the pop-up has to end by itself.
    ASSERT_TRUE(popup.waitForExit());
    EXPECT_EQ(popup.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(popup.process().exitCode(), 0);
    // The received note opened from the notes tab stays where it was created, and stays open.
    EXPECT_TRUE(received.running());
    // Its position argument was bottomRight, yet that moves pop-ups and not this kind.
    EXPECT_EQ(m_ws->geometry(received.window()).topLeft(), QPoint(40, 40));
}

TEST_F(HostWindowTest, AChatWindowReportsFocusAndLeavesClosingToTheApplication)
{
    // Starting with the focus elsewhere makes the later activation a real change that the host has
    // to report.
    focusElsewhere();
    HostProcess &chat = start({ QStringLiteral("chat_window"), QStringLiteral("r1"), QStringLiteral("방"),
                                QStringLiteral("token") });
    ASSERT_TRUE(chat.waitForWindow());
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_ws->isViewable(chat.window()); }, 10000));
    // The module prints the method name, a space and the arguments as a compact JSON array, so the
    // text must match to the character.
    const QString focused = QStringLiteral("call chatWindowFocusChanged [{\"focused\":true}]");
    const QString unfocused = QStringLiteral("call chatWindowFocusChanged [{\"focused\":false}]");

    ASSERT_TRUE(m_ws->activate(chat.window()));
    ASSERT_TRUE(chat.waitForLine(focused));
    focusElsewhere();
    ASSERT_TRUE(chat.waitForLine(unfocused));

    ASSERT_TRUE(m_ws->requestClose(chat.window()));
    // A call without arguments appears as [null], because the module wraps an empty value in a
    // list of one.
    ASSERT_TRUE(chat.waitForLine(QStringLiteral("call chatWindowClosing [null]")));
    // The module merely reports the call and closes nothing, so the window must still be there and
    // visible.
    EXPECT_TRUE(chat.running());
    EXPECT_TRUE(m_ws->isViewable(chat.window()));
}

TEST_F(HostWindowTest, TheMainWindowsMarkEndsWhenItIsActivated)
{
    HostProcess &mainWindow = start({});
    ASSERT_TRUE(mainWindow.waitForLine(QStringLiteral("idle")) && mainWindow.waitForWindow());
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_ws->isViewable(mainWindow.window()); }, 10000));
    focusElsewhere();
    // The focus must have really moved first; otherwise the activation below might change nothing
    // and the mark would stay.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_ws->activeWindow() == m_ws->windowOf(m_elsewhere.get()); }));

    // Marked while behind, as "flashTaskbar", "flashTaskbarIfInactive" and a pop-up's flash do.
    ASSERT_TRUE(m_ws->setDemandsAttention(mainWindow.window(), true));
    // Confirms the mark was set, so that its absence later shows it was cleared.
    ASSERT_TRUE(m_ws->demandsAttention(mainWindow.window()));
    ASSERT_TRUE(m_ws->activate(mainWindow.window()));
    // The mark is cleared by another process, so the test has to wait for it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !m_ws->demandsAttention(mainWindow.window()); }, 10000));
}

// Tries the message on an active chat, a hidden chat and the main window, none of which may be
// marked, and then on a visible chat without focus, which must be.
TEST_F(HostWindowTest, TheFlashMessageMarksOnlyAVisibleInactiveChatWindow)
{
    HostProcess &chat = start({ QStringLiteral("chat_window"), QStringLiteral("r1"), QStringLiteral("방"),
                                QStringLiteral("token") });
    // Without a root view this chat stays unmapped, though its window exists and can receive
    // messages.
    HostProcess &hiddenChat = start({ QStringLiteral("chat_window"), QStringLiteral("r2"),
                                      QStringLiteral("방2"), QStringLiteral("token") },
                                    kNoRootView);
    HostProcess &mainWindow = start({});
    for (HostProcess *p : { &chat, &hiddenChat, &mainWindow })
        ASSERT_TRUE(p->waitForLine(QStringLiteral("idle")) && p->waitForWindow());
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_ws->isViewable(chat.window()); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_ws->isViewable(mainWindow.window()); }, 10000));

    // Active: the message changes nothing. Its handling is over once the close we send after it is reported.
    ASSERT_TRUE(m_ws->activate(chat.window()));
    // Waits until the host itself has noticed the focus, since a message handled before that could
    // find the window inactive.
    ASSERT_TRUE(chat.waitForLine(QStringLiteral("call chatWindowFocusChanged [{\"focused\":true}]")));
    ASSERT_TRUE(m_ws->postFlashMessage(chat.window()));
    ASSERT_TRUE(m_ws->requestClose(chat.window()));
    ASSERT_TRUE(chat.waitForLine(QStringLiteral("call chatWindowClosing"), 1));
    // Checked once, without polling: the reported close shows that the message was already dealt
    // with.
    EXPECT_FALSE(m_ws->demandsAttention(chat.window()));

    // Hidden, or not a chat window at all: nothing either.
    for (HostProcess *p : { &hiddenChat, &mainWindow }) {
        ASSERT_TRUE(m_ws->postFlashMessage(p->window()));
        // Serves as the same marker for these windows, whose close reports are awaited below.
        ASSERT_TRUE(m_ws->requestClose(p->window()));
    }
    ASSERT_TRUE(hiddenChat.waitForLine(QStringLiteral("call chatWindowClosing")));
    ASSERT_TRUE(mainWindow.waitForLine(QStringLiteral("call mainWindowClosing")));
    EXPECT_FALSE(m_ws->demandsAttention(hiddenChat.window()));
    EXPECT_FALSE(m_ws->demandsAttention(mainWindow.window()));

    // Inactive: the window demands attention until it is activated.
    focusElsewhere();
    // The host must know it has lost the focus before the message arrives, or it would treat the
    // window as active and set no mark.
    ASSERT_TRUE(chat.waitForLine(QStringLiteral("call chatWindowFocusChanged [{\"focused\":false}]")));
    ASSERT_TRUE(m_ws->postFlashMessage(chat.window()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_ws->demandsAttention(chat.window()); }, 10000));
    ASSERT_TRUE(m_ws->activate(chat.window()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !m_ws->demandsAttention(chat.window()); }, 10000));
}
