#pragma once

#include "app/data/records.h"
#include "cloud/core/value.h"
#include "cloud/firestore/references.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>

namespace quillmere::cloud {
class Firestore;
class DocumentSnapshot;
} // namespace quillmere::cloud

// The application's reads and writes of the cloud documents, by record. Each repository works over the
// process's documents client and keeps nothing else; an id that could not name a document of its own (a
// "/" in it, empty, "." or "..") finds nothing on a read and fails a write, so no caller's text reaches
// another document.
namespace quillmere::app::data {

// A live list: every result of the query as records, in the query's order; or the query's error (the
// records are then empty). Removing the registration stops it.
template<typename Record>
using LiveList = std::function<void(const QList<Record> &, const cloud::FirestoreError *)>;
// A live document as its record: none while it does not exist; or the listener's error.
template<typename Record>
using LiveRecord = std::function<void(const std::optional<Record> &, const cloud::FirestoreError *)>;

class RoomRepository {
public:
    explicit RoomRepository(cloud::Firestore &db)
        : m_db(&db)
    {
    }

    QCoro::Task<std::optional<ChatRoom>> groupRoom(QString roomId) const;
    QCoro::Task<std::optional<DirectRoom>> directRoom(QString roomId) const;
    // The group room's fields as stored (roles in whatever form an older version wrote them).
    QCoro::Task<std::optional<QVariantMap>> groupRoomFields(QString roomId) const;

    // None when the user never switched anything in the room.
    QCoro::Task<std::optional<RoomSettings>> roomSettings(QString uid, QString roomId) const;
    // Merges one switch ("mute" or "popupMuted") and the time of the change; the other switch stays.
    QCoro::Task<void> setRoomSetting(QString uid, QString roomId, QString field, bool value) const;
    // The host's settings of a group room: secrecy, the member limit and the name when given, and the
    // update time. A password an older version kept in the document is deleted with them (the cloud's
    // password function keeps a room's password now). Fails when the room does not exist.
    QCoro::Task<void> updateGroupRoomSettings(QString roomId, bool isSecret, std::optional<qint64> maxMembers,
                                              std::optional<QString> name) const;
    // The host's administration of a group room. Each fails when the room does not exist.
    // The host role to `targetUid`, with the name and picture windows show for the host.
    QCoro::Task<void> setRoomHost(QString roomId, QString targetUid, QString nickname,
                                  QString avatarUrl) const;
    QCoro::Task<void> addSubAdmin(QString roomId, QString targetUid) const;
    // These two also write the update time.
    QCoro::Task<void> removeSubAdmin(QString roomId, QString targetUid) const;
    QCoro::Task<void> unban(QString roomId, QString targetUid) const;
    // After clearing: the update time, and no last message.
    QCoro::Task<void> markCleared(QString roomId) const;

    // Documents as they are read: the id and the plain fields, in the query's order.
    using Documents = QList<std::pair<QString, QVariantMap>>;
    // The group rooms the user is a member of (chatRooms whose members contain uid), at most `limit`.
    QCoro::Task<Documents> groupRoomsOf(QString uid, int limit) const;
    // The user's one-to-one rooms (privateChats whose users contain uid).
    QCoro::Task<Documents> directRoomsOf(QString uid) const;

    // ---- Live ----
    // The user's one-to-one rooms (privateChats whose users contain uid).
    cloud::ListenerRegistration listenDirectRoomsOf(const QString &uid, LiveList<DirectRoom> listener) const;
    // Every group room, by roomNo (a room without one is not listed).
    cloud::ListenerRegistration listenGroupRooms(LiveList<ChatRoom> listener) const;
    // A room's messages in creation order, as snapshots (their changes and where they came from).
    cloud::ListenerRegistration listenMessages(const QString &roomId, cloud::QueryListener listener) const;
    // The user's switches for one room.
    cloud::ListenerRegistration listenRoomSettings(const QString &uid, const QString &roomId,
                                                   LiveRecord<RoomSettings> listener) const;
    // Every room's switches of the user (room id → switches; a room never switched is absent), with each
    // snapshot and whether it came from the local cache; or the listener's error.
    using LiveRoomSettings = std::function<void(const QHash<QString, RoomSettings> &, bool fromCache,
                                                const cloud::FirestoreError *)>;
    cloud::ListenerRegistration listenRoomSettingsOf(const QString &uid, LiveRoomSettings listener) const;

private:
    cloud::Firestore *m_db;
};

class UserRepository {
public:
    explicit UserRepository(cloud::Firestore &db)
        : m_db(&db)
    {
    }

    QCoro::Task<std::optional<UserProfile>> profile(QString uid) const;
    // The record's fields as plain values; none when it does not exist.
    QCoro::Task<std::optional<QVariantMap>> fields(QString uid) const;
    // lastLoginAt as the server holds it now, to the nanosecond; none when it has none.
    QCoro::Task<std::optional<cloud::Timestamp>> serverLastLoginAt(QString uid) const;

    // A page of users ordered by nickname: at most `limit`, after the user `afterUid` when that user
    // exists. hasMore: the page is full.
    struct Page {
        QList<UserProfile> users;
        bool hasMore = false;
    };
    QCoro::Task<Page> usersByNickname(std::optional<QString> afterUid, int limit) const;

    // The users whose "friends" list holds `uid`, live, in the query's order.
    cloud::ListenerRegistration listenUsersWithFriend(const QString &uid,
                                                      LiveList<UserProfile> listener) const;

    // ---- The favourite groups ----
    // Every entry of the user's favourite index, in the order read.
    QCoro::Task<QList<FavoriteIndexEntry>> favoriteIndex(QString uid) const;
    cloud::ListenerRegistration listenFavoriteIndex(const QString &uid,
                                                    LiveList<FavoriteIndexEntry> listener) const;
    // The user's groups by their order (a group without one is not listed).
    cloud::ListenerRegistration listenFriendGroups(const QString &uid, LiveList<FriendGroup> listener) const;
    // The friends of one group, in the order read.
    QCoro::Task<QStringList> groupMembers(QString uid, QString groupId) const;

    // ---- The writes of users/{uid}, each with exactly its own field set ----
    // Every signed-in user reads the record; what only its owner may read, the e-mail address and the
    // session token, lives beside it in users/{uid}/private/account.
    // Sign-up, one batch: a plain set that replaces the record by exactly the nine public fields of a new
    // account (uid, nickname, nickname_lower, profileImageUrl and statusMessage empty, createdAt and
    // lastLoginAt server time, isDeleted false, isOnline true), and a plain set of the private document
    // to {email}.
    QCoro::Task<> createOnSignUp(QString uid, QString email, QString nickname) const;
    // After an e-mail sign-in, one batch: a merge of isOnline and lastLoginAt into the record (removing a
    // sessionToken an older version left there) and of sessionToken into the private document.
    QCoro::Task<> markSignedIn(QString uid, QString sessionToken) const;
    // The sign-in gate on every newly seen account: a merge of isOnline and lastLoginAt.
    QCoro::Task<> markOnline(QString uid) const;
    // The personal information page's save: an update of exactly nickname, nickname_lower (the nickname
    // in lower case), profileImageUrl and statusMessage (fails when the record is missing).
    QCoro::Task<> updateProfile(QString uid, QString nickname, QString profileImageUrl,
                                QString statusMessage) const;
    // An update of themeMode (fails when the record is missing).
    QCoro::Task<> saveThemeMode(QString uid, QString mode) const;
    // Sign-out: an update of isOnline false and lastLogoutAt.
    QCoro::Task<> markSignedOut(QString uid) const;
    // The main window's end: a merge of isOnline false and lastOfflineAt (made when missing).
    QCoro::Task<> markOffline(QString uid) const;

protected:
    cloud::Firestore &db() const { return *m_db; }

private:
    cloud::Firestore *m_db;
};

class NoteRepository {
public:
    explicit NoteRepository(cloud::Firestore &db)
        : m_db(&db)
    {
    }

    // The sender's copy.
    QCoro::Task<std::optional<NoteDocument>> sentNote(QString noteId) const;
    // Deletes the sender's copy and the receiver's copy in one batch; the stored files stay.
    QCoro::Task<void> recall(QString noteId, QString toUid) const;

    // The notes the user received, newest first.
    cloud::ListenerRegistration listenReceived(const QString &uid, LiveList<NoteDocument> listener) const;
    // The notes the user sent, newest first.
    cloud::ListenerRegistration listenSent(const QString &uid, LiveList<NoteDocument> listener) const;
    // The creation time of the newest note the user received, as the server holds it; none without notes.
    QCoro::Task<std::optional<cloud::Timestamp>> newestReceivedAt(QString uid) const;
    // The notes the user receives after `after` (every note without it), in creation order, as snapshots.
    cloud::ListenerRegistration listenReceivedAfter(const QString &uid, std::optional<cloud::Timestamp> after,
                                                    cloud::QueryListener listener) const;

private:
    cloud::Firestore *m_db;
};

// Ids a repository accepts as one path segment.
bool isDocumentId(const QString &id);
// Throws std::invalid_argument for the first that is not one: a write must not reach another document.
void requireDocumentIds(std::initializer_list<const QString *> ids);

} // namespace quillmere::app::data
