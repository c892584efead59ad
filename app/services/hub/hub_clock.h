#pragma once

#include "app/services/hub/hub_protocol.h"
#include "app/services/hub/hub_wait.h"

#include <QDateTime>

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

// Time as the hub's listeners and the connection recovery see it, and the few waiting shapes they share:
// a result several coroutines wait for, and a wait bounded by a time-out. Tests replace the clock to run
// the 15 s, 30 s and 45 s rules without waiting.
namespace quillmere::app::hub {

// A pending call of HubClock::after; destroying it cancels the call.
class HubTimer {
public:
    virtual ~HubTimer();
};

class HubClock {
public:
    virtual ~HubClock();
    // Monotonic microseconds, for throttles.
    virtual qint64 nowUs() const = 0;
    virtual QDateTime utcNow() const = 0;
    // Calls `fire` once, from the event loop, after `ms` unless the handle is destroyed first.
    virtual std::unique_ptr<HubTimer> after(int ms, std::function<void()> fire) = 0;
};

// The monotonic clock, the wall clock and Qt timers.
class SystemHubClock final : public HubClock {
public:
    qint64 nowUs() const override;
    QDateTime utcNow() const override;
    std::unique_ptr<HubTimer> after(int ms, std::function<void()> fire) override;
};

// A bounded wait that ran out.
class TimeoutError : public HubError {
public:
    explicit TimeoutError(const QString &message)
        : HubError(QStringLiteral("TimeoutException"), message)
    {
    }
};

// Settles once, with success or an error; every waiter resumes then. Copies share one state.
class Settled {
public:
    Settled();
    bool isSettled() const { return m_state->done; }
    std::exception_ptr error() const { return m_state->error; }
    // Only the first settlement counts.
    void succeed();
    void fail(std::exception_ptr error);
    // Ends when settled; throws the error it settled with.
    QCoro::Task<void> wait() const;
    bool operator==(const Settled &other) const { return m_state == other.m_state; }

private:
    struct State {
        bool done = false;
        std::exception_ptr error;
        TaskFinishedSignal signal;
    };
    std::shared_ptr<State> m_state;
};

// Runs the task on its own and settles `outcome` with how it ended.
void settleWith(QCoro::Task<void> task, Settled outcome);

// Awaits the task for at most `ms`; past that throws TimeoutError(message) and leaves the task to end on its
// own. The clock must outlive the wait.
QCoro::Task<void> withTimeout(HubClock &clock, QCoro::Task<void> task, int ms, QString message);

template<typename T> QCoro::Task<T> withTimeout(HubClock &clock, QCoro::Task<T> task, int ms, QString message)
{
    auto result = std::make_shared<std::optional<T>>();
    co_await withTimeout(
        clock,
        [](QCoro::Task<T> inner, std::shared_ptr<std::optional<T>> into) -> QCoro::Task<void> {
            *into = co_await std::move(inner);
        }(std::move(task), result),
        ms, std::move(message));
    co_return std::move(**result);
}

// Starts a coroutine nobody awaits; what it throws is written to the debug output.
void runDetached(QCoro::Task<void> task);
// The message of an error, empty when it is not a std::exception.
QString messageOf(std::exception_ptr error);

} // namespace quillmere::app::hub
