// The connection recovery's single flight, throttle, bounded steps, user check and guarded read, on a clock
// the test moves.
#include "listener_fixture.h"

#include <gtest/gtest.h>

using namespace quillmere::app;
using namespace quillmere::app::testing;

namespace {

// A hook that ends when the test says so.
struct Gate {
    // Starts closed, so a hook waits here until the test calls succeed(). A gate stays open
    // afterwards, which is why some cases open all the gates before the first recover() and see
    // the attempt run straight through.
    hub::Settled open;
    int calls = 0;
    // The hook keeps a pointer to this Gate, so the gate must not be moved or copied once its hook
    // has been handed out.
    ChatConnectionRecovery::Operation hook()
    {
        return [this]() -> QCoro::Task<void> {
            // Counted before the wait, so a hook that hangs still shows up as called. The cases
            // that check enable.calls or restore.calls against 0 therefore prove that the step was
            // not even begun.
            ++calls;
            co_await open.wait();
        };
    }
};

// Runs a task on its own and tells when it ended.
struct Running {
    // Both results are shared with the coroutine, because a task that is still hanging may outlive
    // this object and would otherwise write into freed memory.
    std::shared_ptr<bool> done = std::make_shared<bool>(false);
    std::shared_ptr<std::exception_ptr> error = std::make_shared<std::exception_ptr>();
    explicit Running(QCoro::Task<void> task)
    {
        // The lambda captures nothing and takes its state as parameters: parameters are kept in
        // the coroutine's frame, while captures would vanish with the temporary lambda at the end
        // of this statement. The task starts at once and goes on by itself although the returned
        // Task is dropped.
        [](QCoro::Task<void> t, std::shared_ptr<bool> d,
           std::shared_ptr<std::exception_ptr> e) -> QCoro::Task<void> {
            try {
                co_await std::move(t);
            } catch (...) {
                *e = std::current_exception();
            }
            *d = true;
        }(std::move(task), done, error);
        // After this, a task that needs no clock time has already ended, so a test may check
        // finished() right after building a Running.
        ManualClock::settle();
    }
    bool finished() const { return *done; }
};

// Each case drives one recovery whose three network steps are gates, closed at first. A test
// decides which step hangs by leaving its gate shut, moves the clock to reach a limit, and then
// reads the gates' counters, the records and the fallbacks.
class Recovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        // Asked anew through the lambda, so a test signs another user in simply by assigning uid,
        // even while an attempt or a retry is waiting.
        recovery.currentUid = [this] { return uid; };
        recovery.disableNetwork = disable.hook();
        recovery.enableNetwork = enable.hook();
        recovery.restoreListeners = restore.hook();
        recovery.startReceiveFallback = [this](const QString &who) { fallbacks << who; };
        // Gates that are not part of a case open at once.
    }
    void openAll()
    {
        disable.open.succeed();
        enable.open.succeed();
        restore.open.succeed();
        ManualClock::settle();
    }

    // The clock and the records come before the recovery because it is built from references to
    // them: they must exist first and be destroyed last.
    ManualClock clock;
    Records records;
    // std::ref makes the recovery write into this fixture's records; passed plainly, a copy could
    // be filled while the tests look at an empty one.
    ChatConnectionRecovery recovery { clock, std::ref(records) };
    Gate disable, enable, restore;
    QString uid = QStringLiteral("me");
    QStringList fallbacks;
};

TEST_F(Recovery, TwoCallsOneSecondApartShareOneAttempt)
{
    // All gates are closed, so this attempt is parked in disable. One second later it is still
    // inside that step's 5 s limit, and the second call finds it running.
    Running first(recovery.recover(QStringLiteral("message_listener_failed")));
    clock.advance(1000);
    Running second(recovery.recover(QStringLiteral("read_state_write_timeout")));
    EXPECT_FALSE(first.finished());
    EXPECT_FALSE(second.finished()) << "the second caller waits for the running attempt";
    openAll();
    EXPECT_TRUE(first.finished());
    EXPECT_TRUE(second.finished());
    EXPECT_EQ(disable.calls, 1);
    EXPECT_EQ(enable.calls, 1);
    EXPECT_EQ(restore.calls, 1);
    EXPECT_EQ(records.events(),
              (QStringList { QStringLiteral("connection_recovery_start"),
                             QStringLiteral("connection_recovery_completed") }));
    // The single attempt carries the reason of the call that started it; the reason of the call
    // that joined it appears in no start record.
    EXPECT_EQ(records.named(QStringLiteral("connection_recovery_start"))[0].value(QStringLiteral("reason")),
              QVariant(QStringLiteral("message_listener_failed")));
}

TEST_F(Recovery, ACallInsideTheThrottleDoesNothingAndTheNextPeriodRunsAgain)
{
    openAll();
    Running first(recovery.recover(QStringLiteral("a")));
    ASSERT_TRUE(first.finished());
    const qsizetype recorded = records.all.size();
    // The steps add up to 20000, 29999 and 30000 ms, so exactly 30 s is enough. The third step
    // also shows that a call turned away does not push the throttle forward: otherwise it would
    // come only 1 ms after the last one and be refused as well.
    struct Step {
        qint64 afterMs;
        int expectedAttempts;
    };
    // 20 s after the start: nothing; 29.999 s: nothing; 30 s: a new attempt.
    for (const Step step : { Step { 20000, 1 }, Step { 9999, 1 }, Step { 1, 2 } }) {
        clock.advance(step.afterMs);
        Running call(recovery.recover(QStringLiteral("b")));
        EXPECT_TRUE(call.finished());
        EXPECT_EQ(disable.calls, step.expectedAttempts) << "after " << step.afterMs << " ms more";
    }
    // The two new records are the start and the completion of the third call's attempt. A
    // throttled call leaves no trace, so the record count tells it apart from an attempt that ran
    // and failed.
    EXPECT_EQ(records.all.size(), recorded + 2) << "only the third call recorded anything";
}

TEST_F(Recovery, AHangingDisableStillEnablesAndFallsBackToTheWatches)
{
    // Only disable is left hanging. Restore is open on purpose: if the recovery called it, it
    // would end at once and be counted, so a count of 0 means it was skipped.
    enable.open.succeed();
    restore.open.succeed();
    Running attempt(recovery.recover(QStringLiteral("message_save_timeout")));
    clock.advance(4999);
    EXPECT_EQ(enable.calls, 0);
    clock.advance(1);
    EXPECT_EQ(enable.calls, 1) << "enable is called when disable ran out of its 5 s";
    // Enable succeeds without clock time, so the attempt ends in the same advance that ended
    // disable. It still counts as failed, because the time-out of the earlier step is kept and
    // reported after the network is on again.
    EXPECT_TRUE(attempt.finished());
    EXPECT_EQ(restore.calls, 0);
    const auto failed = records.named(QStringLiteral("connection_recovery_failed"));
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed[0].value(QStringLiteral("type")).toString(),
              QStringLiteral("quillmere::app::hub::TimeoutError"));
    EXPECT_EQ(fallbacks, QStringList { QStringLiteral("me") });
}

TEST_F(Recovery, AHungRestoreIsBoundedSoLaterRecoveriesStillRun)
{
    disable.open.succeed();
    enable.open.succeed();
    Running attempt(recovery.recover(QStringLiteral("a")));
    // Disable and enable take no clock time here, so the whole 15000 ms belong to the restore: at
    // 14999 it is still waited for, one more millisecond ends it.
    clock.advance(14999);
    EXPECT_FALSE(attempt.finished());
    clock.advance(1);
    EXPECT_TRUE(attempt.finished()) << "the restore is bounded by 15 s";
    EXPECT_EQ(records.named(QStringLiteral("connection_recovery_failed")).size(), 1);
    EXPECT_EQ(fallbacks, QStringList { QStringLiteral("me") });
    // A restore that never returns must not keep the single flight occupied, or each later call
    // would join an attempt that cannot end.
    EXPECT_FALSE(recovery.isRecovering());
    clock.advance(30000);
    Running next(recovery.recover(QStringLiteral("b")));
    EXPECT_EQ(disable.calls, 2) << "a new attempt starts after the throttle";
}

// The server stays away for a while: the recovery keeps trying, once per 30 s, until the listeners are back,
// and stops then; a sign-out ends the retries.
TEST_F(Recovery, AFailedAttemptIsTriedAgainUntilTheListenersAreBack)
{
    disable.open.succeed();
    enable.open.succeed();
    int restores = 0;
    bool serverBack = false;
    // Replaces the gate's hook for this case. The coroutine reads the lambda's captures while it
    // runs, which works because the lambda itself is stored in the recovery and not a temporary.
    recovery.restoreListeners = [&]() -> QCoro::Task<void> {
        ++restores;
        if (!serverBack)
            throw hub::HubError(QStringLiteral("StateError"),
                                QStringLiteral("Message listener restore failed for 1 open room(s)"));
        co_return;
    };
    Running first(recovery.recover(QStringLiteral("message_listener_failed")));
    ASSERT_TRUE(first.finished());
    EXPECT_EQ(restores, 1);
    EXPECT_TRUE(recovery.retryPending());
    // The first attempt ran at 0 ms and failed at once, so its retry is due at 30000 ms and no
    // sooner; the one after that comes at 60000 ms, when the server is back.
    clock.advance(29999);
    EXPECT_EQ(restores, 1) << "not before the throttle has passed";
    clock.advance(1);
    EXPECT_EQ(restores, 2);
    serverBack = true;
    clock.advance(30000);
    EXPECT_EQ(restores, 3);
    EXPECT_FALSE(recovery.retryPending());
    // Four throttle periods pass without an attempt, so success has really ended the chain of
    // retries and not just delayed the next one.
    clock.advance(120000);
    EXPECT_EQ(restores, 3) << "nothing more once the listeners are back";

    QStringList reasons;
    for (const QVariantMap &start : records.named(QStringLiteral("connection_recovery_start")))
        reasons << start.value(QStringLiteral("reason")).toString();
    EXPECT_EQ(
        reasons,
        (QStringList { QStringLiteral("message_listener_failed"), QStringLiteral("connection_recovery_retry"),
                       QStringLiteral("connection_recovery_retry") }));
    EXPECT_EQ(records.named(QStringLiteral("connection_recovery_failed")).size(), 2);
    EXPECT_EQ(records.named(QStringLiteral("connection_recovery_completed")).size(), 1);
    // The receive fallback starts once for each of the two failed attempts, and not for the one
    // that succeeded.
    EXPECT_EQ(fallbacks, (QStringList { QStringLiteral("me"), QStringLiteral("me") }));

    // A failure, then the user signs out: no retry runs for the account that is gone.
    serverBack = false;
    // The last attempt began at 60000 ms and the clock now stands at 180000 ms, so the throttle
    // lets this call through and it fails at once, leaving a retry waiting.
    Running again(recovery.recover(QStringLiteral("message_listener_failed")));
    ASSERT_TRUE(again.finished());
    EXPECT_EQ(restores, 4);
    // Changed before the retry is due. The 60 s that follow cover its time, so the unchanged count
    // means that the retry came up and was dropped, and a dropped retry does not arrange another.
    uid = QStringLiteral("someone else");
    clock.advance(60000);
    EXPECT_EQ(restores, 4);
    EXPECT_FALSE(recovery.retryPending());
}

// The retry's timer is the throttle's end: one that fires a little early (as a system's coarse timer may)
// still runs the attempt instead of being turned away by the throttle it waited for.
TEST_F(Recovery, ARetryWhoseTimerFiresEarlyStillRuns)
{
    disable.open.succeed();
    enable.open.succeed();
    // With early timers the clock reads less than 30 s since the last start when the retry runs. A
    // retry held to the same comparison as an ordinary call would be refused, and nothing would be
    // left to try again.
    clock.earlyPercent = 5;
    int restores = 0;
    recovery.restoreListeners = [&]() -> QCoro::Task<void> {
        ++restores;
        if (restores < 3)
            throw hub::HubError(QStringLiteral("StateError"), QStringLiteral("the server is away"));
        co_return;
    };
    Running first(recovery.recover(QStringLiteral("message_listener_failed")));
    ASSERT_TRUE(first.finished());
    // Each advance covers one retry: restores goes from 1 to 2 here and to 3 in the next, which
    // succeeds and leaves no retry pending.
    clock.advance(30000);
    EXPECT_EQ(restores, 2);
    clock.advance(30000);
    EXPECT_EQ(restores, 3);
    EXPECT_EQ(records.named(QStringLiteral("connection_recovery_completed")).size(), 1);
    EXPECT_FALSE(recovery.retryPending());
}

TEST_F(Recovery, AUserChangeDuringTheAttemptNeitherRestoresNorPolls)
{
    struct Case {
        const char *name;
        bool disableFails;
    };
    for (const Case c : { Case { "enable then restore", false }, Case { "failed attempt", true } }) {
        SCOPED_TRACE(c.name);
        Gate d, e, r;
        // Each case has a recovery of its own since the clock stands still in this loop: on a
        // shared one the second case would fall into the first one's throttle and run nothing.
        ChatConnectionRecovery own(clock, std::ref(records));
        QString who = QStringLiteral("me");
        QStringList polled;
        own.currentUid = [&] { return who; };
        // The co_return after the throw is never reached but makes the lambda a coroutine, so the
        // error comes out of the awaited task as a real network call's would, and not out of the
        // call itself.
        own.disableNetwork = c.disableFails ? ChatConnectionRecovery::Operation([]() -> QCoro::Task<void> {
            throw hub::HubError(QStringLiteral("StateError"), QStringLiteral("offline refused"));
            co_return;
        })
                                            : d.hook();
        own.enableNetwork = e.hook();
        own.restoreListeners = r.hook();
        own.startReceiveFallback = [&](const QString &u) { polled << u; };
        Running attempt(own.recover(QStringLiteral("a")));
        // The attempt is now parked in disable, or in enable when disable has failed. The user
        // changes there, before the gates open, so the check has to come after the waits and not
        // only at the start.
        who = QStringLiteral("someone else");
        d.open.succeed();
        e.open.succeed();
        r.open.succeed();
        ManualClock::settle();
        EXPECT_TRUE(attempt.finished());
        EXPECT_EQ(r.calls, 0);
        EXPECT_TRUE(polled.isEmpty());
    }
}

TEST_F(Recovery, StreamFailuresByCode)
{
    openAll();
    struct Case {
        const char *name;
        std::optional<QString> code;
        bool withRestart;
        int restarts;
        int attempts;
    };
    const Case cases[] = {
        { "permanent code, group room", QStringLiteral("permission-denied"), true, 0, 0 },
        { "permanent code, one-to-one room", QStringLiteral("permission-denied"), false, 0, 0 },
        { "transient code, group room: only the room restarts", QStringLiteral("unavailable"), true, 1, 0 },
        { "transient code, one-to-one room: the connection recovers", QStringLiteral("deadline-exceeded"),
          false, 0, 1 },
        { "not a cloud error, one-to-one room", std::nullopt, false, 0, 1 },
        { "not a cloud error, group room", std::nullopt, true, 1, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clock.advance(60000); // out of the previous case's throttle
        // The fixture's counter runs on over all the cases, so each case compares against the
        // value it began with.
        const int attemptsBefore = disable.calls;
        int restarts = 0;
        // Left empty for a one-to-one room. That emptiness is what tells streamFailed there is no
        // restart of its own to run, and that a transient failure has to recover the whole
        // connection.
        ChatConnectionRecovery::Operation restart;
        if (c.withRestart)
            restart = [&]() -> QCoro::Task<void> {
                ++restarts;
                co_return;
            };
        Running call(recovery.streamFailed(c.code, restart));
        EXPECT_TRUE(call.finished());
        EXPECT_EQ(restarts, c.restarts);
        EXPECT_EQ(disable.calls - attemptsBefore, c.attempts);
    }
}

TEST_F(Recovery, GuardedReads)
{
    openAll();
    struct Case {
        const char *name;
        QList<QString> outcomes; // per try: "ok", "hang", or a cloud error code
        QString expected; // "ok" or the error's text fragment
        int tries;
        int attempts;
    };
    const QList<Case> cases = {
        { "a read that times out twice ends with the second time-out",
          { "hang", "hang" },
          "did not finish",
          2,
          1 },
        { "a time-out, then the retry succeeds", { "hang", "ok" }, "ok", 2, 1 },
        { "a transient cloud error is retried", { "unavailable", "ok" }, "ok", 2, 1 },
        { "a permanent cloud error is passed on", { "permission-denied" }, "permission-denied", 1, 0 },
        { "a first success", { "ok" }, "ok", 1, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clock.advance(60000);
        const int attemptsBefore = disable.calls;
        int tries = 0;
        auto result = std::make_shared<QString>();
        auto action = [&, c]() -> QCoro::Task<int> {
            // A try beyond the listed outcomes gets a default string, which is not "ok" and so
            // throws. An unwanted extra try thus shows both in the count and in the result.
            const QString outcome = c.outcomes.value(tries++);
            // Nobody holds this Settled, so nothing can end the wait from outside: only the read's
            // own time limit gets past it.
            if (outcome == QLatin1String("hang"))
                co_await hub::Settled().wait();
            if (outcome != QLatin1String("ok"))
                throw quillmere::cloud::FirestoreError(outcome == QLatin1String("unavailable")
                                                           ? quillmere::cloud::StatusCode::Unavailable
                                                           : quillmere::cloud::StatusCode::PermissionDenied,
                                                       QStringLiteral("read failed"));
            co_return 7;
        };
        Running call([](ChatConnectionRecovery &r, std::function<QCoro::Task<int>()> a,
                        std::shared_ptr<QString> into) -> QCoro::Task<void> {
            try {
                const int value = co_await r.read<int>(std::move(a));
                *into = value == 7 ? QStringLiteral("ok") : QStringLiteral("wrong value");
            } catch (const std::exception &e) {
                *into = QString::fromUtf8(e.what());
            }
        }(recovery, action, result));
        // One advance for each try: the second try starts only after the first has timed out and
        // the recovery has run, so its limit begins to count only then. Cases that ended earlier
        // are unaffected.
        clock.advance(12000);
        clock.advance(12000);
        EXPECT_TRUE(call.finished());
        EXPECT_TRUE(result->contains(c.expected)) << result->toStdString();
        EXPECT_EQ(tries, c.tries);
        EXPECT_EQ(disable.calls - attemptsBefore, c.attempts);
    }
}

} // namespace
