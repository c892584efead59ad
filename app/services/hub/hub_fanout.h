#pragma once

#include "app/services/hub/hub_context.h"

#include <QCoroTask>

#include <optional>

// Writes to windows: one peer, a room's peers, every peer; and the caches and frames built for them (the
// messages of a room, its members and meta, the users' profiles, the theme).
namespace quillmere::app::hub {

class FanOut {
public:
    explicit FanOut(HubContext &context);

    // One frame to one peer. Throws ConnectionClosedError when the peer is gone, closed or closing; a peer
    // that has more than the queue bound still unsent (a window that stopped reading) is closed instead.
    void sendTo(PeerId peer, const QVariantMap &frame);
    void sendText(PeerId peer, const QString &text);
    // The same text to each peer; a peer that cannot be written is skipped.
    void sendToEach(const QList<PeerId> &peers, const QString &text);
    QList<PeerId> peersOf(const QString &roomId) const;
    // To the latest peer of frame["toUid"], if any; a write failure reaches the caller.
    void sendToNoteWindow(const QVariantMap &frame);

    // A message to the room's windows as "message". A chat message goes into the room's cache (once per
    // id) and, in a group room, into the journal of each user with a window there; its historySortKey is
    // set. An upload placeholder (isUploading) is sent only.
    void broadcastMessage(const QString &roomId, data::ChatMessage &message);
    // An event (or an upload placeholder's frame) to the room's windows, sent only.
    void sendEvent(const QString &roomId, const QVariantMap &event);
    void setHistory(const QString &roomId, const QList<data::ChatMessage> &messages);
    void broadcastReadUpdate(const QString &roomId, const QString &messageId, const QStringList &readBy,
                             std::optional<qint64> createdAt);

    // Room meta: stored and sent to the room, each window seeing what its user may see.
    std::optional<data::RoomMeta> roomMeta(const QString &roomId) const;
    void setRoomMeta(const QString &roomId, const data::RoomMeta &meta);
    void sendMetaTo(PeerId peer, const QString &roomId, const data::RoomMeta &meta);
    void sendMetaToRoom(const QString &roomId, const data::RoomMeta &meta);
    QCoro::Task<data::RoomMeta> loadFullRoomMeta(QString roomId);
    QCoro::Task<void> refreshAndBroadcastRoomMeta(QString roomId);

    // The theme: to every window, or to one.
    void broadcastTheme(const QString &mode);
    void sendThemeTo(PeerId peer);

    // Members: the room's "members" frame, now (detached) or awaited.
    void broadcastMembers(const QString &roomId);
    QCoro::Task<void> broadcastMembersAsync(QString roomId);

    // Profiles: {nickname, profileImageUrl}, cached per participant of the rooms with windows.
    QCoro::Task<QVariantMap> userMeta(QString uid);
    std::optional<QVariantMap> cachedUserMeta(const QString &uid) const;
    void syncParticipantProfiles();
    void profileChanged(const QString &uid, const QString &nickname, const QString &profileImageUrl);

private:
    // Drops the oldest cached messages beyond the hub's limit.
    void trimCache(Room &room) const;
    // The message into the journal of each user with a window among the peers, once per user.
    void journal(const QString &roomId, const QList<PeerId> &peers, const data::ChatMessage &message);

    HubContext &m_ctx;
    QHash<QString, QVariantMap> m_userMeta;
};

} // namespace quillmere::app::hub
