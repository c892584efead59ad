/*
 * Reads, writes and watches the Firestore documents of rooms, users and notes, so that callers
 * deal in records instead of paths and field names. A one-shot read fetches a document or query,
 * turns its fields into a plain map and hands that to a record's fromMap; the list listeners do
 * the same for each snapshot through listenList. Writes build their field map in a helper or in
 * place, then send it as an update, a merging set or a batch. A bad id ends a read with an empty
 * result, makes a write throw, and sends a listener down the refused path instead of to the
 * database. The shared state is the database pointer, which the coroutines read before their first
 * suspension.
 */
#include "app/data/repositories.h"

#include "app/data/fields.h"
#include "app/data/listeners.h"
#include "app/data/paths.h"
#include "cloud/core/path.h"
#include "cloud/firestore/firestore.h"

#include <stdexcept>

namespace quillmere::app::data {

namespace {

// The document's fields, none when it does not exist. Awaits only locals: the repository may be gone when
// the read completes.
QCoro::Task<std::optional<QVariantMap>> readDocument(cloud::DocumentReference ref)
{
    const cloud::DocumentSnapshot snapshot = co_await ref.get();
    // A missing document is a normal outcome and gives none; a failed read is not turned into none
    // here, so callers can tell the two apart.
    if (!snapshot.exists())
        co_return std::nullopt;
    co_return plainMap(snapshot.data());
}

using cloud::FieldValue;
using cloud::MapFieldValue;

// Each result of the query as records read by `read` (fields, document id), or the query's error.
template<typename Record, typename Read>
cloud::ListenerRegistration listenList(const cloud::QueryReference &query, LiveList<Record> listener,
                                       Read read)
{
    // The lambda owns the listener because it runs long after this call has returned. Each
    // snapshot yields the complete list again, not the changes since the last one, so a receiver
    // replaces what it holds.
    return query.addSnapshotListener(
        [listener = std::move(listener), read](const cloud::QuerySnapshot &snapshot,
                                               const cloud::FirestoreError *error) {
            // The error is checked before the snapshot is touched. The receiver gets an empty list
            // with it and must look at the error first, or a failed query would pass for one
            // without results.
            if (error) {
                listener({}, error);
                return;
            }
            QList<Record> records;
            records.reserve(snapshot.size());
            for (const cloud::DocumentSnapshot &doc : snapshot.docs())
                records << read(plainMap(doc.data()), doc.id());
            listener(records, nullptr);
        });
}

// Fits a record listener to the snapshot callback that refusedId takes. The snapshot is ignored
// and the error passed on with an empty list, the same shape listenList uses for a failed query.
template<typename Record> cloud::ListenerRegistration refusedList(LiveList<Record> listener)
{
    return refusedId<cloud::QuerySnapshot>(
        [listener = std::move(listener)](const cloud::QuerySnapshot &, const cloud::FirestoreError *error) {
            listener({}, error);
        });
}

// Keeps the cloud's own Timestamp instead of the epoch milliseconds the records use, so no
// precision is lost when the value goes back into a query. A missing field, a null or a value of
// another kind gives none.
std::optional<cloud::Timestamp> timestampOf(const std::optional<cloud::Value> &value)
{
    if (!value || value->kind() != cloud::Value::Kind::Timestamp)
        return std::nullopt;
    return value->timestampValue();
}

// The field sets of users/{uid}, built outside the coroutines: GCC 12 cannot hold an initializer list in a
// coroutine frame.
const QString kSessionToken = QStringLiteral("sessionToken");

// The first contents of a profile. nickname_lower is derived from nickname ("Kim" gives "kim"),
// and profileFields derives it the same way; a write that changes one without the other would
// leave them disagreeing.
MapFieldValue signUpFields(const QString &uid, const QString &nickname)
{
    return {
        { QStringLiteral("uid"), uid },
        { QStringLiteral("nickname"), nickname },
        { QStringLiteral("nickname_lower"), nickname.toLower() },
        { QStringLiteral("profileImageUrl"), QString() },
        { QStringLiteral("statusMessage"), QString() },
        { QStringLiteral("createdAt"), FieldValue::serverTimestamp() },
        { QStringLiteral("lastLoginAt"), FieldValue::serverTimestamp() },
        { QStringLiteral("isDeleted"), false },
        { QStringLiteral("isOnline"), true },
    };
}

// The email is kept apart from signUpFields because it goes into the private account document, not
// into users/{uid}.
MapFieldValue emailFields(const QString &email)
{
    return { { QStringLiteral("email"), email } };
}

// Removes the session token from users/{uid}, while tokenFields puts it into the private account
// document. The delete marker is accepted in an update or a merging set, but not in a plain set,
// so the write using this must merge.
MapFieldValue signedInFields()
{
    return { { QStringLiteral("isOnline"), true },
             { QStringLiteral("lastLoginAt"), FieldValue::serverTimestamp() },
             { kSessionToken, FieldValue::deleteField() } };
}

MapFieldValue tokenFields(const QString &sessionToken)
{
    return { { kSessionToken, sessionToken } };
}

MapFieldValue onlineFields()
{
    return { { QStringLiteral("isOnline"), true },
             { QStringLiteral("lastLoginAt"), FieldValue::serverTimestamp() } };
}

MapFieldValue themeFields(const QString &mode)
{
    return { { QStringLiteral("themeMode"), mode } };
}

// Names all three editable profile values, so an empty string overwrites what was stored. A caller
// changing one of them must pass the current values of the others.
MapFieldValue profileFields(const QString &nickname, const QString &pictureUrl, const QString &status)
{
    return { { QStringLiteral("nickname"), nickname },
             { QStringLiteral("nickname_lower"), nickname.toLower() },
             { QStringLiteral("profileImageUrl"), pictureUrl },
             { QStringLiteral("statusMessage"), status } };
}

// Signing out stamps lastLogoutAt, while offlineFields stamps lastOfflineAt. Both turn isOnline
// off, so the two times are what tells one event from the other.
MapFieldValue signedOutFields()
{
    return { { QStringLiteral("isOnline"), false },
             { QStringLiteral("lastLogoutAt"), FieldValue::serverTimestamp() } };
}

MapFieldValue offlineFields()
{
    return { { QStringLiteral("isOnline"), false },
             { QStringLiteral("lastOfflineAt"), FieldValue::serverTimestamp() } };
}

} // namespace

bool isDocumentId(const QString &id)
{
    return cloud::isValidId(id);
}

// The guard of the write methods. It takes pointers to avoid copying the strings, so none may be
// null, and it throws at the first bad id. Called inside a coroutine, the exception is held by the
// task and surfaces when the caller awaits it.
void requireDocumentIds(std::initializer_list<const QString *> ids)
{
    for (const QString *id : ids) {
        if (!isDocumentId(*id))
            throw std::invalid_argument("Not a document id: " + id->toStdString());
    }
}

// The id is taken by value because the coroutine still needs it after the read, when a caller's
// string could be gone. None means either a bad id or a room that does not exist.
QCoro::Task<std::optional<ChatRoom>> RoomRepository::groupRoom(QString roomId) const
{
    if (!isDocumentId(roomId))
        co_return std::nullopt;
    const auto fields = co_await readDocument(m_db->doc(paths::chatRoom(roomId)));
    if (!fields)
        co_return std::nullopt;
    co_return ChatRoom::fromMap(*fields, roomId);
}

// Gives the room's fields without passing them through ChatRoom, so a caller can still tell an
// absent field from one that holds the default.
QCoro::Task<std::optional<QVariantMap>> RoomRepository::groupRoomFields(QString roomId) const
{
    if (!isDocumentId(roomId))
        co_return std::nullopt;
    co_return co_await readDocument(m_db->doc(paths::chatRoom(roomId)));
}

QCoro::Task<std::optional<DirectRoom>> RoomRepository::directRoom(QString roomId) const
{
    if (!isDocumentId(roomId))
        co_return std::nullopt;
    const auto fields = co_await readDocument(m_db->doc(paths::privateChat(roomId)));
    if (!fields)
        co_return std::nullopt;
    co_return DirectRoom::fromMap(*fields, roomId);
}

// None is returned for a missing document instead of a default RoomSettings, which leaves it to
// the caller to treat that as both switches off.
QCoro::Task<std::optional<RoomSettings>> RoomRepository::roomSettings(QString uid, QString roomId) const
{
    if (!isDocumentId(uid) || !isDocumentId(roomId))
        co_return std::nullopt;
    const auto fields = co_await readDocument(m_db->doc(paths::roomSettings(uid, roomId)));
    if (!fields)
        co_return std::nullopt;
    co_return RoomSettings::fromMap(*fields);
}

QCoro::Task<void> RoomRepository::setRoomSetting(QString uid, QString roomId, QString field, bool value) const
{
    requireDocumentIds({ &uid, &roomId });
    // The field name comes from the caller and becomes a key in the document, so anything but the
    // two switches is refused before a write is built. Passing "updatedAt", for example, throws.
    if (field != QStringLiteral("mute") && field != QStringLiteral("popupMuted"))
        throw std::invalid_argument("Not a room setting: " + field.toStdString());
    const cloud::DocumentReference ref = m_db->doc(paths::roomSettings(uid, roomId));
    const cloud::MapFieldValue fields { { field, cloud::FieldValue(value) },
                                        { QStringLiteral("updatedAt"),
                                          cloud::FieldValue::serverTimestamp() } };
    // Merging creates the document on the first switch and leaves the other switch alone later:
    // {mute: true} with popupMuted set to true becomes both true. A plain set would drop mute.
    co_await ref.set(fields, cloud::SetOptions::mergeAll());
}

QCoro::Task<void> RoomRepository::updateGroupRoomSettings(QString roomId, bool isSecret,
                                                          std::optional<qint64> maxMembers,
                                                          std::optional<QString> name) const
{
    requireDocumentIds({ &roomId });
    const cloud::DocumentReference ref = m_db->doc(paths::chatRoom(roomId));
    // The password field is removed on each settings change, whatever isSecret says, which keeps
    // the room document free of it. An update is used, so a room that does not exist makes the
    // write fail instead of being created.
    MapFieldValue fields { { QStringLiteral("isSecret"), FieldValue(isSecret) },
                           { QStringLiteral("password"), FieldValue::deleteField() },
                           { QStringLiteral("updatedAt"), FieldValue::serverTimestamp() } };
    // None leaves the stored limit as it is, while 0 is written and means no limit; the two must
    // not be mixed up. The name works alike: none keeps it, an empty string replaces it.
    if (maxMembers)
        fields.insert(QStringLiteral("maxMembers"), FieldValue(*maxMembers));
    if (name)
        fields.insert(QStringLiteral("name"), FieldValue(*name));
    co_await ref.update(fields);
}

namespace {

// The fields of the host's writes, built outside the coroutines (GCC 12 miscompiles braced field lists in
// some of them).
MapFieldValue hostFields(const QString &uid, const QString &nickname, const QString &avatarUrl)
{
    return { { QStringLiteral("hostUid"), FieldValue(uid) },
             { QStringLiteral("hostNickname"), FieldValue(nickname) },
             { QStringLiteral("hostAvatarUrl"), FieldValue(avatarUrl) } };
}

// One uid into or out of a list field; the update time with it when asked.
MapFieldValue listFields(const QString &field, const QString &uid, bool add, bool stamp)
{
    // The union and removal are applied to the stored list by the server, so two admins editing at
    // once do not overwrite each other. With ["a", "b"], adding "b" changes nothing and removing
    // "b" leaves ["a"]; removing an absent uid is harmless too.
    const cloud::Array elements { cloud::Value::string(uid) };
    MapFieldValue fields { { field,
                             add ? FieldValue::arrayUnion(elements) : FieldValue::arrayRemove(elements) } };
    if (stamp)
        fields.insert(QStringLiteral("updatedAt"), FieldValue::serverTimestamp());
    return fields;
}

// The last message is set to null instead of being deleted, so both keys stay in the document.
MapFieldValue clearedFields()
{
    return { { QStringLiteral("updatedAt"), FieldValue::serverTimestamp() },
             { QStringLiteral("lastMessage"), FieldValue(nullptr) },
             { QStringLiteral("lastMessageAt"), FieldValue(nullptr) } };
}

} // namespace

// Replaces the three host fields in one update, so readers never see the new uid beside the old
// nickname. The member and sub-admin lists are not changed here, and the new host's membership is
// not checked.
QCoro::Task<void> RoomRepository::setRoomHost(QString roomId, QString targetUid, QString nickname,
                                              QString avatarUrl) const
{
    requireDocumentIds({ &roomId, &targetUid });
    const cloud::DocumentReference ref = m_db->doc(paths::chatRoom(roomId));
    const MapFieldValue fields = hostFields(targetUid, nickname, avatarUrl);
    co_await ref.update(fields);
}

QCoro::Task<void> RoomRepository::addSubAdmin(QString roomId, QString targetUid) const
{
    requireDocumentIds({ &roomId, &targetUid });
    const cloud::DocumentReference ref = m_db->doc(paths::chatRoom(roomId));
    // The flags are add and stamp: the uid is added and updatedAt keeps its value. removeSubAdmin
    // and unban pass the opposite pair, removing the uid and stamping the time.
    const MapFieldValue fields = listFields(QStringLiteral("subAdmins"), targetUid, true, false);
    co_await ref.update(fields);
}

QCoro::Task<void> RoomRepository::removeSubAdmin(QString roomId, QString targetUid) const
{
    requireDocumentIds({ &roomId, &targetUid });
    const cloud::DocumentReference ref = m_db->doc(paths::chatRoom(roomId));
    const MapFieldValue fields = listFields(QStringLiteral("subAdmins"), targetUid, false, true);
    co_await ref.update(fields);
}

// Takes the uid off the ban list and does no more: the user is not put back among the members.
QCoro::Task<void> RoomRepository::unban(QString roomId, QString targetUid) const
{
    requireDocumentIds({ &roomId, &targetUid });
    const cloud::DocumentReference ref = m_db->doc(paths::chatRoom(roomId));
    const MapFieldValue fields = listFields(QStringLiteral("bannedUsers"), targetUid, false, true);
    co_await ref.update(fields);
}

// Resets the room's last-message summary. The message documents live in a collection of their own
// and are not touched by this write.
QCoro::Task<void> RoomRepository::markCleared(QString roomId) const
{
    requireDocumentIds({ &roomId });
    const cloud::DocumentReference ref = m_db->doc(paths::chatRoom(roomId));
    const MapFieldValue fields = clearedFields();
    co_await ref.update(fields);
}

namespace {

// Pairs each document's id with its fields, since the id is not part of the fields and would
// otherwise be lost. The query is taken by value to stay alive across the wait.
QCoro::Task<RoomRepository::Documents> documentsOf(cloud::QueryReference query)
{
    const cloud::QuerySnapshot snapshot = co_await query.get();
    RoomRepository::Documents out;
    for (const cloud::DocumentSnapshot &doc : snapshot.docs())
        out.append({ doc.id(), plainMap(doc.data()) });
    co_return out;
}
} // namespace

// Matches rooms whose members list contains the uid. No order is asked for, so when the limit cuts
// the result short, the rooms returned are not the newest or the lowest numbered by any rule set
// here.
QCoro::Task<RoomRepository::Documents> RoomRepository::groupRoomsOf(QString uid, int limit) const
{
    if (!isDocumentId(uid))
        co_return Documents {};
    co_return co_await documentsOf(
        m_db->collection(paths::chatRooms())
            .where(QStringLiteral("members"), QStringLiteral("array-contains"), FieldValue(uid))
            .limit(limit));
}

QCoro::Task<RoomRepository::Documents> RoomRepository::directRoomsOf(QString uid) const
{
    if (!isDocumentId(uid))
        co_return Documents {};
    co_return co_await documentsOf(
        m_db->collection(paths::privateChats())
            .where(QStringLiteral("users"), QStringLiteral("array-contains"), FieldValue(uid)));
}

cloud::ListenerRegistration RoomRepository::listenDirectRoomsOf(const QString &uid,
                                                                LiveList<DirectRoom> listener) const
{
    if (!isDocumentId(uid))
        return refusedList(std::move(listener));
    return listenList(m_db->collection(paths::privateChats())
                          .where(QStringLiteral("users"), QStringLiteral("array-contains"), FieldValue(uid)),
                      std::move(listener), [](const QVariantMap &fields, const QString &id) {
                          return DirectRoom::fromMap(fields, id);
                      });
}

// Ordering by roomNo also filters: Firestore leaves out documents that lack the ordering field, so
// a room stored without a roomNo never reaches this list.
cloud::ListenerRegistration RoomRepository::listenGroupRooms(LiveList<ChatRoom> listener) const
{
    return listenList(
        m_db->collection(paths::chatRooms()).orderBy(QStringLiteral("roomNo")), std::move(listener),
        [](const QVariantMap &fields, const QString &id) { return ChatRoom::fromMap(fields, id); });
}

// Hands over the query snapshots themselves, not ChatMessage records, so the caller converts the
// documents. Messages come oldest first, and one stored without createdAt is left out by the
// ordering.
cloud::ListenerRegistration RoomRepository::listenMessages(const QString &roomId,
                                                           cloud::QueryListener listener) const
{
    if (!isDocumentId(roomId))
        return refusedId<cloud::QuerySnapshot>(std::move(listener));
    return m_db->collection(paths::messages(roomId))
        .orderBy(QStringLiteral("createdAt"))
        .addSnapshotListener(std::move(listener));
}

cloud::ListenerRegistration RoomRepository::listenRoomSettings(const QString &uid, const QString &roomId,
                                                               LiveRecord<RoomSettings> listener) const
{
    auto deliver = [listener = std::move(listener)](const cloud::DocumentSnapshot &doc,
                                                    const cloud::FirestoreError *error) {
        // The error is passed along in both cases: non-null when the listen failed, null when the
        // document simply does not exist. The receiver needs it to tell "no settings yet" from
        // "unknown".
        if (error || !doc.exists())
            listener(std::nullopt, error);
        else
            listener(RoomSettings::fromMap(plainMap(doc.data())), nullptr);
    };
    // The callback is built before the ids are checked so that a refusal and a real listen report
    // through the same path.
    if (!isDocumentId(uid) || !isDocumentId(roomId))
        return refusedId<cloud::DocumentSnapshot>(std::move(deliver));
    return m_db->doc(paths::roomSettings(uid, roomId)).addSnapshotListener(std::move(deliver));
}

cloud::ListenerRegistration RoomRepository::listenRoomSettingsOf(const QString &uid,
                                                                 LiveRoomSettings listener) const
{
    auto deliver = [listener = std::move(listener)](const cloud::QuerySnapshot &snapshot,
                                                    const cloud::FirestoreError *error) {
        if (error) {
            // A failure is reported with the from-cache flag set, so the empty map is not taken
            // for the server's word that no room has settings.
            listener({}, true, error);
            return;
        }
        // The document id is the room id, hence the key. The map is rebuilt for each snapshot, so
        // a room missing from it has no settings document in that snapshot.
        QHash<QString, RoomSettings> rooms;
        for (const cloud::DocumentSnapshot &doc : snapshot.docs())
            rooms.insert(doc.id(), RoomSettings::fromMap(plainMap(doc.data())));
        listener(rooms, snapshot.metadata().fromCache, nullptr);
    };
    if (!isDocumentId(uid))
        return refusedId<cloud::QuerySnapshot>(std::move(deliver));
    return m_db->collection(paths::roomSettingsOf(uid)).addSnapshotListener(std::move(deliver));
}

QCoro::Task<std::optional<UserProfile>> UserRepository::profile(QString uid) const
{
    if (!isDocumentId(uid))
        co_return std::nullopt;
    const auto fields = co_await readDocument(m_db->doc(paths::user(uid)));
    if (!fields)
        co_return std::nullopt;
    co_return UserProfile::fromMap(*fields, uid);
}

QCoro::Task<std::optional<QVariantMap>> UserRepository::fields(QString uid) const
{
    if (!isDocumentId(uid))
        co_return std::nullopt;
    co_return co_await readDocument(m_db->doc(paths::user(uid)));
}

// Asks the server and does not fall back to the local cache, so an old cached login time is not
// returned. Without a connection the read fails instead.
QCoro::Task<std::optional<cloud::Timestamp>> UserRepository::serverLastLoginAt(QString uid) const
{
    if (!isDocumentId(uid))
        co_return std::nullopt;
    const cloud::DocumentReference ref = m_db->doc(paths::user(uid));
    const cloud::DocumentSnapshot user = co_await ref.get(cloud::Source::Server);
    co_return timestampOf(user.get(QStringLiteral("lastLoginAt")));
}

QCoro::Task<UserRepository::Page> UserRepository::usersByNickname(std::optional<QString> afterUid,
                                                                  int limit) const
{
    Page page;
    // Without this check a limit of 0 would give an empty page whose size equals the limit, and
    // hasMore would come out true.
    if (limit <= 0)
        co_return page;
    cloud::Firestore *db = m_db;
    cloud::QueryReference query
        = db->collection(paths::users()).orderBy(QStringLiteral("nickname")).limit(limit);
    // A cursor that is not a valid id, or whose user no longer exists, is ignored, and the page
    // then starts from the first nickname.
    if (afterUid && isDocumentId(*afterUid)) {
        const cloud::DocumentReference cursorRef = db->doc(paths::user(*afterUid));
        const cloud::DocumentSnapshot cursor = co_await cursorRef.get();
        // The whole snapshot serves as the cursor, not just the nickname. Firestore then breaks
        // ties by document id, so users sharing a nickname across a page border are neither
        // skipped nor repeated.
        if (cursor.exists())
            query = query.startAfter(cursor);
    }
    const cloud::QuerySnapshot snapshot = co_await query.get();
    for (const cloud::DocumentSnapshot &doc : snapshot.docs())
        page.users << UserProfile::fromMap(plainMap(doc.data()), doc.id());
    // A full page is taken as a sign of more. With 40 users and a limit of 20, the second page
    // still says true, and the third comes back empty with false.
    page.hasMore = page.users.size() == limit;
    co_return page;
}

QCoro::Task<QList<FavoriteIndexEntry>> UserRepository::favoriteIndex(QString uid) const
{
    QList<FavoriteIndexEntry> out;
    if (!isDocumentId(uid))
        co_return out;
    const cloud::QuerySnapshot snapshot = co_await m_db->collection(paths::favoriteFriendIndex(uid)).get();
    for (const cloud::DocumentSnapshot &doc : snapshot.docs())
        out << FavoriteIndexEntry::fromMap(plainMap(doc.data()), doc.id());
    co_return out;
}

cloud::ListenerRegistration UserRepository::listenUsersWithFriend(const QString &uid,
                                                                  LiveList<UserProfile> listener) const
{
    if (!isDocumentId(uid))
        return refusedList(std::move(listener));
    return listenList(
        m_db->collection(paths::users())
            .where(QStringLiteral("friends"), QStringLiteral("array-contains"), FieldValue(uid)),
        std::move(listener),
        [](const QVariantMap &fields, const QString &id) { return UserProfile::fromMap(fields, id); });
}

cloud::ListenerRegistration UserRepository::listenFavoriteIndex(const QString &uid,
                                                                LiveList<FavoriteIndexEntry> listener) const
{
    if (!isDocumentId(uid))
        return refusedList(std::move(listener));
    return listenList(
        m_db->collection(paths::favoriteFriendIndex(uid)), std::move(listener),
        [](const QVariantMap &fields, const QString &id) { return FavoriteIndexEntry::fromMap(fields, id); });
}

// Groups arrive in ascending "order". As that field is also the sort key, a group stored without
// it does not appear in the list.
cloud::ListenerRegistration UserRepository::listenFriendGroups(const QString &uid,
                                                               LiveList<FriendGroup> listener) const
{
    if (!isDocumentId(uid))
        return refusedList(std::move(listener));
    return listenList(
        m_db->collection(paths::friendGroups(uid)).orderBy(QStringLiteral("order")), std::move(listener),
        [](const QVariantMap &fields, const QString &id) { return FriendGroup::fromMap(fields, id); });
}

QCoro::Task<QStringList> UserRepository::groupMembers(QString uid, QString groupId) const
{
    if (!isDocumentId(uid) || !isDocumentId(groupId))
        co_return QStringList {};
    // Each member is a document named by the friend's uid, so the ids alone are the answer and the
    // fields are not read.
    const cloud::CollectionReference members = m_db->collection(paths::friendGroupMembers(uid, groupId));
    const cloud::QuerySnapshot snapshot = co_await members.get();
    QStringList ids;
    for (const cloud::DocumentSnapshot &doc : snapshot.docs())
        ids << doc.id();
    co_return ids;
}

// The batch writes the profile and the private account together or not at all, so neither can
// exist alone after a failure. These sets do not merge: run for an existing user, they would
// replace both documents, including fields not named here.
QCoro::Task<> UserRepository::createOnSignUp(QString uid, QString email, QString nickname) const
{
    requireDocumentIds({ &uid });
    cloud::WriteBatch batch = m_db->batch();
    batch.set(m_db->doc(paths::user(uid)), signUpFields(uid, nickname));
    batch.set(m_db->doc(paths::privateAccount(uid)), emailFields(email));
    co_await batch.commit();
}

QCoro::Task<> UserRepository::markSignedIn(QString uid, QString sessionToken) const
{
    requireDocumentIds({ &uid });
    cloud::WriteBatch batch = m_db->batch();
    // Both sets merge, which keeps the rest of the profile and the email beside the token. One
    // batch means the token leaves users/{uid} at the same moment the new one is stored in the
    // private account.
    batch.set(m_db->doc(paths::user(uid)), signedInFields(), cloud::SetOptions::mergeAll());
    batch.set(m_db->doc(paths::privateAccount(uid)), tokenFields(sessionToken),
              cloud::SetOptions::mergeAll());
    co_await batch.commit();
}

// Refreshes the online flag and login time without touching a session token, unlike markSignedIn.
// The merging set creates the document if it is missing.
QCoro::Task<> UserRepository::markOnline(QString uid) const
{
    requireDocumentIds({ &uid });
    const cloud::DocumentReference ref = m_db->doc(paths::user(uid));
    co_await ref.set(onlineFields(), cloud::SetOptions::mergeAll());
}

// The mode is stored as given; UserProfile reads a value other than "light" or "dark" as "system".
QCoro::Task<> UserRepository::saveThemeMode(QString uid, QString mode) const
{
    requireDocumentIds({ &uid });
    const cloud::DocumentReference ref = m_db->doc(paths::user(uid));
    co_await ref.update(themeFields(mode));
}

QCoro::Task<> UserRepository::updateProfile(QString uid, QString nickname, QString profileImageUrl,
                                            QString statusMessage) const
{
    requireDocumentIds({ &uid });
    const cloud::DocumentReference ref = m_db->doc(paths::user(uid));
    co_await ref.update(profileFields(nickname, profileImageUrl, statusMessage));
}

QCoro::Task<> UserRepository::markSignedOut(QString uid) const
{
    requireDocumentIds({ &uid });
    const cloud::DocumentReference ref = m_db->doc(paths::user(uid));
    // An update needs an existing document, so signing out cannot leave behind a profile holding
    // nothing but a flag and a time. markOffline merges instead and succeeds either way.
    co_await ref.update(signedOutFields());
}

QCoro::Task<> UserRepository::markOffline(QString uid) const
{
    requireDocumentIds({ &uid });
    const cloud::DocumentReference ref = m_db->doc(paths::user(uid));
    co_await ref.set(offlineFields(), cloud::SetOptions::mergeAll());
}

QCoro::Task<std::optional<NoteDocument>> NoteRepository::sentNote(QString noteId) const
{
    if (!isDocumentId(noteId))
        co_return std::nullopt;
    const auto fields = co_await readDocument(m_db->doc(paths::sentNote(noteId)));
    if (!fields)
        co_return std::nullopt;
    // The path is passed along because the fields do not contain it, and it tells the sender's
    // copy from the receiver's, which has the same id.
    co_return NoteDocument::fromMap(*fields, noteId, paths::sentNote(noteId));
}

// Deletes both copies in one batch, so a note cannot vanish for one side only because a write
// failed halfway. Deleting a document that is already gone counts as success in Firestore, so
// toUid must be the note's real receiver: with another uid the sender's copy goes and the
// receiver's stays.
QCoro::Task<void> NoteRepository::recall(QString noteId, QString toUid) const
{
    requireDocumentIds({ &noteId, &toUid });
    cloud::WriteBatch batch = m_db->batch();
    batch.remove(m_db->doc(paths::sentNote(noteId)));
    batch.remove(m_db->doc(paths::note(toUid, noteId)));
    co_await batch.commit();
}

cloud::ListenerRegistration NoteRepository::listenReceived(const QString &uid,
                                                           LiveList<NoteDocument> listener) const
{
    if (!isDocumentId(uid))
        return refusedList(std::move(listener));
    // Newest first. The callback keeps its own copy of uid, since it needs it to build each note's
    // path long after the caller's string may be gone.
    return listenList(m_db->collection(paths::notes(uid)).orderBy(QStringLiteral("createdAt"), true),
                      std::move(listener), [uid](const QVariantMap &fields, const QString &id) {
                          return NoteDocument::fromMap(fields, id, paths::note(uid, id));
                      });
}

cloud::ListenerRegistration NoteRepository::listenSent(const QString &uid,
                                                       LiveList<NoteDocument> listener) const
{
    if (!isDocumentId(uid))
        return refusedList(std::move(listener));
    // Filtering on one field while sorting on another needs a composite index in Firestore;
    // changing either field here needs a matching index.
    return listenList(m_db->collection(paths::sentNotes())
                          .where(QStringLiteral("fromUid"), QStringLiteral("=="), FieldValue(uid))
                          .orderBy(QStringLiteral("createdAt"), true),
                      std::move(listener), [](const QVariantMap &fields, const QString &id) {
                          return NoteDocument::fromMap(fields, id, paths::sentNote(id));
                      });
}

// Descending order with a limit of 1 fetches just the latest note. None stands for an empty
// mailbox, a bad uid or a createdAt that is not a timestamp.
QCoro::Task<std::optional<cloud::Timestamp>> NoteRepository::newestReceivedAt(QString uid) const
{
    if (!isDocumentId(uid))
        co_return std::nullopt;
    const cloud::QueryReference query
        = m_db->collection(paths::notes(uid)).orderBy(QStringLiteral("createdAt"), true).limit(1);
    const cloud::QuerySnapshot newest = co_await query.get(cloud::Source::Server);
    if (newest.empty())
        co_return std::nullopt;
    co_return timestampOf(newest.docs().first().get(QStringLiteral("createdAt")));
}

// Follows notes newer than a given moment, such as the one newestReceivedAt returns. With none
// there is no lower bound, so the first snapshot brings the whole mailbox.
cloud::ListenerRegistration NoteRepository::listenReceivedAfter(const QString &uid,
                                                                std::optional<cloud::Timestamp> after,
                                                                cloud::QueryListener listener) const
{
    if (!isDocumentId(uid))
        return refusedId<cloud::QuerySnapshot>(std::move(listener));
    cloud::QueryReference query = m_db->collection(paths::notes(uid));
    // The comparison is strict, so the note that supplied the time is not reported again. That
    // relies on full precision: a note from 5.0007 s cut to 5.000 s would count as later than
    // itself and come back.
    if (after)
        query = query.where(QStringLiteral("createdAt"), QStringLiteral(">"), FieldValue(*after));
    return query.orderBy(QStringLiteral("createdAt")).addSnapshotListener(std::move(listener));
}

} // namespace quillmere::app::data
