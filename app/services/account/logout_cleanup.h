#pragma once

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>

namespace quillmere::cloud {
class Auth;
}

namespace quillmere::channel {
class MethodChannel;
}

namespace quillmere::app {

namespace messages {
class ChatClock;
}

class Preferences;
class UserRecords;

// What a sign-out ends beyond the account itself; each part is optional.
struct LogoutSteps {
    // Releases this device from every room of the user.
    std::function<QCoro::Task<>(QString uid)> leaveAll;
    // "quillmere/native" of the main window, whose host closes the chat and note windows.
    std::function<channel::MethodChannel *()> nativeChannel;
    // Cancels the listeners of the signed-in user (one-to-one messages, notes) and forgets what they held.
    std::function<void()> endUserListeners;
    // The clock of the short waits; the system's when null.
    messages::ChatClock *clock = nullptr;
};

// The one sign-out of the main window (its "로그아웃" buttons and the session guard): the local session
// token goes first, the user's listeners end, then the record is marked signed out, the rooms are
// released, the other windows are told to close, the host closes the chat windows and the cloud account
// signs out. A failing step is written to the
// debug output and the next one still runs, so the account is always signed out in the end and never
// stays signed in without its session token. At most one runs at a time; a call meanwhile only removes
// the token.
class LogoutCleanup {
public:
    static constexpr qint64 kSettleMs = 80;
    static constexpr qint64 kCloseWindowsMs = 2000;

    LogoutCleanup(cloud::Auth &auth, UserRecords &users, const Preferences &preferences);
    ~LogoutCleanup();

    void setSteps(LogoutSteps steps);
    // Tells the other windows of this machine to close ("force_close_all" to every window of the hub).
    void setCloseOtherWindows(std::function<void()> closeOtherWindows)
    {
        m_closeOtherWindows = std::move(closeOtherWindows);
    }

    QCoro::Task<> handleLogoutCleanupAndSignOut();
    bool isRunning() const { return m_running; }

    // The uid of the last user the sign-in gate saw, overwritten by a sign-out with the uid it signed out
    // ("" when none): the main window's end releases that user's rooms when nobody is signed in.
    const QString &lastKnownUid() const { return m_lastKnownUid; }
    void rememberUid(const QString &uid) { m_lastKnownUid = uid; }

private:
    cloud::Auth &m_auth;
    UserRecords &m_users;
    const Preferences &m_preferences;
    LogoutSteps m_steps;
    std::function<void()> m_closeOtherWindows;
    std::unique_ptr<messages::ChatClock> m_systemClock;
    bool m_running = false;
    QString m_lastKnownUid;
};

} // namespace quillmere::app
