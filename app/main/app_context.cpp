#include "app/main/app_context.h"

#include "app/main/hub_wiring.h"
#include "app/main/main_window_hub.h"
#include "app/services/alerts/main_window_alerts.h"
#include "app/services/hub/hub_client.h"
#include "app/services/hub/hub_protocol.h"
#include "app/services/hub/hub_server.h"
#include "cloud/firestore/firestore.h"

#include <stdexcept>

namespace quillmere::app {

AppContext::AppContext(const HostContext &hostContext, const QString &roleWord)
    : host(hostContext)
    , settings(AppSettings::load(AppSettings::filePath()))
    , diagnostics(roleWord)
    , notificationSettings(preferences)
{
}

AppContext::~AppContext()
{
    // The hub's last room events (its windows' teardown) go nowhere once the alerts are gone.
    if (mainWindowHub)
        mainWindowHub->setAlerts(nullptr);
    if (hubClient) {
        hubClient->dispose();
    }
    // The rest goes in reverse order of declaration: the hub before the areas it works through, those
    // before the cloud clients, the diagnostics log last but the settings.
}

void AppContext::openCloud()
{
    if (cloud)
        return;
    cloud.emplace(settings);
    rooms.emplace(cloud->firestore());
    users.emplace(cloud->firestore());
    notes.emplace(cloud->firestore());
}

void AppContext::openHub()
{
    if (hub)
        return;
    if (!cloud)
        throw std::logic_error("The hub needs the cloud clients");
    hubWiring = std::make_unique<HubWiring>(*rooms, *users, *notes, data::MessagePages(cloud->firestore()),
                                            cloud->auth(), cloud->firestore().rest(), preferences,
                                            cloud->firestore(), cloud->storage());
    hub::HubServices services = hubWiring->services();
    // The main window answers the hub's callbacks, and every presence release passes through it.
    mainWindowHub = std::make_unique<MainWindowHub>(cloud->auth(), cloud->firestore(), *services.presence,
                                                    hubWiring->unwired());
    services.mainWindow = mainWindowHub.get();
    services.presence = mainWindowHub.get();
    hub = std::make_unique<hub::HubServer>(services);
    mainWindowHub->attach(*hub);
    hubWiring->attachHub(*hub);
    // The alerts read which rooms have a window, and which has the focus, from the main window's callbacks.
    const MainWindowHub *windows = mainWindowHub.get();
    mainAlerts = std::make_unique<alerts::MainWindowAlerts>(
        cloud->firestore(), *rooms, *users, *hub, [this] { return cloud ? cloud->currentUid() : QString(); },
        [this] { return native.answersHostCalls() ? &native.channel() : nullptr; },
        [windows](const QString &room) { return windows->openedRoomIds().contains(room); },
        [windows](const QString &room) { return windows->roomFocusedMap().value(room, false); });
    mainWindowHub->setAlerts(&mainAlerts->messages);
}

quint16 AppContext::hubPort() const
{
    bool ok = false;
    const uint fromEnv = qEnvironmentVariable(hub::kPortEnv).toUInt(&ok);
    return ok && fromEnv <= 65535 ? static_cast<quint16>(fromEnv) : settings.hubPort;
}

void AppContext::openHubClient(const QString &myUid, const QString &roomId)
{
    if (hubClient)
        return;
    // A window started without a uid joins as whoever is signed in to this process's account.
    hubClient = std::make_unique<hub::HubClient>(myUid, roomId);
    hubClient->setSignedInUidSource([this] { return cloud ? cloud->currentUid() : QString(); });
    if (const quint16 port = hubPort())
        hubClient->setHubPort(port);
}

} // namespace quillmere::app
