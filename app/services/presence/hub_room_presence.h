#pragma once

#include "app/services/hub/hub_services.h"

namespace quillmere::app::presence {

class RoomPresenceService;

// Room presence as the hub uses it: a join that the service refuses fails the window's join; a leave
// releases this device and fails only when the release could not be done (the journal keeps it for later).
class HubRoomPresence : public hub::RoomPresence {
public:
    explicit HubRoomPresence(RoomPresenceService &service);

    QCoro::Task<void> join(QString roomId, QString uid) override;
    QCoro::Task<void> leave(QString roomId, QString uid) override;

private:
    RoomPresenceService &m_service;
};

} // namespace quillmere::app::presence
