/*
 * Gives callers outside the hub one narrow way to its rooms: questions and cache edits go to the
 * registry, and whatever reaches windows goes through the fan-out. Cache setters here send
 * nothing, so a caller that wants windows to follow stores first and then calls the matching send.
 */
#include "app/services/hub/hub_listener_host.h"

#include "app/services/hub/hub_fanout.h"
#include "app/services/hub/hub_keys.h"

namespace quillmere::app::hub {

HubListenerHost::HubListenerHost(HubContext &context)
    : m_ctx(context)
{
}

bool HubListenerHost::hasConnections(const QString &roomId) const
{
    return m_ctx.registry.hasPeers(roomId);
}

QStringList HubListenerHost::openRooms() const
{
    QStringList rooms;
    // A registry entry alone does not mean an open room: setMembers and cacheRoomMeta create one
    // without any window. With peers in "a" and only members stored for "b", the result holds just
    // "a".
    for (const QString &roomId : m_ctx.registry.roomIds()) {
        if (!isPseudoRoom(roomId) && m_ctx.registry.hasPeers(roomId))
            rooms.append(roomId);
    }
    return rooms;
}

// The message is changed in place: a chat message comes back with its historySortKey set.
void HubListenerHost::broadcastMessage(const QString &roomId, data::ChatMessage &message)
{
    m_ctx.fanout->broadcastMessage(roomId, message);
}

void HubListenerHost::sendEvent(const QString &roomId, const QVariantMap &event)
{
    m_ctx.fanout->sendEvent(roomId, event);
}

void HubListenerHost::incomingGroupMessage(const QString &roomId, const data::ChatMessage &message)
{
    m_ctx.services.mainWindow->incomingGroupMessage(roomId, message);
}

// The edit must leave the id alone, since the id set is not updated with it.
void HubListenerHost::editCachedMessage(const QString &roomId, const QString &messageId,
                                        const std::function<void(data::ChatMessage &)> &edit)
{
    Room *room = m_ctx.registry.room(roomId);
    if (!room || !room->messageIds.contains(messageId))
        return;
    for (data::ChatMessage &cached : room->messages) {
        if (cached.id != messageId)
            continue;
        edit(cached);
        return;
    }
}

void HubListenerHost::forgetCachedMessage(const QString &roomId, const QString &messageId)
{
    Room *room = m_ctx.registry.room(roomId);
    if (!room || !room->messageIds.remove(messageId))
        return;
    // The id left the set above; the message must go too, or the two would disagree about what is
    // cached.
    room->messages.removeIf([&messageId](const data::ChatMessage &cached) { return cached.id == messageId; });
}

QStringList HubListenerHost::members(const QString &roomId) const
{
    const Room *room = m_ctx.registry.room(roomId);
    return room ? room->members : QStringList {};
}

void HubListenerHost::setMembers(const QString &roomId, const QStringList &members)
{
    m_ctx.registry.ensureRoom(roomId).members = members;
}

// Hands on the fan-out's task, which owns its copy of roomId.
QCoro::Task<void> HubListenerHost::broadcastMembers(QString roomId)
{
    return m_ctx.fanout->broadcastMembersAsync(roomId);
}

std::optional<data::RoomMeta> HubListenerHost::roomMeta(const QString &roomId) const
{
    return m_ctx.fanout->roomMeta(roomId);
}

void HubListenerHost::cacheRoomMeta(const QString &roomId, const data::RoomMeta &meta)
{
    m_ctx.registry.ensureRoom(roomId).meta = meta;
}

void HubListenerHost::sendMetaToRoom(const QString &roomId, const data::RoomMeta &meta)
{
    m_ctx.fanout->sendMetaToRoom(roomId, meta);
}

QCoro::Task<QVariantMap> HubListenerHost::userMeta(QString uid)
{
    return m_ctx.fanout->userMeta(uid);
}

void HubListenerHost::profileChanged(const QString &uid, const QString &nickname,
                                     const QString &profileImageUrl)
{
    m_ctx.fanout->profileChanged(uid, nickname, profileImageUrl);
}

} // namespace quillmere::app::hub
