#include "app/main/app_context.h"

#include "app/main/hub_wiring.h"
#include "app/main/main_window_hub.h"
#include "app/services/hub/chat_ipc_client.h"
#include "app/services/hub/chat_ipc_server.h"
#include "app/services/hub/hub_protocol.h"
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
    if (hubClient) {
        hubClient->dispose();
        ChatIpcClient::setSignedInUidSource({});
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
    hub = std::make_unique<ChatIpcServer>(services);
    mainWindowHub->attach(*hub);
    hubWiring->attachHub(*hub);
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
    ChatIpcClient::setSignedInUidSource([this] { return cloud ? cloud->currentUid() : QString(); });
    if (const quint16 port = hubPort())
        ChatIpcClient::setHubPort(port);
    hubClient = std::make_unique<ChatIpcClient>(myUid, roomId);
}

} // namespace quillmere::app
