#include "channel/method_channel.h"
#include "host/host_state.h"
#include "host/input_control.h"
#include "host/native_channel.h"
#include "tests/host/native/host_test_support.h"

#include <QApplication>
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

// An IBus daemon of the test's own, on the private session bus and display the test runs in.
class IBusFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("ibus-daemon")).isEmpty()) {
            GTEST_SKIP() << "ibus-daemon is not installed";
        }
        ASSERT_TRUE(home.isValid());
        savedConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
        qunsetenv("IBUS_ADDRESS");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        daemon.setProcessEnvironment(env);
        daemon.setProgram(QStringLiteral("ibus-daemon"));
        daemon.setArguments({ QStringLiteral("--replace"), QStringLiteral("--panel=disable"),
                              QStringLiteral("--emoji-extension=disable"), QStringLiteral("--xim=no"),
                              QStringLiteral("--cache=none") });
        daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        daemon.start();
        ASSERT_TRUE(daemon.waitForStarted());
        ASSERT_TRUE(QTest::qWaitFor([] { return !InputControl::ibusAddress().isEmpty(); }, 60000))
            << "the daemon wrote no address file";
    }
    void TearDown() override
    {
        if (daemon.state() != QProcess::NotRunning) {
            daemon.terminate();
            if (!daemon.waitForFinished(5000)) {
                daemon.kill();
                daemon.waitForFinished();
            }
        }
        qputenv("XDG_CONFIG_HOME", savedConfig);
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

    bool switchTo(const QString &name)
    {
        QSignalSpy switched(&InputControl::instance(), &InputControl::switched);
        if (!InputControl::instance().setGlobalEngine(name)) {
            return false;
        }
        return switched.wait(60000) && switched.first().at(1).toBool();
    }

    QTemporaryDir home;
    QByteArray savedConfig;
    QProcess daemon;
};

TEST_F(IBusFixture, KoreanAndEnglishInputSwitchTheGlobalEngine)
{
    ASSERT_TRUE(switchTo(InputControl::kKoreanEngine));
    EXPECT_EQ(engine(), QStringLiteral("hangul"));
    ASSERT_TRUE(switchTo(InputControl::kEnglishEngine));
    EXPECT_EQ(engine(), QStringLiteral("xkb:us::eng"));

    // The first-frame schedule switches twice, 300 ms apart.
    QSignalSpy rounds(&InputControl::instance(), &InputControl::koreanSwitchRan);
    QSignalSpy switched(&InputControl::instance(), &InputControl::switched);
    InputControl::instance().scheduleKoreanSwitch();
    EXPECT_TRUE(QTest::qWaitFor([&] { return rounds.size() == 2 && switched.size() == 2; }, 60000));
    EXPECT_EQ(rounds.at(1).first().toInt(), 2);
    EXPECT_EQ(engine(), QStringLiteral("hangul"));
    EXPECT_FALSE(InputControl::instance().koreanSwitchPending());

    // The sign-in screen asks for English input through its channel, before a new schedule has run: the
    // pending Korean switch is cancelled with it.
    hostState().fields.role = Role::Main;
    QWidget window;
    NativeChannel native(&window);
    QSignalSpy english(&InputControl::instance(), &InputControl::switched);
    InputControl::instance().scheduleKoreanSwitch();
    ASSERT_TRUE(InputControl::instance().koreanSwitchPending());
    ASSERT_TRUE(callLoginInput(QStringLiteral("setEnglishInput")).isSuccess());
    EXPECT_FALSE(InputControl::instance().koreanSwitchPending());
    ASSERT_TRUE(english.wait(60000));
    EXPECT_EQ(engine(), QStringLiteral("xkb:us::eng"));
}

TEST_F(IBusFixture, WithoutADaemonNothingChanges)
{
    daemon.terminate();
    ASSERT_TRUE(daemon.waitForFinished(60000));
    // The address file outlives the daemon; a dead daemon's address is not used.
    EXPECT_TRUE(QTest::qWaitFor([] { return InputControl::ibusAddress().isEmpty(); }));
    QSignalSpy switched(&InputControl::instance(), &InputControl::switched);
    EXPECT_FALSE(InputControl::instance().switchToKorean());
    EXPECT_TRUE(switched.isEmpty());
}

class WebViewFocus : public ::testing::Test {
protected:
    void SetUp() override
    {
        hostState().stopFocusSearch = false;
        window.resize(400, 300);
        auto *outer = new QWidget(&window);
        auto *inner = new QWidget(outer);
        (new QVBoxLayout(&window))->addWidget(outer);
        (new QVBoxLayout(outer))->addWidget(inner);
        (new QVBoxLayout(inner))->addWidget(new QLineEdit(inner));
        view = new QWebEngineView(inner);
        inner->layout()->addWidget(view);
        view->setHtml(QStringLiteral("<html><body contenteditable>editor</body></html>"));
        other = new QLineEdit(&window);
        window.layout()->addWidget(other);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    bool focusInView() const
    {
        QWidget *f = QApplication::focusWidget();
        return f && (f == view || view->isAncestorOf(f));
    }

    QWidget window;
    QWebEngineView *view = nullptr;
    QLineEdit *other = nullptr;
};

TEST_F(WebViewFocus, NestedViewIsFoundAndGetsTheKeyboard)
{
    EXPECT_EQ(webview::find(&window), view);
    QWidget empty;
    EXPECT_EQ(webview::find(&empty), nullptr);
    EXPECT_FALSE(webview::focus(&empty));

    other->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return other->hasFocus(); }));
    EXPECT_TRUE(webview::focus(&window));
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
        other->setFocus();
        auto *search
            = new webview::FocusSearch(&window, row.focusCount, row.honourStop, QStringLiteral("test"));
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
    // The web engine wants it set before the application exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return quillmere::host::test_support::runHostTests(argc, argv);
}
