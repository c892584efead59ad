#include "app/data/listeners.h"

#include "app/data/paths.h"
#include "app/data/repositories.h"

#include "cloud/firestore/error.h"
#include "cloud/firestore/firestore.h"

#include <QTimer>

#include <memory>

namespace quillmere::app::data {

RoomFeeds::~RoomFeeds() = default;

namespace {
// The refusal of an id, delivered like any listener error: later, and only while the registration lives.
template<typename Snapshot, typename Listener> cloud::ListenerRegistration refused(Listener listener)
{
    auto live = std::make_shared<bool>(true);
    QTimer::singleShot(0, [live, listener = std::move(listener)] {
        if (!*live)
            return;
        const cloud::FirestoreError error(cloud::StatusCode::InvalidArgument,
                                          QStringLiteral("The id does not name a document"));
        listener(Snapshot {}, &error);
    });
    return cloud::ListenerRegistration([live] { *live = false; });
}
} // namespace

cloud::ListenerRegistration CloudRoomFeeds::messages(const QString &roomId, cloud::QueryListener listener)
{
    if (!isDocumentId(roomId))
        return refused<cloud::QuerySnapshot>(std::move(listener));
    return m_db->collection(paths::messages(roomId))
        .orderBy(QStringLiteral("createdAt"))
        .addSnapshotListener(std::move(listener), cloud::MetadataChanges::Include);
}

cloud::ListenerRegistration CloudRoomFeeds::groupRoom(const QString &roomId, cloud::DocumentListener listener)
{
    if (!isDocumentId(roomId))
        return refused<cloud::DocumentSnapshot>(std::move(listener));
    return m_db->doc(paths::chatRoom(roomId)).addSnapshotListener(std::move(listener));
}

cloud::ListenerRegistration CloudRoomFeeds::user(const QString &uid, cloud::DocumentListener listener)
{
    if (!isDocumentId(uid))
        return refused<cloud::DocumentSnapshot>(std::move(listener));
    return m_db->doc(paths::user(uid)).addSnapshotListener(std::move(listener));
}

} // namespace quillmere::app::data
