#include "host/child_windows.h"

#include "host/debug_log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFuture>
#include <QProcessEnvironment>
#include <QPromise>
#include <QTimer>

#include <memory>

#include <QCoroFuture>

using namespace Qt::StringLiterals;

namespace quillmere::host {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);

std::chrono::milliseconds &windowTimeoutValue()
{
    static std::chrono::milliseconds timeout { 20000 };
    return timeout;
}

// Milliseconds on the monotonic clock.
qint64 monotonicNow()
{
    QElapsedTimer clock;
    clock.start();
    return clock.msecsSinceReference();
}

} // namespace

ChildWindows &ChildWindows::instance()
{
    // Never destroyed: a child window must outlive the process that opened it (QProcess would end
    // the child when it is destroyed).
    static auto *children = new ChildWindows;
    return *children;
}

ChildWindows::ChildWindows(QObject *parent)
    : QObject(parent)
{
}

ChildWindows::~ChildWindows()
{
    // A child still running keeps running: detach its QProcess so its destructor does not kill it.
    for (const QPointer<QProcess> &process : std::as_const(m_tracked)) {
        if (process && process->state() != QProcess::NotRunning) {
            process->setParent(nullptr);
        }
    }
}

QCoro::Task<bool> ChildWindows::start(QString program, QStringList arguments, bool track, QString tag)
{
    auto *process = new QProcess(this);
    process->setProperty("quillmereTag", tag);
    process->setProperty("quillmereStartedAt", monotonicNow());
    process->setProgram(program);
    process->setArguments(arguments);
    // Every child reads the same environment as this process (QUILLMERE_HUB_KEY among it), read now so
    // that values set since the start of this process are passed on too.
    process->setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    // Nobody reads the child's output here; forwarding keeps a chatty child from filling a pipe and stalling.
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->setInputChannelMode(QProcess::ForwardedInputChannel);

    QPointer<QProcess> guard(process);
    connect(process, &QProcess::finished, this, [this, guard] {
        if (!guard) {
            return;
        }
        const qint64 pid = guard->property("quillmerePid").toLongLong();
        m_tracked.removeAll(guard);
        guard->deleteLater();
        Q_EMIT childFinished(pid);
    });

    if (track) {
        prune();
        m_tracked.append(guard);
    }
    // Settled by whichever comes first: the child runs, or it could not be started (QProcess reports a
    // failed exec through errorOccurred only).
    auto outcome = std::make_shared<QPromise<bool>>();
    QFuture<bool> settled = outcome->future();
    outcome->start();
    auto settle = [outcome](bool ok) {
        if (!outcome->future().isFinished()) {
            outcome->addResult(ok);
            outcome->finish();
        }
    };
    connect(process, &QProcess::started, process, [settle] { settle(true); });
    connect(process, &QProcess::errorOccurred, process, [settle](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            settle(false);
        }
    });
    auto *timeout = new QTimer(process);
    timeout->setSingleShot(true);
    connect(timeout, &QTimer::timeout, process, [settle] { settle(false); });
    timeout->start(kStartTimeout);
    process->start();
    if (process->state() == QProcess::NotRunning) {
        settle(false);
    }
    const bool started = co_await settled;
    if (!guard) {
        co_return false;
    }
    if (!started) {
        appendDebugLog(u"[native] child start failed: %1 (%2)"_s.arg(program, guard->errorString()));
        m_tracked.removeAll(guard);
        guard->deleteLater();
        co_return false;
    }
    guard->setProperty("quillmerePid", guard->processId());
    // An untracked child still needs its QProcess until it ends (finished() above reaps and frees it).
    co_return true;
}

ChildWindows::Tagged ChildWindows::tagged(const QString &tag) const
{
    Tagged found = Tagged::None;
    const qint64 now = monotonicNow();
    for (const QPointer<QProcess> &process : m_tracked) {
        if (!process || process->property("quillmereTag").toString() != tag
            || process->state() == QProcess::NotRunning) {
            continue;
        }
        const qint64 age = now - process->property("quillmereStartedAt").toLongLong();
        if (age < windowTimeoutValue().count()) {
            return Tagged::Starting;
        }
        found = Tagged::Running;
    }
    return found;
}

int ChildWindows::endTagged(const QString &tag)
{
    int ended = 0;
    m_tracked.removeIf([&](const QPointer<QProcess> &process) {
        if (!process || process->property("quillmereTag").toString() != tag) {
            return false;
        }
        if (process->state() != QProcess::NotRunning) {
            // Reaped by finished() like any other child, so its id is not reused before then.
            process->kill();
            ++ended;
        }
        return true;
    });
    return ended;
}

void ChildWindows::setWindowTimeout(std::chrono::milliseconds timeout)
{
    windowTimeoutValue() = timeout;
}

std::chrono::milliseconds ChildWindows::windowTimeout()
{
    return windowTimeoutValue();
}

void ChildWindows::prune()
{
    m_tracked.removeIf([](const QPointer<QProcess> &process) {
        return !process || process->state() == QProcess::NotRunning;
    });
}

void ChildWindows::terminateAll()
{
    const auto children = std::exchange(m_tracked, {});
    for (const QPointer<QProcess> &process : children) {
        if (process && process->state() != QProcess::NotRunning) {
            // The QProcess stays until finished() reaps the child, so the id is not reused before then.
            process->kill();
        }
    }
}

int ChildWindows::trackedCount() const
{
    int count = 0;
    for (const QPointer<QProcess> &process : m_tracked) {
        if (process && process->state() != QProcess::NotRunning) {
            ++count;
        }
    }
    return count;
}

QList<qint64> ChildWindows::trackedProcessIds() const
{
    QList<qint64> ids;
    for (const QPointer<QProcess> &process : m_tracked) {
        if (process && process->state() != QProcess::NotRunning) {
            ids.append(process->processId());
        }
    }
    return ids;
}

} // namespace quillmere::host
