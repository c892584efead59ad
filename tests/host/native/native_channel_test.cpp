/*
 * Checks the host's method channels from the application's side: a case sets up a host window and
 * its channel in a chosen role, sends a method call, then checks the reply together with its
 * effect on host state, on X windows or on child processes. Role, popup options and program path
 * sit in the process-wide hostState(), so a fixture has to set them again for each case. The child
 * window tests start a real window program, which writes its arguments to JSON files that the
 * tests read back. Window and process changes arrive in their own time, so the tests poll for them
 * under generous time limits.
 */
#include "channel/method_channel.h"
#include "host/child_windows.h"
#include "host/host_state.h"
#include "host/native_channel.h"
#include "host/role.h"
#include "host/x11/window_system.h"
#include "tests/host/native/host_test_support.h"

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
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
using channel::MethodResult;
using test_support::map;

namespace {

using Kind = MethodResult::Kind;

const QString kNative = QStringLiteral("quillmere/native");
const QString kLoginInput = QStringLiteral("quillmere/login_input");

// Turns the asynchronous call into a blocking one: waitFor runs an event loop until the reply task
// is done. Signals and queued events can therefore be delivered before this returns, so a test
// that counts signals has to set up its spy before calling.
MethodResult call(const QString &channelName, const QString &method, const QVariant &args = {})
{
    channel::MethodChannel app(channelName, channel::Side::Application);
    return QCoro::waitFor(app.invokeMethod(method, args));
}

// Names the role for failure messages. The switch has no default label, so a compiler that checks
// enum switches can point out a newly added role; the return after it covers a value outside the
// enum.
QString roleName(Role role)
{
    switch (role) {
    case Role::Main:
        return QStringLiteral("main");
    case Role::Chat:
        return QStringLiteral("chat");
    case Role::Note:
        return QStringLiteral("note");
    case Role::NoteDetail:
        return QStringLiteral("note_detail");
    case Role::Image:
        return QStringLiteral("image");
    }
    return {};
}

// Upper bounds only: a busy machine can take long to start a window process.
constexpr int kStartWait = 60000;

// kChildRoles further down is this list without Main. A new role has to be added to both lists, or
// the tables will pass without checking it.
const QList<Role> kAllRoles = { Role::Main, Role::Chat, Role::Note, Role::NoteDetail, Role::Image };

// One host window and the host's channels, in the role the case asks for.
class HostFixture {
public:
    // Writes the shared state first and builds the channel afterwards, so the channel already
    // finds the role under test when it is constructed. The popup options are reset as well,
    // because the previous case may have changed them.
    explicit HostFixture(Role role)
    {
        hostState().fields.role = role;
        hostState().popupPosition = Center;
        hostState().popupEnabled = true;
        hostState().popupSoundEnabled = true;
        m_window.setWindowTitle(QStringLiteral("host under test"));
        m_window.resize(200, 150);
        m_native = std::make_unique<NativeChannel>(&m_window);
        // Counts quit requests, so that closeWindow and nativeExit can be checked without ending
        // the test program. The lambda holds this fixture's address.
        m_native->setQuitAction([this] { ++m_quitRequests; });
    }
    // Puts back just the role. The popup options keep whatever the case left in them until the
    // next fixture resets them.
    ~HostFixture() { hostState().fields.role = Role::Main; }

    // Declared before the channel: members are destroyed in reverse order, so the channel is gone
    // before the window it was given a pointer to.
    QWidget m_window;
    std::unique_ptr<NativeChannel> m_native;
    int m_quitRequests = 0;
};

// One row of the method table. Rows that expect success or "not implemented" leave code and
// message empty, and the test compares them all the same.
struct TableCase {
    QString method;
    QVariant args;
    QList<Role> roles; // the roles the row is checked in
    Kind kind;
    QString code = {};
    QString message = {};
};

QString describe(const MethodResult &r)
{
    switch (r.kind()) {
    case Kind::Success:
        return QStringLiteral("success");
    case Kind::NotImplemented:
        return QStringLiteral("not implemented");
    case Kind::Error:
        return QStringLiteral("error %1 / %2").arg(r.errorCode(), r.errorMessage());
    }
    return {};
}

const QList<Role> kChildRoles = { Role::Chat, Role::Note, Role::NoteDetail, Role::Image };
// Arguments of the wrong shape, a list and a plain text, for methods that read named entries from
// a map.
const QVariant kList = QVariantList { QStringLiteral("roomId") };
const QVariant kText = QStringLiteral("roomId");

} // namespace

// Runs each row in every role it lists, with a new HostFixture each time, so that a window hidden
// or a setting changed by one call does not carry over into the next.
TEST(NativeChannelTable, EachMethodPerRoleWithItsArgumentChecks)
{
    const QString mustBeMap = QStringLiteral("Arguments must be Map");
    const QString urlEmpty = QStringLiteral("imageUrl is empty");
    // The open methods and showToast reject an argument that is not a map, while the popup setters
    // accept the call and report success. An imageUrl of 42 gives the same error as an empty one,
    // so a number is not turned into text. Method names are case-sensitive: OpenChatRoomWindow is
    // not implemented. Methods limited to some roles have two rows, one for the roles that serve
    // them and one for the rest.
    const QList<TableCase> cases = {
        { QStringLiteral("openChatRoomWindow"), kList, kAllRoles, Kind::Error, QStringLiteral("bad_args"),
          mustBeMap },
        { QStringLiteral("openChatRoomWindow"),
          {},
          kAllRoles,
          Kind::Error,
          QStringLiteral("bad_args"),
          mustBeMap },
        { QStringLiteral("openNoteWindow"), kText, kAllRoles, Kind::Error, QStringLiteral("bad_args"),
          mustBeMap },
        { QStringLiteral("openImageWindow"), kList, kAllRoles, Kind::Error, QStringLiteral("bad_args"),
          mustBeMap },
        { QStringLiteral("openImageWindow"), QVariantMap {}, kAllRoles, Kind::Error,
          QStringLiteral("bad_args"), urlEmpty },
        { QStringLiteral("openImageWindow"), map({ { QStringLiteral("imageUrl"), QString() } }), kAllRoles,
          Kind::Error, QStringLiteral("bad_args"), urlEmpty },
        { QStringLiteral("openImageWindow"), map({ { QStringLiteral("imageUrl"), 42 } }), kAllRoles,
          Kind::Error, QStringLiteral("bad_args"), urlEmpty },
        { QStringLiteral("showToast"), kText, kAllRoles, Kind::Error, QStringLiteral("bad_args"), mustBeMap },
        { QStringLiteral("setPopupPosition"), kList, kAllRoles, Kind::Success },
        { QStringLiteral("setPopupEnabled"), kList, kAllRoles, Kind::Success },
        { QStringLiteral("setPopupSoundEnabled"), QVariant(), kAllRoles, Kind::Success },
        { QStringLiteral("playPopupSound"), QVariant(), kAllRoles, Kind::Success },
        { QStringLiteral("closeAllChatWindows"), QVariant(), kAllRoles, Kind::Success },
        { QStringLiteral("hideWindow"), QVariant(), kAllRoles, Kind::Success },
        { QStringLiteral("flashTaskbar"), QVariant(), kAllRoles, Kind::Success },
        { QStringLiteral("resizeAndHideWindow"), QVariant(), kChildRoles, Kind::Success },
        { QStringLiteral("resizeAndHideWindow"), QVariant(), { Role::Main }, Kind::NotImplemented },
        { QStringLiteral("focusWebView"), QVariant(), kChildRoles, Kind::Success },
        { QStringLiteral("focusWebView"), QVariant(), { Role::Main }, Kind::NotImplemented },
        { QStringLiteral("flashTaskbarIfInactive"), QVariant(), { Role::Main }, Kind::Success },
        { QStringLiteral("flashTaskbarIfInactive"), QVariant(), kChildRoles, Kind::NotImplemented },
        { QStringLiteral("OpenChatRoomWindow"), QVariantMap {}, kAllRoles, Kind::NotImplemented },
        { QStringLiteral("noSuchMethod"), QVariant(), kAllRoles, Kind::NotImplemented },
        { QString(), QVariant(), kAllRoles, Kind::NotImplemented },
    };
    for (const TableCase &c : cases) {
        for (Role role : c.roles) {
            HostFixture host(role);
            const MethodResult r = call(kNative, c.method, c.args);
            const QString where = QStringLiteral("%1 in %2 → %3").arg(c.method, roleName(role), describe(r));
            EXPECT_EQ(r.kind(), c.kind) << qPrintable(where);
            // Compared for every kind of result, so a success that carried an error code or
            // message would fail too.
            EXPECT_EQ(r.errorCode(), c.code) << qPrintable(where);
            EXPECT_EQ(r.errorMessage(), c.message) << qPrintable(where);
        }
    }
}

TEST(NativeChannelTable, PopupOptionsTakeOnlyValuesOfTheirKind)
{
    struct Row {
        QString name;
        QVariant args;
        PopupPosition expected;
    };
    // Three fallbacks are told apart. Text that matches no position, such as BOTTOMLEFT or an
    // empty string, gives BottomRight; a missing entry or one that is not text, such as 0, gives
    // Center; arguments that are not a map leave the earlier value, TopRight, in place.
    const QList<Row> positions = {
        { QStringLiteral("topLeft"), map({ { QStringLiteral("position"), QStringLiteral("topLeft") } }),
          TopLeft },
        { QStringLiteral("topRight"), map({ { QStringLiteral("position"), QStringLiteral("topRight") } }),
          TopRight },
        { QStringLiteral("bottomLeft"), map({ { QStringLiteral("position"), QStringLiteral("bottomLeft") } }),
          BottomLeft },
        { QStringLiteral("bottomRight"),
          map({ { QStringLiteral("position"), QStringLiteral("bottomRight") } }), BottomRight },
        { QStringLiteral("capitals"), map({ { QStringLiteral("position"), QStringLiteral("BOTTOMLEFT") } }),
          BottomRight },
        { QStringLiteral("empty text"), map({ { QStringLiteral("position"), QString() } }), BottomRight },
        { QStringLiteral("absent"), QVariantMap {}, Center },
        { QStringLiteral("a number counts as absent"), map({ { QStringLiteral("position"), 0 } }), Center },
        { QStringLiteral("not a map changes nothing"), kList, TopRight },
    };
    for (const Row &row : positions) {
        HostFixture host(Role::Main);
        // Replaces the fixture's Center, because Center is also the result for an absent position.
        // Without this, a call that changed nothing would look the same as one that fell back to
        // Center.
        hostState().popupPosition = TopRight;
        EXPECT_TRUE(call(kNative, QStringLiteral("setPopupPosition"), row.args).isSuccess())
            << qPrintable(row.name);
        EXPECT_EQ(hostState().popupPosition, row.expected) << qPrintable(row.name);
    }

    struct FlagRow {
        QString method;
        QVariant args;
        bool expected;
        // A pointer to the member of HostState that the method should change, so one loop can
        // check both flags.
        bool HostState::*field;
    };
    // Both flags start out true in the fixture, and a real boolean false is what turns one off.
    // The text "false", the number 0 and a missing entry all end with the flag true.
    const QList<FlagRow> flags = {
        { QStringLiteral("setPopupEnabled"), map({ { QStringLiteral("enabled"), false } }), false,
          &HostState::popupEnabled },
        { QStringLiteral("setPopupEnabled"), map({ { QStringLiteral("enabled"), QStringLiteral("false") } }),
          true, &HostState::popupEnabled },
        { QStringLiteral("setPopupEnabled"), map({ { QStringLiteral("enabled"), 0 } }), true,
          &HostState::popupEnabled },
        { QStringLiteral("setPopupSoundEnabled"), map({ { QStringLiteral("enabled"), false } }), false,
          &HostState::popupSoundEnabled },
        { QStringLiteral("setPopupSoundEnabled"), QVariantMap {}, true, &HostState::popupSoundEnabled },
    };
    for (const FlagRow &row : flags) {
        HostFixture host(Role::Chat);
        EXPECT_TRUE(call(kNative, row.method, row.args).isSuccess());
        EXPECT_EQ(hostState().*row.field, row.expected)
            << qPrintable(row.method) << " " << qPrintable(describe(MethodResult::success(row.args)));
    }
}

TEST(NativeChannelTable, WindowMethodsActOnTheHostWindow)
{
    // Both methods end in the same quit action, and each has to trigger it exactly once.
    for (const QString &method : { QStringLiteral("closeWindow"), QStringLiteral("nativeExit") }) {
        HostFixture host(Role::Chat);
        EXPECT_TRUE(call(kNative, method).isSuccess());
        EXPECT_EQ(host.m_quitRequests, 1) << qPrintable(method);
    }
    {
        HostFixture host(Role::Main);
        host.m_window.show();
        // The window has to be on screen before the call; one that was not yet shown would pass
        // the visibility check below whatever the method did.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host.m_window));
        EXPECT_TRUE(call(kNative, QStringLiteral("hideWindow")).isSuccess());
        EXPECT_FALSE(host.m_window.isVisible());
    }
    {
        HostFixture host(Role::Note);
        host.m_window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host.m_window));
        EXPECT_TRUE(call(kNative, QStringLiteral("resizeAndHideWindow")).isSuccess());
        EXPECT_FALSE(host.m_window.isVisible());
        // The fixture made the window 200 by 150, so this shows that the call moved it off the
        // screen and shrank it to one pixel as well as hiding it.
        EXPECT_EQ(host.m_window.geometry(), QRect(-9999, -9999, 1, 1));
    }
}

TEST(NativeChannelTable, FlashesTheOwnWindowOnlyWhenItIsNotInFront)
{
    auto *ws = x11::WindowSystem::instance();
    ASSERT_TRUE(ws->isAvailable());
    // This window belongs to the test process too, but it is not the host's own window, so
    // bringing it to the front is enough to make the host window inactive.
    QWidget other;
    other.setWindowTitle(QStringLiteral("another program"));
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));

    struct Row {
        QString method;
        bool ownInFront;
        bool expectFlash;
    };
    const QList<Row> rows = {
        { QStringLiteral("flashTaskbarIfInactive"), true, false },
        { QStringLiteral("flashTaskbarIfInactive"), false, true },
        // The main window's mark would outlast the time in front: only activation clears it.
        { QStringLiteral("flashTaskbar"), true, false },
        { QStringLiteral("flashTaskbar"), false, true },
    };
    for (const Row &row : rows) {
        HostFixture host(Role::Main);
        host.m_window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host.m_window));
        const x11::WindowId own = ws->windowOf(&host.m_window);
        const x11::WindowId front = row.ownInFront ? own : ws->windowOf(&other);
        ws->activate(front);
        // Activation goes through the window manager and takes effect later. The method's decision
        // depends on which window is active, so calling it earlier could test the wrong half of
        // the row.
        ASSERT_TRUE(QTest::qWaitFor([&] { return ws->activeWindow() == front; }));
        // Clears any mark left from showing or switching windows, so that a mark found after the
        // call was set by the call.
        ws->setDemandsAttention(own, false);
        EXPECT_TRUE(call(kNative, row.method).isSuccess());
        EXPECT_EQ(ws->demandsAttention(own), row.expectFlash)
            << qPrintable(row.method) << " in front=" << row.ownInFront;
    }
}

TEST(NativeChannelTable, AChildWindowsFlashEndsAfterItsCount)
{
    auto *ws = x11::WindowSystem::instance();
    // Shortens the flash for the whole process, because the setting is static. It is set before
    // the call below starts the flash.
    NativeChannel::setChildFlashDuration(std::chrono::milliseconds(300));
    HostFixture host(Role::Chat);
    host.m_window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host.m_window));
    const x11::WindowId own = ws->windowOf(&host.m_window);
    EXPECT_TRUE(call(kNative, QStringLiteral("flashTaskbar")).isSuccess());
    // Read straight after the reply, while the 300 ms are still running; a slow step in between
    // could find the mark already gone.
    EXPECT_TRUE(ws->demandsAttention(own));
    // Nobody activates the window: the flash still ends.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !ws->demandsAttention(own); }, 10000));
    // The duration outlives this test's channel, so the 300 ms must not stay in force for the
    // tests that follow.
    NativeChannel::setChildFlashDuration(std::chrono::milliseconds(0));
}

// In a child role even a known method of this channel comes back as not implemented, the same
// answer the main window gives for an unknown name such as isCapsLockOn2.
TEST(LoginInputChannel, ServesTheMainWindowOnly)
{
    {
        HostFixture host(Role::Main);
        const MethodResult caps = call(kLoginInput, QStringLiteral("isCapsLockOn"));
        ASSERT_TRUE(caps.isSuccess());
        // Checks the type and not the value, since the state of the lock depends on the machine
        // the test runs on.
        EXPECT_EQ(caps.value().typeId(), QMetaType::Bool);
        EXPECT_TRUE(call(kLoginInput, QStringLiteral("setEnglishInput")).isSuccess());
        EXPECT_TRUE(call(kLoginInput, QStringLiteral("isCapsLockOn2")).isNotImplemented());
    }
    for (Role role : kChildRoles) {
        HostFixture host(role);
        EXPECT_TRUE(call(kLoginInput, QStringLiteral("isCapsLockOn")).isNotImplemented())
            << qPrintable(roleName(role));
    }
}

// Chat, note and image windows as real processes of a host program (the test window program).
class ChildWindowsTest : public ::testing::Test {
protected:
    // Child processes inherit this environment, so it has to be complete before the first window
    // is opened: the directory tells a child where to write its record, and the key is compared
    // with a record in the first test. The program path is what the open methods start.
    void SetUp() override
    {
        ASSERT_TRUE(m_records.isValid());
        qputenv("QUILLMERE_TEST_CHILD_DIR", m_records.path().toUtf8());
        qputenv("QUILLMERE_HUB_KEY", QByteArrayLiteral("0123456789abcdef0123456789abcdef"));
        hostState().programPath = QStringLiteral(TEST_WINDOW_PROGRAM);
        m_host = std::make_unique<HostFixture>(Role::Main);
    }
    void TearDown() override
    {
        // This variable and the window timeout are process-wide. They are restored here and not at
        // the end of the test that changes them, so that a failed assertion there cannot leave
        // them set for the next test.
        qunsetenv("QUILLMERE_TEST_CHILD_NO_WINDOW");
        ChildWindows::setWindowTimeout(std::chrono::seconds(20));
        ChildWindows::instance().terminateAll();
        // Image windows are not the host's to end; they close like any window asked to.
        auto *ws = x11::WindowSystem::instance();
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                // Looks the image windows up again on each poll, so one that appears late is asked
                // to close as well. The wait ends at the first poll that finds none.
                const QList<x11::WindowId> images = ws->findByRole(kRoleImage);
                for (x11::WindowId image : images) {
                    ws->requestClose(image);
                }
                return images.isEmpty();
            },
            kStartWait));
        // The test started this process itself, so the host does not track it and terminateAll()
        // above does not reach it.
        if (m_outsider.state() != QProcess::NotRunning) {
            m_outsider.kill();
            m_outsider.waitForFinished();
        }
        hostState().programPath.clear();
    }

    // What each started child recorded, by process id.
    QList<QJsonObject> startRecords() const
    {
        // The directory listing is sorted by file name and not by start time, so with several
        // children the order of the records says nothing about which was started first.
        QList<QJsonObject> list;
        for (const QFileInfo &info :
             QDir(m_records.path()).entryInfoList({ QStringLiteral("*.json") }, QDir::Files)) {
            QFile file(info.absoluteFilePath());
            if (file.open(QIODevice::ReadOnly)) {
                list.append(QJsonDocument::fromJson(file.readAll()).object());
            }
        }
        return list;
    }
    bool waitForRecords(int count) const
    {
        // Waits for exactly this count. If more children than expected have left a record, the
        // wait runs out and fails, so it also guards against a surplus process.
        return QTest::qWaitFor([&] { return startRecords().size() == count; }, kStartWait);
    }
    static QStringList argumentsOf(const QJsonObject &record)
    {
        QStringList list;
        for (const QJsonValue &v : record.value(QStringLiteral("arguments")).toArray()) {
            list.append(v.toString());
        }
        return list;
    }
    // Waits until a window of this class exists and is viewable, not merely created. Returns 0
    // when time runs out, even if an unmapped window was found, so callers have to check for 0
    // before using the id.
    static x11::WindowId waitForWindow(const QString &identityClass)
    {
        auto *ws = x11::WindowSystem::instance();
        x11::WindowId window = 0;
        const bool shown = QTest::qWaitFor(
            [&] { return (window = ws->findFirst(identityClass)) != 0 && ws->isViewable(window); },
            kStartWait);
        return shown ? window : 0;
    }

    QTemporaryDir m_records;
    std::unique_ptr<HostFixture> m_host;
    QProcess m_outsider;
};

TEST_F(ChildWindowsTest, ChatWindowOfOneRoomIsStartedOnceThenRestoredRetitledAndFocused)
{
    auto *ws = x11::WindowSystem::instance();
    // Quotes and a trailing backslash are the characters that building and splitting a command
    // line tends to change; the child has to receive them exactly as given.
    const QString title = QStringLiteral("say \"hi\" C:\\dir\\");
    const MethodResult first = call(kNative, QStringLiteral("openChatRoomWindow"),
                                    map({ { QStringLiteral("roomId"), QStringLiteral("room-1") },
                                          { QStringLiteral("title"), title },
                                          { QStringLiteral("token"), QStringLiteral("tok") } }));
    ASSERT_TRUE(first.isSuccess()) << qPrintable(describe(first));
    const x11::WindowId chat = waitForWindow(kChatClassPrefix + QStringLiteral("room-1"));
    ASSERT_NE(chat, 0u);
    ASSERT_TRUE(waitForRecords(1));
    const QJsonObject record = startRecords().first();
    EXPECT_EQ(argumentsOf(record),
              (QStringList { kRoleChat, QStringLiteral("room-1"), title, QStringLiteral("tok") }));
    EXPECT_EQ(record.value(QStringLiteral("hubKey")).toString(),
              QStringLiteral("0123456789abcdef0123456789abcdef"));
    // The prefix belongs to the title of a newly started window. The second request below replaces
    // the whole text, after which the prefix is gone.
    EXPECT_EQ(ws->title(chat), QStringLiteral("퀼미어!_") + title);

    // Hidden (as minimised), then asked for again: the same window comes back with the bare title.
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    // The window belongs to another process, so there is no QWidget to hide; it is unmapped by its
    // id over Qt's own X connection. The flush sends the request out of the buffer, and the wait
    // after it is needed because the server and the other client react later.
    xcb_unmap_window(x11->connection(), chat);
    xcb_flush(x11->connection());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ws->isViewable(chat); }));

    const MethodResult second = call(kNative, QStringLiteral("openChatRoomWindow"),
                                     map({ { QStringLiteral("roomId"), QStringLiteral("room-1") },
                                           { QStringLiteral("title"), QStringLiteral("새 이름") } }));
    ASSERT_TRUE(second.isSuccess());
    EXPECT_TRUE(QTest::qWaitFor([&] { return ws->isViewable(chat); }));
    EXPECT_EQ(ws->title(chat), QStringLiteral("새 이름"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return ws->activeWindow() == chat; }));
    // One window, one tracked process and one start record together show that the second request
    // reused the running child.
    EXPECT_EQ(ws->findAll(kChatClassPrefix + QStringLiteral("room-1")).size(), 1);
    EXPECT_EQ(ChildWindows::instance().trackedCount(), 1);
    EXPECT_EQ(startRecords().size(), 1);
}

TEST_F(ChildWindowsTest, DefaultsAndArgumentListsReachTheChildUnchanged)
{
    // With an empty map the room becomes "unknown" and the title a default text. The missing token
    // is still passed, as an empty fourth argument, so the argument count stays the same.
    ASSERT_TRUE(call(kNative, QStringLiteral("openChatRoomWindow"), QVariantMap {}).isSuccess());
    ASSERT_NE(waitForWindow(kChatClassPrefix + QStringLiteral("unknown")), 0u);
    // The uid goes through as a single argument with its bars and comma intact, and myUid is not
    // passed on.
    ASSERT_TRUE(call(kNative, QStringLiteral("openNoteWindow"),
                     map({ { QStringLiteral("myUid"), QStringLiteral("ignored") },
                           { QStringLiteral("uid"), QStringLiteral("me|||a,b") },
                           { QStringLiteral("nickname"), QStringLiteral("가나, 다라") } }))
                    .isSuccess());
    // Holds a space, quotes, an ampersand and a semicolon, which a shell would split or interpret.
    // It has to arrive as one unchanged argument.
    const QString url = QStringLiteral("https://example.test/a b.png?x=1&y=\"2\"; rm -rf ~");
    ASSERT_TRUE(call(kNative, QStringLiteral("openImageWindow"), map({ { QStringLiteral("imageUrl"), url } }))
                    .isSuccess());
    ASSERT_TRUE(waitForRecords(3));
    // Its window exists before the test ends, so that closing it afterwards finds it.
    ASSERT_TRUE(QTest::qWaitFor(
        [] { return !x11::WindowSystem::instance()->findByRole(kRoleImage).isEmpty(); }, kStartWait));

    // Compared as a set, because the three children write their records in no fixed order.
    QSet<QStringList> seen;
    for (const QJsonObject &record : startRecords()) {
        seen.insert(argumentsOf(record));
    }
    const QSet<QStringList> expected = {
        { kRoleChat, QStringLiteral("unknown"), QStringLiteral("대화방"), QString() },
        { kRoleNote, QStringLiteral("me|||a,b"), QStringLiteral("가나, 다라") },
        { kRoleImage, url },
    };
    EXPECT_EQ(seen, expected);
    // The image window is not among the children the host ends later.
    EXPECT_EQ(ChildWindows::instance().trackedCount(), 2);
}

TEST_F(ChildWindowsTest, CloseAllEndsTrackedChildrenOnly)
{
    auto *ws = x11::WindowSystem::instance();
    ASSERT_TRUE(call(kNative, QStringLiteral("openChatRoomWindow"),
                     map({ { QStringLiteral("roomId"), QStringLiteral("r2") } }))
                    .isSuccess());
    ASSERT_TRUE(call(kNative, QStringLiteral("openNoteWindow"), QVariantMap {}).isSuccess());
    ASSERT_TRUE(call(kNative, QStringLiteral("openImageWindow"),
                     map({ { QStringLiteral("imageUrl"), QStringLiteral("https://example.test/p.png") } }))
                    .isSuccess());
    // A window this host did not start: a chat window of another room, started by someone else.
    m_outsider.setProgram(QStringLiteral(TEST_WINDOW_PROGRAM));
    m_outsider.setArguments({ kRoleChat, QStringLiteral("outside"), QStringLiteral("t"), QString() });
    m_outsider.setProcessChannelMode(QProcess::ForwardedChannels);
    m_outsider.start();
    ASSERT_TRUE(m_outsider.waitForStarted());

    const x11::WindowId chat = waitForWindow(kChatClassPrefix + QStringLiteral("r2"));
    const x11::WindowId note = waitForWindow(kNoteClass);
    ASSERT_NE(chat, 0u);
    ASSERT_NE(note, 0u);
    // All windows are known to be up before anything is closed. Otherwise the checks that the
    // outsider and the image window remain could be looking at windows that had not appeared yet.
    ASSERT_NE(waitForWindow(kChatClassPrefix + QStringLiteral("outside")), 0u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ws->findByRole(kRoleImage).isEmpty(); }, kStartWait));
    // Taken before the close call, since the children drop out of the tracked list once they have
    // ended. Two are expected, the chat and the note; the image window is not tracked.
    const QList<qint64> tracked = ChildWindows::instance().trackedProcessIds();
    ASSERT_EQ(tracked.size(), 2);

    // Created before the call, because the event loop that waits for the reply may already deliver
    // the first childFinished.
    QSignalSpy finished(&ChildWindows::instance(), &ChildWindows::childFinished);
    ASSERT_TRUE(call(kNative, QStringLiteral("closeAllChatWindows")).isSuccess());
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished.size() == 2; }, kStartWait));
    QSet<qint64> ended;
    for (const QList<QVariant> &args : finished) {
        ended.insert(args.first().toLongLong());
    }
    // Comparing process ids, and not just the count of two, shows that exactly the tracked
    // children ended.
    EXPECT_EQ(ended, QSet<qint64>(tracked.begin(), tracked.end()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return ws->findFirst(kChatClassPrefix + QStringLiteral("r2")) == 0; }));
    EXPECT_EQ(ChildWindows::instance().trackedCount(), 0);

    // The others run on; a second call has nothing left to end.
    EXPECT_EQ(m_outsider.state(), QProcess::Running);
    EXPECT_NE(ws->findFirst(kChatClassPrefix + QStringLiteral("outside")), 0u);
    EXPECT_FALSE(ws->findByRole(kRoleImage).isEmpty());
    // With no tracked child left the call still reports success and leaves the outsider running.
    ASSERT_TRUE(call(kNative, QStringLiteral("closeAllChatWindows")).isSuccess());
    EXPECT_EQ(m_outsider.state(), QProcess::Running);
}

TEST_F(ChildWindowsTest, AChatWindowThatNeverShowsIsEndedByTheFirstRequestAfterItsTime)
{
    const QVariantMap room = map({ { QStringLiteral("roomId"), QStringLiteral("hung") } });
    auto &children = ChildWindows::instance();
    // The child started next inherits this, writes its start record and shows no window, which
    // lets the test tell a running process from a visible one.
    qputenv("QUILLMERE_TEST_CHILD_NO_WINDOW", "1");
    ASSERT_TRUE(call(kNative, QStringLiteral("openChatRoomWindow"), room).isSuccess());
    ASSERT_TRUE(waitForRecords(1));
    const QList<qint64> hung = children.trackedProcessIds();
    ASSERT_EQ(hung.size(), 1);

    // Within its time the window may still come: a second request starts no second process.
    ASSERT_TRUE(call(kNative, QStringLiteral("openChatRoomWindow"), room).isSuccess());
    // The same process id as before means that the second request neither replaced the child nor
    // added one.
    EXPECT_EQ(children.trackedProcessIds(), hung);
    // The tag is made of the role, a colon and the room id. Starting is the state of a process
    // that runs but has not shown its window.
    EXPECT_EQ(children.tagged(kRoleChat + QStringLiteral(":hung")), ChildWindows::Tagged::Starting);

    // Past its time, the next request ends the hung process and starts one that shows its window.
    ChildWindows::setWindowTimeout(std::chrono::milliseconds(0));
    // Has to come before the next request, as a child takes its environment when it starts. The
    // hung process keeps its own copy and still shows no window.
    qunsetenv("QUILLMERE_TEST_CHILD_NO_WINDOW");
    QSignalSpy finished(&children, &ChildWindows::childFinished);
    ASSERT_TRUE(call(kNative, QStringLiteral("openChatRoomWindow"), room).isSuccess());
    // The end may already have been reported while the call ran.
    ASSERT_TRUE(!finished.isEmpty() || finished.wait(kStartWait));
    EXPECT_EQ(finished.first().first().toLongLong(), hung.first());
    EXPECT_NE(waitForWindow(kChatClassPrefix + QStringLiteral("hung")), 0u);
    const QList<qint64> now = children.trackedProcessIds();
    ASSERT_EQ(now.size(), 1);
    EXPECT_NE(now.first(), hung.first());
    // One record from the hung child and one from its replacement.
    EXPECT_EQ(startRecords().size(), 2);

    // A window that came is focused, never ended, however old its process.
    ASSERT_TRUE(call(kNative, QStringLiteral("openChatRoomWindow"), room).isSuccess());
    // The window timeout is still zero here, so what spares this process is that its window
    // exists, not its age.
    EXPECT_EQ(children.trackedProcessIds(), now);
    EXPECT_EQ(finished.size(), 1);
}

TEST_F(ChildWindowsTest, WindowsThatCannotStartAreReportedAsFailures)
{
    // A path inside the test's own temporary folder where nothing was created, so starting it has
    // to fail.
    hostState().programPath = m_records.filePath(QStringLiteral("no-such-program"));
    // Each row carries valid arguments. With bad ones the call could be refused before it tries to
    // start a process, and the start failure would go untested.
    const QList<std::pair<QString, QVariant>> rows = {
        { QStringLiteral("openChatRoomWindow"),
          map({ { QStringLiteral("roomId"), QStringLiteral("never") } }) },
        { QStringLiteral("openNoteWindow"), map({ { QStringLiteral("uid"), QStringLiteral("a|||b") } }) },
        { QStringLiteral("openImageWindow"),
          map({ { QStringLiteral("imageUrl"), QStringLiteral("https://x.test/i.png") } }) },
    };
    for (const auto &[method, args] : rows) {
        const MethodResult r = call(kNative, method, args);
        EXPECT_TRUE(r.isError()) << qPrintable(method) << " " << qPrintable(describe(r));
        EXPECT_EQ(r.errorCode(), QStringLiteral("CREATE_PROCESS_FAILED")) << qPrintable(method);
    }
    // A failed start must leave no entry behind, or a later request for the same window could take
    // it for a child that is still starting.
    EXPECT_EQ(ChildWindows::instance().trackedCount(), 0);
}

int main(int argc, char **argv)
{
    return quillmere::host::test_support::runHostTests(argc, argv);
}
