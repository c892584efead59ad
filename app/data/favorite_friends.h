#pragma once

#include "app/data/records.h"
#include "cloud/firestore/references.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace quillmere::cloud {
class Firestore;
class FirestoreError;
} // namespace quillmere::cloud

// The signed-in user's favourite groups: users/{me}/friendGroups/{groupId} with their members, and the
// index users/{me}/favoriteFriendIndex/{friendUid} that says which group shows a friend. The friends tab
// and the friend's profile write them only through here. A friend's id is always the document id.
namespace quillmere::app::data {

// Where the index puts each friend: friend id (the document id) → group id; none for no group (missing,
// null, empty or "ungrouped"). A friend without an index document has no entry.
using GroupMap = QHash<QString, std::optional<QString>>;
// The group id an index document's fields name, as GroupMap holds it.
std::optional<QString> indexedGroupOf(const QVariantMap &fields);

// The sequence of ids after moving the one at oldIndex to newIndex, where newIndex counts positions
// before the moved item is taken out (as a reorderable list reports a drop); out of range: unchanged.
QStringList reorderedIds(const QStringList &ids, int oldIndex, int newIndex);

// The next group's order: the highest existing order + 1, or 0 without groups.
qint64 nextGroupOrder(const QList<qint64> &orders);

class FavoriteFriendService {
public:
    explicit FavoriteFriendService(cloud::Firestore &db)
        : m_db(&db)
    {
    }

    enum class CreateResult { Created, Duplicate, Empty };

    // Puts the friend into exactly this group, in one batch: the friend's membership in every group of
    // myUid removed, then members/{friendUid} = {addedAt} in the target group and the index replaced by
    // {groupId, groupName, updatedAt}.
    QCoro::Task<> moveFriendToGroup(QString friendUid, QString myUid, QString groupId,
                                    QString groupName) const;
    // The group choice sheet's add: like the move, in one batch, with the membership {uid, addedAt} and the
    // index merged, so the friend ends in exactly the group the tab shows them in.
    QCoro::Task<> addFriendToGroup(QString myUid, QString friendUid, QString groupId,
                                   QString groupName) const;
    // Takes the friend out of every group: deletes the memberships that exist and merges {groupId: null,
    // updatedAt} into the index with groupName removed, in one batch.
    QCoro::Task<> removeFriendFromGroups(QString myUid, QString friendUid) const;
    // A new group named text trimmed: nothing for an empty name, nothing when a group has exactly that
    // name, otherwise {name, order: next order, createdAt}.
    QCoro::Task<CreateResult> createGroup(QString myUid, QString text) const;
    // Sets the name to text trimmed unless that is empty or oldName; other groups' names are not checked.
    QCoro::Task<> renameGroup(QString myUid, QString groupId, QString oldName, QString text) const;
    // groupIds in the order shown; writes every group's order as its position in the new sequence, in one
    // batch.
    QCoro::Task<> reorderGroups(QString myUid, QStringList groupIds, int oldIndex, int newIndex) const;
    // Deletes the group and clears the index documents that name it (groupId null, groupName removed), in
    // one batch; the group's members documents stay.
    QCoro::Task<> deleteGroup(QString groupId, QString myUid) const;

    // Whether a group is named exactly name (already trimmed).
    QCoro::Task<bool> hasGroupNamed(QString myUid, QString name) const;
    // Every group once, in the database's order (by document id).
    QCoro::Task<QList<FriendGroup>> groups(QString myUid) const;
    // The ids of one group's members documents, in the order read.
    QCoro::Task<QStringList> members(QString myUid, QString groupId) const;

    // ---- Live ----
    // The user's groups by order (a group without an order is not listed).
    cloud::ListenerRegistration listenGroups(
        const QString &myUid,
        std::function<void(const QList<FriendGroup> &, const cloud::FirestoreError *)> listener) const;
    // The whole index as a GroupMap.
    cloud::ListenerRegistration
    listenGroupMap(const QString &myUid,
                   std::function<void(const GroupMap &, const cloud::FirestoreError *)> listener) const;

    // ---- One friend (the friend's profile) ----
    // Whether users/{myUid}/favoriteFriends/{friendUid} exists, live; false after a listener error.
    cloud::ListenerRegistration listenFavoriteMarker(const QString &myUid, const QString &friendUid,
                                                     std::function<void(bool)> listener) const;
    // The friend's index entry, live: none while it does not exist and after a listener error.
    cloud::ListenerRegistration
    listenIndexEntry(const QString &myUid, const QString &friendUid,
                     std::function<void(const std::optional<FavoriteIndexEntry> &)> listener) const;
    // One group's name, read once; none when the group does not exist (an id that cannot name a
    // document included).
    QCoro::Task<std::optional<QString>> groupName(QString myUid, QString groupId) const;
    // The user's groups by createdAt, oldest first (a group without createdAt is not listed).
    cloud::ListenerRegistration listenGroupsByCreation(
        const QString &myUid,
        std::function<void(const QList<FriendGroup> &, const cloud::FirestoreError *)> listener) const;

private:
    QCoro::Task<> placeFriend(QString myUid, QString friendUid, QString groupId, QString groupName,
                              bool withUid) const;

    cloud::Firestore *m_db;
};

} // namespace quillmere::app::data
