#include "app/main/app_shell.h"
#include "app/main/start_trace.h"

#include "channel/app_module.h"

#include "channel/launch_contract.h"

#include <QApplication>
#include <QDebug>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QThreadPool>

namespace {

// The TLS library and its system settings, which the process's first web socket (a window's hub client)
// loads whatever its address: loaded by a pooled thread while this one builds the window. The roles without
// a connection of their own do without, and so does the main window: it opens its cloud client at once,
// whose network access waits for the library's lock, so the thread would only make it wait longer.
void preloadTls(const QString &roleWord)
{
    using quillmere::channel::WindowRole;
    const WindowRole role = quillmere::channel::windowRoleOf(roleWord);
    if (role == WindowRole::Main || role == WindowRole::ImageWindow || role == WindowRole::NoteDetailWindow)
        return;
    QThreadPool::globalInstance()->start([] {
        if (QSslSocket::supportsSsl())
            QSslConfiguration::defaultConfiguration();
    });
}

} // namespace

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
    preloadTls(context->arguments.value(0));
    auto *shell = new quillmere::app::AppShell(*context, app);
    shell->start();
    return 0;
}
