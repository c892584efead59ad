/*
 * Gathers the services of a signed-in user behind one object and carries out the steps that span
 * several of them. The services are built together from the auth, documents, functions,
 * preferences and host objects passed in, while presence, alerts, hub and storage are attached
 * later and are checked for null where they are used. Most accessors just hand out references into
 * this shared set. The sign-out overrides at the end reach the attached parts, both for the logout
 * clean-up and for account deletion, which runs its steps in a strict order.
 */
#include "app/features/root/main_session.h"

#include "app/core/failure_text.h"
#include "app/core/preferences.h"
#include "app/core/spawn.h"
#include "app/data/favorite_friends.h"
#include "app/data/note_actions.h"
#include "app/data/paths.h"
#include "app/data/private_chats.h"
#include "app/data/profile_feed.h"
#include "app/data/repositories.h"
#include "app/data/room_directory.h"
#include "app/data/user_directory.h"
#include "app/features/root/theme_controller.h"
#include "app/platform/desktop/native_host.h"
#include "app/services/account/account_deletion.h"
#include "app/services/account/app_auth.h"
#include "app/services/account/ipc_manager.h"
#include "app/services/account/nickname_availability.h"
#include "app/services/account/user_records.h"
#include "app/services/alerts/alert_clock.h"
#include "app/services/alerts/main_window_alerts.h"
#include "app/services/alerts/main_window_shutdown.h"
#include "app/services/hub/hub_server.h"
#include "app/services/presence/room_presence_service.h"
#include "app/services/rooms/room_creation.h"
#include "channel/method_channel.h"
#include "cloud/auth/auth.h"
#include "cloud/firestore/firestore.h"
#include "cloud/functions/functions.h"
#include "cloud/storage/storage.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QPointer>
#include <QRandomGenerator>

#include <stdexcept>

namespace quillmere::app {

// Members are built in declaration order, not in the order of the initializer list, so a member
// handed to another one's constructor must be declared above it, as roomDirectory is for creation.
// They are destroyed in the reverse order.
struct MainSession::Owned {
    // The storage lambda given to noteActions captures this struct and reads the pointer when
    // called, so storage attached after construction is still found. It also ties the struct to
    // its address: it must not be copied or moved.
    Owned(cloud::Auth &auth, cloud::Firestore &db, const cloud::FunctionsOptions &functions,
          const Preferences &preferences, NativeHost &native, SignOutReach &reach)
        : auth(auth)
        , db(db)
        , preferences(preferences)
        , native(native)
        , rooms(db)
        , profiles(db)
        , notes(db)
        , favorites(db)
        , privateChats(db)
        , directory(db)
        , appAuth(auth)
        , users(db)
        , nicknames(functions)
        , nicknameCheck(&nicknames)
        , logout(auth, users, preferences, reach)
        , theme(auth, users)
        , loginInput(QStringLiteral("quillmere/login_input"), channel::Side::Application)
        , functions(functions)
        , roomDirectory(db)
        , profileFeed(db)
        , creation(roomDirectory, functions)
        , noteActions(db, [this] { return storage; })
    {
    }
    // These four are references to objects owned elsewhere, which must outlive the session.
    cloud::Auth &auth;
    cloud::Firestore &db;
    const Preferences &preferences;
    NativeHost &native;
    data::RoomRepository rooms;
    data::UserRepository profiles;
    data::NoteRepository notes;
    data::FavoriteFriendService favorites;
    data::PrivateChatRepository privateChats;
    data::UserDirectory directory;
    AppAuth appAuth;
    UserRecords users;
    NicknameAvailability nicknames;
    // Points at the member above until setNicknameCheck replaces it, so it is never null.
    const NicknameCheck *nicknameCheck;
    LogoutCleanup logout;
    IpcManager hub;
    ThemeController theme;
    channel::MethodChannel loginInput;
    QUrl makerSite;
    // Presence, alerts and storage are plain pointers: null until attached, and not cleared if the
    // object goes away, so the attached objects must outlive their use here.
    presence::RoomPresenceService *presence = nullptr;
    alerts::MainWindowAlerts *alerts = nullptr;
    // Unlike the plain pointers, this one turns null by itself when the hub is destroyed, and the
    // code then behaves as if none had been attached.
    QPointer<hub::HubServer> hubServer;
    // The session's own copy, which functions() and the account deletion use, so the caller's
    // options need not be kept for them.
    cloud::FunctionsOptions functions;
    data::RoomDirectory roomDirectory;
    data::ProfileFeed profileFeed;
    RoomCreation creation;
    cloud::Storage *storage = nullptr;
    data::NoteActions noteActions;
};

// The cast to SignOutReach has to happen inside the class because that base is private. Both bases
// are already constructed when the services are made, so the reference handed to the logout
// clean-up refers to a live base object.
MainSession::MainSession(cloud::Auth &auth, cloud::Firestore &db, const cloud::FunctionsOptions &functions,
                         const Preferences &preferences, NativeHost &native, QObject *parent)
    : QObject(parent)
    , m_owned(std::make_unique<Owned>(auth, db, functions, preferences, native,
                                      static_cast<SignOutReach &>(*this)))
{
}

// Defined here because the unique_ptr can only delete Owned where that type is complete.
MainSession::~MainSession() = default;

void MainSession::attachPresence(presence::RoomPresenceService &presence)
{
    m_owned->presence = &presence;
    // The creator of a room is its first present member.
    presence::RoomPresenceService *joiner = &presence;
    // The callback holds the presence pointer directly, not through the session, so the presence
    // service must live as long as rooms can be created.
    m_owned->creation.setJoin([joiner](QString roomId, QString uid) { return joiner->join(roomId, uid); });
}

void MainSession::attachStorage(cloud::Storage &storage)
{
    m_owned->storage = &storage;
}

void MainSession::attachAlerts(alerts::MainWindowAlerts &alerts)
{
    m_owned->alerts = &alerts;
}

void MainSession::attachHub(hub::HubServer &hub)
{
    m_owned->hubServer = &hub;
}

void MainSession::setMakerSite(const QUrl &site)
{
    m_owned->makerSite = site;
}

void MainSession::setNicknameCheck(const NicknameCheck &check)
{
    // Only the address is kept, so the check must outlive the session or be replaced before it
    // goes.
    m_owned->nicknameCheck = &check;
}

cloud::Auth &MainSession::auth() const
{
    return m_owned->auth;
}

// Read from the auth object on every call and never cached. Code that waits must therefore compare
// it again afterwards, since the account may have changed meanwhile.
QString MainSession::uid() const
{
    return m_owned->auth.uid();
}

const Preferences &MainSession::preferences() const
{
    return m_owned->preferences;
}

const data::RoomRepository &MainSession::rooms() const
{
    return m_owned->rooms;
}

const data::UserRepository &MainSession::profiles() const
{
    return m_owned->profiles;
}

const data::NoteRepository &MainSession::notes() const
{
    return m_owned->notes;
}

const data::NoteActions &MainSession::noteActions() const
{
    return m_owned->noteActions;
}

const data::FavoriteFriendService &MainSession::favorites() const
{
    return m_owned->favorites;
}

const data::PrivateChatRepository &MainSession::privateChats() const
{
    return m_owned->privateChats;
}

const data::UserDirectory &MainSession::directory() const
{
    return m_owned->directory;
}

void MainSession::setPendingNoteReceivers(const QString &uid, const QStringList &receivers,
                                          const QStringList &names)
{
    // Handing over receivers is a step the caller depends on, so a missing hub is an error here,
    // whereas broadcastToHub silently drops its frame.
    hub::HubServer *hub = m_owned->hubServer;
    if (!hub)
        throw std::runtime_error("no hub to hand the note receivers to");
    hub->setPendingNoteReceivers(uid, receivers, names);
}

// The method is const but returns a mutable reference: constness stops at the m_owned pointer and
// does not reach what it points to. The other accessors that return plain references rely on the
// same rule.
UserRecords &MainSession::users() const
{
    return m_owned->users;
}

QCoro::Task<> MainSession::waitForPendingWrites() const
{
    return m_owned->db.waitForPendingWrites();
}

const data::RoomDirectory &MainSession::roomDirectory() const
{
    return m_owned->roomDirectory;
}

const data::ProfileFeed &MainSession::profileFeed() const
{
    return m_owned->profileFeed;
}

const RoomCreation &MainSession::roomCreation() const
{
    return m_owned->creation;
}

const cloud::FunctionsOptions &MainSession::functions() const
{
    return m_owned->functions;
}

// The bytes are taken by value because the coroutine may be suspended after the caller's own
// buffer is gone. The throws below reach the caller when it awaits the task.
QCoro::Task<QString> MainSession::uploadRoomImage(QByteArray bytes) const
{
    cloud::Storage *storage = m_owned->storage;
    // Taken once before any wait, so the check and the storage path use the same account.
    const QString uid = this->uid();
    if (!storage)
        throw std::runtime_error("no file storage for room pictures");
    // The uid becomes part of the storage path, so it has to pass as a document id first; an empty
    // one means nobody is signed in.
    if (!data::isDocumentId(uid))
        throw std::runtime_error("nobody is signed in");
    static const QString kLetters = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789");
    QString random;
    // The bound is exclusive: with 36 letters the index runs from 0 to 35. The 12 random
    // characters keep two uploads within the same millisecond from practically ever sharing a
    // name.
    for (int i = 0; i < 12; ++i)
        random += kLetters.at(QRandomGenerator::global()->bounded(int(kLetters.size())));
    const cloud::StorageReference ref
        = storage->ref(data::paths::roomImage(uid, QDateTime::currentMSecsSinceEpoch(), random));
    // The upload has to finish before the download address is asked for; if it throws, no address
    // is requested.
    co_await ref.putData(std::move(bytes));
    co_return co_await ref.getDownloadURL();
}

QCoro::Task<QString> MainSession::uploadProfileImage(QByteArray jpeg) const
{
    cloud::Storage *storage = m_owned->storage;
    const QString uid = this->uid();
    if (!storage)
        throw std::runtime_error("no file storage for profile pictures");
    if (!data::isDocumentId(uid))
        throw std::runtime_error("nobody is signed in");
    // The path depends on the uid alone, so each upload lands on the same object.
    const cloud::StorageReference ref = storage->ref(data::paths::profileImage(uid));
    cloud::UploadMetadata metadata;
    // Set without looking at the bytes, so the caller must really pass JPEG data.
    metadata.contentType = QStringLiteral("image/jpeg");
    co_await ref.putData(std::move(jpeg), metadata);
    co_return co_await ref.getDownloadURL();
}

// Leaving the rooms and closing the windows are best effort: their failures are logged and the
// deletion goes on. Only a failure of the cloud deletion leaves this coroutine, and it does so
// before anything local is cleared.
QCoro::Task<> MainSession::deleteUserCompletely()
{
    const QString uid = this->uid();
    // With nobody signed in the task finishes normally, so its completion alone does not prove
    // that an account was deleted.
    if (uid.isEmpty())
        co_return;
    // The session outlives every screen, so `this` stays valid across the awaits below.
    qDebug().noquote() << QStringLiteral("🔥 계정 삭제 시작");
    std::exception_ptr failed;
    try {
        co_await leaveAllRooms(uid);
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed)
        qDebug().noquote() << QStringLiteral("❌ 탈퇴 leave rooms failed: ") + failureText(failed);
    // Sent before the host is asked to close its windows, so windows listening on the hub are told
    // even when the native step below is skipped.
    broadcastToHub(QStringLiteral("global"),
                   { { QStringLiteral("type"), QStringLiteral("force_close_all") } });
    // A host that does not answer calls yields null, and the wait for its windows is skipped
    // altogether.
    if (channel::MethodChannel *channel = nativeChannel()) {
        messages::ChatClock *given = clock();
        // The fallback clock lives in the coroutine's frame, so the reference passed below stays
        // valid while the closing is awaited.
        alerts::SystemAlertClock system;
        // Cleared first, or a failure to leave the rooms would be logged again as a failure to
        // close the windows.
        failed = nullptr;
        try {
            co_await alerts::closeAllChatWindows(channel, given ? *given : system,
                                                 LogoutCleanup::kCloseWindowsMs);
        } catch (...) {
            failed = std::current_exception();
        }
        if (failed)
            qDebug().noquote() << QStringLiteral("❌ 탈퇴 close windows failed: ") + failureText(failed);
    }
    // All or nothing on the cloud: a refusal raises here with the account and its data intact.
    co_await AccountDeletionService(m_owned->functions).deleteUserAccount();
    qDebug().noquote() << QStringLiteral("🔥 계정 삭제 완료");
    // The listeners end while the account is still signed in, and the sign-out comes last because
    // it is what makes uid() empty for the rest of the program.
    endUserListeners();
    m_owned->preferences.remove(QStringLiteral("session_token"));
    m_owned->auth.signOut();
}

AppAuth &MainSession::appAuth() const
{
    return m_owned->appAuth;
}

const NicknameCheck &MainSession::nicknames() const
{
    return *m_owned->nicknameCheck;
}

LogoutCleanup &MainSession::logout() const
{
    return m_owned->logout;
}

ThemeController &MainSession::theme() const
{
    return m_owned->theme;
}

IpcManager &MainSession::hubConnection() const
{
    return m_owned->hub;
}

hub::HubClient *MainSession::hubClient() const
{
    return m_owned->hub.client();
}

NativeHost &MainSession::native() const
{
    return m_owned->native;
}

channel::MethodChannel &MainSession::loginInput() const
{
    return m_owned->loginInput;
}

// The uid is taken by value since the task can outlast the caller's string. Without presence the
// task completes at once.
QCoro::Task<> MainSession::beginPresence(QString uid)
{
    if (presence::RoomPresenceService *presence = m_owned->presence)
        co_await presence->beginUser(std::move(uid));
}

QCoro::Task<> MainSession::startNoteListener(QString uid)
{
    if (alerts::MainWindowAlerts *alerts = m_owned->alerts)
        co_await alerts->notes.start(std::move(uid));
}

void MainSession::startDmListener(const QString &uid)
{
    if (alerts::MainWindowAlerts *alerts = m_owned->alerts)
        alerts->messages.startDmListener(uid);
}

void MainSession::openNoteComposer()
{
    // An empty composer: no receiver chosen yet.
    spawn(qApp, m_owned->native.openNoteWindow(uid(), QString(), QString()));
}

bool MainSession::openMakerSite() const
{
    return QDesktopServices::openUrl(m_owned->makerSite);
}

// Does nothing without alerts. deleteUserCompletely calls it directly, and the logout clean-up can
// reach it through the SignOutReach base.
void MainSession::endUserListeners()
{
    if (alerts::MainWindowAlerts *alerts = m_owned->alerts) {
        alerts->messages.endUser();
        alerts->notes.stop();
    }
}

// Failures pass through to whoever awaits; deleteUserCompletely catches them so that a presence
// problem cannot block the deletion.
QCoro::Task<> MainSession::leaveAllRooms(QString uid)
{
    if (presence::RoomPresenceService *presence = m_owned->presence)
        co_await presence->leaveAll(std::move(uid));
}

void MainSession::broadcastToHub(const QString &roomId, const QVariantMap &frame)
{
    if (hub::HubServer *hub = m_owned->hubServer)
        hub->sendEvent(roomId, frame);
}

// Null stands for a host that would not answer, which lets callers skip the call instead of
// waiting for a reply.
channel::MethodChannel *MainSession::nativeChannel()
{
    NativeHost &native = m_owned->native;
    return native.answersHostCalls() ? &native.channel() : nullptr;
}

// Points into the attached alerts and is not owned by the caller. Null leaves the choice of clock
// to the caller, as deleteUserCompletely does with the system clock.
messages::ChatClock *MainSession::clock()
{
    return m_owned->alerts ? &m_owned->alerts->clock : nullptr;
}

} // namespace quillmere::app
