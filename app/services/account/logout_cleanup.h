#pragma once

#include <QCoroTask>
#include <QString>

namespace quillmere::cloud {
class Auth;
}

namespace quillmere::app {

class Preferences;
class UserRecords;

// The one sign-out of the main window (its "로그아웃" buttons and the session guard): the local session
// token goes first, then the record is marked signed out and the cloud account signs out. At most one runs
// at a time; a call meanwhile only removes the token.
class LogoutCleanup {
public:
    LogoutCleanup(cloud::Auth &auth, UserRecords &users, const Preferences &preferences);

    QCoro::Task<> handleLogoutCleanupAndSignOut();
    bool isRunning() const { return m_running; }

private:
    cloud::Auth &m_auth;
    UserRecords &m_users;
    const Preferences &m_preferences;
    bool m_running = false;
};

} // namespace quillmere::app
