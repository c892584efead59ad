#pragma once

#include "cloud/core/value.h"
#include "cloud/firestore/references.h"

#include <QObject>
#include <QString>

#include <optional>

namespace quillmere::app {

class Preferences;
class UserRecords;

// Keeps one session per account: it follows the signed-in user's private document (users/{uid}/private/
// account, which only the owner reads) and reports when another machine signed in with the account, that
// is when the document's sessionToken and this machine's "session_token" are both present and differ.
//
// A sign-in writes the local token before it signs in and the record's token after, so for a moment the
// record still holds an earlier sign-in's token. Such a snapshot never ends the session: until the guard
// has seen the record hold the local token, a record token that is older (a smaller sign-in time) is taken
// for the record not having caught up yet. The local token is read again for every snapshot.
class SessionGuard : public QObject {
    Q_OBJECT
public:
    enum class Verdict { Keep, SignOut };

    // One snapshot: remote is the stored sessionToken (none when the document or the field is missing),
    // local the preference now. seenToken is the local token the guard last saw the record hold;
    // it is updated here.
    static Verdict judge(const std::optional<cloud::Value> &remote, const std::optional<QString> &local,
                         std::optional<QString> &seenToken);

    SessionGuard(UserRecords &users, const Preferences &preferences, QObject *parent = nullptr);

    // Follows users/{uid}/private/account from now on (a running guard is stopped first).
    void start(const QString &uid);
    void stop();
    bool isRunning() const { return m_registration.isActive(); }

Q_SIGNALS:
    // Every snapshot the guard read, with what it made of it.
    void judged(quillmere::app::SessionGuard::Verdict verdict);
    // Emitted once per start, after the guard stopped itself.
    void signedInElsewhere(const QString &uid);

private:
    UserRecords &m_users;
    const Preferences &m_preferences;
    cloud::ListenerRegistration m_registration;
    std::optional<QString> m_seenToken;
};

} // namespace quillmere::app
