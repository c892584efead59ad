// The documents table. First matching pattern wins; a path no pattern matches is neither read nor
// written. Every rule comes from a reader or writer of the application: users and their own records,
// notes (created only by the note function), one-to-one and group rooms with their messages. The
// room-number index is written only by the server's own function; a new room claims the number it was
// given there. Room passwords live only with the password functions.
#include "server/rules/room_rules.h"
#include "server/rules/rule_values.h"

#include <cmath>

namespace quillmere::server::rules {

using namespace cloud;

namespace {

const QString kSenderUid = QStringLiteral("senderUid");
const QString kReadBy = QStringLiteral("readBy");

bool signedIn(const RuleContext &c)
{
    return !c.uid().isEmpty();
}

bool isSelf(const RuleContext &c, const char *var)
{
    return signedIn(c) && c.var(QLatin1String(var)) == c.uid();
}

// readBy as the read marks leave it: the stored ids kept, at most the caller added (array union).
bool readByGainsOnlyCaller(const RuleContext &c, Fields before, Fields after)
{
    const Value written = after->value(kReadBy);
    if (!written.isArray())
        return false;
    const QStringList old = textList(before, kReadBy), now = textList(after, kReadBy);
    if (now.size() != written.arrayValue().size())
        return false;
    for (const QString &uid : old) {
        if (!now.contains(uid))
            return false;
    }
    return std::all_of(now.cbegin(), now.cend(),
                       [&](const QString &uid) { return old.contains(uid) || uid == c.uid(); });
}

// The name and picture a new message shows for its sender are those of the writer's own record as the
// request leaves it, with the defaults the application gives a record without them ("익명", no picture).
// A message may also carry neither (a forwarded text), or null.
bool showsOwnProfile(const RuleContext &c, Fields message)
{
    const std::optional<Map> record = c.after(QStringLiteral("users/") + c.uid());
    const Fields own = record ? &*record : nullptr;
    const QString nickname = textField(own, QStringLiteral("nickname"));
    const auto claims = [&](const QString &field, const QString &value) {
        const Value v = message->value(field);
        return isCleared(message, field) || (v.kind() == Value::Kind::String && v.stringValue() == value);
    };
    return claims(QStringLiteral("senderNickname"), nickname.isEmpty() ? QStringLiteral("익명") : nickname)
        && claims(QStringLiteral("senderAvatarUrl"), textField(own, QStringLiteral("profileImageUrl")));
}

// Notices in a room's own voice are not written by its users (readers without a kind read the type).
bool isSystemMessage(Fields message)
{
    static const QString kSystem = QStringLiteral("system");
    return textField(message, QStringLiteral("kind")) == kSystem
        || textField(message, QStringLiteral("type")) == kSystem;
}

// A new message names its writer as sender, with the writer's own name and picture, and has been read by
// nobody else.
bool isOwnNewMessage(const RuleContext &c, Fields after)
{
    if (textField(after, kSenderUid) != c.uid() || isSystemMessage(after) || !showsOwnProfile(c, after))
        return false;
    const QStringList readBy = textList(after, kReadBy);
    return std::all_of(readBy.cbegin(), readBy.cend(), [&](const QString &uid) { return uid == c.uid(); });
}

// Another user's message changes only by a read mark; the sender's also by its soft delete.
bool isMessageUpdate(const RuleContext &c, Fields before, Fields after)
{
    static const QSet<QString> kReadMark { kReadBy };
    static const QSet<QString> kOwn { kReadBy, QStringLiteral("isDeleted"), QStringLiteral("deletedAt") };
    const bool own = textField(before, kSenderUid) == c.uid();
    if (!onlyChanged(before, after, own ? kOwn : kReadMark))
        return false;
    return !changedFields(before, after).contains(kReadBy) || readByGainsOnlyCaller(c, before, after);
}

bool groupMessageWrite(const RuleContext &c, Fields before, Fields after)
{
    const QString roomId = c.var(QStringLiteral("roomId"));
    const QString roomPath = QStringLiteral("chatRooms/") + roomId;
    if (!after) {
        // Room clearing: the host or a sub-admin deletes the room's messages.
        const std::optional<Map> room = c.before(roomPath);
        return room && (isHost(&*room, c.uid()) || isSubAdmin(&*room, c.uid()));
    }
    const std::optional<Map> room = c.after(roomPath);
    if (!room || !isMember(&*room, c.uid()))
        return false;
    return before ? isMessageUpdate(c, before, after) : isOwnNewMessage(c, after);
}

bool directMessageWrite(const RuleContext &c, Fields before, Fields after)
{
    if (!after || !directRoomPartner(c.var(QStringLiteral("roomId")), c.uid()))
        return false; // nothing deletes one-to-one messages
    return before ? isMessageUpdate(c, before, after) : isOwnNewMessage(c, after);
}

// The two users of a one-to-one room, as its id names them, in any order.
bool holdsPair(Fields doc, const QString &uid, const QString &partner)
{
    const Value users = doc->value(QStringLiteral("users"));
    if (!users.isArray())
        return false;
    QStringList list = textList(doc, QStringLiteral("users"));
    if (list.size() != users.arrayValue().size() || list.size() != 2)
        return false;
    QStringList pair { uid, partner };
    std::sort(list.begin(), list.end());
    std::sort(pair.begin(), pair.end());
    return list == pair;
}

Map mapField(Fields doc, const char *field)
{
    const Value v = doc ? doc->value(QLatin1String(field)) : Value();
    return v.isMap() ? v.mapValue() : Map {};
}

double number(const Value &v)
{
    return v.isNumber() ? v.doubleValue() : 0;
}

// The messages the caller creates in a room with this request.
qsizetype ownMessagesCreated(const RuleContext &c, const QString &roomPath)
{
    const QList<Map> created = c.createdIn(roomPath + QStringLiteral("/messages"));
    return std::count_if(created.cbegin(), created.cend(),
                         [&](const Map &m) { return textField(&m, kSenderUid) == c.uid(); });
}

// A new one-to-one room starts with nothing to show for the other user: no last message, no unread
// count and no read time of theirs.
bool isFreshDirectRoom(const RuleContext &c, Fields after)
{
    const Value last = after->value(QStringLiteral("lastMessage"));
    if (!isCleared(after, QStringLiteral("lastMessage"))
        && !(last.kind() == Value::Kind::String && last.stringValue().isEmpty()))
        return false;
    const Map counts = mapField(after, "unreadCountMap"), reads = mapField(after, "lastReadMap");
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.key() != c.uid() && !(it->isNumber() && number(*it) == 0))
            return false;
    }
    for (auto it = reads.cbegin(); it != reads.cend(); ++it) {
        if (it.key() != c.uid() && !it->isNull())
            return false;
    }
    return true;
}

// Room records of a one-to-one room: each user stamps its own read time and resets its own counter;
// the other user's counter rises by one for each message the same request sends them, and the last
// message is the one sent with it.
bool directRoomWrite(const RuleContext &c, Fields before, Fields after)
{
    const QString roomId = c.var(QStringLiteral("roomId"));
    const std::optional<QString> partner = directRoomPartner(roomId, c.uid());
    if (!partner || !after)
        return false;
    if (!holdsPair(after, c.uid(), *partner))
        return false;
    if (!before)
        return isFreshDirectRoom(c, after);
    static const QSet<QString> kWritable { QStringLiteral("users"), QStringLiteral("updatedAt"),
                                           QStringLiteral("lastMessage"), QStringLiteral("lastReadMap"),
                                           QStringLiteral("unreadCountMap") };
    if (!onlyChanged(before, after, kWritable))
        return false;
    const QString roomPath = QStringLiteral("privateChats/") + roomId;
    // Nothing clears a one-to-one room's last message.
    const QString kLastMessage = QStringLiteral("lastMessage");
    if (!lastMessageIsGenuine(c, roomPath, before, after)
        || (changedFields(before, after).contains(kLastMessage) && isCleared(after, kLastMessage)))
        return false;
    const Map oldRead = mapField(before, "lastReadMap"), newRead = mapField(after, "lastReadMap");
    for (const QString &key : changedFields(&oldRead, &newRead)) {
        if (key != c.uid())
            return false;
    }
    const Map oldCount = mapField(before, "unreadCountMap"), newCount = mapField(after, "unreadCountMap");
    for (const QString &key : changedFields(&oldCount, &newCount)) {
        if (key == c.uid())
            continue;
        const Value raised = newCount.value(key);
        const double by = number(raised) - number(oldCount.value(key));
        if (!newCount.contains(key) || !raised.isNumber() || by < 1 || by != std::trunc(by)
            || by > double(ownMessagesCreated(c, roomPath)))
            return false;
    }
    return true;
}

const QSet<QString> kReadFields { QStringLiteral("isRead"), QStringLiteral("readAt") };

// A received note: only the note function creates it; its owner marks it read and deletes it; its
// sender deletes it too (recall).
bool inboxNoteWrite(const RuleContext &c, Fields before, Fields after)
{
    if (!before)
        return false;
    if (!after)
        return isSelf(c, "uid") || textField(before, QStringLiteral("fromUid")) == c.uid();
    return isSelf(c, "uid") && onlyChanged(before, after, kReadFields);
}

// A sender's copy: its sender keeps it (who sent it to whom never changes) and deletes it; its receiver
// marks it read.
bool sentNoteWrite(const RuleContext &c, Fields before, Fields after)
{
    if (!before)
        return false;
    const bool sender = textField(before, QStringLiteral("fromUid")) == c.uid();
    if (!after)
        return sender;
    if (sender) {
        static const QSet<QString> kParties { QStringLiteral("fromUid"), QStringLiteral("toUid") };
        const QSet<QString> changed = changedFields(before, after);
        return !changed.intersects(kParties);
    }
    return textField(before, QStringLiteral("toUid")) == c.uid() && onlyChanged(before, after, kReadFields);
}

// What only the owner reads lives in users/{uid}/private/account; the public record never holds it.
const QStringList kSecretFields { QStringLiteral("sessionToken"), QStringLiteral("email") };

bool userWrite(const RuleContext &c, Fields before, Fields after)
{
    if (!isSelf(c, "uid"))
        return false;
    // A record from before the secrets moved may still hold them: they may go, never come or change.
    const QSet<QString> changed = changedFields(before, after);
    for (const QString &secret : kSecretFields) {
        if (changed.contains(secret) && !isCleared(after, secret))
            return false;
    }
    // The record's uid field, when written, is the document's own id.
    return !after || !after->contains(QStringLiteral("uid"))
        || textField(after, QStringLiteral("uid")) == c.uid();
}

// A favourite-group record of the owner that names a friend (a membership's uid, an index entry's
// friendUid) names the friend of its own id, so no user is listed under another's id.
bool ownFriendRecordWrite(const RuleContext &c, Fields after, const QString &friendField)
{
    if (!isSelf(c, "uid"))
        return false;
    return !after || !after->contains(friendField)
        || textField(after, friendField) == c.var(QStringLiteral("friendUid"));
}

// A room number's record, made by the room-number function for the user it handed the number to: that
// user's new room claims it once, in the commit that creates the room with that number.
bool roomNumberClaim(const RuleContext &c, Fields before, Fields after)
{
    static const QString kRoomId = QStringLiteral("roomId");
    if (!before || !after || textField(before, QStringLiteral("uid")) != c.uid()
        || !isCleared(before, kRoomId) || !onlyChanged(before, after, { kRoomId }))
        return false;
    const QString roomId = textField(after, kRoomId);
    if (roomId.isEmpty() || roomId.contains(u'/'))
        return false;
    const QString roomPath = QStringLiteral("chatRooms/") + roomId;
    const std::optional<Map> room = c.after(roomPath);
    if (c.before(roomPath) || !room)
        return false;
    const Value roomNo = room->value(QStringLiteral("roomNo"));
    return roomNo.kind() == Value::Kind::Integer
        && QString::number(roomNo.integerValue()) == c.var(QStringLiteral("roomNo"));
}

QList<DocumentRule> buildTable()
{
    const auto self = [](const RuleContext &c) { return isSelf(c, "uid"); };
    return {
        // Profiles: every signed-in user reads them (friends, senders, hosts, the nickname check).
        { QStringLiteral("users/{uid}"), signedIn, {}, {}, userWrite, kSecretFields },
        // The session token and the e-mail address: the owner's alone.
        { QStringLiteral("users/{uid}/private/account"),
          self,
          {},
          {},
          [](const RuleContext &c, Fields, Fields) { return isSelf(c, "uid"); } },
        { QStringLiteral("users/{uid}/notes/{noteId}"), self, {}, {}, inboxNoteWrite },
        { QStringLiteral("users/{uid}/friendGroups/{groupId}/members/{friendUid}"),
          self,
          {},
          {},
          [](const RuleContext &c, Fields, Fields after) {
              return ownFriendRecordWrite(c, after, QStringLiteral("uid"));
          } },
        { QStringLiteral("users/{uid}/favoriteFriendIndex/{friendUid}"),
          self,
          {},
          {},
          [](const RuleContext &c, Fields, Fields after) {
              return ownFriendRecordWrite(c, after, QStringLiteral("friendUid"));
          } },
        // Room switches, group history, friend groups, favourites: the owner's alone.
        { QStringLiteral("users/{uid}/{rest=**}"),
          self,
          {},
          {},
          [](const RuleContext &c, Fields, Fields) { return isSelf(c, "uid"); } },
        { QStringLiteral("sent_notes/{noteId}"),
          {},
          [](const RuleContext &c, Fields doc) {
              // A missing copy shows nothing; a recall of a recalled note then finds it gone.
              return !doc || textField(doc, QStringLiteral("fromUid")) == c.uid()
                  || textField(doc, QStringLiteral("toUid")) == c.uid();
          },
          { { QStringLiteral("fromUid"), Owner::Kind::Equals },
            { QStringLiteral("toUid"), Owner::Kind::Equals } },
          sentNoteWrite },
        { QStringLiteral("privateChats/{roomId}"),
          {},
          [](const RuleContext &c, Fields doc) {
              return directRoomPartner(c.var(QStringLiteral("roomId")), c.uid()).has_value()
                  || listHolds(doc, QStringLiteral("users"), c.uid());
          },
          { { QStringLiteral("users"), Owner::Kind::Contains } },
          directRoomWrite },
        { QStringLiteral("privateChats/{roomId}/messages/{messageId}"),
          [](const RuleContext &c) {
              return directRoomPartner(c.var(QStringLiteral("roomId")), c.uid()).has_value();
          },
          {},
          {},
          directMessageWrite },
        // Group rooms are listed and entered by every signed-in user; their messages are the members'.
        { QStringLiteral("chatRooms/{roomId}"), signedIn, {}, {}, groupRoomWrite },
        { QStringLiteral("chatRooms/{roomId}/messages/{messageId}"),
          [](const RuleContext &c) {
              const std::optional<Map> room
                  = c.before(QStringLiteral("chatRooms/") + c.var(QStringLiteral("roomId")));
              return room && isMember(&*room, c.uid());
          },
          {},
          {},
          groupMessageWrite },
        // Room numbers are handed out by the allocateRoomNo function only (allocateChatRoomNumberHttp
        // tells the next one without taking it).
        { QStringLiteral("chatRoomIndex/{doc}"), {}, {}, {}, {} },
        { QStringLiteral("chatRoomIndex/meta/numbers/{roomNo}"),
          {},
          [](const RuleContext &c, Fields doc) {
              return doc && textField(doc, QStringLiteral("uid")) == c.uid();
          },
          { { QStringLiteral("uid"), Owner::Kind::Equals } },
          roomNumberClaim },
        // Room password hashes and the admissions they give: the password functions' alone.
        { QStringLiteral("roomSecrets/{rest=**}"), {}, {}, {}, {} },
    };
}

} // namespace

const QList<DocumentRule> &documentRules()
{
    static const QList<DocumentRule> table = buildTable();
    return table;
}

} // namespace quillmere::server::rules
