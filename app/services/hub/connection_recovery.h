#pragma once

#include "app/core/chat_diagnostics.h"
#include "app/services/hub/hub_clock.h"

#include "cloud/net/service_error.h"

#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace quillmere::app {

// Restarts the cloud documents client's connection (network off, then on) and re-attaches the hub's room
// listeners when a listener fails, a write or a read hangs. At most one attempt runs at a time and at most
// one starts per 30 s; a failed attempt falls back to the hub's polling receive watches and is tried again
// once the 30 s have passed, for as long as the same user is signed in, until the listeners are back.
// Owned by the composition root of the main window's process; the hub installs the two hooks when it is
// built.
class ChatConnectionRecovery {
public:
    using Operation = std::function<QCoro::Task<void>()>;
    using Recorder = std::function<void(const QString &event, const DiagnosticFields &fields)>;

    static constexpr qint64 kThrottleUs = 30'000'000;
    static constexpr int kDisableLimitMs = 5000;
    static constexpr int kEnableLimitMs = 10000;
    // A hung re-attach must not hold the single flight for the rest of the process.
    static constexpr int kRestoreLimitMs = 15000;
    static constexpr int kReadLimitMs = 12000;

    // `record` defaults to the process's diagnostics log.
    explicit ChatConnectionRecovery(hub::HubClock &clock, Recorder record = {});
    ~ChatConnectionRecovery();
    ChatConnectionRecovery(const ChatConnectionRecovery &) = delete;
    ChatConnectionRecovery &operator=(const ChatConnectionRecovery &) = delete;

    // The cloud hooks; unset ones do nothing.
    Operation disableNetwork;
    Operation enableNetwork;
    std::function<QString()> currentUid;
    // Installed by the hub.
    Operation restoreListeners;
    std::function<void(const QString &uid)> startReceiveFallback;

    // Never fails. A call during an attempt waits for that attempt; a call within 30 s of the last start
    // returns at once and does nothing.
    QCoro::Task<void> recover(QString reason);
    // A listener's error: `errorCode` is the cloud error's code, none for an error that is not a cloud error.
    // A permanent cloud code does nothing; anything else restarts the one room when `restartRoom` is given,
    // else recovers the connection.
    QCoro::Task<void> streamFailed(std::optional<QString> errorCode, Operation restartRoom = {});
    static bool isTransientCode(const QString &code);

    // Runs the read with a 12 s time-out; a time-out or a transient cloud error recovers the connection
    // and tries once more, whose outcome is the caller's.
    template<typename T> QCoro::Task<T> read(std::function<QCoro::Task<T>()> action);

    bool isRecovering() const { return m_inFlight.has_value(); }
    // Whether a failed attempt is waiting to be tried again.
    bool retryPending() const { return m_retry != nullptr; }

private:
    QCoro::Task<void> attempt(QString reason, std::optional<QString> uid, hub::Settled done);
    void record(const QString &event, const DiagnosticFields &fields = {});
    bool sameUser(const std::optional<QString> &uid) const;
    void retryLater(const QString &uid);

    hub::HubClock &m_clock;
    Recorder m_record;
    std::optional<hub::Settled> m_inFlight;
    std::optional<qint64> m_lastAttemptUs;
    std::unique_ptr<hub::HubTimer> m_retry;
    std::shared_ptr<const int> m_life = std::make_shared<const int>(0);
};

template<typename T> QCoro::Task<T> ChatConnectionRecovery::read(std::function<QCoro::Task<T>()> action)
{
    const std::weak_ptr<const int> alive = m_life;
    const QString operation = QStringLiteral("sender_profile");
    const QString late = QStringLiteral("The profile read did not finish in time");
    bool retry = false;
    try {
        QCoro::Task<T> first = action();
        co_return co_await hub::withTimeout(m_clock, std::move(first), kReadLimitMs, late);
    } catch (const hub::TimeoutError &) {
        if (alive.expired())
            throw;
        record(QStringLiteral("chat_read_timeout"), { { QStringLiteral("operation"), operation } });
        retry = true;
    } catch (const cloud::ServiceError &error) {
        if (alive.expired())
            throw;
        record(QStringLiteral("chat_read_failed"),
               { { QStringLiteral("operation"), operation }, { QStringLiteral("code"), error.code() } });
        if (!isTransientCode(error.code()))
            throw;
        retry = true;
    }
    Q_ASSERT(retry);
    co_await recover(operation);
    if (alive.expired())
        throw hub::HubError(QStringLiteral("StateError"), QStringLiteral("The recovery ended"));
    QCoro::Task<T> second = action();
    co_return co_await hub::withTimeout(m_clock, std::move(second), kReadLimitMs, late);
}

} // namespace quillmere::app
