#include "app/main/app_context.h"

#include "app/main/hub_wiring.h"
#include "app/main/main_window_hub.h"
#include "app/services/alerts/main_window_alerts.h"
#include "app/services/hub/hub_client.h"
#include "app/services/hub/hub_protocol.h"
#include "app/services/hub/hub_server.h"
#include "app/services/hub/room_listeners.h"
#include "cloud/firestore/firestore.h"

#include <stdexcept>

namespace quillmere::app {

namespace {

// How long a window waits, at most, for its hub's answer to the handshake while it starts (the hub of the
// same machine answers within a few milliseconds unless it is busy).
constexpr int kHandshakeWaitMs = 10;

} // namespace

AppContext::AppContext(const HostContext &hostContext, const QString &roleWord)
    : m_host(hostContext)
    , m_settings(AppSettings::load(AppSettings::filePath()))
    , m_diagnostics(roleWord)
    , m_notificationSettings(m_preferences)
{
}

AppContext::~AppContext()
{
    // The hub's last room events (its windows' teardown) go nowhere once the alerts are gone.
    if (m_mainWindowHub)
        m_mainWindowHub->setAlerts(nullptr);
    if (m_hubClient) {
        m_hubClient->dispose();
    }
    // The rest goes in reverse order of declaration: the hub before the areas it works through, those
    // before the cloud clients, the diagnostics log last but the settings.
}

void AppContext::openCloud()
{
    if (m_cloud)
        return;
    m_cloud.emplace(m_settings);
    m_rooms.emplace(m_cloud->firestore());
    m_users.emplace(m_cloud->firestore());
    m_notes.emplace(m_cloud->firestore());
}

void AppContext::openHub()
{
    if (m_hub)
        return;
    if (!m_cloud)
        throw std::logic_error("The hub needs the cloud clients");
    m_hubWiring
        = std::make_unique<HubWiring>(*m_rooms, *m_users, *m_notes, data::MessagePages(m_cloud->firestore()),
                                      m_cloud->auth(), m_cloud->firestore().rest(), m_preferences,
                                      m_cloud->firestore(), m_cloud->storage(), m_cloud->functions());
    hub::HubServices services = m_hubWiring->services();
    // The main window answers the hub's callbacks, and every presence release passes through it.
    m_mainWindowHub
        = std::make_unique<MainWindowHub>(m_cloud->auth(), m_cloud->firestore(), *services.presence);
    services.mainWindow = m_mainWindowHub.get();
    services.presence = m_mainWindowHub.get();
    m_hub = std::make_unique<hub::HubServer>(services);
    // A room costs the same however long its past is: the hub and its listener keep its newest messages.
    hub::HubLimits limits;
    limits.maxRoomMessages = m_settings.hubRoomMessages;
    m_hub->setLimits(limits);
    hub::ListenerTimings timings;
    timings.roomMessages = m_settings.hubRoomMessages;
    m_hubWiring->listeners().setTimings(timings);
    m_mainWindowHub->attach(*m_hub);
    m_hubWiring->attachHub(*m_hub);
    // The alerts read which rooms have a window, and which has the focus, from the main window's callbacks.
    const MainWindowHub *windows = m_mainWindowHub.get();
    m_mainAlerts = std::make_unique<alerts::MainWindowAlerts>(
        m_cloud->firestore(), *m_rooms, *m_users, *m_hub,
        [this] { return m_cloud ? m_cloud->currentUid() : QString(); },
        [this] { return m_native.answersHostCalls() ? &m_native.channel() : nullptr; },
        [windows](const QString &room) { return windows->openedRoomIds().contains(room); },
        [windows](const QString &room) { return windows->roomFocusedMap().value(room, false); },
        m_preferences);
    m_mainWindowHub->setAlerts(&m_mainAlerts->messages);
}

quint16 AppContext::hubPort() const
{
    bool ok = false;
    const uint fromEnv = qEnvironmentVariable(hub::kPortEnv).toUInt(&ok);
    return ok && fromEnv <= 65535 ? static_cast<quint16>(fromEnv) : m_settings.hubPort;
}

void AppContext::openHubClient(const QString &myUid, const QString &roomId)
{
    if (m_hubClient)
        return;
    // A window started without a uid joins as whoever is signed in to this process's account.
    m_hubClient = std::make_unique<hub::HubClient>(myUid, roomId);
    m_hubClient->setSignedInUidSource([this] { return m_cloud ? m_cloud->currentUid() : QString(); });
    if (const quint16 port = hubPort())
        m_hubClient->setHubPort(port);
    // The windows that open a client are processes of their own: the hub's answer to the handshake may be
    // waited for, briefly, so that the join leaves before the window builds its view.
    hub::HubClient::Timings timings;
    timings.handshakeWaitMs = kHandshakeWaitMs;
    m_hubClient->setTimings(timings);
}

} // namespace quillmere::app
