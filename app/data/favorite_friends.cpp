/*
 * Keeps a user's friend groups in Firestore: group documents, a membership document per friend in
 * a group, and an index entry per friend that repeats the group's id and name. Placing or removing
 * a friend changes memberships and index in one batch, so both change or neither does. Ids are
 * checked before a path is built from them; the listeners answer a bad id through refusedId and
 * their normal callback. Snapshots are turned into plain maps and then into the types handed to
 * callers.
 */
#include "app/data/favorite_friends.h"

#include "app/data/fields.h"
#include "app/data/listeners.h"
#include "app/data/paths.h"
#include "app/data/repositories.h"
#include "cloud/firestore/firestore.h"

#include <algorithm>

namespace quillmere::app::data {

namespace {

using cloud::FieldValue;
using cloud::MapFieldValue;

const QString kGroupId = QStringLiteral("groupId");
const QString kGroupName = QStringLiteral("groupName");
const QString kUpdatedAt = QStringLiteral("updatedAt");
const QString kName = QStringLiteral("name");
const QString kOrder = QStringLiteral("order");

// The field sets, built outside the coroutines: GCC 12 cannot hold an initializer list in a coroutine
// frame.
MapFieldValue membershipFields(const QString &friendUid, bool withUid)
{
    // The server fills in the time when the write is applied, so the clock of this machine does
    // not matter.
    MapFieldValue fields { { QStringLiteral("addedAt"), FieldValue::serverTimestamp() } };
    if (withUid)
        fields.insert(QStringLiteral("uid"), friendUid);
    return fields;
}

MapFieldValue indexFields(const QString &groupId, const QString &groupName)
{
    return { { kGroupId, groupId },
             { kGroupName, groupName },
             { kUpdatedAt, FieldValue::serverTimestamp() } };
}

// The id stays as an explicit null while the name field is dropped. Firestore accepts
// deleteField() only in an update or a merging set, so these fields must not go into a plain
// set().
MapFieldValue clearedIndexFields()
{
    return { { kGroupId, FieldValue(cloud::Value::null()) },
             { kGroupName, FieldValue::deleteField() },
             { kUpdatedAt, FieldValue::serverTimestamp() } };
}

MapFieldValue newGroupFields(const QString &name, qint64 order)
{
    return { { kName, name },
             { kOrder, order },
             { QStringLiteral("createdAt"), FieldValue::serverTimestamp() } };
}

MapFieldValue orderFields(qint64 order)
{
    return { { kOrder, order } };
}

MapFieldValue nameFields(const QString &name)
{
    return { { kName, name } };
}

} // namespace

// A missing id and the literal "ungrouped" both mean that the friend is in no group.
std::optional<QString> indexedGroupOf(const QVariantMap &fields)
{
    const QString id = textField(fields, kGroupId);
    if (id.isEmpty() || id == QStringLiteral("ungrouped"))
        return std::nullopt;
    return id;
}

// `newIndex` is a gap in the list as it was before the move, so it may equal the size, meaning the
// end. Indexes out of range return the list unchanged.
QStringList reorderedIds(const QStringList &ids, int oldIndex, int newIndex)
{
    if (oldIndex < 0 || oldIndex >= ids.size() || newIndex < 0 || newIndex > ids.size())
        return ids;
    QStringList out = ids;
    const QString moved = out.takeAt(oldIndex);
    // Taking the entry out shifts the later ones left by one, hence the correction. With [a, b, c,
    // d], moving 0 to 3 inserts at 2 and gives [b, c, a, d]; moving 3 to 1 needs no correction and
    // gives [a, d, b, c].
    out.insert(newIndex > oldIndex ? newIndex - 1 : newIndex, moved);
    return out;
}

// One past the highest order, so gaps are not refilled: {0, 2, 5} gives 6.
qint64 nextGroupOrder(const QList<qint64> &orders)
{
    if (orders.isEmpty())
        return 0;
    return *std::max_element(orders.cbegin(), orders.cend()) + 1;
}

// Puts the friend into one group by deleting the membership in every group found and then setting
// the target one. Deleting a document that does not exist is no error in Firestore, so memberships
// are not looked up first. The strings are taken by value because the coroutine frame must own
// them across its suspensions.
QCoro::Task<> FavoriteFriendService::placeFriend(QString myUid, QString friendUid, QString groupId,
                                                 QString groupName, bool withUid) const
{
    requireDocumentIds({ &myUid, &friendUid, &groupId });
    // Copied into the frame, so the steps after the co_await do not reach through `this`.
    cloud::Firestore *db = m_db;
    const cloud::QuerySnapshot groups = co_await db->collection(paths::friendGroups(myUid)).get();
    cloud::WriteBatch batch = db->batch();
    for (const cloud::DocumentSnapshot &group : groups.docs())
        batch.remove(db->doc(paths::friendGroupMember(myUid, group.id(), friendUid)));
    // The batch applies in order: the target membership outlives its delete above.
    batch.set(db->doc(paths::friendGroupMember(myUid, groupId, friendUid)),
              membershipFields(friendUid, withUid));
    const cloud::DocumentReference index = db->doc(paths::favoriteFriendIndexEntry(myUid, friendUid));
    // The merging form keeps other fields the index entry has; the plain set replaces the whole
    // entry.
    if (withUid)
        batch.set(index, indexFields(groupId, groupName), cloud::SetOptions::mergeAll());
    else
        batch.set(index, indexFields(groupId, groupName));
    co_await batch.commit();
}

// Takes the friend's id first, while placeFriend takes the user's first. Both are QStrings, so a
// swap would compile unnoticed. The membership is written without a "uid" field and the index
// entry is replaced.
QCoro::Task<> FavoriteFriendService::moveFriendToGroup(QString friendUid, QString myUid, QString groupId,
                                                       QString groupName) const
{
    return placeFriend(std::move(myUid), std::move(friendUid), std::move(groupId), std::move(groupName),
                       false);
}

// Differs from a move in its writes: the membership also stores the friend's uid, and the index
// entry is merged.
QCoro::Task<> FavoriteFriendService::addFriendToGroup(QString myUid, QString friendUid, QString groupId,
                                                      QString groupName) const
{
    return placeFriend(std::move(myUid), std::move(friendUid), std::move(groupId), std::move(groupName),
                       true);
}

// Deletes just the memberships that exist, reading them one after another, so the number of reads
// grows with the number of groups. The index entry is cleared even when the friend was in none.
QCoro::Task<> FavoriteFriendService::removeFriendFromGroups(QString myUid, QString friendUid) const
{
    requireDocumentIds({ &myUid, &friendUid });
    cloud::Firestore *db = m_db;
    const cloud::QuerySnapshot groups = co_await db->collection(paths::friendGroups(myUid)).get();
    cloud::WriteBatch batch = db->batch();
    for (const cloud::DocumentSnapshot &group : groups.docs()) {
        const cloud::DocumentReference member
            = db->doc(paths::friendGroupMember(myUid, group.id(), friendUid));
        const cloud::DocumentSnapshot snapshot = co_await member.get();
        if (snapshot.exists())
            batch.remove(member);
    }
    // A merging set also works when the friend has no index entry yet, where an update would fail.
    batch.set(db->doc(paths::favoriteFriendIndexEntry(myUid, friendUid)), clearedIndexFields(),
              cloud::SetOptions::mergeAll());
    co_await batch.commit();
}

// Looks for the exact name as passed, case included and untrimmed; one hit is enough to answer.
// createGroup trims its text before a similar query.
QCoro::Task<bool> FavoriteFriendService::hasGroupNamed(QString myUid, QString name) const
{
    requireDocumentIds({ &myUid });
    const cloud::QuerySnapshot hit = co_await m_db->collection(paths::friendGroups(myUid))
                                         .where(kName, QStringLiteral("=="), FieldValue(name))
                                         .limit(1)
                                         .get();
    co_return !hit.empty();
}

// Blank text and a name already in use end with their own result before anything is written.
QCoro::Task<FavoriteFriendService::CreateResult> FavoriteFriendService::createGroup(QString myUid,
                                                                                    QString text) const
{
    requireDocumentIds({ &myUid });
    const QString name = text.trimmed();
    if (name.isEmpty())
        co_return CreateResult::Empty;
    cloud::Firestore *db = m_db;
    const cloud::CollectionReference groups = db->collection(paths::friendGroups(myUid));
    const cloud::QuerySnapshot same
        = co_await groups.where(kName, QStringLiteral("=="), FieldValue(name)).limit(1).get();
    if (!same.empty())
        co_return CreateResult::Duplicate;
    // One group, the last by order, is enough to number the new one: 4 gives 5, and no result
    // gives 0. Firestore leaves documents without the sorted field out of such a query.
    const cloud::QuerySnapshot last = co_await groups.orderBy(kOrder, true).limit(1).get();
    QList<qint64> orders;
    if (!last.empty())
        orders << integerField(plainMap(last.docs().first().data()), kOrder);
    co_await groups.add(newGroupFields(name, nextGroupOrder(orders)));
    co_return CreateResult::Created;
}

// Sends nothing when the trimmed text is empty or equals the old name, so " Work " for "Work" is
// no change. The update touches the name field alone and fails if the group document is gone.
QCoro::Task<> FavoriteFriendService::renameGroup(QString myUid, QString groupId, QString oldName,
                                                 QString text) const
{
    requireDocumentIds({ &myUid, &groupId });
    const QString name = text.trimmed();
    if (name.isEmpty() || name == oldName)
        co_return;
    co_await m_db->doc(paths::friendGroup(myUid, groupId)).update(nameFields(name));
}

// Renumbers all the given groups from 0, not just the moved one, which also closes gaps in the
// numbering. For [a, b, c], moving 2 to 0 writes c = 0, a = 1, b = 2. The caller has to pass the
// ids in their current order, as both indexes refer to that list.
QCoro::Task<> FavoriteFriendService::reorderGroups(QString myUid, QStringList groupIds, int oldIndex,
                                                   int newIndex) const
{
    requireDocumentIds({ &myUid });
    for (const QString &id : std::as_const(groupIds))
        requireDocumentIds({ &id });
    const QStringList sequence = reorderedIds(groupIds, oldIndex, newIndex);
    cloud::WriteBatch batch = m_db->batch();
    for (qsizetype i = 0; i < sequence.size(); ++i)
        batch.update(m_db->doc(paths::friendGroup(myUid, sequence.at(i))), orderFields(qint64(i)));
    // One missing group document makes the whole batch fail, so a partly renumbered list is not
    // stored.
    co_await batch.commit();
}

QCoro::Task<> FavoriteFriendService::deleteGroup(QString groupId, QString myUid) const
{
    requireDocumentIds({ &myUid, &groupId });
    cloud::Firestore *db = m_db;
    cloud::WriteBatch batch = db->batch();
    // This is just queued; nothing is sent before the commit, so the group goes together with the
    // index entries that name it.
    batch.remove(db->doc(paths::friendGroup(myUid, groupId)));
    const cloud::QuerySnapshot named = co_await db->collection(paths::favoriteFriendIndex(myUid))
                                           .where(kGroupId, QStringLiteral("=="), FieldValue(groupId))
                                           .get();
    // An update fits here because the query has just returned these entries; their other fields
    // stay.
    for (const cloud::DocumentSnapshot &entry : named.docs())
        batch.update(entry.reference(), clearedIndexFields());
    co_await batch.commit();
}

// Reads once and without sorting by "order", so callers that show the groups in sequence must sort
// them or use listenGroups.
QCoro::Task<QList<FriendGroup>> FavoriteFriendService::groups(QString myUid) const
{
    requireDocumentIds({ &myUid });
    const cloud::QuerySnapshot snapshot = co_await m_db->collection(paths::friendGroups(myUid)).get();
    QList<FriendGroup> out;
    for (const cloud::DocumentSnapshot &doc : snapshot.docs())
        out << FriendGroup::fromMap(plainMap(doc.data()), doc.id());
    co_return out;
}

// A membership's document id is the friend's uid, so entries stored with and without a "uid" field
// count alike.
QCoro::Task<QStringList> FavoriteFriendService::members(QString myUid, QString groupId) const
{
    requireDocumentIds({ &myUid, &groupId });
    const cloud::QuerySnapshot snapshot
        = co_await m_db->collection(paths::friendGroupMembers(myUid, groupId)).get();
    QStringList ids;
    for (const cloud::DocumentSnapshot &doc : snapshot.docs())
        ids << doc.id();
    co_return ids;
}

// Delivers the full list, sorted by "order", on each snapshot. The error pointer is null on
// success; with an error the list is empty, so callers must check the pointer before taking it as
// "no groups".
cloud::ListenerRegistration FavoriteFriendService::listenGroups(
    const QString &myUid,
    std::function<void(const QList<FriendGroup> &, const cloud::FirestoreError *)> listener) const
{
    if (!isDocumentId(myUid))
        return refusedId<cloud::QuerySnapshot>(
            [listener](const cloud::QuerySnapshot &, const cloud::FirestoreError *e) { listener({}, e); });
    return m_db->collection(paths::friendGroups(myUid))
        .orderBy(kOrder)
        .addSnapshotListener([listener](const cloud::QuerySnapshot &s, const cloud::FirestoreError *e) {
            if (e) {
                listener({}, e);
                return;
            }
            QList<FriendGroup> groups;
            groups.reserve(s.size());
            for (const cloud::DocumentSnapshot &doc : s.docs())
                groups << FriendGroup::fromMap(plainMap(doc.data()), doc.id());
            listener(groups, nullptr);
        });
}

// Maps the friend's uid, which is the index entry's document id, to the group id. An entry without
// a group stays in the map with an empty value, which differs from a friend who has no entry.
cloud::ListenerRegistration FavoriteFriendService::listenGroupMap(
    const QString &myUid, std::function<void(const GroupMap &, const cloud::FirestoreError *)> listener) const
{
    if (!isDocumentId(myUid))
        return refusedId<cloud::QuerySnapshot>(
            [listener](const cloud::QuerySnapshot &, const cloud::FirestoreError *e) { listener({}, e); });
    return m_db->collection(paths::favoriteFriendIndex(myUid))
        .addSnapshotListener([listener](const cloud::QuerySnapshot &s, const cloud::FirestoreError *e) {
            if (e) {
                listener({}, e);
                return;
            }
            GroupMap map;
            map.reserve(s.size());
            for (const cloud::DocumentSnapshot &doc : s.docs())
                map.insert(doc.id(), indexedGroupOf(plainMap(doc.data())));
            listener(map, nullptr);
        });
}

// Reduces the marker document to whether it exists; an error and a refused id also arrive as
// false.
cloud::ListenerRegistration
FavoriteFriendService::listenFavoriteMarker(const QString &myUid, const QString &friendUid,
                                            std::function<void(bool)> listener) const
{
    // One callback serves the refused and the real listener. It is moved on either path, which
    // works because the first one returns.
    auto deliver = [listener = std::move(listener)](const cloud::DocumentSnapshot &doc,
                                                    const cloud::FirestoreError *error) {
        listener(!error && doc.exists());
    };
    if (!isDocumentId(myUid) || !isDocumentId(friendUid))
        return refusedId<cloud::DocumentSnapshot>(std::move(deliver));
    return m_db->doc(paths::favoriteFriend(myUid, friendUid)).addSnapshotListener(std::move(deliver));
}

cloud::ListenerRegistration FavoriteFriendService::listenIndexEntry(
    const QString &myUid, const QString &friendUid,
    std::function<void(const std::optional<FavoriteIndexEntry> &)> listener) const
{
    // `friendUid` is captured by copy, since the reference parameter may be gone when a snapshot
    // arrives.
    auto deliver = [listener = std::move(listener), friendUid](const cloud::DocumentSnapshot &doc,
                                                               const cloud::FirestoreError *error) {
        // An error and a missing entry look the same to the listener, which gets nothing in both
        // cases.
        if (error || !doc.exists()) {
            listener(std::nullopt);
            return;
        }
        FavoriteIndexEntry entry = FavoriteIndexEntry::fromMap(plainMap(doc.data()), friendUid);
        // The friend is the one of the document's id, whatever a field says.
        entry.friendUid = friendUid;
        listener(entry);
    };
    if (!isDocumentId(myUid) || !isDocumentId(friendUid))
        return refusedId<cloud::DocumentSnapshot>(std::move(deliver));
    return m_db->doc(paths::favoriteFriendIndexEntry(myUid, friendUid))
        .addSnapshotListener(std::move(deliver));
}

// Unlike the other coroutines here, answers a bad id with nothing, the same as for a group that
// does not exist.
QCoro::Task<std::optional<QString>> FavoriteFriendService::groupName(QString myUid, QString groupId) const
{
    if (!isDocumentId(myUid) || !isDocumentId(groupId))
        co_return std::nullopt;
    const cloud::DocumentReference ref = m_db->doc(paths::friendGroup(myUid, groupId));
    const cloud::DocumentSnapshot snapshot = co_await ref.get();
    if (!snapshot.exists())
        co_return std::nullopt;
    co_return FriendGroup::fromMap(plainMap(snapshot.data()), groupId).name;
}

// Like listenGroups but sorted by creation time, which reorderGroups does not touch, so moving a
// group leaves its place here unchanged. Groups without a "createdAt" field are left out by the
// sorted query.
cloud::ListenerRegistration FavoriteFriendService::listenGroupsByCreation(
    const QString &myUid,
    std::function<void(const QList<FriendGroup> &, const cloud::FirestoreError *)> listener) const
{
    if (!isDocumentId(myUid))
        return refusedId<cloud::QuerySnapshot>(
            [listener](const cloud::QuerySnapshot &, const cloud::FirestoreError *e) { listener({}, e); });
    return m_db->collection(paths::friendGroups(myUid))
        .orderBy(QStringLiteral("createdAt"))
        .addSnapshotListener([listener](const cloud::QuerySnapshot &s, const cloud::FirestoreError *e) {
            if (e) {
                listener({}, e);
                return;
            }
            QList<FriendGroup> groups;
            groups.reserve(s.size());
            for (const cloud::DocumentSnapshot &doc : s.docs())
                groups << FriendGroup::fromMap(plainMap(doc.data()), doc.id());
            listener(groups, nullptr);
        });
}

} // namespace quillmere::app::data
