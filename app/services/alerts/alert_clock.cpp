#include "app/services/alerts/alert_clock.h"

#include <QElapsedTimer>
#include <QTimer>

#include <QCoroSignal>

#include <memory>

namespace quillmere::app::alerts {

AlertClock::~AlertClock() = default;

qint64 SystemAlertClock::nowMs() const
{
    static QElapsedTimer started = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return started.elapsed();
}

void SystemAlertClock::singleShot(qint64 ms, QObject *context, std::function<void()> fn)
{
    QTimer::singleShot(std::chrono::milliseconds(qMax<qint64>(0, ms)), context, std::move(fn));
}

QCoro::Task<> sleepFor(AlertClock &clock, qint64 ms)
{
    auto settlement = std::make_shared<detail::Settlement>();
    detail::Settlement *s = settlement.get();
    clock.singleShot(ms, s, [s] { s->settle(true); });
    co_await qCoro(s, &detail::Settlement::done);
}

QCoro::Task<bool> finishesWithin(AlertClock &clock, QCoro::Task<void> task, qint64 ms)
{
    auto settlement = std::make_shared<detail::Settlement>();
    // Runs on its own: when the time-out wins, the task goes on and its end is dropped.
    [](QCoro::Task<void> inner, std::shared_ptr<detail::Settlement> s) -> QCoro::Task<void> {
        try {
            co_await std::move(inner);
        } catch (...) {
            if (!s->settled)
                s->error = std::current_exception();
        }
        s->settle(false);
    }(std::move(task), settlement);
    detail::Settlement *s = settlement.get();
    if (!s->settled) {
        clock.singleShot(ms, s, [s] { s->settle(true); });
        co_await qCoro(s, &detail::Settlement::done);
    }
    if (s->timedOut)
        co_return false;
    if (s->error)
        std::rethrow_exception(s->error);
    co_return true;
}

} // namespace quillmere::app::alerts
