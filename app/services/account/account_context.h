#pragma once

#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <functional>

namespace quillmere::cloud {
class Auth;
class Firestore;
} // namespace quillmere::cloud

namespace quillmere::channel {
class MethodChannel;
}

namespace quillmere::app {

class AppAuth;
class Preferences;
class IpcManager;
class LogoutCleanup;
class NicknameCheck;
class ThemeController;
class UserRecords;

// What the main window's account screens, the sign-in gate and the home page are given: the cloud
// clients, the account services and the few reaches outside (host channel, presence, windows, browser).
struct AccountContext {
    cloud::Auth &auth;
    cloud::Firestore &firestore;
    const Preferences &preferences;
    AppAuth &appAuth;
    UserRecords &users;
    NicknameCheck &nicknames;
    LogoutCleanup &logout;
    IpcManager &ipc;
    ThemeController &theme;
    // "quillmere/login_input" of the main process; null where there is no host.
    channel::MethodChannel *loginInput = nullptr;
    // Releases the presence an earlier run left for the user; empty while the process has no presence.
    std::function<QCoro::Task<>(QString uid)> beginPresence;
    // Asks the host for an empty note composer window of the user.
    std::function<void(QString myUid)> openNoteWindow;
    // Opens the maker's web site; false when the system could not.
    std::function<bool(QUrl url)> openUrl;
    QString makerSite;
    // Sends one frame to every window of a hub room; empty in a process without the hub.
    std::function<void(QString roomId, QVariantMap frame)> broadcastToHub;
    // Waits until the document database has sent every pending write.
    std::function<QCoro::Task<>()> waitForPendingWrites;
    // The signed-in user's note pop-ups and one-to-one message alerts; empty where the process has none.
    std::function<QCoro::Task<>(QString uid)> startNoteListener;
    std::function<void(QString uid)> startDmListener;
};

} // namespace quillmere::app
