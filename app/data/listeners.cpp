#include "app/data/listeners.h"

#include "app/data/paths.h"
#include "app/data/repositories.h"

#include "cloud/firestore/error.h"
#include "cloud/firestore/firestore.h"

namespace quillmere::app::data {

RoomFeeds::~RoomFeeds() = default;

cloud::ListenerRegistration CloudRoomFeeds::messages(const QString &roomId, cloud::QueryListener listener)
{
    if (!isDocumentId(roomId))
        return refusedId<cloud::QuerySnapshot>(std::move(listener));
    return m_db->collection(paths::messages(roomId))
        .orderBy(QStringLiteral("createdAt"))
        .addSnapshotListener(std::move(listener), cloud::MetadataChanges::Include);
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
