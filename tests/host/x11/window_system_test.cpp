/*
 * Exercises WindowSystem against a real X server by playing the other side of each exchange. The
 * fixture borrows Qt's own xcb connection and uses it to create windows Qt knows nothing of and to
 * write root properties a window manager would normally own. Tests then compare what WindowSystem
 * reports with that raw X state, or check that its requests arrive as Qt events and signals. Root
 * properties and raw windows live on the server, so they are removed after each test.
 */
#include "host/x11/window_system.h"

#include "../support/host_test_support.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QScreen>
#include <QSignalSpy>
#include <QWidget>

#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <gtest/gtest.h>

using namespace quillmere::host;
using namespace quillmere::host::testing;
using x11::WindowId;
using x11::WindowSystem;

namespace {

// Counts close events and ignores them, so the widget stays open and its window id remains valid
// after the request.
class ClosableWidget : public QWidget {
public:
    int m_closeRequests = 0;

protected:
    void closeEvent(QCloseEvent *event) override
    {
        ++m_closeRequests;
        event->ignore();
    }
};

} // namespace

class WindowSystemTest : public ::testing::Test {
protected:
    // The application must exist before anything else here, because both the singleton's X access
    // and qGuiApp's native interface depend on it. The connection belongs to Qt and must not be
    // closed by a test. The root is that of the first screen.
    void SetUp() override
    {
        xvfbApplication();
        m_ws = WindowSystem::instance();
        ASSERT_TRUE(m_ws->isAvailable());
        auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        m_conn = x11->connection();
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data->root;
    }
    void TearDown() override
    {
        // A leftover client list or work area would change what the next test reads from the same
        // server. Deleting a property that was never set is no error in X, so the whole list is
        // removed whichever test ran.
        for (const char *name :
             { "_NET_WORKAREA", "_NET_CURRENT_DESKTOP", "_NET_SUPPORTING_WM_CHECK", "_NET_CLIENT_LIST" })
            xcb_delete_property(m_conn, m_root, internAtom(m_conn, name));
        for (xcb_window_t w : m_foreign)
            xcb_destroy_window(m_conn, w);
        xcb_flush(m_conn);
    }

    // A plain X window that is not ours: no identity properties, just a title (and maybe our WM_CLASS).
    xcb_window_t createForeignWindow(const QByteArray &title, bool withOurWmClass = false)
    {
        // The id is chosen on the client side, so the window can be named in further requests
        // before the server has handled its creation.
        const xcb_window_t w = xcb_generate_id(m_conn);
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data;
        xcb_create_window(m_conn, XCB_COPY_FROM_PARENT, w, m_root, 10, 10, 100, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_change_property(m_conn, XCB_PROP_MODE_REPLACE, w, internAtom(m_conn, "_NET_WM_NAME"),
                            internAtom(m_conn, "UTF8_STRING"), 8, uint32_t(title.size()), title.constData());
        if (withOurWmClass) {
            // WM_CLASS holds two strings, instance and class, each ended by a null byte: 9 + 1 + 9
            // + 1 = 20. The explicit length is needed because the constructor would otherwise stop
            // at the first null.
            const QByteArray wmClass("quillmere\0QuillMere\0", 20);
            xcb_change_property(m_conn, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                                uint32_t(wmClass.size()), wmClass.constData());
        }
        // xcb only buffers requests; without the flush the window could still be unsent when the
        // test goes on.
        xcb_flush(m_conn);
        m_foreign.append(w);
        return w;
    }

    void setRootCardinals(const char *name, xcb_atom_t type, const QList<quint32> &values)
    {
        // With format 32 the length counts 32-bit items, not bytes, so four work area numbers are
        // passed as 4. The type is a parameter because the same helper also writes window lists.
        xcb_change_property(m_conn, XCB_PROP_MODE_REPLACE, m_root, internAtom(m_conn, name), type, 32,
                            uint32_t(values.size()), values.constData());
        xcb_flush(m_conn);
    }

    WindowId shown(QWidget &widget, const QString &title)
    {
        // The fixed 200 x 120 size is what the geometry test expects back. Waiting for the
        // exposure matters because mapping is asynchronous, and an unmapped window can't take the
        // focus.
        widget.setWindowTitle(title);
        widget.resize(200, 120);
        widget.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&widget));
        return m_ws->windowOf(&widget);
    }

    WindowSystem *m_ws = nullptr;
    xcb_connection_t *m_conn = nullptr;
    xcb_window_t m_root = 0;
    QList<xcb_window_t> m_foreign;
};

TEST_F(WindowSystemTest, IdentityIsFoundByClassNeverByTitle)
{
    QWidget note, chatA, chatB;
    // None of these widgets is shown: asking for the id is enough to get a native window, and an
    // identity can be set on it before it is mapped.
    const WindowId noteId = m_ws->windowOf(&note);
    const WindowId chatAId = m_ws->windowOf(&chatA);
    const WindowId chatBId = m_ws->windowOf(&chatB);
    note.setWindowTitle(QStringLiteral("퀼미어! 쪽지"));
    chatA.setWindowTitle(QStringLiteral("퀼미어!_퀼미어! 쪽지"));
    ASSERT_TRUE(
        m_ws->setIdentity(noteId, QStringLiteral("QuillMereNoteClass"), QStringLiteral("note_window")));
    ASSERT_TRUE(
        m_ws->setIdentity(chatAId, QStringLiteral("QuillMereChatClass_방1"), QStringLiteral("chat_window")));
    ASSERT_TRUE(
        m_ws->setIdentity(chatBId, QStringLiteral("QuillMereChatClass_방2"), QStringLiteral("chat_window")));
    // A foreign window with the note window's title and even our WM_CLASS is not one of ours.
    const xcb_window_t stranger = createForeignWindow("퀼미어! 쪽지", true);

    EXPECT_EQ(m_ws->findAll(QStringLiteral("QuillMereNoteClass")), QList<WindowId> { noteId });
    EXPECT_EQ(m_ws->findFirst(QStringLiteral("QuillMereChatClass_방1")), chatAId);
    EXPECT_EQ(m_ws->findFirst(QStringLiteral("QuillMereChatClass_방2")), chatBId);
    // The common prefix of both chat classes matches neither, so the class is compared as a whole.
    EXPECT_EQ(m_ws->findFirst(QStringLiteral("QuillMereChatClass_방")), 0u);
    EXPECT_EQ(m_ws->findByRole(QStringLiteral("chat_window")).size(), 2);
    // The stranger's identity class reads as empty, yet an empty query must not match it or any
    // other window without an identity.
    EXPECT_TRUE(m_ws->findAll(QString()).isEmpty());

    EXPECT_EQ(m_ws->identityClass(chatAId), QStringLiteral("QuillMereChatClass_방1"));
    EXPECT_EQ(m_ws->role(noteId), QStringLiteral("note_window"));
    // WM_CLASS keeps the application's name, not the class given to setIdentity, which is why the
    // stranger's copied WM_CLASS doesn't make it one of ours.
    EXPECT_EQ(m_ws->wmClass(noteId), QStringLiteral("QuillMere"));
    EXPECT_EQ(m_ws->processId(noteId), QCoreApplication::applicationPid());
    EXPECT_TRUE(m_ws->identityClass(stranger).isEmpty());
    EXPECT_TRUE(m_ws->role(stranger).isEmpty());
    EXPECT_EQ(m_ws->title(stranger), QStringLiteral("퀼미어! 쪽지"));
    EXPECT_EQ(m_ws->processId(stranger), 0);
    EXPECT_TRUE(m_ws->topLevelWindows().contains(stranger));
}

TEST_F(WindowSystemTest, TitleCanBeSetOnAnyWindow)
{
    const xcb_window_t other = createForeignWindow("old");
    ASSERT_TRUE(m_ws->setTitle(other, QStringLiteral("새 제목 -platform")));
    EXPECT_EQ(m_ws->title(other), QStringLiteral("새 제목 -platform"));
}

TEST_F(WindowSystemTest, EnumerationUsesTheClientListOnlyWhenAWindowManagerAnnouncesItself)
{
    QWidget mine;
    const WindowId mineId = m_ws->windowOf(&mine);
    const xcb_window_t check = createForeignWindow("wm check");
    const xcb_window_t client = createForeignWindow("client");

    // A stale announcement (the check window lacks the property) means no window manager.
    setRootCardinals("_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW, { check });
    // The client list is already in place before the announcement is valid, so finding mineId
    // below proves that the list is being ignored and not merely absent.
    setRootCardinals("_NET_CLIENT_LIST", XCB_ATOM_WINDOW, { client });
    EXPECT_FALSE(m_ws->windowManagerRunning());
    EXPECT_TRUE(m_ws->topLevelWindows().contains(mineId));

    // A valid announcement needs the check window to carry the same property pointing at itself; a
    // root property alone may be left over from a window manager that has ended.
    xcb_change_property(m_conn, XCB_PROP_MODE_REPLACE, check, internAtom(m_conn, "_NET_SUPPORTING_WM_CHECK"),
                        XCB_ATOM_WINDOW, 32, 1, &check);
    xcb_flush(m_conn);
    EXPECT_TRUE(m_ws->windowManagerRunning());
    // Equality, not contains: mine and check are still children of the root, but they aren't in
    // the client list and so must drop out.
    EXPECT_EQ(m_ws->topLevelWindows(), QList<WindowId> { client });
}

TEST_F(WindowSystemTest, CloseRequestReachesTheWindowAsACloseEvent)
{
    ClosableWidget widget;
    const WindowId id = shown(widget, QStringLiteral("close me"));
    ASSERT_TRUE(m_ws->requestClose(id));
    // The request travels through the X server and comes back as an event, so the event loop has
    // to run before the counter can move from 0 to 1.
    EXPECT_TRUE(QTest::qWaitFor([&] { return widget.m_closeRequests == 1; }, 5000));
}

TEST_F(WindowSystemTest, FlashMessageIsDeliveredAsASignalForThatWindow)
{
    QWidget widget;
    const WindowId id = m_ws->windowOf(&widget);
    // The spy is connected before the message is posted, so the signal can't slip by unseen.
    QSignalSpy spy(m_ws, &WindowSystem::flashMessageReceived);
    ASSERT_TRUE(m_ws->postFlashMessage(id));
    ASSERT_TRUE(spy.wait(5000));
    EXPECT_EQ(spy.first().first().value<WindowId>(), id);
}

TEST_F(WindowSystemTest, AttentionSetsAndClearsUrgencyAndTheNetState)
{
    QWidget widget;
    const WindowId id = shown(widget, QStringLiteral("attention"));
    const xcb_atom_t netState = internAtom(m_conn, "_NET_WM_STATE");
    const xcb_atom_t attention = internAtom(m_conn, "_NET_WM_STATE_DEMANDS_ATTENTION");
    auto urgent = [&] {
        // Zeroed first, so a window without WM_HINTS reads as not urgent instead of giving stray
        // flags.
        xcb_icccm_wm_hints_t hints {};
        xcb_icccm_get_wm_hints_reply(m_conn, xcb_icccm_get_wm_hints(m_conn, id), &hints, nullptr);
        return (hints.flags & XCB_ICCCM_WM_HINT_X_URGENCY) != 0;
    };
    auto stateHasAttention = [&] {
        // The 64 is a length in 32-bit units, so up to 64 atoms are fetched. The value length
        // comes back in bytes, hence the division by 4: 12 bytes are 3 atoms.
        auto *reply = xcb_get_property_reply(
            m_conn, xcb_get_property(m_conn, false, id, netState, XCB_ATOM_ATOM, 0, 64), nullptr);
        bool found = false;
        if (reply) {
            const auto *atoms = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply));
            for (int i = 0; i < xcb_get_property_value_length(reply) / 4; ++i)
                found = found || atoms[i] == attention;
            // xcb allocates replies with malloc and leaves them to the caller to free.
            std::free(reply);
        }
        return found;
    };

    EXPECT_FALSE(m_ws->demandsAttention(id));
    ASSERT_TRUE(m_ws->setDemandsAttention(id, true));
    EXPECT_TRUE(urgent());
    EXPECT_TRUE(stateHasAttention());
    EXPECT_TRUE(m_ws->demandsAttention(id));
    ASSERT_TRUE(m_ws->setDemandsAttention(id, false));
    EXPECT_FALSE(urgent());
    EXPECT_FALSE(stateHasAttention());
    EXPECT_FALSE(m_ws->demandsAttention(id));
}

TEST_F(WindowSystemTest, ActivationWithoutAWindowManagerMovesTheInputFocus)
{
    QWidget first, second;
    const WindowId firstId = shown(first, QStringLiteral("first"));
    const WindowId secondId = shown(second, QStringLiteral("second"));
    ASSERT_TRUE(m_ws->activate(firstId));
    // The X focus has already moved when activate returns, so it is checked at once. Qt learns of
    // it from a later focus event, which is why isActiveWindow has to be waited for.
    EXPECT_EQ(m_ws->activeWindow(), firstId);
    EXPECT_TRUE(QTest::qWaitFor([&] { return first.isActiveWindow(); }, 5000));
    ASSERT_TRUE(m_ws->activate(secondId));
    EXPECT_EQ(m_ws->activeWindow(), secondId);
    EXPECT_TRUE(QTest::qWaitFor([&] { return second.isActiveWindow(); }, 5000));
    // An unmapped window cannot take the focus; the failure is reported, not logged by Qt as an X error.
    QWidget hidden;
    EXPECT_FALSE(m_ws->activate(m_ws->windowOf(&hidden)));
    EXPECT_EQ(m_ws->activeWindow(), secondId);
}

TEST_F(WindowSystemTest, ActivationWithoutAWindowManagerKeepsTheWindowsDialogAboveIt)
{
    QWidget owner;
    const WindowId ownerId = shown(owner, QStringLiteral("owner"));
    // Giving the dialog a parent is what ties its window to the owner's; activate has to find that
    // link to raise and focus the right one.
    QDialog dialog(&owner);
    const WindowId dialogId = shown(dialog, QStringLiteral("dialog"));
    // The owner raised over its own dialog, as a raise of the owner alone leaves it.
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(m_conn, ownerId, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_flush(m_conn);
    // Compares positions in the stacking order. With the order owner, dialog the indexes are 0 and
    // 1, so the dialog counts as above. This relies on no window manager being announced, so that
    // the list is not a client list.
    const auto stackedAbove = [&](WindowId upper, WindowId lower) {
        const QList<WindowId> order = m_ws->topLevelWindows(); // bottom first
        return order.indexOf(upper) > order.indexOf(lower);
    };
    ASSERT_TRUE(stackedAbove(ownerId, dialogId));

    ASSERT_TRUE(m_ws->activate(ownerId));
    EXPECT_TRUE(stackedAbove(dialogId, ownerId)) << "the dialog is raised with its window";
    EXPECT_EQ(m_ws->activeWindow(), dialogId) << "and takes the keyboard";
    // A window without dialogs of its own is focused itself.
    QWidget other;
    const WindowId otherId = shown(other, QStringLiteral("other"));
    ASSERT_TRUE(m_ws->activate(otherId));
    EXPECT_EQ(m_ws->activeWindow(), otherId);
    EXPECT_TRUE(stackedAbove(otherId, dialogId));
}

TEST_F(WindowSystemTest, RestoreMapsAHiddenWindowAndFocusesIt)
{
    QWidget widget;
    const WindowId id = shown(widget, QStringLiteral("restore"));
    widget.hide();
    // Hiding is asynchronous too. Without this wait restore could run while the window is still
    // mapped, and the test would prove nothing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_ws->isViewable(id); }, 5000));
    ASSERT_TRUE(m_ws->restore(id));
    EXPECT_TRUE(m_ws->isViewable(id));
    EXPECT_EQ(m_ws->activeWindow(), id);
}

TEST_F(WindowSystemTest, GeometryIsRelativeToTheRoot)
{
    QWidget widget;
    // The position is set before showing; with no window manager there is no frame to shift it, so
    // the root coordinates must match exactly.
    widget.move(123, 77);
    const WindowId id = shown(widget, QStringLiteral("geometry"));
    EXPECT_TRUE(m_ws->isViewable(id));
    EXPECT_EQ(m_ws->geometry(id), QRect(123, 77, 200, 120));
}

TEST_F(WindowSystemTest, WorkAreaComesFromTheRootOfTheCurrentDesktop)
{
    // With no work area property on the root, Qt's available geometry is the fallback.
    EXPECT_EQ(m_ws->workArea(), QGuiApplication::primaryScreen()->availableGeometry());
    setRootCardinals("_NET_WORKAREA", XCB_ATOM_CARDINAL, { 200, 0, 1720, 1040 });
    EXPECT_EQ(m_ws->workArea(), QRect(200, 0, 1720, 1040));
    // Each desktop takes four numbers: x, y, width, height. Desktop 1 therefore starts at the
    // fifth value, which gives 0, 40, 1920, 1040.
    setRootCardinals("_NET_WORKAREA", XCB_ATOM_CARDINAL, { 0, 0, 1920, 1050, 0, 40, 1920, 1040 });
    setRootCardinals("_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL, { 1 });
    EXPECT_EQ(m_ws->workArea(), QRect(0, 40, 1920, 1040));
    // A desktop index beyond the list falls back to the first desktop's area.
    setRootCardinals("_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL, { 5 });
    EXPECT_EQ(m_ws->workArea(), QRect(0, 0, 1920, 1050));
}
