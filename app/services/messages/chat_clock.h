#pragma once

#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <exception>
#include <functional>

// The time the chat services keep: the wall clock for object names, and the limits they put on cloud
// calls. Tests replace it to run out a limit without waiting for it.
namespace quillmere::app::messages {

class ChatClock {
public:
    virtual ~ChatClock();
    virtual qint64 nowMs() const = 0;
    // Calls fire once, ms from now, unless context is gone by then.
    virtual void after(int ms, QObject *context, std::function<void()> fire) = 0;
};

// The wall clock and Qt timers.
class SystemChatClock final : public ChatClock {
public:
    qint64 nowMs() const override;
    void after(int ms, QObject *context, std::function<void()> fire) override;
};

namespace detail {
class LimitRace : public QObject {
    Q_OBJECT
public:
    bool done = false;
    bool expired = false;
    std::exception_ptr error;
Q_SIGNALS:
    void settled();
};
} // namespace detail

// Awaits the task for at most ms on the clock. True when it ended in time (a failure of the task is
// rethrown); false when the time ran out first: the task is not stopped and may still complete later.
QCoro::Task<bool> finishedWithin(QCoro::Task<void> task, int ms, ChatClock &clock);

} // namespace quillmere::app::messages
