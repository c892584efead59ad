#pragma once

#include "app/data/repositories.h"
#include "cloud/firestore/references.h"

#include <QCoroTask>
#include <QString>

namespace quillmere::cloud {
class Firestore;
}

namespace quillmere::app {

// The user record users/{uid} as the account screens and the sign-in gate reach it: the repository's
// writes (data::UserRepository, the one writer of the record and of its private document), and the
// documents for the session guard's listener and the theme controller's read.
class UserRecords : public data::UserRepository {
public:
    explicit UserRecords(cloud::Firestore &db);

    cloud::DocumentReference document(const QString &uid) const;
    // users/{uid}/private/account: email (from sign-up) and sessionToken (from the sign-in screen).
    cloud::DocumentReference privateDocument(const QString &uid) const;

    // The record as the database client reads it (nothing when it does not exist).
    QCoro::Task<cloud::DocumentSnapshot> fetch(QString uid) const;
};

} // namespace quillmere::app
