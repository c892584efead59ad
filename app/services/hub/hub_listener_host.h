/*
 * Declares an adapter whose one data member is a reference to the HubContext, so what a listener
 * reads or changes through it is held outside this object. Plain calls are done when they return,
 * while the two QCoro tasks may suspend and finish later.
 */
#pragma once

#include "app/services/hub/hub_context.h"
#include "app/services/hub/hub_services.h"

// The hub as its room listeners see it: its registry and fan-out behind the ListenerHost interface.
namespace quillmere::app::hub {

class HubListenerHost final : public ListenerHost {
public:
    explicit HubListenerHost(HubContext &context);

    bool hasConnections(const QString &roomId) const override;
    QStringList openRooms() const override;
    // The message is taken by non-const reference, so a caller must pass one it can bear to see
    // changed.
    void broadcastMessage(const QString &roomId, data::ChatMessage &message) override;
    void sendEvent(const QString &roomId, const QVariantMap &event) override;
    void incomingGroupMessage(const QString &roomId, const data::ChatMessage &message) override;
    void editCachedMessage(const QString &roomId, const QString &messageId,
                           const std::function<void(data::ChatMessage &)> &edit) override;
    void forgetCachedMessage(const QString &roomId, const QString &messageId) override;
    QStringList members(const QString &roomId) const override;
    void setMembers(const QString &roomId, const QStringList &members) override;
    // Takes the id by value: a reference could dangle once the coroutine suspends.
    QCoro::Task<void> broadcastMembers(QString roomId) override;
    std::optional<data::RoomMeta> roomMeta(const QString &roomId) const override;
    void cacheRoomMeta(const QString &roomId, const data::RoomMeta &meta) override;
    void sendMetaToRoom(const QString &roomId, const data::RoomMeta &meta) override;
    QCoro::Task<QVariantMap> userMeta(QString uid) override;
    void profileChanged(const QString &uid, const QString &nickname, const QString &profileImageUrl) override;

private:
    // Not owned; the context has to outlive this object.
    HubContext &m_ctx;
};

} // namespace quillmere::app::hub
