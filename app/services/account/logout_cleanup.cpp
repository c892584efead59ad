/*
 * Runs a sign-out as one coroutine whose last act is ending the cloud session, whatever failed
 * before. Each cloud or host step has its own catch and its own time limit, and an outer catch
 * takes anything else, so control reaches the final signOut by every one of these paths. With all
 * limits used up, the waits add up to about 3000 + 3000 + 80 + 2000 = 8080 ms. The running flag
 * keeps two runs from interleaving, and the token, uid and reach are read once near the start.
 */
#include "app/services/account/logout_cleanup.h"

#include "app/core/failure_text.h"

#include "app/core/preferences.h"
#include "app/services/account/user_records.h"
#include "app/services/alerts/alert_clock.h"
#include "app/services/alerts/main_window_shutdown.h"
#include "cloud/auth/auth.h"

#include <QDebug>

namespace quillmere::app {

namespace {

const QString kSessionTokenKey = QStringLiteral("session_token");

QVariantMap forceCloseAllFrame()
{
    return { { QStringLiteral("type"), QStringLiteral("force_close_all") } };
}

} // namespace

LogoutCleanup::LogoutCleanup(cloud::Auth &auth, UserRecords &users, const Preferences &preferences,
                             SignOutReach &reach)
    : m_auth(auth)
    , m_users(users)
    , m_preferences(preferences)
    , m_reach(&reach)
    , m_systemClock(std::make_unique<alerts::SystemAlertClock>())
{
}

LogoutCleanup::~LogoutCleanup() = default;

QCoro::Task<> LogoutCleanup::handleLogoutCleanupAndSignOut()
{
    // Stands before the running check so that an overlapping call still drops the token, even one
    // written after the current run began.
    m_preferences.remove(kSessionTokenKey);
    if (m_running)
        co_return;
    m_running = true;
    // The services outlive every screen, so `this` stays valid across the awaits below.
    qDebug().noquote() << QStringLiteral("🔥 LOGOUT START");
    // Taken once per run: a setReach during the awaits affects the next sign-out only, so the old
    // reach must live until this run ends.
    SignOutReach &reach = *m_reach;
    messages::ChatClock *given = reach.clock();
    messages::ChatClock &clock = given ? *given : *m_systemClock;
    // Does nothing for a null failure, so each step can call it without a test of its own.
    const auto logged = [](const QString &what, std::exception_ptr failure) {
        if (failure)
            qDebug().noquote() << what + failureText(failure);
    };
    try {
        m_preferences.remove(kSessionTokenKey);
        const QString uid = m_auth.uid();
        // Stored even when empty, which erases a uid remembered earlier.
        m_lastKnownUid = uid;
        // Nothing of this account may raise a pop-up or a sound from here on.
        reach.endUserListeners();
        std::exception_ptr failed;
        // Without a uid there is no record or room to update, but the windows are still told to
        // close below.
        if (!uid.isEmpty()) {
            try {
                // A false result means the limit passed; throwing turns it into the same logged
                // failure as an error from the write.
                if (!co_await messages::finishedWithin(m_users.markSignedOut(uid), int(kCloudStepMs), clock))
                    throw std::runtime_error("no answer in time");
            } catch (...) {
                failed = std::current_exception();
            }
            logged(QStringLiteral("❌ isOnline false 실패: "), failed);
        }
        if (!uid.isEmpty()) {
            failed = nullptr;
            try {
                if (!co_await messages::finishedWithin(reach.leaveAllRooms(uid), int(kCloudStepMs), clock))
                    throw std::runtime_error("no answer in time");
            } catch (...) {
                failed = std::current_exception();
            }
            logged(QStringLiteral("❌ LOGOUT leave rooms failed: "), failed);
        }
        reach.broadcastToHub(QStringLiteral("global"), forceCloseAllFrame());
        // Gives the frame 80 ms to reach the windows before the host is asked to close them.
        co_await alerts::sleepFor(clock, kSettleMs);
        if (channel::MethodChannel *channel = reach.nativeChannel()) {
            // Bounded: a host that never answers must not keep the user signed in.
            failed = nullptr;
            try {
                co_await alerts::closeAllChatWindows(channel, clock, kCloseWindowsMs);
            } catch (...) {
                failed = std::current_exception();
            }
            logged(QStringLiteral("❌ LOGOUT close windows failed: "), failed);
        }
    } catch (...) {
        qDebug().noquote() << QStringLiteral("❌ LOGOUT ERROR: ") + failureText(std::current_exception());
    }
    // Outside the try block, so a failure above cannot skip it.
    m_auth.signOut();
    // A rebuild of the sign-in gate during the sign-out may have started them again for the same user.
    reach.endUserListeners();
    qDebug().noquote() << QStringLiteral("🔥 LOGOUT DONE");
    m_running = false;
}

} // namespace quillmere::app
