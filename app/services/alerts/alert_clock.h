#pragma once

#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <exception>
#include <functional>

namespace quillmere::app::alerts {

// The time the alert, note and shutdown paths wait by: their 3 s and 1 s de-duplication windows and the
// bounds of the shutdown's steps. Tests drive a clock of their own.
class AlertClock {
public:
    virtual ~AlertClock();
    virtual qint64 nowMs() const = 0;
    // Calls fn once, ms from now, unless context is gone by then.
    virtual void singleShot(qint64 ms, QObject *context, std::function<void()> fn) = 0;
};

// The system's monotonic clock and Qt's timers.
class SystemAlertClock final : public AlertClock {
public:
    qint64 nowMs() const override;
    void singleShot(qint64 ms, QObject *context, std::function<void()> fn) override;
};

// Completes ms later on the clock.
QCoro::Task<> sleepFor(AlertClock &clock, qint64 ms);

// Awaits task for at most ms on the clock: true when it finished in time (a failure in time is rethrown),
// false on the time-out. A task that runs longer is left to finish on its own.
QCoro::Task<bool> finishesWithin(AlertClock &clock, QCoro::Task<void> task, qint64 ms);

namespace detail {

// One outcome of a wait: the first of its racers to settle wins.
class Settlement : public QObject {
    Q_OBJECT
public:
    bool settled = false;
    bool timedOut = false;
    std::exception_ptr error;
    void settle(bool byTimeOut)
    {
        if (settled)
            return;
        settled = true;
        timedOut = byTimeOut;
        Q_EMIT done();
    }
Q_SIGNALS:
    void done();
};

} // namespace detail

} // namespace quillmere::app::alerts
