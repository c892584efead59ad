#pragma once

#include "app/services/history/receive_watches.h"
#include "app/services/hub/hub_services.h"

namespace quillmere::cloud {
class Auth;
class Firestore;
} // namespace quillmere::cloud

namespace quillmere::app {

namespace hub {
class RoomListenerService;
}

// The REST receive watches of the rooms as the listeners start and stop them, over the listeners' seen ids
// and the hub's rooms; each polls the documents REST interface as the signed-in account.
class HubReceiveWatches final : public hub::ReceiveWatches, public history::ReceiveWatchHost {
public:
    HubReceiveWatches(hub::RoomListenerService &listeners, cloud::Auth &auth, cloud::Firestore &db);

    void setPollIntervalMs(int ms) { m_watches.setPollIntervalMs(ms); }

    // hub::ReceiveWatches
    void start(const QString &roomId, const QString &uid) override;
    void stop(const QString &roomId) override;
    quint64 watchOf(const QString &roomId) const override;
    bool isActive(const QString &roomId) const override;

    // history::ReceiveWatchHost
    std::optional<cloud::Timestamp> receiveWatermark(const QString &roomId) const override;
    bool hasWindowOf(const QString &roomId, const QString &uid) const override;
    bool markSeen(const QString &roomId, const QString &messageId) override;
    void broadcast(const QString &roomId, QVariantMap message) override;
    void restartAfterGap(const QString &roomId) override;

private:
    hub::RoomListenerService &m_listeners;
    history::WindowsChatRead m_read;
    history::ReceiveWatches m_watches;
};

} // namespace quillmere::app
