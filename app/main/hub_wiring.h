#pragma once

#include "app/data/message_pages.h"
#include "app/data/repositories.h"
#include "app/services/hub/hub_services.h"

namespace quillmere::cloud {
class Auth;
class Firestore;
class Functions;
class RestClient;
class Storage;
} // namespace quillmere::cloud

namespace quillmere::app {

class ChatConnectionRecovery;
class MainDirectory;
class Preferences;

namespace hub {
class HubServer;
}

namespace history {
class GroupChatHistory;
class GroupHistoryPages;
class RoomReceiveWatches;
class WindowsChatRead;
} // namespace history

namespace messages {
class ChatMessageStore;
class HubMessageFanOut;
class RoomClearing;
class RoomStorage;
class SystemChatClock;
} // namespace messages

namespace data {
class CloudRoomFeeds;
}

namespace hub {
class RoomListenerService;
class SystemHubClock;
} // namespace hub

namespace presence {
class HubRoomPresence;
class RoomPresenceService;
class SystemPresenceClock;
} // namespace presence

// The hub's areas as far as the program has them: room, profile and sent-note reads, room switches, the
// host's room settings and password (through the cloud's password function) and note recalls and older
// one-to-one pages over the data layer, this device's presence in group rooms and the group history journal
// with its pages (the main window's own side is MainWindowHub). Whatever a later part of the program will do
// (sending, listeners, lists, the main window's reactions) answers as the hub's own
// stand-in does, with its failure path.
class HubWiring {
public:
    HubWiring(const data::RoomRepository &rooms, const data::UserRepository &users,
              const data::NoteRepository &notes, const data::MessagePages &pages, cloud::Auth &auth,
              cloud::RestClient &rest, const Preferences &preferences, cloud::Firestore &db,
              cloud::Storage &storage, const cloud::Functions &functions);
    ~HubWiring();
    HubWiring(const HubWiring &) = delete;
    HubWiring &operator=(const HubWiring &) = delete;

    // The areas for the hub's constructor; they live as long as this object.
    hub::HubServices services();
    // This device's presence in group rooms (the sign-in gate's per-user start begins it).
    presence::RoomPresenceService &presence() { return *m_presenceService; }
    // The cloud connection's recovery (writes and reads that hang ask it too).
    ChatConnectionRecovery &recovery() { return *m_recovery; }
    // The rooms' cloud listeners.
    hub::RoomListenerService &listeners() { return *m_listeners; }
    // The rooms' receive watches.
    history::RoomReceiveWatches &receiveWatches() { return *m_watches; }
    // The hub made over services(): the message store shows its upload placeholders through it, and the
    // receive watches ask it which windows a room has.
    void attachHub(hub::HubServer &hub);

private:
    class Rooms;
    class Messages;
    class Notes;
    class PresenceStore;
    class WatchHost;

    std::unique_ptr<hub::SystemHubClock> m_hubClock;
    std::unique_ptr<ChatConnectionRecovery> m_recovery;
    std::unique_ptr<data::CloudRoomFeeds> m_feeds;
    std::unique_ptr<hub::RoomListenerService> m_listeners;
    std::unique_ptr<presence::SystemPresenceClock> m_presenceClock;
    std::unique_ptr<PresenceStore> m_presenceStore;
    std::unique_ptr<presence::RoomPresenceService> m_presenceService;
    std::unique_ptr<presence::HubRoomPresence> m_presence;
    std::unique_ptr<Rooms> m_rooms;
    std::unique_ptr<MainDirectory> m_directory;
    std::unique_ptr<Messages> m_messages;
    std::unique_ptr<Notes> m_notes;
    std::unique_ptr<history::GroupChatHistory> m_history;
    std::unique_ptr<history::GroupHistoryPages> m_historyPages;
    std::unique_ptr<messages::SystemChatClock> m_chatClock;
    std::unique_ptr<messages::HubMessageFanOut> m_hubFanOut;
    std::unique_ptr<messages::ChatMessageStore> m_chatMessages;
    std::unique_ptr<messages::RoomStorage> m_roomStorage;
    std::unique_ptr<messages::RoomClearing> m_clearing;
    std::unique_ptr<history::WindowsChatRead> m_chatRead;
    std::unique_ptr<WatchHost> m_watchHost;
    std::unique_ptr<history::RoomReceiveWatches> m_watches;
};

} // namespace quillmere::app
