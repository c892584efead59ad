// The composer's receiver selector: how it groups the users, and, against a recording stand-in of the hub,
// its paging, its selection and what confirming does to the receivers. Screenshots under test-shots/.
#include "app/components/floating_notice.h"
#include "app/components/lazy_row_list.h"
#include "app/components/row_list.h"
#include "app/components/theme.h"
#include "app/features/notes/compose/note_compose_page.h"
#include "app/features/notes/compose/note_receiver_selector.h"
#include "app/services/hub/hub_client.h"
#include "app/services/hub/hub_key.h"

#include "tests/app/notes/recording_hub.h"

#include <QDir>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::app;
using namespace quillmere::app::notes;
using quillmere::testing::RecordingHub;

namespace {

// Checks how pages of users are read and grouped into titled blocks, then drives the selector on a
// composer page connected to a local recording hub. The Composer helper joins hub, client, page
// and a fake editor: a click on the add button makes the client send a request, the test pushes a
// reply through the hub, and the list, selection and receiver chips are read back. A reply has to
// follow a request that is still awaited, because its arrival is recognised by the end of the
// loading state. The hub must outlive the Composer, which holds it by reference.
const QString T = QStringLiteral("type");
constexpr int kWaitMs = 5000;

// mkpath also succeeds when the directory is already there, so callers can use the path at once.
QString shotsDir()
{
    const QString dir = QStringLiteral(QUILLMERE_TEST_SHOTS);
    QDir().mkpath(dir);
    return dir;
}

// An invalid QVariant leaves its key out altogether, which is how the tests build entries without
// a name or group. The uid is inserted even when empty, so that case can be tested as well.
QVariantMap person(const QString &uid, const QVariant &nickname, const QVariant &groupId,
                   const QVariant &groupName = {}, const QString &picture = {})
{
    QVariantMap m { { QStringLiteral("uid"), uid } };
    if (nickname.isValid())
        m.insert(QStringLiteral("nickname"), nickname);
    if (groupId.isValid())
        m.insert(QStringLiteral("groupId"), groupId);
    if (groupName.isValid())
        m.insert(QStringLiteral("groupName"), groupName);
    if (!picture.isEmpty())
        m.insert(QStringLiteral("profileImageUrl"), picture);
    return m;
}

// `count` users u00, u01, ... in the groups "친구" (even) and "회사" (odd).
QVariantList people(int count, int from = 0)
{
    QVariantList out;
    // The uid is padded to two digits but the nickname is not: people(4, 30) gives u30 to u33, and
    // user 2 is u02 with the name "사용자 2".
    for (int i = from; i < from + count; ++i) {
        const bool even = i % 2 == 0;
        out << person(QStringLiteral("u%1").arg(i, 2, 10, QChar(u'0')), QStringLiteral("사용자 %1").arg(i),
                      even ? QStringLiteral("g1") : QStringLiteral("g2"),
                      even ? QStringLiteral("친구") : QStringLiteral("회사"));
    }
    return out;
}

// Turns the grouping into one comparable string, with blocks parted by | and uids by commas, as in
// "친구:a,c|회사:d". A block's members are indexes into the same friends list, so that list must be
// the one that was grouped.
QString blocksText(const QList<SelectorFriend> &friends)
{
    QStringList out;
    for (const FriendBlock &block : groupFriends(friends)) {
        QStringList uids;
        for (int i : block.members)
            uids << friends.at(i).uid;
        out << block.title + u':' + uids.join(u',');
    }
    return out.join(u'|');
}

// ---- reading and grouping the pages ----

TEST(SelectorGrouping, BlocksByTitleInOrderOfFirstOccurrence)
{
    struct Case {
        const char *label;
        QVariantList entries;
        QString blocks;
    };
    // The group id decides before the name does: with the id "ungrouped" or none, a groupName such
    // as "친구" is ignored. With a real id the title alone forms the block, so g1 and g2, both "친구",
    // put a and c together.
    const QList<Case> cases {
        { "ungrouped users under 미등록 유저",
          { person("a", "가", "ungrouped", "그룹 미지정"), person("b", "나", "g1", "친구") },
          "미등록 유저:a|친구:b" },
        { "a missing group id counts as ungrouped", { person("a", "가", {}, "친구") }, "미등록 유저:a" },
        { "a group without its name under 그룹", { person("a", "가", "g7") }, "그룹:a" },
        { "two groups of one name form one block",
          { person("a", "가", "g1", "친구"), person("b", "나", "ungrouped"), person("c", "다", "g2", "친구"),
            person("d", "라", "g3", "회사") },
          "친구:a,c|미등록 유저:b|회사:d" },
        { "a user twice in a block is listed once",
          { person("a", "가", "g1", "친구"), person("a", "가", "g2", "친구"),
            person("b", "나", "g1", "친구") },
          "친구:a,b" },
        { "entries without a uid are left out", { person("", "가", "g1", "친구"), QVariant(42) }, "" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The entries pass through the page reader first, so its dropping of unusable ones, here
        // an empty uid and a bare 42, is tested along with the grouping.
        const FriendsPage page = friendsPageFrom({ { QStringLiteral("friends"), c.entries } });
        EXPECT_EQ(blocksText(page.friends), c.blocks);
    }
}

TEST(SelectorGrouping, PagesAreReadLeniently)
{
    struct Case {
        const char *label;
        QVariantMap frame;
        int count;
        std::optional<QString> cursor;
        bool hasMore;
    };
    const QVariantList two { person("a", {}, {}), person("b", "나", "g1", "친구") };
    // The fields are read independently of each other: a friends value of "a" yields no users, yet
    // hasMore beside it is still taken as true. Only a real boolean counts as the flag, while the
    // cursor 42 is accepted as "42".
    const QList<Case> cases {
        { "no friends, no flag: an empty last page", {}, 0, std::nullopt, false },
        { "a cursor and more to come",
          { { "friends", two }, { "lastDocId", "b" }, { "hasMore", true } },
          2,
          QStringLiteral("b"),
          true },
        { "a null cursor stays null",
          { { "friends", two }, { "lastDocId", QVariant::fromValue(nullptr) }, { "hasMore", false } },
          2,
          std::nullopt,
          false },
        { "a numeric cursor becomes text, a text flag is no flag",
          { { "friends", two }, { "lastDocId", 42 }, { "hasMore", "true" } },
          2,
          QStringLiteral("42"),
          false },
        { "friends that is not a list", { { "friends", "a" }, { "hasMore", true } }, 0, std::nullopt, true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const FriendsPage page = friendsPageFrom(c.frame);
        EXPECT_EQ(page.friends.size(), c.count);
        // The comparison is between optionals, so a null cursor must come out as no value; an
        // empty string would not match.
        EXPECT_EQ(page.lastDocId, c.cursor);
        EXPECT_EQ(page.hasMore, c.hasMore);
    }
    const FriendsPage page = friendsPageFrom({ { "friends", two } });
    ASSERT_EQ(page.friends.size(), 2);
    // The reader fills in a display name but remembers that none was sent. Confirming such a user
    // gives the chip "알 수 없음", not "익명", as a later test shows.
    EXPECT_EQ(page.friends.at(0).nickname, QStringLiteral("익명"));
    EXPECT_FALSE(page.friends.at(0).hasNickname);
    EXPECT_EQ(page.friends.at(0).groupId, QStringLiteral("ungrouped"));
}

// ---- the selector on the composer ----

// The editor as the page sees it, counting how often it is given the focus back.
class FakeEditor : public NoteEditor {
public:
    FakeEditor()
        : m_view(new QWidget)
    {
    }
    QWidget *view() const override { return m_view; }
    // Ready from the start, so the composer can be tested without waiting for a browser.
    bool isReady() const override { return true; }
    bool isFailed() const override { return false; }
    QCoro::Task<QString> plainText() override { co_return QString(); }
    QCoro::Task<QString> html() override { co_return QString(); }
    void setHtml(const QString &) override { }
    // Both ways of giving the focus back raise the same counter, so the tests check that it
    // happened, not by which call.
    void forceFocus() override { ++refocused; }
    void refocus() override { ++refocused; }

    int refocused = 0;

private:
    // A QPointer, since the widget may be deleted by the parent it is placed in; the pointer then
    // turns null instead of dangling.
    QPointer<QWidget> m_view;
};

// A shown composer page with a client connected to the test's hub, plus helpers that act as the
// user and as the hub. When the constructor returns, the page has announced itself, so a test can
// open the selector right away.
struct Composer {
    Composer(RecordingHub &hub, std::optional<QStringList> uids = std::nullopt,
             std::optional<QStringList> names = std::nullopt, NoteComposeTimings timings = {})
        : hub(hub)
        , client(QStringLiteral("me"), QStringLiteral("note"))
    {
        // Port and delays are set before the page receives the client, so they are in force when
        // it first uses it.
        client.setHubPort(hub.server.serverPort());
        hub::HubClient::Timings fast;
        fast.firstMembersMs = 0;
        fast.moreMembersMs[0] = 0;
        fast.moreMembersMs[1] = 0;
        client.setTimings(fast);
        NoteComposeServices services;
        services.client = &client;
        services.timings = timings;
        page = std::make_unique<NoteComposePage>(QStringLiteral("me"), uids, names, services);
        editor = new FakeEditor;
        page->setEditor(editor);
        page->resize(700, 550);
        page->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(page.get()));
        // The recorded frame proves that the client has reached the hub, so replies pushed later
        // have a connection to travel on.
        EXPECT_TRUE(quillmere::testing::waitFor([&] { return !hub.timesOf("note_ready").isEmpty(); }));
    }
    ~Composer()
    {
        // The page works with a plain pointer to the client, so it goes first. dispose() is a
        // coroutine and is waited for while the client still exists.
        page.reset();
        QCoro::waitFor(client.dispose());
    }

    NoteReceiverSelector *selector() const { return page->receiverSelector(); }
    QPushButton *addButton() const
    {
        return page->findChild<QPushButton *>(QStringLiteral("NoteAddReceiver"));
    }
    // Tells the state of the body by the object name of the stacked page in front:
    // NoteSelectorLoading, NoteSelectorList or NoteSelectorEmpty.
    QString bodyShown() const
    {
        return selector()
            ->findChild<QStackedWidget *>(QStringLiteral("NoteSelectorBody"))
            ->currentWidget()
            ->objectName();
    }
    QList<QVariantMap> requests() const { return hub.framesOf(QStringLiteral("request_friends")); }
    // Opens the selector and waits for its first request.
    void open()
    {
        // The hub keeps the requests of earlier openings, so only a count above this one shows
        // that the click led to a new request.
        const qsizetype before = requests().size();
        addButton()->click();
        // A failed ASSERT leaves only this helper, not the test that called it; it also requires
        // the helper to return void.
        ASSERT_TRUE(quillmere::testing::waitFor([&] { return requests().size() > before; }));
    }
    void answer(const QVariantList &friends, const QVariant &lastDocId, bool hasMore)
    {
        hub.push({ { T, QStringLiteral("friends_list") },
                   { QStringLiteral("friends"), friends },
                   { QStringLiteral("lastDocId"), lastDocId },
                   { QStringLiteral("hasMore"), hasMore },
                   { QStringLiteral("groups"), QVariantList {} } });
        // Works only while a request is awaited. If the selector were not loading, the condition
        // would hold at once and the test would go on before the frame had arrived.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !selector()->isLoading(); }, kWaitMs));
    }
    QWidget *cell(const QString &key) const
    {
        // The list is lazy, so a row out of view may have no widget yet. It is scrolled to the
        // middle and laid out at once; the result is still null when no such row is shown, for
        // instance in a closed group.
        if (!selector()->list()->cellOf(key))
            selector()->list()->scrollToKey(key, 0.5);
        selector()->list()->rows()->layoutNow();
        return selector()->list()->cellOf(key);
    }
    // The position is in the cell's own coordinates; without one the click lands in the centre.
    void click(const QString &key, std::optional<QPoint> at = std::nullopt)
    {
        QWidget *c = cell(key);
        ASSERT_NE(c, nullptr) << key.toStdString();
        QTest::mouseClick(c, Qt::LeftButton, {}, at.value_or(c->rect().center()));
    }
    void clickFriend(const QString &title, const QString &uid)
    {
        // The key holds the title besides the uid, because one user can be listed in several
        // blocks with a row in each.
        click(NoteReceiverSelector::friendKey(title, uid));
    }
    void clickToggle(const QString &title)
    {
        QWidget *c = cell(NoteReceiverSelector::headerKey(title));
        ASSERT_NE(c, nullptr);
        // The rectangle depends on whether the whole group is selected, so that state is asked for
        // right before the click.
        const QRect toggle
            = NoteReceiverSelector::headerToggleRect(c->rect(), selector()->isGroupAllSelected(title));
        QTest::mouseClick(c, Qt::LeftButton, {}, toggle.center());
    }
    void scrollToEnd()
    {
        components::LazyRowList *rows = selector()->list()->rows();
        // Aligns the last row with the bottom edge. The layout is forced so that nearness to the
        // end is noticed without waiting for a paint.
        rows->jumpTo(rows->rowCount() - 1, 1.0);
        rows->layoutNow();
    }
    // Joins the receivers in their order as uid=name pairs, for example "x=엑스;a=에이".
    QString chips() const
    {
        QStringList out;
        for (const NoteReceiver &r : page->receivers())
            out << r.uid + u'=' + r.name;
        return out.join(u';');
    }

    // Members are destroyed in reverse, so page would go before client even without the explicit
    // reset in the destructor.
    RecordingHub &hub;
    hub::HubClient client;
    std::unique_ptr<NoteComposePage> page;
    FakeEditor *editor = nullptr;
};

class ReceiverSelector : public ::testing::Test {
protected:
    // Runs before the test body creates its hub and client, so both find the key in the
    // environment.
    void SetUp() override { qputenv(hub::kHubKeyEnv, "k3y"); }
};

TEST_F(ReceiverSelector, PagesAreAskedFor150msAfterOpeningAndNearTheListsEndUntilNoMoreCome)
{
    RecordingHub hub;
    Composer c(hub);
    // Taken before the click, so the measured span contains the whole delay. The button is clicked
    // directly because open() would return only after the request, too late to see the waiting
    // state.
    const qint64 opened = hub.clock.elapsed();
    c.addButton()->click();
    EXPECT_TRUE(c.selector()->isVisible());
    EXPECT_EQ(c.bodyShown(), QStringLiteral("NoteSelectorLoading"));
    // While the first page is awaited, the button does nothing.
    c.addButton()->click();
    ASSERT_TRUE(quillmere::testing::waitFor([&] { return !c.requests().isEmpty(); }));
    const QVariantMap first = c.requests().first();
    // One millisecond below the 150, since the readings are whole milliseconds and may cut off a
    // fraction.
    EXPECT_GE(hub.timesOf("request_friends").first() - opened, 149);
    EXPECT_EQ(first.value("uid").toString(), QStringLiteral("me"));
    EXPECT_EQ(first.value("limit").toInt(), 30);
    EXPECT_FALSE(first.contains("lastDocId"));

    c.answer(people(30), QStringLiteral("u29"), true);
    EXPECT_EQ(c.bodyShown(), QStringLiteral("NoteSelectorList"));
    EXPECT_EQ(c.selector()->blocks().size(), 2);

    // Near the end: one further request with the last page's cursor, the spinner in the list's place.
    c.scrollToEnd();
    ASSERT_TRUE(quillmere::testing::waitFor([&] { return c.requests().size() == 2; }));
    EXPECT_EQ(c.requests().at(1).value("lastDocId").toString(), QStringLiteral("u29"));
    EXPECT_EQ(c.requests().at(1).value("limit").toInt(), 30);
    EXPECT_EQ(c.bodyShown(), QStringLiteral("NoteSelectorLoading"));
    // Leaves the end and returns while the second page is still awaited. This must not ask again,
    // which the count of three requests further down confirms.
    c.selector()->list()->rows()->scrollBy(-40);
    c.scrollToEnd();
    QCoreApplication::processEvents();

    c.answer(people(4, 30), QStringLiteral("u33"), false);
    // Pages add up: 30 users from the first and 4 from the second.
    EXPECT_EQ(c.selector()->friends().size(), 34);
    // The closing line under the last group.
    QAbstractItemModel *model = c.selector()->list()->model();
    EXPECT_EQ(model->data(model->index(model->rowCount() - 1, 0), components::RowList::KeyRole).toString(),
              NoteReceiverSelector::footerKey());
    EXPECT_EQ(model->data(model->index(model->rowCount() - 1, 0)).toString(),
              QStringLiteral("마지막 사용자입니다"));
    // At the end once more, but the last page said that no more come, so no request may follow.
    c.scrollToEnd();
    QCoreApplication::processEvents();

    // Opened again, it starts over: the request that follows shows none came in between.
    c.selector()->closeButton()->click();
    EXPECT_FALSE(c.selector()->isVisible());
    c.open();
    // Two pages and this reopening make three; an extra request from either of the scrolls above
    // would raise the count.
    ASSERT_EQ(c.requests().size(), 3);
    EXPECT_FALSE(c.requests().at(2).contains("lastDocId"));
    // Reopening drops the loaded users and sets hasMore back to true, otherwise paging would stay
    // ended from the last time.
    EXPECT_TRUE(c.selector()->friends().isEmpty());
    EXPECT_TRUE(c.selector()->hasMore());
}

TEST_F(ReceiverSelector, ConfirmingReplacesTheReceiversByTheSelectionInItsOrder)
{
    RecordingHub hub;
    // "x" is a receiver none of the pages lists.
    Composer c(hub, QStringList { "x,a" }, QStringList { "엑스, 에이" });
    // One string can carry several receivers: "x,a" and "엑스, 에이" are split at the commas and
    // paired by position, and the space before the second name is dropped.
    ASSERT_EQ(c.chips(), "x=엑스;a=에이");
    c.open();
    // The selection starts as the current receivers in their order, before any page has arrived.
    EXPECT_EQ(c.selector()->selection(), QStringList({ "x", "a" }));
    EXPECT_EQ(c.selector()->confirmButton()->text(), QStringLiteral("(2)명 선택 완료"));
    // User a stands in two groups under different names, me is the composer's own uid, and c has
    // neither nickname nor group name.
    c.answer({ person("a", "에이친구", "g1", "친구"), person("b", "비", "g1", "친구"),
               person("me", "나", "ungrouped"), person("c", {}, "g2"),
               person("a", "다른 이름", "g3", "회사") },
             QStringLiteral("a"), false);
    // From x,a the clicks give x,a,b, then x,a,b,me, then x,a,b,me,c. Deselecting a leaves
    // x,b,me,c, and selecting it again appends it.
    c.clickFriend("친구", "b");
    c.clickFriend("미등록 유저", "me");
    c.clickFriend("그룹", "c");
    // Deselected and selected again: it goes to the end.
    c.clickFriend("친구", "a");
    EXPECT_FALSE(c.selector()->isSelected("a"));
    // Selection goes by uid, so the row in the other group selects the same user again.
    c.clickFriend("회사", "a");
    EXPECT_EQ(c.selector()->selection(), QStringList({ "x", "b", "me", "c", "a" }));
    EXPECT_EQ(c.selector()->confirmButton()->text(), QStringLiteral("(5)명 선택 완료"));

    c.selector()->confirmButton()->click();
    // Own uid left out; unloaded and unnamed users are "알 수 없음"; a name from the first entry of the uid.
    EXPECT_EQ(c.chips(), "x=알 수 없음;b=비;c=알 수 없음;a=에이친구");
    EXPECT_FALSE(c.selector()->isVisible());
    EXPECT_EQ(c.editor->refocused, 1);
}

TEST_F(ReceiverSelector, ConfirmingNothingShowsANoticeAndClosingChangesNothing)
{
    RecordingHub hub;
    Composer c(hub);
    QSignalSpy notices(c.page.get(), &NoteComposePage::noticeShown);
    c.open();
    c.answer({ person("a", "가", "g1", "친구") }, QStringLiteral("a"), false);
    // With nothing selected, confirming only shows the notice: the selector stays open and the
    // editor is not given the focus.
    c.selector()->confirmButton()->click();
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices.at(0).at(0).toString(), QStringLiteral("선택된 대상이 없습니다"));
    const FloatingNotice *notice = c.page->findChild<FloatingNotice *>();
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_TRUE(c.selector()->isVisible());
    EXPECT_EQ(c.editor->refocused, 0);

    // "닫기": nothing chosen is kept, the editor has the focus back.
    c.clickFriend("친구", "a");
    c.selector()->closeButton()->click();
    EXPECT_FALSE(c.selector()->isVisible());
    EXPECT_TRUE(c.page->receivers().isEmpty());
    EXPECT_EQ(c.editor->refocused, 1);

    // The backdrop beside the panel: closed as it was, the focus not moved.
    c.open();
    // Needed a second time because opening discards the users loaded before.
    c.answer({ person("a", "가", "g1", "친구") }, QStringLiteral("a"), false);
    c.clickFriend("친구", "a");
    const QRect panel = c.selector()->panel()->geometry();
    // A click inside the panel must not count as one on the backdrop, although it is sent to the
    // selector itself.
    QTest::mouseClick(c.selector(), Qt::LeftButton, {}, panel.center());
    EXPECT_TRUE(c.selector()->isVisible());
    // Four pixels from the left edge at the panel's mid height, which is beside the panel.
    QTest::mouseClick(c.selector(), Qt::LeftButton, {}, QPoint(4, panel.center().y()));
    EXPECT_FALSE(c.selector()->isVisible());
    EXPECT_TRUE(c.page->receivers().isEmpty());
    // Still the one from the close button earlier; dismissing by the backdrop adds none.
    EXPECT_EQ(c.editor->refocused, 1);
}

TEST_F(ReceiverSelector, AGroupsToggleSelectsTheWholeGroupAndDeselectsItOnlyWhenAllWereSelected)
{
    RecordingHub hub;
    Composer c(hub, QStringList { "b" }, QStringList { "비" });
    c.open();
    // The group "친구" has a and b, in that order, with z of another group between them; only b is
    // selected at first.
    c.answer({ person("a", "에이", "g1", "친구"), person("z", "제트", "g2", "회사"),
               person("b", "비", "g1", "친구") },
             QStringLiteral("b"), false);
    EXPECT_FALSE(c.selector()->isGroupAllSelected("친구"));
    c.clickToggle("친구");
    // The selected one stays where it was, the others follow in the block's order.
    EXPECT_EQ(c.selector()->selection(), QStringList({ "b", "a" }));
    EXPECT_TRUE(c.selector()->isGroupAllSelected("친구"));
    EXPECT_FALSE(c.selector()->isGroupAllSelected("회사"));
    c.clickToggle("친구");
    EXPECT_TRUE(c.selector()->selection().isEmpty());
    // One user deselected from a full group: the toggle selects again.
    c.clickToggle("회사");
    // From z the toggle gives z,a,b. Deselecting a leaves z,b, so the group is no longer full and
    // the next toggle appends a: z,b,a.
    c.clickToggle("친구");
    c.clickFriend("친구", "a");
    EXPECT_FALSE(c.selector()->isGroupAllSelected("친구"));
    c.clickToggle("친구");
    EXPECT_EQ(c.selector()->selection(), QStringList({ "z", "b", "a" }));

    // Elsewhere on the header the group closes and opens.
    const QString header = NoteReceiverSelector::headerKey("친구");
    // x = 30 lies on the header but outside the toggle, so the click folds the group instead of
    // changing the selection.
    c.click(header, QPoint(30, c.cell(header)->height() / 2));
    EXPECT_FALSE(c.selector()->isExpanded("친구"));
    // Rows of a closed group have no shown index, hence -1, while those of the other group keep
    // theirs.
    EXPECT_EQ(c.selector()->list()->shownIndexOf(NoteReceiverSelector::friendKey("친구", "a")), -1);
    EXPECT_GE(c.selector()->list()->shownIndexOf(NoteReceiverSelector::friendKey("회사", "z")), 0);
    const QRect chevron = NoteReceiverSelector::headerChevronRect(c.cell(header)->rect());
    c.click(header, chevron.center());
    EXPECT_TRUE(c.selector()->isExpanded("친구"));
    EXPECT_GE(c.selector()->list()->shownIndexOf(NoteReceiverSelector::friendKey("친구", "a")), 0);
    // Folding is display only: the users of the closed group stayed selected, in the same order.
    EXPECT_EQ(c.selector()->selection(), QStringList({ "z", "b", "a" }));
}

TEST_F(ReceiverSelector, APageNotAnsweredInTimeEndsTheWaitAndTheButtonWorksAgain)
{
    RecordingHub hub;
    NoteComposeTimings timings;
    // Shortened so that the unanswered request runs out within the test; it must be set before the
    // page is built.
    timings.friendsTimeout = std::chrono::milliseconds(300);
    Composer c(hub, std::nullopt, std::nullopt, timings);
    c.open();
    const qint64 asked = hub.timesOf("request_friends").first();
    EXPECT_TRUE(c.selector()->isLoading());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c.selector()->isLoading(); }, kWaitMs));
    // Ten milliseconds under the 300 leave room for timer inaccuracy.
    EXPECT_GE(hub.clock.elapsed() - asked, 290);
    // With no user loaded and no request awaited, the body shows the empty state, not a list.
    EXPECT_EQ(c.bodyShown(), QStringLiteral("NoteSelectorEmpty"));
    c.selector()->closeButton()->click();
    c.open();
    // The second request shows that the timed-out wait no longer blocks the add button.
    EXPECT_EQ(c.requests().size(), 2);
    EXPECT_TRUE(c.selector()->isLoading());
    c.answer(people(3), QStringLiteral("u02"), false);
    EXPECT_EQ(c.bodyShown(), QStringLiteral("NoteSelectorList"));
}

TEST_F(ReceiverSelector, TheSelectionAndTheOpenGroupsSurviveAPageArriving)
{
    RecordingHub hub;
    Composer c(hub, QStringList { "u00" }, QStringList { "사용자 0" });
    c.open();
    c.answer(people(30), QStringLiteral("u29"), true);
    // u00 is selected from the start, so this click removes it; the two that follow leave u02,u01.
    c.clickFriend("친구", "u00");
    c.clickFriend("친구", "u02");
    c.clickFriend("회사", "u01");
    const QString company = NoteReceiverSelector::headerKey("회사");
    c.click(company, QPoint(30, c.cell(company)->height() / 2));
    ASSERT_FALSE(c.selector()->isExpanded("회사"));
    c.scrollToEnd();
    ASSERT_TRUE(quillmere::testing::waitFor([&] { return c.requests().size() == 2; }));
    // n1 joins a group that is already there and n2 brings a new one, so the arriving page has to
    // merge into the blocks and not only add to them.
    c.answer({ person("n1", "새 친구", "g1", "친구"), person("n2", "새 사람", "g9", "새 그룹") },
             QStringLiteral("n2"), false);
    EXPECT_EQ(c.selector()->selection(), QStringList({ "u02", "u01" }));
    EXPECT_FALSE(c.selector()->isExpanded("회사"));
    EXPECT_TRUE(c.selector()->isExpanded("친구"));
    // A group seen for the first time starts open, while the one closed by hand stays closed.
    EXPECT_TRUE(c.selector()->isExpanded("새 그룹"));
    EXPECT_EQ(c.selector()->confirmButton()->text(), QStringLiteral("(2)명 선택 완료"));
    c.selector()->confirmButton()->click();
    EXPECT_EQ(c.chips(), "u02=사용자 2;u01=사용자 1");
}

TEST_F(ReceiverSelector, ScreenshotsInBothLooks)
{
    for (const bool dark : { false, true }) {
        // Applied before the composer is built, so the page is created with the look it is
        // photographed in.
        AppTheme::apply(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
        RecordingHub hub;
        Composer c(hub, QStringList { "a2" }, QStringList { "박민수" });
        c.open();
        c.answer({ person("a1", "김하늘", "g1", "친구", QStringLiteral("assets/logo.png")),
                   person("w1", "이서준", "g2", "회사"), person("a2", "박민수", "g1", "친구"),
                   person("w2", "최지우", "g2", "회사"), person("a3", "정다은", "g1", "친구"),
                   person("n1", "한유진", "ungrouped") },
                 QStringLiteral("n1"), false);
        const QString company = NoteReceiverSelector::headerKey("회사");
        c.click(company, QPoint(30, c.cell(company)->height() / 2));
        ASSERT_FALSE(c.selector()->isExpanded("회사"));
        // A group all of whose users are selected offers "전체 해제".
        c.clickFriend("미등록 유저", "n1");
        // The clicks above may have scrolled the list to reach their rows, so it is brought back
        // to the top and laid out before the picture is taken.
        c.selector()->list()->scrollToTop();
        c.selector()->list()->rows()->layoutNow();
        QCoreApplication::processEvents();
        // Each look has its own file name, so the second round does not overwrite the first.
        const QString file = shotsDir() + (dark ? "/note_selector_dark.png" : "/note_selector_light.png");
        EXPECT_TRUE(c.page->grab().save(file));
    }
    // The theme belongs to the whole process, so the light one is put back for tests that run
    // afterwards.
    AppTheme::apply(AppTheme::lightTheme());
}

} // namespace
