/*
 * Launches detached programs and hands out the process-wide push and presence objects, each built
 * on first use; the background push entry ignores its message and finishes at once.
 */
#include "app/services/mobile/mobile_routes.h"

#include <QProcess>
#include <QVariantMap>

namespace quillmere::app {

QCoro::Task<> MobileRoutes::start(QString program, QStringList arguments)
{
    qint64 pid = 0;
    // The exception is kept in the task and reaches the caller when it awaits.
    if (program.isEmpty() || !QProcess::startDetached(program, arguments, {}, &pid))
        throw ProgramStartError(QStringLiteral("%1 could not be started").arg(program).toStdString());
    co_return;
}

AndroidPushService &AndroidPushService::instance()
{
    static AndroidPushService service;
    return service;
}

MobileUserPresence &MobileUserPresence::instance()
{
    static MobileUserPresence presence;
    return presence;
}

QCoro::Task<> orvanePushBackground(QVariantMap)
{
    co_return;
}

} // namespace quillmere::app
