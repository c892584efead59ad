#include "app/data/records.h"

#include "app/data/fields.h"

namespace quillmere::app::data {

namespace {

QVariant nullValue()
{
    return QVariant::fromValue(nullptr);
}

QVariant timeValue(const std::optional<qint64> &ms)
{
    return ms ? QVariant(*ms) : nullValue();
}

// A field kept as stored: absent reads as null.
QVariant storedField(const QVariantMap &map, const QString &key)
{
    return map.contains(key) ? map.value(key) : QVariant::fromValue(nullptr);
}

// A note's time: what timeOf reads, or a timestamp map {seconds, nanoseconds} (also "_seconds").
std::optional<qint64> noteTime(const QVariant &value)
{
    if (value.typeId() != QMetaType::QVariantMap)
        return timeOf(value);
    const QVariantMap map = value.toMap();
    const QString seconds
        = map.contains(QStringLiteral("seconds")) ? QStringLiteral("seconds") : QStringLiteral("_seconds");
    const QString nanos = map.contains(QStringLiteral("nanoseconds")) ? QStringLiteral("nanoseconds")
                                                                      : QStringLiteral("_nanoseconds");
    const std::optional<qint64> s = integerOf(map.value(seconds));
    if (!s)
        return std::nullopt;
    return *s * 1000 + integerOf(map.value(nanos)).value_or(0) / 1000000;
}

} // namespace

ChatMessage ChatMessage::fromMap(const QVariantMap &map, const QString &id)
{
    ChatMessage m;
    m.id = id.isEmpty() ? textField(map, QStringLiteral("id")) : id;
    m.kind = textField(map, QStringLiteral("kind"), textField(map, QStringLiteral("type"), m.kind));
    m.text = textField(map, QStringLiteral("text"));
    m.imageUrl = textField(map, QStringLiteral("imageUrl"));
    m.fileUrl = textField(map, QStringLiteral("fileUrl"));
    m.fileName = textField(map, QStringLiteral("fileName"));
    m.tempId = textField(map, QStringLiteral("tempId"));
    m.replyTo = storedField(map, QStringLiteral("replyTo"));
    m.replyPreview = storedField(map, QStringLiteral("replyPreview"));
    m.replySenderNickname = storedField(map, QStringLiteral("replySenderNickname"));
    m.senderUid = textField(map, QStringLiteral("senderUid"), textField(map, QStringLiteral("senderId")));
    m.senderNickname = storedField(map, QStringLiteral("senderNickname"));
    m.senderAvatarUrl = storedField(map, QStringLiteral("senderAvatarUrl"));
    m.readBy = textListField(map, QStringLiteral("readBy"));
    m.createdAt = timeOf(map.value(QStringLiteral("createdAt")));
    m.isDeleted = flagField(map, QStringLiteral("isDeleted"));
    m.deletedAt = timeOf(map.value(QStringLiteral("deletedAt")));
    m.forwarded
        = flagField(map, QStringLiteral("forwarded")) || flagField(map, QStringLiteral("isForwarded"));
    m.fromRoomId = textField(map, QStringLiteral("fromRoomId"));
    m.isUploading = flagField(map, QStringLiteral("isUploading"));
    m.historySortKey = textField(map, QStringLiteral("_historySortKey"));
    return m;
}

ChatMessage ChatMessage::fromDocument(const QString &id, const cloud::Map &fields)
{
    return fromMap(plainMap(fields), id);
}

QVariantMap ChatMessage::toMap() const
{
    QVariantMap map {
        { QStringLiteral("id"), id },
        { QStringLiteral("isDeleted"), isDeleted },
        { QStringLiteral("kind"), kind },
        { QStringLiteral("senderUid"), senderUid },
        { QStringLiteral("senderNickname"), senderNickname.isValid() ? senderNickname : nullValue() },
        { QStringLiteral("senderAvatarUrl"), senderAvatarUrl.isValid() ? senderAvatarUrl : nullValue() },
        { QStringLiteral("readBy"), readBy },
        { QStringLiteral("createdAt"), timeValue(createdAt) },
    };
    if (isDeleted) {
        map.insert(QStringLiteral("text"), QString());
    } else {
        map.insert(QStringLiteral("replyTo"), replyTo.isValid() ? replyTo : nullValue());
        map.insert(QStringLiteral("replyPreview"), replyPreview.isValid() ? replyPreview : nullValue());
        map.insert(QStringLiteral("replySenderNickname"),
                   replySenderNickname.isValid() ? replySenderNickname : nullValue());
        if (kind == QLatin1String("image")) {
            map.insert(QStringLiteral("imageUrl"), imageUrl);
        } else if (kind == QLatin1String("file")) {
            map.insert(QStringLiteral("fileUrl"), fileUrl);
            map.insert(QStringLiteral("fileName"), fileName);
        } else {
            map.insert(QStringLiteral("text"), text);
        }
    }
    if (deletedAt)
        map.insert(QStringLiteral("deletedAt"), *deletedAt);
    if (!tempId.isEmpty())
        map.insert(QStringLiteral("tempId"), tempId);
    if (isUploading)
        map.insert(QStringLiteral("isUploading"), true);
    if (forwarded) {
        map.insert(QStringLiteral("forwarded"), true);
        map.insert(QStringLiteral("fromRoomId"), fromRoomId);
    }
    if (!historySortKey.isEmpty())
        map.insert(QStringLiteral("_historySortKey"), historySortKey);
    return map;
}

QString ChatMessage::senderNicknameText() const
{
    return senderNickname.typeId() == QMetaType::QString ? senderNickname.toString() : QString();
}

void ChatMessage::makeTombstone()
{
    isDeleted = true;
    text.clear();
    imageUrl.clear();
    fileUrl.clear();
    fileName.clear();
    replyTo = replyPreview = replySenderNickname = nullValue();
}

bool ChatMessage::isChat() const
{
    if (senderUid.isEmpty())
        return false;
    return kind == QLatin1String("text") || kind == QLatin1String("image") || kind == QLatin1String("file")
        || !text.isEmpty() || !imageUrl.isEmpty() || !fileUrl.isEmpty();
}

QString ChatMessage::sortKey() const
{
    return createdAt && !id.isEmpty() ? data::historySortKey(*createdAt, id) : QString();
}

QVariantList messageMaps(const QList<ChatMessage> &messages)
{
    QVariantList maps;
    maps.reserve(messages.size());
    for (const ChatMessage &message : messages)
        maps << message.toMap();
    return maps;
}

QList<ChatMessage> messagesOf(const QVariantList &maps)
{
    QList<ChatMessage> messages;
    messages.reserve(maps.size());
    for (const QVariant &entry : maps) {
        if (entry.typeId() == QMetaType::QVariantMap)
            messages << ChatMessage::fromMap(entry.toMap());
    }
    return messages;
}

QString historySortKey(qint64 createdAtMs, const QString &messageId)
{
    return QStringLiteral("%1_%2").arg(createdAtMs, 16, 10, QLatin1Char('0')).arg(messageId);
}

ChatMemberLite ChatMemberLite::fromMap(const QVariantMap &map)
{
    ChatMemberLite member;
    member.uid = textOf(map, QStringLiteral("uid"));
    const QString nickname = textOf(map, QStringLiteral("nickname"));
    if (!nickname.isEmpty())
        member.nickname = nickname;
    member.avatarUrl = textOf(map, QStringLiteral("avatarUrl"));
    return member;
}

QVariantMap ChatMemberLite::toMap() const
{
    return { { QStringLiteral("uid"), uid },
             { QStringLiteral("nickname"), nickname },
             { QStringLiteral("avatarUrl"), avatarUrl } };
}

RoomMeta RoomMeta::summaryOf(const QVariantMap &doc)
{
    RoomMeta meta;
    meta.name = textOf(doc, QStringLiteral("name"));
    meta.roomNo = integerOf(doc.value(QStringLiteral("roomNo"))).value_or(0);
    meta.roomImageUrl = textOf(doc, QStringLiteral("roomImageUrl"));
    meta.hostUid = textOf(doc, QStringLiteral("hostUid"));
    meta.hostNickname = textOf(doc, QStringLiteral("hostNickname"));
    meta.hostAvatarUrl = textOf(doc, QStringLiteral("hostAvatarUrl"));
    meta.subAdmins = textListOf(doc.value(QStringLiteral("subAdmins")));
    meta.maxMembers = integerOf(doc.value(QStringLiteral("maxMembers"))).value_or(0);
    meta.isSecret = flagField(doc, QStringLiteral("isSecret"));
    return meta;
}

RoomMeta RoomMeta::fromMap(const QVariantMap &map)
{
    RoomMeta meta = summaryOf(map);
    const QString banned = QStringLiteral("bannedUsers");
    const QString bannedInfo = QStringLiteral("bannedUsersInfo");
    meta.full = map.contains(banned) || map.contains(bannedInfo);
    meta.bannedUsers = textListOf(map.value(banned));
    for (const QVariant &entry : listOf(map, bannedInfo)) {
        if (entry.typeId() == QMetaType::QVariantMap)
            meta.bannedUsersInfo << ChatMemberLite::fromMap(entry.toMap());
    }
    if (map.contains(QStringLiteral("myUid")))
        meta.myUid = textOf(map, QStringLiteral("myUid"));
    QStringList carried;
    for (const QString &key : summaryKeys()) {
        if (map.contains(key))
            carried << key;
    }
    if (carried.size() != summaryKeys().size())
        meta.partialKeys = carried;
    return meta;
}

const QStringList &RoomMeta::summaryKeys()
{
    static const QStringList keys { QStringLiteral("hostUid"),       QStringLiteral("hostNickname"),
                                    QStringLiteral("hostAvatarUrl"), QStringLiteral("subAdmins"),
                                    QStringLiteral("roomNo"),        QStringLiteral("name"),
                                    QStringLiteral("roomImageUrl"),  QStringLiteral("maxMembers"),
                                    QStringLiteral("isSecret") };
    return keys;
}

RoomMeta RoomMeta::only(const QStringList &keys) const
{
    RoomMeta copy = *this;
    QStringList carried;
    for (const QString &key : summaryKeys()) {
        if (keys.contains(key) && (!partialKeys || partialKeys->contains(key)))
            carried << key;
    }
    copy.partialKeys = carried;
    return copy;
}

void RoomMeta::carry(const QString &key)
{
    if (partialKeys && !partialKeys->contains(key) && summaryKeys().contains(key))
        partialKeys->append(key);
}

QVariantMap RoomMeta::toMap() const
{
    QVariantMap map {
        { QStringLiteral("hostUid"), hostUid },
        { QStringLiteral("hostNickname"), hostNickname },
        { QStringLiteral("hostAvatarUrl"), hostAvatarUrl },
        { QStringLiteral("subAdmins"), subAdmins },
        { QStringLiteral("roomNo"), roomNo },
        { QStringLiteral("name"), name },
        { QStringLiteral("roomImageUrl"), roomImageUrl },
        { QStringLiteral("maxMembers"), maxMembers },
        { QStringLiteral("isSecret"), isSecret },
    };
    if (partialKeys) {
        for (auto it = map.begin(); it != map.end();)
            it = partialKeys->contains(it.key()) ? std::next(it) : map.erase(it);
    }
    if (full) {
        map.insert(QStringLiteral("bannedUsers"), bannedUsers);
        QVariantList info;
        for (const ChatMemberLite &member : bannedUsersInfo)
            info << member.toMap();
        map.insert(QStringLiteral("bannedUsersInfo"), info);
    }
    if (myUid)
        map.insert(QStringLiteral("myUid"), *myUid);
    return map;
}

RoomMeta RoomMeta::forConnection(const QString &uid) const
{
    RoomMeta copy = *this;
    copy.myUid = uid;
    return copy;
}

ChatRoom ChatRoom::fromMap(const QVariantMap &map, const QString &id)
{
    ChatRoom r;
    r.id = id.isEmpty() ? textField(map, QStringLiteral("id")) : id;
    r.name = textField(map, QStringLiteral("name"));
    r.roomNo = integerField(map, QStringLiteral("roomNo"));
    r.isSecret = flagField(map, QStringLiteral("isSecret"));
    r.hasPassword = flagField(map, QStringLiteral("hasPassword"));
    r.members = textListField(map, QStringLiteral("members"));
    r.hostUid = textField(map, QStringLiteral("hostUid"));
    r.hostNickname = textField(map, QStringLiteral("hostNickname"));
    r.hostAvatarUrl = textField(map, QStringLiteral("hostAvatarUrl"));
    r.subAdmins = textListField(map, QStringLiteral("subAdmins"));
    r.bannedUsers = textListField(map, QStringLiteral("bannedUsers"));
    r.maxMembers = integerField(map, QStringLiteral("maxMembers"));
    r.roomImageUrl = textField(map, QStringLiteral("roomImageUrl"));
    r.createdAt = timeField(map, QStringLiteral("createdAt"));
    r.updatedAt = timeField(map, QStringLiteral("updatedAt"));
    return r;
}

QVariantMap ChatRoom::toMap() const
{
    QVariantMap map {
        { QStringLiteral("id"), id },
        { QStringLiteral("name"), name },
        { QStringLiteral("roomNo"), roomNo },
        { QStringLiteral("isSecret"), isSecret },
        { QStringLiteral("hasPassword"), hasPassword },
        { QStringLiteral("members"), members },
        { QStringLiteral("hostUid"), hostUid },
        { QStringLiteral("hostNickname"), hostNickname },
        { QStringLiteral("hostAvatarUrl"), hostAvatarUrl },
        { QStringLiteral("subAdmins"), subAdmins },
        { QStringLiteral("bannedUsers"), bannedUsers },
        { QStringLiteral("maxMembers"), maxMembers },
        { QStringLiteral("roomImageUrl"), roomImageUrl },
        { QStringLiteral("createdAt"), timeValue(createdAt) },
        { QStringLiteral("updatedAt"), timeValue(updatedAt) },
    };
    return map;
}

DirectRoom DirectRoom::fromMap(const QVariantMap &map, const QString &id)
{
    DirectRoom r;
    r.id = id.isEmpty() ? textField(map, QStringLiteral("id")) : id;
    r.users = textListField(map, QStringLiteral("users"));
    r.createdAt = timeField(map, QStringLiteral("createdAt"));
    r.updatedAt = timeField(map, QStringLiteral("updatedAt"));
    r.lastMessage = textField(map, QStringLiteral("lastMessage"));
    const QVariantMap read = mapField(map, QStringLiteral("lastReadMap"));
    for (auto it = read.begin(); it != read.end(); ++it)
        r.lastReadMap.insert(it.key(), timeField(read, it.key()));
    const QVariantMap unread = mapField(map, QStringLiteral("unreadCountMap"));
    for (auto it = unread.begin(); it != unread.end(); ++it)
        r.unreadCountMap.insert(it.key(), integerField(unread, it.key()));
    return r;
}

QVariantMap DirectRoom::toMap() const
{
    QVariantMap read;
    for (auto it = lastReadMap.begin(); it != lastReadMap.end(); ++it)
        read.insert(it.key(), timeValue(it.value()));
    QVariantMap unread;
    for (auto it = unreadCountMap.begin(); it != unreadCountMap.end(); ++it)
        unread.insert(it.key(), it.value());
    return {
        { QStringLiteral("id"), id },
        { QStringLiteral("users"), users },
        { QStringLiteral("createdAt"), timeValue(createdAt) },
        { QStringLiteral("updatedAt"), timeValue(updatedAt) },
        { QStringLiteral("lastMessage"), lastMessage },
        { QStringLiteral("lastReadMap"), read },
        { QStringLiteral("unreadCountMap"), unread },
    };
}

QString DirectRoom::otherUser(const QString &uid) const
{
    for (const QString &user : users) {
        if (user != uid)
            return user;
    }
    return {};
}

UserProfile UserProfile::fromMap(const QVariantMap &map, const QString &uid)
{
    UserProfile u;
    u.uid = uid.isEmpty() ? textField(map, QStringLiteral("uid")) : uid;
    u.email = textField(map, QStringLiteral("email"));
    u.nickname = textField(map, QStringLiteral("nickname"));
    u.profileImageUrl = textField(map, QStringLiteral("profileImageUrl"));
    u.statusMessage = textField(map, QStringLiteral("statusMessage"));
    u.isDeleted = flagField(map, QStringLiteral("isDeleted"));
    u.isOnline = flagField(map, QStringLiteral("isOnline"));
    u.sessionToken = textField(map, QStringLiteral("sessionToken"));
    const QString theme = textField(map, QStringLiteral("themeMode"));
    if (theme == QStringLiteral("light") || theme == QStringLiteral("dark"))
        u.themeMode = theme;
    u.friends = textListField(map, QStringLiteral("friends"));
    u.createdAt = timeField(map, QStringLiteral("createdAt"));
    u.lastLoginAt = timeField(map, QStringLiteral("lastLoginAt"));
    u.lastOfflineAt = timeField(map, QStringLiteral("lastOfflineAt"));
    u.lastLogoutAt = timeField(map, QStringLiteral("lastLogoutAt"));
    return u;
}

QVariantMap UserProfile::toMap() const
{
    return {
        { QStringLiteral("uid"), uid },
        { QStringLiteral("email"), email },
        { QStringLiteral("nickname"), nickname },
        { QStringLiteral("profileImageUrl"), profileImageUrl },
        { QStringLiteral("statusMessage"), statusMessage },
        { QStringLiteral("isDeleted"), isDeleted },
        { QStringLiteral("isOnline"), isOnline },
        { QStringLiteral("sessionToken"), sessionToken },
        { QStringLiteral("themeMode"), themeMode },
        { QStringLiteral("friends"), friends },
        { QStringLiteral("createdAt"), timeValue(createdAt) },
        { QStringLiteral("lastLoginAt"), timeValue(lastLoginAt) },
        { QStringLiteral("lastOfflineAt"), timeValue(lastOfflineAt) },
        { QStringLiteral("lastLogoutAt"), timeValue(lastLogoutAt) },
    };
}

QString NoteFileEntry::extOf(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? name : name.mid(dot + 1);
}

NoteDocument NoteDocument::fromMap(const QVariantMap &map, const QString &id, const QString &path)
{
    NoteDocument n;
    n.id = id.isEmpty() ? textField(map, QStringLiteral("noteId")) : id;
    n.path = path;
    n.stored = map;
    n.fromUid = textField(map, QStringLiteral("fromUid"));
    n.toUid = textField(map, QStringLiteral("toUid"));
    n.fromNickname = textField(map, QStringLiteral("fromNickname"));
    n.toNickname = textField(map, QStringLiteral("toNickname"));
    n.fromProfile = textField(map, QStringLiteral("fromProfile"));
    n.toProfile = textField(map, QStringLiteral("toProfile"));
    n.content = textField(map, QStringLiteral("content"));
    n.htmlContent = textField(map, QStringLiteral("htmlContent"));
    n.createdAt = noteTime(map.value(QStringLiteral("createdAt")));
    n.isRead = flagField(map, QStringLiteral("isRead"));
    n.readAt = noteTime(map.value(QStringLiteral("readAt")));
    n.isSecret = flagField(map, QStringLiteral("isSecret"));
    n.expireAt = integerField(map, QStringLiteral("expireAt"));
    for (const QVariant &item : map.value(QStringLiteral("imageUrls")).toList()) {
        if (item.typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap entry = item.toMap();
        n.imageUrls.append(
            { textField(entry, QStringLiteral("url")), textField(entry, QStringLiteral("path")) });
    }
    for (const QVariant &item : map.value(QStringLiteral("files")).toList()) {
        if (item.typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap entry = item.toMap();
        n.files.append({ textField(entry, QStringLiteral("name")), textField(entry, QStringLiteral("url")),
                         textField(entry, QStringLiteral("path")),
                         integerField(entry, QStringLiteral("size")),
                         textField(entry, QStringLiteral("ext")) });
    }
    return n;
}

QVariantMap NoteDocument::toMap() const
{
    QVariantList images;
    for (const NoteImageEntry &image : imageUrls)
        images << QVariantMap { { QStringLiteral("url"), image.url },
                                { QStringLiteral("path"), image.path } };
    QVariantList attached;
    for (const NoteFileEntry &file : files) {
        attached << QVariantMap { { QStringLiteral("name"), file.name },
                                  { QStringLiteral("url"), file.url },
                                  { QStringLiteral("path"), file.path },
                                  { QStringLiteral("size"), file.size },
                                  { QStringLiteral("ext"), file.ext } };
    }
    return {
        { QStringLiteral("noteId"), id },
        { QStringLiteral("fromUid"), fromUid },
        { QStringLiteral("toUid"), toUid },
        { QStringLiteral("fromNickname"), fromNickname },
        { QStringLiteral("toNickname"), toNickname },
        { QStringLiteral("fromProfile"), fromProfile },
        { QStringLiteral("toProfile"), toProfile },
        { QStringLiteral("content"), content },
        { QStringLiteral("htmlContent"), htmlContent },
        { QStringLiteral("createdAt"), timeValue(createdAt) },
        { QStringLiteral("isRead"), isRead },
        { QStringLiteral("readAt"), timeValue(readAt) },
        { QStringLiteral("isSecret"), isSecret },
        { QStringLiteral("expireAt"), expireAt },
        { QStringLiteral("imageUrls"), images },
        { QStringLiteral("files"), attached },
    };
}

FavoriteIndexEntry FavoriteIndexEntry::fromMap(const QVariantMap &map, const QString &id)
{
    FavoriteIndexEntry e;
    e.friendUid = textField(map, QStringLiteral("friendUid"), id);
    if (map.value(QStringLiteral("groupId")).typeId() == QMetaType::QString)
        e.groupId = map.value(QStringLiteral("groupId")).toString();
    e.groupName = textField(map, QStringLiteral("groupName"));
    e.updatedAt = timeField(map, QStringLiteral("updatedAt"));
    return e;
}

FriendGroup FriendGroup::fromMap(const QVariantMap &map, const QString &id)
{
    FriendGroup g;
    g.id = id.isEmpty() ? textField(map, QStringLiteral("id")) : id;
    g.name = textField(map, QStringLiteral("name"));
    g.order = integerField(map, QStringLiteral("order"));
    g.createdAt = timeField(map, QStringLiteral("createdAt"));
    return g;
}

RoomSettings RoomSettings::fromMap(const QVariantMap &map)
{
    RoomSettings s;
    s.mute = flagField(map, QStringLiteral("mute"));
    s.popupMuted = flagField(map, QStringLiteral("popupMuted"));
    s.updatedAt = timeField(map, QStringLiteral("updatedAt"));
    return s;
}

QVariantMap RoomSettings::toMap() const
{
    return { { QStringLiteral("mute"), mute },
             { QStringLiteral("popupMuted"), popupMuted },
             { QStringLiteral("updatedAt"), timeValue(updatedAt) } };
}

} // namespace quillmere::app::data
