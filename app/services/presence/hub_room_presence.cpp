/*
 * Passes join and leave on to the presence service, which must outlive this object. Leaving awaits
 * the service's bool but drops it, so callers learn only that the call ended or threw.
 */
#include "app/services/presence/hub_room_presence.h"

#include "app/services/presence/room_presence_service.h"

namespace quillmere::app::presence {

HubRoomPresence::HubRoomPresence(RoomPresenceService &service)
    : m_service(service)
{
}

QCoro::Task<void> HubRoomPresence::join(QString roomId, QString uid)
{
    const QCoro::Task<void> joined = m_service.join(roomId, uid);
    co_await joined;
}

QCoro::Task<void> HubRoomPresence::leave(QString roomId, QString uid)
{
    const QCoro::Task<bool> left = m_service.leave(roomId, uid);
    co_await left;
}

} // namespace quillmere::app::presence
