/*
 * Attaches live Firestore listeners for a room's messages, a group room and a user, and finds the
 * creation time from which a shortened message feed can start. Each listening method checks its id
 * first and hands a bad one to refusedId, so the caller gets a registration either way and hears
 * of the refusal through the same listener. startOfNewest supplies a time that can serve as the
 * start of the feed given to messagesFrom.
 */
#include "app/data/listeners.h"

#include "app/data/paths.h"
#include "app/data/repositories.h"

#include "cloud/firestore/error.h"
#include "cloud/firestore/firestore.h"

namespace quillmere::app::data {

RoomFeeds::~RoomFeeds() = default;

// The answer for feeds that don't override it: the task completes with no start time, which in a
// MessageFeed means the whole room.
QCoro::Task<std::optional<cloud::Timestamp>> RoomFeeds::startOfNewest(QString, int)
{
    co_return std::nullopt;
}

cloud::ListenerRegistration CloudRoomFeeds::messages(const QString &roomId, cloud::QueryListener listener)
{
    if (!isDocumentId(roomId))
        return refusedId<cloud::QuerySnapshot>(std::move(listener));
    return m_db->collection(paths::messages(roomId))
        .orderBy(QStringLiteral("createdAt"))
        .addSnapshotListener(std::move(listener), cloud::MetadataChanges::Include);
}

// The query has a start but no limit. keepNewest and since go to the listener as options, so
// trimming to the newest messages is left to it.
cloud::ListenerRegistration CloudRoomFeeds::messagesFrom(const QString &roomId, const MessageFeed &feed,
                                                         cloud::QueryListener listener)
{
    if (!isDocumentId(roomId))
        return refusedId<cloud::QuerySnapshot>(std::move(listener));
    cloud::QueryReference query
        = m_db->collection(paths::messages(roomId)).orderBy(QStringLiteral("createdAt"));
    if (feed.from)
        query = query.startAt(cloud::Array { cloud::Value::timestamp(*feed.from) });
    return query.addSnapshotListener(
        std::move(listener),
        cloud::QueryListenOptions { cloud::MetadataChanges::Include, feed.keepNewest, feed.since });
}

QCoro::Task<std::optional<cloud::Timestamp>> CloudRoomFeeds::startOfNewest(QString roomId, int count)
{
    if (!isDocumentId(roomId) || count <= 0)
        co_return std::nullopt;
    // Reads newest first, so the last document is the oldest of the page. With count 50 and only
    // 12 messages, that is the room's first message.
    const cloud::QuerySnapshot newest = co_await m_db->collection(paths::messages(roomId))
                                            .orderBy(QStringLiteral("createdAt"), true)
                                            .limit(count)
                                            .get(cloud::Source::Server);
    const std::optional<cloud::DocumentSnapshot> oldest = newest.last();
    if (!oldest)
        co_return std::nullopt;
    const std::optional<cloud::Value> createdAt = oldest->get(QStringLiteral("createdAt"));
    // Without a real timestamp there is no value for a feed to start at, so the caller gets none,
    // as for an empty room.
    if (!createdAt || createdAt->kind() != cloud::Value::Kind::Timestamp)
        co_return std::nullopt;
    co_return createdAt->timestampValue();
}

cloud::ListenerRegistration CloudRoomFeeds::groupRoom(const QString &roomId, cloud::DocumentListener listener)
{
    if (!isDocumentId(roomId))
        return refusedId<cloud::DocumentSnapshot>(std::move(listener));
    return m_db->doc(paths::chatRoom(roomId)).addSnapshotListener(std::move(listener));
}

cloud::ListenerRegistration CloudRoomFeeds::user(const QString &uid, cloud::DocumentListener listener)
{
    if (!isDocumentId(uid))
        return refusedId<cloud::DocumentSnapshot>(std::move(listener));
    return m_db->doc(paths::user(uid)).addSnapshotListener(std::move(listener));
}

} // namespace quillmere::app::data
