#include "app/services/account/logout_cleanup.h"

#include "app/services/account/failure_text.h"

#include "app/services/account/user_records.h"
#include "app/services/preferences.h"
#include "cloud/auth/auth.h"

#include <QDebug>

namespace quillmere::app {

namespace {

const QString kSessionTokenKey = QStringLiteral("session_token");

} // namespace

LogoutCleanup::LogoutCleanup(cloud::Auth &auth, UserRecords &users, const Preferences &preferences)
    : m_auth(auth)
    , m_users(users)
    , m_preferences(preferences)
{
}

QCoro::Task<> LogoutCleanup::handleLogoutCleanupAndSignOut()
{
    m_preferences.remove(kSessionTokenKey);
    if (m_running)
        co_return;
    m_running = true;
    // The services outlive every screen, so `this` stays valid across the awaits below.
    qDebug().noquote() << QStringLiteral("🔥 LOGOUT START");
    try {
        m_preferences.remove(kSessionTokenKey);
        const QString uid = m_auth.uid();
        if (!uid.isEmpty()) {
            std::exception_ptr failed;
            try {
                co_await m_users.markSignedOut(uid);
            } catch (...) {
                failed = std::current_exception();
            }
            if (failed)
                qDebug().noquote() << QStringLiteral("❌ isOnline false 실패: ") + failureText(failed);
        }
        m_auth.signOut();
        qDebug().noquote() << QStringLiteral("🔥 LOGOUT DONE");
    } catch (...) {
        qDebug().noquote() << QStringLiteral("❌ LOGOUT ERROR: ") + failureText(std::current_exception());
    }
    m_running = false;
}

} // namespace quillmere::app
