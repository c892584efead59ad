/*
 * Supplies the hub with time and with coroutine results that can be awaited more than once.
 * SystemHubClock hands out a one-shot timer whose handle cancels it, while Settled holds one
 * outcome in state shared by its copies. settleWith joins a task to a Settled, and withTimeout
 * lets that task and a timer race to settle the same one, the loser's call having no effect.
 */
#include "app/services/hub/hub_clock.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QTimer>

#include <QCoroSignal>

namespace quillmere::app::hub {

HubTimer::~HubTimer() = default;
HubClock::~HubClock() = default;

namespace {
// The call runs outside the timer's own signal, so it may destroy its handle.
class QtHubTimer final : public HubTimer {
public:
    QtHubTimer(int ms, std::function<void()> fire)
    {
        m_timer.setSingleShot(true);
        // Never early: a coarse timer may fire 5% before its time, and the waits here end throttles that
        // would then refuse the very attempt they waited for.
        m_timer.setTimerType(Qt::PreciseTimer);
        // The callback holds its own copies of the flag and of fire, so they survive if the handle
        // is destroyed between the timeout and the queued call; the flag then reads false and fire
        // is skipped.
        QObject::connect(&m_timer, &QTimer::timeout, [live = m_live, fire = std::move(fire)] {
            QTimer::singleShot(0, [live, fire] {
                if (*live)
                    fire();
            });
        });
        m_timer.start(ms);
    }
    ~QtHubTimer() override { *m_live = false; }

private:
    std::shared_ptr<bool> m_live = std::make_shared<bool>(true);
    QTimer m_timer;
};

const QElapsedTimer &monotonic()
{
    // Starts at the first call, so readings count from then and only their differences mean
    // anything.
    static const QElapsedTimer started = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return started;
}
} // namespace

qint64 SystemHubClock::nowUs() const
{
    return monotonic().nsecsElapsed() / 1000;
}

QDateTime SystemHubClock::utcNow() const
{
    return QDateTime::currentDateTimeUtc();
}

std::unique_ptr<HubTimer> SystemHubClock::after(int ms, std::function<void()> fire)
{
    return std::make_unique<QtHubTimer>(ms, std::move(fire));
}

Settled::Settled()
    : m_state(std::make_shared<State>())
{
}

void Settled::succeed()
{
    if (m_state->done)
        return;
    // Set before the signal goes out, so a waiter that settles again while resuming returns at
    // once.
    m_state->done = true;
    // Waiters may drop the last other copy while they resume.
    const std::shared_ptr<State> keep = m_state;
    Q_EMIT keep->signal.finished();
}

void Settled::fail(std::exception_ptr error)
{
    if (m_state->done)
        return;
    m_state->done = true;
    m_state->error = std::move(error);
    const std::shared_ptr<State> keep = m_state;
    Q_EMIT keep->signal.finished();
}

QCoro::Task<void> Settled::wait() const
{
    // The frame holds the state itself, so the signal outlives the Settled this was called on. An
    // outcome already settled skips the await, since its signal will not come again.
    const std::shared_ptr<State> state = m_state;
    if (!state->done)
        co_await qCoro(&state->signal, &TaskFinishedSignal::finished);
    if (state->error)
        std::rethrow_exception(state->error);
}

void settleWith(QCoro::Task<void> task, Settled outcome)
{
    // Task and outcome are parameters, not captures: the lambda is a temporary, and captures would
    // be gone once the coroutine suspends.
    [](QCoro::Task<void> inner, Settled into) -> QCoro::Task<void> {
        try {
            co_await std::move(inner);
            into.succeed();
        } catch (...) {
            into.fail(std::current_exception());
        }
    }(std::move(task), std::move(outcome));
}

void runDetached(QCoro::Task<void> task)
{
    [](QCoro::Task<void> inner) -> QCoro::Task<void> {
        try {
            co_await std::move(inner);
        } catch (const std::exception &error) {
            qCDebug(lcHub) << "background work failed:" << error.what();
        }
    }(std::move(task));
}

QString messageOf(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return {};
}

QCoro::Task<void> withTimeout(HubClock &clock, QCoro::Task<void> task, int ms, QString message)
{
    Settled outcome;
    settleWith(std::move(task), outcome);
    if (!outcome.isSettled()) {
        // Leaving this block by return or by exception destroys the timer, which cancels a limit
        // not yet reached. A task that ended at once needs no timer.
        const std::unique_ptr<HubTimer> limit = clock.after(ms, [outcome, message]() mutable {
            outcome.fail(std::make_exception_ptr(TimeoutError(message)));
        });
        co_await outcome.wait();
        co_return;
    }
    co_await outcome.wait();
}

} // namespace quillmere::app::hub
