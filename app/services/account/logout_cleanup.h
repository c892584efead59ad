#pragma once

#include <QCoroTask>
#include <QString>
#include <QVariantMap>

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

// What a sign-out reaches beyond the account itself: the main window's presence, alerts, hub and host. A
// process without one of them does nothing for it.
class SignOutReach {
public:
    virtual ~SignOutReach() = default;
    // Cancels the listeners of the signed-in user (one-to-one messages, notes) and forgets what they held.
    virtual void endUserListeners() = 0;
    // Releases this device from every room of the user.
    virtual QCoro::Task<> leaveAllRooms(QString uid) = 0;
    // Sends one frame to every window of a hub room.
    virtual void broadcastToHub(const QString &roomId, const QVariantMap &frame) = 0;
    // "quillmere/native" of the main window while it answers the host, whose host closes the chat and note
    // windows; null elsewhere.
    virtual channel::MethodChannel *nativeChannel() = 0;
    // The clock of the short waits; the system's when null.
    virtual messages::ChatClock *clock() = 0;
};

// The one sign-out of the main window (its "로그아웃" buttons and the session guard): the local session
// token goes first, the user's listeners end, then the record is marked signed out, the rooms are
// released, the other windows are told to close ("force_close_all" to every window of the hub), the host
// closes the chat windows and the cloud account signs out. A failing step is written to the
// debug output and the next one still runs, so the account is always signed out in the end and never
// stays signed in without its session token. The cloud's steps are bounded too: with the cloud out of
// reach their writes wait for it, and the user would stay signed in until it is back. At most one runs at
// a time; a call meanwhile only removes the token.
class LogoutCleanup {
public:
    static constexpr qint64 kSettleMs = 80;
    static constexpr qint64 kCloseWindowsMs = 2000;
    // The longest the record's and the rooms' updates are waited for; a write still waiting lands when the
    // cloud is back.
    static constexpr qint64 kCloudStepMs = 3000;

    LogoutCleanup(cloud::Auth &auth, UserRecords &users, const Preferences &preferences, SignOutReach &reach);
    ~LogoutCleanup();

    // Another reach for the sign-outs from now on (the one given at construction unless replaced).
    void setReach(SignOutReach &reach) { m_reach = &reach; }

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
    SignOutReach *m_reach;
    std::unique_ptr<messages::ChatClock> m_systemClock;
    bool m_running = false;
    QString m_lastKnownUid;
};

} // namespace quillmere::app
