/*
 * Adapts the repositories and the hub server to the narrow interfaces that the alerts use. The
 * one-shot reads await a repository and reduce its typed result to plain maps, strings or pairs,
 * with an absent record turned into an empty result. The settings feed is different: it stays
 * registered and pushes whole maps to its callback until the first error, while the hub calls are
 * passed straight on.
 */
#include "app/services/alerts/alert_sources.h"

#include "app/services/hub/hub_server.h"

namespace quillmere::app::alerts {

// The coroutines copy the repositories (small handles) before they suspend: the reads may outlive this.

RepositoryAlertReads::RepositoryAlertReads(const data::RoomRepository &rooms,
                                           const data::UserRepository &users)
    : m_rooms(rooms)
    , m_users(users)
{
}

// An absent value means that no settings are stored, which the caller can tell from settings that
// are present.
QCoro::Task<std::optional<QVariantMap>> RepositoryAlertReads::roomSettings(QString uid, QString roomId)
{
    const data::RoomRepository rooms = m_rooms;
    const auto settings = co_await rooms.roomSettings(uid, roomId);
    co_return settings ? std::optional<QVariantMap>(settings->toMap()) : std::nullopt;
}

// Returns the registration, so the caller decides how long the feed runs.
std::optional<cloud::ListenerRegistration>
RepositoryAlertReads::followRoomSettings(QString uid, RoomSettingsFeed changed, std::function<void()> failed)
{
    return m_rooms.listenRoomSettingsOf(uid,
                                        [changed = std::move(changed), failed = std::move(failed),
                                         ended = false](const QHash<QString, data::RoomSettings> &rooms,
                                                        bool fromCache,
                                                        const cloud::FirestoreError *error) mutable {
                                            // After an error the feed is over: failed is called
                                            // once, and later snapshots or errors are dropped.
                                            if (ended)
                                                return;
                                            if (error) {
                                                ended = true;
                                                failed();
                                                return;
                                            }
                                            QHash<QString, QVariantMap> maps;
                                            // Each delivery carries the full set of rooms keyed by
                                            // room id, not only the changed ones.
                                            for (auto it = rooms.constBegin(); it != rooms.constEnd(); ++it)
                                                maps.insert(it.key(), it.value().toMap());
                                            // The flag is true when the snapshot came from the
                                            // server and false when it came from the local cache.
                                            changed(maps, !fromCache);
                                        });
}

// No profile gives no value, whereas a profile with an empty nickname gives an empty string.
QCoro::Task<std::optional<QString>> RepositoryAlertReads::nickname(QString uid)
{
    const data::UserRepository users = m_users;
    const auto profile = co_await users.profile(uid);
    co_return profile ? std::optional<QString>(profile->nickname) : std::nullopt;
}

QCoro::Task<QStringList> RepositoryAlertReads::directRoomUsers(QString roomId)
{
    const data::RoomRepository rooms = m_rooms;
    const auto room = co_await rooms.directRoom(roomId);
    // A missing room and a room without users look the same to the caller: both give an empty
    // list.
    co_return room ? room->users : QStringList();
}

QCoro::Task<std::optional<std::pair<qint64, QString>>> RepositoryAlertReads::groupRoomTitle(QString roomId)
{
    const data::RoomRepository rooms = m_rooms;
    const auto room = co_await rooms.groupRoom(roomId);
    if (!room)
        co_return std::nullopt;
    // The number comes first and the name second; neither is checked for being empty.
    co_return std::make_pair(room->roomNo, room->name);
}

ServerAlertHub::ServerAlertHub(hub::HubServer &hub)
    : m_hub(hub)
{
}

void ServerAlertHub::sendEvent(const QString &roomId, const QVariantMap &event)
{
    m_hub.sendEvent(roomId, event);
}

std::optional<data::RoomMeta> ServerAlertHub::roomMeta(const QString &roomId) const
{
    return m_hub.roomMeta(roomId);
}

} // namespace quillmere::app::alerts
