/*
 * Races a task against a one-shot timer: each side sets its flag on a shared object and emits one
 * signal, which wakes the waiter to read the outcome.
 */
#include "app/services/messages/chat_clock.h"

#include <QDateTime>
#include <QTimer>

#include <QCoroSignal>

#include <memory>

namespace quillmere::app::messages {

ChatClock::~ChatClock() = default;

qint64 SystemChatClock::nowMs() const
{
    return QDateTime::currentMSecsSinceEpoch();
}

void SystemChatClock::after(int ms, QObject *context, std::function<void()> fire)
{
    QTimer::singleShot(ms, context, std::move(fire));
}

QCoro::Task<bool> finishedWithin(QCoro::Task<void> task, int ms, ChatClock &clock)
{
    // The race outlives whichever side loses it; its timer ends with it.
    auto race = std::make_shared<detail::LimitRace>();
    // Task and race go in as parameters, which the coroutine frame keeps; captures would die with
    // this temporary lambda.
    [](QCoro::Task<void> work, std::shared_ptr<detail::LimitRace> r) -> QCoro::Task<void> {
        try {
            co_await std::move(work);
        } catch (...) {
            r->error = std::current_exception();
        }
        r->done = true;
        Q_EMIT r->settled();
    }(std::move(task), race);
    // A task that finished without suspending has already emitted settled; awaiting it now would
    // last until the timer fired.
    if (!race->done) {
        detail::LimitRace *raw = race.get();
        clock.after(ms, raw, [raw] {
            raw->expired = true;
            Q_EMIT raw->settled();
        });
        co_await qCoro(raw, &detail::LimitRace::settled);
    }
    if (!race->done)
        co_return false;
    if (race->error)
        std::rethrow_exception(race->error);
    co_return true;
}

} // namespace quillmere::app::messages
