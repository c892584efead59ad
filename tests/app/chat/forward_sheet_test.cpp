// The forward sheet over a real hub on the offscreen platform: what each answer shows in its tabs, the
// picks, the group filter, the time-out and a late answer, and the forwards it sends with their notices.
#include "app/components/floating_notice.h"
#include "app/components/sheet_host.h"
#include "app/features/chat/chat_forwards.h"
#include "app/features/chat/forward_room_sheet.h"
#include "tests/app/chat/chat_fixture.h"

#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <QCoroTimer>

using namespace quillmere::app;
using namespace quillmere::app::testing;
using data::RoomListEntry;

namespace {

// Feeds the forward sheet prepared answers and compares its rows, picks and filters with what each
// answer should give. The small builders make the entries of an answer, and the fixture hands over
// whatever its answer member holds when the sheet asks, so a test sets it before opening the sheet
// or asking again. Loading is asynchronous, so rows and errors are read only after answered(). The
// sending test also replaces the message store with a recorder and follows a forward from the
// picks through the stored messages to the notice.
const QString kRoom = QStringLiteral("here");

QVariantMap room(const QString &id, const QString &title)
{
    return { { QStringLiteral("id"), id },
             { QStringLiteral("isDm"), false },
             { QStringLiteral("title"), title } };
}
// Has no isFriend mark, which is what separates a recent one-to-one room from a friend. Both are
// direct rooms with the same fields otherwise.
QVariantMap recent(const QString &id, const QString &nickname, const QString &other)
{
    return { { QStringLiteral("id"), id },
             { QStringLiteral("isDm"), true },
             { QStringLiteral("title"), nickname },
             { QStringLiteral("otherUid"), other },
             { QStringLiteral("otherUserNickname"), nickname } };
}
// Builds the id from the other user, so a friend and a recent room with the same person share it:
// "ann" gives dm_me_ann in both. Without a group the friend counts as ungrouped.
QVariantMap buddy(const QString &other, const QString &nickname, const QString &group = {})
{
    QVariantMap e = recent(QStringLiteral("dm_me_") + other, nickname, other);
    e.insert(QStringLiteral("isFriend"), true);
    e.insert(QStringLiteral("groupId"), group);
    return e;
}
// An entry that is no target. It carries the friend groups and the names of the loads that failed,
// such as "recent" or "groups", which decide the tab that shows an error.
QVariantMap summary(const QVariantList &groups, const QStringList &errors = {})
{
    return { { QStringLiteral("id"), QString() },
             { QStringLiteral("forwardGroups"), groups },
             { QStringLiteral("forwardErrors"), errors } };
}
QVariantMap group(const QString &id, const QString &name)
{
    return { { QStringLiteral("id"), id }, { QStringLiteral("name"), name } };
}

// Keeps the order of the rows, so comparing the result checks the order as well as the content.
QStringList idsOf(const QList<RoomListEntry> &rows)
{
    QStringList out;
    for (const RoomListEntry &e : rows)
        out << e.id;
    return out;
}

class ForwardSheetTest : public ChatHub {
protected:
    // The base class goes first, because storing a room and setting a hook both need the hub and
    // the services it has set up.
    void SetUp() override
    {
        ChatHub::SetUp();
        storeGroupRoom(kRoom,
                       { { QStringLiteral("name"), QStringLiteral("여기") },
                         { QStringLiteral("members"), QStringList { QStringLiteral("me") } } });
        // Reads answer at the time of the request, so a test can change it between two requests on
        // one sheet. The counter lets a test prove that a retry really asked again.
        services->loadForwardTargets = [this](QString) -> QCoro::Task<std::optional<QVariantList>> {
            ++requests;
            co_return answer;
        };
    }

    // Opens the window on the first call and reuses it afterwards, which lets a loop show one
    // sheet after another. The sheet is still loading when it is returned, so callers wait with
    // answered() before reading it.
    ForwardRoomSheet *openSheet(const QVariantMap &message
                                = { { QStringLiteral("kind"), QStringLiteral("text") },
                                    { QStringLiteral("text"), QStringLiteral("안녕") },
                                    { QStringLiteral("senderUid"), QStringLiteral("you") } })
    {
        if (!window) {
            openWindow(kRoom);
            EXPECT_TRUE(waitJoined());
        }
        window->showForwardRoomSelector(message);
        ForwardRoomSheet *sheet = window->forwardSheet();
        EXPECT_TRUE(sheet);
        return sheet;
    }
    // The sheet as the message actions open it.
    ForwardRoomSheet *openSheetFor(const data::ChatMessage &message)
    {
        // Goes through the window's own signal. Unlike openSheet it does not open a window, so the
        // caller must have done that.
        Q_EMIT window->forwardRequested(message);
        EXPECT_TRUE(window->forwardSheet());
        return window->forwardSheet();
    }
    // A failed load ends the loading too, so true means that an answer was handled and not that it
    // held any targets.
    bool answered(ForwardRoomSheet *sheet)
    {
        return spinUntil([sheet] { return !sheet->isLoading(); });
    }

    QVariantList answer;
    int requests = 0;
};

} // namespace

TEST_F(ForwardSheetTest, EachAnswerShowsItsTargetsInTheirTabs)
{
    // Holds the cases that must be filtered or merged: the room the message comes from, the main
    // room, ann both as a recent room and as a friend, and a friend that appears twice.
    const QVariantList full {
        recent(QStringLiteral("dm_me_ann"), QStringLiteral("앤"), QStringLiteral("ann")),
        room(QStringLiteral("g1"), QStringLiteral("1번 · 등산")),
        room(kRoom, QStringLiteral("여기")),
        room(QStringLiteral("main"), QStringLiteral("main")),
        summary({ group(QStringLiteral("fam"), QStringLiteral("가족")),
                  group(QStringLiteral("work"), QStringLiteral("회사")) }),
        buddy(QStringLiteral("ann"), QStringLiteral("앤"), QStringLiteral("fam")),
        buddy(QStringLiteral("bob"), QStringLiteral("Bob"), QStringLiteral("work")),
        buddy(QStringLiteral("cat"), QStringLiteral("캣")),
        // The same friend twice: one row, with the data of the last.
        buddy(QStringLiteral("cat"), QStringLiteral("캣2")),
    };
    // The friends cases narrow one list. {group:work, ungrouped} keeps bob, who is in work, and
    // cat, who has no group, and drops ann, who is in fam. The search " bOB " finds Bob, so spaces
    // around it and its case do not matter.
    struct Case {
        const char *name;
        QVariantList answer;
        int tab;
        QSet<QString> filters;
        QString search;
        QStringList rows;
        bool error;
    } cases[] = {
        { "group rooms, without this room and main",
          full,
          0,
          { QStringLiteral("all") },
          {},
          { QStringLiteral("g1") },
          false },
        { "recent one-to-one rooms",
          full,
          1,
          { QStringLiteral("all") },
          {},
          { QStringLiteral("dm_me_ann") },
          false },
        { "every friend, one row per id",
          full,
          2,
          { QStringLiteral("all") },
          {},
          { QStringLiteral("dm_me_ann"), QStringLiteral("dm_me_bob"), QStringLiteral("dm_me_cat") },
          false },
        { "one group and the ungrouped",
          full,
          2,
          { QStringLiteral("group:work"), QStringLiteral("ungrouped") },
          {},
          { QStringLiteral("dm_me_bob"), QStringLiteral("dm_me_cat") },
          false },
        { "a search in any case",
          full,
          2,
          { QStringLiteral("all") },
          QStringLiteral(" bOB "),
          { QStringLiteral("dm_me_bob") },
          false },
        { "a failed load only in its tab (elsewhere)",
          QVariantList { room(QStringLiteral("g1"), QStringLiteral("a")),
                         summary({}, { QStringLiteral("recent") }) },
          0,
          { QStringLiteral("all") },
          {},
          { QStringLiteral("g1") },
          false },
        { "a failed load only in its tab (there)",
          QVariantList { room(QStringLiteral("g1"), QStringLiteral("a")),
                         summary({}, { QStringLiteral("recent") }) },
          1,
          { QStringLiteral("all") },
          {},
          {},
          true },
        { "the hub's failure marker in every tab",
          QVariantList {
              QVariantMap { { QStringLiteral("id"), QString() }, { QStringLiteral("forwardError"), true } } },
          2,
          { QStringLiteral("all") },
          {},
          {},
          true },
    };
    for (const Case &c : cases) {
        answer = c.answer;
        ForwardRoomSheet *sheet = openSheet();
        ASSERT_TRUE(answered(sheet)) << c.name;
        // All three settings are made for every case, so none of them depends on what a sheet
        // starts with.
        sheet->selectTab(c.tab);
        sheet->setGroupFilters(c.filters);
        sheet->setSearchText(c.search);
        EXPECT_EQ(idsOf(sheet->visibleRows()), c.rows) << c.name;
        EXPECT_EQ(sheet->currentError(), c.error) << c.name;
        // What is shown: a row per visible target, or the error text.
        QStringList shown;
        // visibleRows() tells what the sheet means to show, and the widgets tell what it built.
        // findChildren returns them in child order, so this comparison covers the order too.
        for (QWidget *row : sheet->findChildren<QWidget *>(QStringLiteral("ForwardRow")))
            shown << row->property("targetId").toString();
        EXPECT_EQ(shown, c.error ? QStringList {} : c.rows) << c.name;
        EXPECT_EQ(sheet->findChild<QLabel *>(QStringLiteral("ForwardErrorText"))->isVisible(), c.error)
            << c.name;
    }
    // The same entry from the recent tab and the friends tab is one pick.
    answer = full;
    ForwardRoomSheet *sheet = openSheet();
    ASSERT_TRUE(answered(sheet));
    sheet->selectTab(1);
    // The pick is made in the recent tab and read in the friends tab. It is kept by id, so ann's
    // row is marked there and the button still counts one target.
    sheet->togglePick(QStringLiteral("dm_me_ann"));
    sheet->selectTab(2);
    EXPECT_TRUE(
        sheet->findChildren<QWidget *>(QStringLiteral("ForwardRow")).first()->property("picked").toBool());
    EXPECT_EQ(sheet->sendLabel(), QStringLiteral("1곳에 전달"));
}

TEST_F(ForwardSheetTest, ANewAnswerPrunesPicksAndFiltersAndAFailedGroupLoadOffersItsRetry)
{
    answer
        = { room(QStringLiteral("g1"), QStringLiteral("a")), room(QStringLiteral("g2"), QStringLiteral("b")),
            summary({ group(QStringLiteral("fam"), QStringLiteral("가족")),
                      group(QStringLiteral("work"), QStringLiteral("회사")) }),
            buddy(QStringLiteral("ann"), QStringLiteral("앤"), QStringLiteral("fam")) };
    ForwardRoomSheet *sheet = openSheet();
    ASSERT_TRUE(answered(sheet));
    sheet->togglePick(QStringLiteral("g2"));
    sheet->togglePick(QStringLiteral("g1"));
    sheet->selectTab(2);
    sheet->setGroupFilters({ QStringLiteral("group:fam"), QStringLiteral("group:work") });
    // Two groups are named in full. With three filters the label shortens to the first name and a
    // count, as checked at the end of this test.
    EXPECT_EQ(sheet->friendGroupLabel(), QStringLiteral("가족 · 회사"));

    // g2 and the group "fam" are gone, "groups" failed: the picks and filters that remain stay, and the
    // friends tab offers to ask again.
    answer
        = { room(QStringLiteral("g1"), QStringLiteral("a")),
            summary({ group(QStringLiteral("work"), QStringLiteral("회사")) }, { QStringLiteral("groups") }),
            buddy(QStringLiteral("ann"), QStringLiteral("앤")) };
    // Asks again on the same sheet and does not open a new one, because the tab, the picks and the
    // filters are meant to survive the new answer.
    sheet->request();
    ASSERT_TRUE(answered(sheet));
    EXPECT_EQ(sheet->pickedIds(), QStringList { QStringLiteral("g1") });
    EXPECT_EQ(sheet->groupFilters(), QSet<QString> { QStringLiteral("group:work") });
    EXPECT_EQ(sheet->tab(), 2);
    EXPECT_TRUE(sheet->groupsFailed());
    EXPECT_TRUE(sheet->findChild<QPushButton *>(QStringLiteral("ForwardGroupRetry"))->isVisible());
    // The remaining filter is "work", while ann now comes without a group. The list is therefore
    // empty although a friend exists, and the text speaks of the group and not of having no
    // friends.
    EXPECT_TRUE(sheet->findChild<QLabel *>(QStringLiteral("ForwardEmptyText"))->isVisible());
    EXPECT_EQ(sheet->findChild<QLabel *>(QStringLiteral("ForwardEmptyText"))->text(),
              QStringLiteral("이 그룹에 친구가 없습니다"));

    // The last group gone too: every friend again.
    answer = { summary({}), buddy(QStringLiteral("ann"), QStringLiteral("앤")) };
    sheet->findChild<QPushButton *>(QStringLiteral("ForwardGroupRetry"))->click();
    ASSERT_TRUE(answered(sheet));
    // Dropping "work" would leave no filter and so no friends at all. The sheet falls back to all
    // of them.
    EXPECT_EQ(sheet->groupFilters(), QSet<QString> { QStringLiteral("all") });
    EXPECT_EQ(sheet->friendGroupLabel(), QStringLiteral("전체 친구"));
    // One request from opening the sheet, one from request() and one from the retry button.
    EXPECT_EQ(requests, 3);

    // The dialog's rule and the label of many groups.
    struct Toggle {
        QSet<QString> before;
        QString key;
        QSet<QString> after;
    } toggles[] = {
        { { QStringLiteral("all") }, QStringLiteral("ungrouped"), { QStringLiteral("ungrouped") } },
        { { QStringLiteral("ungrouped") }, QStringLiteral("all"), { QStringLiteral("all") } },
        { { QStringLiteral("all") }, QStringLiteral("all"), {} },
        { { QStringLiteral("group:a"), QStringLiteral("ungrouped") },
          QStringLiteral("group:a"),
          { QStringLiteral("ungrouped") } },
    };
    for (const Toggle &t : toggles)
        EXPECT_EQ(ForwardRoomSheet::toggledFilter(t.before, t.key), t.after) << t.key.toStdString();
    const QList<RoomListEntry::Group> groups { { QStringLiteral("a"), QStringLiteral("가") },
                                               { QStringLiteral("b"), QStringLiteral("나") } };
    // A set has no order, so the name has to come from the list of groups, where "가" is first
    // although "group:b" is written first here. The other two filters, the ungrouped one included,
    // make the count of 2.
    EXPECT_EQ(
        ForwardRoomSheet::groupLabel(
            { QStringLiteral("group:b"), QStringLiteral("group:a"), QStringLiteral("ungrouped") }, groups),
        QStringLiteral("가 외 2개 그룹"));
}

TEST_F(ForwardSheetTest, SendingForwardsOncePerTargetInPickOrderAndTellsOnlyWhatWasStored)
{
    // The targets exist in the hub with me as a member, so the forwards go to rooms that are
    // really there.
    for (const char *id : { "a", "b", "c" })
        storeGroupRoom(QLatin1String(id),
                       { { QStringLiteral("members"), QStringList { QStringLiteral("me") } } });
    answer = { room(QStringLiteral("a"), QStringLiteral("A")),
               room(QStringLiteral("b"), QStringLiteral("B")),
               room(QStringLiteral("c"), QStringLiteral("C")),
               summary({ group(QStringLiteral("fam"), QStringLiteral("가족")) }),
               buddy(QStringLiteral("ann"), QStringLiteral("앤"), QStringLiteral("fam")),
               buddy(QStringLiteral("bob"), QStringLiteral("밥"), QStringLiteral("fam")),
               buddy(QStringLiteral("cat"), QStringLiteral("캣")) };
    QStringList stored;
    QList<QVariantMap> messages;
    // Throws before it records anything, so stored and messages hold accepted messages only and
    // can be compared with the notices.
    services->onSendMessage = [&](QString roomId, QVariantMap message) -> QCoro::Task<void> {
        // As the message store does: an empty text stores nothing.
        if (message.value(QStringLiteral("kind")) == QLatin1String("text")
            && message.value(QStringLiteral("text")).toString().isEmpty())
            throw hub::HubError(QStringLiteral("EmptyText"), QStringLiteral("The text is empty"));
        stored << roomId;
        messages << message;
        co_return;
    };
    QStringList notices;
    openWindow(kRoom);
    ASSERT_TRUE(waitJoined());
    ForwardRoomSheet *sheet = openSheetFor(
        data::ChatMessage::fromMap({ { QStringLiteral("kind"), QStringLiteral("image") },
                                     { QStringLiteral("imageUrl"), QStringLiteral("http://pic") },
                                     { QStringLiteral("senderUid"), QStringLiteral("you") },
                                     { QStringLiteral("senderNickname"), QStringLiteral("너") } },
                                   QStringLiteral("m1")));
    ASSERT_TRUE(answered(sheet));
    // Picked c before a, against the order of the list, so the stored order can tell pick order
    // from row order. bob is added from another tab and under a filter, and the earlier picks must
    // survive both.
    sheet->togglePick(QStringLiteral("c"));
    sheet->togglePick(QStringLiteral("a"));
    sheet->selectTab(2);
    sheet->setGroupFilters({ QStringLiteral("group:fam") });
    sheet->togglePick(QStringLiteral("dm_me_bob"));
    EXPECT_EQ(sheet->findChild<QLabel *>(QStringLiteral("ForwardGroupLabel"))->text(),
              QStringLiteral("가족"));
    EXPECT_EQ(sheet->findChild<QPushButton *>(QStringLiteral("ForwardSend"))->text(),
              QStringLiteral("3곳에 전달"));
    QCoreApplication::processEvents();
    saveShot(window.get(), QStringLiteral("forward_sheet_friends"));
    {
        // One drag handle above the title: the bands of colour down the sheet's middle up to it.
        QWidget *title = nullptr;
        for (QLabel *label : sheet->findChildren<QLabel *>())
            if (label->text() == u"메시지 전달")
                title = label;
        ASSERT_NE(title, nullptr);
        // Climbs to the enclosing Sheet, because a handle above the title may be drawn by that
        // frame and not by the forward sheet itself.
        QWidget *frame = sheet->parentWidget();
        while (frame && !qobject_cast<components::Sheet *>(frame))
            frame = frame->parentWidget();
        ASSERT_NE(frame, nullptr);
        const QImage image = frame->grab().toImage();
        const int x = int(frame->width() / 2 * image.devicePixelRatio());
        const int end = int(title->mapTo(frame, QPoint(0, 0)).y() * image.devicePixelRatio());
        // The pixel just above the title in the middle column serves as the background colour, so
        // the count does not depend on the theme.
        const QColor ground = image.pixelColor(x, end - 1);
        int bands = 0;
        bool inBand = false;
        // Starts four logical pixels down to stay clear of the frame's top edge, and stops at the
        // title.
        for (int y = int(4 * image.devicePixelRatio()); y < end; ++y) {
            const bool coloured = image.pixelColor(x, y) != ground;
            // Adds one where a band begins, not for each coloured pixel: background, colour,
            // colour, background counts 1, and a second handle further down would make it 2.
            bands += coloured && !inBand;
            inBand = coloured;
        }
        EXPECT_EQ(bands, 1) << "drag handles drawn";
    }

    // Connected before the click, so that no notice can be missed.
    QObject::connect(&window->forwards(), &ChatForwards::forwarded,
                     [&](const QString &, const QString &target) { notices << target; });
    sheet->findChild<QPushButton *>(QStringLiteral("ForwardSend"))->click();
    // Waits for the notices and not for the stored messages, since a notice follows its message
    // and would otherwise still be on its way.
    ASSERT_TRUE(spinUntil([&] { return notices.size() == 3; }));
    EXPECT_EQ(stored,
              (QStringList { QStringLiteral("c"), QStringLiteral("a"), QStringLiteral("dm_me_bob") }));
    // Equal lists mean one notice for each stored message, in the same order, and none for
    // anything else.
    EXPECT_EQ(notices, stored);
    EXPECT_EQ(messages[0].value(QStringLiteral("imageUrl")), QStringLiteral("http://pic"));
    // The image has no text, and the forward must not add an empty one.
    EXPECT_FALSE(messages[0].contains(QStringLiteral("text")));
    // Index 2 is bob, the third pick. His message names the other user, taken from the friend
    // entry's otherUid.
    EXPECT_EQ(messages[2].value(QStringLiteral("targetPeerUid")), QStringLiteral("bob"));
    ASSERT_TRUE(spinUntil([&] { return FloatingNotice::current(window.get()); }));
    EXPECT_EQ(FloatingNotice::current(window.get())->text(), QStringLiteral("메시지를 전달했어요"));
    // The sheet may already be gone or merely hidden when this is read, and either counts as
    // closed.
    EXPECT_TRUE(!window->forwardSheet() || !window->forwardSheet()->isVisible());
}
