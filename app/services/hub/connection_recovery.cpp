/*
 * Cycles the network off and on when a listener or read fails, then re-attaches the listeners if
 * the same user is still signed in. recover() is the gate: it joins a running attempt, drops a
 * call that comes too early, or starts attempt(), which does the work. After a failure attempt()
 * turns to polling, and retryLater() arms a timer that enters recover() again. Both check a weak
 * pointer to m_life before using members after a wait, because the object may be gone by then.
 */
#include "app/services/hub/connection_recovery.h"

#include <QDebug>

#include <algorithm>

namespace quillmere::app {

using hub::Settled;

ChatConnectionRecovery::ChatConnectionRecovery(hub::HubClock &clock, Recorder record)
    : m_clock(clock)
    , m_record(std::move(record))
{
}

// m_life is declared last and so destroyed first: weak pointers to it expire before the other
// members go.
ChatConnectionRecovery::~ChatConnectionRecovery() = default;

bool ChatConnectionRecovery::isTransientCode(const QString &code)
{
    return code == QLatin1String("unavailable") || code == QLatin1String("deadline-exceeded")
        || code == QLatin1String("internal");
}

void ChatConnectionRecovery::record(const QString &event, const DiagnosticFields &fields)
{
    if (m_record)
        m_record(event, fields);
    else
        ChatDiagnostics::record(event, fields);
}

bool ChatConnectionRecovery::sameUser(const std::optional<QString> &uid) const
{
    return uid && !uid->isEmpty() && currentUid && currentUid() == *uid;
}

QCoro::Task<void> ChatConnectionRecovery::recover(QString reason)
{
    if (m_inFlight) {
        const Settled running = *m_inFlight;
        co_await running.wait();
        co_return;
    }
    // Measured from the start of the last attempt: after a start at 10 s, a call at 25 s is
    // dropped and one at 40 s goes ahead.
    const qint64 now = m_clock.nowUs();
    if (m_lastAttemptUs && now - *m_lastAttemptUs < kThrottleUs)
        co_return;
    m_lastAttemptUs = now;
    std::optional<QString> uid;
    if (currentUid)
        uid = currentUid();
    Settled done;
    // Set before attempt() is called, because a QCoro task runs at once and might finish without
    // suspending; set afterwards, the handle would never be cleared.
    m_inFlight = done;
    settleWith(attempt(reason, uid, done), done);
    co_await done.wait();
}

QCoro::Task<void> ChatConnectionRecovery::attempt(QString reason, std::optional<QString> uid, Settled done)
{
    const std::weak_ptr<const int> alive = m_life;
    record(QStringLiteral("connection_recovery_start"), { { QStringLiteral("reason"), reason } });
    // Copies: a hook replaced during the attempt does not change this attempt.
    const Operation disable = disableNetwork;
    const Operation enable = enableNetwork;
    const auto run = [](const Operation &op) -> QCoro::Task<void> {
        if (op)
            co_await op();
    };
    // Held in a variable because co_await is not allowed inside a catch block, and the handling
    // below has to wait again.
    std::exception_ptr failure;
    try {
        co_await hub::withTimeout(m_clock, run(disable), kDisableLimitMs,
                                  QStringLiteral("Disabling the network did not finish in time"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired())
        co_return;
    if (failure) {
        // The client must not stay offline because the first half hung.
        try {
            co_await hub::withTimeout(m_clock, run(enable), kEnableLimitMs,
                                      QStringLiteral("Enabling the network did not finish in time"));
        } catch (const std::exception &error) {
            // Only logged: failure keeps the first error, which is the one recorded below.
            qCDebug(hub::lcHub) << "recovery: enabling the network failed too:" << error.what();
        }
    } else {
        try {
            co_await hub::withTimeout(m_clock, run(enable), kEnableLimitMs,
                                      QStringLiteral("Enabling the network did not finish in time"));
            if (alive.expired())
                co_return;
            // If the account changed meanwhile, the listeners are left alone and the attempt still
            // counts as completed.
            if (sameUser(uid) && restoreListeners) {
                const Operation restore = restoreListeners;
                co_await hub::withTimeout(m_clock, restore(), kRestoreLimitMs,
                                          QStringLiteral("Restoring the listeners did not finish in time"));
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (alive.expired())
        co_return;
    if (!failure) {
        m_retry.reset();
        record(QStringLiteral("connection_recovery_completed"));
    } else {
        record(QStringLiteral("connection_recovery_failed"),
               { { QStringLiteral("type"), ChatDiagnostics::typeNameOf(failure) },
                 { QStringLiteral("stack"), hub::messageOf(failure) } });
        if (sameUser(uid) && startReceiveFallback)
            startReceiveFallback(*uid);
        // The polling watches only bridge the gap: without live listeners read marks and the times of this
        // process's own writes never arrive. So the connection is tried again.
        if (sameUser(uid))
            retryLater(*uid);
    }
    if (m_inFlight && *m_inFlight == done)
        m_inFlight.reset();
}

void ChatConnectionRecovery::retryLater(const QString &uid)
{
    // An attempt that failed 12 s after its start waits another 18 s; one that ran past 30 s waits
    // 0. Adding 999 rounds up to whole milliseconds, so 17,999,500 us becomes 18,000 ms rather
    // than falling short of the throttle.
    const qint64 elapsed = m_lastAttemptUs ? m_clock.nowUs() - *m_lastAttemptUs : 0;
    const qint64 waitUs = std::max<qint64>(0, kThrottleUs - elapsed);
    const std::weak_ptr<const int> alive = m_life;
    m_retry = m_clock.after(int((waitUs + 999) / 1000), [this, alive, uid] {
        if (alive.expired())
            return;
        m_retry.reset();
        // A sign-out or another account ends the retries.
        if (!currentUid || currentUid() != uid)
            return;
        // This is the throttled attempt itself: a clock that fired a little early must not drop it.
        m_lastAttemptUs.reset();
        hub::runDetached(recover(QStringLiteral("connection_recovery_retry")));
    });
}

QCoro::Task<void> ChatConnectionRecovery::streamFailed(std::optional<QString> errorCode,
                                                       Operation restartRoom)
{
    if (errorCode && !isTransientCode(*errorCode))
        co_return;
    // This path bypasses the throttle and the single flight of recover(), and an error from the
    // restart reaches the caller.
    if (restartRoom) {
        co_await restartRoom();
        co_return;
    }
    co_await recover(QStringLiteral("message_listener_failed"));
}

} // namespace quillmere::app
