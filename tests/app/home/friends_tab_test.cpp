// The friends tab: its listing rules, rows, auto-scroll step and note receivers as tables; the tab on the
// offscreen platform against a real cloud server (dragging onto a group, a drop elsewhere, leaving the tab
// mid-drag, the row's chat and note, the profile page); the create-group dialog's duplicate check and its
// single "생성"; and a picture of the tab written under the build folder.
#include "tests/app/files/test_http_server.h"
#include "tests/app/login/account_fixture.h"

#include "app/components/form_field.h"
#include "app/components/lazy_row_list.h"
#include "app/components/page_stack.h"
#include "app/components/row_list.h"
#include "app/data/fields.h"
#include "app/data/private_chats.h"
#include "app/features/home/friends/friend_listing.h"
#include "app/features/home/friends/friends_tab.h"
#include "app/features/home/friends/group_dialogs.h"
#include "app/features/home/friends/profile_page.h"
#include "app/services/account/online_status.h"
#include "channel/method_channel.h"
#include "channel/native_methods.h"

#include <QBuffer>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>
#include <QToolTip>

#include <QCoroSignal>

using namespace quillmere;
using namespace quillmere::app;
using namespace quillmere::app::friends;
using namespace quillmere::testing;

namespace {

// A null nickname leaves the key out altogether, which differs from an empty one: u5 is made this
// way. isOnline is written in any case, and the optional uid field stands beside the id that the
// caller keys the record with.
QVariantMap user(const char *nickname, bool online = false, const char *uidField = nullptr)
{
    QVariantMap m { { "isOnline", online } };
    if (nickname)
        m.insert("nickname", QString::fromUtf8(nickname));
    if (uidField)
        m.insert("uid", QString::fromUtf8(uidField));
    return m;
}

data::FriendGroup group(const char *id, const char *name, qint64 order)
{
    data::FriendGroup g;
    g.id = QString::fromUtf8(id);
    g.name = QString::fromUtf8(name);
    g.order = order;
    return g;
}

// Listing's groups and sections hold positions in `listed`, not ids. This turns them back into ids
// in the order given, so a test checks order and membership at once. The positions have to belong
// to the same Listing.
QStringList idsOf(const Listing &l, const QList<int> &indices)
{
    QStringList out;
    for (int i : indices)
        out << l.listed.at(i).id;
    return out;
}

// The shared input of the listing tests; each call returns a fresh copy that a case may alter. Its
// offline and online friends, its two groups and its odd records are what the expected lists below
// are worked out from, so a change here shifts most of those tables.
ListingInput sample()
{
    ListingInput in;
    in.me = "me";
    in.users = {
        { "me", user("나", true) },
        { "u1", user("dan") },
        { "u2", user("Bob", true) },
        { "u3", user("amy") },
        { "u4", user("carl", true, "u2") }, // a uid field that names someone else is not believed
        { "u5", user(nullptr) },
        { "u6", user("eve") },
    };
    in.groups = { group("g1", "가족", 0), group("g2", "회사", 1) };
    // Three kinds of entry: a group that exists (u1, u3), one that doesn't (u6) and an explicit
    // none (u2). u4 and u5 have no entry at all, and must end up ungrouped just as u2 does.
    in.groupMap = {
        { "u1", QString("g1") }, { "u3", QString("g2") }, { "u6", QString("gone") }, { "u2", std::nullopt }
    };
    // A fixed clock, so the outcome doesn't depend on when the test runs.
    in.nowMs = 1000;
    return in;
}

TEST(FriendListing, WhoIsListedWhereAndInWhichOrder)
{
    const Listing l = buildListing(sample());
    // Online first, then by nickname in plain string order (upper case first); me never listed.
    EXPECT_EQ(idsOf(l, { 0, 1, 2, 3, 4, 5 }), (QStringList { "u2", "u4", "u5", "u3", "u1", "u6" }));
    // Seven users less me.
    EXPECT_EQ(l.listed.size(), 6);
    EXPECT_EQ(l.listed.at(1).id, "u4");
    // The placeholder is only for showing. u5 stands before amy among the offline friends, while
    // "닉네임 없음" would sort after any Latin name, so the order is not taken from the shown name.
    EXPECT_EQ(l.listed.at(2).shownName(), "닉네임 없음");
    EXPECT_EQ(idsOf(l, l.groups.at(0).members), QStringList { "u1" });
    EXPECT_EQ(idsOf(l, l.groups.at(1).members), QStringList { "u3" });
    // A group that is gone holds nobody, and its friend is not ungrouped either.
    EXPECT_EQ(idsOf(l, l.ungrouped), (QStringList { "u2", "u4", "u5" }));
    // Everyone with a group id, in listing order: amy, dan and eve. u6 counts here although its
    // group "gone" is in no block.
    EXPECT_EQ(idsOf(l, l.grouped), (QStringList { "u3", "u1", "u6" }));
}

TEST(FriendListing, SearchAndFilter)
{
    // Each case runs one search text and one filter over sample(). The member lists and the
    // ungrouped list are what buildListing finds; the row count is what listRows then shows of the
    // ungrouped, and the two can differ.
    struct Case {
        const char *what;
        const char *search;
        const char *filter;
        QStringList g1, g2, ungrouped;
        // With the filter on g2 the ungrouped list still holds u2, u4 and u5, yet no row is made
        // for them, so the count is 0.
        int rowsOfUngrouped; // ungrouped rows shown
    } const cases[] = {
        { "everyone", "", "__ALL__", { "u1" }, { "u3" }, { "u2", "u4", "u5" }, 3 },
        { "the search counts letter case", "bo", "__ALL__", {}, {}, {}, 0 },
        { "a substring", "a", "__ALL__", { "u1" }, { "u3" }, { "u4" }, 1 },
        { "me is never found", "나", "__ALL__", {}, {}, {}, 0 },
        { "one group: the others count 0, no ungrouped rows",
          "",
          "g2",
          {},
          { "u3" },
          { "u2", "u4", "u5" },
          0 },
        { "a deleted group's filter", "", "g9", {}, {}, { "u2", "u4", "u5" }, 0 },
    };
    // Example for the search "a": dan, amy and carl contain it, Bob and eve don't, so g1 keeps u1,
    // g2 keeps u3 and the ungrouped keep only u4. "bo" misses "Bob" because of its capital.
    for (const Case &c : cases) {
        ListingInput in = sample();
        in.search = QString::fromUtf8(c.search);
        in.selectedGroupId = QString::fromUtf8(c.filter);
        const Listing l = buildListing(in);
        EXPECT_EQ(idsOf(l, l.groups.at(0).members), c.g1) << c.what;
        EXPECT_EQ(idsOf(l, l.groups.at(1).members), c.g2) << c.what;
        EXPECT_EQ(idsOf(l, l.ungrouped), c.ungrouped) << c.what;
        // Left at its defaults: the ungrouped section is open, so its rows can be counted.
        OpenState open;
        const QList<ListRow> rows = listRows(l, open);
        // Ungrouped rows are told apart by their key, "u:" and the friend's id.
        const auto ungroupedRows = std::count_if(rows.cbegin(), rows.cend(),
                                                 [](const ListRow &r) { return r.key.startsWith("u:"); });
        EXPECT_EQ(ungroupedRows, c.rowsOfUngrouped) << c.what;
    }
    // An id that matches no group gets the label of the whole list. The tooltip still tells the
    // two apart: "g9" reads as a chosen group, "__ALL__" as a view of all groups.
    EXPECT_EQ(filterLabel("g9", sample().groups), "전체");
    EXPECT_EQ(filterTooltip("g9", sample().groups), "선택된 그룹: 전체");
    EXPECT_EQ(filterTooltip("__ALL__", sample().groups), "전체 그룹 보기");
    EXPECT_EQ(filterLabel("g2", sample().groups), "회사");
}

// A row's key names its kind: "h:" a section header, "g:" a group's title, "f:" a friend inside a
// group with both ids, "hint:" the line of an empty open group, "u:" an ungrouped friend. The
// tab's own tests find their cells by these keys.
TEST(FriendListing, RowsOfClosedAndOpenBlocks)
{
    const Listing l = buildListing(sample());
    const auto keys = [](const QList<ListRow> &rows) {
        QStringList out;
        for (const ListRow &r : rows)
            out << r.key;
        return out;
    };
    // At the defaults both sections are open and only the single groups are closed, hence titles
    // without members, but ungrouped friends in full.
    OpenState open; // blocks start closed
    EXPECT_EQ(keys(listRows(l, open)),
              (QStringList { "h:all", "g:g1", "g:g2", "h:ungrouped", "u:u2", "u:u4", "u:u5" }));
    open.groupOpen.insert("g1", true);
    EXPECT_EQ(keys(listRows(l, open)).mid(0, 4), (QStringList { "h:all", "g:g1", "f:g1:u1", "g:g2" }));
    // An open group without members shows its hint.
    ListingInput in = sample();
    // Nobody matches "zzz", so both groups are empty. Only g1 was opened above, so only g1 gets a
    // hint; g2 stays a bare title, and the closed ungrouped section leaves just its header.
    in.search = "zzz";
    open.ungroupedOpen = false;
    EXPECT_EQ(keys(listRows(buildListing(in), open)),
              (QStringList { "h:all", "g:g1", "hint:g1", "g:g2", "h:ungrouped" }));
    // Closing the whole section hides the titles too, although g1 is still marked open. The two
    // levels of open state are kept apart.
    open.groupsOpen = false;
    EXPECT_EQ(keys(listRows(l, open)), (QStringList { "h:all", "h:ungrouped" }));
    EXPECT_EQ(ungroupedTitle(0), "그룹 미지정 (0명)");
    // The unread badge of a row and of its "대화" button.
    EXPECT_EQ(components::badgeText(0), "");
    // 99 is the last count written out; from 100 on the badge stays at "99+".
    EXPECT_EQ(components::badgeText(99), "99");
    EXPECT_EQ(components::badgeText(100), "99+");
    EXPECT_EQ(groupTitle("가족", 3), "📁 가족  (3명)");
}

TEST(FriendListing, DragScrollStep)
{
    // Each case is a pointer position in a box 200 wide and h high, with the scroll step expected
    // there; negative scrolls up. The step grows evenly from 0 at the inner edge of a border band
    // to 10 at the border. With h 600 the band is 64, so y 32 is halfway in and gives -5, and y
    // 568, 32 from the bottom, gives 5. Past the top or bottom the step stays at 10, but left or
    // right of the box it is 0.
    struct Case {
        double x, y, h, step;
    } const cases[] = {
        { 10, 0, 600, -10 }, // band 64: at the top border, full speed up
        { 10, 32, 600, -5 },  { 10, 64, 600, 0 },   { 10, 300, 600, 0 },
        { 10, 568, 600, 5 },  { 10, 600, 600, 10 }, { 10, -40, 600, -10 }, // above the box: full speed
        { 10, 700, 600, 10 }, // below it
        { 10, 0, 90, -10 }, // band 30
        { 10, 15, 90, -5 },   { 10, 30, 90, 0 },    { 10, 0, 2, -10 }, // band 1
        { 10, 0.5, 2, -5 },   { -1, 0, 600, 0 }, // left of the box
        { 201, 0, 600, 0 }, // right of it
    };
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(dragScrollStep(QPointF(c.x, c.y), QSizeF(200, c.h)), c.step)
            << c.x << "," << c.y << " in " << c.h;
}

TEST(FriendListing, NoteReceivers)
{
    ListingInput in = sample();
    // u7 has a nickname of blanks only, unlike u5, which has none. It is put into g1, since only
    // grouped friends are taken for this audience.
    in.users << std::pair<QString, QVariantMap> { "u7", user("  ") };
    in.groupMap.insert("u7", QString("g1"));
    const Listing l = buildListing(in);
    // All groups: every grouped listed friend, a group that is gone too; blank names are "알수없음".
    const NoteAudience all = allGroupsAudience(l);
    EXPECT_EQ(all.ids, (QStringList { "u7", "u3", "u1", "u6" }));
    EXPECT_EQ(all.names, (QStringList { "알수없음", "amy", "dan", "eve" }));
    // The window's arguments pack the receivers into two strings: the names joined by a comma and
    // a blank, and in uid the sender, "|||" and the ids joined by bare commas.
    const NoteWindowArgs args = noteWindowArgs("me", all);
    EXPECT_EQ(args.myUid, "me");
    EXPECT_EQ(args.nickname, "알수없음, amy, dan, eve");
    EXPECT_EQ(args.uid, "me|||u7,u3,u1,u6");

    // Ungrouped: me and empty ids skipped, names trimmed, a repeated id in its first place with the later
    // name.
    Listing ungrouped;
    // Built by hand because buildListing leaves me out, and this case needs me, an empty id and a
    // repeated id among the ungrouped. Walking the five: "a" takes the first place, me and "" are
    // skipped, "b" has no name and becomes "알수없음", and the second "a" only replaces the first
    // one's name. That leaves a, b with "또 에이", "알수없음".
    ungrouped.listed = { Friend { "a", " 에이 ", {}, {}, false }, Friend { "me", "나", {}, {}, false },
                         Friend { "", "빈", {}, {}, false }, Friend { "b", "", {}, {}, false },
                         Friend { "a", "또 에이", {}, {}, false } };
    ungrouped.ungrouped = { 0, 1, 2, 3, 4 };
    const NoteAudience u = ungroupedAudience(ungrouped, "me");
    EXPECT_EQ(u.ids, (QStringList { "a", "b" }));
    EXPECT_EQ(u.names, (QStringList { "또 에이", "알수없음" }));

    // One group: by the members read; a member whose account is gone is left out, no nickname is "".
    data::UserProfile a;
    // Ids and profiles are matched by position, so the nullopt in the middle belongs to "gone". It
    // must drop out of both lists, or "u2" would be paired with the wrong name.
    a.nickname = "A";
    data::UserProfile noName;
    const NoteAudience g = groupAudience({ "u1", "gone", "u2" }, { a, std::nullopt, noName });
    EXPECT_EQ(g.ids, (QStringList { "u1", "u2" }));
    EXPECT_EQ(g.names, (QStringList { "A", "" }));
    // The empty name keeps its slot in the joined text, hence the trailing comma and blank.
    EXPECT_EQ(noteWindowArgs("me", g).nickname, "A, ");
}

// ---- The create-group dialog ----

// Answers that the test gives out in the order it likes.
struct Gate : QObject {
    Q_OBJECT
public:
    // Names in the order they were asked, written before the wait begins. Tests poll its size to
    // learn that a check is under way.
    QStringList asked;
    // Answers are kept after use, so asking again for an answered name returns without waiting.
    QHash<QString, bool> answers;
    // Carries no name: a waiter that wakes looks in `answers` for its own, and waits on if it
    // isn't there.
    Q_SIGNAL void answered();
    void answer(const QString &name, bool duplicate)
    {
        // Stored before the signal, since a waiter woken by it has to find the answer already
        // there.
        answers.insert(name, duplicate);
        Q_EMIT answered();
    }
};

// Stands in for a slow server call: it notes the question, then suspends until the test answers
// that very name. The name is taken by value so that it lives in the coroutine across the wait;
// the gate is a bare pointer and must outlive the call.
QCoro::Task<bool> gated(Gate *gate, QString name)
{
    gate->asked << name;
    // A loop and not a single wait, because an answer to another name wakes this one too. In the
    // test below "친구" is answered while "가족" still waits.
    while (!gate->answers.contains(name))
        co_await qCoro(gate, &Gate::answered);
    co_return gate->answers.value(name);
}

// Two checks are in flight at once and are answered in reverse order. The field must keep the
// outcome for the text it holds now.
TEST(CreateGroupDialogTest, AnOlderAnswerNeverOverwritesTheNewerOne)
{
    Gate gate;
    // The dialog takes its duplicate check and its creation as functions, so no server is needed.
    // The gate is declared first and so is destroyed after the dialog that uses it.
    CreateGroupDialog dialog([&gate](QString n) { return gated(&gate, std::move(n)); },
                             [](QString) -> QCoro::Task<data::FavoriteFriendService::CreateResult> {
                                 co_return data::FavoriteFriendService::CreateResult::Created;
                             });
    dialog.show();
    dialog.field()->setText("가족");
    // The first check must really have started before the text changes; otherwise there would be
    // no older answer to arrive late.
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate.asked.size() == 1; }));
    EXPECT_EQ(dialog.status()->text(), "중복 확인 중...");
    dialog.field()->setText("친구");
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate.asked.size() == 2; }));
    // Set up before the answer is given, so that no emission is missed.
    QSignalSpy checked(dialog.field(), &components::FormField::checked);
    gate.answer("친구", false);
    ASSERT_TRUE(checked.wait());
    EXPECT_EQ(dialog.field()->error(), std::nullopt);
    // The slow answer for the text typed before says "duplicate": dropped.
    gate.answer("가족", true);
    // wait() only notices emissions that come while it runs, so one that already came is looked
    // for by count first. The second signal also shows that the late answer was handled, without
    // which the checks below would pass for want of an answer.
    ASSERT_TRUE(checked.count() >= 2 || checked.wait());
    EXPECT_EQ(dialog.field()->error(), std::nullopt);
    EXPECT_EQ(dialog.status()->text(), "");
    // The accepted text is still the newer one, not "가족" and not cleared.
    EXPECT_EQ(dialog.field()->acceptedText(), std::optional<QString>("친구"));
}

TEST(CreateGroupDialogTest, ADoubleClickCreatesOneGroup)
{
    Gate gate;
    int creations = 0;
    CreateGroupDialog dialog(
        [](QString) -> QCoro::Task<bool> { co_return false; },
        [&](QString text) -> QCoro::Task<data::FavoriteFriendService::CreateResult> {
            // Counted before anything suspends, so the test can read the number right after a
            // click.
            ++creations;
            // The inner coroutine takes the gate and the text as parameters, which are copied into
            // its frame. Captures would live in the lambda object, a temporary that is gone once
            // this statement ends, while the coroutine is still waiting. The outer lambda may
            // capture because it doesn't suspend itself.
            return [](Gate *g, QString t) -> QCoro::Task<data::FavoriteFriendService::CreateResult> {
                co_await gated(g, t);
                co_return data::FavoriteFriendService::CreateResult::Duplicate;
            }(&gate, text);
        });
    dialog.show();
    dialog.field()->setText("가족");
    QSignalSpy finished(&dialog, &CreateGroupDialog::createFinished);
    dialog.createButton()->click();
    // The first creation is still held at the gate here, so the second click falls into a running
    // attempt and must start nothing.
    dialog.createButton()->click();
    EXPECT_EQ(creations, 1);
    // Only releases the wait: the value is thrown away, and the creation reports Duplicate
    // whatever it is.
    gate.answer("가족", false);
    ASSERT_TRUE(finished.wait());
    EXPECT_EQ(dialog.field()->error(), std::optional<QString>("이미 같은 이름의 그룹이 있습니다."));
    // Once it ended, "생성" works again.
    dialog.createButton()->click();
    // "가족" has been answered by now, so this attempt passes the gate without another answer.
    EXPECT_EQ(creations, 2);
}

// The clock is 1000 in each case. Entries at or before it don't count, and the earliest of the
// others is the moment at which the friend's online state may change by itself.
TEST(FriendPresence, TheNextExpiryOfAMobilePresence)
{
    const auto device = [](QVariant expires) { return QVariantMap { { "expiresAtMs", expires } }; };
    // In the third case 10 has run out, which leaves 5000 and 2500, so 2500 is next. In the
    // fourth, 1500.25 becomes 1501, since at 1500 the entry would still have a quarter of a
    // millisecond to run. The text "3000" is not read as a number.
    const struct {
        const char *what;
        QVariantMap record;
        std::optional<qint64> next;
    } cases[] = {
        { "no mobile presence", { { "isOnline", true } }, std::nullopt },
        { "an entry that ran out",
          { { "mobilePresence", QVariantMap { { "d1", device(qint64(900)) } } } },
          std::nullopt },
        { "the earliest pending entry",
          { { "mobilePresence",
              QVariantMap { { "d1", device(qint64(5000)) },
                            { "d2", device(qint64(2500)) },
                            { "d3", device(qint64(10)) } } } },
          2500 },
        { "a fraction rounds up to its whole millisecond",
          { { "mobilePresence", QVariantMap { { "d1", device(1500.25) } } } },
          1501 },
        { "entries that are no number or no map",
          { { "mobilePresence", QVariantMap { { "d1", device("3000") }, { "d2", 7 } } } },
          std::nullopt },
    };
    for (const auto &c : cases)
        EXPECT_EQ(nextPresenceExpiry(c.record, 1000), c.next) << c.what;
}

TEST(FriendPicturesCache, KeepsAtMostItsBoundDroppingTheLeastRecentlyAsked)
{
    // Room for two pictures and no network object: the three used here are bundled assets, and
    // each is returned by the very call that asks for it.
    FriendPictures pictures(nullptr, 2);
    const QString logo = "assets/logo.png", lock = "assets/lock.png", chat = "assets/chat.png";
    EXPECT_FALSE(pictures.picture(logo).isNull());
    EXPECT_FALSE(pictures.picture(lock).isNull());
    (void)pictures.picture(logo); // asked again: the most recent
    EXPECT_FALSE(pictures.picture(chat).isNull());
    EXPECT_EQ(pictures.size(), 2);
    // No state at all means the cache has forgotten the picture, which is different from Failed.
    // Without the second request for the logo just above, the logo would have been the oldest and
    // gone instead.
    EXPECT_EQ(pictures.stateOf(lock), std::nullopt) << "the least recently asked went";
    EXPECT_EQ(pictures.stateOf(logo), FriendPictures::State::Ready);
    // Asked for again, it comes back.
    EXPECT_FALSE(pictures.picture(lock).isNull());
    EXPECT_EQ(pictures.size(), 2);
}

// ---- The tab against a real cloud server ----

class FriendsTabTest : public ::testing::Test {
protected:
    // Signs one user in on a machine of its own, seeds the data through a second client, then
    // shows the tab in a page stack and waits until it has listed bob and carol. A fatal failure
    // here skips the test body, but TearDown still runs.
    void SetUp() override
    {
        ASSERT_TRUE(cloud.start());
        machine = std::make_unique<Machine>(cloud, folder.path());
        me = cloud.signUp(QStringLiteral("me@example.com"), QStringLiteral("secret1")).uid;
        await(machine->auth->signInWithEmailAndPassword(QStringLiteral("me@example.com"),
                                                        QStringLiteral("secret1")));
        // A separate client with a service token. It writes other users' documents and reads
        // results back without going through the client that the tab uses.
        cloud::FirestoreSettings settings;
        settings.endpoint = QUrl(cloud.server->base());
        settings.projectId = cloud.server->project();
        const QString token = cloud.tokens->mint(QStringLiteral("service"), serviceClaims());
        service = std::make_unique<cloud::Firestore>(settings,
                                                     [token]() -> QCoro::Task<QString> { co_return token; });
        seedUser(me, "나", true);
        seedUser("bob", "Bob", true);
        seedUser("carol", "carol", false);
        // The orders 0 and 1 put 가족 before 회사. The tests below rely on this when they take gB as
        // the second group.
        await(service->doc("users/" + me + "/friendGroups/gA")
                  .set({ { "name", "가족" }, { "order", qint64(0) } }));
        await(service->doc("users/" + me + "/friendGroups/gB")
                  .set({ { "name", "회사" }, { "order", qint64(1) } }));
        // Plays the native side of the channel and notes each call as one line: method, then room
        // id and uid, then title and nickname. A chat window sends no uid or nickname and a note
        // window no room id or title; a missing argument turns into empty text, so one format
        // serves both.
        host.setMethodCallHandler([this](channel::MethodCall call) -> QCoro::Task<channel::MethodResult> {
            calls << call.method + ' ' + call.arguments.toMap().value("roomId").toString()
                    + call.arguments.toMap().value("uid").toString() + ' '
                    + call.arguments.toMap().value("title").toString()
                    + call.arguments.toMap().value("nickname").toString();
            changed();
            co_return channel::MethodResult::success();
        });
        stack = new PageStack;
        tab = new FriendsTab(machine->session());
        stack->push(tab);
        // A real size and a shown window, because the tests work on cells that are laid out and
        // visible.
        stack->resize(460, 760);
        stack->show();
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return tab->isReady() && tab->listing().listed.size() == 2; }, 15000));
    }
    // Deleting the stack deletes the tab with it. The pointer is null when SetUp failed early or
    // when a test has deleted the stack itself, and deleting null does nothing.
    void TearDown() override { delete stack; }

    // createdAt has to be there: a user without it is not listed, and SetUp would wait for its two
    // friends in vain.
    void seedUser(const QString &id, const char *nickname, bool online)
    {
        await(service->doc("users/" + id)
                  .set({ { "nickname", QString::fromUtf8(nickname) },
                         { "isOnline", online },
                         { "createdAt", cloud::FieldValue::serverTimestamp() } }));
    }
    // Asks the server and not the client's cache, so a test sees what was really stored. A missing
    // document gives nullopt, which tests use to show that nothing was written.
    std::optional<QVariantMap> read(const QString &path)
    {
        const cloud::DocumentSnapshot s = await(service->doc(path).get(cloud::Source::Server));
        if (!s.exists())
            return std::nullopt;
        return data::plainMap(s.data());
    }
    // The list makes its cells lazily, so each poll forces a layout and then looks the cell up. If
    // the time runs out, the last look's result is returned, which may be null or a hidden cell.
    QWidget *cell(const QString &key)
    {
        QWidget *c = nullptr;
        (void)QTest::qWaitFor([&] {
            tab->list()->rows()->layoutNow();
            c = tab->list()->cellOf(key);
            return c && c->isVisible();
        });
        return c;
    }
    // Sends the event straight to the widget, synchronously and without moving the real cursor. As
    // Qt defines it, a move has no button of its own and only reports those held, while a press or
    // release names the left one. `buttons` is the state after the event, so callers pass NoButton
    // with a release.
    static void mouse(QWidget *w, QEvent::Type type, QPoint local, Qt::MouseButtons buttons)
    {
        const QPointF global = w->mapToGlobal(QPointF(local));
        QMouseEvent e(type, QPointF(local), QPointF(local), global,
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(w, &e);
    }
    // Presses on `from` and moves to the centre of `to` (a cell), without releasing.
    void dragTo(QWidget *from, QWidget *to)
    {
        // The row that took the press gets the moves as well, as Qt does while a button is held.
        // The target's centre is therefore mapped into the coordinates of `from` and usually lies
        // outside it.
        mouse(from, QEvent::MouseButtonPress, QPoint(120, 30), Qt::LeftButton);
        mouse(from, QEvent::MouseMove, QPoint(120, 60), Qt::LeftButton);
        const QPoint over = from->mapFromGlobal(to->mapToGlobal(to->rect().center()));
        mouse(from, QEvent::MouseMove, over, Qt::LeftButton);
    }
    // Must name the same target as the dragTo before it, as the release has a position of its own.
    void release(QWidget *from, QWidget *to)
    {
        mouse(from, QEvent::MouseButtonRelease, from->mapFromGlobal(to->mapToGlobal(to->rect().center())),
              Qt::NoButton);
    }

    // Members are destroyed in reverse order, so the clients go before the folder and the server
    // they work with. The tab is gone even earlier, in TearDown.
    AccountServer cloud;
    QTemporaryDir folder;
    std::unique_ptr<Machine> machine;
    std::unique_ptr<cloud::Firestore> service;
    QString me;
    // The host end of the channel on which the tab asks for chat and note windows.
    channel::MethodChannel host { QStringLiteral("quillmere/native"), channel::Side::Host };
    QStringList calls;
    PageStack *stack = nullptr;
    FriendsTab *tab = nullptr;
};

} // namespace

TEST_F(FriendsTabTest, DroppingARowOnAGroupMovesTheFriendThereAndElsewhereWritesNothing)
{
    QSignalSpy dropped(tab, &FriendsTab::friendDropped);
    // Elsewhere: the ungrouped header.
    dragTo(cell("u:bob"), cell("h:ungrouped"));
    // Over a header the drag goes on but has no target group, so the release ends it without a
    // drop.
    EXPECT_TRUE(tab->isTrackingDrag());
    EXPECT_EQ(tab->draggedFriend(), "bob");
    EXPECT_EQ(tab->dropTargetGroup(), "");
    release(cell("u:bob"), cell("h:ungrouped"));
    EXPECT_FALSE(tab->isTrackingDrag());
    EXPECT_EQ(dropped.count(), 0);

    // Onto the title of 회사: the move with (bob, me, gB, 회사).
    dragTo(cell("u:bob"), cell("g:gB"));
    EXPECT_EQ(tab->dropTargetGroup(), "gB");
    release(cell("u:bob"), cell("g:gB"));
    EXPECT_FALSE(tab->isTrackingDrag());
    // The drag also gives back its hold on pointer events, not just its tracking state.
    EXPECT_FALSE(tab->hasPointerRoute());
    ASSERT_EQ(dropped.count(), 1);
    // Friend first, then the group, and a single signal for the two drags.
    EXPECT_EQ(dropped.at(0), (QVariantList { "bob", "gB" }));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !tab->listing().groups.isEmpty() && tab->listing().groups.at(1).members.size() == 1; }));
    // The tab's list may change before the server has confirmed the writes, and read() asks the
    // server, so they have to be finished first.
    await(machine->session().waitForPendingWrites());
    // A move is stored in two places, the friend's index entry with the group's id and name, and a
    // member document under the group. Both are checked.
    const auto index = read("users/" + me + "/favoriteFriendIndex/bob");
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(data::textField(*index, "groupId"), "gB");
    EXPECT_EQ(data::textField(*index, "groupName"), "회사");
    EXPECT_TRUE(read("users/" + me + "/friendGroups/gB/members/bob").has_value());
    // The first drop wrote nothing: bob has no membership in any other group.
    EXPECT_FALSE(read("users/" + me + "/friendGroups/gA/members/bob").has_value());
}

// A group's title dragged by its handle below the next group: the orders rewritten for the new sequence.
TEST_F(FriendsTabTest, AGroupDraggedByItsHandleTakesItsNewPlace)
{
    QSignalSpy reordered(tab, &FriendsTab::groupsReordered);
    QWidget *from = cell("g:gA");
    QWidget *to = cell("h:ungrouped");
    // Pressing on the title away from the handle drags nothing.
    mouse(from, QEvent::MouseButtonPress, QPoint(200, 24), Qt::LeftButton);
    mouse(from, QEvent::MouseMove, QPoint(200, 60), Qt::LeftButton);
    EXPECT_FALSE(tab->isTrackingDrag());
    mouse(from, QEvent::MouseButtonRelease, QPoint(200, 60), Qt::NoButton);

    // The handle is at the left end of the title: a press at x 16 can start a drag, one at x 200
    // can't.
    mouse(from, QEvent::MouseButtonPress, QPoint(16, 24), Qt::LeftButton);
    mouse(from, QEvent::MouseMove, QPoint(16, 40), Qt::LeftButton);
    ASSERT_TRUE(tab->isTrackingDrag());
    // A group drag is tracked like a friend's, but names no friend.
    EXPECT_EQ(tab->draggedFriend(), "");
    const QPoint over = from->mapFromGlobal(to->mapToGlobal(to->rect().center()));
    mouse(from, QEvent::MouseMove, over, Qt::LeftButton);
    mouse(from, QEvent::MouseButtonRelease, over, Qt::NoButton);
    ASSERT_EQ(reordered.count(), 1);
    // Old position and insertion slot, with slots counted while the group is still in its place.
    // With two groups, slot 2 is behind the last; once gA is taken out of position 0, it lands at
    // position 1.
    EXPECT_EQ(reordered.at(0), (QVariantList { 0, 2 }));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return tab->listing().groups.size() == 2 && tab->listing().groups.at(0).group.id == "gB"; }));
    await(machine->session().waitForPendingWrites());
    // Both documents change: gB goes from 1 to 0 and gA from 0 to 1.
    EXPECT_EQ(data::integerField(*read("users/" + me + "/friendGroups/gB"), "order"), 0);
    EXPECT_EQ(data::integerField(*read("users/" + me + "/friendGroups/gA"), "order"), 1);
}

TEST_F(FriendsTabTest, AGroupBeingDraggedShowsWhereItWouldLand)
{
    QWidget *first = cell("g:gA");
    QWidget *second = cell("g:gB");
    // Looks at one pixel in the middle column of the painted cell, at the given height. The ranges
    // leave some play around the line's orange instead of asking for an exact colour.
    const auto orangeAt = [](QWidget *w, int y) {
        const QColor c = w->grab().toImage().pixelColor(w->width() / 2, y);
        return c.red() > 230 && c.green() > 120 && c.green() < 170 && c.blue() < 40;
    };
    EXPECT_FALSE(orangeAt(first, 1));
    // The drag starts on the second group's handle, so its own position is 1.
    mouse(second, QEvent::MouseButtonPress, QPoint(16, 24), Qt::LeftButton);
    mouse(second, QEvent::MouseMove, QPoint(16, 40), Qt::LeftButton);
    ASSERT_TRUE(tab->isTrackingDrag());
    // Over its own place: no line.
    EXPECT_EQ(tab->reorderTarget(), 2);
    // Slot 2 lies right behind gB itself, so a drop there would change nothing.
    EXPECT_FALSE(orangeAt(second, second->height() - 2));
    // Over the upper half of the first title: the line above it.
    mouse(second, QEvent::MouseMove, second->mapFromGlobal(first->mapToGlobal(QPoint(100, 8))),
          Qt::LeftButton);
    EXPECT_EQ(tab->reorderTarget(), 0);
    EXPECT_TRUE(orangeAt(first, 1));
    // Taken before the release, while the line is still drawn.
    EXPECT_TRUE(stack->grab().save(QStringLiteral(QT_TESTCASE_BUILDDIR "/friends_tab_reorder.png")));
    mouse(second, QEvent::MouseButtonRelease, second->mapFromGlobal(first->mapToGlobal(QPoint(100, 8))),
          Qt::NoButton);
    // -1 means that no group is being dragged, as 0 is a real slot.
    EXPECT_EQ(tab->reorderTarget(), -1);
    EXPECT_FALSE(orangeAt(first, 1));
}

// A drag can lose its tab in two ways, by being covered and by being destroyed, both without a
// release. Neither may leave the tracking, the floating image or the hold on pointer events
// behind.
TEST_F(FriendsTabTest, LeavingTheTabMidDragStopsTheTracking)
{
    dragTo(cell("u:bob"), cell("g:gA"));
    ASSERT_TRUE(tab->isTrackingDrag());
    ASSERT_NE(tab->findChild<QLabel *>("dragImage"), nullptr);
    stack->push(new QWidget); // another page covers the tab
    EXPECT_FALSE(tab->isTrackingDrag());
    EXPECT_FALSE(tab->hasPointerRoute());
    EXPECT_EQ(tab->draggedFriend(), "");
    // The floating image is destroyed, not just hidden, so it can't pile up over several drags.
    EXPECT_EQ(tab->findChild<QLabel *>("dragImage"), nullptr);
    stack->pop();

    // Disposal mid-drag: the tab goes with its timer, and a later pointer event reaches nobody.
    dragTo(cell("u:bob"), cell("g:gA"));
    ASSERT_TRUE(tab->isTrackingDrag());
    QWidget *from = cell("u:bob");
    // Goes null by itself when the cell is destroyed, so it shows that deleting the stack took the
    // rows along.
    QPointer<QWidget> survivor(from);
    delete stack;
    // TearDown deletes the pointer again, so it has to be null by then.
    stack = nullptr;
    EXPECT_TRUE(survivor.isNull());
    QWidget other;
    other.show();
    // If anything still passed pointer events on to the destroyed tab, these two would run into
    // freed memory.
    mouse(&other, QEvent::MouseMove, QPoint(5, 5), Qt::LeftButton);
    mouse(&other, QEvent::MouseButtonRelease, QPoint(5, 5), Qt::NoButton);
}

TEST_F(FriendsTabTest, TheRowsChatNoteAndProfile)
{
    QWidget *bob = cell("u:bob");
    // A hover: a move without buttons and an enter event, both sent by hand since no real pointer
    // is there.
    mouse(bob, QEvent::MouseMove, QPoint(100, 30), Qt::NoButton);
    QEnterEvent enter(QPointF(100, 30), QPointF(100, 30), bob->mapToGlobal(QPointF(100, 30)));
    QApplication::sendEvent(bob, &enter);
    // The row's actions are revealed gradually; the test clicks only once they are fully out.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->revealOf("u:bob") == 1.0; }, 2000));
    const ListRow row = *std::find_if(tab->rows().cbegin(), tab->rows().cend(),
                                      [](const ListRow &r) { return r.key == "u:bob"; });
    // The places of the buttons come from the tab's own layout for this row and width, so the
    // clicks follow when the layout changes.
    const RowParts parts = tab->partsOf(row, bob->width());

    // "대화": the room is made, then the window asked for with the friend's name as shown.
    mouse(bob, QEvent::MouseButtonPress, parts.chatAction.center(), Qt::LeftButton);
    mouse(bob, QEvent::MouseButtonRelease, parts.chatAction.center(), Qt::NoButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls.size() == 1; }, 10000));
    const QString room = data::generateChatRoomId(me, "bob");
    // The call has no uid and no nickname, so the noted line is just the method, the room's id and
    // the title "Bob".
    EXPECT_EQ(calls.at(0), QStringLiteral("%1 %2 Bob").arg(channel::native::kOpenChatRoomWindow, room));
    // Read right after the window was asked for, without waiting for writes: the room has to be
    // stored by then.
    const auto created = read("privateChats/" + room);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(data::textListField(*created, "users"), (QStringList { me, "bob" }));

    // "쪽지": a note window for bob, the hub not involved.
    mouse(bob, QEvent::MouseButtonPress, parts.noteAction.center(), Qt::LeftButton);
    mouse(bob, QEvent::MouseButtonRelease, parts.noteAction.center(), Qt::NoButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls.size() == 2; }, 10000));
    // The uid argument has the form that noteWindowArgs builds, here with a single receiver.
    EXPECT_EQ(calls.at(1), QStringLiteral("%1 %2|||bob Bob").arg(channel::native::kOpenNoteWindow, me));

    // The unread count of the room shows on the row.
    await(service->doc("privateChats/" + room).update({ { "unreadCountMap." + me, qint64(100) } }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->unreadCountOf("bob") == 100; }));

    // A tap elsewhere on the row opens the profile page.
    mouse(bob, QEvent::MouseButtonPress, QPoint(60, 30), Qt::LeftButton);
    mouse(bob, QEvent::MouseButtonRelease, QPoint(60, 30), Qt::NoButton);
    auto *profile = qobject_cast<ProfilePage *>(stack->top());
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->uid(), "bob");
}

TEST_F(FriendsTabTest, GroupsOpenAndThePicture)
{
    // A user without createdAt is not listed.
    await(service->doc("users/nodate").set({ { "nickname", "날짜없음" } }));
    // For the listing the index entry alone puts carol into gA; no member document is written
    // here.
    await(service->doc("users/" + me + "/favoriteFriendIndex/carol").set({ { "groupId", "gA" } }));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return tab->listing().groups.size() == 2 && tab->listing().groups.at(0).members.size() == 1;
    }));
    // Still bob and carol only.
    EXPECT_EQ(tab->listing().listed.size(), 2);
    // carol's row with her picture.
    RawHttpServer pictures;
    QByteArray png;
    {
        QImage picture(64, 64, QImage::Format_RGB32);
        QPainter p(&picture);
        QLinearGradient g(0, 0, 64, 64);
        g.setColorAt(0, QColor(0xF5, 0xA6, 0x23));
        g.setColorAt(1, QColor(0x8E, 0x44, 0xAD));
        p.fillRect(picture.rect(), g);
        // The painter must be finished before the image is saved.
        p.end();
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(picture.save(&buffer, "PNG"));
    }
    pictures.route("/carol.png", [png](QTcpSocket *s) { RawHttpServer::answer(s, 200, "image/png", png); });
    await(service->doc("users/carol").update({ { "profileImageUrl", pictures.url("/carol.png") } }));
    tab->setGroupOpen("gA", true);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Painting the row is what asks for its picture, so each poll paints it into a
            // throwaway image.
            if (QWidget *c = cell("f:gA:carol"))
                (void)c->grab();
            return tab->pictures()->stateOf(pictures.url("/carol.png")) == FriendPictures::State::Ready;
        },
        10000));
    // The hovered row, as the pointer leaves it over bob.
    QWidget *bob = cell("u:bob");
    QEnterEvent enter(QPointF(100, 30), QPointF(100, 30), bob->mapToGlobal(QPointF(100, 30)));
    QApplication::sendEvent(bob, &enter);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->revealOf("u:bob") == 1.0; }, 2000));
    const QString path = QStringLiteral(QT_TESTCASE_BUILDDIR "/friends_tab.png");
    ASSERT_TRUE(stack->grab().save(path));
    EXPECT_TRUE(QFile::exists(path));
}

TEST_F(FriendsTabTest, AMobilePresenceThatRunsOutMovesItsFriendWithoutASnapshot)
{
    // Carol was seeded as offline, so only this entry can make her online, and only for a second
    // and a half. The first wait below has to catch her within that time.
    const qint64 expires = QDateTime::currentMSecsSinceEpoch() + 1500;
    await(service->doc("users/carol").update({ { "mobilePresence.phone.expiresAtMs", expires } }));
    // False also when carol isn't listed.
    const auto carolOnline = [&] {
        for (const Friend &f : tab->listing().listed)
            if (f.id == "carol")
                return f.online;
        return false;
    };
    ASSERT_TRUE(QTest::qWaitFor(carolOnline, 10000));
    // No write follows: the tab's own timer takes her offline once the entry has run out.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !carolOnline(); }, 10000));
    // The time is taken after she was seen offline. Had she been dropped too early, it could still
    // be before the expiry.
    EXPECT_GE(QDateTime::currentMSecsSinceEpoch(), expires);
}

TEST_F(FriendsTabTest, RowsShowTheFriendsPicturesFetchedOncePerAddress)
{
    RawHttpServer pictures;
    QByteArray png;
    {
        QImage red(40, 30, QImage::Format_RGB32);
        red.fill(Qt::red);
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(red.save(&buffer, "PNG"));
    }
    pictures.route("/red.png", [png](QTcpSocket *s) { RawHttpServer::answer(s, 200, "image/png", png); });
    // The status and type claim a picture, so the failure can only come from decoding the body.
    pictures.route("/junk.png",
                   [](QTcpSocket *s) { RawHttpServer::answer(s, 200, "image/png", "not a png"); });
    const QString red = pictures.url("/red.png");
    struct Case {
        const char *id;
        QString reference;
        // Expected for both the painted pixel and the cache: true means red and Ready, false the
        // icon and Failed.
        bool painted; // the picture fills the circle; otherwise the person icon
    } const cases[] = {
        { "bob", red, true },
        { "dave", red, true }, // the same address: no second fetch
        { "carol", pictures.url("/missing.png"), false }, // 404
        { "erin", pictures.url("/junk.png"), false }, // not a picture
        { "fred", QStringLiteral("file:///etc/passwd"), false }, // neither http(s) nor an asset
    };
    seedUser("dave", "dave", false);
    seedUser("erin", "erin", false);
    seedUser("fred", "fred", false);
    for (const Case &c : cases)
        await(service->doc(QStringLiteral("users/") + c.id).update({ { "profileImageUrl", c.reference } }));
    // Five friends with addresses, before any row is painted for the counts below.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto &listed = tab->listing().listed;
        return listed.size() == 5 && std::all_of(listed.cbegin(), listed.cend(), [](const Friend &f) {
                   return !f.profileImageUrl.isEmpty();
               });
    }));
    FriendPictures *cache = tab->pictures();
    // No state means the picture wasn't asked for yet and Loading that it is on its way. Both
    // Ready and Failed count as settled.
    const auto settled = [&] {
        for (const Case &c : cases) {
            const auto state = cache->stateOf(c.reference);
            if (!state || *state == FriendPictures::State::Loading)
                return false;
        }
        return true;
    };
    // The rows on screen ask for their pictures as they paint.
    for (const Case &c : cases) {
        QWidget *row = cell(QStringLiteral("u:") + c.id);
        ASSERT_NE(row, nullptr) << c.id;
        (void)row->grab();
    }
    ASSERT_TRUE(QTest::qWaitFor(settled, 10000));
    for (const Case &c : cases) {
        QWidget *row = cell(QStringLiteral("u:") + c.id);
        ASSERT_NE(row, nullptr) << c.id;
        // Painted anew, because the earlier images may have been taken before the pictures
        // arrived.
        const QImage shot = row->grab().toImage();
        // The circle's centre: red under a picture, the icon's light blue or white otherwise.
        const QColor centre = shot.pixelColor(14 + 22, row->height() / 2 + 10);
        EXPECT_EQ(centre.red() > 200 && centre.green() < 60 && centre.blue() < 60, c.painted)
            << c.id << ' ' << qPrintable(centre.name());
        EXPECT_EQ(*cache->stateOf(c.reference),
                  c.painted ? FriendPictures::State::Ready : FriendPictures::State::Failed)
            << c.id;
    }
    // Rebuilds and repaints fetch nothing again.
    tab->searchField()->setText("d");
    // "d" matches only dave and fred, so the rows of bob, carol and erin go and come back, and the
    // paints that follow meet the finished cache entries.
    tab->searchField()->setText("");
    for (const Case &c : cases)
        (void)cell(QStringLiteral("u:") + c.id)->grab();
    // A new address afterwards: once it is fetched, any second fetch asked before it has arrived too.
    const QString late = pictures.url("/late.png");
    await(service->doc("users/fred").update({ { "profileImageUrl", late } }));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            (void)cell("u:fred")->grab();
            // The row is painted on each poll, also while the fetch is running, and that must not
            // start a second one.
            const auto state = cache->stateOf(late);
            return state && *state != FriendPictures::State::Loading;
        },
        10000));
    EXPECT_EQ(pictures.hits("/late.png"), 1);
    // bob and dave share this address, and both rows were painted several times.
    EXPECT_EQ(pictures.hits("/red.png"), 1);
    // A failure is remembered too: the repaints don't try the address again.
    EXPECT_EQ(pictures.hits("/missing.png"), 1);
    EXPECT_EQ(pictures.hits("/junk.png"), 1);
}

TEST_F(FriendsTabTest, TooltipsWaitTheirOwnDelays)
{
    // The filter: armed as the pointer enters, shown after 300 ms, gone as it leaves.
    QToolButton *filter = tab->filterButton();
    ASSERT_TRUE(QTest::qWaitFor([&] { return filter->isVisible(); }));
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), filter->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(filter, &enter);
    // The text is set as soon as the pointer enters, well before anything shows, so the wait
    // itself can be checked.
    EXPECT_EQ(tab->pendingTooltip(), "전체 그룹 보기");
    EXPECT_EQ(tab->pendingTooltipDelay(), FriendsTab::kFilterTipMs);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return QToolTip::isVisible() && QToolTip::text() == "전체 그룹 보기"; }));
    QEvent leave(QEvent::Leave);
    // Leaving clears the waiting text and also takes down the tooltip already on screen.
    QApplication::sendEvent(filter, &leave);
    EXPECT_EQ(tab->pendingTooltip(), "");
    EXPECT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }));

    // A group's handle: 400 ms; moving off the handle drops the wait.
    QWidget *title = cell("g:gA");
    // The same spot that starts a group drag when pressed; without a button it only arms the tip.
    mouse(title, QEvent::MouseMove, QPoint(16, 24), Qt::NoButton);
    EXPECT_EQ(tab->pendingTooltip(), "드래그해서 그룹 순서를 바꿀 수 있어요");
    EXPECT_EQ(tab->pendingTooltipDelay(), FriendsTab::kHandleTipMs);
    mouse(title, QEvent::MouseMove, QPoint(200, 24), Qt::NoButton);
    EXPECT_EQ(tab->pendingTooltip(), "");
    // Back on the handle the wait begins anew, and this time it runs out.
    mouse(title, QEvent::MouseMove, QPoint(16, 24), Qt::NoButton);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return QToolTip::isVisible() && QToolTip::text() == "드래그해서 그룹 순서를 바꿀 수 있어요";
    }));
}

TEST_F(FriendsTabTest, TheFilterMenuListsEveryGroupAndAChoiceFiltersTheTab)
{
    QToolButton *filter = tab->filterButton();
    ASSERT_TRUE(QTest::qWaitFor([&] { return filter->isVisible(); }));
    filter->click();
    GroupFilterMenu *menu = tab->filterMenu();
    ASSERT_NE(menu, nullptr);
    QStringList entries;
    // Each entry is noted as value and label. The value is what the filter stores, with "__ALL__"
    // for no filter; the groups follow in their own order.
    for (const GroupFilterMenu::Entry &e : menu->entries())
        entries << e.value + '=' + e.label;
    EXPECT_EQ(entries, (QStringList { "__ALL__=전체", "gA=가족", "gB=회사" }));
    ASSERT_EQ(menu->rows().size(), 3);
    EXPECT_EQ(menu->rows().at(2)->text(), "회사");
    menu->rows().at(2)->click();
    EXPECT_EQ(tab->selectedGroup(), "gB");
    EXPECT_EQ(filter->text(), "회사");
    // The menu goes away some time after the click, so this is polled. `menu` must not be used
    // from here on; the second opening asks the tab for the menu again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->filterMenu() == nullptr; }, 2000)) << "a choice closes it";
    // Opened again, "전체" shows everyone.
    filter->click();
    ASSERT_NE(tab->filterMenu(), nullptr);
    tab->filterMenu()->rows().at(0)->click();
    EXPECT_EQ(tab->selectedGroup(), "__ALL__");
    EXPECT_EQ(filter->text(), "전체");
}

// Doesn't use the fixture, which signs a user in. The machine here has a server but no session
// user, so the uid is empty and there is nothing to list.
TEST(FriendsTabSignedOut, ShowsNothing)
{
    AccountServer cloud;
    ASSERT_TRUE(cloud.start());
    QTemporaryDir folder;
    Machine machine(cloud, folder.path());
    // Declared after the machine, so the tab is destroyed before the session it works on.
    FriendsTab tab(machine.session());
    tab.show();
    EXPECT_EQ(tab.myUid(), "");
    // Asks whether the list would show within the tab, so the answer depends on the list being
    // hidden there and not on the window.
    EXPECT_FALSE(tab.list()->isVisibleTo(&tab));
    EXPECT_TRUE(tab.rows().isEmpty());
}

#include "friends_tab_test.moc"
