#pragma once

#include <QObject>

#include <QCoroSignal>
#include <QCoroTask>

#include <chrono>
#include <memory>

namespace quillmere::app::hub {

class TaskFinishedSignal : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void finished();
};

// Awaits the task for at most `limit` and tells whether it finished in time; a failure of the task counts
// as finished and is swallowed. A task that runs longer is left to finish on its own.
inline QCoro::Task<bool> awaitWithin(QCoro::Task<void> task, std::chrono::milliseconds limit)
{
    if (task.isReady()) {
        try {
            co_await task;
        } catch (...) {
        }
        co_return true;
    }
    auto signal = std::make_shared<TaskFinishedSignal>();
    auto done = std::make_shared<bool>(false);
    [](QCoro::Task<void> inner, std::shared_ptr<TaskFinishedSignal> s,
       std::shared_ptr<bool> d) -> QCoro::Task<void> {
        try {
            co_await inner;
        } catch (...) {
        }
        *d = true;
        Q_EMIT s->finished();
    }(std::move(task), signal, done);
    if (!*done)
        co_await qCoro(signal.get(), &TaskFinishedSignal::finished, limit);
    co_return *done;
}

} // namespace quillmere::app::hub
