#include "server/rules/room_rules.h"

#include "server/rules/rule_values.h"

#include <cmath>

namespace quillmere::server::rules {

using namespace cloud;

namespace {

const QString kMembers = QStringLiteral("members");
const QString kSubAdmins = QStringLiteral("subAdmins");
const QString kHostUid = QStringLiteral("hostUid");
const QString kDevices = QStringLiteral("presenceDevices");
const QString kPresenceVersion = QStringLiteral("presenceVersion");

Map devicesOf(Fields room)
{
    const Value v = room ? room->value(kDevices) : Value();
    return v.isMap() ? v.mapValue() : Map {};
}

QString entryUid(const Value &entry)
{
    return entry.isMap() ? textField(&entry.mapValue(), QStringLiteral("uid")) : QString();
}

// An entry of a process that stopped refreshing it (or no entry the presence service would write).
bool isStale(const Value &entry, qint64 nowMs)
{
    if (!entry.isMap())
        return true;
    const Value seen = entry.mapValue().value(QStringLiteral("lastSeenAt"));
    if (seen.kind() != Value::Kind::Timestamp)
        return true;
    return nowMs - seen.timestampValue().toMicros() / 1000 > kStaleDeviceMs;
}

// The caller's own entry, or a dead one that any account of that device may clear.
bool mayReplace(const Value &entry, const QString &uid, qint64 nowMs)
{
    return entryUid(entry) == uid || isStale(entry, nowMs);
}

qint64 memberLimit(Fields room)
{
    const Value v = room->value(QStringLiteral("maxMembers"));
    if (v.kind() == Value::Kind::Integer)
        return v.integerValue();
    if (v.kind() == Value::Kind::Double && std::isfinite(v.doubleValue()))
        return qint64(std::trunc(v.doubleValue()));
    return 0;
}

// A room with a password (its flag, or a hash the password function keeps) lets in new members only
// while the password function's admission of theirs lasts.
bool mayEnter(const RuleContext &c, Fields room)
{
    const QString secret = QStringLiteral("roomSecrets/") + c.var(QStringLiteral("roomId"));
    const Value flag = room->value(QStringLiteral("hasPassword"));
    const bool flagged = flag.kind() == Value::Kind::Boolean && flag.booleanValue();
    if (!flagged && !c.before(secret))
        return true;
    const std::optional<Map> admission = c.before(secret + QStringLiteral("/admissions/") + c.uid());
    if (!admission)
        return false;
    const Value until = admission->value(QStringLiteral("expiresAt"));
    return until.kind() == Value::Kind::Timestamp && until.timestampValue().toMicros() / 1000 > c.nowMs();
}

// A join or heartbeat: the caller adds or refreshes entries of its own, and joins the members when it is
// not one yet (not banned, room not full, admitted by password where the room has one). Host, sub-admins
// and every other entry stay as they are.
bool isPresenceJoin(const RuleContext &c, Fields before, Fields after)
{
    const Map b = devicesOf(before), a = devicesOf(after);
    for (auto it = b.cbegin(); it != b.cend(); ++it) {
        if (!a.contains(it.key()))
            return false;
    }
    bool registers = false, refreshes = false;
    for (auto it = a.cbegin(); it != a.cend(); ++it) {
        const auto old = b.constFind(it.key());
        if (old != b.cend() && old.value() == it.value() && old->kind() == it->kind())
            continue;
        if (entryUid(it.value()) != c.uid()
            || (old != b.cend() && !mayReplace(old.value(), c.uid(), c.nowMs())))
            return false;
        registers = registers || old == b.cend() || entryUid(old.value()) != c.uid();
        refreshes = true;
    }
    if (listHolds(before, QStringLiteral("bannedUsers"), c.uid()))
        return false;
    const Value oldMembers = before->value(kMembers), newMembers = after->value(kMembers);
    // A heartbeat only refreshes entries the caller already has; registering a device needs membership.
    const bool heartbeat = refreshes && !registers && newMembers == oldMembers;
    if (!heartbeat && !isMember(before, c.uid())) {
        Array expected = oldMembers.isArray() ? oldMembers.arrayValue() : Array {};
        const qint64 limit = memberLimit(before);
        if ((limit > 0 && expected.size() >= limit) || !mayEnter(c, before))
            return false;
        expected << Value::string(c.uid());
        if (!(newMembers == Value::array(expected)))
            return false;
    } else if (!(newMembers == oldMembers)) {
        return false;
    }
    const QSet<QString> changed = changedFields(before, after);
    if (changed.contains(kSubAdmins) || changed.contains(kHostUid))
        return false;
    const Value version = after->value(kPresenceVersion);
    return !changed.contains(kPresenceVersion)
        || (version.kind() == Value::Kind::Integer && version.integerValue() == 1);
}

// The release of one device entry, as the presence release policy computes it: the entry goes; its
// user leaves the members and sub-admins unless another device of theirs stays; users with a device are
// members; a room that lost its host takes the first remaining member who is a sub-admin, else the
// first member. The caller releases its own entries, or a stale entry of any account.
bool isPresenceRelease(const RuleContext &c, Fields before, Fields after)
{
    Map rest = devicesOf(before);
    const Map a = devicesOf(after);
    QString released;
    for (auto it = rest.cbegin(); it != rest.cend(); ++it) {
        if (!a.contains(it.key())) {
            if (!released.isEmpty())
                return false;
            released = it.key();
        }
    }
    if (released.isEmpty())
        return false;
    const Value entry = rest.take(released);
    const QString user = entryUid(entry);
    if (user.isEmpty() || !(Value::map(rest) == Value::map(a)) || !mayReplace(entry, c.uid(), c.nowMs()))
        return false;
    if (changedFields(before, after).contains(kPresenceVersion))
        return false;

    QStringList members = textList(before, kMembers), subAdmins = textList(before, kSubAdmins);
    const bool otherDevice = std::any_of(rest.cbegin(), rest.cend(),
                                         [&](const Value &e) { return e.isMap() && entryUid(e) == user; });
    if (!otherDevice) {
        members.removeAll(user);
        subAdmins.removeAll(user);
    }
    QSet<QString> added;
    for (const Value &e : std::as_const(rest)) {
        const QString uid = entryUid(e);
        if (!uid.isEmpty() && !members.contains(uid))
            added.insert(uid);
    }
    // Users with a device are appended in the devices map's order, which the client's map may keep
    // differently: the appended tail is compared as a set.
    const QStringList written = textList(after, kMembers);
    if (written.size() != members.size() + added.size() || written.mid(0, members.size()) != members
        || QSet<QString>(written.cbegin() + members.size(), written.cend()) != added)
        return false;
    if (textList(after, kSubAdmins) != subAdmins)
        return false;
    QString host = textField(before, kHostUid);
    if (!written.isEmpty() && !written.contains(host)) {
        const auto sub = std::find_if(written.cbegin(), written.cend(),
                                      [&](const QString &m) { return subAdmins.contains(m); });
        host = sub != written.cend() ? *sub : written.first();
    }
    return textField(after, kHostUid) == host;
}

// The release of the last device of the last member deletes the room.
bool isLastRelease(const RuleContext &c, Fields before)
{
    const Map devices = devicesOf(before);
    if (devices.size() != 1)
        return false;
    const Value entry = devices.first();
    const QString user = entryUid(entry);
    if (user.isEmpty() || !mayReplace(entry, c.uid(), c.nowMs()))
        return false;
    const QStringList members = textList(before, kMembers);
    return std::all_of(members.cbegin(), members.cend(), [&](const QString &m) { return m == user; });
}

bool isEmptyList(Fields doc, const QString &field)
{
    const Value v = doc->value(field);
    return !doc->contains(field) || (v.isArray() && v.arrayValue().isEmpty());
}

// A new room's number is one the room-number function handed to its creator and that no room has
// claimed yet: the same request claims it for this room (chatRoomIndex/meta/numbers/{roomNo}, whose own
// rule checks the claim). A room may also go without a number.
bool holdsAllocatedNumber(const RuleContext &c, Fields after)
{
    static const QString kRoomNo = QStringLiteral("roomNo"), kRoomId = QStringLiteral("roomId");
    if (isCleared(after, kRoomNo))
        return true;
    const Value roomNo = after->value(kRoomNo);
    if (roomNo.kind() != Value::Kind::Integer || roomNo.integerValue() <= 0)
        return false;
    const QString record
        = QStringLiteral("chatRoomIndex/meta/numbers/") + QString::number(roomNo.integerValue());
    const std::optional<Map> handedOut = c.before(record), claimed = c.after(record);
    return handedOut && claimed && textField(&*handedOut, QStringLiteral("uid")) == c.uid()
        && isCleared(&*handedOut, kRoomId)
        && textField(&*claimed, kRoomId) == c.var(QStringLiteral("roomId"));
}

} // namespace

bool groupRoomWrite(const RuleContext &c, Fields before, Fields after)
{
    if (!before && !after)
        return false;
    // A room's password is kept by the password function, never in the room document, and only that
    // function says whether one is set (a new room may say so ahead of it: it then admits nobody new
    // until the password is stored). An old room's password may go; until it does, the room stays in use.
    static const QString kPassword = QStringLiteral("password"), kHasPassword = QStringLiteral("hasPassword");
    if (after && !isCleared(after, kPassword)
        && (!before || changedFields(before, after).contains(kPassword)))
        return false;
    if (before && after && changedFields(before, after).contains(kHasPassword))
        return false;
    if (!before && after->contains(kHasPassword) && after->value(kHasPassword).kind() != Value::Kind::Boolean)
        return false;
    const QString roomPath = QStringLiteral("chatRooms/") + c.var(QStringLiteral("roomId"));
    if (!before) {
        // Room creation: the creator is its host and only member; no roles, bans or devices yet, a
        // number handed to the creator, and no last message but one sent with it.
        return isHost(after, c.uid()) && after->value(kMembers) == Value::array({ Value::string(c.uid()) })
            && isEmptyList(after, kSubAdmins) && isEmptyList(after, QStringLiteral("bannedUsers"))
            && devicesOf(after).isEmpty() && holdsAllocatedNumber(c, after)
            && lastMessageIsGenuine(c, roomPath, before, after);
    }
    if (!after)
        return isLastRelease(c, before);

    const QSet<QString> changed = changedFields(before, after);
    if (changed.contains(QStringLiteral("roomNo")) || changed.contains(QStringLiteral("createdAt")))
        return false;
    // The last message is cleared (room clearing) or the one the request sends, whoever writes it.
    if (!lastMessageIsGenuine(c, roomPath, before, after))
        return false;
    // Settings, bans, kicks, host transfer and sub-admins are the host's.
    if (isHost(before, c.uid()))
        return true;
    static const QSet<QString> kCommit { QStringLiteral("updatedAt") };
    if (onlyChanged(before, after, kCommit))
        return isMember(before, c.uid()); // a message commit touches the room's update time
    static const QSet<QString> kClearing { QStringLiteral("updatedAt"), QStringLiteral("lastMessage"),
                                           QStringLiteral("lastMessageAt") };
    if (isSubAdmin(before, c.uid()) && onlyChanged(before, after, kClearing))
        return true;
    static const QSet<QString> kPresence { kPresenceVersion, kDevices, kMembers,
                                           kSubAdmins,       kHostUid, QStringLiteral("updatedAt") };
    if (onlyChanged(before, after, kPresence))
        return isPresenceJoin(c, before, after) || isPresenceRelease(c, before, after);
    return false;
}

} // namespace quillmere::server::rules
