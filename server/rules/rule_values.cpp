/*
 * Turns loosely typed document fields into plain texts, lists and yes/no answers for the write
 * rules. The field readers come first; the role checks and the comparison of a document before and
 * after a request are built on them. A null document stands for one that does not exist on that
 * side of the request. Nothing is kept between calls, so answers depend only on the arguments and
 * the request context.
 */
#include "server/rules/rule_values.h"

namespace quillmere::server::rules {

using namespace cloud;

QString textField(Fields doc, const QString &field)
{
    if (!doc)
        return {};
    const Value v = doc->value(field);
    // A value of another type reads as "", so callers cannot tell it from a missing field.
    return v.kind() == Value::Kind::String ? v.stringValue() : QString();
}

QStringList textList(Fields doc, const QString &field)
{
    QStringList out;
    if (!doc)
        return out;
    const Value v = doc->value(field);
    if (!v.isArray())
        return out;
    // Order and duplicates are kept; the presence release rule compares member lists position by
    // position.
    for (const Value &e : v.arrayValue()) {
        if (e.kind() == Value::Kind::String)
            out << e.stringValue();
    }
    return out;
}

bool listHolds(Fields doc, const QString &field, const QString &uid)
{
    // Without the first test, an empty uid would match a list that holds an empty text.
    return !uid.isEmpty() && textList(doc, field).contains(uid);
}

QSet<QString> changedFields(Fields before, Fields after)
{
    static const Map none;
    const Map &b = before ? *before : none;
    const Map &a = after ? *after : none;
    QSet<QString> out;
    for (auto it = b.cbegin(); it != b.cend(); ++it) {
        const auto other = a.constFind(it.key());
        // The kind is compared too, so integer 1 replaced by double 1.0 counts as a change however
        // == treats the pair.
        if (other == a.cend() || !(other.value() == it.value()) || other->kind() != it->kind())
            out.insert(it.key());
    }
    for (auto it = a.cbegin(); it != a.cend(); ++it) {
        if (!b.contains(it.key()))
            out.insert(it.key());
    }
    return out;
}

bool onlyChanged(Fields before, Fields after, const QSet<QString> &allowed)
{
    const QSet<QString> changed = changedFields(before, after);
    // Also true when nothing changed, so callers must still check who is writing.
    return std::all_of(changed.cbegin(), changed.cend(),
                       [&](const QString &f) { return allowed.contains(f); });
}

bool isCleared(Fields after, const QString &field)
{
    return !after || !after->contains(field) || after->value(field).isNull();
}

bool lastMessageIsGenuine(const RuleContext &context, const QString &roomPath, Fields before, Fields after)
{
    static const QString kText = QStringLiteral("lastMessage"), kAt = QStringLiteral("lastMessageAt");
    const QSet<QString> changed = changedFields(before, after);
    // Each changed field is compared with the message, unless the request clears it.
    QList<std::pair<QString, QString>> compared; // room field, message field
    if (changed.contains(kText) && !isCleared(after, kText))
        compared.append({ kText, QStringLiteral("text") });
    if (changed.contains(kAt) && !isCleared(after, kAt))
        compared.append({ kAt, QStringLiteral("createdAt") });
    if (compared.isEmpty())
        return true;
    const QList<Map> created = context.createdIn(roomPath + QStringLiteral("/messages"));
    // One message must match every compared field; the text of one and the time of another do not
    // pass.
    return std::any_of(created.cbegin(), created.cend(), [&](const Map &message) {
        if (textField(&message, QStringLiteral("senderUid")) != context.uid())
            return false;
        return std::all_of(compared.cbegin(), compared.cend(), [&](const auto &pair) {
            const Value own = after->value(pair.first);
            const auto theirs = message.constFind(pair.second);
            return theirs != message.cend() && own.kind() == theirs->kind() && own == *theirs;
        });
    });
}

bool isDirectRoomId(const QString &roomId)
{
    return roomId.startsWith(QLatin1String("dm_"));
}

std::optional<QString> directRoomPartner(const QString &roomId, const QString &uid)
{
    if (uid.isEmpty() || !isDirectRoomId(roomId))
        return std::nullopt;
    // Rebuilding the id and comparing it rejects wrongly ordered ids: for uid "b", "dm_b_a" yields
    // "a" but rebuilds as "dm_a_b", so it names nobody.
    auto idOf = [](const QString &a, const QString &b) -> QString {
        const bool aFirst = QString::compare(a, b, Qt::CaseSensitive) <= 0;
        return QStringLiteral("dm_") + (aFirst ? a : b) + u'_' + (aFirst ? b : a);
    };
    const QString head = QStringLiteral("dm_") + uid + u'_';
    if (roomId.startsWith(head)) {
        const QString other = roomId.mid(head.size());
        if (!other.isEmpty() && idOf(uid, other) == roomId)
            return other;
    }
    const QString tail = u'_' + uid;
    if (roomId.endsWith(tail)) {
        // For "dm_a" and uid "a" the length is 4 - 3 - 2 = -1, which mid() takes as "to the end";
        // the rebuilt "dm_a_a" then differs and is refused.
        const QString other = roomId.mid(3, roomId.size() - 3 - tail.size());
        if (!other.isEmpty() && idOf(uid, other) == roomId)
            return other;
    }
    return std::nullopt;
}

bool isMember(Fields room, const QString &uid)
{
    return listHolds(room, QStringLiteral("members"), uid);
}

bool isHost(Fields room, const QString &uid)
{
    // A missing host reads as "", which an empty uid would otherwise equal.
    return !uid.isEmpty() && textField(room, QStringLiteral("hostUid")) == uid;
}

bool isSubAdmin(Fields room, const QString &uid)
{
    if (!room || uid.isEmpty())
        return false;
    const Value v = room->value(QStringLiteral("subAdmins"));
    if (v.isMap()) {
        const Value entry = v.mapValue().value(uid);
        // In the map form a key alone grants nothing; its value must be boolean true.
        return entry.kind() == Value::Kind::Boolean && entry.booleanValue();
    }
    return listHolds(room, QStringLiteral("subAdmins"), uid);
}

bool readsRoom(const RuleContext &context, const QString &roomId, bool afterRequest)
{
    // The id settles this case, so no room is looked up and afterRequest has no effect.
    if (isDirectRoomId(roomId))
        return directRoomPartner(roomId, context.uid()).has_value();
    const QString path = QStringLiteral("chatRooms/") + roomId;
    // With the later state, a caller who joins in the same request already counts as a member, and
    // one who leaves no longer does.
    const std::optional<Map> room = afterRequest ? context.after(path) : context.before(path);
    return room && isMember(&*room, context.uid());
}

} // namespace quillmere::server::rules
