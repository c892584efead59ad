#include "app/data/profile_feed.h"

#include "app/data/fields.h"
#include "app/data/listeners.h"
#include "app/data/paths.h"
#include "cloud/firestore/firestore.h"

namespace quillmere::app::data {

cloud::ListenerRegistration ProfileFeed::listenProfile(const QString &uid,
                                                       LiveRecord<UserProfile> listener) const
{
    auto deliver = [listener = std::move(listener), uid](const cloud::DocumentSnapshot &doc,
                                                         const cloud::FirestoreError *error) {
        if (error || !doc.exists())
            listener(std::nullopt, error);
        else
            listener(UserProfile::fromMap(plainMap(doc.data()), uid), nullptr);
    };
    if (!isDocumentId(uid))
        return refusedId<cloud::DocumentSnapshot>(std::move(deliver));
    return m_db->doc(paths::user(uid)).addSnapshotListener(std::move(deliver));
}

} // namespace quillmere::app::data
