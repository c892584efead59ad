/*
 * Turns user records, groups and a user-to-group map into the rows of the friends list and the
 * recipients of notes. buildListing() filters and sorts the friends into `listed`, and the
 * grouped, ungrouped and member lists hold indices into it, so `listed` must not be reordered or
 * cut afterwards. listRows() lays those indices out by what is open, while the audience functions
 * read the same listing or a group's profiles. No state is kept between calls.
 */
#include "app/features/home/friends/friend_listing.h"

#include "app/data/fields.h"
#include "app/services/account/online_status.h"

#include <algorithm>

namespace quillmere::app::friends {

namespace {

const QString kUnknown = QStringLiteral("알수없음");

bool hasVisibleText(const QString &text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return !c.isSpace(); });
}

} // namespace

QString Friend::shownName() const
{
    // Only an empty nickname gets the placeholder; one made of spaces is shown as it is.
    return nickname.isEmpty() ? QStringLiteral("닉네임 없음") : nickname;
}

Friend friendOf(const QString &docId, const QVariantMap &fields, qint64 nowMs)
{
    Friend f;
    f.id = docId;
    f.nickname = data::textField(fields, QStringLiteral("nickname"));
    f.profileImageUrl = data::textField(fields, QStringLiteral("profileImageUrl"));
    f.statusMessage = data::textField(fields, QStringLiteral("statusMessage"));
    f.online = isUserOnline(fields, nowMs);
    return f;
}

bool Listing::filterMatchesGroup() const
{
    // False when the selected id has no block, as when the filter names a group that is not in the
    // input.
    return std::any_of(groups.cbegin(), groups.cend(),
                       [this](const GroupBlock &b) { return b.group.id == selectedGroupId; });
}

Listing buildListing(const ListingInput &input)
{
    Listing out;
    out.selectedGroupId = input.selectedGroupId;
    for (const auto &[id, fields] : input.users) {
        if (id == input.me || id.isEmpty())
            continue;
        Friend f = friendOf(id, fields, input.nowMs);
        // The search looks at the stored nickname, not the placeholder, so a friend without one
        // drops out of any search.
        if (!input.search.isEmpty() && !f.nickname.contains(input.search, Qt::CaseSensitive))
            continue;
        out.listed << std::move(f);
    }
    // Online friends come first, then nicknames by character code: an online "B" stands before an
    // offline "A", and that before an offline "a". Ties keep their input order. The sort must
    // precede the loop below, which records positions.
    std::stable_sort(out.listed.begin(), out.listed.end(), [](const Friend &a, const Friend &b) {
        if (a.online != b.online)
            return a.online;
        return QString::compare(a.nickname, b.nickname, Qt::CaseSensitive) < 0;
    });

    QHash<QString, int> blockOf;
    for (const data::FriendGroup &g : input.groups) {
        blockOf.insert(g.id, static_cast<int>(out.groups.size()));
        out.groups << GroupBlock { g, {} };
    }
    const bool all = input.selectedGroupId == kAllGroups;
    for (int i = 0; i < out.listed.size(); ++i) {
        // A friend missing from the map and one mapped to null are both ungrouped, whatever the
        // filter.
        const std::optional<QString> group = input.groupMap.value(out.listed.at(i).id, std::nullopt);
        if (!group) {
            out.ungrouped << i;
            continue;
        }
        // Recorded before the block is looked up, so a friend whose group is filtered out or
        // unknown still counts as grouped, though no block lists them.
        out.grouped << i;
        const auto block = blockOf.constFind(*group);
        if (block != blockOf.cend() && (all || *group == input.selectedGroupId))
            out.groups[*block].members << i;
    }
    return out;
}

QString filterLabel(const QString &selectedGroupId, const QList<data::FriendGroup> &groups)
{
    if (selectedGroupId != kAllGroups) {
        for (const data::FriendGroup &g : groups) {
            if (g.id == selectedGroupId)
                return g.name;
        }
    }
    // An id that matches no group falls back to the same label as no filter.
    return QStringLiteral("전체");
}

QString filterTooltip(const QString &selectedGroupId, const QList<data::FriendGroup> &groups)
{
    if (selectedGroupId == kAllGroups)
        return QStringLiteral("전체 그룹 보기");
    return QStringLiteral("선택된 그룹: ") + filterLabel(selectedGroupId, groups);
}

QList<ListRow> listRows(const Listing &listing, const OpenState &open)
{
    using Kind = ListRow::Kind;
    QList<ListRow> rows;
    rows << ListRow { Kind::AllGroupsHeader, QStringLiteral("h:all") };
    if (open.groupsOpen) {
        for (int g = 0; g < listing.groups.size(); ++g) {
            const GroupBlock &block = listing.groups.at(g);
            const QString id = block.group.id;
            rows << ListRow { Kind::GroupTitle, QStringLiteral("g:") + id, g };
            // A group with no recorded state is closed and gives its title row alone.
            if (!open.groupOpen.value(id, false))
                continue;
            // The hint also shows when the search or the filter has left an open group without
            // members.
            if (block.members.isEmpty())
                rows << ListRow { Kind::GroupHint, QStringLiteral("hint:") + id, g };
            // The key joins group and friend ids, as in "f:g1:u7", while an ungrouped friend has
            // "u:u7", so the two kinds of row cannot share a key.
            for (int member : block.members)
                rows << ListRow { Kind::Friend,
                                  QStringLiteral("f:%1:%2").arg(id, listing.listed.at(member).id), g,
                                  member };
        }
    }
    rows << ListRow { Kind::UngroupedHeader, QStringLiteral("h:ungrouped") };
    // The header above stays under any filter; its friends show only when no single group is
    // selected.
    if (listing.selectedGroupId == kAllGroups && open.ungroupedOpen) {
        for (int member : listing.ungrouped)
            rows << ListRow { Kind::Friend, QStringLiteral("u:") + listing.listed.at(member).id, -1, member };
    }
    return rows;
}

QString ungroupedTitle(int count)
{
    return QStringLiteral("그룹 미지정 (%1명)").arg(count);
}

QString groupTitle(const QString &name, int members)
{
    return QStringLiteral("📁 %1  (%2명)").arg(name).arg(members);
}

NoteWindowArgs noteWindowArgs(const QString &me, const NoteAudience &audience)
{
    // With me "u1" and ids "a" and "b", the last value is "u1|||a,b". Names and ids keep the same
    // order.
    return { me, audience.names.join(QStringLiteral(", ")),
             me + QStringLiteral("|||") + audience.ids.join(u',') };
}

NoteAudience allGroupsAudience(const Listing &listing)
{
    NoteAudience out;
    for (int i : listing.grouped) {
        const Friend &f = listing.listed.at(i);
        out.ids << f.id;
        // A blank nickname is replaced, but any other keeps its outer spaces, unlike in
        // ungroupedAudience().
        out.names << (hasVisibleText(f.nickname) ? f.nickname : kUnknown);
    }
    return out;
}

NoteAudience ungroupedAudience(const Listing &listing, const QString &me)
{
    NoteAudience out;
    for (int i : listing.ungrouped) {
        const Friend &f = listing.listed.at(i);
        if (f.id.isEmpty() || f.id == me)
            continue;
        const QString trimmed = f.nickname.trimmed();
        const QString name = trimmed.isEmpty() ? kUnknown : trimmed;
        const qsizetype at = out.ids.indexOf(f.id);
        // A repeated id keeps its first place and takes the later name, so nobody is listed twice.
        if (at >= 0) {
            out.names[at] = name;
            continue;
        }
        out.ids << f.id;
        out.names << name;
    }
    return out;
}

NoteAudience groupAudience(const QStringList &memberIds,
                           const QList<std::optional<data::UserProfile>> &profiles)
{
    NoteAudience out;
    // Ids and profiles are paired by position and the shorter list ends the loop: with three ids
    // and two profiles the third id is left out. An id whose profile is null is skipped, which
    // keeps ids and names parallel.
    for (qsizetype i = 0; i < memberIds.size() && i < profiles.size(); ++i) {
        if (!profiles.at(i))
            continue;
        out.ids << memberIds.at(i);
        out.names << profiles.at(i)->nickname;
    }
    return out;
}

double dragScrollStep(const QPointF &p, const QSizeF &size)
{
    const double w = size.width(), h = size.height();
    if (w <= 0 || h <= 0 || p.x() < 0 || p.x() > w)
        return 0;
    // The scrolling zones are at most a third of the height, so a still middle remains in a short
    // list; the lower bound of 1 keeps the divisor from nearing zero.
    const double edge = std::clamp(h / 3, 1.0, 64.0);
    double speed = 0;
    if (p.y() < edge)
        speed = -std::clamp((edge - p.y()) / edge, 0.0, 1.0);
    else if (p.y() > h - edge)
        speed = std::clamp((p.y() - (h - edge)) / edge, 0.0, 1.0);
    // At height 300 the zones are 64 high: y = 32 gives -5, y = 268 gives 5, and a point above or
    // below the list gives the full 10 either way.
    return speed * 10;
}

} // namespace quillmere::app::friends
