#pragma once

#include "app/data/repositories.h"
#include "app/services/hub/hub_services.h"
#include "app/services/hub/hub_unwired.h"

namespace quillmere::cloud {
class Auth;
}

namespace quillmere::app {

// The hub's areas as far as the program has them: room, profile and sent-note reads, room switches and
// note recalls over the data layer, and the signed-in account. Whatever a later part of the program will do
// (sending, listeners, presence, history, lists, the main window's reactions) answers as the hub's own
// stand-in does, with its failure path.
class HubWiring {
public:
    HubWiring(const data::RoomRepository &rooms, const data::UserRepository &users,
              const data::NoteRepository &notes, const cloud::Auth &auth);
    ~HubWiring();
    HubWiring(const HubWiring &) = delete;
    HubWiring &operator=(const HubWiring &) = delete;

    // The areas for the hub's constructor; they live as long as this object.
    hub::HubServices services();

private:
    class Rooms;
    class Directory;
    class Notes;
    class MainWindow;

    hub::UnwiredServices m_unwired;
    std::unique_ptr<Rooms> m_rooms;
    std::unique_ptr<Directory> m_directory;
    std::unique_ptr<Notes> m_notes;
    std::unique_ptr<MainWindow> m_mainWindow;
};

} // namespace quillmere::app
