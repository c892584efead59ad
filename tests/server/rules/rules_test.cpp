// The access table case by case, without a server: each row is a caller, a path, the stored document
// and the written one (or a query, or a storage access), and whether the rules let it through. The rows
// follow the application's readers and writers and the ways another user could abuse them.
#include "server/rules/access_rules.h"
#include "server/rules/room_rules.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace quillmere::server;
using namespace quillmere::server::rules;
using namespace quillmere::cloud;

namespace {

// Used both to build the rules under test and, through full(), to name the stored documents. The
// two have to agree, or the rules would look up names that World does not hold.
const QString kProject = QStringLiteral("p");
// The frozen test time in milliseconds. SetUp() hands it to the rules as their clock and toValue()
// counts "$ago" back from it, so the age of a stamp is exact and does not depend on how long the
// tests run.
constexpr qint64 kNowMs = 1'700'000'000'000;

// Turns test JSON into the Value type the rules compare, calling itself for array elements and
// object members. Because it recurses, a "$ago" object works at any depth, as in
// presenceDevices.dHost.lastSeenAt.
Value toValue(const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::Bool:
        return Value::boolean(v.toBool());
    case QJsonValue::Double:
        // JSON has a single number type, so whole numbers are told from fractions here. 7 gives
        // toInteger() 7, which equals 7.0, and becomes an integer. For 1.5, toInteger() falls back
        // to 0, the comparison fails and the value becomes a real.
        return v.toDouble() == double(v.toInteger()) ? Value::integer(v.toInteger())
                                                     : Value::real(v.toDouble());
    case QJsonValue::String:
        return Value::string(v.toString());
    case QJsonValue::Array: {
        Array out;
        for (const QJsonValue &e : v.toArray())
            out << toValue(e);
        return Value::array(out);
    }
    case QJsonValue::Object: {
        // An object holding "$ago" becomes a timestamp and its other keys are ignored. {'$ago':
        // 10} gives (1'700'000'000'000 - 10'000) * 1000 = 1'699'999'990'000'000 microseconds. A
        // negative number lies in the future: -5 is five seconds after now, which the admission
        // tests use for an expiry still to come.
        const QJsonObject o = v.toObject();
        // {"$ago": s}: a time s seconds before the test clock's now.
        if (o.contains(QLatin1String("$ago")))
            return Value::timestamp(
                Timestamp::fromMicros((kNowMs - o.value(u"$ago").toInteger() * 1000) * 1000));
        // Any other object becomes a map, with the members converted one by one so that nested
        // stamps and arrays get their proper types too.
        Map out;
        for (auto it = o.begin(); it != o.end(); ++it)
            out.insert(it.key(), toValue(it.value()));
        return Value::map(out);
    }
    default:
        // A JSON null ends here. RulesTest::room() relies on it: it reads a null value in a patch
        // as the order to remove that field.
        return Value::null();
    }
}

// Fields from JSON with single quotes for readability; nullptr or "" for a missing document.
std::optional<Map> fields(const char *json)
{
    // A null pointer or an empty text stands for a document that does not exist. That differs from
    // "{}", which gives an existing document without fields, and the rules may judge a create and
    // an update differently.
    if (!json || !*json)
        return std::nullopt;
    QByteArray text(json);
    // The replacement covers the whole text, values included, so an apostrophe inside a test
    // string would end that string early and break the parse.
    text.replace('\'', '"');
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    // This check does not stop the test. After a parse error the document is empty, the function
    // returns a map without fields, and the printed text shows which row has the typing mistake.
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return toValue(doc.object()).mapValue();
}

// Rows use short paths such as "chatRooms/r1", while World and the rules work with complete
// resource names. Anything stored in or looked up from World has to go through here, or the keys
// will not match.
QString full(const QString &path)
{
    return documentsRoot(kProject) + u'/' + path;
}

// The documents the rules may look at, the same before and after unless a case says otherwise.
class World : public StateLookup {
public:
    // The stored state before the write, keyed by complete resource name.
    QHash<QString, Map> docs;
    // The state after the write, for changed documents alone. No entry means unchanged, an entry
    // with fields means written, and an entry holding nullopt means deleted. Because of that third
    // case the hash holds optionals and not plain maps.
    QHash<QString, std::optional<Map>> changedAfter;

    // Replaces whatever is stored under the path. The result of fields() is dereferenced without a
    // check, so json must not be null or empty; an absent document is expressed by not putting it.
    void put(const QString &path, const char *json) { docs.insert(full(path), *fields(json)); }

    std::optional<Document> before(const QString &name) const override
    {
        // Presence is tested first because QHash::value() would return an empty map for an unknown
        // name, and a missing room would then look like a room without members.
        if (!docs.contains(name))
            return std::nullopt;
        return Document { name, docs.value(name), {}, {} };
    }
    std::optional<Document> after(const QString &name) const override
    {
        // contains() has to come before value(): for a name without an entry, value() returns an
        // empty optional, which here means deleted. Without the test, every untouched document
        // would seem to vanish with the write.
        if (changedAfter.contains(name)) {
            const auto f = changedAfter.value(name);
            return f ? std::optional<Document>(Document { name, *f, {}, {} }) : std::nullopt;
        }
        // A document the write does not touch is the same on both sides, so a message write still
        // finds its room when the rules ask for the state afterwards.
        return before(name);
    }
};

// The shared room with one uid per role: 'host', the sub-admin 'sub', the plain member 'mem' and
// the excluded 'banned'. Three devices were seen 10 seconds ago. 'dOld' is an hour old and belongs
// to 'gone', who is not a member, which makes it the stale entry of the presence rows. With 3
// members and maxMembers 4 there is room for one more join. Changing a field here shifts the
// starting point of most group rows.
const char *kRoom = R"({'name': '방', 'roomNo': 7, 'isSecret': false, 'hostUid': 'host',
    'members': ['host', 'sub', 'mem'], 'subAdmins': ['sub'], 'bannedUsers': ['banned'], 'maxMembers': 4,
    'presenceVersion': 1,
    'presenceDevices': {'dHost': {'uid': 'host', 'token': 't1', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                        'dSub': {'uid': 'sub', 'token': 't2', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                        'dMem': {'uid': 'mem', 'token': 't3', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                        'dOld': {'uid': 'gone', 'token': 't4', 'platform': 'windows', 'lastSeenAt': {'$ago': 3600}}},
    'createdAt': {'$ago': 100000}, 'updatedAt': {'$ago': 100}})";

class RulesTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each TEST_F, so the world starts afresh per test. Rows
    // inside one test do share it.
    void SetUp() override
    {
        // The clock has to be fixed before a check runs, because whether a device entry is live or
        // stale, or an admission has run out, is the distance between its stamp and this time.
        rules.setClock([] { return kNowMs; });
        world.put(QStringLiteral("chatRooms/r1"), kRoom);
        // The second room keeps subAdmins as a map from uid to true where r1 has an array. It
        // backs the row in which such a sub-admin clears a message, so both shapes have to be
        // understood by the rules.
        world.put(QStringLiteral("chatRooms/r2"),
                  "{'hostUid': 'other', 'members': ['other'], 'subAdmins': {'sub': true}}");
    }

    // An ordinary signed-in user. The false is the flag that DocumentReads sets to true for its
    // service token, so rows built through here are judged by the rules for their path.
    Caller caller(const char *uid) const { return Caller { QString::fromUtf8(uid), false }; }

    // Runs one write through checkWrites(). It first makes the world agree with the row, since the
    // rules may ask the lookup for the very document being written: before goes into docs and
    // after into changedAfter. Nothing is applied, so afterwards docs still holds the before
    // state, and a later row on the same path starts from its own before.
    Status write(const char *uid, const QString &path, const std::optional<Map> &before,
                 const std::optional<Map> &after)
    {
        const QString name = full(path);
        auto doc = [&](const std::optional<Map> &f) {
            // A missing side becomes an empty optional, which sets the kind of write: no before is
            // a create, no after is a delete, both present is an update.
            return f ? std::optional<Document>(Document { name, *f, {}, {} }) : std::nullopt;
        };
        // The request's own document as the lookup sees it.
        if (before)
            world.docs.insert(name, *before);
        else
            world.docs.remove(name);
        // Inserted even when after is empty. That entry is what makes World::after() report a
        // deletion instead of falling back to the stored document.
        world.changedAfter.insert(name, after);
        // The document is passed in the request and is also visible in the world, and both are
        // made from the same before and after. If they differed, a rule could reach another
        // verdict depending on which of the two it reads.
        const Status s = rules.checkWrites(
            caller(uid), { WrittenDocument { name, doc(before), doc(after), false } }, world);
        // Taken out again so that the outcome of this row does not leak. Left in place, a change
        // to chatRooms/r1 would still be reported as r1's after state when a later row writes a
        // message below it.
        world.changedAfter.remove(name);
        return s;
    }

    // The room r1 with top-level fields replaced (a null value removes the field).
    std::optional<Map> room(const char *patch) const
    {
        // The base is the room as the world holds it now, not kRoom itself.
        // ARoomWithAnOldPasswordStaysInUse depends on this: it stores a room with a password
        // first, and patches that do not name the password carry it along.
        Map out = world.docs.value(full(QStringLiteral("chatRooms/r1")));
        // Top-level fields are replaced whole, not merged. A patch with presenceDevices must
        // therefore repeat the entries that are to stay; leaving 'dMem' out of the list is how a
        // row expresses that this device is released.
        const Map changes = *fields(patch);
        for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
            // Null is spent on removal, so a patch cannot store an explicit null. A null for a
            // field the room does not have leaves the room as it is.
            if (it->isNull())
                out.remove(it.key());
            else
                out.insert(it.key(), it.value());
        }
        return out;
    }

    // The second argument switches the rules on. RulesOff builds the same class with false and
    // sees everything pass.
    AccessRules rules { kProject, true };
    World world;
};

// ---- documents: one write each ----

struct WriteCase {
    // Printed when an expectation fails. The rows share one loop and one source line, so the label
    // is what identifies the failing row.
    const char *label;
    const char *uid;
    // Relative to the documents root; write() completes it with full().
    const char *path;
    // Null when the document does not exist yet, which makes the row a create.
    const char *before;
    // Null when the write deletes the document.
    const char *after;
    // For a refused row in DocumentWrites the loop also checks the status code, so a write that
    // fails for another reason does not count as refused.
    bool allowed;
};

// Covers the paths other than the group room document itself. Many rows come in pairs that differ
// in one thing, the caller, one field or the direction of a change, so a rule that grows too wide
// or too narrow turns one half of the pair red. When a rule is changed, keep both halves.
TEST_F(RulesTest, DocumentWrites)
{
    // An inbox note that exists from the start. Rows that write n1 replace it through write() with
    // their own before, so later rows find the before of the last such row.
    world.put(QStringLiteral("users/bob/notes/n1"),
              "{'fromUid': 'alice', 'toUid': 'bob', 'content': 'hi', 'isRead': false}");
    // Verdicts follow what a write changes, not what the document merely contains. Alice may go
    // from {uid, sessionToken, email} to {uid, email}, though the e-mail address is still there,
    // but may not add a sessionToken. For readBy, ['bob'] to ['bob', 'alice'] by alice passes, and
    // ['bob'] to ['alice'] does not because bob is lost. In a one-to-one room bob may set his own
    // counter from 3 to 0, while alice may not do that for him.
    const WriteCase cases[] = {
        // users/{uid}
        { "sign-up writes the own record", "alice", "users/alice", nullptr,
          "{'uid': 'alice', 'nickname': 'kim', 'isOnline': true}", true },
        { "sign-in merge on the own record", "alice", "users/alice", "{'uid': 'alice'}",
          "{'uid': 'alice', 'isOnline': true}", true },
        { "a session token put into the public record", "alice", "users/alice", "{'uid': 'alice'}",
          "{'uid': 'alice', 'isOnline': true, 'sessionToken': '1'}", false },
        { "an e-mail address put into the public record", "alice", "users/alice", nullptr,
          "{'uid': 'alice', 'email': 'a@x'}", false },
        { "a token an older version left behind removed", "alice", "users/alice",
          "{'uid': 'alice', 'sessionToken': '1', 'email': 'a@x'}", "{'uid': 'alice', 'email': 'a@x'}", true },
        { "the own private document", "alice", "users/alice/private/account", "{'email': 'a@x'}",
          "{'email': 'a@x', 'sessionToken': '2'}", true },
        { "another user's private document", "mallory", "users/alice/private/account", "{'email': 'a@x'}",
          "{'email': 'a@x', 'sessionToken': '2'}", false },
        { "account deletion", "alice", "users/alice", "{'uid': 'alice'}", nullptr, true },
        { "another user's record written", "mallory", "users/alice", "{'uid': 'alice', 'nickname': 'kim'}",
          "{'uid': 'alice', 'nickname': 'hacked'}", false },
        { "another user's record deleted", "mallory", "users/alice", "{'uid': 'alice'}", nullptr, false },
        { "own record claiming another uid", "mallory", "users/mallory", nullptr, "{'uid': 'alice'}", false },
        // everything under users/{uid}
        { "own room switch", "alice", "users/alice/room_settings/r1", nullptr, "{'mute': true}", true },
        { "own friend group member", "alice", "users/alice/friendGroups/g1/members/bob", nullptr,
          "{'addedAt': 1}", true },
        { "own group history entry", "alice", "users/alice/groupChatHistory/r1/messages/m1", nullptr,
          "{'messageId': 'm1', 'sortKey': 'k'}", true },
        { "another user's group history entry written", "mallory",
          "users/alice/groupChatHistory/r1/messages/m1", nullptr, "{'messageId': 'm1', 'sortKey': 'k'}",
          false },
        { "another user's group history entry deleted", "mallory",
          "users/alice/groupChatHistory/r1/messages/m1", "{'messageId': 'm1', 'sortKey': 'k'}", nullptr,
          false },
        { "another user's favourite index written", "mallory", "users/alice/favoriteFriendIndex/bob", nullptr,
          "{'groupId': 'g'}", false },
        { "another user's room switch deleted", "mallory", "users/alice/room_settings/r1", "{'mute': true}",
          nullptr, false },
        // the notes inbox
        { "a note planted in another inbox with a forged sender", "mallory", "users/bob/notes/n9", nullptr,
          "{'fromUid': 'alice', 'toUid': 'bob', 'content': 'pay me'}", false },
        { "a note planted in the own inbox", "bob", "users/bob/notes/n9", nullptr,
          "{'fromUid': 'alice', 'toUid': 'bob', 'content': 'x'}", false },
        { "the receiver marks a note read", "bob", "users/bob/notes/n1",
          "{'fromUid': 'alice', 'toUid': 'bob', 'content': 'hi', 'isRead': false}",
          "{'fromUid': 'alice', 'toUid': 'bob', 'content': 'hi', 'isRead': true, 'readAt': 5}", true },
        { "the receiver rewrites the sender", "bob", "users/bob/notes/n1",
          "{'fromUid': 'alice', 'toUid': 'bob', 'content': 'hi'}",
          "{'fromUid': 'carol', 'toUid': 'bob', 'content': 'hi'}", false },
        { "the receiver deletes a note", "bob", "users/bob/notes/n1", "{'fromUid': 'alice', 'toUid': 'bob'}",
          nullptr, true },
        { "the sender recalls the receiver's copy", "alice", "users/bob/notes/n1",
          "{'fromUid': 'alice', 'toUid': 'bob'}", nullptr, true },
        { "a stranger deletes someone's note", "mallory", "users/bob/notes/n1",
          "{'fromUid': 'alice', 'toUid': 'bob'}", nullptr, false },
        { "the sender edits the receiver's copy", "alice", "users/bob/notes/n1",
          "{'fromUid': 'alice', 'toUid': 'bob', 'content': 'hi'}",
          "{'fromUid': 'alice', 'toUid': 'bob', 'content': 'changed'}", false },
        // sent_notes
        { "a sender copy created by a client", "alice", "sent_notes/n1", nullptr,
          "{'fromUid': 'alice', 'toUid': 'bob'}", false },
        { "the receiver marks the sender copy read", "bob", "sent_notes/n1",
          "{'fromUid': 'alice', 'toUid': 'bob', 'isRead': false}",
          "{'fromUid': 'alice', 'toUid': 'bob', 'isRead': true, 'readAt': 5}", true },
        { "the receiver changes the content of the sender copy", "bob", "sent_notes/n1",
          "{'fromUid': 'alice', 'toUid': 'bob', 'content': 'a'}",
          "{'fromUid': 'alice', 'toUid': 'bob', 'content': 'b'}", false },
        { "the sender deletes its copy", "alice", "sent_notes/n1", "{'fromUid': 'alice', 'toUid': 'bob'}",
          nullptr, true },
        { "the receiver deletes the sender copy", "bob", "sent_notes/n1",
          "{'fromUid': 'alice', 'toUid': 'bob'}", nullptr, false },
        { "the sender moves its copy to another receiver", "alice", "sent_notes/n1",
          "{'fromUid': 'alice', 'toUid': 'bob'}", "{'fromUid': 'alice', 'toUid': 'carol'}", false },
        // the room-number index
        { "the room index overwritten", "alice", "chatRoomIndex/meta", "{'nextNo': 5, 'freeNos': []}",
          "{'nextNo': 1, 'freeNos': []}", false },
        { "the room index created", "alice", "chatRoomIndex/meta", nullptr, "{'nextNo': 2, 'freeNos': []}",
          false },
        // one-to-one rooms
        { "a one-to-one room created by one of its users", "alice", "privateChats/dm_alice_bob", nullptr,
          "{'users': ['alice', 'bob'], 'lastMessage': '', 'unreadCountMap': {'alice': 0, 'bob': 0}}", true },
        { "created by the second user, listed first", "bob", "privateChats/dm_alice_bob", nullptr,
          "{'users': ['bob', 'alice']}", true },
        { "a one-to-one room of two others", "mallory", "privateChats/dm_alice_bob", nullptr,
          "{'users': ['alice', 'bob']}", false },
        { "a one-to-one room whose users differ from its id", "alice", "privateChats/dm_alice_bob", nullptr,
          "{'users': ['alice', 'mallory']}", false },
        { "the forward path merges the sorted pair", "bob", "privateChats/dm_alice_bob",
          "{'users': ['bob', 'alice'], 'createdAt': 1}", "{'users': ['alice', 'bob'], 'createdAt': 1}",
          true },
        { "the other user's counter raised without a message sent with it", "alice",
          "privateChats/dm_alice_bob",
          "{'users': ['alice', 'bob'], 'unreadCountMap': {'alice': 0, 'bob': 2}, 'updatedAt': 1}",
          "{'users': ['alice', 'bob'], 'unreadCountMap': {'alice': 0, 'bob': 3}, 'updatedAt': 2}", false },
        { "a read mark resets the own counter and stamps the own read time", "bob",
          "privateChats/dm_alice_bob",
          "{'users': ['alice', 'bob'], 'unreadCountMap': {'bob': 3}, 'lastReadMap': {'bob': 1}}",
          "{'users': ['alice', 'bob'], 'unreadCountMap': {'bob': 0}, 'lastReadMap': {'bob': 9}}", true },
        { "a user resets the other user's counter", "alice", "privateChats/dm_alice_bob",
          "{'users': ['alice', 'bob'], 'unreadCountMap': {'bob': 3}}",
          "{'users': ['alice', 'bob'], 'unreadCountMap': {'bob': 0}}", false },
        { "a user stamps the other user's read time", "alice", "privateChats/dm_alice_bob",
          "{'users': ['alice', 'bob'], 'lastReadMap': {'bob': 1}}",
          "{'users': ['alice', 'bob'], 'lastReadMap': {'bob': 9}}", false },
        { "a one-to-one room deleted", "alice", "privateChats/dm_alice_bob", "{'users': ['alice', 'bob']}",
          nullptr, false },
        { "a one-to-one room of the user with itself", "alice", "privateChats/dm_alice_alice", nullptr,
          "{'users': ['alice', 'alice']}", true },
        // one-to-one messages
        { "a message of one of the pair", "bob", "privateChats/dm_alice_bob/messages/m1", nullptr,
          "{'kind': 'text', 'text': 'hi', 'senderUid': 'bob', 'readBy': ['bob']}", true },
        { "a message with a forged sender", "bob", "privateChats/dm_alice_bob/messages/m1", nullptr,
          "{'kind': 'text', 'text': 'hi', 'senderUid': 'alice', 'readBy': ['alice']}", false },
        { "a message already read by the other user", "bob", "privateChats/dm_alice_bob/messages/m1", nullptr,
          "{'senderUid': 'bob', 'readBy': ['bob', 'alice']}", false },
        { "a message into another pair's room", "mallory", "privateChats/dm_alice_bob/messages/m1", nullptr,
          "{'senderUid': 'mallory', 'readBy': ['mallory']}", false },
        { "the reader joins readBy", "alice", "privateChats/dm_alice_bob/messages/m1",
          "{'senderUid': 'bob', 'text': 'hi', 'readBy': ['bob']}",
          "{'senderUid': 'bob', 'text': 'hi', 'readBy': ['bob', 'alice']}", true },
        { "a read mark that drops the sender from readBy", "alice", "privateChats/dm_alice_bob/messages/m1",
          "{'senderUid': 'bob', 'readBy': ['bob']}", "{'senderUid': 'bob', 'readBy': ['alice']}", false },
        { "the other user edits the text", "alice", "privateChats/dm_alice_bob/messages/m1",
          "{'senderUid': 'bob', 'text': 'hi'}", "{'senderUid': 'bob', 'text': 'bye'}", false },
        { "the sender's soft delete", "bob", "privateChats/dm_alice_bob/messages/m1",
          "{'senderUid': 'bob', 'text': 'hi'}",
          "{'senderUid': 'bob', 'text': 'hi', 'isDeleted': true, 'deletedAt': 3}", true },
        { "another user's soft delete", "alice", "privateChats/dm_alice_bob/messages/m1",
          "{'senderUid': 'bob', 'text': 'hi'}", "{'senderUid': 'bob', 'text': 'hi', 'isDeleted': true}",
          false },
        { "a one-to-one message deleted", "bob", "privateChats/dm_alice_bob/messages/m1",
          "{'senderUid': 'bob'}", nullptr, false },
        // group messages
        { "a member's message", "mem", "chatRooms/r1/messages/m1", nullptr,
          "{'kind': 'text', 'text': 'hi', 'senderUid': 'mem', 'readBy': ['mem']}", true },
        { "a member's message with a forged sender", "mem", "chatRooms/r1/messages/m1", nullptr,
          "{'senderUid': 'host', 'readBy': ['host']}", false },
        { "a non-member's message", "out", "chatRooms/r1/messages/m1", nullptr,
          "{'senderUid': 'out', 'readBy': ['out']}", false },
        { "a message into a missing room", "mem", "chatRooms/none/messages/m1", nullptr,
          "{'senderUid': 'mem'}", false },
        { "a member's read mark", "sub", "chatRooms/r1/messages/m1",
          "{'senderUid': 'mem', 'readBy': ['mem']}", "{'senderUid': 'mem', 'readBy': ['mem', 'sub']}", true },
        { "a read mark on a message without readBy", "sub", "chatRooms/r1/messages/m1",
          "{'senderUid': 'mem'}", "{'senderUid': 'mem', 'readBy': ['sub']}", true },
        { "a read mark that adds someone else", "sub", "chatRooms/r1/messages/m1",
          "{'senderUid': 'mem', 'readBy': ['mem']}", "{'senderUid': 'mem', 'readBy': ['mem', 'host']}",
          false },
        { "a non-member's read mark", "out", "chatRooms/r1/messages/m1",
          "{'senderUid': 'mem', 'readBy': ['mem']}", "{'senderUid': 'mem', 'readBy': ['mem', 'out']}",
          false },
        { "the host clears a message", "host", "chatRooms/r1/messages/m1", "{'senderUid': 'mem'}", nullptr,
          true },
        { "a sub-admin clears a message", "sub", "chatRooms/r1/messages/m1", "{'senderUid': 'mem'}", nullptr,
          true },
        { "a sub-admin held in a map clears a message", "sub", "chatRooms/r2/messages/m1",
          "{'senderUid': 'other'}", nullptr, true },
        { "a plain member deletes a message", "mem", "chatRooms/r1/messages/m1", "{'senderUid': 'mem'}",
          nullptr, false },
        // paths of nobody
        { "a collection of no reader", "alice", "rooms/r1", nullptr, "{'n': 1}", false },
    };
    // The rows run in order on one world. They use EXPECT and not ASSERT, so a refused row does
    // not hide the verdicts of those after it.
    for (const WriteCase &c : cases) {
        const Status s = write(c.uid, QString::fromUtf8(c.path), fields(c.before), fields(c.after));
        // Both directions count: a permitted write that is refused fails the row just as a
        // forbidden one that passes.
        EXPECT_EQ(s.ok(), c.allowed) << c.label;
        if (!c.allowed) {
            // A refusal has to carry PermissionDenied. Without this, a rule that stopped with some
            // other error would still look like a correct denial.
            EXPECT_EQ(s.code, StatusCode::PermissionDenied) << c.label;
        }
    }
}

// ---- group room documents: which role changes which fields ----

struct RoomCase {
    const char *label;
    // Picks the role: 'host', 'sub', 'mem', 'banned' and 'gone' have their place in kRoom, while
    // 'out' appears nowhere in it and stands for a user without any tie to the room.
    const char *uid;
    const char *patch; // fields of r1 replaced; null removes one
    // The group room loops compare this with ok() alone and do not look at the status code.
    bool allowed;
};

// Each row is an update of r1: before is the room as stored, after is the same room with the patch
// laid over it. Fields a patch does not name are equal on both sides, so a verdict rests on the
// named fields and on who the caller is.
TEST_F(RulesTest, GroupRoomUpdates)
{
    // The presence rows turn on age and ownership. 'out' may take over 'dOld', 3600 seconds old,
    // but not 'dMem', 10 seconds old, so the limit for a live entry lies between the two. 'gone'
    // may refresh 'dOld' without being a member because the entry already carries its uid, while
    // 'out' may not add a new entry without joining. When 'mem' drops 'dMem', members must become
    // ['host', 'sub', 'gone']: the remaining 'dOld' brings its user back into the list.
    const RoomCase cases[] = {
        { "a member's message commit touches updatedAt", "mem", "{'updatedAt': 5}", true },
        { "a non-member touches updatedAt", "out", "{'updatedAt': 5}", false },
        { "the host changes the settings", "host", "{'name': '새 방', 'maxMembers': 10, 'isSecret': true}",
          true },
        { "the host writes a password into the room", "host", "{'isSecret': true, 'password': 'pw'}", false },
        { "the host removes a password an older version stored", "host", "{'password': null}", true },
        { "the host flags a password the function did not set", "host", "{'hasPassword': true}", false },
        { "a member changes the settings", "mem", "{'name': 'mine'}", false },
        { "a sub-admin changes the settings", "sub", "{'isSecret': true}", false },
        { "the host transfers the host role", "host",
          "{'hostUid': 'mem', 'hostNickname': 'm', 'hostAvatarUrl': ''}", true },
        { "a member makes itself host", "mem", "{'hostUid': 'mem'}", false },
        { "a sub-admin makes itself host", "sub", "{'hostUid': 'sub'}", false },
        { "the host names a sub-admin", "host", "{'subAdmins': ['sub', 'mem']}", true },
        { "a member names itself sub-admin", "mem", "{'subAdmins': ['sub', 'mem']}", false },
        { "a member unbans a user", "mem", "{'bannedUsers': []}", false },
        { "the host kicks a member", "host",
          R"({'members': ['host', 'sub'], 'bannedUsers': ['banned', 'mem'],
              'presenceDevices': {'dHost': {'uid': 'host', 'token': 't1', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dSub': {'uid': 'sub', 'token': 't2', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dOld': {'uid': 'gone', 'token': 't4', 'platform': 'windows', 'lastSeenAt': {'$ago': 3600}}}})",
          true },
        { "a member kicks another", "mem", "{'members': ['host', 'mem'], 'bannedUsers': ['banned', 'sub']}",
          false },
        { "a sub-admin kicks a member", "sub",
          "{'members': ['host', 'sub'], 'bannedUsers': ['banned', 'mem'], 'subAdmins': ['sub']}", false },
        { "a sub-admin lifts a ban", "sub", "{'bannedUsers': []}", false },
        { "a sub-admin names another sub-admin", "sub", "{'subAdmins': ['sub', 'mem']}", false },
        { "the host renumbers the room", "host", "{'roomNo': 1}", false },
        { "a sub-admin clears the room", "sub",
          "{'updatedAt': 6, 'lastMessage': null, 'lastMessageAt': null}", true },
        { "a member clears the room fields", "mem", "{'updatedAt': 6, 'lastMessage': 'x'}", false },
        // presence joins
        { "a non-member joins with its own device", "out",
          R"({'members': ['host', 'sub', 'mem', 'out'], 'updatedAt': 9,
              'presenceDevices': {'dHost': {'uid': 'host', 'token': 't1', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dSub': {'uid': 'sub', 'token': 't2', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dMem': {'uid': 'mem', 'token': 't3', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dOld': {'uid': 'gone', 'token': 't4', 'platform': 'windows', 'lastSeenAt': {'$ago': 3600}},
                                  'dOut': {'uid': 'out', 'token': 't5', 'platform': 'windows', 'lastSeenAt': {'$ago': 0}}}})",
          true },
        { "a joining user adds someone else too", "out",
          "{'members': ['host', 'sub', 'mem', 'out', 'friend']}", false },
        { "a joining user registers a device of another user", "out",
          R"({'members': ['host', 'sub', 'mem', 'out'],
              'presenceDevices': {'dX': {'uid': 'mem', 'token': 'x', 'platform': 'windows', 'lastSeenAt': {'$ago': 0}}}})",
          false },
        { "a joining user takes over a live device entry of another user", "out",
          R"({'members': ['host', 'sub', 'mem', 'out'],
              'presenceDevices': {'dHost': {'uid': 'host', 'token': 't1', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dSub': {'uid': 'sub', 'token': 't2', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dMem': {'uid': 'out', 'token': 't9', 'platform': 'windows', 'lastSeenAt': {'$ago': 0}},
                                  'dOld': {'uid': 'gone', 'token': 't4', 'platform': 'windows', 'lastSeenAt': {'$ago': 3600}}}})",
          false },
        { "a joining user on a device whose old entry is stale", "out",
          R"({'members': ['host', 'sub', 'mem', 'out'],
              'presenceDevices': {'dHost': {'uid': 'host', 'token': 't1', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dSub': {'uid': 'sub', 'token': 't2', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dMem': {'uid': 'mem', 'token': 't3', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dOld': {'uid': 'out', 'token': 't9', 'platform': 'windows', 'lastSeenAt': {'$ago': 0}}}})",
          true },
        { "a joining user makes itself a sub-admin", "out",
          "{'members': ['host', 'sub', 'mem', 'out'], 'subAdmins': ['sub', 'out']}", false },
        { "a banned user joins", "banned", "{'members': ['host', 'sub', 'mem', 'banned']}", false },
        { "a member's heartbeat", "mem",
          R"({'presenceDevices': {'dHost': {'uid': 'host', 'token': 't1', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dSub': {'uid': 'sub', 'token': 't2', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dMem': {'uid': 'mem', 'token': 't3', 'platform': 'windows', 'lastSeenAt': {'$ago': 0}},
                                  'dOld': {'uid': 'gone', 'token': 't4', 'platform': 'windows', 'lastSeenAt': {'$ago': 3600}}}})",
          true },
        { "a member refreshes another member's entry", "mem",
          R"({'presenceDevices': {'dHost': {'uid': 'host', 'token': 't1', 'platform': 'windows', 'lastSeenAt': {'$ago': 0}},
                                  'dSub': {'uid': 'sub', 'token': 't2', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dMem': {'uid': 'mem', 'token': 't3', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dOld': {'uid': 'gone', 'token': 't4', 'platform': 'windows', 'lastSeenAt': {'$ago': 3600}}}})",
          false },
        { "a kicked user's heartbeat on an entry it still has", "gone",
          R"({'presenceDevices': {'dHost': {'uid': 'host', 'token': 't1', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dSub': {'uid': 'sub', 'token': 't2', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dMem': {'uid': 'mem', 'token': 't3', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dOld': {'uid': 'gone', 'token': 't4', 'platform': 'windows', 'lastSeenAt': {'$ago': 0}}}})",
          true },
        { "a non-member's presence write without a device", "out", "{'presenceVersion': 1, 'updatedAt': 5}",
          false },
        { "a non-member registers a device without joining", "out",
          R"({'presenceDevices': {'dHost': {'uid': 'host', 'token': 't1', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dSub': {'uid': 'sub', 'token': 't2', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dMem': {'uid': 'mem', 'token': 't3', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dOld': {'uid': 'gone', 'token': 't4', 'platform': 'windows', 'lastSeenAt': {'$ago': 3600}},
                                  'dOut': {'uid': 'out', 'token': 't5', 'platform': 'windows', 'lastSeenAt': {'$ago': 0}}}})",
          false },
        // presence releases, with the host succession of the release policy
        { "a member releases its device and leaves", "mem",
          R"({'members': ['host', 'sub'], 'updatedAt': 9,
              'presenceDevices': {'dHost': {'uid': 'host', 'token': 't1', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dSub': {'uid': 'sub', 'token': 't2', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dOld': {'uid': 'gone', 'token': 't4', 'platform': 'windows', 'lastSeenAt': {'$ago': 3600}}}})",
          false }, // the stale entry of "gone" makes the policy append gone to the members
        { "a member's release with the policy's members", "mem",
          R"({'members': ['host', 'sub', 'gone'], 'updatedAt': 9,
              'presenceDevices': {'dHost': {'uid': 'host', 'token': 't1', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dSub': {'uid': 'sub', 'token': 't2', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dOld': {'uid': 'gone', 'token': 't4', 'platform': 'windows', 'lastSeenAt': {'$ago': 3600}}}})",
          true },
        { "a sub-admin's release that keeps itself sub-admin", "sub",
          R"({'members': ['host', 'mem', 'gone'],
              'presenceDevices': {'dHost': {'uid': 'host', 'token': 't1', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dMem': {'uid': 'mem', 'token': 't3', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dOld': {'uid': 'gone', 'token': 't4', 'platform': 'windows', 'lastSeenAt': {'$ago': 3600}}}})",
          false },
        { "a release that moves the host role", "mem",
          R"({'members': ['host', 'sub', 'gone'], 'hostUid': 'gone',
              'presenceDevices': {'dHost': {'uid': 'host', 'token': 't1', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dSub': {'uid': 'sub', 'token': 't2', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dOld': {'uid': 'gone', 'token': 't4', 'platform': 'windows', 'lastSeenAt': {'$ago': 3600}}}})",
          false },
        { "a member releases another member's live device", "mem",
          R"({'members': ['host', 'mem', 'gone'], 'subAdmins': [],
              'presenceDevices': {'dHost': {'uid': 'host', 'token': 't1', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dMem': {'uid': 'mem', 'token': 't3', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dOld': {'uid': 'gone', 'token': 't4', 'platform': 'windows', 'lastSeenAt': {'$ago': 3600}}}})",
          false },
        { "another account of the device releases a stale entry", "mem",
          R"({'presenceDevices': {'dHost': {'uid': 'host', 'token': 't1', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dSub': {'uid': 'sub', 'token': 't2', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dMem': {'uid': 'mem', 'token': 't3', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}}}})",
          true },
    };
    for (const RoomCase &c : cases) {
        // Both states are read from the world before write() changes anything in it, so the patch
        // is laid over exactly the room that is passed as before.
        const Status s = write(c.uid, QStringLiteral("chatRooms/r1"),
                               world.docs.value(full(QStringLiteral("chatRooms/r1"))), room(c.patch));
        EXPECT_EQ(s.ok(), c.allowed) << c.label;
        // The next row's patch is laid over the stored r1, so the room is put back to kRoom after
        // each row to keep the rows independent of their order.
        world.put(QStringLiteral("chatRooms/r1"), kRoom);
    }
}

// A room an older version left its password in stays in use until the password goes: commits and joins
// pass; writing a password, in place of the old one too, does not.
TEST_F(RulesTest, ARoomWithAnOldPasswordStaysInUse)
{
    // With password 'old' stored, the first two rows carry it unchanged on both sides and pass.
    // The settings row removes it and passes. The last two turn 'old' into 'new', which is a
    // change of the field, and are refused even for the host.
    const RoomCase cases[] = {
        { "a member's message commit", "mem", "{'updatedAt': 5}", true },
        { "a non-member joins with its own device", "out",
          R"({'members': ['host', 'sub', 'mem', 'out'], 'updatedAt': 9,
              'presenceDevices': {'dHost': {'uid': 'host', 'token': 't1', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dSub': {'uid': 'sub', 'token': 't2', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dMem': {'uid': 'mem', 'token': 't3', 'platform': 'windows', 'lastSeenAt': {'$ago': 10}},
                                  'dOld': {'uid': 'gone', 'token': 't4', 'platform': 'windows', 'lastSeenAt': {'$ago': 3600}},
                                  'dOut': {'uid': 'out', 'token': 't5', 'platform': 'windows', 'lastSeenAt': {'$ago': 0}}}})",
          true },
        { "the host's settings remove it", "host", "{'maxMembers': 10, 'isSecret': true, 'password': null}",
          true },
        { "the host replaces it", "host", "{'password': 'new'}", false },
        { "a member replaces it", "mem", "{'password': 'new', 'updatedAt': 5}", false },
    };
    for (const RoomCase &c : cases) {
        // Resets the room before the old password is added, so the state built next is kRoom plus
        // one field, whatever the previous row left behind.
        world.put(QStringLiteral("chatRooms/r1"), kRoom);
        const std::optional<Map> old = room("{'password': 'old'}");
        // Has to happen before room(c.patch) is called below. Otherwise that call would start from
        // a room without a password, and the row with the plain updatedAt commit would remove it
        // instead of keeping it.
        world.docs.insert(full(QStringLiteral("chatRooms/r1")), *old);
        EXPECT_EQ(write(c.uid, QStringLiteral("chatRooms/r1"), old, room(c.patch)).ok(), c.allowed)
            << c.label;
    }
    world.put(QStringLiteral("chatRooms/r1"), kRoom);
}

// Creation and deletion have no role to look up in an existing or a remaining room, so the
// document itself has to prove the right of the caller.
TEST_F(RulesTest, GroupRoomCreationAndDeletion)
{
    // A new room passes when the creator is its host and sole member, with no sub-admin named and
    // no roomNo claimed. A deletion passes when the caller's release leaves nobody: alice is the
    // one member and owns 'd1', the one device. Add bob to members and the same deletion is
    // refused, even though bob has no device entry. mallory is refused because the live device,
    // seen a second ago, belongs to alice.
    const WriteCase cases[] = {
        { "a room created by its host", "alice", "chatRooms/new", nullptr,
          "{'name': 'n', 'members': ['alice'], 'hostUid': 'alice', 'subAdmins': [], 'bannedUsers': [], "
          "'maxMembers': 10}",
          true },
        { "a room created with a number never handed out", "alice", "chatRooms/new", nullptr,
          "{'name': 'n', 'roomNo': 3, 'members': ['alice'], 'hostUid': 'alice'}", false },
        { "a room created for another host", "alice", "chatRooms/new", nullptr,
          "{'members': ['alice'], 'hostUid': 'bob'}", false },
        { "a room created with others in it", "alice", "chatRooms/new", nullptr,
          "{'members': ['alice', 'bob'], 'hostUid': 'alice'}", false },
        { "a room created with a sub-admin", "alice", "chatRooms/new", nullptr,
          "{'members': ['alice'], 'hostUid': 'alice', 'subAdmins': ['bob']}", false },
        { "the last member's last device deletes the room", "alice", "chatRooms/last",
          "{'members': ['alice'], 'hostUid': 'alice', 'presenceDevices': {'d1': {'uid': 'alice', "
          "'lastSeenAt': {'$ago': 1}}}}",
          nullptr, true },
        { "a room deleted while others are members", "alice", "chatRooms/last",
          "{'members': ['alice', 'bob'], 'hostUid': 'alice', 'presenceDevices': {'d1': {'uid': 'alice', "
          "'lastSeenAt': {'$ago': 1}}}}",
          nullptr, false },
        { "a room deleted by an outsider", "mallory", "chatRooms/last",
          "{'members': ['alice'], 'hostUid': 'alice', 'presenceDevices': {'d1': {'uid': 'alice', "
          "'lastSeenAt': {'$ago': 1}}}}",
          nullptr, false },
    };
    // Only the verdict is compared here. A create passes a null before and a delete a null after,
    // which fields() turns into missing documents.
    for (const WriteCase &c : cases)
        EXPECT_EQ(write(c.uid, QString::fromUtf8(c.path), fields(c.before), fields(c.after)).ok(), c.allowed)
            << c.label;
}

// The host's device went stale; another account of that device releases it and the policy picks the
// successor: the first remaining member who is a sub-admin, else the first member.
TEST_F(RulesTest, ReleaseOfTheHostWritesThePolicysSuccessor)
{
    // The two lists are ordered differently on purpose: members has 's' before 't', subAdmins has
    // 't' before 's'. Only with that can the test tell which list decides. 'dh' is an hour old and
    // may be released by someone else, while 'dm' was seen a second ago and stays.
    const char *before = R"({'hostUid': 'h', 'members': ['h', 'm', 's', 't'], 'subAdmins': ['t', 's'],
        'presenceDevices': {'dh': {'uid': 'h', 'lastSeenAt': {'$ago': 3600}}, 'dm': {'uid': 'm', 'lastSeenAt': {'$ago': 1}}}})";
    // Builds the room after 'h' is released: 'h' is gone from members and 'dh' from the devices.
    // Just the new host and the sub-admin list vary, so the expectations below differ in nothing
    // else.
    const auto after = [](const char *host, const char *subAdmins) {
        // The two-argument arg() fills both places in one pass. The byte array behind constData()
        // is a temporary that lives until the end of this return statement, long enough for
        // fields() to read it; keeping the pointer in a variable of its own would leave it
        // dangling.
        return fields(QStringLiteral("{'hostUid': '%1', 'members': ['m', 's', 't'], 'subAdmins': %2, "
                                     "'presenceDevices': {'dm': {'uid': 'm', 'lastSeenAt': {'$ago': 1}}}}")
                          .arg(QLatin1String(host), QLatin1String(subAdmins))
                          .toUtf8()
                          .constData());
    };
    // The room is not put into the world here. write() stores before under this path on each call,
    // so the five checks start from the same state.
    const QString path = QStringLiteral("chatRooms/succ");
    // With 'h' removed the members are m, s, t. 'm' is no sub-admin, 's' is, so 's' becomes host.
    // The caller 'x' is neither a member nor the owner of a device entry; the stale entry is what
    // permits the release.
    EXPECT_TRUE(write("x", path, fields(before), after("s", "['t', 's']")).ok())
        << "s comes before t in members order";
    // 't' leads the subAdmins list, so this write would pass if the policy went by that order.
    EXPECT_FALSE(write("x", path, fields(before), after("t", "['t', 's']")).ok())
        << "the first listed sub-admin";
    // 'm' would be right only if no remaining member were a sub-admin.
    EXPECT_FALSE(write("x", path, fields(before), after("m", "['t', 's']")).ok()) << "the first member";
    // Releasing somebody else's stale entry must not hand the room to the one who releases it.
    EXPECT_FALSE(write("x", path, fields(before), after("x", "['t', 's']")).ok()) << "the releasing user";
    // The right successor but a changed list: 's' has to stay in subAdmins after becoming host, so
    // the lists must match the policy's result as well as the host.
    EXPECT_FALSE(write("x", path, fields(before), after("s", "['t']")).ok()) << "a sub-admin dropped";
}

TEST_F(RulesTest, FullRoomRefusesNewMembersButNotReturningOnes)
{
    // Two members with maxMembers 2, so the room is exactly full and one more uid goes over the
    // limit.
    world.put(QStringLiteral("chatRooms/full"), "{'hostUid': 'a', 'members': ['a', 'b'], 'maxMembers': 2}");
    // Taken once and used for both writes. write() puts it back into the world each time, so the
    // refused join does not affect the second check.
    const std::optional<Map> before = world.docs.value(full(QStringLiteral("chatRooms/full")));
    // The room after a join: the given member list plus a device seen just now that belongs to the
    // joining uid. The device has to be the caller's own, or the join would be refused for that
    // reason and not for the size.
    const auto joined = [](const char *uid, const char *members) {
        return fields(QStringLiteral("{'hostUid': 'a', 'members': %1, 'maxMembers': 2, 'presenceVersion': 1, "
                                     "'presenceDevices': {'d': {'uid': '%2', 'lastSeenAt': {'$ago': 0}}}}")
                          .arg(QLatin1String(members), QLatin1String(uid))
                          .toUtf8()
                          .constData());
    };
    // The list would grow from 2 to 3, above maxMembers.
    EXPECT_FALSE(write("c", QStringLiteral("chatRooms/full"), before, joined("c", "['a', 'b', 'c']")).ok());
    // 'b' is in members already, so the list keeps its 2 entries and just the device is new. A
    // test of "is the room full" without looking for new members would lock returning members out.
    EXPECT_TRUE(write("b", QStringLiteral("chatRooms/full"), before, joined("b", "['a', 'b']")).ok());
}

// A room with a password takes in a new member only while that user's admission lasts; its members
// come back without one. The flag alone (a password still to be stored) or the hash alone suffices.
TEST_F(RulesTest, PasswordRoomsAdmitNewMembersOnlyWithAnAdmission)
{
    // The third argument is a piece of raw JSON with its own trailing comma, or empty. A flagged
    // room has to repeat hasPassword here: if it were missing from the after state, the join would
    // also remove the flag and be judged for that change.
    const auto joined = [](const char *uid, const char *members, const char *flag) {
        return fields(QStringLiteral("{'hostUid': 'a', 'members': %1, %3 'presenceVersion': 1, "
                                     "'presenceDevices': {'d': {'uid': '%2', 'lastSeenAt': {'$ago': 0}}}}")
                          .arg(QLatin1String(members), QLatin1String(uid), QLatin1String(flag))
                          .toUtf8()
                          .constData());
    };
    // Carries the flag but gets no roomSecrets/flagged document, so the flag by itself has to make
    // the rules ask for an admission.
    world.put(QStringLiteral("chatRooms/flagged"), "{'hostUid': 'a', 'members': ['a'], 'hasPassword': true}");
    // The opposite case: the room document shows nothing, and only the passwordHash stored under
    // roomSecrets with the same room id marks it as protected.
    world.put(QStringLiteral("chatRooms/hashed"), "{'hostUid': 'a', 'members': ['a']}");
    world.put(QStringLiteral("roomSecrets/hashed"), "{'passwordHash': '$argon2id$x'}");
    // Has neither flag nor secret and is the control: a join without an admission must pass here,
    // or the refusals of the other rooms would prove nothing.
    world.put(QStringLiteral("chatRooms/open"), "{'hostUid': 'a', 'members': ['a']}");
    // The last path segment is the uid the admission is for. '$ago' -5 puts expiresAt five seconds
    // after the frozen clock, so it still lasts.
    world.put(QStringLiteral("roomSecrets/hashed/admissions/fresh"), "{'expiresAt': {'$ago': -5}}");
    // Expired one second before the frozen clock. The document exists, so a rule that looked for
    // its mere presence would let 'late' in.
    world.put(QStringLiteral("roomSecrets/hashed/admissions/late"), "{'expiresAt': {'$ago': 1}}");
    // Admissions lie below one room's secret, so 'fresh' needs a separate one for this room; the
    // one under 'hashed' is for that room.
    world.put(QStringLiteral("roomSecrets/flagged/admissions/fresh"), "{'expiresAt': {'$ago': -5}}");
    // A local row type, because these rows vary the member list and the flag fragment, which the
    // other case structs have no place for.
    struct Case {
        const char *label;
        const char *room;
        const char *uid;
        const char *members;
        const char *flag;
        bool allowed;
    };
    // The member row passes although no admission exists for 'a': members goes from ['a'] to
    // ['a'], nobody new comes in, and the admission is asked for new members alone. For 'none' the
    // list gains a uid, so the same room refuses it.
    const Case cases[] = {
        { "no admission, hashed room", "hashed", "none", "['a', 'none']", "", false },
        { "an admission that lasts", "hashed", "fresh", "['a', 'fresh']", "", true },
        { "an admission that ran out", "hashed", "late", "['a', 'late']", "", false },
        { "no admission, flagged room", "flagged", "none", "['a', 'none']", "'hasPassword': true,", false },
        { "an admission, flagged room", "flagged", "fresh", "['a', 'fresh']", "'hasPassword': true,", true },
        { "a member of a hashed room", "hashed", "a", "['a']", "", true },
        { "a room without a password", "open", "none", "['a', 'none']", "", true },
    };
    for (const Case &c : cases) {
        const QString path = QStringLiteral("chatRooms/") + QLatin1String(c.room);
        // Several rows use the same room. This reads its stored state, and write() stores that
        // same state back, so an accepted join in one row does not make the user a member in the
        // next.
        const std::optional<Map> before = world.docs.value(full(path));
        EXPECT_EQ(write(c.uid, path, before, joined(c.uid, c.members, c.flag)).ok(), c.allowed) << c.label;
    }
}

// ---- reads and queries ----

struct ReadCase {
    const char *label;
    const char *uid;
    // A document path in DocumentReads and an object name prefix in StorageListings, which borrows
    // this struct.
    const char *path;
    // Null when the document does not exist. A read of a missing document still needs a verdict,
    // and the rows fix it per path. Listings have no document and leave it null.
    const char *doc;
    bool allowed;
};

// The document is handed to canRead() directly and is not put into the world. What comes from the
// world is the surrounding state, such as the members of r1 when a message below it is read.
TEST_F(RulesTest, DocumentReads)
{
    // For missing documents the verdict has to come from the path. There is no users field to look
    // at in an absent privateChats/dm_alice_bob, yet bob may read it and mallory may not, so the
    // pair is taken from the id. A missing sent note has no names in its id, and alice may read
    // it, which lets her see that it is gone instead of getting an error.
    const ReadCase cases[] = {
        { "any profile", "mallory", "users/alice", "{'nickname': 'kim'}", true },
        { "the own inbox note", "bob", "users/bob/notes/n1", "{'fromUid': 'alice'}", true },
        { "another user's note", "mallory", "users/bob/notes/n1", "{'fromUid': 'alice'}", false },
        { "another user's room switch", "mallory", "users/bob/room_settings/r1", "{'mute': true}", false },
        { "a sent note by its sender", "alice", "sent_notes/n1", "{'fromUid': 'alice', 'toUid': 'bob'}",
          true },
        { "a sent note by its receiver", "bob", "sent_notes/n1", "{'fromUid': 'alice', 'toUid': 'bob'}",
          true },
        { "a sent note by a stranger", "mallory", "sent_notes/n1", "{'fromUid': 'alice', 'toUid': 'bob'}",
          false },
        { "a recalled sent note", "alice", "sent_notes/n1", nullptr, true },
        { "a one-to-one room by its user", "bob", "privateChats/dm_alice_bob", "{'users': ['alice', 'bob']}",
          true },
        { "a missing one-to-one room by its user", "bob", "privateChats/dm_alice_bob", nullptr, true },
        { "a one-to-one room by a stranger", "mallory", "privateChats/dm_alice_bob",
          "{'users': ['alice', 'bob']}", false },
        { "a missing one-to-one room by a stranger", "mallory", "privateChats/dm_alice_bob", nullptr, false },
        { "a one-to-one message by a stranger", "mallory", "privateChats/dm_alice_bob/messages/m1",
          "{'senderUid': 'alice'}", false },
        { "a group room by anyone", "out", "chatRooms/r1", kRoom, true },
        { "group messages by a member", "mem", "chatRooms/r1/messages/m1", "{'senderUid': 'host'}", true },
        { "another room's messages by a non-member", "out", "chatRooms/r1/messages/m1",
          "{'senderUid': 'host'}", false },
        { "the room index", "alice", "chatRoomIndex/meta", "{'nextNo': 2}", false },
        { "a path of nobody", "alice", "rooms/r1", "{'n': 1}", false },
    };
    for (const ReadCase &c : cases) {
        const auto f = fields(c.doc);
        const QString name = full(QString::fromUtf8(c.path));
        // The world stays untouched by this call, so unlike the write rows these leave nothing
        // behind for the next one.
        EXPECT_EQ(rules.canRead(caller(c.uid), name,
                                f ? std::optional<Document>(Document { name, *f, {}, {} }) : std::nullopt,
                                world),
                  c.allowed)
            << c.label;
    }
    // A default Caller has no uid. The table's first row shows that a profile is open to other
    // signed-in users, so this refusal comes from the missing sign-in and not from the path.
    EXPECT_FALSE(rules.canRead(Caller {}, full(QStringLiteral("users/alice")), std::nullopt, world))
        << "nobody signed in";
    // The same path is refused to alice in the table above. With the flag set to true the caller
    // passes, so here the flag outweighs the rule for the path.
    EXPECT_TRUE(rules.canRead(Caller { QStringLiteral("admin"), true },
                              full(QStringLiteral("chatRoomIndex/meta")), std::nullopt, world))
        << "a service token";
}

struct QueryCase {
    const char *label;
    const char *uid;
    // The document whose subcollection is queried, such as users/bob for its notes. The root needs
    // "" because top-level collections hang below no document.
    const char *parent; // relative, "" for the root
    // Follows the JSON form of a Firestore structured query, with single quotes as in the other
    // tables.
    const char *structuredQuery;
    bool allowed;
};

// A query is judged before it runs, so there are no result documents to check. Where the documents
// belong to certain users, its own filters have to prove that nothing foreign can come back.
TEST_F(RulesTest, Queries)
{
    // In the sent list, fromUid == 'alice' is one part of an AND, so each result satisfies it and
    // the query passes. In the OR row the same filter guarantees nothing: a note to 'x' from
    // somebody else would match the second branch. The query over all collections named messages
    // is refused even to a member, since it reaches into rooms other than r1.
    const QueryCase cases[] = {
        { "every user (friends list)", "alice", "", "{'from': [{'collectionId': 'users'}]}", true },
        { "the nickname check", "alice", "",
          "{'from': [{'collectionId': 'users'}], 'where': {'fieldFilter': {'field': {'fieldPath': "
          "'nickname'}, 'op': 'EQUAL', 'value': {'stringValue': 'kim'}}}}",
          true },
        { "the own inbox", "bob", "users/bob", "{'from': [{'collectionId': 'notes'}]}", true },
        { "another user's inbox", "mallory", "users/bob", "{'from': [{'collectionId': 'notes'}]}", false },
        { "the own friend groups", "bob", "users/bob", "{'from': [{'collectionId': 'friendGroups'}]}", true },
        { "another user's favourite index", "mallory", "users/bob",
          "{'from': [{'collectionId': 'favoriteFriendIndex'}]}", false },
        { "the sent list", "alice", "",
          "{'from': [{'collectionId': 'sent_notes'}], 'where': {'compositeFilter': {'op': 'AND', 'filters': "
          "[{'fieldFilter': {'field': {'fieldPath': 'fromUid'}, 'op': 'EQUAL', 'value': {'stringValue': "
          "'alice'}}}, {'fieldFilter': {'field': {'fieldPath': 'createdAt'}, 'op': 'GREATER_THAN_OR_EQUAL', "
          "'value': {'integerValue': '1'}}}]}}}",
          true },
        { "every sent note", "alice", "", "{'from': [{'collectionId': 'sent_notes'}]}", false },
        { "another sender's notes", "mallory", "",
          "{'from': [{'collectionId': 'sent_notes'}], 'where': {'fieldFilter': {'field': {'fieldPath': "
          "'fromUid'}, 'op': 'EQUAL', 'value': {'stringValue': 'alice'}}}}",
          false },
        { "sent notes either to or from the caller", "alice", "",
          "{'from': [{'collectionId': 'sent_notes'}], 'where': {'compositeFilter': {'op': 'OR', 'filters': "
          "[{'fieldFilter': {'field': {'fieldPath': 'fromUid'}, 'op': 'EQUAL', 'value': {'stringValue': "
          "'alice'}}}, {'fieldFilter': {'field': {'fieldPath': 'toUid'}, 'op': 'EQUAL', 'value': "
          "{'stringValue': 'x'}}}]}}}",
          false },
        { "the own one-to-one rooms", "alice", "",
          "{'from': [{'collectionId': 'privateChats'}], 'where': {'fieldFilter': {'field': {'fieldPath': "
          "'users'}, 'op': 'ARRAY_CONTAINS', 'value': {'stringValue': 'alice'}}}}",
          true },
        { "every one-to-one room", "alice", "", "{'from': [{'collectionId': 'privateChats'}]}", false },
        { "a one-to-one room's messages", "alice", "privateChats/dm_alice_bob",
          "{'from': [{'collectionId': 'messages'}]}", true },
        { "another pair's messages", "mallory", "privateChats/dm_alice_bob",
          "{'from': [{'collectionId': 'messages'}]}", false },
        { "every group room (chats tab)", "out", "",
          "{'from': [{'collectionId': 'chatRooms'}], 'orderBy': [{'field': {'fieldPath': 'roomNo'}}]}",
          true },
        { "a room's messages by a member", "mem", "chatRooms/r1", "{'from': [{'collectionId': 'messages'}]}",
          true },
        { "another room's messages by a non-member", "out", "chatRooms/r1",
          "{'from': [{'collectionId': 'messages'}]}", false },
        { "every collection named messages", "mem", "",
          "{'from': [{'collectionId': 'messages', 'allDescendants': true}]}", false },
    };
    for (const QueryCase &c : cases) {
        // The quote replacement of fields() is repeated here because Query::fromJson() wants the
        // JSON object itself, not a converted Map.
        QByteArray text(c.structuredQuery);
        text.replace('\'', '"');
        // full("") would leave a slash at the end of the root, so the root is built separately.
        const QString parent = *c.parent ? full(QString::fromUtf8(c.parent)) : documentsRoot(kProject);
        QString error;
        const auto query = Query::fromJson(QJsonDocument::fromJson(text).object(), parent, &error);
        // ASSERT and not EXPECT: the query is dereferenced below, so a row that does not parse has
        // to end the test here. The rows after it then do not run.
        ASSERT_TRUE(query) << c.label << ": " << error.toStdString();
        EXPECT_EQ(rules.canQuery(caller(c.uid), *query, world), c.allowed) << c.label;
    }
}

// ---- storage ----

struct ObjectCase {
    const char *label;
    const char *uid;
    // The object's name inside the bucket. It is not a document path, so it does not go through
    // full().
    const char *name;
    // Creating and overwriting are separate values, so a row can permit an upload of a new object
    // and refuse one over an existing object under the same name.
    ObjectAccess access;
    bool allowed;
};

// Storage rules have nothing but the name, the kind of access and the world to go by. No object is
// stored in the test; the access value tells the rules whether one is already there.
TEST_F(RulesTest, StorageObjects)
{
    using A = ObjectAccess;
    // The folder below chat_images or chat_files is the room id. For r1 the roles come from the
    // stored room: 'mem' may create and read, while deleting takes 'host' or 'sub'. No
    // privateChats document exists in this world, so for dm_alice_bob the pair has to come from
    // the id. Under room_images, '123_k3j9x2.jpg' is accepted in the caller's own folder and
    // '123.jpg' is not, and even the owner can neither overwrite nor delete a picture there.
    const ObjectCase cases[] = {
        { "a member uploads a room picture", "mem", "chat_images/r1/1.png", A::Create, true },
        { "a member reads a room file's metadata", "mem", "chat_files/r1/1_a.txt", A::Read, true },
        { "metadata with download tokens read by a stranger", "out", "chat_files/r1/1_a.txt", A::Read,
          false },
        { "an upload into another room's folder", "out", "chat_images/r1/1.png", A::Create, false },
        { "a member overwrites a room object", "mem", "chat_images/r1/1.png", A::Overwrite, false },
        { "the host deletes a room object (clearing)", "host", "chat_files/r1/1_a.txt", A::Delete, true },
        { "a sub-admin deletes a room object", "sub", "chat_images/r1/1.png", A::Delete, true },
        { "a member deletes a room object", "mem", "chat_images/r1/1.png", A::Delete, false },
        // A forward's copy: made by a member of the target room in that room's folders only.
        { "a forward's copy into the forwarder's room", "mem", "chat_files/r1/9_report.txt", A::Create,
          true },
        { "a forward's copy into a room the forwarder is not in", "out", "chat_files/r1/9_report.txt",
          A::Create, false },
        { "a forward's copy over an object already there", "mem", "chat_files/r1/1_a.txt", A::Overwrite,
          false },
        { "one of the pair uploads into their room", "bob", "chat_images/dm_alice_bob/1.png", A::Create,
          true },
        { "a stranger reads a pair's file", "mallory", "chat_files/dm_alice_bob/1_a.txt", A::Read, false },
        { "the sender uploads a note attachment", "alice", "note_files/alice/1_a.txt", A::Create, true },
        { "the sender recalls a note picture", "alice", "note_images/alice/1_a.png", A::Delete, true },
        { "a note attachment under another sender", "mallory", "note_files/alice/1_a.txt", A::Create, false },
        { "a note attachment's tokens read by another", "bob", "note_files/alice/1_a.txt", A::Read, false },
        { "the own profile picture", "alice", "profile_images/alice.jpg", A::Overwrite, true },
        { "another user's profile picture", "mallory", "profile_images/alice.jpg", A::Overwrite, false },
        { "a profile picture's metadata", "mallory", "profile_images/alice.jpg", A::Read, true },
        { "a new room picture before its room exists", "alice", "room_images/alice/123_k3j9x2.jpg", A::Create,
          true },
        { "a room picture in another user's folder", "mallory", "room_images/alice/124_k3j9x2.jpg", A::Create,
          false },
        { "a room picture named without its random part", "alice", "room_images/alice/123.jpg", A::Create,
          false },
        { "a room picture outside a user's folder", "alice", "room_images/123_k3j9x2.jpg", A::Create, false },
        { "a room picture read by anyone", "mallory", "room_images/alice/123_k3j9x2.jpg", A::Read, true },
        { "a room picture overwritten", "alice", "room_images/alice/123_k3j9x2.jpg", A::Overwrite, false },
        { "a room picture deleted", "alice", "room_images/alice/123_k3j9x2.jpg", A::Delete, false },
        { "an object of no folder", "alice", "big.bin", A::Create, false },
    };
    for (const ObjectCase &c : cases)
        EXPECT_EQ(rules.canAccessObject(caller(c.uid), QString::fromUtf8(c.name), c.access, world), c.allowed)
            << c.label;
}

// A listing is judged by its prefix, since the objects it would return are not known at that
// point. The prefix has to pin down one folder the caller may read.
TEST_F(RulesTest, StorageListings)
{
    // The closing slash matters. 'chat_files/r1/' covers one room, while 'chat_files/r' would
    // match the folders of both r1 and r2, so it is refused even to a member of r1. The empty
    // prefix matches the whole bucket. Profile pictures may be read one at a time, but their
    // folder may not be listed.
    const ReadCase cases[] = {
        { "a member lists its room's folder", "mem", "chat_files/r1/", nullptr, true },
        { "a member lists a sub-folder", "mem", "chat_files/r1/sub/", nullptr, true },
        { "a stranger lists the room's folder", "out", "chat_images/r1/", nullptr, false },
        { "a prefix that spans rooms", "mem", "chat_files/r", nullptr, false },
        { "every room's folders", "mem", "chat_files/", nullptr, false },
        { "the sender lists its note files", "alice", "note_files/alice/", nullptr, true },
        { "the profile pictures", "alice", "profile_images/", nullptr, false },
        { "the whole bucket", "alice", "", nullptr, false },
    };
    // c.path is passed as it stands, because a prefix, like an object name, has no documents root
    // in front.
    for (const ReadCase &c : cases)
        EXPECT_EQ(rules.canList(caller(c.uid), QString::fromUtf8(c.path), world), c.allowed) << c.label;
}

// Stands outside the RulesTest fixture, which has the rules switched on. The chosen paths are ones
// the tables above refuse, so passing here can only come from the switch.
TEST(RulesOff, EverythingPasses)
{
    const AccessRules off(kProject, false);
    // Left empty, since with the rules off no verdict may depend on stored documents.
    World world;
    // 'rooms' is the collection that no rule covers; DocumentReads expects a refusal for it.
    EXPECT_TRUE(off.canRead(Caller { QStringLiteral("a"), false }, full(QStringLiteral("rooms/x")),
                            std::nullopt, world));
    // The room-number index is closed to clients when the rules are on, as the rows of
    // DocumentWrites show.
    EXPECT_TRUE(off.checkWrites(Caller { QStringLiteral("a"), false },
                                { WrittenDocument { full(QStringLiteral("chatRoomIndex/meta")), std::nullopt,
                                                    std::nullopt, false } },
                                world)
                    .ok());
    // With the rules off, writeCheck() gives back something that tests as false, unlike
    // checkWrites(), which still answers with an ok status.
    EXPECT_FALSE(off.writeCheck(Caller { QStringLiteral("a"), false }));
}

// matchPattern() compares a pattern with a path already split at the slashes and returns the
// captured values by name, or an empty result when the path does not fit.
TEST(Patterns, Match)
{
    // {uid} captures exactly one segment, stored under the name between the braces. The result is
    // dereferenced at once, so this line relies on the match succeeding.
    EXPECT_EQ(matchPattern(QStringLiteral("users/{uid}"), { QStringLiteral("users"), QStringLiteral("u1") })
                  ->value(QStringLiteral("uid")),
              QStringLiteral("u1"));
    // One segment short: a capture needs a segment to bind to, so the collection 'users' does not
    // pass for a document in it.
    EXPECT_FALSE(matchPattern(QStringLiteral("users/{uid}"), { QStringLiteral("users") }));
    // Four segments against two. A plain capture does not run on into deeper levels, so a rule for
    // the user record does not spread to the notes below it.
    EXPECT_FALSE(matchPattern(QStringLiteral("users/{uid}"), QStringLiteral("users/u1/notes/n").split(u'/')));
    // {rest=**} takes all remaining segments and joins them with slashes again, so 'a', 'b', 'c'
    // come back as "a/b/c". The name is 'rest' without the '=**' part.
    EXPECT_EQ(
        matchPattern(QStringLiteral("users/{uid}/{rest=**}"), QStringLiteral("users/u1/a/b/c").split(u'/'))
            ->value(QStringLiteral("rest")),
        QStringLiteral("a/b/c"));
    // The tail needs at least one segment. This keeps a rule for everything under users/{uid} away
    // from the user record itself, which has different readers and writers.
    EXPECT_FALSE(
        matchPattern(QStringLiteral("users/{uid}/{rest=**}"), QStringLiteral("users/u1").split(u'/')));
}

} // namespace
