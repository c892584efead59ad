#include "app/main/app_context.h"

#include "app/main/hub_wiring.h"
#include "app/services/hub/chat_ipc_client.h"
#include "app/services/hub/chat_ipc_server.h"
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
    hubWiring = std::make_unique<HubWiring>(*rooms, *users, *notes, cloud->auth(), cloud->firestore().rest(),
                                            preferences);
    hub = std::make_unique<ChatIpcServer>(hubWiring->services());
}

void AppContext::openHubClient(const QString &myUid, const QString &roomId)
{
    if (hubClient)
        return;
    // A window started without a uid joins as whoever is signed in to this process's account.
    ChatIpcClient::setSignedInUidSource([this] { return cloud ? cloud->currentUid() : QString(); });
    hubClient = std::make_unique<ChatIpcClient>(myUid, roomId);
}

} // namespace quillmere::app
