/*
 * Declares the concrete sources behind the alert interfaces, one over the room and user
 * repositories and one over the hub server. The first owns copies of its repositories, while the
 * second only borrows the hub, which therefore has to outlive it.
 */
#pragma once

#include "app/data/repositories.h"
#include "app/services/alerts/message_alerts.h"

namespace quillmere::app {
namespace hub {
class HubServer;
}
} // namespace quillmere::app

namespace quillmere::app::alerts {

// The alert path's reads over the application's repositories.
class RepositoryAlertReads final : public AlertReads {
public:
    RepositoryAlertReads(const data::RoomRepository &rooms, const data::UserRepository &users);

    QCoro::Task<std::optional<QVariantMap>> roomSettings(QString uid, QString roomId) override;
    QCoro::Task<std::optional<QString>> nickname(QString uid) override;
    QCoro::Task<QStringList> directRoomUsers(QString roomId) override;
    QCoro::Task<std::optional<std::pair<qint64, QString>>> groupRoomTitle(QString roomId) override;
    // Unlike the reads above, this is no coroutine: it registers a listener and returns at once,
    // and results arrive through changed until failed is called.
    std::optional<cloud::ListenerRegistration> followRoomSettings(QString uid, RoomSettingsFeed changed,
                                                                  std::function<void()> failed) override;

private:
    // Held by value so that each coroutine can take its own copy before it suspends.
    data::RoomRepository m_rooms;
    data::UserRepository m_users;
};

// The main window's hub as the alerts use it.
class ServerAlertHub final : public AlertHub {
public:
    explicit ServerAlertHub(hub::HubServer &hub);
    void sendEvent(const QString &roomId, const QVariantMap &event) override;
    std::optional<data::RoomMeta> roomMeta(const QString &roomId) const override;

private:
    hub::HubServer &m_hub;
};

} // namespace quillmere::app::alerts
