/*
 * Compares document paths and storage names with literal strings. Two user ids first become a room
 * id, whose prefix then selects the collection for the room and its messages. Ids and file names
 * from outside are treated differently: a room id is accepted or refused as a whole, while a file
 * name is rewritten until it fits in one folder. Numbers and suffixes are passed in by the caller,
 * which keeps every expected string fixed.
 */
#include "app/data/paths.h"

#include <gtest/gtest.h>

namespace paths = quillmere::app::data::paths;

namespace {

TEST(DataPaths, DirectRoomIdIsTheSameFromEitherSide)
{
    // Ids are compared character by character, not as numbers: "u10" comes before "u9" because '1'
    // sorts before '9'. Both sides must use this same order, or one pair would end up with two
    // rooms.
    struct Case {
        QString a, b, expected;
    } cases[] = {
        { QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("dm_alice_bob") },
        { QStringLiteral("bob"), QStringLiteral("alice"), QStringLiteral("dm_alice_bob") },
        // Plain string order: upper case sorts before lower case, "B" before "a".
        { QStringLiteral("a"), QStringLiteral("B"), QStringLiteral("dm_B_a") },
        { QStringLiteral("u10"), QStringLiteral("u9"), QStringLiteral("dm_u10_u9") },
        { QStringLiteral("same"), QStringLiteral("same"), QStringLiteral("dm_same_same") },
    };
    for (const auto &c : cases)
        EXPECT_EQ(paths::directRoomId(c.a, c.b), c.expected) << c.a.toStdString() << " " << c.b.toStdString();
}

TEST(DataPaths, RoomAndMessagePathsFollowTheRoomKind)
{
    struct Case {
        QString roomId, room, message;
    } cases[] = {
        { QStringLiteral("r1"), QStringLiteral("chatRooms/r1"), QStringLiteral("chatRooms/r1/messages/m1") },
        { QStringLiteral("dm_a_b"), QStringLiteral("privateChats/dm_a_b"),
          QStringLiteral("privateChats/dm_a_b/messages/m1") },
        // Only the prefix marks a one-to-one room.
        { QStringLiteral("xdm_a"), QStringLiteral("chatRooms/xdm_a"),
          QStringLiteral("chatRooms/xdm_a/messages/m1") },
    };
    for (const auto &c : cases) {
        // Both helpers must pick the same collection for an id, otherwise messages would land
        // under a document that is not their room.
        EXPECT_EQ(paths::room(c.roomId), c.room);
        EXPECT_EQ(paths::message(c.roomId, QStringLiteral("m1")), c.message);
    }
}

TEST(DataPaths, UserSubcollectionsAndStorageNames)
{
    const QString u = QStringLiteral("u1");
    EXPECT_EQ(paths::note(u, QStringLiteral("n1")), QStringLiteral("users/u1/notes/n1"));
    // Sent notes sit in a top-level collection, so this path takes no user id, unlike the received
    // note above.
    EXPECT_EQ(paths::sentNote(QStringLiteral("n1")), QStringLiteral("sent_notes/n1"));
    EXPECT_EQ(paths::roomSettings(u, QStringLiteral("r1")), QStringLiteral("users/u1/room_settings/r1"));
    EXPECT_EQ(paths::groupHistoryMessage(u, QStringLiteral("r1"), QStringLiteral("m1")),
              QStringLiteral("users/u1/groupChatHistory/r1/messages/m1"));
    EXPECT_EQ(paths::friendGroupMember(u, QStringLiteral("g1"), QStringLiteral("f1")),
              QStringLiteral("users/u1/friendGroups/g1/members/f1"));
    // The index and the favorites are separate collections with nearly the same name and the same
    // arguments, so a mix-up would still give a valid path.
    EXPECT_EQ(paths::favoriteFriendIndexEntry(u, QStringLiteral("f1")),
              QStringLiteral("users/u1/favoriteFriendIndex/f1"));
    EXPECT_EQ(paths::favoriteFriend(u, QStringLiteral("f1")), QStringLiteral("users/u1/favoriteFriends/f1"));
    EXPECT_EQ(paths::favoriteRoom(u, QStringLiteral("r1")), QStringLiteral("users/u1/favoriteRooms/r1"));
    EXPECT_EQ(paths::roomNumberIndex(), QStringLiteral("chatRoomIndex/meta"));

    // The number is the only part that varies within a room, so two images with the same number
    // would share one name.
    EXPECT_EQ(paths::chatImage(QStringLiteral("r1"), 123), QStringLiteral("chat_images/r1/123.png"));
    EXPECT_EQ(paths::chatFile(QStringLiteral("r1"), 123, QStringLiteral("a b.txt")),
              QStringLiteral("chat_files/r1/123_a b.txt"));
    // The folder helper must stay a prefix of the file names, or a lookup by folder would miss the
    // files.
    EXPECT_TRUE(paths::chatFile(QStringLiteral("r1"), 1, QStringLiteral("x"))
                    .startsWith(paths::chatFilesFolder(QStringLiteral("r1"))));
    EXPECT_EQ(paths::roomImage(QStringLiteral("u1"), 123, QStringLiteral("a1B2c3")),
              QStringLiteral("room_images/u1/123_a1B2c3.jpg"));
    // Built from the user id alone, so a user has a single profile image name.
    EXPECT_EQ(paths::profileImage(u), QStringLiteral("profile_images/u1.jpg"));
    EXPECT_EQ(paths::noteFile(u, 123, QStringLiteral("f.pdf")), QStringLiteral("note_files/u1/123_f.pdf"));
    EXPECT_EQ(paths::noteImage(u, 123, QStringLiteral("p.png")), QStringLiteral("note_images/u1/123_p.png"));
}

} // namespace

TEST(DataPaths, OutsideRoomIdsAndFileNamesStayInTheirFolder)
{
    struct Row {
        const char *roomId;
        bool valid;
    };
    // An id becomes one path segment. A slash would split it into two, and "." and ".." name
    // folders, while letters outside ASCII are allowed.
    const Row rooms[]
        = { { "g1", true },   { "dm_a_b", true }, { "", false },     { ".", false },  { "..", false },
            { "a/b", false }, { "a\\b", false },  { "a\nb", false }, { "방_1", true } };
    for (const Row &row : rooms)
        EXPECT_EQ(paths::isRoomId(QString::fromUtf8(row.roomId)), row.valid) << row.roomId;

    struct Name {
        const char *given;
        const char *stored;
    };
    // Each slash, backslash or tab turns into one underscore and the dots stay: "../../x.txt"
    // becomes ".._.._x.txt". With "7_" in front the segment can't be "..", and spaces and Korean
    // letters are kept.
    const Name names[] = { { "../../x.txt", "chat_files/r1/7_.._.._x.txt" },
                           { "..\\..\\x.txt", "chat_files/r1/7_.._.._x.txt" },
                           { "a\tb", "chat_files/r1/7_a_b" },
                           { "보고서 v2.pdf", "chat_files/r1/7_보고서 v2.pdf" } };
    for (const Name &name : names)
        EXPECT_EQ(paths::chatFile(QStringLiteral("r1"), 7, QString::fromUtf8(name.given)),
                  QString::fromUtf8(name.stored))
            << name.given;
}
