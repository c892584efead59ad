#pragma once

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <functional>

namespace quillmere::channel {
class MethodChannel;
}

namespace quillmere::app::messages {
class ChatClock;
}

namespace quillmere::app::alerts {

using AlertClock = messages::ChatClock;

struct ShutdownServices {
    std::function<QString()> signedInUid;
    // The user the sign-in gate or the last sign-out saw ("" when none).
    std::function<QString()> lastKnownUid;
    // Releases this device from every room of the user (empty where the process has no presence).
    std::function<QCoro::Task<>(QString uid)> leaveAll;
    // Marks the user offline: a merge of {isOnline: false, lastOfflineAt: server time}.
    std::function<QCoro::Task<>(QString uid)> markOffline;
    std::function<channel::MethodChannel *()> nativeChannel;
    std::function<void()> showExitOverlay;
    // Ends the process (the host's loop) with the exit code.
    std::function<void(int code)> exitProcess;
    AlertClock *clock = nullptr;
};

// The main window's end when the host reports its closing: an exit overlay, then three steps at once
// (release the rooms, mark the user offline, close the chat and note windows) bounded together by 4 s,
// then "nativeExit" bounded by 800 ms, and the process ends at the latest 1 s after that is asked.
class MainWindowShutdown final : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kFrameMs = 150;
    static constexpr qint64 kChildWindowsMs = 2000;
    static constexpr qint64 kCleanupMs = 4000;
    static constexpr qint64 kNativeExitMs = 800;
    static constexpr qint64 kExitTimerMs = 1000;

    explicit MainWindowShutdown(ShutdownServices services, QObject *parent = nullptr);

    // Runs once per process; a second call returns at once.
    QCoro::Task<> handleMainWindowClose();
    // The signed-in user's rooms, or those of the last known user when nobody is signed in.
    QCoro::Task<> cleanupAllRoomsBeforeExit();
    bool started() const { return m_shutdownStarted; }

private:
    QCoro::Task<> step(QString label, QCoro::Task<> work);
    QCoro::Task<> closeChildWindows();

    ShutdownServices m_services;
    bool m_shutdownStarted = false;
};

// Asks the host to close every chat and note window it started, for at most 2 s; a failure or the
// time-out is thrown.
QCoro::Task<> closeAllChatWindows(channel::MethodChannel *channel, AlertClock &clock, qint64 limitMs);

} // namespace quillmere::app::alerts
