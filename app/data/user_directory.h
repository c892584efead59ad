#pragma once

#include "cloud/firestore/references.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <utility>

namespace quillmere::cloud {
class Firestore;
class FirestoreError;
} // namespace quillmere::cloud

namespace quillmere::app::data {

// Every registered user, as the friends tab lists them: each users document (id, plain fields) by
// createdAt, live, metadata-only changes included (a user without createdAt is not listed).
class UserDirectory {
public:
    using Users = QList<std::pair<QString, QVariantMap>>;
    using Listener = std::function<void(const Users &, const cloud::FirestoreError *)>;

    explicit UserDirectory(cloud::Firestore &db)
        : m_db(&db)
    {
    }

    cloud::ListenerRegistration listenUsers(Listener listener) const;

private:
    cloud::Firestore *m_db;
};

} // namespace quillmere::app::data
