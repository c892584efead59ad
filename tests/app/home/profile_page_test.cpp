// A friend's profile: the badge, chip and note rules as tables; the page against a real cloud server (the
// room made once while another client makes it too, a count kept across views, the chip following moves
// from the picker live, a friend without a record, the note and chat buttons' host calls); screenshots of
// the page under the build folder's test-shots/.
#include "tests/app/login/account_fixture.h"

#include "app/components/floating_notice.h"
#include "app/components/nav_bar.h"
#include "app/components/page_stack.h"
#include "app/components/sheet_host.h"
#include "app/core/spawn.h"
#include "app/data/fields.h"
#include "app/data/private_chats.h"
#include "app/features/home/friends/group_dialogs.h"
#include "app/features/home/friends/profile_page.h"
#include "app/features/home/profile_avatar.h"
#include "channel/method_channel.h"
#include "channel/native_methods.h"

#include <QDir>
#include <QPushButton>
#include <QSignalSpy>

using namespace quillmere;
using namespace quillmere::app;
using namespace quillmere::testing;

namespace {

// Tests the profile page at two levels: the pure text and argument rules by direct calls, then the
// whole page in a fixture. The fixture joins two signed-in clients and a third service client to
// one test server. Tests mostly write a document through the service client, then poll the page
// until its own live data shows the change; reads go back to the server to check what was stored.
// Calls the page makes to the host end up as strings in one shared list, in the order they came.
TEST(ProfileRules, BadgeChipAndNoteArguments)
{
    // The rows sit on the edges: 0 and below give no badge, 99 is the last count written out, and
    // 100 the first one capped.
    const struct {
        qint64 count;
        const char *badge;
    } badges[] = { { 0, "" }, { -3, "" }, { 1, "1" }, { 99, "99" }, { 100, "99+" }, { 12345, "99+" } };
    for (const auto &b : badges)
        EXPECT_EQ(profile::badgeText(b.count), QString::fromUtf8(b.badge)) << b.count;

    // One entry carries a group id and the other leaves it unset, so having an index entry is not
    // by itself enough to count as grouped.
    data::FavoriteIndexEntry grouped;
    grouped.groupId = QStringLiteral("g1");
    data::FavoriteIndexEntry nullGroup;
    const struct {
        const char *what;
        std::optional<data::FavoriteIndexEntry> entry;
        const char *name; // the group's name as read (gone: empty)
        const char *chip;
    } chips[] = {
        { "no index document", std::nullopt, "", "관심친구로 등록" },
        { "a null group id", nullGroup, "", "관심친구로 등록" },
        { "a group that is gone", grouped, "", "관심친구 · " },
        { "a group", grouped, "가족", "관심친구 · 가족" },
    };
    // The flag comes from the entry alone and the name is only passed on. With the same empty
    // name, "g1" still gives the grouped prefix with its trailing separator, while no id gives the
    // register text.
    for (const auto &c : chips) {
        const bool isGrouped = profile::isGrouped(c.entry);
        EXPECT_EQ(profile::chipText(isGrouped, QString::fromUtf8(c.name)), QString::fromUtf8(c.chip))
            << c.what;
    }

    // The uid argument is both ids joined with "|||", not the friend's id alone: "me" and "bob"
    // give "me|||bob". The nickname goes through unchanged, even when it is the default text.
    const profile::NoteArguments args = profile::noteArguments("me", "bob", "닉네임 없음");
    EXPECT_EQ(args.myUid, "me");
    EXPECT_EQ(args.uid, "me|||bob");
    EXPECT_EQ(args.nickname, "닉네임 없음");
    EXPECT_EQ(profile::noteArguments("", "bob", "Bob").uid, "|||bob") << "nobody signed in at the tap";
    EXPECT_EQ(profile::movedNotice("회사"), QStringLiteral("\"회사\" 그룹으로 이동되었습니다."));
}

class ProfilePageTest : public ::testing::Test {
protected:
    // The order matters: the server must run before the clients take its address, the accounts
    // must exist before the sign-ins, and both user records are written before a test opens a
    // page. If the start fails, the test body is skipped but TearDown still runs, with a null
    // stack.
    void SetUp() override
    {
        ASSERT_TRUE(cloud.start());
        machine = std::make_unique<Machine>(cloud, folder.path());
        // The friend gets his own folder and sign-in, so he acts as a separate client beside the
        // page's.
        bobMachine = std::make_unique<Machine>(cloud, bobFolder.path());
        me = cloud.signUp(QStringLiteral("me@example.com"), QStringLiteral("secret1")).uid;
        bob = cloud.signUp(QStringLiteral("bob@example.com"), QStringLiteral("secret1")).uid;
        await(machine->auth->signInWithEmailAndPassword(QStringLiteral("me@example.com"),
                                                        QStringLiteral("secret1")));
        await(bobMachine->auth->signInWithEmailAndPassword(QStringLiteral("bob@example.com"),
                                                           QStringLiteral("secret1")));
        cloud::FirestoreSettings settings;
        settings.endpoint = QUrl(cloud.server->base());
        settings.projectId = cloud.server->project();
        const QString token = cloud.tokens->mint(QStringLiteral("service"), serviceClaims());
        // The token is captured by value because the provider can be called long after this
        // function's local is gone.
        service = std::make_unique<cloud::Firestore>(settings,
                                                     [token]() -> QCoro::Task<QString> { co_return token; });
        await(service->doc("users/" + me).set({ { "nickname", QStringLiteral("나") } }));
        await(service->doc("users/" + bob)
                  .set({ { "nickname", QStringLiteral("Bob") },
                         { "statusMessage", QStringLiteral("오늘도 화이팅") } }));
        // Flattens each call to its method name, a space and six arguments in a fixed order. An
        // argument the call lacks leaves its slot empty, so the slashes still tell which value is
        // which.
        host.setMethodCallHandler([this](channel::MethodCall call) -> QCoro::Task<channel::MethodResult> {
            const QVariantMap a = call.arguments.toMap();
            calls << call.method + ' '
                    + QStringList { a.value("roomId").toString(), a.value("title").toString(),
                                    a.value("token").toString(),  a.value("myUid").toString(),
                                    a.value("uid").toString(),    a.value("nickname").toString() }
                          .join(u'/');
            changed();
            co_return channel::MethodResult::success();
        });
        // A blank page lies at the bottom, so a profile is pushed over something and can be popped
        // or closed. The fixed size also sets the size of the screenshots.
        stack = new PageStack;
        stack->resize(460, 760);
        stack->push(new QWidget);
        stack->show();
    }
    // The widgets go here, while the session and the host channel still exist: the fixture's
    // members are destroyed only after TearDown.
    void TearDown() override { delete stack; }

    ProfilePage *open(const QString &uid)
    {
        auto *page = new ProfilePage(machine->session(), uid);
        stack->push(page);
        // A page that has finished loading will not announce its first result again, so waiting
        // without this check could time out. No events run between the check and the spy, so the
        // signal cannot slip past.
        if (page->isLoading()) {
            QSignalSpy shown(page, &ProfilePage::profileShown);
            EXPECT_TRUE(shown.wait(10000));
        }
        return page;
    }
    std::optional<QVariantMap> read(const QString &path)
    {
        // Asks the server itself, so a test sees what was really stored and not a cached copy. No
        // value means no document, as distinct from an empty one.
        const cloud::DocumentSnapshot s = await(service->doc(path).get(cloud::Source::Server));
        if (!s.exists())
            return std::nullopt;
        return data::plainMap(s.data());
    }
    void shoot(const QString &name)
    {
        const QString dir = QStringLiteral(QUILLMERE_TEST_SHOTS);
        QDir().mkpath(dir);
        EXPECT_TRUE(stack->window()->grab().save(dir + u'/' + name));
    }

    // Members are destroyed in reverse order, so the clients go before their folders, and the
    // server outlives them all.
    AccountServer cloud;
    QTemporaryDir folder, bobFolder;
    std::unique_ptr<Machine> machine, bobMachine;
    std::unique_ptr<cloud::Firestore> service;
    QString me, bob;
    channel::MethodChannel host { QStringLiteral("quillmere/native"), channel::Side::Host };
    QStringList calls;
    PageStack *stack = nullptr;
};

TEST_F(ProfilePageTest, TheRoomIsMadeOnceAndAViewKeepsItsCounts)
{
    // The page and the friend's own client make the room at the same time: one of them makes it, with
    // both counts 0, and the other leaves it as it is.
    const QString room = data::generateChatRoomId(me, bob);
    bool bobMadeIt = false;
    bool bobDone = false;
    // Everything the coroutine needs comes in as parameters, which are kept in its frame. Captures
    // would die with the temporary lambda while the coroutine was still suspended.
    spawn(stack, [](Machine *m, QString b, QString a, bool *made, bool *done) -> QCoro::Task<> {
        *made = co_await m->session().privateChats().createPrivateChat(b, a);
        *done = true;
        changed();
    }(bobMachine.get(), bob, me, &bobMadeIt, &bobDone));
    ProfilePage *page = open(bob);
    // Both sides must be through: the expected order of users below depends on the final value of
    // bobMadeIt.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bobDone && page->showsChatButton(); }, 15000));
    EXPECT_EQ(page->roomId(), room);
    std::optional<QVariantMap> doc = read("privateChats/" + room);
    ASSERT_TRUE(doc.has_value());
    // Either client may win the race, so the expectation follows the winner: creator first, the
    // other second.
    EXPECT_EQ(data::textListField(*doc, "users"),
              bobMadeIt ? (QStringList { bob, me }) : (QStringList { me, bob }))
        << "the users are the creator's";
    const QVariantMap counts = doc->value("unreadCountMap").toMap();
    EXPECT_EQ(counts.value(me).toLongLong(), 0);
    EXPECT_EQ(counts.value(bob).toLongLong(), 0);
    EXPECT_EQ(page->badgeText(), QString());

    // The hub counts a message; the badge follows, and a second view keeps the count.
    await(service->doc("privateChats/" + room).update({ { "unreadCountMap." + me, qint64(5) } }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->badgeText() == "5"; }, 10000));
    stack->pop();
    // Opening again goes through the room's creation once more, now with a document in place. The
    // server read below shows that the stored 5 survived, not just the badge.
    page = open(bob);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->badgeText() == "5"; }, 10000));
    EXPECT_EQ(read("privateChats/" + room)->value("unreadCountMap").toMap().value(me).toLongLong(), 5);
    await(service->doc("privateChats/" + room).update({ { "unreadCountMap." + me, qint64(100) } }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->badgeText() == "99+"; }, 10000));

    // The buttons ask the host: the chat window of the room under the name shown, the note window for Bob.
    page->chatButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls.size() == 1; }, 10000));
    // Read by slots: room id, title "Bob", my uid as the token, then three empty slots for the
    // note arguments.
    EXPECT_EQ(calls.at(0), channel::native::kOpenChatRoomWindow + ' ' + room + "/Bob/" + me + "///");
    page->noteButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls.size() == 2; }, 10000));
    // Here the first three slots are empty, followed by my uid, the joined pair and the nickname.
    EXPECT_EQ(calls.at(1), channel::native::kOpenNoteWindow + " ///" + me + '/' + me + "|||" + bob + "/Bob");
    EXPECT_EQ(page->shownName(), "Bob");
    EXPECT_EQ(page->shownStatus(), QStringLiteral("오늘도 화이팅"));
}

TEST_F(ProfilePageTest, TheChipFollowsTheIndexAndThePickerMoves)
{
    ProfilePage *page = open(bob);
    EXPECT_EQ(page->chipText(), "관심친구로 등록");
    EXPECT_FALSE(page->isFavorite());

    // Without groups the picker says so, and "새 그룹 만들기" opens the create dialog instead.
    profile::GroupPicker *picker = page->showFavoriteGroupPicker();
    // Until the groups have arrived the picker is still waiting, and the empty text would prove
    // nothing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picker->isWaiting(); }, 10000));
    EXPECT_TRUE(picker->showsEmptyText());
    picker->createButton()->click();
    components::Sheet *sheet = components::SheetHost::of(page)->current();
    ASSERT_NE(sheet, nullptr);
    EXPECT_NE(qobject_cast<friends::CreateGroupDialog *>(sheet->content()), nullptr);
    // Clears the create dialog away, so that the sheet looked up after the next chip click is the
    // one that click opened.
    components::SheetHost::of(page)->closeCurrent();

    // Groups listed oldest first; a null group id reads as not grouped.
    await(service->doc("users/" + me + "/friendGroups/gB")
              .set({ { "name", QStringLiteral("회사") },
                     { "order", qint64(0) },
                     { "createdAt", cloud::Timestamp::fromMillis(2000000) } }));
    // This group has the higher order value, 1 against 0, but the earlier creation time, 1000000
    // ms against 2000000. It is expected first, so the order field does not decide the listing.
    await(service->doc("users/" + me + "/friendGroups/gA")
              .set({ { "name", QStringLiteral("가족") },
                     { "order", qint64(1) },
                     { "createdAt", cloud::Timestamp::fromMillis(1000000) } }));
    // The chip reads the same before and after the null group id, so its text cannot show that the
    // change arrived; the signal can. The spy is set up before the write so as not to miss it.
    QSignalSpy chip(page, &ProfilePage::chipChanged);
    await(service->doc("users/" + me + "/favoriteFriendIndex/" + bob)
              .set({ { "groupId", cloud::FieldValue() } }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chip.isEmpty(); }, 10000));
    EXPECT_EQ(page->chipText(), "관심친구로 등록");
    page->chip()->click();
    picker = qobject_cast<profile::GroupPicker *>(components::SheetHost::of(page)->current()->content());
    ASSERT_NE(picker, nullptr) << "not grouped: the chip opens the picker itself";
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker->rowNames().size() == 2; }, 10000));
    EXPECT_EQ(picker->rowNames(), (QStringList { QStringLiteral("가족"), QStringLiteral("회사") }));

    // A pick moves the friend, closes the sheet with its notice, and the chip follows live.
    const QPointer<profile::GroupPicker> alive(picker);
    picker->row(QStringLiteral("회사"))->click();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return page->chipText() == QStringLiteral("관심친구 · 회사"); }, 10000));
    EXPECT_TRUE(page->isGrouped());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !alive; }, 5000)) << "the sheet closed";
    ASSERT_NE(FloatingNotice::current(page), nullptr);
    EXPECT_EQ(FloatingNotice::current(page)->text(), QStringLiteral("\"회사\" 그룹으로 이동되었습니다."));
    // The move also writes a member document under the group, beside the index entry that the chip
    // follows.
    EXPECT_TRUE(read("users/" + me + "/friendGroups/gB/members/" + bob).has_value());

    // Grouped: the chip opens the information sheet, whose "그룹 수정" opens the picker again.
    page->chip()->click();
    components::Sheet *info = components::SheetHost::of(page)->current();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->content()->objectName(), "GroupInfo");
    info->content()->findChild<QPushButton *>(QStringLiteral("editGroup"))->click();
    // The picker has taken the information sheet's place as the current sheet.
    ASSERT_NE(qobject_cast<profile::GroupPicker *>(components::SheetHost::of(page)->current()->content()),
              nullptr);
    components::SheetHost::of(page)->closeCurrent();

    // A group that is gone leaves the chip without a name; the favourite marker adds the star.
    await(service->doc("users/" + me + "/favoriteFriendIndex/" + bob)
              .set({ { "groupId", QStringLiteral("gone") } }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->chipText() == QStringLiteral("관심친구 · "); }, 10000));
    // The star hangs on a document of its own, apart from the group index, so it comes on even
    // though the group is gone.
    await(service->doc("users/" + me + "/favoriteFriends/" + bob).set({ { "at", qint64(1) } }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->isFavorite(); }, 10000));

    // The look: grouped with the star and an unread badge, light and dark.
    await(service->doc("users/" + me + "/favoriteFriendIndex/" + bob)
              .set({ { "groupId", QStringLiteral("gA") } }));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return page->chipText() == QStringLiteral("관심친구 · 가족"); }, 10000));
    // An update needs an existing document, so the room must be ready before its count is set. The
    // dotted path changes my count only and leaves the friend's alone.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->showsChatButton(); }, 10000));
    await(service->doc("privateChats/" + page->roomId()).update({ { "unreadCountMap." + me, qint64(7) } }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->badgeText() == "7"; }, 10000));
    shoot(QStringLiteral("profile_light.png"));
    AppTheme::apply(AppTheme::darkTheme());
    shoot(QStringLiteral("profile_dark.png"));
    // The theme is shared by the whole process, so the light one is put back for the tests that
    // follow.
    AppTheme::apply(AppTheme::lightTheme());
}

TEST_F(ProfilePageTest, AFriendWithoutARecordShowsTheDefaults)
{
    // No user document has this id, yet loading must still finish and announce the profile, or
    // open() would report a failure.
    ProfilePage *page = open(QStringLiteral("ghost"));
    EXPECT_EQ(page->shownName(), QStringLiteral("닉네임 없음"));
    EXPECT_EQ(page->shownStatus(), QString());
    EXPECT_TRUE(page->avatar()->shownPicture().isNull()) << "the person icon";
    page->noteButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls.size() == 1; }, 10000));
    // The default name shown on the page is also what the note window receives as the nickname.
    EXPECT_TRUE(calls.at(0).endsWith(QStringLiteral("|||ghost/닉네임 없음")));
    // The back control closes the page.
    Q_EMIT page->navBar()->backRequested();
    // Only the blank page from SetUp is left.
    EXPECT_EQ(stack->depth(), 1);
}

} // namespace
