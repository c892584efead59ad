#include "channel/method_channel.h"
#include "host/host_state.h"
#include "host/input_control.h"
#include "host/native_channel.h"
#include "host/x11/window_system.h"
#include "tests/host/native/host_test_support.h"
#include "tests/host/support/host_test_support.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QLineEdit>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QWebEngineView>

#include <QCoroTask>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

using namespace quillmere;
using namespace quillmere::host;

namespace {

// Presses Caps Lock through the X server's test extension, as a user's key press would.
bool pressCapsLock()
{
    return QProcess::execute(QStringLiteral("xdotool"),
                             { QStringLiteral("key"), QStringLiteral("Caps_Lock") })
        == 0;
}

channel::MethodResult callLoginInput(const QString &method)
{
    channel::MethodChannel app(QStringLiteral("quillmere/login_input"), channel::Side::Application);
    return QCoro::waitFor(app.invokeMethod(method));
}

} // namespace

TEST(CapsLock, StateFollowsTheLockNotTheKey)
{
    hostState().fields.role = Role::Main;
    QWidget window;
    NativeChannel native(&window);
    const bool before = InputControl::capsLockOn();
    for (int press = 1; press <= 3; ++press) {
        ASSERT_TRUE(pressCapsLock());
        const bool expected = (press % 2 == 1) != before;
        // The key is up again here; the lock stays.
        EXPECT_TRUE(QTest::qWaitFor([&] { return InputControl::capsLockOn() == expected; }))
            << "press " << press;
        const channel::MethodResult r = callLoginInput(QStringLiteral("isCapsLockOn"));
        ASSERT_TRUE(r.isSuccess());
        EXPECT_EQ(r.value(), QVariant(expected)) << "press " << press;
    }
    if (InputControl::capsLockOn()) {
        pressCapsLock();
    }
}

// An IBus daemon of the test's own, on the private session bus and display the test runs in, with its
// settings in memory: the test plays the user (and the desktop's settings) through IBus's own interfaces.
class IBusFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("ibus-daemon")).isEmpty()) {
            GTEST_SKIP() << "ibus-daemon is not installed";
        }
        ASSERT_TRUE(m_home.isValid());
        m_savedConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toUtf8());
        qunsetenv("IBUS_ADDRESS");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_home.path());
        m_daemon.setProcessEnvironment(env);
        m_daemon.setProgram(QStringLiteral("ibus-daemon"));
        m_daemon.setArguments({ QStringLiteral("--replace"), QStringLiteral("--panel=disable"),
                                QStringLiteral("--emoji-extension=disable"), QStringLiteral("--xim=no"),
                                QStringLiteral("--cache=none"),
                                QStringLiteral("--config=/usr/libexec/ibus-memconf") });
        m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_daemon.start();
        ASSERT_TRUE(m_daemon.waitForStarted());
        ASSERT_TRUE(QTest::qWaitFor([] { return !InputControl::ibusAddress().isEmpty(); }, 60000))
            << "the daemon wrote no address file";
        m_user = QDBusConnection::connectToBus(InputControl::ibusAddress(), QStringLiteral("test-user"));
        ASSERT_TRUE(m_user.isConnected());
        // The settings service comes up after the daemon.
        ASSERT_TRUE(QTest::qWaitFor(
            [this] {
                return m_user.interface()
                    ->isServiceRegistered(QStringLiteral("org.freedesktop.IBus.Config"))
                    .value();
            },
            60000));
    }
    void TearDown() override
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("test-user"));
        if (m_daemon.state() != QProcess::NotRunning) {
            m_daemon.terminate();
            if (!m_daemon.waitForFinished(5000)) {
                m_daemon.kill();
                m_daemon.waitForFinished();
            }
        }
        qputenv("XDG_CONFIG_HOME", m_savedConfig);
    }

    // The global engine as IBus's own command-line tool reads it.
    QString engine()
    {
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("IBUS_ADDRESS"), InputControl::ibusAddress());
        tool.setProcessEnvironment(env);
        tool.start(QStringLiteral("ibus"), { QStringLiteral("engine") });
        tool.waitForFinished(60000);
        return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
    }

    // The user picks an engine.
    bool userPicks(const QString &name)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.IBus"), QStringLiteral("/org/freedesktop/IBus"),
            QStringLiteral("org.freedesktop.IBus"), QStringLiteral("SetGlobalEngine"));
        call << name;
        return m_user.call(call, QDBus::Block, 60000).type() == QDBusMessage::ReplyMessage;
    }

    // The user's engine list, as the desktop's input settings keep it.
    bool userEngines(const QStringList &names)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.IBus.Config"), QStringLiteral("/org/freedesktop/IBus/Config"),
            QStringLiteral("org.freedesktop.IBus.Config"), QStringLiteral("SetValue"));
        call << QStringLiteral("general") << QStringLiteral("preload-engines")
             << QVariant::fromValue(QDBusVariant(names));
        return m_user.call(call).type() == QDBusMessage::ReplyMessage;
    }

    // Our window takes the focus, and IBus has heard of it before the test plays the user (IBus drops a
    // switch when another arrives before it is done).
    static bool focusOurs(QWidget &window)
    {
        auto *ws = x11::WindowSystem::instance();
        window.show();
        // Through the window system: a focus moved by another client is newer than Qt's last event time.
        if (!QTest::qWaitForWindowExposed(&window) || !ws->activate(ws->windowOf(&window))
            || !QTest::qWaitForWindowActive(&window)) {
            return false;
        }
        QSignalSpy settled(&InputControl::instance(), &InputControl::settled);
        return !InputControl::instance().switching() || settled.wait(60000);
    }

    // Waits until IBus was asked for `name` (by us, or on our behalf for the user).
    static bool waitForSwitchTo(QSignalSpy &switched, const QString &name)
    {
        return QTest::qWaitFor(
            [&] {
                for (const QList<QVariant> &args : std::as_const(switched)) {
                    if (args.at(0).toString() == name) {
                        return args.at(1).toBool();
                    }
                }
                return false;
            },
            60000);
    }

    QTemporaryDir m_home;
    QByteArray m_savedConfig;
    QProcess m_daemon;
    QDBusConnection m_user { QString() };
};

// A window of another program, on its own X connection; focusing it takes the keyboard from all of ours.
class ForeignWindow {
public:
    ForeignWindow()
    {
        m_conn = xcb_connect(nullptr, nullptr);
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data;
        m_window = xcb_generate_id(m_conn);
        xcb_create_window(m_conn, XCB_COPY_FROM_PARENT, m_window, screen->root, 1500, 900, 100, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(m_conn, m_window);
        xcb_flush(m_conn);
    }
    ~ForeignWindow() { xcb_disconnect(m_conn); }
    // Takes the focus and waits until this process has no focus window left.
    bool takeFocus()
    {
        return QTest::qWaitFor([this] {
            xcb_set_input_focus(m_conn, XCB_INPUT_FOCUS_POINTER_ROOT, m_window, XCB_CURRENT_TIME);
            xcb_flush(m_conn);
            return QGuiApplication::focusWindow() == nullptr;
        });
    }

private:
    xcb_connection_t *m_conn = nullptr;
    xcb_window_t m_window = 0;
};

TEST_F(IBusFixture, OurEngineHoldsOnlyWhileOurWindowHasTheFocus)
{
    InputControl &input = InputControl::instance();
    const QString userEngine = QStringLiteral("xkb:kr:kr104:kor");
    ASSERT_TRUE(userPicks(userEngine));
    ForeignWindow other;
    ASSERT_TRUE(other.takeFocus());

    // Asked for while another program has the focus: the desktop keeps the user's engine.
    QSignalSpy switched(&input, &InputControl::switched);
    ASSERT_TRUE(input.switchToKorean());
    EXPECT_TRUE(switched.isEmpty());
    EXPECT_EQ(engine(), userEngine);

    // Our window takes the focus: Hangul.
    QWidget ours;
    ASSERT_TRUE(focusOurs(ours));
    ASSERT_TRUE(waitForSwitchTo(switched, InputControl::kKoreanEngine));
    EXPECT_EQ(engine(), InputControl::kKoreanEngine);

    // Another program takes the focus: the user's engine comes back; and goes again when ours returns.
    switched.clear();
    ASSERT_TRUE(other.takeFocus());
    ASSERT_TRUE(waitForSwitchTo(switched, userEngine));
    EXPECT_EQ(engine(), userEngine);
    switched.clear();
    ASSERT_TRUE(focusOurs(ours));
    ASSERT_TRUE(waitForSwitchTo(switched, InputControl::kKoreanEngine));
    EXPECT_EQ(engine(), InputControl::kKoreanEngine);

    // An engine the user picks while in our window is theirs: it stays when the focus leaves.
    QSignalSpy settled(&input, &InputControl::settled);
    ASSERT_TRUE(userPicks(QStringLiteral("xkb:us::eng")));
    switched.clear();
    ASSERT_TRUE(other.takeFocus());
    ASSERT_TRUE(settled.wait(60000));
    EXPECT_TRUE(switched.isEmpty());
    EXPECT_EQ(engine(), QStringLiteral("xkb:us::eng"));
}

TEST_F(IBusFixture, EnglishInputIsTheUsersOwnEnglishOrKeyboardLayoutEngine)
{
    struct Row {
        QStringList engines;
        QString expected;
    };
    const QList<Row> rows = {
        // A Korean-layout user without the US layout: their own keyboard layout.
        { { QStringLiteral("hangul"), QStringLiteral("xkb:kr:kr104:kor") },
          QStringLiteral("xkb:kr:kr104:kor") },
        // An English engine wins over an earlier layout of another language.
        { { QStringLiteral("hangul"), QStringLiteral("xkb:de::ger"), QStringLiteral("xkb:gb::eng") },
          QStringLiteral("xkb:gb::eng") },
    };
    hostState().fields.role = Role::Main;
    QWidget window;
    NativeChannel native(&window);
    ASSERT_TRUE(focusOurs(window));
    for (const Row &row : rows) {
        ASSERT_TRUE(userPicks(QStringLiteral("hangul")));
        ASSERT_TRUE(userEngines(row.engines));
        QSignalSpy switched(&InputControl::instance(), &InputControl::switched);
        ASSERT_TRUE(callLoginInput(QStringLiteral("setEnglishInput")).isSuccess());
        ASSERT_TRUE(waitForSwitchTo(switched, row.expected)) << qPrintable(row.engines.join(u','));
        EXPECT_EQ(engine(), row.expected);
    }
}

TEST(EnglishEngine, FirstEnglishElseFirstKeyboardLayout)
{
    using E = InputControl::EngineInfo;
    const auto en = [](const char *name) { return E { QString::fromLatin1(name), QStringLiteral("en") }; };
    const auto ko = [](const char *name) { return E { QString::fromLatin1(name), QStringLiteral("ko") }; };
    struct Row {
        QList<E> engines;
        QString expected;
    };
    const QList<Row> rows = {
        { {}, QString() },
        { { ko("hangul") }, QString() },
        { { ko("hangul"), ko("xkb:kr:kr104:kor") }, QStringLiteral("xkb:kr:kr104:kor") },
        { { ko("xkb:kr:kr104:kor"), en("xkb:us:dvorak:eng"), en("xkb:us::eng") },
          QStringLiteral("xkb:us:dvorak:eng") },
        { { ko("hangul"), E { QStringLiteral("xkb:gb:extd:eng"), QStringLiteral("en_GB") } },
          QStringLiteral("xkb:gb:extd:eng") },
    };
    for (const Row &row : rows) {
        EXPECT_EQ(InputControl::englishEngineFrom(row.engines), row.expected);
    }
}

TEST_F(IBusFixture, TheFirstFrameSwitchesTwiceAndEnglishInputCancelsIt)
{
    QWidget ours;
    ASSERT_TRUE(focusOurs(ours));
    ASSERT_TRUE(userPicks(QStringLiteral("xkb:kr:kr104:kor")));
    ASSERT_TRUE(userEngines({ QStringLiteral("xkb:kr:kr104:kor"), QStringLiteral("hangul") }));

    // The first-frame schedule switches twice, 300 ms apart.
    QSignalSpy rounds(&InputControl::instance(), &InputControl::koreanSwitchRan);
    QSignalSpy switched(&InputControl::instance(), &InputControl::switched);
    InputControl::instance().scheduleKoreanSwitch();
    EXPECT_TRUE(QTest::qWaitFor([&] { return rounds.size() == 2 && switched.size() == 2; }, 60000));
    EXPECT_EQ(rounds.at(1).first().toInt(), 2);
    EXPECT_EQ(engine(), QStringLiteral("hangul"));
    EXPECT_FALSE(InputControl::instance().koreanSwitchPending());

    // The sign-in screen asks for English input through its channel before a new schedule has run: the
    // pending Korean switch is cancelled with it.
    hostState().fields.role = Role::Main;
    QWidget window;
    NativeChannel native(&window);
    QSignalSpy english(&InputControl::instance(), &InputControl::switched);
    InputControl::instance().scheduleKoreanSwitch();
    ASSERT_TRUE(InputControl::instance().koreanSwitchPending());
    ASSERT_TRUE(callLoginInput(QStringLiteral("setEnglishInput")).isSuccess());
    EXPECT_FALSE(InputControl::instance().koreanSwitchPending());
    ASSERT_TRUE(waitForSwitchTo(english, QStringLiteral("xkb:kr:kr104:kor")));
    EXPECT_EQ(engine(), QStringLiteral("xkb:kr:kr104:kor"));
}

TEST_F(IBusFixture, WithoutADaemonNothingChanges)
{
    m_daemon.terminate();
    ASSERT_TRUE(m_daemon.waitForFinished(60000));
    // The address file outlives the daemon; a dead daemon's address is not used.
    EXPECT_TRUE(QTest::qWaitFor([] { return InputControl::ibusAddress().isEmpty(); }));
    QSignalSpy switched(&InputControl::instance(), &InputControl::switched);
    EXPECT_FALSE(InputControl::instance().switchToKorean());
    EXPECT_FALSE(InputControl::instance().switchToEnglish());
    EXPECT_TRUE(switched.isEmpty());
}

class WebViewFocus : public ::testing::Test {
protected:
    void SetUp() override
    {
        hostState().stopFocusSearch = false;
        m_window.resize(400, 300);
        auto *outer = new QWidget(&m_window);
        auto *inner = new QWidget(outer);
        (new QVBoxLayout(&m_window))->addWidget(outer);
        (new QVBoxLayout(outer))->addWidget(inner);
        (new QVBoxLayout(inner))->addWidget(new QLineEdit(inner));
        m_view = new QWebEngineView(inner);
        inner->layout()->addWidget(m_view);
        m_view->setHtml(QStringLiteral("<html><body contenteditable>editor</body></html>"));
        m_other = new QLineEdit(&m_window);
        m_window.layout()->addWidget(m_other);
        m_window.show();
        m_window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&m_window));
    }
    bool focusInView() const
    {
        QWidget *f = QApplication::focusWidget();
        return f && (f == m_view || m_view->isAncestorOf(f));
    }

    QWidget m_window;
    QWebEngineView *m_view = nullptr;
    QLineEdit *m_other = nullptr;
};

TEST_F(WebViewFocus, NestedViewIsFoundAndGetsTheKeyboard)
{
    EXPECT_EQ(webview::find(&m_window), m_view);
    QWidget empty;
    EXPECT_EQ(webview::find(&empty), nullptr);
    EXPECT_FALSE(webview::focus(&empty));

    m_other->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_other->hasFocus(); }));
    EXPECT_TRUE(webview::focus(&m_window));
    EXPECT_TRUE(QTest::qWaitFor([&] { return focusInView(); }));
}

TEST_F(WebViewFocus, SearchFocusesTheViewItsCountOfTimesOrStopsOnClose)
{
    struct Row {
        int focusCount;
        bool stopFirst;
        bool honourStop;
        int expectedRounds;
        bool found;
    };
    const QList<Row> rows
        = { { 3, false, true, 3, true }, { 2, true, false, 2, true }, { 3, true, true, 0, false } };
    for (const Row &row : rows) {
        hostState().stopFocusSearch = row.stopFirst;
        m_other->setFocus();
        auto *search
            = new webview::FocusSearch(&m_window, row.focusCount, row.honourStop, QStringLiteral("test"));
        QSignalSpy focused(search, &webview::FocusSearch::focused);
        QSignalSpy ended(search, &webview::FocusSearch::ended);
        ASSERT_TRUE(ended.wait(60000));
        EXPECT_EQ(focused.size(), row.expectedRounds);
        EXPECT_EQ(ended.first().first().toBool(), row.found);
        if (row.found) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return focusInView(); }));
        }
    }
    hostState().stopFocusSearch = false;
}

int main(int argc, char **argv)
{
    // A display of its own: these tests move the keyboard focus and press Caps Lock, which tests running
    // beside them on a shared display would feel (and disturb).
    quillmere::host::testing::PrivateXServer::start();
    // The web engine wants it set before the application exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return quillmere::host::test_support::runHostTests(argc, argv);
}
