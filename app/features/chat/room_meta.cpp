/*
 * Keeps a room's meta steady across updates and turns it into what the app bar shows.
 * mergeRoomMeta cleans the incoming map, then fills its gaps from the current one; the result is
 * meant to be the `current` of the next call and the meta given to appBarValues. Both are free
 * functions that hold no state.
 */
#include "app/features/chat/room_meta.h"

#include "app/core/assets.h"

#include <QUrl>

namespace quillmere::app {

namespace {

const QString kName = QStringLiteral("name");
const QString kHostNickname = QStringLiteral("hostNickname");
const QString kHostAvatarUrl = QStringLiteral("hostAvatarUrl");
const QString kRoomImageUrl = QStringLiteral("roomImageUrl");

QString trimmedText(const QVariantMap &map, const QString &key)
{
    const QVariant value = map.value(key);
    if (!value.isValid() || value.isNull())
        return {};
    return value.toString().trimmed();
}

bool isBlank(const QVariant &value)
{
    return !value.isValid() || value.isNull() || value.toString().trimmed().isEmpty();
}

QString textOrEmpty(const std::optional<QVariantMap> &meta, const QString &key)
{
    if (!meta)
        return {};
    const QVariant value = meta->value(key);
    return value.isValid() && !value.isNull() ? value.toString() : QString();
}

} // namespace

QVariantMap mergeRoomMeta(const std::optional<QVariantMap> &current, const QVariantMap &event)
{
    const QVariant inner = event.value(QStringLiteral("meta"));
    // The values may sit in a nested "meta" map or directly in the event; without a nested map the
    // whole event is taken.
    QVariantMap m = inner.typeId() == QMetaType::QVariantMap ? inner.toMap() : event;
    // Removing a blank name makes it count as missing, so the known one is filled in below.
    if (m.contains(kName) && isBlank(m.value(kName)))
        m.remove(kName);
    const QString name = trimmedText(m, kName);
    const QString host = trimmedText(m, kHostNickname);
    const QString previous = current ? trimmedText(*current, kName) : QString();
    // With a known name "Chess" and host "Mina", an update named "Mina" loses its name and "Chess"
    // stays. If no name was known, "Mina" is accepted.
    if (!name.isEmpty() && name == host && !previous.isEmpty() && previous != name)
        m.remove(kName);
    if (m.contains(kHostAvatarUrl) && isBlank(m.value(kHostAvatarUrl)))
        m.remove(kHostAvatarUrl);
    // Just these three keys are carried over; others, such as maxMembers, are gone when the update
    // lacks them. A roomImageUrl that is present but empty is not replaced, so an update can take
    // the picture away.
    if (current) {
        for (const QString &key : { kName, kHostAvatarUrl, kRoomImageUrl }) {
            const QVariant old = current->value(key);
            if (!m.contains(key) && old.isValid() && !old.isNull())
                m.insert(key, old);
        }
    }
    return m;
}

AppBarValues appBarValues(const QString &roomId, const QString &fallbackTitle, const QString &myUid,
                          const std::optional<QVariantMap> &meta, const QList<data::ChatMemberLite> &members)
{
    AppBarValues v;
    v.isDm = isDirectRoomId(roomId);
    const bool isSecret = meta && meta->value(QStringLiteral("isSecret")).typeId() == QMetaType::Bool
        && meta->value(QStringLiteral("isSecret")).toBool();
    const bool hasName = meta && meta->contains(kName) && !meta->value(kName).isNull();
    // A one-to-one room ignores the meta's name and shows the fallback title.
    v.title = !v.isDm && hasName ? meta->value(kName).toString() : fallbackTitle;
    const QString roomNo = textOrEmpty(meta, QStringLiteral("roomNo"));
    const QString picture = textOrEmpty(meta, kRoomImageUrl);
    v.showMemberCount = !v.isDm && !roomNo.isEmpty();
    v.memberCount = static_cast<int>(members.size());
    v.maxMembers = meta ? meta->value(QStringLiteral("maxMembers")).toInt() : 0;
    v.showSecretChip = !v.isDm && isSecret;
    if (v.isDm) {
        // The first member who is not this user counts as the other participant. While the member
        // list is empty, or that member has no avatar, the room picture is used.
        const auto other = std::find_if(members.cbegin(), members.cend(),
                                        [&](const data::ChatMemberLite &m) { return m.uid != myUid; });
        const QString avatar = other != members.cend() ? other->avatarUrl.trimmed() : QString();
        if (!avatar.isEmpty())
            v.pictureReference = avatar;
        else
            v.pictureReference = picture; // empty: the logo
    } else {
        v.pictureReference = picture;
    }
    return v;
}

} // namespace quillmere::app
