/*
 * Turns room list entries into variant maps and back, and builds the two kinds that are not places
 * to send to. What an entry is follows from its values: forwardError marks a failed load, an empty
 * id otherwise means a summary, and a filled id means a target. toMap tests them in that order and
 * writes just the keys of that kind, while fromMap reads its keys whatever the kind.
 */
#include "app/data/room_list_entry.h"

#include "app/data/fields.h"

namespace quillmere::app::data {

namespace {

// The stored type must be exactly QString: a number is not turned into text but gives nullopt, as
// a missing key does. An empty string still counts as a value.
std::optional<QString> optionalText(const QVariantMap &map, const QString &key)
{
    const QVariant value = map.value(key);
    return value.typeId() == QMetaType::QString ? std::optional<QString>(value.toString()) : std::nullopt;
}

// A 0 or the text "true" gives nullopt, so a flag that is not known stays apart from one that is
// false.
std::optional<bool> optionalFlag(const QVariantMap &map, const QString &key)
{
    const QVariant value = map.value(key);
    return value.typeId() == QMetaType::Bool ? std::optional<bool>(value.toBool()) : std::nullopt;
}

} // namespace

RoomListEntry RoomListEntry::summary(QList<Group> groups, QStringList errors)
{
    RoomListEntry entry;
    entry.forwardGroups = std::move(groups);
    entry.forwardErrors = std::move(errors);
    return entry;
}

RoomListEntry RoomListEntry::failureMarker()
{
    RoomListEntry entry;
    entry.forwardError = true;
    return entry;
}

RoomListEntry RoomListEntry::fromMap(const QVariantMap &map)
{
    RoomListEntry e;
    e.id = textOf(map, QStringLiteral("id"));
    e.isDm = flagField(map, QStringLiteral("isDm"));
    e.isFriend = optionalFlag(map, QStringLiteral("isFriend"));
    e.title = textField(map, QStringLiteral("title"));
    e.roomNo = integerOf(map.value(QStringLiteral("roomNo")));
    e.isSecret = optionalFlag(map, QStringLiteral("isSecret"));
    e.otherUid = optionalText(map, QStringLiteral("otherUid"));
    e.otherUserNickname = optionalText(map, QStringLiteral("otherUserNickname"));
    e.updatedAtMs = integerOf(map.value(QStringLiteral("updatedAtMs")));
    e.groupId = optionalText(map, QStringLiteral("groupId"));
    e.avatarUrl = textField(map, QStringLiteral("avatarUrl"));
    const QVariant groups = map.value(QStringLiteral("forwardGroups"));
    // An empty list still sets forwardGroups, unlike a missing key, which leaves it nullopt. Items
    // that are not maps are dropped: [map, 5, map] gives two groups, in their order.
    if (groups.typeId() == QMetaType::QVariantList) {
        QList<Group> list;
        for (const QVariant &item : groups.toList()) {
            if (item.typeId() != QMetaType::QVariantMap)
                continue;
            const QVariantMap group = item.toMap();
            list.append({ textOf(group, QStringLiteral("id")), textOf(group, QStringLiteral("name")) });
        }
        e.forwardGroups = list;
    }
    const QVariant errors = map.value(QStringLiteral("forwardErrors"));
    // toMap stores a QStringList, which has its own type id, so a check for QVariantList alone
    // would lose the errors of a map made there.
    if (errors.typeId() == QMetaType::QVariantList || errors.typeId() == QMetaType::QStringList)
        e.forwardErrors = textListOf(errors);
    e.forwardError = flagField(map, QStringLiteral("forwardError"));
    return e;
}

QVariantMap RoomListEntry::toMap() const
{
    QVariantMap map { { QStringLiteral("id"), id } };
    // Tested before isTarget because the marker's id is empty too and would otherwise be written
    // as a summary.
    if (forwardError) {
        map.insert(QStringLiteral("forwardError"), true);
        return map;
    }
    if (!isTarget()) {
        QVariantList groups;
        for (const Group &group : forwardGroups.value_or(QList<Group> {}))
            groups.append(
                QVariantMap { { QStringLiteral("id"), group.id }, { QStringLiteral("name"), group.name } });
        map.insert(QStringLiteral("forwardGroups"), groups);
        map.insert(QStringLiteral("forwardErrors"), forwardErrors.value_or(QStringList {}));
        return map;
    }
    map.insert(QStringLiteral("isDm"), isDm);
    // This asks whether a value is there, not what it is: an isFriend of false is still written.
    if (isFriend)
        map.insert(QStringLiteral("isFriend"), *isFriend);
    map.insert(QStringLiteral("title"), title);
    if (roomNo)
        map.insert(QStringLiteral("roomNo"), *roomNo);
    if (isSecret)
        map.insert(QStringLiteral("isSecret"), *isSecret);
    if (otherUid)
        map.insert(QStringLiteral("otherUid"), *otherUid);
    if (otherUserNickname)
        map.insert(QStringLiteral("otherUserNickname"), *otherUserNickname);
    if (updatedAtMs)
        map.insert(QStringLiteral("updatedAtMs"), *updatedAtMs);
    if (groupId)
        map.insert(QStringLiteral("groupId"), *groupId);
    map.insert(QStringLiteral("avatarUrl"), avatarUrl);
    return map;
}

} // namespace quillmere::app::data
