#include "app/main/app_shell.h"
#include "app/main/start_trace.h"

#include "channel/app_module.h"

#include <QApplication>
#include <QDebug>

// The entry point the host resolves in libquillmere_app.so (channel/app_module.h): one AppShell per process,
// owned by the application object.
extern "C" Q_DECL_EXPORT int quillmere_app_main(quillmere::HostContext *context)
{
    quillmere::app::markStart("module_started");
    if (!context)
        return 1;
    QCoreApplication *app = QApplication::instance();
    if (!app) {
        qCritical() << "quillmere_app_main: the host has not created the application object";
        return 1;
    }
    if (app->findChild<quillmere::app::AppShell *>(QString(), Qt::FindDirectChildrenOnly))
        return 0;
    auto *shell = new quillmere::app::AppShell(*context, app);
    shell->start();
    return 0;
}
