/*
 * Adds document handles and a one-shot read to the user repository, taking every path from
 * data::paths so that it is spelled in one place.
 */
#include "app/services/account/user_records.h"

#include "app/data/paths.h"
#include "cloud/firestore/firestore.h"

namespace quillmere::app {

UserRecords::UserRecords(cloud::Firestore &db)
    : data::UserRepository(db)
{
}

cloud::DocumentReference UserRecords::document(const QString &uid) const
{
    return db().doc(data::paths::user(uid));
}

cloud::DocumentReference UserRecords::privateDocument(const QString &uid) const
{
    return db().doc(data::paths::privateAccount(uid));
}

QCoro::Task<cloud::DocumentSnapshot> UserRecords::fetch(QString uid) const
{
    // The reference and the uid live in the coroutine frame, so the pending read does not depend
    // on the caller's string.
    const cloud::DocumentReference ref = document(uid);
    co_return co_await ref.get();
}

} // namespace quillmere::app
