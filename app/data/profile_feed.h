#pragma once

#include "app/data/repositories.h"

namespace quillmere::app::data {

// One user's record followed live (the settings tab's profile card).
class ProfileFeed {
public:
    explicit ProfileFeed(cloud::Firestore &db)
        : m_db(&db)
    {
    }

    // users/{uid} as its record, none while it does not exist; or the listener's error.
    cloud::ListenerRegistration listenProfile(const QString &uid, LiveRecord<UserProfile> listener) const;

private:
    cloud::Firestore *m_db;
};

} // namespace quillmere::app::data
