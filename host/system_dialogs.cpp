#include "host/system_dialogs.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QLibraryInfo>
#include <QTranslator>

namespace quillmere::host {

namespace {

constexpr auto kPortalTheme = "xdgdesktopportal";

} // namespace

void preferDesktopDialogs()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORMTHEME"))
        qputenv("QT_QPA_PLATFORMTHEME", kPortalTheme);
}

bool desktopPortalAvailable()
{
    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    if (!bus)
        return false;
    const QString portal = QStringLiteral("org.freedesktop.portal.Desktop");
    return bus->isServiceRegistered(portal).value()
        || bus->activatableServiceNames().value().contains(portal);
}

bool setUpSystemDialogs(QCoreApplication *app)
{
    if (qgetenv("QT_QPA_PLATFORMTHEME") == kPortalTheme)
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, !desktopPortalAvailable());
    auto *translator = new QTranslator(app);
    if (!translator->load(QStringLiteral("qtbase_ko"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

} // namespace quillmere::host
