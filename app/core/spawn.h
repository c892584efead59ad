#pragma once

#include "app/core/chat_diagnostics.h"

#include <QCoroTask>
#include <QObject>

#include <concepts>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace quillmere::app {

namespace detail {

// Awaits the task and keeps whatever it throws from escaping into a frame nobody awaits, where it would
// be stored and dropped: it is recorded as "async_error" instead. Empty when the task threw.
template<typename T> QCoro::Task<std::optional<T>> caught(QCoro::Task<T> task)
{
    try {
        T value = co_await std::move(task);
        co_return std::optional<T>(std::move(value));
    } catch (...) {
        ChatDiagnostics::recordAsyncError(std::current_exception());
    }
    co_return std::nullopt;
}

// The void form: true when the task finished without an exception.
inline QCoro::Task<bool> caught(QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
        co_return true;
    } catch (...) {
        ChatDiagnostics::recordAsyncError(std::current_exception());
    }
    co_return false;
}

} // namespace detail

// Starts a coroutine that nobody awaits. An exception that escapes it is recorded as "async_error" with
// its type and message. `done` runs once the task finished without an exception, and only while `context`
// still lives; it takes the task's value (or nothing for a void task). The coroutine itself still checks
// that its own object lives after each of its suspensions: spawn cannot stop a running frame.
template<typename T, typename Context, typename Done>
requires std::derived_from<Context, QObject>
void spawn(Context *context, QCoro::Task<T> task, Done done)
{
    if constexpr (std::is_void_v<T>) {
        QCoro::connect(detail::caught(std::move(task)), context, [done = std::move(done)](bool finished) {
            if (finished)
                done();
        });
    } else {
        QCoro::connect(detail::caught(std::move(task)), context,
                       [done = std::move(done)](std::optional<T> value) {
                           if (value)
                               done(std::move(*value));
                       });
    }
}

template<typename T, typename Context>
requires std::derived_from<Context, QObject>
void spawn(Context *context, QCoro::Task<T> task)
{
    QCoro::connect(detail::caught(std::move(task)), context, [](auto &&) {});
}

} // namespace quillmere::app
