#pragma once

#include <QObject>
#include <QString>

#include <QCoroSignal>
#include <QCoroTask>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace quillmere::app::history {

// A bounded wait that ran out.
class TimeoutError : public std::runtime_error {
public:
    explicit TimeoutError(const QString &what)
        : std::runtime_error(what.toStdString())
    {
    }
};

namespace detail {

class Finished : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void finished();
};

template<typename T> struct Outcome {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value {};
    std::exception_ptr error;
    bool done = false;
};

} // namespace detail

// The task's result, or its failure, when it finishes within `limit`; otherwise a TimeoutError naming `what`.
// A task that runs longer is left to finish on its own and its result is dropped.
template<typename T> QCoro::Task<T> within(QCoro::Task<T> task, std::chrono::milliseconds limit, QString what)
{
    auto signal = std::make_shared<detail::Finished>();
    auto outcome = std::make_shared<detail::Outcome<T>>();
    [](QCoro::Task<T> inner, std::shared_ptr<detail::Finished> s,
       std::shared_ptr<detail::Outcome<T>> o) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(inner);
                o->value = true;
            } else {
                o->value = co_await std::move(inner);
            }
        } catch (...) {
            o->error = std::current_exception();
        }
        o->done = true;
        Q_EMIT s->finished();
    }(std::move(task), signal, outcome);
    if (!outcome->done)
        co_await qCoro(signal.get(), &detail::Finished::finished, limit);
    if (!outcome->done)
        throw TimeoutError(what);
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*outcome->value);
}

} // namespace quillmere::app::history
