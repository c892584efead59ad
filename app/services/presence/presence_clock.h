#pragma once

#include "cloud/core/value.h"

#include <QObject>

#include <QCoroTask>

#include <functional>

namespace quillmere::app::presence {

// The presence code's time: the clock written into device entries, the waits between transaction attempts
// and the heartbeat's period. Tests replace it to run retries and heartbeats without waiting.
class PresenceClock {
public:
    virtual ~PresenceClock();
    virtual cloud::Timestamp now() = 0;
    virtual QCoro::Task<void> sleep(int ms) = 0;
    // Calls tick every intervalMs while context lives; a tick's task runs on its own.
    virtual void every(int intervalMs, QObject *context, std::function<QCoro::Task<void>()> tick) = 0;
};

// The wall clock and Qt timers.
class SystemPresenceClock : public PresenceClock {
public:
    cloud::Timestamp now() override;
    QCoro::Task<void> sleep(int ms) override;
    void every(int intervalMs, QObject *context, std::function<QCoro::Task<void>()> tick) override;
};

} // namespace quillmere::app::presence
