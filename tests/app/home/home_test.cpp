// The home page on the offscreen platform: the rail's highlight rule, the hidden tabs made after the first
// paint, tabs that keep their pages, the note and sign-out buttons, the bottom bar, and the main window's
// hub client per sign-in.
#include "tests/app/login/account_fixture.h"

#include "app/components/page_stack.h"
#include "app/features/home/chats/chats_tab.h"
#include "app/features/home/friends/friends_tab.h"
#include "app/features/home/home_page.h"
#include "app/features/home/notes/notes_tab.h"
#include "app/features/home/settings/settings_tab.h"
#include "app/features/home/side_rail.h"
#include "app/services/account/ipc_manager.h"
#include "channel/method_channel.h"
#include "channel/native_methods.h"

#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

using namespace quillmere;
using namespace quillmere::app;
using namespace quillmere::testing;

namespace {

// Takes the addresses the system would open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
    // Qt finds this method by the name given to setUrlHandler(), so it has to stay invokable and
    // keep its one QUrl parameter.
    Q_INVOKABLE void open(const QUrl &url) { opened << url; }
};

// Tabs and rail items are numbered separately. Tabs 0 to 2 mark the upper item of the same index,
// while tab 3 marks item 0 of the lower rail. The other rail holds nullopt, so no tab marks both.
TEST(RailHighlight, OneRailMarksTheSelectedTab)
{
    const struct {
        int tab;
        RailMarks marks;
    } cases[] = {
        { 0, { 0, std::nullopt } },
        { 1, { 1, std::nullopt } },
        { 2, { 2, std::nullopt } },
        { 3, { std::nullopt, 0 } },
    };
    for (const auto &c : cases)
        EXPECT_EQ(RailMarks::forTab(c.tab), c.marks) << c.tab;
}

// Each test gets a fresh server, signed-in machine and shown page. Tests drive the page by clicks
// or onItemTapped() and read the result through marks(), the tab stacks, and what urls and
// noteWindows collected.
class HomePageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed assertion here leaves SetUp early and skips the test body, but TearDown still
        // runs; page is then null, and deleting null does nothing.
        ASSERT_TRUE(cloud.start());
        machine = std::make_unique<Machine>(cloud, folder.path());
        uid = cloud.signUp(QStringLiteral("home@example.com"), QStringLiteral("secret1")).uid;
        await(machine->auth->signInWithEmailAndPassword(QStringLiteral("home@example.com"),
                                                        QStringLiteral("secret1")));
        MainSession &session = machine->session();
        session.setMakerSite(QUrl(QStringLiteral("https://maker.example/")));
        // The handler is registered for the whole process and points into this fixture, so
        // TearDown has to remove it before urls is destroyed.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &urls, "open");
        // The host's end of "quillmere/native": the note windows it is asked for.
        host.setMethodCallHandler([this](channel::MethodCall call) -> QCoro::Task<channel::MethodResult> {
            // Every call is answered with success, but only a request for a note window is
            // recorded, by the uid it carries.
            if (call.method == channel::native::kOpenNoteWindow)
                noteWindows << call.arguments.toMap().value(QStringLiteral("myUid")).toString();
            co_return channel::MethodResult::success();
        });
        page = new HomePage(session);
        page->resize(900, 700);
        page->show();
    }
    void TearDown() override
    {
        // The page was built on the machine's session, so it goes first, while the machine still
        // exists. The QPointer does not own it, hence the explicit delete.
        delete page;
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    // Marked items of both rails, as "upper:1" / "lower:0".
    QStringList marks() const
    {
        // Upper marks come first, then lower ones, each in index order. Comparing the whole list
        // with a single entry therefore also proves that nothing else is marked on either rail.
        QStringList out;
        for (int i = 0; i < page->upperRail()->items().size(); ++i)
            if (page->upperRail()->items()[i]->isMarked())
                out << QStringLiteral("upper:%1").arg(i);
        for (int i = 0; i < page->lowerRail()->items().size(); ++i)
            if (page->lowerRail()->items()[i]->isMarked())
                out << QStringLiteral("lower:%1").arg(i);
        return out;
    }

    // Members are destroyed in reverse order: the machine, declared after the server and the
    // folder it was built with, goes before both.
    AccountServer cloud;
    QTemporaryDir folder;
    std::unique_ptr<Machine> machine;
    QString uid;
    UrlCatcher urls;
    channel::MethodChannel host { QStringLiteral("quillmere/native"), channel::Side::Host };
    QStringList noteWindows;
    QPointer<HomePage> page;
};

TEST_F(HomePageTest, RailItemsSwitchTabsAndMoveTheMark)
{
    const QList<RailItem *> upper = page->upperRail()->items();
    const QList<RailItem *> lower = page->lowerRail()->items();
    // These sizes are asserted, not just expected, because the steps below index straight into
    // both lists.
    ASSERT_EQ(upper.size(), 4);
    ASSERT_EQ(lower.size(), 2);
    EXPECT_EQ(upper[2]->text(), QStringLiteral("쪽지\n보관함"));
    EXPECT_EQ(upper[3]->text(), QStringLiteral("쪽지\n보내기"));
    EXPECT_EQ(lower[1]->text(), QStringLiteral("로그아웃"));
    EXPECT_EQ(page->selectedTab(), 0);
    EXPECT_EQ(marks(), QStringList { QStringLiteral("upper:0") });

    const struct {
        const char *name;
        RailItem *item;
        int tab;
        QStringList marks;
    } steps[] = {
        { "friends", upper[1], 1, { QStringLiteral("upper:1") } },
        { "send a note: nothing moves", upper[3], 1, { QStringLiteral("upper:1") } },
        { "settings: the lower rail", lower[0], 3, { QStringLiteral("lower:0") } },
        { "chats: back to the upper rail", upper[0], 0, { QStringLiteral("upper:0") } },
        { "notes archive", upper[2], 2, { QStringLiteral("upper:2") } },
    };
    // The steps build on each other: the note button is clicked while friends is selected, so tab
    // 1 and "upper:1" are expected to stay.
    for (const auto &step : steps) {
        step.item->click();
        EXPECT_EQ(page->selectedTab(), step.tab) << step.name;
        EXPECT_EQ(marks(), step.marks) << step.name;
    }
    // The request reaches the host handler through the channel, so the event loop must run before
    // it is seen. One click on the note button means exactly one uid.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !noteWindows.isEmpty(); }, 5000));
    EXPECT_EQ(noteWindows, QStringList { uid }) << "an empty composer for the signed-in user";
    // The marked item wears the mark colour; the others the rail's grey; the note button stays orange.
    EXPECT_EQ(upper[2]->labelColor(), QColor(0xB7, 0x1C, 0x3A));
    // This item was marked a step earlier, so the check also shows that losing the mark restores
    // the grey.
    EXPECT_EQ(upper[0]->labelColor(), AppTheme::current().railUnselected);
    EXPECT_EQ(upper[3]->labelColor(), QColor(0xFF, 0x6A, 0x3D));
}

TEST_F(HomePageTest, TheShownTabComesFirstTheOthersAfterTheFirstPaintOrWhenTapped)
{
    // Shown, not painted yet: the chats tab is there, the hidden ones not.
    EXPECT_NE(page->findChild<ChatsTab *>(), nullptr);
    // This holds only while no event loop has run since SetUp showed the page; waiting or
    // processing events above here would let the hidden tabs appear.
    EXPECT_EQ(page->findChild<FriendsTab *>(), nullptr);
    EXPECT_EQ(page->findChild<MessageTab *>(), nullptr);
    EXPECT_EQ(page->findChild<SettingsTab *>(), nullptr);
    // A tab tapped before then is made at once.
    page->onItemTapped(2);
    auto *notes = page->findChild<MessageTab *>();
    ASSERT_NE(notes, nullptr);
    EXPECT_TRUE(notes->isVisible());
    EXPECT_EQ(page->findChild<FriendsTab *>(), nullptr);
    // After the first paint every tab is there, once each, at the bottom of its own stack.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return page->findChild<FriendsTab *>() && page->findChild<SettingsTab *>(); }, 5000));
    // The counts and the pointer check below catch a notes tab made a second time after the tap
    // had already made it.
    EXPECT_EQ(page->findChildren<ChatsTab *>().size(), 1);
    EXPECT_EQ(page->findChildren<FriendsTab *>().size(), 1);
    EXPECT_EQ(page->findChildren<MessageTab *>().size(), 1);
    EXPECT_EQ(page->findChildren<SettingsTab *>().size(), 1);
    EXPECT_EQ(page->findChild<MessageTab *>(), notes);
    for (int tab = 0; tab < 4; ++tab)
        EXPECT_EQ(page->tabStack(tab)->depth(), 1) << tab;
    // Making the remaining tabs late must not take the selection away from the tapped one.
    EXPECT_EQ(page->selectedTab(), 2);
}

// The colour of a widget's own pixel at a point, as it paints now.
QColor pixelOf(QWidget *widget, const QPoint &at)
{
    // grab() renders at once, without waiting for a paint event. Its image is in device pixels, so
    // the point is scaled: at a ratio of 2, (12, 10) reads pixel (24, 20).
    return widget->grab().toImage().pixelColor(at * widget->devicePixelRatioF());
}

TEST_F(HomePageTest, TheTabsMadeInOneLookFollowAChangeToTheOther)
{
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->findChild<FriendsTab *>() != nullptr; }, 5000));
    auto *chats = page->findChild<ChatsTab *>();
    auto *friends = page->findChild<FriendsTab *>();
    auto *notes = page->findChild<MessageTab *>();
    ASSERT_NE(chats, nullptr);
    ASSERT_NE(notes, nullptr);
    QPushButton *sentButton = nullptr;
    for (QPushButton *button : notes->findChildren<QPushButton *>())
        if (button->text() == u"보낸 쪽지함")
            sentButton = button;
    ASSERT_NE(sentButton, nullptr);
    page->onItemTapped(2); // laid out once, as the user's visit would
    // Lets the posted layout and show events run, so the widgets have their real sizes before
    // pixels are picked by width and height.
    QCoreApplication::processEvents();
    QLabel *title = nullptr;
    for (QLabel *label : friends->findChildren<QLabel *>())
        if (label->text() == u"친구")
            title = label;
    ASSERT_NE(title, nullptr);
    auto *list = friends->findChild<QWidget *>(QStringLiteral("friendList"));
    ASSERT_NE(list, nullptr);
    // Going through dark and then light makes at least one real change whatever the starting look.
    // The widgets were found before the loop, so the same ones must recolour without being
    // rebuilt.
    for (const Theme &look : { AppTheme::darkTheme(), AppTheme::lightTheme() }) {
        AppTheme::apply(look);
        const char *mode = look.dark ? "dark" : "light";
        // The sample point follows the field's size: one 300 wide and 40 high is read at (200,
        // 35).
        for (QLineEdit *field : { chats->searchField(), friends->searchField(), notes->searchField() }) {
            // Inside the border, right of the placeholder and left of the icons.
            const QPoint inside(field->width() * 2 / 3, field->height() - 5);
            EXPECT_EQ(pixelOf(field, inside), look.field)
                << mode << " " << field->placeholderText().toStdString();
        }
        // The friends tab is not the selected one here, so its label may still await polishing;
        // this settles its palette before the colour is read.
        title->ensurePolished();
        EXPECT_EQ(title->palette().color(title->foregroundRole()), look.onSurface) << mode;
        EXPECT_EQ(list->palette().color(QPalette::Window), look.surface) << mode;
        EXPECT_EQ(pixelOf(sentButton, QPoint(12, sentButton->height() / 2)), look.surface)
            << mode << " the unchosen list's button";
    }
}

TEST_F(HomePageTest, EachTabKeepsItsPagesWhileAnotherShows)
{
    // A page opened in the settings tab, and text typed in the chats tab.
    page->onItemTapped(3);
    auto *opened = new QWidget;
    page->tabStack(3)->push(opened);
    page->onItemTapped(0);
    auto *search = new QLineEdit;
    page->tabStack(0)->push(search);
    search->setText(QStringLiteral("검색어"));
    page->onItemTapped(1);
    // isVisible() is false as soon as an ancestor is hidden, so the page can stay on its stack,
    // text included, while another tab shows.
    EXPECT_FALSE(search->isVisible());
    page->onItemTapped(3);
    // Comparing pointers shows that the very same page came back, not a new one like it.
    EXPECT_EQ(page->tabStack(3)->top(), opened);
    EXPECT_TRUE(opened->isVisible());
    page->onItemTapped(0);
    EXPECT_EQ(page->tabStack(0)->top(), search);
    EXPECT_EQ(search->text(), QStringLiteral("검색어"));
}

TEST_F(HomePageTest, BottomBarOpensTheMakersSite)
{
    QTest::mouseClick(page->bottomBar(), Qt::LeftButton);
    EXPECT_EQ(urls.opened, QList<QUrl> { QUrl(QStringLiteral("https://maker.example/")) });
    // Without a handler the offscreen platform opens nothing: the system could not.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    EXPECT_FALSE(page->openMakerSite());
    EXPECT_EQ(page->selectedTab(), 0);
}

TEST_F(HomePageTest, EachSignInGetsItsOwnHubClientAndTheOldOneIsClosed)
{
    IpcManager &ipc = machine->session().hubConnection();
    // A QPointer turns null if the client is deleted, which lets the wait below look at it without
    // touching freed memory.
    QPointer<hub::HubClient> first = ipc.client();
    ASSERT_FALSE(first.isNull());
    EXPECT_EQ(first->myUid(), uid);
    EXPECT_EQ(first->roomId(), QStringLiteral("main"));

    // The user stays signed in; replacing the page on the same session is what brings the new
    // client. The new page goes into the same member, so TearDown deletes it.
    delete page;
    page = new HomePage(machine->session());
    QPointer<hub::HubClient> second = ipc.client();
    ASSERT_FALSE(second.isNull());
    EXPECT_NE(second.data(), first.data());
    // The old client may be gone or merely disposed, and either counts as closed. The null test
    // comes first so that isDisposed() is never called on a deleted client.
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.isNull() || first->isDisposed(); }, 5000));
    // Closing the old client must not take the new one down with it.
    EXPECT_FALSE(second->isDisposed());
}

TEST_F(HomePageTest, SignOutEndsTheSession)
{
    // Stored beforehand so that its absence at the end proves a removal; without it the last check
    // could pass with nothing done.
    machine->preferences.setString(QStringLiteral("session_token"), QStringLiteral("123"));
    page->lowerRail()->items()[1]->click();
    // Signing out finishes after the click returns, so the test waits for the uid to empty. The
    // token is checked right after, without another wait, and so must be gone by then.
    ASSERT_TRUE(QTest::qWaitFor([&] { return machine->auth->uid().isEmpty(); }, 10000));
    EXPECT_FALSE(machine->preferences.contains(QStringLiteral("session_token")));
}

} // namespace

#include "home_test.moc"
