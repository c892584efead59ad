/*
 * Checks the two ways a session ends: closing the main window and signing out. The shutdown tests
 * run on fakes with a hand-moved clock, so bounds of several seconds are checked to the
 * millisecond without waiting. The sign-out tests use a real account server, and a logging object
 * stands in for what the sign-out does to rooms, hub, host and listeners. Both groups write their
 * steps to a log whose order is then compared. The last test joins them: a shutdown after a
 * sign-out must release the user who has just left.
 */
#include "tests/app/alerts/alerts_fixture.h"
#include "tests/app/login/account_fixture.h"

#include "app/core/spawn.h"
#include "app/services/account/logout_cleanup.h"
#include "app/services/alerts/main_window_shutdown.h"

#include <QTemporaryDir>

namespace quillmere::testing {

namespace {

using app::alerts::MainWindowShutdown;
namespace native = channel::native;

// A step that never ends.
QCoro::Task<> neverEnding()
{
    co_await qCoro(&NeverGate::instance(), &NeverGate::opened);
}

// Everything a shutdown touches, replaced by parts that log. The callbacks read the flags and uids
// when they are called, so a test sets them after construction and before close(). They also hold
// this, so a rig has to stay where it was built.
struct ShutdownRig {
    ShutdownRig()
    {
        services.signedInUid = [this] { return signedIn; };
        services.lastKnownUid = [this] { return lastKnown; };
        // A plain function that returns a task: the entry is logged at the call itself, whether or
        // not the task ever ends. The inner lambda captures nothing, so its task does not depend
        // on the closure, which is gone after the return.
        services.leaveAll = [this](QString uid) -> QCoro::Task<> {
            log << QStringLiteral("leaveAll ") + uid;
            if (roomsHang)
                return neverEnding();
            return []() -> QCoro::Task<> { co_return; }();
        };
        services.markOffline = [this](QString uid) -> QCoro::Task<> {
            log << QStringLiteral("offline ") + uid;
            if (offlineHangs)
                return neverEnding();
            return []() -> QCoro::Task<> { co_return; }();
        };
        services.nativeChannel
            = [this]() -> channel::MethodChannel * { return withHost ? host.channel() : nullptr; };
        services.showExitOverlay = [this] { log << QStringLiteral("overlay"); };
        // Returns instead of ending the process, so a second exit would be seen as a second entry.
        // The time kept beside the code is that of the rig's clock.
        services.exitProcess = [this](int code) {
            exits << qMakePair(clock.nowMs(), code);
            log << QStringLiteral("exit");
        };
        services.clock = &clock;
        host.onCall = [this](const QString &method) { log << method; };
    }
    // Separate from the constructor so that a test can still replace entries of services, as the
    // last sign-out test does.
    MainWindowShutdown &make()
    {
        shutdown = std::make_unique<MainWindowShutdown>(services);
        return *shutdown;
    }
    // Starts the shutdown without waiting for it; the test then moves the clock to let its timers
    // run out. Needs make() first, since shutdown is null until then.
    void close() { app::spawn(shutdown.get(), shutdown->handleMainWindowClose()); }

    QString signedIn = QStringLiteral("me");
    QString lastKnown;
    bool roomsHang = false;
    bool offlineHangs = false;
    bool withHost = true;
    FakeClock clock;
    FakeHost host;
    QStringList log;
    QList<QPair<qint64, int>> exits;
    app::alerts::ShutdownServices services;
    // Declared last and so destroyed first, while the clock, host and log that its callbacks use
    // still exist.
    std::unique_ptr<MainWindowShutdown> shutdown;
};

// Silent methods get no answer from the host and failing ones are refused. exitAtMs is the rig's
// clock at the exit, counted from zero.
struct BoundCase {
    const char *label;
    bool roomsHang;
    bool offlineHangs;
    QStringList silentMethods;
    QStringList failingMethods;
    qint64 exitAtMs;
};

class ShutdownBounds : public ::testing::TestWithParam<BoundCase> { };

TEST_P(ShutdownBounds, TheProcessEndsOnceWithinItsBoundsWhateverTheHostAndTheCloudDo)
{
    const BoundCase &c = GetParam();
    ShutdownRig rig;
    rig.roomsHang = c.roomsHang;
    rig.offlineHangs = c.offlineHangs;
    for (const QString &m : c.silentMethods)
        rig.host.silent.insert(m);
    for (const QString &m : c.failingMethods)
        rig.host.failing.insert(m);
    rig.make();
    rig.close();
    // Goes well beyond the longest expected exit of 5000 ms, so a second exit by a leftover timer
    // would be counted as well.
    rig.clock.advance(10000);
    ASSERT_EQ(rig.exits.size(), 1) << rig.log.join(u',').toStdString();
    EXPECT_EQ(rig.exits.first().first, c.exitAtMs);
    EXPECT_LE(rig.exits.first().first, 5200);
    EXPECT_EQ(rig.exits.first().second, 0);
}

// The exit time is the length of the clean-up plus that of nativeExit. The clean-up's steps
// overlap, so it takes as long as its slowest step up to 4000 ms: with everything silent the sum
// is 4000 + 800 = 4800 and not 2000 more. An answered nativeExit leaves the 1000 ms timer to run,
// 4000 + 1000 = 5000, and a refused one ends the process at once.
INSTANTIATE_TEST_SUITE_P(
    Table, ShutdownBounds,
    ::testing::Values(
        // Everything answers: the host ends its loop and the timer ends the process a second later.
        BoundCase { "all answer", false, false, {}, {}, 1000 },
        // A host that never answers anything: closing the windows is cut at 2 s, nativeExit at 800 ms.
        BoundCase { "host never answers",
                    false,
                    false,
                    { native::kCloseAllChatWindows, native::kNativeExit },
                    {},
                    2800 },
        // The rooms and the record hang as well: the clean-up is cut at 4 s.
        BoundCase {
            "nothing answers", true, true, { native::kCloseAllChatWindows, native::kNativeExit }, {}, 4800 },
        // The host says it ends its loop but does not: the 1 s timer ends the process.
        BoundCase { "host answers but lingers", true, true, { native::kCloseAllChatWindows }, {}, 5000 },
        BoundCase { "nativeExit refused", false, false, {}, { native::kNativeExit }, 0 }),
    [](const auto &info) { return caseName(info.param.label); });

TEST(Shutdown, ShowsTheOverlayRunsTheThreeStepsAtOnceAndIgnoresASecondClose)
{
    ShutdownRig rig;
    rig.roomsHang = true; // the other steps must not wait for this one
    rig.make();
    rig.close();
    rig.close();
    // Far below the 4 s bound on the clean-up, so the steps found in the log below were started
    // while leaveAll was still hanging.
    rig.clock.advance(10);
    EXPECT_TRUE(rig.shutdown->started());
    EXPECT_EQ(rig.log.value(0), QStringLiteral("overlay"));
    EXPECT_TRUE(rig.log.contains(QStringLiteral("leaveAll me")));
    EXPECT_TRUE(rig.log.contains(QStringLiteral("offline me")));
    EXPECT_TRUE(rig.log.contains(native::kCloseAllChatWindows));
    rig.clock.advance(10000);
    EXPECT_EQ(rig.log.count(QStringLiteral("overlay")), 1);
    EXPECT_EQ(rig.log.count(QStringLiteral("leaveAll me")), 1);
    EXPECT_EQ(rig.exits.size(), 1);
    // nativeExit only after the clean-up's bound.
    EXPECT_EQ(rig.log.indexOf(native::kNativeExit), rig.log.size() - 2) << rig.log.join(u',').toStdString();
}

TEST(Shutdown, WithNobodySignedInItReleasesTheLastKnownUserOrNoOne)
{
    {
        ShutdownRig rig;
        rig.signedIn.clear();
        rig.make();
        rig.close();
        rig.clock.advance(10000);
        // Searched as one joined text, because the list's own contains() matches whole entries and
        // would miss "leaveAll" followed by a uid.
        EXPECT_FALSE(rig.log.join(u',').contains(QStringLiteral("leaveAll")));
        EXPECT_FALSE(rig.log.join(u',').contains(QStringLiteral("offline")));
        EXPECT_TRUE(rig.log.contains(native::kCloseAllChatWindows));
        EXPECT_EQ(rig.exits.size(), 1);
    }
    {
        ShutdownRig rig;
        rig.signedIn.clear();
        rig.lastKnown = QStringLiteral("earlier");
        rig.make();
        rig.close();
        rig.clock.advance(10000);
        EXPECT_TRUE(rig.log.contains(QStringLiteral("leaveAll earlier")));
        EXPECT_TRUE(rig.log.contains(QStringLiteral("offline earlier")));
    }
}

TEST(Shutdown, WithoutTheHostsChannelTheProcessEndsRightAfterTheCleanUp)
{
    ShutdownRig rig;
    rig.withHost = false;
    rig.make();
    rig.close();
    rig.clock.advance(10000);
    ASSERT_EQ(rig.exits.size(), 1);
    // Without a channel there is no nativeExit to wait for and no timer to run, and both cloud
    // steps end at once, so the exit comes before the clock has moved.
    EXPECT_EQ(rig.exits.first().first, 0);
    EXPECT_TRUE(rig.host.calls.isEmpty());
}

// ---- Sign-out, against the real cloud server ----

class SignOut;

// The sign-out's reach: every step it takes is logged, with whether the account is still signed in.
class LoggedReach : public app::SignOutReach {
public:
    explicit LoggedReach(SignOut &test)
        : t(test)
    {
    }
    void endUserListeners() override;
    QCoro::Task<> leaveAllRooms(QString who) override;
    void broadcastToHub(const QString &roomId, const QVariantMap &frame) override;
    channel::MethodChannel *nativeChannel() override;
    app::messages::ChatClock *clock() override;

private:
    SignOut &t;
};

// A signed-in user on a real account server with a stored session token. The host, the clock and
// the reach are fakes that write to one log, which makes the order across them comparable.
class SignOut : public ::testing::Test {
    friend class LoggedReach;

protected:
    void SetUp() override
    {
        ASSERT_TRUE(cloud.start());
        machine = std::make_unique<Machine>(cloud, folder.path());
        const cloud::User user = await(machine->auth->createUserWithEmailAndPassword(
            QStringLiteral("leaver@example.com"), QStringLiteral("secret1")));
        uid = user.uid;
        await(machine->session().users().createOnSignUp(uid, QStringLiteral("leaver@example.com"),
                                                        QStringLiteral("떠남")));
        // Stored so that the tests can see the sign-out remove it; its value plays no part.
        machine->preferences.setString(QStringLiteral("session_token"), QStringLiteral("123"));
        host.onCall = [this](const QString &method) { log << method + signedInMark(); };
        logout().setReach(reach);
    }
    app::LogoutCleanup &logout() { return machine->session().logout(); }
    // Added to an entry when it is logged, so the log shows which steps ran while the account was
    // still signed in.
    QString signedInMark() const
    {
        return machine->auth->uid().isEmpty() ? QStringLiteral(" (out)") : QString();
    }
    // Lets the real cloud answer and moves the test's clock on in small steps until `flag` is set.
    bool runUntil(const bool &flag)
    {
        for (int i = 0; i < 1000 && !flag; ++i) {
            waitFor([&] { return flag; }, 20);
            if (!flag)
                clock.advance(20);
        }
        return flag;
    }
    // Runs a sign-out to its end.
    void signOut()
    {
        bool done = false;
        app::spawn(qApp, logout().handleLogoutCleanupAndSignOut(), [&] {
            done = true;
            // Taken in the completion callback, so it is the clock's reading at the end of the
            // sign-out, before any later step of runUntil.
            doneAt = clock.nowMs();
            changed();
        });
        ASSERT_TRUE(runUntil(done)) << log.join(u',').toStdString();
    }

    AccountServer cloud;
    QTemporaryDir folder;
    LoggedReach reach { *this }; // outlives the machine whose sign-outs it serves
    std::unique_ptr<Machine> machine;
    QString uid;
    FakeClock clock;
    FakeHost host;
    QStringList log;
    bool leaveFails = false;
    // Not owned. Null lets leaveAllRooms end at once; otherwise it waits until the test opens the
    // gate.
    Gate *leaveGate = nullptr;
    qint64 leaveAt = -1;
    qint64 doneAt = -1;
};

void LoggedReach::endUserListeners()
{
    t.log << QStringLiteral("end listeners") + t.signedInMark();
    changed();
}

// Takes who by value, as a coroutine's parameters have to last across its suspension. Entry and
// time are recorded before it fails or waits, so leaveAt marks the start of the release. The
// exception is kept in the task and reaches whoever awaits it.
QCoro::Task<> LoggedReach::leaveAllRooms(QString who)
{
    SignOut &test = t;
    test.log << QStringLiteral("leaveAll ") + who + test.signedInMark();
    test.leaveAt = test.clock.nowMs();
    changed();
    if (test.leaveFails)
        throw std::runtime_error("presence unreachable");
    if (test.leaveGate)
        co_await test.leaveGate->wait();
}

void LoggedReach::broadcastToHub(const QString &roomId, const QVariantMap &frame)
{
    t.log << roomId + u' ' + frame.value(QStringLiteral("type")).toString() + t.signedInMark();
}

channel::MethodChannel *LoggedReach::nativeChannel()
{
    return t.host.channel();
}

app::messages::ChatClock *LoggedReach::clock()
{
    return &t.clock;
}

TEST_F(SignOut, EndsTheListenersMarksTheRecordReleasesRoomsClosesEveryWindowThenSignsOut)
{
    signOut();
    // Compares the whole log, so an additional step fails the test as much as a missing one. The
    // listeners are ended twice, the second time after the account is out.
    EXPECT_EQ(log,
              (QStringList { QStringLiteral("end listeners"), QStringLiteral("leaveAll ") + uid,
                             QStringLiteral("global force_close_all"), native::kCloseAllChatWindows,
                             QStringLiteral("end listeners (out)") }));
    EXPECT_TRUE(machine->auth->uid().isEmpty());
    EXPECT_FALSE(machine->preferences.getString(QStringLiteral("session_token")).has_value());
    // Still known after the sign-out, so that a later shutdown can tell whose rooms to release.
    EXPECT_EQ(logout().lastKnownUid(), uid);
    // The record says signed out (read with a token of the account minted by the server's key).
    TestHttpClient http;
    http.token = cloud.mint(uid, {});
    const QJsonObject fields
        = http.get(cloud.server->docUrl(QStringLiteral("users/") + uid)).object().value(u"fields").toObject();
    // Reads true when the field is missing, so the check passes just for a record that really
    // holds false.
    EXPECT_FALSE(fields.value(u"isOnline").toObject().value(u"booleanValue").toBool(true));
    EXPECT_TRUE(fields.contains(QStringLiteral("lastLogoutAt")));
}

TEST_F(SignOut, AHostThatNeverAnswersAndAFailingReleaseStillEndInASignOut)
{
    host.silent.insert(native::kCloseAllChatWindows);
    leaveFails = true;
    signOut();
    EXPECT_TRUE(machine->auth->uid().isEmpty());
    EXPECT_FALSE(machine->preferences.getString(QStringLiteral("session_token")).has_value());
    // After the failed release: 80 ms of settling and the 2 s bound on the windows.
    ASSERT_GE(leaveAt, 0);
    EXPECT_GE(doneAt - leaveAt, 2080);
    // The clock moves in steps of 20 ms, so the measured span may run over by a little; 40 ms
    // allows two steps.
    EXPECT_LE(doneAt - leaveAt, 2080 + 40);
}

TEST_F(SignOut, ACloudOutOfReachDoesNotKeepTheUserSignedIn)
{
    // Stopped here and not earlier, because SetUp needs the server to create the account.
    cloud.server->stop();
    signOut();
    EXPECT_TRUE(machine->auth->uid().isEmpty());
    EXPECT_FALSE(machine->preferences.getString(QStringLiteral("session_token")).has_value());
    EXPECT_TRUE(log.contains(QStringLiteral("leaveAll ") + uid)) << "the next steps still ran";
    // At most the bound on the record's update, the settling and the windows' answer.
    EXPECT_LE(doneAt, app::LogoutCleanup::kCloudStepMs + app::LogoutCleanup::kSettleMs + 200);
}

TEST_F(SignOut, ASecondCallWhileOneRunsOnlyRemovesTheTokenAndAShutdownAfterReleasesTheUserSignedOut)
{
    Gate gate;
    leaveGate = &gate;
    bool first = false;
    app::spawn(qApp, logout().handleLogoutCleanupAndSignOut(), [&] {
        first = true;
        changed();
    });
    // Two entries mean the listeners were ended and leaveAllRooms was called, so the first
    // sign-out is now held at the gate.
    ASSERT_TRUE(waitFor([&] { return log.size() >= 2; }));
    EXPECT_TRUE(logout().isRunning());
    // A new token, so that its absence below is the work of the second call and not of the first.
    machine->preferences.setString(QStringLiteral("session_token"), QStringLiteral("456"));
    bool second = false;
    app::spawn(qApp, logout().handleLogoutCleanupAndSignOut(), [&] {
        second = true;
        changed();
    });
    // The clock stands still during this wait and the gate is closed, so the second call has to
    // end without waiting for the first.
    ASSERT_TRUE(waitFor([&] { return second; }));
    EXPECT_FALSE(machine->preferences.getString(QStringLiteral("session_token")).has_value());
    EXPECT_FALSE(first);
    gate.open();
    ASSERT_TRUE(runUntil(first));
    EXPECT_EQ(log.count(QStringLiteral("leaveAll ") + uid), 1);
    EXPECT_FALSE(logout().isRunning());

    // The main window closes after the sign-out: the rooms released are those of the user signed out.
    ShutdownRig rig;
    cloud::Auth *auth = machine->auth.get();
    app::LogoutCleanup *cleanup = &logout();
    // Replaced before make(). The account's uid is empty by now, so the shutdown has to fall back
    // to lastKnownUid(), which still gives the user signed out above.
    rig.services.signedInUid = [auth] { return auth->uid(); };
    rig.services.lastKnownUid = [cleanup] { return cleanup->lastKnownUid(); };
    rig.make();
    rig.close();
    rig.clock.advance(10000);
    EXPECT_TRUE(rig.log.contains(QStringLiteral("leaveAll ") + uid)) << rig.log.join(u',').toStdString();
}

} // namespace

} // namespace quillmere::testing
