/*
 * Streams the ordered users collection to a listener: each snapshot becomes a complete new list,
 * not a change to the last one, and an error is passed on with an empty list.
 */
#include "app/data/user_directory.h"

#include "app/data/fields.h"
#include "app/data/paths.h"
#include "cloud/firestore/firestore.h"

namespace quillmere::app::data {

cloud::ListenerRegistration UserDirectory::listenUsers(Listener listener) const
{
    return m_db->collection(paths::users())
        .orderBy(QStringLiteral("createdAt"))
        .addSnapshotListener(
            [listener = std::move(listener)](const cloud::QuerySnapshot &s, const cloud::FirestoreError *e) {
                if (e) {
                    listener({}, e);
                    return;
                }
                Users users;
                users.reserve(s.size());
                for (const cloud::DocumentSnapshot &doc : s.docs())
                    users.append({ doc.id(), plainMap(doc.data()) });
                // The null error tells the listener that this list is a result, even when it is
                // empty.
                listener(users, nullptr);
            },
            cloud::MetadataChanges::Include);
}

} // namespace quillmere::app::data
