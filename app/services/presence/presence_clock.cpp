/*
 * Provides the presence code with real time: the current timestamp, a wait that suspends the
 * calling coroutine, and repeating Qt timers.
 */
#include "app/services/presence/presence_clock.h"

#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <chrono>

namespace quillmere::app::presence {

PresenceClock::~PresenceClock() = default;

cloud::Timestamp SystemPresenceClock::now()
{
    return cloud::Timestamp::now();
}

QCoro::Task<void> SystemPresenceClock::sleep(int ms)
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(ms));
}

void SystemPresenceClock::every(int intervalMs, QObject *context, std::function<QCoro::Task<void>()> tick)
{
    // The context is the timer's parent, so destroying it ends the ticks as well.
    auto *timer = new QTimer(context);
    timer->setInterval(intervalMs);
    QObject::connect(timer, &QTimer::timeout, context, [tick = std::move(tick)] { tick(); });
    timer->start();
}

} // namespace quillmere::app::presence
