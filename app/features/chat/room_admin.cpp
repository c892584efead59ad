/*
 * Derives the rights and lists of a chat room from loosely typed maps, with small helpers that
 * settle absent, null and wrongly typed values. Host and sub-admin lookups are the base:
 * canClearRoom joins them, and roomMenuItems asks both it and isHostOnly which rows to add. The
 * settings form is the one part with state: open() fills it from the room, the edit methods change
 * it and set or clear its error, and save() checks it again and yields the payload. Callers get
 * plain values back and do the sending themselves.
 */
#include "app/features/chat/room_admin.h"

#include "app/features/chat/chat_room_state.h"

namespace quillmere::app {

namespace {

// An absent key and a null value both come back as an empty string, so callers need only isEmpty()
// to detect either.
QString textIn(const QVariantMap &map, const QString &key)
{
    const QVariant v = map.value(key);
    return v.isValid() && !v.isNull() ? v.toString() : QString();
}

// The type is tested first because toBool() alone also accepts the number 1 or the text "true";
// here both count as false.
bool isTrueValue(const QVariant &v)
{
    return v.typeId() == QMetaType::Bool && v.toBool();
}

} // namespace

QString metaHostUid(const std::optional<QVariantMap> &meta)
{
    return meta ? textIn(*meta, QStringLiteral("hostUid")) : QString();
}

QStringList subAdminUids(const QVariant &subAdmins)
{
    QStringList out;
    // A QVariantList and a QStringList both convert through toList(). A map goes its own way
    // below, where the keys are the uids, and comes out in key order because QVariantMap is
    // sorted.
    if (subAdmins.typeId() == QMetaType::QVariantList || subAdmins.typeId() == QMetaType::QStringList) {
        for (const QVariant &e : subAdmins.toList())
            out << e.toString();
    } else if (subAdmins.typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = subAdmins.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            if (isTrueValue(it.value()))
                out << it.key();
        }
    }
    return out;
}

bool isSubAdminIn(const QVariant &subAdmins, const QString &uid)
{
    // The empty check matters because a null list element becomes an empty string in subAdminUids,
    // which an empty uid would otherwise match.
    return !uid.isEmpty() && subAdminUids(subAdmins).contains(uid);
}

bool isHostOnly(const std::optional<QVariantMap> &meta, const QString &uid)
{
    // metaHostUid gives an empty string for a room without a host. Without the check on uid, a
    // user with no uid would equal that and pass as host.
    return meta && !uid.isEmpty() && metaHostUid(meta) == uid;
}

bool canClearRoom(const std::optional<QVariantMap> &meta, const QString &uid)
{
    return isHostOnly(meta, uid) || (meta && isSubAdminIn(meta->value(QStringLiteral("subAdmins")), uid));
}

QList<RoomMenuItem> roomMenuItems(const ChatRoomState &state, const QString &uid)
{
    const bool host = isHostOnly(state.roomMeta(), uid);
    QList<RoomMenuItem> items;
    if (host)
        items << RoomMenuItem { QStringLiteral("settings"), QStringLiteral("대화방 설정") };
    if (host && !state.isDirectRoom())
        items << RoomMenuItem { QStringLiteral("member_manage"), QStringLiteral("대화방 관리") };
    // Sub-admins get this row too, so it asks canClearRoom and not the host flag used above.
    if (canClearRoom(state.roomMeta(), uid))
        items << RoomMenuItem { QStringLiteral("clear_chat"), QStringLiteral("대화방 청소") };
    items << RoomMenuItem { QStringLiteral("toggle_mute"), QStringLiteral("메시지 알림음"), true,
                            !state.isRoomMuted() };
    // The last value is the row's enabled flag: while a popup toggle is in flight the row stays
    // visible but cannot be chosen again.
    items << RoomMenuItem { QStringLiteral("toggle_popup"), QStringLiteral("메시지 팝업 알림"), true,
                            !state.isPopupMuted(), !state.isPopupToggleInFlight() };
    items << RoomMenuItem { QStringLiteral("leave_room"), QStringLiteral("대화방 나가기") };
    return items;
}

QList<ManagedUser> subAdminRows(const std::optional<QVariantMap> &meta,
                                const QList<data::ChatMemberLite> &members)
{
    QList<ManagedUser> rows;
    if (!meta)
        return rows;
    for (const QString &uid : subAdminUids(meta->value(QStringLiteral("subAdmins")))) {
        // The uid stands in as the name until a member with a nickname is found, so a sub-admin
        // who is not in the member list still gets a row.
        ManagedUser row { uid, uid, {} };
        for (const data::ChatMemberLite &m : members) {
            if (m.uid != uid)
                continue;
            if (!m.nickname.trimmed().isEmpty())
                row.name = m.nickname.trimmed();
            row.avatarUrl = m.avatarUrl.trimmed();
            break;
        }
        rows << row;
    }
    return rows;
}

QList<ManagedUser> bannedRows(const std::optional<QVariantMap> &meta)
{
    QList<ManagedUser> rows;
    if (!meta)
        return rows;
    // toList() gives an empty list when the key is absent or holds another type, so such a meta
    // yields no rows.
    for (const QVariant &entry : meta->value(QStringLiteral("bannedUsersInfo")).toList()) {
        if (entry.typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap map = entry.toMap();
        const QString uid = textIn(map, QStringLiteral("uid"));
        const QString nickname = textIn(map, QStringLiteral("nickname"));
        rows << ManagedUser { uid, nickname.isEmpty() ? uid : nickname,
                              textIn(map, QStringLiteral("avatarUrl")) };
    }
    return rows;
}

std::optional<QVariantMap> replyTargetOf(const QVariantMap &message)
{
    const QString id = textIn(message, QStringLiteral("id"));
    // A placeholder's id starts with "__pending", and a reply needs the id of a real message to
    // point at.
    if (id.isEmpty() || id.startsWith(QLatin1String("__pending")))
        return std::nullopt;
    // "kind" wins over "type", and a message with neither counts as text. The label chosen below
    // depends on this result.
    QString kind = textIn(message, QStringLiteral("kind"));
    if (kind.isEmpty())
        kind = textIn(message, QStringLiteral("type"));
    if (kind.isEmpty())
        kind = QStringLiteral("text");
    const QString fileName = textIn(message, QStringLiteral("fileName"));
    QString text = textIn(message, QStringLiteral("text"));
    // A picture or file without text gets a label, so the reply has something to show: an image
    // the fixed word, a file its name or, lacking that, a fixed word. Text that is present is kept
    // as it is.
    if (text.isEmpty() && kind == QLatin1String("image"))
        text = QStringLiteral("사진");
    else if (text.isEmpty() && kind == QLatin1String("file"))
        text = fileName.isEmpty() ? QStringLiteral("파일") : fileName;
    QString localPath = textIn(message, QStringLiteral("localPath"));
    if (localPath.isEmpty())
        localPath = textIn(message, QStringLiteral("imagePath"));
    return QVariantMap { { QStringLiteral("id"), id },
                         { QStringLiteral("kind"), kind },
                         { QStringLiteral("text"), text },
                         { QStringLiteral("fileName"), fileName },
                         { QStringLiteral("imageUrl"), textIn(message, QStringLiteral("imageUrl")) },
                         { QStringLiteral("localPath"), localPath },
                         { QStringLiteral("senderUid"), textIn(message, QStringLiteral("senderUid")) },
                         { QStringLiteral("senderNickname"),
                           textIn(message, QStringLiteral("senderNickname")) } };
}

bool swipeSetsReply(bool mine, qreal velocity)
{
    // The sign gives the direction: own messages need a leftward swipe, others a rightward one.
    // For an own message -300 sets the reply, while 300 and exactly -250 do not.
    return mine ? velocity < -250 : velocity > 250;
}

RoomSettingsForm RoomSettingsForm::open(const ChatRoomState &state)
{
    RoomSettingsForm form;
    const QVariant name = state.metaValue(QStringLiteral("name"));
    form.name = name.isValid() && !name.isNull() ? name.toString() : state.title;
    const QVariant limit = state.metaValue(QStringLiteral("maxMembers"));
    form.limitText = limit.isValid() && !limit.isNull() ? limit.toString() : QStringLiteral("100");
    form.memberCount = int(state.members().size());
    form.secret = isTrueValue(state.metaValue(QStringLiteral("isSecret")));
    return form;
}

QString RoomSettingsForm::belowCountText(int count)
{
    return QStringLiteral("현재 인원(%1명)보다 작게 설정할 수 없습니다").arg(count);
}

// Runs on an edit of the limit field and flags it at once. Text that is not a number counts as 0,
// so with 12 members "abc" and "11" set the error, while "12" clears it.
void RoomSettingsForm::editLimit(const QString &text)
{
    limitText = text;
    bool ok = false;
    int n = text.toInt(&ok);
    if (!ok)
        n = 0;
    limitError = n < memberCount;
    error = limitError ? std::optional(belowCountText(memberCount)) : std::nullopt;
}

void RoomSettingsForm::setSecret(bool on)
{
    secret = on;
    // Only the message goes; limitError keeps the result of the last editLimit.
    error.reset();
}

// The checks run in order and the first failure sets the error and ends the call, so the user sees
// one message at a time. The limit is parsed again here because the form may be saved without
// editLimit having run.
std::optional<QVariantMap> RoomSettingsForm::save(const QString &roomId)
{
    error.reset();
    bool ok = false;
    int limit = limitText.toInt(&ok);
    // Text that is not a number falls back to 100, the same number open() fills in when the meta
    // has no limit.
    if (!ok)
        limit = 100;
    if (limit < memberCount) {
        error = belowCountText(memberCount);
        return std::nullopt;
    }
    if (secret && (password.isEmpty() || confirmation.isEmpty())) {
        error = QStringLiteral("비밀번호를 입력하세요");
        return std::nullopt;
    }
    if (secret && password != confirmation) {
        error = QStringLiteral("비밀번호가 일치하지 않습니다");
        return std::nullopt;
    }
    // A room that is not secret sends the password key with a null value, even if something was
    // typed into the fields before the switch went off.
    return QVariantMap { { QStringLiteral("roomId"), roomId },
                         { QStringLiteral("name"), name.trimmed() },
                         { QStringLiteral("maxMembers"), limit },
                         { QStringLiteral("isSecret"), secret },
                         { QStringLiteral("password"),
                           secret ? QVariant(password) : QVariant::fromValue(nullptr) } };
}

} // namespace quillmere::app
