/*
 * Turns one clock callback into an awaitable wait: the callback emits a signal on a shared object,
 * and that signal resumes the coroutine.
 */
#include "app/services/alerts/alert_clock.h"

#include <QCoroSignal>

#include <memory>

namespace quillmere::app::alerts {

QCoro::Task<> sleepFor(AlertClock &clock, int ms)
{
    auto race = std::make_shared<messages::detail::LimitRace>();
    messages::detail::LimitRace *raw = race.get();
    // The object is also the callback's context.
    clock.after(ms, raw, [raw] { Q_EMIT raw->settled(); });
    co_await qCoro(raw, &messages::detail::LimitRace::settled);
}

} // namespace quillmere::app::alerts
