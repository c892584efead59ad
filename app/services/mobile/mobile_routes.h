#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <QCoroTask>

#include <stdexcept>

namespace quillmere::app {

class ProgramStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Starts other programs of this desktop build (a note-detail window and the like).
class MobileRoutes {
public:
    // Starts the program detached, with its arguments as they are (no command interpreter sees them), and
    // completes once it has been started. Throws ProgramStartError when it could not be.
    static QCoro::Task<> start(QString program, QStringList arguments);
};

// The lifecycle state a platform reports to the app.
enum class AppLifecycleState { Resumed, Inactive, Paused, Detached, Hidden };

// Push messages: nothing on this platform but the foreground flag.
class AndroidPushService {
public:
    static AndroidPushService &instance();
    void didChangeAppLifecycleState(AppLifecycleState state)
    {
        m_foreground = state == AppLifecycleState::Resumed;
    }
    bool isForeground() const { return m_foreground; }
    QCoro::Task<> refresh() { co_return; }
    QCoro::Task<> signOut() { co_return; }

private:
    AndroidPushService() = default;
    bool m_foreground = true;
};

// Mobile presence: nothing on this platform but its two flags.
class MobileUserPresence {
public:
    static MobileUserPresence &instance();
    void didChangeAppLifecycleState(AppLifecycleState state)
    {
        m_foreground = state == AppLifecycleState::Resumed;
    }
    bool isForeground() const { return m_foreground; }
    bool isActive() const { return m_active; }
    QCoro::Task<> signOut() { co_return; }

private:
    MobileUserPresence() = default;
    bool m_foreground = true;
    bool m_active = false;
};

// The push background entry point; this platform gets no push messages.
QCoro::Task<> orvanePushBackground(QVariantMap message);

} // namespace quillmere::app
