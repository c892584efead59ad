/*
 * Feeds plain maps and cloud documents into the field readers and record types, and checks what
 * comes out when values are missing, mistyped or written under older keys. The field readers come
 * first, because their rules for defaults, numbers and times show again in the records. Most
 * record cases are table rows that carry their own check function, run by a loop at the end of the
 * test. Messages and room meta are also turned back into maps and read again, which must change
 * nothing.
 */
#include "app/data/fields.h"
#include "app/data/records.h"

#include <QDateTime>

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::app::data;

namespace {

// A valid variant that holds a null, as a stored null field does. A default QVariant would be
// invalid instead, which stands for no value at all.
const QVariant null = QVariant::fromValue(nullptr);

} // namespace

TEST(Fields, LenientReadsTakeTheDefaultForMissingAndWrongTypes)
{
    // One map serves all the tables below, so the same entry can be read as text, flag, number and
    // time. "big" needs more than 32 bits, and "huge" is beyond the 64-bit limit of about 9.2e18.
    const QVariantMap map {
        { "text", "hello" },
        { "number", 12 },
        { "whole", 3.0 },
        { "fraction", 2.5 },
        { "big", qint64(1767323045678) },
        { "huge", 1.0e20 },
        { "yes", true },
        { "textYes", "true" },
        { "one", 1 },
        { "when", QDateTime::fromMSecsSinceEpoch(1767323045678, Qt::UTC) },
        { "list", QVariantList { "a", 1, "b", null, QVariantMap {} } },
        { "nullValue", null },
        { "map", QVariantMap { { "k", 1 } } },
    };
    // The number 12 gives the default, not "12": textField accepts stored text only. textOf, used
    // further down, is the reader that turns numbers into text.
    struct TextCase {
        const char *key;
        QString expected;
    } texts[] = { { "text", "hello" },
                  { "number", "dflt" },
                  { "missing", "dflt" },
                  { "nullValue", "dflt" },
                  { "list", "dflt" } };
    for (const auto &c : texts)
        EXPECT_EQ(textField(map, c.key, "dflt"), c.expected) << c.key;

    // Only a stored boolean true counts. QVariant itself would convert "true" and 1 to true, so
    // the reader must look at the type before the value.
    struct FlagCase {
        const char *key;
        bool expected;
    } flags[] = {
        { "yes", true }, { "textYes", false }, { "one", false }, { "missing", false }, { "nullValue", false }
    };
    for (const auto &c : flags)
        EXPECT_EQ(flagField(map, c.key), c.expected) << c.key;

    // The default is -1 so that a fallback can't be mistaken for a stored 0. A double passes only
    // if it is whole: 3.0 gives 3, while 2.5 is refused instead of cut to 2. A boolean is no
    // number either, although QVariant would convert it to 1.
    struct NumberCase {
        const char *key;
        qint64 expected;
    } numbers[] = { { "number", 12 }, { "whole", 3 },           { "fraction", -1 }, { "text", -1 },
                    { "yes", -1 },    { "big", 1767323045678 }, { "huge", -1 } };
    for (const auto &c : numbers)
        EXPECT_EQ(integerField(map, c.key, -1), c.expected) << c.key;

    // A time may be a number of milliseconds or a date-time, and both forms of the same moment
    // must give the same result. Null, missing and unusable values all end as nullopt, never as 0,
    // which would be a real moment in 1970.
    struct TimeCase {
        const char *key;
        std::optional<qint64> expected;
    } times[] = { { "big", 1767323045678 },      { "when", 1767323045678 },   { "text", std::nullopt },
                  { "nullValue", std::nullopt }, { "missing", std::nullopt }, { "fraction", std::nullopt } };
    for (const auto &c : times)
        EXPECT_EQ(timeField(map, c.key), c.expected) << c.key;

    // A number beyond what a 64-bit integer holds is no integer, and reads as its own text.
    EXPECT_EQ(integerOf(map.value("huge")), std::nullopt);
    EXPECT_EQ(textOf(map, "huge"), "1e+20");
    // A whole double prints without a decimal part, so an id or name stored as 3.0 reads the same
    // as one stored as 3.
    EXPECT_EQ(textOf(map, "whole"), "3");
    // Entries that are not text are dropped one by one and the rest keep their order, so one bad
    // entry doesn't cost the whole list.
    EXPECT_EQ(textListField(map, "list"), (QStringList { "a", "b" }));
    // A single text is not wrapped into a list of one.
    EXPECT_EQ(textListField(map, "text"), QStringList {});
    EXPECT_EQ(mapField(map, "map").value("k").toInt(), 1);
    EXPECT_TRUE(mapField(map, "list").isEmpty());
}

TEST(Fields, DocumentValuesBecomePlainValuesWithTimesInMilliseconds)
{
    // Placed inside a map within a list, this time is reached only if the conversion goes down
    // through both kinds of container.
    cloud::Map inner;
    inner.insert("at", cloud::Value::timestamp({ 1767323045, 678999999 }));
    cloud::Map fields;
    fields.insert("name", cloud::Value::string("방"));
    fields.insert("count", cloud::Value::integer(7));
    fields.insert("pending", cloud::Value::null());
    fields.insert("createdAt", cloud::Value::timestamp({ 1767323045, 678000000 }));
    fields.insert("list", cloud::Value::array({ cloud::Value::boolean(true), cloud::Value::map(inner) }));
    const QVariantMap plain = plainMap(fields);
    EXPECT_EQ(plain.value("name").toString(), QStringLiteral("방"));
    EXPECT_EQ(plain.value("count").toLongLong(), 7);
    // isNull is also true for a key that isn't there, so contains is what proves that the null was
    // kept.
    EXPECT_TRUE(plain.contains("pending"));
    EXPECT_TRUE(plain.value("pending").isNull());
    EXPECT_EQ(plain.value("createdAt").toLongLong(), 1767323045678);
    const QVariantList list = plain.value("list").toList();
    // An assertion, because the at() calls below need both entries to exist.
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list.at(0).toBool(), true);
    // Nanoseconds are cut, never rounded up.
    EXPECT_EQ(list.at(1).toMap().value("at").toLongLong(), 1767323045678);
}

TEST(Records, MissingFieldsTakeTheFixedDefaults)
{
    // The id comes from the argument and not from the fields, so even an empty document gives a
    // record that can be told apart.
    const ChatMessage message = ChatMessage::fromMap({}, "m1");
    EXPECT_EQ(message.id, "m1");
    EXPECT_EQ(message.kind, "text");
    EXPECT_TRUE(message.readBy.isEmpty());
    EXPECT_EQ(message.createdAt, std::nullopt);
    EXPECT_FALSE(message.isDeleted);
    EXPECT_TRUE(message.replyTo.isNull());

    const ChatRoom room = ChatRoom::fromMap({}, "r1");
    EXPECT_EQ(room.name, "");
    EXPECT_EQ(room.roomNo, 0);
    EXPECT_EQ(room.maxMembers, 0);
    EXPECT_FALSE(room.isSecret);
    EXPECT_FALSE(room.hasPassword);
    // The key is left out entirely, not written as empty text.
    EXPECT_FALSE(room.toMap().contains("password"));

    // The room id names both users, yet the record doesn't take them from it. Without a users
    // field the list is empty, and otherUser("a") gives "" instead of "b".
    const DirectRoom direct = DirectRoom::fromMap({}, "dm_a_b");
    EXPECT_TRUE(direct.users.isEmpty());
    EXPECT_EQ(direct.unreadCountOf("a"), 0);
    EXPECT_EQ(direct.otherUser("a"), "");

    const UserProfile user = UserProfile::fromMap({}, "u1");
    EXPECT_EQ(user.themeMode, "system");
    EXPECT_EQ(user.nickname, "");

    // isRead and readAt are separate fields, and a note without either is unread with no read
    // time.
    const NoteDocument note = NoteDocument::fromMap({}, "n1");
    EXPECT_FALSE(note.isRead);
    EXPECT_EQ(note.readAt, std::nullopt);
    EXPECT_TRUE(note.imageUrls.isEmpty());

    const RoomSettings settings = RoomSettings::fromMap({});
    EXPECT_FALSE(settings.mute);
    EXPECT_FALSE(settings.popupMuted);
}

TEST(Records, StoredFieldsReadBackAndWrongTypesFallBack)
{
    // Each row brings its own check because the rows build different record types. The loop at the
    // end only hands the stored map to it.
    struct Case {
        const char *name;
        QVariantMap stored;
        std::function<void(const QVariantMap &)> check;
    };
    const QList<Case> cases = {
        { "a file message without kind reads its type",
          { { "type", "file" },
            { "fileName", "a.pdf" },
            { "readBy", QVariantList { "u1", 2, "u2" } },
            { "createdAt", qint64(1767323045678) } },
          [](const QVariantMap &m) {
              // With no kind stored, the older type key fills it. The number 2 in readBy is
              // dropped, since only text can be a user id.
              const ChatMessage msg = ChatMessage::fromMap(m, "m");
              EXPECT_EQ(msg.kind, "file");
              EXPECT_EQ(msg.readBy, (QStringList { "u1", "u2" }));
              EXPECT_EQ(msg.createdAt, 1767323045678);
              // Times go back out as plain milliseconds, the form they are read from.
              EXPECT_EQ(msg.toMap().value("createdAt").toLongLong(), 1767323045678);
          } },
        { "a deleted message keeps its reply fields as stored",
          { { "kind", "text" },
            { "isDeleted", true },
            { "deletedAt", 5.0 },
            { "replyTo", "m0" },
            { "senderNickname", null } },
          [](const QVariantMap &m) {
              const ChatMessage msg = ChatMessage::fromMap(m, "m");
              // Deletion sets a flag and a time but clears nothing else: replyTo still holds "m0"
              // after the read. The 5.0 shows that a whole double is accepted as a time.
              EXPECT_TRUE(msg.isDeleted);
              EXPECT_EQ(msg.deletedAt, 5);
              EXPECT_EQ(msg.replyTo.toString(), "m0");
              // A stored null nickname stays null instead of becoming "", so a reader can still
              // tell it from an empty name.
              EXPECT_TRUE(msg.senderNickname.isNull());
          } },
        { "a room with wrong types",
          { { "name", 5 },
            { "roomNo", "12" },
            { "isSecret", "yes" },
            { "password", 1234 },
            { "members", "u1" },
            { "maxMembers", 30.0 },
            { "subAdmins", QVariantList { "a" } } },
          [](const QVariantMap &m) {
              const ChatRoom room = ChatRoom::fromMap(m, "r");
              EXPECT_EQ(room.name, "");
              // Text is not parsed as a number, so "12" gives 0, while the double 30.0 below is
              // whole and gives 30.
              EXPECT_EQ(room.roomNo, 0);
              EXPECT_FALSE(room.isSecret);
              // A bare "u1" is no list and leaves the room without members, in contrast to the
              // well-formed subAdmins.
              EXPECT_TRUE(room.members.isEmpty());
              EXPECT_EQ(room.maxMembers, 30);
              EXPECT_EQ(room.subAdmins, QStringList { "a" });
          } },
        { "a secret room says whether it has a password, and an old stored password stays behind",
          { { "isSecret", true },
            { "hasPassword", true },
            { "password", "1234" },
            { "updatedAt", QDateTime::fromMSecsSinceEpoch(9, Qt::UTC) } },
          [](const QVariantMap &m) {
              const ChatRoom room = ChatRoom::fromMap(m, "r");
              // The flag has its own stored key. The record reports that a password exists, and
              // its text does not come out again through toMap.
              EXPECT_TRUE(room.hasPassword);
              EXPECT_EQ(room.updatedAt, 9);
              EXPECT_TRUE(room.toMap().value("hasPassword").toBool());
              EXPECT_FALSE(room.toMap().contains("password"));
          } },
        { "a one-to-one room's maps",
          { { "users", QVariantList { "b", "a" } },
            { "lastReadMap", QVariantMap { { "a", qint64(7) }, { "b", null } } },
            { "unreadCountMap", QVariantMap { { "a", 0 }, { "b", 3 }, { "c", "x" } } } },
          [](const QVariantMap &m) {
              const DirectRoom room = DirectRoom::fromMap(m, "dm_a_b");
              // The users are stored as "b", "a", the reverse of the order in the room id, and
              // otherUser still finds the one who isn't asking.
              EXPECT_EQ(room.otherUser("b"), "a");
              EXPECT_EQ(room.unreadCountOf("b"), 3);
              // A count of the wrong type reads as 0, the same as a user with no entry.
              EXPECT_EQ(room.unreadCountOf("c"), 0);
              EXPECT_EQ(room.lastReadMap.value("a"), 7);
              // A null read time means that b has not read the room. Reading it as 0 would turn it
              // into a date.
              EXPECT_EQ(room.lastReadMap.value("b"), std::nullopt);
              EXPECT_TRUE(room.toMap().value("lastReadMap").toMap().value("b").isNull());
          } },
        { "a theme mode outside the three reads as system",
          { { "themeMode", "blue" }, { "nickname", "김" }, { "isOnline", 1 } },
          [](const QVariantMap &m) {
              const UserProfile user = UserProfile::fromMap(m, "u");
              // An unknown mode falls back to the same default as a missing one, so code that uses
              // the field has no fourth value to handle. The "dark" line below shows that a known
              // mode passes through.
              EXPECT_EQ(user.themeMode, "system");
              EXPECT_EQ(user.nickname, "김");
              EXPECT_FALSE(user.isOnline);
              EXPECT_EQ(UserProfile::fromMap({ { "themeMode", "dark" } }).themeMode, "dark");
          } },
        { "a note's list entries that are not maps are skipped",
          { { "isRead", "true" },
            { "imageUrls", QVariantList { "http://x", QVariantMap { { "url", "u" }, { "path", "p" } } } },
            { "files", QVariantList { QVariantMap { { "name", "a.txt" }, { "size", 10 } } } },
            { "expireAt", qint64(1767323045678) } },
          [](const QVariantMap &m) {
              const NoteDocument note = NoteDocument::fromMap(m, "n");
              EXPECT_FALSE(note.isRead);
              ASSERT_EQ(note.imageUrls.size(), 1);
              EXPECT_EQ(note.imageUrls.first().url, "u");
              ASSERT_EQ(note.files.size(), 1);
              EXPECT_EQ(note.files.first().size, 10);
              // An entry that lacks a key is kept, and that key takes its default. Only entries
              // that are no maps are dropped.
              EXPECT_EQ(note.files.first().url, "");
              EXPECT_EQ(note.expireAt, 1767323045678);
              // Writing the note and reading it again must give the same map, or each pass through
              // a map would alter the note a little more.
              EXPECT_EQ(NoteDocument::fromMap(note.toMap(), "n").toMap(), note.toMap());
          } },
        { "room switches: only true counts",
          { { "mute", true }, { "popupMuted", "true" } },
          [](const QVariantMap &m) {
              const RoomSettings s = RoomSettings::fromMap(m);
              EXPECT_TRUE(s.mute);
              EXPECT_FALSE(s.popupMuted);
          } },
    };
    for (const Case &c : cases) {
        // The expectations sit inside the row functions, so a failure there would not say which
        // row was running without this trace.
        SCOPED_TRACE(c.name);
        c.check(c.stored);
    }
}

// Messages and room meta arrive from documents, frames and journal lines written by other clients and
// older builds; each row is one way a field can arrive and what the record makes of it.
TEST(Records, MessagesAndRoomMetaReadLeniently)
{
    // One moment for all the time rows. Some of them capture it by reference, which holds because
    // they run before this test returns.
    const qint64 ms = 1767323045678;
    const QDateTime utc = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
    struct MessageCase {
        const char *name;
        QVariantMap fields;
        std::function<void(const ChatMessage &)> check;
    };
    const QList<MessageCase> messages = {
        { "missing fields take the defaults",
          {},
          [](const ChatMessage &m) {
              EXPECT_EQ(m.kind, "text");
              EXPECT_EQ(m.text, "");
              EXPECT_EQ(m.senderUid, "");
              EXPECT_TRUE(m.readBy.isEmpty());
              EXPECT_EQ(m.createdAt, std::nullopt);
              EXPECT_FALSE(m.isDeleted);
              EXPECT_FALSE(m.forwarded);
              EXPECT_FALSE(m.isUploading);
              // The kind alone doesn't make a chat message: it is "text" here by default and
              // isChat is still false. The image row below, which names a sender, gives true.
              EXPECT_FALSE(m.isChat());
              // isNull holds for an absent key and for a stored null alike, so these two lines
              // accept either form.
              EXPECT_TRUE(m.toMap().value("createdAt").isNull());
              EXPECT_TRUE(m.toMap().value("senderNickname").isNull());
          } },
        { "wrong types fall back",
          { { "text", 5 },
            { "kind", true },
            { "senderUid", QVariantList { "u" } },
            { "readBy", "u1" },
            { "isDeleted", "true" },
            { "isUploading", 1 },
            { "forwarded", "yes" },
            { "createdAt", true } },
          [](const ChatMessage &m) {
              // A message text of the wrong type becomes empty. The name in the room meta further
              // down is more lenient and turns 7 into "7", so the two readers can't be swapped.
              EXPECT_EQ(m.text, "");
              EXPECT_EQ(m.kind, "text");
              EXPECT_EQ(m.senderUid, "");
              EXPECT_TRUE(m.readBy.isEmpty());
              EXPECT_FALSE(m.isDeleted);
              EXPECT_FALSE(m.isUploading);
              EXPECT_FALSE(m.forwarded);
              EXPECT_EQ(m.createdAt, std::nullopt);
          } },
        { "the legacy type stands in for kind",
          { { "type", "image" }, { "imageUrl", "https://x/p.png" }, { "senderUid", "u" } },
          [](const ChatMessage &m) {
              EXPECT_EQ(m.kind, "image");
              EXPECT_TRUE(m.isChat());
              const QVariantMap wire = m.toMap();
              // The older type key is only read. The map sent on carries the value under kind, so
              // later readers need just the one key.
              EXPECT_EQ(wire.value("kind").toString(), "image");
              EXPECT_EQ(wire.value("imageUrl").toString(), "https://x/p.png");
              // What toMap writes depends on the kind: an image message has its imageUrl but no
              // text key, and the text message in the next row has no fileUrl.
              EXPECT_FALSE(wire.contains("text"));
          } },
        { "kind wins over the legacy type",
          { { "type", "file" }, { "kind", "text" }, { "text", "hi" } },
          [](const ChatMessage &m) {
              EXPECT_EQ(m.kind, "text");
              EXPECT_EQ(m.toMap().value("text").toString(), "hi");
              EXPECT_FALSE(m.toMap().contains("fileUrl"));
          } },
        { "forwarded is read from the current key",
          { { "forwarded", true }, { "fromRoomId", "r0" } },
          [](const ChatMessage &m) {
              // The two forward keys are joined with "or": either one being true is enough. That
              // is why a false under the current key, tested below, doesn't hide a true under the
              // older one.
              EXPECT_TRUE(m.forwarded);
              EXPECT_EQ(m.fromRoomId, "r0");
              EXPECT_TRUE(m.toMap().value("forwarded").toBool());
              EXPECT_EQ(m.toMap().value("fromRoomId").toString(), "r0");
          } },
        { "forwarded is read from the older key",
          { { "isForwarded", true } },
          [](const ChatMessage &m) { EXPECT_TRUE(m.forwarded); } },
        { "a false forward key leaves the other in charge",
          { { "forwarded", false }, { "isForwarded", true } },
          [](const ChatMessage &m) { EXPECT_TRUE(m.forwarded); } },
        { "the older senderId names the sender",
          { { "senderId", "u2" } },
          [](const ChatMessage &m) { EXPECT_EQ(m.senderUid, "u2"); } },
        { "time as an integer",
          { { "createdAt", ms } },
          [&](const ChatMessage &m) { EXPECT_EQ(m.createdAt, ms); } },
        { "time as a JSON number",
          { { "createdAt", double(ms) } },
          [&](const ChatMessage &m) { EXPECT_EQ(m.createdAt, ms); } },
        { "time as a date-time",
          { { "createdAt", utc } },
          [&](const ChatMessage &m) { EXPECT_EQ(m.createdAt, ms); } },
        { "time as UTC ISO-8601 text",
          { { "createdAt", "2026-01-02T03:04:05.678Z" } },
          [&](const ChatMessage &m) { EXPECT_EQ(m.createdAt, ms); } },
        { "time as offset ISO-8601 text without milliseconds",
          { { "createdAt", "2026-01-02T12:04:05+09:00" } },
          [&](const ChatMessage &m) { EXPECT_EQ(m.createdAt, ms - 678); } },
        { "time with a fraction of a millisecond is no time",
          { { "createdAt", 1.5 } },
          [](const ChatMessage &m) { EXPECT_EQ(m.createdAt, std::nullopt); } },
        { "time as text that is no date is no time",
          { { "createdAt", "yesterday" } },
          [](const ChatMessage &m) { EXPECT_EQ(m.createdAt, std::nullopt); } },
        { "a timed group message gets its journal order",
          { { "createdAt", qint64(42) }, { "_historySortKey", "kept" } },
          [](const ChatMessage &m) {
              // The time is padded with zeros to 16 digits before the id is added, so that text
              // order follows time order. Unpadded, "100_m" would sort before "42_m". The id keeps
              // messages of the same millisecond apart.
              EXPECT_EQ(m.sortKey(), "0000000000000042_m");
              // A sort key that arrived with the message is kept in its own field and is not
              // replaced by the computed one.
              EXPECT_EQ(m.historySortKey, "kept");
          } },
    };
    for (const MessageCase &c : messages) {
        SCOPED_TRACE(c.name);
        const ChatMessage message = ChatMessage::fromMap(c.fields, "m");
        c.check(message);
        // What a window reads back from the frame is what the hub sent.
        EXPECT_EQ(ChatMessage::fromMap(message.toMap()).toMap(), message.toMap());
    }

    // A stored document reads like its plain map, server times in milliseconds.
    cloud::Map document;
    // The document has the older type key and no kind, so this route must apply the same fallback
    // as the plain maps above.
    document.insert("type", cloud::Value::string("file"));
    document.insert("fileUrl", cloud::Value::string("https://x/a.pdf"));
    document.insert("createdAt", cloud::Value::timestamp({ 1767323045, 678000000 }));
    const ChatMessage stored = ChatMessage::fromDocument("d1", document);
    EXPECT_EQ(stored.id, "d1");
    EXPECT_EQ(stored.kind, "file");
    // 1767323045 * 1000 + 678000000 / 1000000 gives the same moment as the rows above.
    EXPECT_EQ(stored.createdAt, ms);

    struct MetaCase {
        const char *name;
        QVariantMap fields;
        std::function<void(const RoomMeta &)> check;
    };
    const QList<MetaCase> metas = {
        { "missing fields take the defaults",
          {},
          [](const RoomMeta &m) {
              EXPECT_EQ(m.name, "");
              EXPECT_EQ(m.roomNo, 0);
              EXPECT_EQ(m.maxMembers, 0);
              EXPECT_FALSE(m.isSecret);
              // No banned users arrived, so the meta isn't the full form and writes no key for
              // them. A receiver can tell "not told" from an empty list.
              EXPECT_FALSE(m.full);
              EXPECT_FALSE(m.toMap().contains("bannedUsers"));
              EXPECT_FALSE(m.toMap().contains("password"));
              EXPECT_FALSE(m.toMap().contains("myUid"));
          } },
        { "wrong types fall back, numbers read as their text",
          { { "name", 7 },
            { "roomNo", "12" },
            { "maxMembers", 30.0 },
            { "isSecret", "true" },
            { "subAdmins", "a" },
            { "hostUid", QVariant::fromValue(nullptr) } },
          [](const RoomMeta &m) {
              // The conversion goes one way only: a number is accepted as a name, but the text
              // "12" is not accepted as a room number and gives 0.
              EXPECT_EQ(m.name, "7");
              EXPECT_EQ(m.roomNo, 0);
              EXPECT_EQ(m.maxMembers, 30);
              EXPECT_FALSE(m.isSecret);
              EXPECT_TRUE(m.subAdmins.isEmpty());
              // A null host reads as empty text, the same as a missing one.
              EXPECT_EQ(m.hostUid, "");
          } },
        { "the full form keeps the banned users; a password read never reaches any window",
          { { "hostUid", "h" },
            { "bannedUsers", QVariantList { "b1" } },
            { "bannedUsersInfo", QVariantList { QVariantMap { { "uid", "b1" } }, "junk" } },
            { "password", "1234" } },
          [](const RoomMeta &m) {
              EXPECT_TRUE(m.full);
              EXPECT_EQ(m.bannedUsers, QStringList { "b1" });
              // "junk" is no map and is skipped. The remaining entry has only a uid and gets the
              // fallback nickname.
              ASSERT_EQ(m.bannedUsersInfo.size(), 1);
              EXPECT_EQ(m.bannedUsersInfo.first().nickname, "익명");
              // forConnection returns a copy that knows its receiver. The meta itself stays
              // without myUid, as the last check of this row confirms, so one meta can serve many
              // connections.
              EXPECT_EQ(m.forConnection("h").toMap().value("myUid").toString(), "h");
              // The host is tried too, since that is the one receiver who might be expected to get
              // the password. The empty uid stands for a connection without a user.
              for (const char *uid : { "h", "other", "" })
                  EXPECT_FALSE(m.forConnection(uid).toMap().contains("password")) << uid;
              EXPECT_FALSE(m.toMap().contains("password"));
              EXPECT_FALSE(m.toMap().contains("myUid"));
          } },
        { "a partial update carries only its own keys",
          { { "hostUid", "h" }, { "subAdmins", QVariantList { "s" } } },
          [](const RoomMeta &m) {
              // Keys that did not arrive are left out instead of written with defaults. Otherwise
              // a receiver that merges this update would reset the room's name and number.
              EXPECT_EQ(m.toMap(),
                        (QVariantMap { { "hostUid", "h" }, { "subAdmins", QStringList { "s" } } }));
              RoomMeta named = m;
              named.name = "방";
              // carry adds the key to those that toMap writes. A field set by hand needs this call
              // as well, while roomNo, which was never carried, stays out.
              named.carry("name");
              EXPECT_EQ(named.toMap().value("name").toString(), "방");
              EXPECT_FALSE(named.toMap().contains("roomNo"));
              // only narrows a meta to the listed keys. The result comes in the map's sorted
              // order, so "isSecret" stands first although "name" was asked for first.
              EXPECT_EQ(RoomMeta::summaryOf({}).only({ "name", "isSecret" }).toMap().keys(),
                        (QStringList { "isSecret", "name" }));
          } },
    };
    for (const MetaCase &c : metas) {
        SCOPED_TRACE(c.name);
        const RoomMeta meta = RoomMeta::fromMap(c.fields);
        c.check(meta);
        // A second read must also preserve which keys were present, so a partial update stays
        // partial after being passed on.
        EXPECT_EQ(RoomMeta::fromMap(meta.toMap()).toMap(), meta.toMap());
    }

    // An empty nickname gets the same fallback as a missing one, while the number 3 is kept as its
    // text.
    EXPECT_EQ(ChatMemberLite::fromMap({ { "uid", "u" }, { "nickname", "" }, { "avatarUrl", 3 } }).toMap(),
              (QVariantMap { { "uid", "u" }, { "nickname", "익명" }, { "avatarUrl", "3" } }));
}
