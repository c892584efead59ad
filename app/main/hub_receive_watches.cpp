/*
 * Joins the receive watches to the hub's room listeners. Starting, stopping and looking up a watch
 * goes to m_watches; watermarks, windows, seen marks and broadcasts go to the listener service.
 * m_watches is given this object, through which it can reach the listener side.
 */
#include "app/main/hub_receive_watches.h"

#include "app/services/hub/room_listeners.h"
#include "cloud/auth/auth.h"
#include "cloud/firestore/firestore.h"

namespace quillmere::app {

// The endpoint and project id are read from db once, here. The callbacks keep a reference to auth
// and this object's address, so auth must outlive the watches and this object must stay where it
// is.
HubReceiveWatches::HubReceiveWatches(hub::RoomListenerService &listeners, cloud::Auth &auth,
                                     cloud::Firestore &db)
    : m_listeners(listeners)
    , m_read(auth, db.settings().endpoint, db.settings().projectId)
    , m_watches(
          *this,
          [this](int limit, QJsonArray orderBy, QString parent, std::optional<QJsonObject> startAt) {
              return m_read.query(limit, orderBy, parent, startAt);
          },
          [&auth] { return auth.uid(); })
{
}

void HubReceiveWatches::start(const QString &roomId, const QString &uid)
{
    m_watches.start(roomId, uid);
}

void HubReceiveWatches::stop(const QString &roomId)
{
    m_watches.stop(roomId);
}

// The watch's address as a number, so it identifies a watch only while that watch lives.
quint64 HubReceiveWatches::watchOf(const QString &roomId) const
{
    return quint64(reinterpret_cast<quintptr>(m_watches.watch(roomId)));
}

bool HubReceiveWatches::isActive(const QString &roomId) const
{
    return m_watches.isActive(roomId);
}

std::optional<cloud::Timestamp> HubReceiveWatches::receiveWatermark(const QString &roomId) const
{
    const std::optional<QDateTime> at = m_listeners.receiveWatermark(roomId);
    if (!at)
        return std::nullopt;
    // Goes through milliseconds since the epoch: 1.5 seconds after it becomes 1500, whatever the
    // QDateTime's time zone.
    return cloud::Timestamp::fromMillis(at->toMSecsSinceEpoch());
}

bool HubReceiveWatches::hasWindowOf(const QString &roomId, const QString &uid) const
{
    return m_listeners.hasWindowOf(roomId, uid);
}

bool HubReceiveWatches::markSeen(const QString &roomId, const QString &messageId)
{
    return m_listeners.markSeen(roomId, messageId);
}

void HubReceiveWatches::broadcast(const QString &roomId, QVariantMap message)
{
    m_listeners.broadcastRecovered(roomId, message);
}

void HubReceiveWatches::restartAfterGap(const QString &roomId)
{
    m_listeners.restartAfterGap(roomId);
}

} // namespace quillmere::app
