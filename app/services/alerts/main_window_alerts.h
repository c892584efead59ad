#pragma once

#include "app/services/alerts/alert_clock.h"
#include "app/services/alerts/alert_sources.h"
#include "app/services/alerts/chat_sound_service.h"
#include "app/services/alerts/main_window_shutdown.h"
#include "app/services/alerts/message_alerts.h"
#include "app/services/alerts/note_arrival.h"

#include <memory>

namespace quillmere::app::alerts {

// What the main window's process keeps for alerts, note pop-ups and its own end, made once by the
// composition root after the hub; the members are made in declaration order.
class MainWindowAlerts {
public:
    MainWindowAlerts(cloud::Firestore &db, const data::RoomRepository &rooms,
                     const data::UserRepository &users, hub::HubServer &hub,
                     std::function<QString()> signedInUid,
                     std::function<channel::MethodChannel *()> nativeChannel,
                     std::function<bool(const QString &roomId)> roomOpen,
                     std::function<bool(const QString &roomId)> roomFocused, const Preferences &preferences);
    ~MainWindowAlerts();
    MainWindowAlerts(const MainWindowAlerts &) = delete;
    MainWindowAlerts &operator=(const MainWindowAlerts &) = delete;

    SystemAlertClock clock;
    MediaSoundPlayer player;
    ChatSoundService sound;
    RepositoryAlertReads reads;
    ServerAlertHub hub;
    ProcessNoteDetailLauncher launcher;
    MessageAlerts messages;
    StoredNotePopupSwitches noteSwitches;
    NoteArrivalListener notes;
    // Made by the root view, which knows the account and the window it covers.
    std::unique_ptr<MainWindowShutdown> shutdown;
};

} // namespace quillmere::app::alerts
