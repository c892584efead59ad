#pragma once

#include "app/data/favorite_friends.h"
#include "app/data/records.h"

#include <QHash>
#include <QList>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

// What the friends tab shows, worked out from its three live queries as plain values: who is listed and
// in which order, which group holds whom, the rows of the list and the receivers of its notes.
namespace quillmere::app::friends {

// The filter value that shows every group.
inline const QString kAllGroups = QStringLiteral("__ALL__");

// One other user as a row shows them. The id is the users document's id (a uid field that differs is not
// believed).
struct Friend {
    QString id;
    QString nickname; // as stored; empty when missing
    QString profileImageUrl;
    QString statusMessage;
    bool online = false;

    // The name a row shows: the nickname, "닉네임 없음" without one.
    QString shownName() const;
};

// A users document as the tab reads it.
Friend friendOf(const QString &docId, const QVariantMap &fields, qint64 nowMs);

struct ListingInput {
    QList<std::pair<QString, QVariantMap>> users; // the users query's documents, by createdAt
    QList<data::FriendGroup> groups; // by order
    data::GroupMap groupMap; // the index
    QString me;
    QString search; // trimmed
    QString selectedGroupId = kAllGroups;
    qint64 nowMs = 0;
};

struct GroupBlock {
    data::FriendGroup group;
    QList<int> members; // into Listing::listed, in listed order; empty for groups the filter hides
};

struct Listing {
    QList<Friend> listed; // search applied, me left out, online first, then by nickname
    QList<GroupBlock> groups;
    QList<int> ungrouped; // every ungrouped listed friend, whatever the filter
    QList<int> grouped; // every listed friend the index puts in a group (existing or not)
    QString selectedGroupId;
    // The filter names a group that exists.
    bool filterMatchesGroup() const;
};

Listing buildListing(const ListingInput &input);

// The filter button's label and tooltip.
QString filterLabel(const QString &selectedGroupId, const QList<data::FriendGroup> &groups);
QString filterTooltip(const QString &selectedGroupId, const QList<data::FriendGroup> &groups);

// ---- The list's rows ----
struct ListRow {
    enum class Kind { AllGroupsHeader, GroupTitle, GroupHint, Friend, UngroupedHeader };
    Kind kind = Kind::Friend;
    QString key;
    int group = -1; // into Listing::groups (group title, hint, a member's row)
    int friendIndex = -1; // into Listing::listed
};

// Which sections and blocks are open.
struct OpenState {
    bool groupsOpen = true;
    bool ungroupedOpen = true;
    QHash<QString, bool> groupOpen; // a group without an entry is closed
};

QList<ListRow> listRows(const Listing &listing, const OpenState &open);
// The ungrouped header's text.
QString ungroupedTitle(int count);
// A group title's text.
QString groupTitle(const QString &name, int members);

// ---- Notes ----
struct NoteAudience {
    QStringList ids;
    QStringList names;
};
// The note window's arguments for a note from me to these receivers.
struct NoteWindowArgs {
    QString myUid;
    QString nickname; // the names joined with ", "
    QString uid; // me + "|||" + the ids joined with ","
};
NoteWindowArgs noteWindowArgs(const QString &me, const NoteAudience &audience);
// Every grouped listed friend (the index names a group), in listed order; a name without anything but
// white space is "알수없음".
NoteAudience allGroupsAudience(const Listing &listing);
// The ungrouped listed friends: empty ids and me skipped, names trimmed ("알수없음" when empty), a repeated
// id in its first place with the later name.
NoteAudience ungroupedAudience(const Listing &listing, const QString &me);
// A group's members by their user records (none: the account is gone and the member is left out); a
// record without a nickname gives an empty name.
NoteAudience groupAudience(const QStringList &memberIds,
                           const QList<std::optional<data::UserProfile>> &profiles);

// ---- Drag ----
// One auto-scroll step while a friend is dragged: the pixels to scroll for pointer p in the list's box of
// `size` (negative: up), 0 when p is left or right of the box. The edge band is a third of the height,
// from 1 to 64; the speed grows to 10 pixels per step at the box's border and beyond it.
double dragScrollStep(const QPointF &p, const QSizeF &size);

} // namespace quillmere::app::friends
