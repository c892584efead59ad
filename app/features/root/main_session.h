#pragma once

#include "app/services/account/logout_cleanup.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

namespace quillmere::cloud {
class Auth;
class Firestore;
class Storage;
struct FunctionsOptions;
} // namespace quillmere::cloud

namespace quillmere::channel {
class MethodChannel;
}

namespace quillmere::app {

namespace data {
class FavoriteFriendService;
class NoteActions;
class NoteRepository;
class PrivateChatRepository;
class ProfileFeed;
class RoomDirectory;
class RoomRepository;
class UserDirectory;
class UserRepository;
} // namespace data

namespace presence {
class RoomPresenceService;
}

namespace alerts {
class MainWindowAlerts;
}

class AppAuth;
namespace hub {
class HubClient;
class HubServer;
} // namespace hub
class IpcManager;
class NativeHost;
class NicknameCheck;
class Preferences;
class RoomCreation;
class ThemeController;
class UserRecords;

// What every screen of the main window takes: the signed-in account, the repositories over the documents
// client, the account services, the main window's own hub client (room "main"), the native host,
// preferences and the theme. Screens reach the cloud documents only through the repositories here and never
// see the documents client itself.
//
// The main window's process attaches its presence, alerts and hub once it has made them; without one of
// them (the screens' tests) the session does nothing for it: no presence to begin or release, no listeners
// to start or end, no other windows to tell. Made once per process and kept for its life, it outlives
// every screen.
class MainSession : public QObject, private SignOutReach {
    Q_OBJECT
public:
    MainSession(cloud::Auth &auth, cloud::Firestore &db, const cloud::FunctionsOptions &functions,
                const Preferences &preferences, NativeHost &native, QObject *parent = nullptr);
    ~MainSession() override;

    // The parts of the main window's process beyond the screens (each optional, none owned).
    void attachPresence(presence::RoomPresenceService &presence);
    void attachAlerts(alerts::MainWindowAlerts &alerts);
    void attachHub(hub::HubServer &hub);
    // The maker's web site, opened by the home page's bottom bar.
    void setMakerSite(const QUrl &site);
    // The nickname check of the sign-up page (the cloud's unless replaced).
    void setNicknameCheck(const NicknameCheck &check);
    // File storage, for the pictures the screens upload (without it an upload fails).
    void attachStorage(cloud::Storage &storage);

    // The signed-in account; uid() is "" while nobody is signed in.
    cloud::Auth &auth() const;
    QString uid() const;
    const Preferences &preferences() const;

    // The cloud, by record.
    const data::RoomRepository &rooms() const;
    const data::UserRepository &profiles() const;
    const data::NoteRepository &notes() const;
    // Deleting notes and recalling sent ones with their stored files (the files need attachStorage).
    const data::NoteActions &noteActions() const;
    // The favourite groups, the one-to-one rooms and every registered user (the friends tab's).
    const data::FavoriteFriendService &favorites() const;
    const data::PrivateChatRepository &privateChats() const;
    const data::UserDirectory &directory() const;
    // The writers of the user's record users/{uid}.
    UserRecords &users() const;
    // Waits until the documents client has sent every pending write.
    QCoro::Task<> waitForPendingWrites() const;

    // ---- Group rooms ----
    // The signed-in user's record, live.
    const data::ProfileFeed &profileFeed() const;
    // Names in use, favourite rooms and new rooms.
    const data::RoomDirectory &roomDirectory() const;
    // The room creation callback (a number, the room, its password, the creator's presence).
    const RoomCreation &roomCreation() const;
    // The cloud's functions as the signed-in user (room numbers, room passwords, account deletion).
    const cloud::FunctionsOptions &functions() const;
    // Uploads a room picture of the signed-in user under a new name of their own folder and yields its
    // download address.
    QCoro::Task<QString> uploadRoomImage(QByteArray bytes) const;
    // Puts the signed-in user's profile picture (JPEG bytes) at profile_images/{uid}.jpg, replacing the
    // one there, and yields its download address.
    QCoro::Task<QString> uploadProfileImage(QByteArray jpeg) const;

    // Deletes the signed-in user's account as a sign-out ends it: this device leaves the user's rooms and
    // the other windows close, then the cloud deletes the data and the account together; only then do the
    // listeners end and the local sign-in go. A refusal (a sign-in too old, say) raises and leaves the
    // user signed in with everything kept.
    QCoro::Task<> deleteUserCompletely();

    // The account services.
    AppAuth &appAuth() const;
    const NicknameCheck &nicknames() const;
    LogoutCleanup &logout() const;
    ThemeController &theme() const;

    // The main window's own client of the hub, joined to room "main" by the home page at each sign-in.
    IpcManager &hubConnection() const;
    // Null before the first sign-in's home page.
    hub::HubClient *hubClient() const;

    // The host: its windows over "quillmere/native", and "quillmere/login_input" of the sign-in screen.
    NativeHost &native() const;
    channel::MethodChannel &loginInput() const;

    // Releases the presence an earlier run left for the user (nothing without presence).
    QCoro::Task<> beginPresence(QString uid);
    // The signed-in user's note pop-ups and one-to-one message alerts (nothing without alerts).
    QCoro::Task<> startNoteListener(QString uid);
    void startDmListener(const QString &uid);
    // Hands the receivers of a note to several friends to the hub, under the sender's id, for the note
    // window to fetch; throws std::runtime_error without a hub.
    void setPendingNoteReceivers(const QString &uid, const QStringList &receivers, const QStringList &names);
    // Asks the host for an empty note composer window of the signed-in user; nothing is awaited.
    void openNoteComposer();
    // Opens the maker's web site; false when the system could not.
    bool openMakerSite() const;

private:
    // What a sign-out reaches, from the attached parts.
    void endUserListeners() override;
    QCoro::Task<> leaveAllRooms(QString uid) override;
    void broadcastToHub(const QString &roomId, const QVariantMap &frame) override;
    channel::MethodChannel *nativeChannel() override;
    messages::ChatClock *clock() override;

    struct Owned;
    std::unique_ptr<Owned> m_owned;
};

} // namespace quillmere::app
