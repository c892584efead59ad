#pragma once

#include "app/core/app_settings.h"
#include "app/core/chat_diagnostics.h"
#include "app/core/notification_settings_service.h"
#include "app/core/preferences.h"
#include "app/data/repositories.h"
#include "app/main/cloud_session.h"
#include "app/main/social_login_kit.h"
#include "app/platform/desktop/native_host.h"
#include "channel/app_module.h"

#include <memory>
#include <optional>

namespace quillmere::app {

namespace hub {
class HubClient;
class HubServer;
} // namespace hub
class HubWiring;
class MainWindowHub;

namespace alerts {
class MainWindowAlerts;
}

// What every screen and service of one process works with, made once by the AppShell. The members are made
// in the order they are declared (the later ones in the steps of the start-up that need them) and go in
// reverse order; every root view gets the context by reference and never outlives it.
class AppContext {
public:
    // Settings, preferences, the diagnostics log under the role word and the native host.
    AppContext(const HostContext &host, const QString &roleWord);
    ~AppContext();
    AppContext(const AppContext &) = delete;
    AppContext &operator=(const AppContext &) = delete;

    // The cloud clients and the repositories over them. Throws std::invalid_argument when the settings lack
    // what the clients need.
    void openCloud();
    // The main window's hub over the repositories, with the main window's callbacks and the alerts they
    // report to; requires openCloud. Not started.
    void openHub();
    // Where the hub listens: $QUILLMERE_HUB_PORT when set (0: any free port), else the setting.
    quint16 hubPort() const;
    // The hub client of a chat or note window (not connected yet).
    void openHubClient(const QString &myUid, const QString &roomId);

    const HostContext &host() const { return m_host; }
    const AppSettings &settings() const { return m_settings; }
    const Preferences &preferences() const { return m_preferences; }
    DiagnosticsSession &diagnostics() { return m_diagnostics; }
    NativeHost &native() { return m_native; }
    const NotificationSettingsService &notificationSettings() const { return m_notificationSettings; }
    SocialLoginKit &socialLogin() { return m_socialLogin; }
    // Null before openCloud.
    CloudSession *cloud() { return m_cloud ? &*m_cloud : nullptr; }
    // The main window's process, null before openHub.
    HubWiring *hubWiring() const { return m_hubWiring.get(); }
    MainWindowHub *mainWindowHub() const { return m_mainWindowHub.get(); }
    hub::HubServer *hub() const { return m_hub.get(); }
    // The message alerts, note pop-ups and the window's end, over the hub.
    alerts::MainWindowAlerts *mainAlerts() const { return m_mainAlerts.get(); }
    // Chat and note windows, null before openHubClient.
    hub::HubClient *hubClient() const { return m_hubClient.get(); }

private:
    const HostContext m_host;
    const AppSettings m_settings;
    const Preferences m_preferences;
    DiagnosticsSession m_diagnostics;
    NativeHost m_native;
    const NotificationSettingsService m_notificationSettings;
    SocialLoginKit m_socialLogin;

    std::optional<CloudSession> m_cloud;
    std::optional<data::RoomRepository> m_rooms;
    std::optional<data::UserRepository> m_users;
    std::optional<data::NoteRepository> m_notes;

    // The main window's process.
    std::unique_ptr<HubWiring> m_hubWiring;
    std::unique_ptr<MainWindowHub> m_mainWindowHub;
    std::unique_ptr<hub::HubServer> m_hub;
    std::unique_ptr<alerts::MainWindowAlerts> m_mainAlerts;
    // Chat and note windows.
    std::unique_ptr<hub::HubClient> m_hubClient;
};

} // namespace quillmere::app
