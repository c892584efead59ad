// The chats tab's rules and the room creation's map, as plain functions: entry rules, sections and search,
// the member limits, the creation map and the room written for it, and where a room picture may come from.
#include "app/components/rounded_field.h"
#include "app/core/picture_source.h"
#include "app/features/home/chats/chat_room_rows.h"
#include "app/features/home/chats/create_room_sheet.h"
#include "app/features/home/chats/room_password_dialog.h"
#include "app/services/rooms/room_creation.h"

#include <QCoreApplication>
#include <QDir>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVariantAnimation>

#include <QCoroTask>

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::app;

namespace {

// Builds a row with a limit of ten and no password unless told otherwise. Secrecy and password are
// set separately, so a test can also make a secret room without a password.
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

// Keeps the order of the rows, so comparing two lists checks their order as well as their content.
QStringList ids(const QList<RoomRow> &rooms)
{
    QStringList out;
    for (const RoomRow &r : rooms)
        out << r.id;
    return out;
}

// The rules apply in order: a full room refuses whoever is not a member, then a password is asked
// for, members included, and otherwise the room opens. With members a and c and a limit of 2, b is
// refused; with a and b in it, b gets in. The password flag decides about asking, not secrecy, and
// an empty uid counts as an outsider.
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
    // Neither a limit nor a password is set, so the row has to supply its own defaults. The blank
    // name is two spaces, which must count as no name.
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
    // With a blank name the title is made from the number, and the leading space is part of the
    // expected text. With number 0 and a name below, the title is the name with its outer spaces
    // removed.
    EXPECT_EQ(row.fallbackTitle(), QStringLiteral(" 12번 대화방"));
    RoomRow unnumbered = row;
    unnumbered.roomNo = 0;
    unnumbered.name = QStringLiteral(" 모임 ");
    EXPECT_EQ(unnumbered.fallbackTitle(), QStringLiteral("모임"));
}

// The rooms "main" and "note" appear in no section. A favourite leaves the normal list but stays
// among the user's own, so f is in my and fav; a and c, being no favourites, are in my and normal.
// Each section keeps the order of the input.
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
        // The ids expected in each section after the search. A search matches anywhere in the
        // name: "bet" finds both "beta" and "Alphabet".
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
    // The identity is the section's name and the ids in their order, joined by commas. It is made
    // from ids and not names, so the nameless d is still part of it, and it changes when a room
    // comes, goes or moves.
    EXPECT_EQ(listIdentity(OpenSection::Normal, sortRooms(rooms, favorites, QStringLiteral("me"), {}).normal),
              QStringLiteral("normal_a,b,c,d"));

    // At most one section is open, and nullopt means that all are closed. Tapping the open one
    // closes it; tapping another opens that one in its place.
    const struct {
        std::optional<OpenSection> open;
        OpenSection tapped;
        std::optional<OpenSection> after;
    } taps[] = {
        { OpenSection::Normal, OpenSection::Normal, std::nullopt },
        { OpenSection::Normal, OpenSection::My, OpenSection::My },
        { std::nullopt, OpenSection::My, OpenSection::My },
        { OpenSection::My, OpenSection::My, std::nullopt },
        { OpenSection::Normal, OpenSection::Fav, OpenSection::Fav },
        { OpenSection::Fav, OpenSection::Fav, std::nullopt },
        { OpenSection::Fav, OpenSection::Normal, OpenSection::Normal },
    };
    for (const auto &t : taps)
        EXPECT_EQ(afterTap(t.open, t.tapped), t.after);
}

// The list the tab shows: the three sections in their order, each with its rooms or with its notice, and
// a room of two sections in both.
TEST(ChatRoomRows, EverySectionShowsItsRoomsOrItsNotice)
{
    // Two of the three rooms have the user as a member, so my and normal hold rows in each case
    // without a search.
    const QList<RoomRow> rooms {
        room("a", "Alpha", { "me" }),
        room("b", "beta"),
        room("f", "Alpine", { "me" }),
    };
    const struct {
        const char *name;
        QSet<QString> favorites;
        const char *search;
        // A row's key is its section and the room's id, as in "my:a"; a section without rooms has
        // one row with "-" for the id. The section in the key keeps the two rows of a room shown
        // twice apart.
        QStringList keys;
        QStringList notices; // the empty rows' texts, in order
        // The notice row is not counted: an empty section has one row in the model but a count of
        // 0.
        int favCount; // what the favourites' header counts
    } cases[] = {
        { "no favourites",
          {},
          "",
          { "my:a", "my:f", "fav:-", "normal:a", "normal:b", "normal:f" },
          { QStringLiteral("관심 대화방이 없습니다.") },
          0 },
        { "a favourite I belong to",
          { QStringLiteral("f") },
          "",
          { "my:a", "my:f", "fav:f", "normal:a", "normal:b" },
          {},
          1 },
        { "a favourite of another's",
          { QStringLiteral("b") },
          "",
          { "my:a", "my:f", "fav:b", "normal:a", "normal:f" },
          {},
          1 },
        { "a search that keeps none",
          { QStringLiteral("f") },
          "zz",
          { "my:-", "fav:-", "normal:-" },
          { QStringLiteral("참여중인 대화방이 없습니다."), QStringLiteral("관심 대화방이 없습니다."),
            QStringLiteral("표시할 대화방이 없습니다.") },
          0 },
    };
    for (const auto &c : cases) {
        RoomRowModel model(nullptr);
        model.setSections(sortRooms(rooms, c.favorites, QStringLiteral("me"), QString::fromUtf8(c.search)));
        QStringList keys, notices;
        for (int row = 0; row < model.rowCount(); ++row) {
            const QModelIndex index = model.index(row);
            keys << index.data(components::RowList::KeyRole).toString();
            // The section role must agree with the part of the key before the colon, "my" for
            // "my:a", because both name the same section.
            EXPECT_EQ(index.data(components::RowList::SectionRole).toString(),
                      keys.last().section(u':', 0, 0));
            if (index.data(RoomRowModel::EmptyRole).toBool())
                notices << index.data(Qt::DisplayRole).toString();
        }
        EXPECT_EQ(keys, c.keys) << c.name;
        EXPECT_EQ(notices, c.notices) << c.name;
        EXPECT_EQ(model.countOf(OpenSection::Fav), c.favCount) << c.name;
    }
    // Each section's name must lead back to the same section. An unknown name gives no section
    // instead of a default one.
    for (const OpenSection section : allSections())
        EXPECT_EQ(sectionNamed(sectionName(section)), section);
    EXPECT_EQ(sectionNamed(QStringLiteral("other")), std::nullopt);
    EXPECT_EQ(sectionTitle(OpenSection::Fav), QStringLiteral("관심 대화방"));
}

// The tint of the row under the pointer comes in over 120 ms, easing out, and the one it left goes out
// the same way; a refresh of the lists keeps where each tint is.
TEST(ChatRoomRows, TheHoverTintComesInAndGoesOut)
{
    RoomRowModel model(nullptr);
    const QList<RoomRow> rooms { room("a", "A"), room("b", "B") };
    // Nobody is a member and nothing is a favourite, so both rooms are in normal and the other two
    // sections show their notice rows. That is how the key "my:-" in the last step comes to exist.
    model.setSections(sortRooms(rooms, {}, QStringLiteral("me"), {}));
    // Looks the row up by key each time, because a refresh may change the rows. A missing row
    // gives -1, which no step expects, so it fails the check and does not pass for a tint of 0.
    const auto tint = [&](const QString &key) {
        for (int row = 0; row < model.rowCount(); ++row)
            if (model.index(row).data(components::RowList::KeyRole).toString() == key)
                return model.index(row).data(RoomRowModel::HoverRole).toReal();
        return -1.0;
    };
    const QString a = QStringLiteral("normal:a"), b = QStringLiteral("normal:b");
    // The steps build on each other, each starting from where the last one rested. Moving from a
    // to b runs two animations at once, one out and one in; an empty key means the pointer left
    // the list, so only b goes out.
    const struct {
        QString hovered;
        QStringList moving; // the tints that run after the move
        qreal a, b; // where the tints rest afterwards
    } steps[] = {
        { a, { a }, 1.0, 0.0 },
        { b, { a, b }, 0.0, 1.0 },
        { QString(), { b }, 0.0, 0.0 },
        { QStringLiteral("my:-"), { QStringLiteral("my:-") }, 0.0, 0.0 }, // the notice of an empty section
    };
    for (const auto &step : steps) {
        model.setHovered(step.hovered);
        EXPECT_EQ(model.hoveredKey(), step.hovered);
        // A QSignalSpy can be neither copied nor moved, so the vector holds pointers to them.
        std::vector<std::unique_ptr<QSignalSpy>> finished;
        for (const QString &key : step.moving) {
            QVariantAnimation *animation = model.hoverAnimation(key);
            // The animation must exist right after the move, and the lines below use it, so the
            // test stops here if it does not.
            ASSERT_NE(animation, nullptr) << key.toStdString();
            EXPECT_EQ(animation->duration(), RoomRowModel::kHoverMs);
            EXPECT_EQ(animation->easingCurve().type(), QEasingCurve::OutCubic);
            EXPECT_EQ(animation->state(), QAbstractAnimation::Running) << key.toStdString();
            // The spy is attached before the event loop runs again, so the end of the animation
            // cannot be missed.
            finished.push_back(std::make_unique<QSignalSpy>(animation, &QAbstractAnimation::finished));
        }
        // A refresh meanwhile keeps each tint where it has come.
        model.setSections(sortRooms(rooms, {}, QStringLiteral("me"), {}));
        // When two tints run together, the second may end while the first spy is being waited for.
        // wait() only sees later signals and would then time out, so the count is looked at first.
        // A refresh that dropped a running animation would show here as a signal that never comes.
        for (const auto &spy : finished)
            ASSERT_TRUE(spy->count() > 0 || spy->wait(2000)) << step.hovered.toStdString();
        // Compared with the exact end values: a tint must finish at 0 or 1 and not stay at the
        // last frame before it.
        EXPECT_DOUBLE_EQ(tint(a), step.a) << step.hovered.toStdString();
        EXPECT_DOUBLE_EQ(tint(b), step.b) << step.hovered.toStdString();
    }
    EXPECT_EQ(model.hoverAnimation(a), nullptr) << "a tint gone out leaves nothing behind";
}

// Whatever is neither a web address nor a plain path below assets/ falls back to the logo instead
// of giving an error. The prefix alone is not enough: "assets/../x" begins correctly but steps out
// of the folder. An empty reference falls back as well.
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

// The picker opens with the current limit in the middle of its wheel (or, at either end of the list, as
// near as the wheel turns), and "완료" stays on screen in a short window.
TEST(MemberLimits, ThePickerOpensAtTheCurrentEntry)
{
    const QString shots = QStringLiteral(QUILLMERE_TEST_SHOTS);
    // Creates the folder with its parents if needed; saving a picture does not create it.
    QDir().mkpath(shots);
    // The first row covers a middle entry, one close to the start and both ends at a comfortable
    // height. The second makes the window too short for the whole card, where the button could be
    // pushed out of sight.
    const struct {
        int windowHeight;
        int current;
    } cases[] = {
        { 720, 100 }, { 720, 7 },   { 720, 1 },   { 720, 500 },
        { 240, 100 }, { 240, 150 }, { 170, 100 }, { 170, 1 },
    };
    for (const auto &c : cases) {
        const std::string name = std::to_string(c.windowHeight) + "/" + std::to_string(c.current);
        QWidget window;
        window.resize(420, c.windowHeight);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window)) << name;
        // The picker lives in the window and may be deleted with it or on its own, so it is held
        // by a QPointer, which turns null then. The wait below therefore checks the pointer before
        // using it.
        QPointer<MemberLimitPicker> picker = MemberLimitPicker::showOver(&window, c.current);
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return picker && picker->isVisible() && picker->height() > 0; }, 5000))
            << name;
        // Lets waiting layout and scroll events run, since the positions measured below depend on
        // them.
        QCoreApplication::processEvents();
        QListWidget *wheel = picker->wheel();
        EXPECT_EQ(picker->pending(), c.current) << name;
        // visualItemRect gives viewport coordinates, so the item can be compared with the
        // viewport's own rectangle without mapping.
        const QRect item = wheel->visualItemRect(wheel->currentItem());
        const QRect viewport = wheel->viewport()->rect();
        EXPECT_TRUE(viewport.contains(item)) << name;
        const QScrollBar *bar = wheel->verticalScrollBar();
        // Away from both ends of the scroll range the entry must be centred, with one pixel
        // allowed for rounding. At an end it cannot be, which is accepted for the first and last
        // entry only: a picker opened at 7 without turning its wheel would stay at the minimum and
        // fail.
        if (bar->value() > bar->minimum() && bar->value() < bar->maximum())
            EXPECT_LE(std::abs(item.center().y() - viewport.center().y()), 1) << name;
        else if (c.current != 1 && c.current != 500)
            ADD_FAILURE() << name << ": the wheel did not turn to a middle entry";
        // The button's corner is mapped into the window because its own position is relative to
        // its parent widget.
        const QRect done(picker->doneButton()->mapTo(&window, QPoint(0, 0)), picker->doneButton()->size());
        EXPECT_TRUE(window.rect().contains(done)) << name << ": 완료 on screen";
        if (c.windowHeight == 240 && c.current == 100)
            window.grab().save(shots + QStringLiteral("/member_limit_picker_short.png"));
        // "완료" hands over the entry shown.
        QSignalSpy done_(picker.data(), &MemberLimitPicker::done);
        picker->doneButton()->click();
        ASSERT_EQ(done_.count(), 1) << name;
        EXPECT_EQ(done_.at(0).at(0).toInt(), c.current) << name;
    }
}

// The steps grow with the size: 1 to 10 by ones are ten entries, 20 to 100 by tens are nine, and
// 150 to 500 by fifties are eight, 27 together. The positions checked lie on either side of each
// change of step, at 9 and 10 and at 18 and 19.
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
    // The name and the password lose their outer spaces, while a picture that was not chosen is
    // sent as null.
    const QVariantMap secret = roomCreationMap(QStringLiteral("u"), QStringLiteral("  모임 "), true, 7,
                                               QStringLiteral(" 1234 "), std::nullopt, 12);
    EXPECT_EQ(secret.value(QStringLiteral("name")).toString(), QStringLiteral("모임"));
    EXPECT_EQ(secret.value(QStringLiteral("password")).toString(), QStringLiteral("1234"));
    EXPECT_TRUE(secret.value(QStringLiteral("roomImageUrl")).isNull());
    EXPECT_EQ(secret.value(QStringLiteral("maxMembers")).toInt(), 7);
    // A password typed before the secret switch was turned off must not be sent, so the map holds
    // null for it.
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
    // The smallest map the reader accepts. The cases below add to it or spoil one entry, so each
    // tests one thing.
    const QVariantMap base { { QStringLiteral("uid"), QStringLiteral("u") },
                             { QStringLiteral("name"), QStringLiteral("n") },
                             { QStringLiteral("isSecret"), false } };
    // An extra entry replaces one of the same name in the base. An empty QVariant therefore leaves
    // the key in the map but takes its value away.
    auto with = [&](std::initializer_list<std::pair<const char *, QVariant>> extra) {
        QVariantMap m = base;
        for (const auto &[k, v] : extra)
            m.insert(QString::fromUtf8(k), v);
        return m;
    };
    // A missing picture and an empty one both give the logo, and a missing limit gives ten. A room
    // has a password only if it is secret and something is left after trimming: "1234" on an open
    // room is dropped, and two spaces on a secret room count as none.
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
        // The number is passed in separately from the request, so each case must come out with 42.
        const data::NewGroupRoom made = newRoomFor(request, 42);
        EXPECT_EQ(made.hasPassword, c.hasPassword) << c.label;
        EXPECT_EQ(made.roomImageUrl, QString::fromUtf8(c.picture)) << c.label;
        EXPECT_EQ(made.maxMembers, c.maxMembers) << c.label;
        EXPECT_EQ(made.roomNo, 42) << c.label << ": the allocated number, never the map's";
        EXPECT_EQ(made.hostUid, QStringLiteral("u"));
    }
    // Uses the last case by its position, the secret room with " 1234 ", so a case added before it
    // would shift the index. The password comes from the request through a function of its own,
    // trimmed.
    EXPECT_EQ(roomPasswordFor(readRoomCreationMap(cases[5].map)), QStringLiteral("1234"));

    // Values must have the right type and are not converted. QVariant would readily turn the text
    // "7" into a number or "true" into a bool, so the reader has to look at the type before it
    // takes the value.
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

// The password card tells a wrong password from a check that could not be made: only the first shakes the
// field and counts as a refusal; the second asks the user to look at the connection.
TEST(RoomPasswordCardTest, AFailedCheckIsNotAWrongPassword)
{
    // line is the message expected under the field; refused decides both the shake and the signal.
    struct Case {
        const char *name;
        std::function<QCoro::Task<bool>(QString)> check;
        QString line;
        bool refused;
    };
    // The inner lambda is a coroutine and reads right from the closure, not from its own frame, so
    // the closure must live until the task ends. This one finishes without suspending, inside the
    // call.
    const auto answer = [](bool right) { return [right](QString) -> QCoro::Task<bool> { co_return right; }; };
    // The co_return is never reached, but it makes the lambda a coroutine. The exception is
    // therefore kept in the task and comes out where the card awaits it, as a failed request
    // would, and not from the call itself.
    const auto unreachable = [](QString) -> QCoro::Task<bool> {
        throw std::runtime_error("network-request-failed: connection refused");
        co_return false;
    };
    for (const Case &c :
         { Case { "wrong", answer(false), QStringLiteral("비밀번호가 올바르지 않습니다."), true },
           Case { "unreachable", unreachable, QStringLiteral("네트워크 연결을 확인해주세요."), false } }) {
        SCOPED_TRACE(c.name);
        // A new card for each case, so no message, shake or count is carried over from the one
        // before.
        RoomPasswordCard card(c.check);
        card.show();
        QSignalSpy refused(&card, &RoomPasswordCard::refused);
        QSignalSpy admitted(&card, &RoomPasswordCard::admitted);
        card.field()->setText(QStringLiteral("1234"));
        // Runs an event loop until the attempt is finished. The shake is then checked at once,
        // while it is still going on.
        QCoro::waitFor(card.enter());
        EXPECT_EQ(card.errorText(), c.line);
        EXPECT_EQ(card.isShaking(), c.refused);
        EXPECT_EQ(refused.count(), c.refused ? 1 : 0);
        EXPECT_EQ(admitted.count(), 0);
        EXPECT_TRUE(card.enterButton()->isEnabled()) << "the user may try again";
    }
    // After a failed check, the right password still admits.
    RoomPasswordCard card(answer(true));
    QSignalSpy admitted(&card, &RoomPasswordCard::admitted);
    // Nothing was typed here: the check ignores its argument, so admission depends on its answer
    // alone.
    QCoro::waitFor(card.enter());
    EXPECT_EQ(admitted.count(), 1);
    EXPECT_TRUE(card.errorText().isEmpty());
}
