/*
 * Closes down the main window in bounded stages and then ends the process. An overlay gets a
 * moment to paint, three cleanup steps run side by side under one deadline, and the host is asked
 * to exit, with a timer and a direct exit as fallbacks. Step failures are logged and swallowed, so
 * they cannot hold up the exit. The services are copied up front because the coroutine may outlive
 * the object.
 */
#include "app/services/alerts/main_window_shutdown.h"

#include "app/core/failure_text.h"
#include "app/services/alerts/alert_clock.h"
#include "channel/method_channel.h"
#include "channel/native_methods.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>

#include <stdexcept>

namespace quillmere::app::alerts {

namespace native = channel::native;

namespace {

// Turns every outcome other than success into an exception: a missing channel, an error result, or
// a method the host does not implement. Callers then need only one catch.
QCoro::Task<> invokeOrThrow(QPointer<channel::MethodChannel> channel, QString method)
{
    if (!channel)
        throw std::runtime_error("no host channel");
    const channel::MethodResult result = co_await channel->invokeMethod(method);
    if (result.isError())
        throw std::runtime_error(QString(method + QStringLiteral(": ") + result.errorCode()
                                         + QStringLiteral(" ") + result.errorMessage())
                                     .toStdString());
    if (result.isNotImplemented())
        throw std::runtime_error(QString(method + QStringLiteral(": not implemented")).toStdString());
}

// The tasks are already running when they arrive here, since a QCoro task starts when it is
// created. Awaiting them in turn therefore takes as long as the slowest, not the sum.
QCoro::Task<> allOf(QCoro::Task<> a, QCoro::Task<> b, QCoro::Task<> c)
{
    co_await std::move(a);
    co_await std::move(b);
    co_await std::move(c);
}

} // namespace

QCoro::Task<> closeAllChatWindows(channel::MethodChannel *channel, AlertClock &clock, qint64 limitMs)
{
    const bool answered = co_await messages::finishedWithin(
        invokeOrThrow(channel, native::kCloseAllChatWindows), int(limitMs), clock);
    // Running out of time becomes an exception as well, so a normal return means that the host
    // confirmed the call.
    if (!answered)
        throw std::runtime_error("closeAllChatWindows: no answer in time");
}

MainWindowShutdown::MainWindowShutdown(ShutdownServices services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
{
}

QCoro::Task<> MainWindowShutdown::cleanupAllRoomsBeforeExit()
{
    QString uid = m_services.signedInUid ? m_services.signedInUid() : QString();
    // After a sign-out nobody is signed in, yet the last user's rooms may still need releasing.
    if (uid.isEmpty() && m_services.lastKnownUid)
        uid = m_services.lastKnownUid();
    if (uid.isEmpty() || !m_services.leaveAll)
        co_return;
    co_await m_services.leaveAll(uid);
}

// Never passes on a failure of the work, which lets allOf await all three steps even when the
// first one fails.
QCoro::Task<> MainWindowShutdown::step(QString label, QCoro::Task<> work)
{
    std::exception_ptr failure;
    try {
        co_await std::move(work);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        qDebug().noquote() << QStringLiteral("Shutdown step failed (") + label + QStringLiteral("): ")
                + failureText(failure);
}

QCoro::Task<> MainWindowShutdown::closeChildWindows()
{
    channel::MethodChannel *channel = m_services.nativeChannel ? m_services.nativeChannel() : nullptr;
    // A process without a host has no child windows to close, and this counts as success.
    if (!channel)
        co_return;
    co_await closeAllChatWindows(channel, *m_services.clock, kChildWindowsMs);
}

QCoro::Task<> MainWindowShutdown::handleMainWindowClose()
{
    // The flag is never reset: a second close request returns at once and leaves the first run to
    // end the process.
    if (m_shutdownStarted)
        co_return;
    m_shutdownStarted = true;
    // The shutdown ends the process, so nothing here may wait on this object going away: everything it
    // needs is copied now.
    const ShutdownServices services = m_services;
    AlertClock &clock = *services.clock;
    qDebug().noquote() << QStringLiteral("Main window shutdown started");
    if (services.showExitOverlay)
        services.showExitOverlay();
    // One turn of the event loop paints the overlay.
    co_await messages::finishedWithin(sleepFor(clock, 0), int(kFrameMs), clock);

    QString uid = services.signedInUid ? services.signedInUid() : QString();
    if (uid.isEmpty() && services.lastKnownUid)
        uid = services.lastKnownUid();
    QCoro::Task<> rooms = step(QStringLiteral("rooms"), cleanupAllRoomsBeforeExit());
    // The lambda captures nothing and takes its data as parameters. Those are copied into the
    // coroutine frame, while captures would vanish with the temporary lambda at the end of this
    // statement.
    QCoro::Task<> online
        = step(QStringLiteral("online status"), [](ShutdownServices s, QString user) -> QCoro::Task<> {
              if (!user.isEmpty() && s.markOffline)
                  co_await s.markOffline(user);
          }(services, uid));
    QCoro::Task<> children = step(QStringLiteral("child windows"), closeChildWindows());
    // One deadline covers all three steps together; when it passes, the shutdown goes on without
    // the unfinished ones.
    const bool inTime = co_await messages::finishedWithin(
        allOf(std::move(rooms), std::move(online), std::move(children)), int(kCleanupMs), clock);
    if (!inTime)
        qDebug().noquote() << QStringLiteral("Shutdown cleanup deadline reached: ")
                + QString::number(kCleanupMs) + QStringLiteral(" ms");

    // The last word: whatever the host does, the process ends.
    auto *exitTimer = new QObject(QCoreApplication::instance());
    const std::function<void(int)> exitProcess = services.exitProcess;
    // Armed before the host is asked, so the exit is already scheduled if the host accepts the
    // call and then hangs.
    clock.after(int(kExitTimerMs), exitTimer, [exitProcess] { exitProcess(0); });
    channel::MethodChannel *channel = services.nativeChannel ? services.nativeChannel() : nullptr;
    if (!channel) {
        // Dropping the context first retires the timer, leaving the direct call below as the only
        // exit.
        delete exitTimer;
        exitProcess(0);
        co_return;
    }
    std::exception_ptr failure;
    bool answered = false;
    try {
        answered = co_await messages::finishedWithin(invokeOrThrow(channel, native::kNativeExit),
                                                     int(kNativeExitMs), clock);
    } catch (...) {
        failure = std::current_exception();
    }
    // The timer is deliberately left armed on this path.
    if (answered && !failure)
        co_return; // the host ends its loop; the timer ends the process if it does not
    // Reached when the host failed, lacks the method or stayed silent for kNativeExitMs; the
    // process then ends at once instead of waiting for the timer.
    qDebug().noquote() << QStringLiteral("Native shutdown fallback: ")
            + (failure ? failureText(failure) : QStringLiteral("no answer in time"));
    delete exitTimer;
    exitProcess(0);
}

} // namespace quillmere::app::alerts
