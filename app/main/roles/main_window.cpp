#include "app/main/roles/roles.h"

#include "app/components/exit_overlay.h"
#include "app/features/root/main_session.h"
#include "app/features/root/root_app.h"
#include "app/features/root/theme_controller.h"
#include "app/main/app_context.h"
#include "app/main/hub_wiring.h"
#include "app/main/main_window_hub.h"
#include "app/services/account/logout_cleanup.h"
#include "app/services/account/user_records.h"
#include "app/services/alerts/main_window_alerts.h"
#include "app/services/hub/hub_server.h"
#include "app/services/presence/room_presence_service.h"
#include "cloud/auth/auth.h"
#include "cloud/functions/functions.h"

#include <QCoreApplication>
#include <QPointer>

namespace quillmere::app {

namespace {

// The hub stores and shows a window's theme through the session's controller while the root app lives;
// the hub may outlive it.
void shareThemeWithHub(MainWindowHub &hub, ThemeController &controller)
{
    const QPointer<ThemeController> theme = &controller;
    hub.setTheme(
        [theme] { return theme ? ThemeController::modeText(theme->themeMode()) : QStringLiteral("system"); },
        [theme](const QString &mode) {
            if (theme)
                theme->setMode(ThemeController::modeFromText(mode));
        });
}

// The main window's end when the host reports its closing, over the session's account and the window the
// overlay covers. It goes with the window: the shutdown reads the session only while it lives.
void prepareShutdown(alerts::MainWindowAlerts &mainAlerts, MainSession &session, CloudSession &cloud,
                     presence::RoomPresenceService *presence, QWidget *window)
{
    CloudSession *account = &cloud;
    LogoutCleanup *logout = &session.logout();
    UserRecords *users = &session.users();
    NativeHost *native = &session.native();
    const QPointer<QWidget> covered(window);
    alerts::ShutdownServices shutdown;
    shutdown.signedInUid = [account] { return account->currentUid(); };
    shutdown.lastKnownUid = [logout] { return logout->lastKnownUid(); };
    if (presence)
        shutdown.leaveAll = [presence](QString uid) { return presence->leaveAll(uid); };
    shutdown.markOffline = [users](QString uid) { return users->markOffline(uid); };
    shutdown.nativeChannel = [native]() -> channel::MethodChannel * {
        return native->answersHostCalls() ? &native->channel() : nullptr;
    };
    shutdown.showExitOverlay = [covered] {
        if (covered)
            new ExitOverlay(covered);
    };
    shutdown.exitProcess = [](int code) { QCoreApplication::exit(code); };
    shutdown.clock = &mainAlerts.clock;
    mainAlerts.shutdown = std::make_unique<alerts::MainWindowShutdown>(shutdown);
    alerts::MainWindowAlerts *owner = &mainAlerts;
    QObject::connect(window, &QObject::destroyed, [owner] { owner->shutdown.reset(); });
}

} // namespace

QWidget *buildMainWindow(AppContext &context, const WindowLaunch &, QWidget *parent)
{
    // The session over this process's cloud clients, preferences and host, with the presence, alerts and
    // hub the main window's process made before.
    CloudSession &cloud = *context.cloud();
    cloud::FunctionsOptions functions;
    functions.endpoint = context.settings().functionsEndpoint;
    functions.tokens = cloud.auth().tokenProvider();
    functions.network = &cloud.network();
    auto *session = new MainSession(cloud.auth(), cloud.firestore(), functions, context.preferences(),
                                    context.native());
    session->setMakerSite(QUrl(context.settings().makerSite));
    session->attachStorage(cloud.storage());
    presence::RoomPresenceService *presence
        = context.hubWiring() ? &context.hubWiring()->presence() : nullptr;
    if (presence)
        session->attachPresence(*presence);
    if (hub::HubServer *hub = context.hub())
        session->attachHub(*hub);
    alerts::MainWindowAlerts *mainAlerts = context.mainAlerts();
    if (mainAlerts)
        session->attachAlerts(*mainAlerts);
    if (MainWindowHub *hub = context.mainWindowHub())
        shareThemeWithHub(*hub, session->theme());

    // The root app with the sign-in gate; the session goes with it.
    auto *app = new VidudIvezoruriApp(*session, parent);
    session->setParent(app);
    if (mainAlerts)
        prepareShutdown(*mainAlerts, *session, cloud, presence, app);
    return app;
}

} // namespace quillmere::app
