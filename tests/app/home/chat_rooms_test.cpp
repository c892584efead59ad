// The chats tab's rules and the room creation's map, as plain functions: entry rules, sections and search,
// the member limits, the creation map and the room written for it, and where a room picture may come from.
#include "app/core/picture_source.h"
#include "app/features/home/chats/chat_room_rows.h"
#include "app/features/home/chats/create_room_sheet.h"
#include "app/services/rooms/room_creation.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::app;

namespace {

RoomRow room(const QString &id, const QString &name, const QStringList &members = {}, qint64 maxMembers = 10,
             bool secret = false, bool password = false)
{
    RoomRow r;
    r.id = id;
    r.name = name;
    r.members = members;
    r.maxMembers = maxMembers;
    r.isSecret = secret;
    r.hasPassword = password;
    return r;
}

QStringList ids(const QList<RoomRow> &rooms)
{
    QStringList out;
    for (const RoomRow &r : rooms)
        out << r.id;
    return out;
}

TEST(ChatRoomEntry, FullRoomsRefuseOutsidersAndPasswordRoomsAskEveryone)
{
    const struct {
        const char *label;
        RoomRow room;
        const char *me;
        Entry entry;
    } cases[] = {
        { "an open room", room("r", "n", { "a" }), "b", Entry::Open },
        { "a full room, outsider", room("r", "n", { "a", "c" }, 2), "b", Entry::Refused },
        { "a full room, member", room("r", "n", { "a", "b" }, 2), "b", Entry::Open },
        { "nobody signed in, full room", room("r", "n", { "a" }, 1), "", Entry::Refused },
        { "a secret room with a password, outsider", room("r", "n", { "a" }, 10, true, true), "b",
          Entry::AskPassword },
        { "a secret room with a password, member", room("r", "n", { "b" }, 10, true, true), "b",
          Entry::AskPassword },
        { "a secret room without a password", room("r", "n", { "a" }, 10, true, false), "b", Entry::Open },
        { "a full secret room, outsider: refused first", room("r", "n", { "a" }, 1, true, true), "b",
          Entry::Refused },
    };
    for (const auto &c : cases)
        EXPECT_EQ(entryFor(c.room, QString::fromUtf8(c.me)), c.entry) << c.label;
}

TEST(ChatRoomRows, DefaultsNamesAndTitles)
{
    data::ChatRoom stored;
    stored.id = QStringLiteral("r1");
    stored.name = QStringLiteral("  ");
    stored.roomNo = 12;
    for (int i = 0; i < 10; ++i)
        stored.members << QStringLiteral("u%1").arg(i);
    const RoomRow row = RoomRow::from(stored);
    EXPECT_EQ(row.maxMembers, 10) << "a room without a limit takes ten";
    EXPECT_TRUE(row.isFull()) << "and is full at ten members";
    EXPECT_EQ(row.displayName(), QStringLiteral("대화방"));
    EXPECT_EQ(row.fallbackTitle(), QStringLiteral(" 12번 대화방"));
    RoomRow unnumbered = row;
    unnumbered.roomNo = 0;
    unnumbered.name = QStringLiteral(" 모임 ");
    EXPECT_EQ(unnumbered.fallbackTitle(), QStringLiteral("모임"));
}

TEST(ChatRoomSections, MineFavouritesAndTheRestNarrowedBySearch)
{
    const QList<RoomRow> rooms {
        room("main", "main"),          room("a", "Alpha", { "me" }),         room("b", "beta"),
        room("note", "note"),          room("c", "Alphabet", { "me", "x" }), room("d", ""),
        room("f", "Alpine", { "me" }),
    };
    const QSet<QString> favorites { QStringLiteral("f") };
    const struct {
        const char *search;
        QStringList my, fav, normal;
    } cases[] = {
        { "", { "a", "c", "f" }, { "f" }, { "a", "b", "c", "d" } },
        { "Alp", { "a", "c", "f" }, { "f" }, { "a", "c" } },
        { "alp", {}, {}, {} }, // letter case counts
        { "대화방", {}, {}, {} }, // a nameless room is matched against its empty name
        { "bet", { "c" }, {}, { "b", "c" } },
    };
    for (const auto &c : cases) {
        const RoomSections s = sortRooms(rooms, favorites, QStringLiteral("me"), QString::fromUtf8(c.search));
        EXPECT_EQ(ids(s.my), c.my) << c.search;
        EXPECT_EQ(ids(s.fav), c.fav) << c.search;
        EXPECT_EQ(ids(s.normal), c.normal) << c.search;
    }
    EXPECT_EQ(listIdentity(OpenSection::Normal, sortRooms(rooms, favorites, QStringLiteral("me"), {}).normal),
              QStringLiteral("normal_a,b,c,d"));

    const struct {
        std::optional<OpenSection> open;
        OpenSection tapped;
        std::optional<OpenSection> after;
    } taps[] = {
        { OpenSection::Normal, OpenSection::Normal, std::nullopt },
        { OpenSection::Normal, OpenSection::My, OpenSection::My },
        { std::nullopt, OpenSection::My, OpenSection::My },
        { OpenSection::My, OpenSection::My, std::nullopt },
    };
    for (const auto &t : taps)
        EXPECT_EQ(afterTap(t.open, t.tapped), t.after);
}

TEST(RoomPictures, OnlyWebAddressesAndTheProgramsOwnAssets)
{
    const struct {
        const char *reference;
        PictureSource::Kind kind;
    } cases[] = {
        { "assets/logo.png", PictureSource::Kind::Asset },
        { "https://files.example/room_images/u/1_abc.jpg", PictureSource::Kind::Network },
        { "assets/../x", PictureSource::Kind::Logo },
        { "/etc/passwd", PictureSource::Kind::Logo },
        { "file:///etc/passwd", PictureSource::Kind::Logo },
        { "", PictureSource::Kind::Logo },
    };
    for (const auto &c : cases)
        EXPECT_EQ(resolvePictureSource(QString::fromUtf8(c.reference)).kind, c.kind) << c.reference;
}

TEST(MemberLimits, TwentySevenChoices)
{
    const QList<int> &choices = memberLimitChoices();
    ASSERT_EQ(choices.size(), 27);
    EXPECT_EQ(choices.first(), 1);
    EXPECT_EQ(choices.at(9), 10);
    EXPECT_EQ(choices.at(10), 20);
    EXPECT_EQ(choices.at(18), 100);
    EXPECT_EQ(choices.at(19), 150);
    EXPECT_EQ(choices.last(), 500);
}

TEST(RoomCreationMap, KeysValuesAndTheRoomWrittenForThem)
{
    const QVariantMap secret = roomCreationMap(QStringLiteral("u"), QStringLiteral("  모임 "), true, 7,
                                               QStringLiteral(" 1234 "), std::nullopt, 12);
    EXPECT_EQ(secret.value(QStringLiteral("name")).toString(), QStringLiteral("모임"));
    EXPECT_EQ(secret.value(QStringLiteral("password")).toString(), QStringLiteral("1234"));
    EXPECT_TRUE(secret.value(QStringLiteral("roomImageUrl")).isNull());
    EXPECT_EQ(secret.value(QStringLiteral("maxMembers")).toInt(), 7);
    const QVariantMap open = roomCreationMap(QStringLiteral("u"), QStringLiteral("n"), false, 100,
                                             QStringLiteral("typed"), QStringLiteral("https://x/p.jpg"), 3);
    EXPECT_TRUE(open.value(QStringLiteral("password")).isNull()) << "secret off sends null";

    struct Case {
        const char *label;
        QVariantMap map;
        bool hasPassword;
        const char *picture;
        qint64 maxMembers;
    };
    const QVariantMap base { { QStringLiteral("uid"), QStringLiteral("u") },
                             { QStringLiteral("name"), QStringLiteral("n") },
                             { QStringLiteral("isSecret"), false } };
    auto with = [&](std::initializer_list<std::pair<const char *, QVariant>> extra) {
        QVariantMap m = base;
        for (const auto &[k, v] : extra)
            m.insert(QString::fromUtf8(k), v);
        return m;
    };
    const Case cases[] = {
        { "no picture, no limit", base, false, "assets/logo.png", 10 },
        { "an empty picture", with({ { "roomImageUrl", QString() } }), false, "assets/logo.png", 10 },
        { "a picture and a limit",
          with({ { "roomImageUrl", QStringLiteral("https://x/p.jpg") }, { "maxMembers", 7 } }), false,
          "https://x/p.jpg", 7 },
        { "not secret: a password given is not kept", with({ { "password", QStringLiteral("1234") } }), false,
          "assets/logo.png", 10 },
        { "secret with a blank password",
          with({ { "isSecret", true }, { "password", QStringLiteral("  ") } }), false, "assets/logo.png",
          10 },
        { "secret with a password", with({ { "isSecret", true }, { "password", QStringLiteral(" 1234 ") } }),
          true, "assets/logo.png", 10 },
    };
    for (const Case &c : cases) {
        const RoomCreationRequest request = readRoomCreationMap(c.map);
        const data::NewGroupRoom made = newRoomFor(request, 42);
        EXPECT_EQ(made.hasPassword, c.hasPassword) << c.label;
        EXPECT_EQ(made.roomImageUrl, QString::fromUtf8(c.picture)) << c.label;
        EXPECT_EQ(made.maxMembers, c.maxMembers) << c.label;
        EXPECT_EQ(made.roomNo, 42) << c.label << ": the allocated number, never the map's";
        EXPECT_EQ(made.hostUid, QStringLiteral("u"));
    }
    EXPECT_EQ(roomPasswordFor(readRoomCreationMap(cases[5].map)), QStringLiteral("1234"));

    const struct {
        const char *label;
        QVariantMap map;
    } wrong[] = {
        { "no name", with({ { "name", QVariant() } }) },
        { "isSecret as text", with({ { "isSecret", QStringLiteral("true") } }) },
        { "a limit as text", with({ { "maxMembers", QStringLiteral("7") } }) },
        { "a number as password", with({ { "password", 1234 } }) },
        { "no uid", with({ { "uid", QVariant() } }) },
    };
    for (const auto &w : wrong)
        EXPECT_THROW(readRoomCreationMap(w.map), std::invalid_argument) << w.label;
}

} // namespace
