/*
 * Loads the profile, friend, room and forward lists and shapes them for display, filling in
 * placeholder names where a document has none. The room list is read step by step through the
 * repositories, and an exception there reaches the caller. The forward list starts its queries
 * together and joins the results by id; a query that fails or times out only leaves its part empty
 * and puts its label into the summary entry. Coroutines that need a repository after a wait copy
 * it first, so they do not depend on this object later.
 */
#include "app/main/main_directory.h"

#include "app/data/fields.h"
#include "app/data/paths.h"
#include "app/services/history/bounded_wait.h"
#include "app/services/hub/connection_recovery.h"
#include "cloud/core/value.h"

#include <QDebug>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <memory>

namespace quillmere::app {

using data::RoomListEntry;
using presence::ForwardQuery;
using presence::ForwardTargetDoc;

namespace {

// The nickname and picture names serve both as document fields to read and as keys of the maps
// returned, so changing one changes the stored side and the answer together.
const QString kNickname = QStringLiteral("nickname");
const QString kPicture = QStringLiteral("profileImageUrl");
const QString kIsDeleted = QStringLiteral("isDeleted");

// A decoded time as epoch milliseconds; 0 for anything that is not a timestamp.
qint64 timestampMs(const QVariant &value)
{
    if (value.metaType() == QMetaType::fromType<cloud::Timestamp>())
        return value.value<cloud::Timestamp>().toMillis();
    return 0;
}

// The failed loads' labels, each once, in the order they failed.
using Failures = std::shared_ptr<QStringList>;

// One load of the forward list: its documents, or none and its label among the failures when it fails or
// takes longer than the limit.
QCoro::Task<QList<ForwardTargetDoc>> guarded(QString label, QCoro::Task<QList<ForwardTargetDoc>> load,
                                             std::chrono::milliseconds limit, Failures failures)
{
    try {
        // QCoro tasks start running when they are created, so load is already under way here and
        // the limit covers only the rest of its time. The tasks are guarded one right after
        // another, so their limits run side by side instead of adding up.
        co_return co_await history::within(std::move(load), limit, QStringLiteral("timed out"));
    } catch (const std::exception &error) {
        // Two loads share the label "groups", so without this test the summary would name it twice
        // when both fail. The list is shared without a lock, which requires the loads to resume on
        // the same thread.
        if (!failures->contains(label))
            failures->append(label);
        qDebug().noquote() << QStringLiteral("Forward targets ") + label + QStringLiteral(" failed: ")
                + QString::fromUtf8(error.what());
    }
    co_return QList<ForwardTargetDoc> {};
}

RoomListEntry groupTarget(const ForwardTargetDoc &doc)
{
    const QVariantMap &f = doc.fields;
    RoomListEntry e;
    e.id = doc.id;
    QString name = data::textField(f, QStringLiteral("name"));
    // Covers a missing name and a stored empty one alike.
    if (name.isEmpty())
        name = QStringLiteral("대화방");
    e.roomNo = data::integerOf(f.value(QStringLiteral("roomNo")));
    // Room number 12 with the name "Team" gives "12번 · Team", and without a number just "Team".
    // The test is on the optional, not on its value, so a room numbered 0 keeps its prefix.
    // updatedAtMs is left unset, which the sort in loadForwardTargets counts as 0.
    e.title = e.roomNo ? QString::number(*e.roomNo) + QStringLiteral("번 · ") + name : name;
    e.isSecret = data::flagField(f, QStringLiteral("isSecret"));
    e.avatarUrl = data::textField(f, QStringLiteral("roomImageUrl"));
    return e;
}

} // namespace

// The recovery is kept by reference and must outlive this object; HubWiring declares it before the
// directory for that reason.
MainDirectory::MainDirectory(const data::UserRepository &users, const data::RoomRepository &rooms,
                             presence::ForwardTargetSource source, ChatConnectionRecovery &recovery)
    : m_users(users)
    , m_rooms(rooms)
    , m_source(std::move(source))
    , m_recovery(recovery)
{
}

QCoro::Task<std::optional<QVariantMap>> MainDirectory::userProfile(QString uid)
{
    const data::UserRepository users = m_users;
    // A local, not a temporary in the awaited call: GCC 12 destroys such temporaries twice.
    const std::function<QCoro::Task<std::optional<data::UserProfile>>()> load
        = [users, uid] { return users.profile(uid); };
    // Recovery receives a function that starts the load, not a task already running, so the read
    // begins only when recovery calls it.
    const auto profile = co_await m_recovery.read(load);
    // An unknown user and one without a nickname look the same to the caller: the placeholder name
    // comes back in a map, and nullopt is not used.
    const QString nickname = profile ? profile->nickname : QString();
    co_return QVariantMap { { kNickname, nickname.isEmpty() ? QStringLiteral("익명") : nickname },
                            { kPicture, profile ? profile->profileImageUrl : QString() } };
}

QCoro::Task<std::optional<QVariantMap>> MainDirectory::friends(QString uid, std::optional<QString> lastDocId,
                                                               int limit)
{
    const data::UserRepository users = m_users;
    // An id that cannot name a document ends here with an empty last page, before anything is
    // read.
    if (!data::isDocumentId(uid))
        co_return QVariantMap { { QStringLiteral("friends"), QVariantList {} },
                                { QStringLiteral("lastDocId"), QVariant::fromValue(nullptr) },
                                { QStringLiteral("hasMore"), false } };
    // The awaited tasks are locals, not temporaries of the awaited calls (GCC 12 destroys those twice).
    QCoro::Task<QList<data::FavoriteIndexEntry>> indexLoad = users.favoriteIndex(uid);
    const QList<data::FavoriteIndexEntry> index = co_await std::move(indexLoad);
    // Keyed by friend so that each user of the page is matched with one lookup. If the index names
    // a friend twice, the later entry wins.
    QHash<QString, data::FavoriteIndexEntry> groupOf;
    for (const data::FavoriteIndexEntry &entry : index)
        groupOf.insert(entry.friendUid, entry);
    // A cursor that is no document id starts the list from the beginning, as a deleted one does.
    if (lastDocId && !data::isDocumentId(*lastDocId))
        lastDocId.reset();
    QCoro::Task<data::UserRepository::Page> pageLoad = users.usersByNickname(lastDocId, limit);
    const data::UserRepository::Page page = co_await std::move(pageLoad);
    QVariantList friends;
    for (const data::UserProfile &user : page.users) {
        // The caller is dropped from the page, so a full page of 20 users can yield 19 friends. A
        // short list is therefore no sign of the end; hasMore is.
        if (user.uid == uid)
            continue;
        const auto found = groupOf.constFind(user.uid);
        // Points into groupOf, which stays unchanged from here on, so the pointer holds for this
        // pass of the loop.
        const data::FavoriteIndexEntry *group = found == groupOf.constEnd() ? nullptr : &*found;
        // Three cases: no index entry gives "ungrouped" with its placeholder name, an entry
        // without a group id gives an empty id with the entry's own group name, and a full entry
        // gives both of its values.
        friends.append(QVariantMap {
            { QStringLiteral("uid"), user.uid },
            { kNickname, user.nickname.isEmpty() ? QStringLiteral("익명") : user.nickname },
            { kPicture, user.profileImageUrl },
            { QStringLiteral("groupId"),
              group ? group->groupId.value_or(QString()) : QStringLiteral("ungrouped") },
            { QStringLiteral("groupName"), group ? group->groupName : QStringLiteral("그룹 미지정") } });
    }
    // The cursor is taken from the page as loaded, not from the filtered friends. If the last user
    // of the page is the caller, the next page still starts after that user instead of repeating
    // part of the list.
    co_return QVariantMap { { QStringLiteral("friends"), friends },
                            { QStringLiteral("lastDocId"),
                              page.users.isEmpty() ? QVariant::fromValue(nullptr)
                                                   : QVariant(page.users.last().uid) },
                            { QStringLiteral("hasMore"), page.hasMore } };
}

QCoro::Task<std::optional<QVariantList>> MainDirectory::rooms(QString myUid)
{
    const QList<RoomListEntry> entries = co_await loadRooms(myUid);
    QVariantList out;
    for (const RoomListEntry &entry : entries)
        out.append(entry.toMap());
    co_return out;
}

QCoro::Task<std::optional<QVariantList>> MainDirectory::forwardTargets(QString myUid)
{
    const QList<RoomListEntry> entries = co_await loadForwardTargets(myUid);
    QVariantList out;
    for (const RoomListEntry &entry : entries)
        out.append(entry.toMap());
    co_return out;
}

QCoro::Task<QList<RoomListEntry>> MainDirectory::loadForwardTargets(QString myUid)
{
    // The id is joined into a document path below, so one that is not a plain document id stops
    // here. The answer still holds the summary entry, with no groups and no failures.
    if (!data::isDocumentId(myUid))
        co_return QList<RoomListEntry> { RoomListEntry::summary({}, {}) };
    const presence::ForwardTargetSource source = m_source;
    const std::chrono::milliseconds limit = m_loadLimit;
    const QString me = QStringLiteral("users/") + myUid;
    // Shared by the guarded loads and by this coroutine, which reads it only when they are done.
    const Failures failures = std::make_shared<QStringList>();

    // All five at once; each is used only after every one has ended.
    QCoro::Task<QList<ForwardTargetDoc>> roomsLoad = guarded(
        QStringLiteral("rooms"),
        source.query(data::paths::chatRooms(), ForwardQuery { {}, QStringLiteral("members"), myUid, 50, {} }),
        limit, failures);
    QCoro::Task<QList<ForwardTargetDoc>> recentLoad
        = guarded(QStringLiteral("recent"),
                  source.query(data::paths::privateChats(),
                               ForwardQuery { {}, QStringLiteral("users"), myUid, {}, {} }),
                  limit, failures);
    // Only what the list shows of each user crosses over.
    QCoro::Task<QList<ForwardTargetDoc>> usersLoad
        = guarded(QStringLiteral("friends"),
                  source.query(data::paths::users(),
                               ForwardQuery { {}, {}, {}, {}, { kNickname, kPicture, kIsDeleted } }),
                  limit, failures);
    QCoro::Task<QList<ForwardTargetDoc>> groupsLoad
        = guarded(QStringLiteral("groups"), source.query(QStringLiteral("friendGroups"), ForwardQuery { me }),
                  limit, failures);
    QCoro::Task<QList<ForwardTargetDoc>> indexLoad
        = guarded(QStringLiteral("groups"),
                  source.query(QStringLiteral("favoriteFriendIndex"), ForwardQuery { me }), limit, failures);
    // The loads are already running, so awaiting them in turn takes about as long as the slowest,
    // not the sum. A failed one arrives as an empty list, so it does not keep the others from
    // being collected.
    const QList<ForwardTargetDoc> roomDocs = co_await std::move(roomsLoad);
    const QList<ForwardTargetDoc> recentDocs = co_await std::move(recentLoad);
    const QList<ForwardTargetDoc> userDocs = co_await std::move(usersLoad);
    QList<ForwardTargetDoc> groupDocs = co_await std::move(groupsLoad);
    const QList<ForwardTargetDoc> indexDocs = co_await std::move(indexLoad);

    // If the users load failed, this map is empty: the one-to-one rooms are then looked up without
    // a profile and the friend entries at the end are absent, which the label "friends" in the
    // summary accounts for.
    QHash<QString, QVariantMap> usersById;
    for (const ForwardTargetDoc &user : userDocs)
        usersById.insert(user.id, user.fields);

    QList<RoomListEntry> places;
    for (const ForwardTargetDoc &room : roomDocs) {
        // The room with the id "main" is not offered as a forward target, though loadRooms does
        // not filter it.
        if (room.id != QLatin1String("main"))
            places.append(groupTarget(room));
    }
    for (const ForwardTargetDoc &room : recentDocs) {
        // A room whose users are not a list names nobody and is left out, as one without another user.
        const QStringList pair = data::textListField(room.fields, QStringLiteral("users"));
        // Takes the first listed user who is not the caller: ["me", "b"] gives "b". A list holding
        // only the caller gives no partner, and the room is skipped.
        const auto other
            = std::find_if(pair.cbegin(), pair.cend(), [&](const QString &u) { return u != myUid; });
        if (other == pair.cend())
            continue;
        const QVariantMap user = usersById.value(*other);
        if (data::flagField(user, kIsDeleted))
            continue;
        RoomListEntry e;
        e.id = room.id;
        e.isDm = true;
        e.title = data::textField(user, kNickname);
        if (e.title.isEmpty())
            e.title = QStringLiteral("대화 상대");
        e.isSecret = false;
        e.otherUid = *other;
        // The nickname here may be the placeholder, unlike in loadRooms, which sets it only from a
        // stored string.
        e.otherUserNickname = e.title;
        e.updatedAtMs = timestampMs(room.fields.value(QStringLiteral("updatedAt")));
        e.avatarUrl = data::textField(user, kPicture);
        places.append(e);
    }
    // Newest one-to-one rooms first; equal times (every group room counts 0) keep the load order.
    std::stable_sort(places.begin(), places.end(), [](const RoomListEntry &a, const RoomListEntry &b) {
        // Times of 300, none and 500 come out as 500, 300, none. A one-to-one room without a
        // timestamp also counts as 0 and lands behind the group rooms, which were added before it.
        return a.updatedAtMs.value_or(0) > b.updatedAtMs.value_or(0);
    });

    // The groups are ordered by their "order" field, and the stable sort keeps groups with equal
    // values in load order.
    std::stable_sort(groupDocs.begin(), groupDocs.end(),
                     [](const ForwardTargetDoc &a, const ForwardTargetDoc &b) {
                         return data::integerField(a.fields, QStringLiteral("order"))
                             < data::integerField(b.fields, QStringLiteral("order"));
                     });
    QList<RoomListEntry::Group> groups;
    QSet<QString> groupIds;
    for (const ForwardTargetDoc &group : groupDocs) {
        groups.append(
            { group.id, data::textField(group.fields, QStringLiteral("name"), QStringLiteral("그룹")) });
        groupIds.insert(group.id);
    }
    QHash<QString, QString> groupOfFriend;
    for (const ForwardTargetDoc &entry : indexDocs) {
        const QString friendUid = data::textField(entry.fields, QStringLiteral("friendUid"), entry.id);
        const QString groupId = data::textField(entry.fields, QStringLiteral("groupId"));
        // An index entry can name a group that was not loaded, because it no longer exists or its
        // load failed. Such an entry is ignored, and the friend ends up with an empty groupId
        // instead of one the summary does not list.
        if (groupIds.contains(groupId))
            groupOfFriend.insert(friendUid, groupId);
    }
    // Added after the sort so that it stays in place: rooms come before it and friends after it.
    // All loads have ended by now, so the copied failures are complete.
    places.append(RoomListEntry::summary(groups, *failures));

    for (const ForwardTargetDoc &user : userDocs) {
        // Trimmed before the test, so a nickname of nothing but spaces counts as empty and its
        // user is left out.
        const QString nickname = data::textField(user.fields, kNickname).trimmed();
        if (user.id == myUid || nickname.isEmpty() || data::flagField(user.fields, kIsDeleted))
            continue;
        RoomListEntry e;
        // The room id is computed from the two uids, not looked up, so the entry is made whether
        // or not the two have a room yet. Someone with an existing one-to-one room is listed here
        // too, as places is not searched.
        e.id = data::paths::directRoomId(myUid, user.id);
        e.isDm = true;
        e.isFriend = true;
        e.title = nickname;
        e.otherUid = user.id;
        e.otherUserNickname = nickname;
        e.groupId = groupOfFriend.value(user.id);
        e.avatarUrl = data::textField(user.fields, kPicture);
        places.append(e);
    }
    co_return places;
}

// Group rooms come first and one-to-one rooms after them, each in the order the repository gave;
// nothing is sorted here.
QCoro::Task<QList<RoomListEntry>> MainDirectory::loadRooms(QString myUid)
{
    const data::RoomRepository rooms = m_rooms;
    const data::UserRepository users = m_users;
    QList<RoomListEntry> out;
    const data::RoomRepository::Documents groupRooms = co_await rooms.groupRoomsOf(myUid, 50);
    for (const auto &[id, fields] : groupRooms) {
        RoomListEntry e;
        e.id = id;
        e.title = data::textField(fields, QStringLiteral("name"), QStringLiteral("대화방"));
        // The default passed to textField does not cover a name stored as an empty string, so that
        // case is caught separately.
        if (e.title.isEmpty())
            e.title = QStringLiteral("대화방");
        e.roomNo = data::integerOf(fields.value(QStringLiteral("roomNo")));
        e.isSecret = data::flagField(fields, QStringLiteral("isSecret"));
        e.avatarUrl = data::textField(fields, QStringLiteral("roomImageUrl"));
        out.append(e);
    }
    const data::RoomRepository::Documents directRooms = co_await rooms.directRoomsOf(myUid);
    for (qsizetype i = 0; i < directRooms.size(); ++i) {
        const QString id = directRooms[i].first;
        const QVariantMap fields = directRooms[i].second;
        const QStringList pair = data::textListField(fields, QStringLiteral("users"));
        const auto other
            = std::find_if(pair.cbegin(), pair.cend(), [&](const QString &u) { return u != myUid; });
        if (other == pair.cend())
            continue;
        const QString otherUid = *other;
        // The partners are read one after another, so the time grows with the number of rooms: ten
        // rooms with a partner mean ten reads in a row.
        const std::optional<QVariantMap> user = co_await users.fields(otherUid);
        RoomListEntry e;
        e.id = id;
        e.isDm = true;
        const QVariant nickname = user ? user->value(kNickname) : QVariant();
        e.title = data::textField(user.value_or(QVariantMap {}), kNickname);
        if (e.title.isEmpty())
            e.title = QStringLiteral("대화");
        // Set only from a stored string, so a caller can tell a real nickname from the placeholder
        // that the title may hold.
        if (nickname.typeId() == QMetaType::QString)
            e.otherUserNickname = nickname.toString();
        e.isSecret = false;
        e.otherUid = otherUid;
        // A room without a usable time gets 0 instead of being left out.
        e.updatedAtMs = data::timeField(fields, QStringLiteral("updatedAt")).value_or(0);
        e.avatarUrl = data::textField(user.value_or(QVariantMap {}), kPicture);
        out.append(e);
    }
    co_return out;
}

} // namespace quillmere::app
