// The settings tab against a real cloud server: its card following the user's record, its rows and their
// looks, the pages they open, and account deletion: confirmed with a fresh sign-in everything goes and the
// sign-in screen shows; refused for a stale sign-in the user stays with everything kept. Screenshots of the
// tab in both looks go to the build folder's test-shots/.
#include "tests/app/files/test_http_server.h"
#include "tests/app/login/account_fixture.h"

#include "app/components/alert_dialog.h"
#include "app/components/nav_bar.h"
#include "app/components/page_stack.h"
#include "app/components/sheet_host.h"
#include "app/core/spawn.h"
#include "app/features/home/home_page.h"
#include "app/features/home/settings/display_settings_page.h"
#include "app/features/home/settings/notification_settings_page.h"
#include "app/features/home/settings/personal_info_page.h"
#include "app/features/home/settings/settings_tab.h"
#include "app/features/login/login_page.h"
#include "app/features/login/reset_password_page.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>

using namespace quillmere;
using namespace quillmere::app;
using namespace quillmere::testing;

namespace {

// The unnamed namespace keeps this function local to the file, so it does not clash with the one
// of the same name in the other settings test.
QString shotsDir()
{
    const QString dir = QStringLiteral(QUILLMERE_TEST_SHOTS);
    QDir().mkpath(dir);
    return dir;
}

// A test calls start() and then openSettings() itself, so that it can choose the server's settings
// and change the record before the tab reads it. The admin client talks to the server over plain
// HTTP with a service token, apart from the app's session, and so shows what is really stored.
class SettingsScreenTest : public ::testing::Test {
protected:
    // Prepares everything up to the signed-in user; ini is passed to the server as its settings.
    // The user signs in last, so the record and the group are there before the app can read them.
    // The function returns void because the ASSERT macros require it.
    void start(const QByteArray &ini = {})
    {
        cloud = std::make_unique<AccountServer>(ini);
        ASSERT_TRUE(cloud->start());
        machine = std::make_unique<Machine>(*cloud, folder.path());
        const SignedIn user = cloud->signUp(QStringLiteral("carol@example.com"), QStringLiteral("secret1"));
        uid = user.uid;
        // The token must be set before the first admin request below.
        admin.token = cloud->mint(QStringLiteral("service"), serviceClaims());
        // The record as sign-up writes it (no nickname yet), and a favourite group.
        ASSERT_EQ(admin
                      .request("PATCH", docUrl(QStringLiteral("users/") + uid),
                               R"({"fields":{"statusMessage":{"stringValue":""}}})")
                      .status,
                  200);
        // The group lies in a subcollection of the user's document. Firestore does not remove
        // subcollections together with their parent, so the deletion tests look at this document
        // separately.
        ASSERT_EQ(admin
                      .request("PATCH",
                               docUrl(QStringLiteral("users/") + uid + QStringLiteral("/friendGroups/g1")),
                               R"({"fields":{"name":{"stringValue":"가족"}}})")
                      .status,
                  200);
        await(machine->auth->signInWithEmailAndPassword(QStringLiteral("carol@example.com"),
                                                        QStringLiteral("secret1")));
    }
    // The window goes before the members do, so its pages are destroyed while the session they use
    // still exists. A test that opened no window leaves root null, and the delete does nothing.
    void TearDown() override { delete root; }
    QString docUrl(const QString &path) const { return cloud->server->docUrl(path); }

    // The home page inside a page stack of the window, as the sign-in gate puts it, on the settings tab.
    SettingsTab *openSettings()
    {
        root = new QWidget;
        root->resize(900, 760);
        auto *layout = new QVBoxLayout(root);
        layout->setContentsMargins(0, 0, 0, 0);
        // root is the parent, so deleting root also deletes the home page.
        home = new HomePage(machine->session(), root);
        layout->addWidget(home);
        root->show();
        home->onItemTapped(3);
        // Index 3 is the settings tab, and the first widget of its stack is the tab's own page,
        // below the pages opened later.
        auto *tab = qobject_cast<SettingsTab *>(home->tabStack(3)->widget(0));
        EXPECT_NE(tab, nullptr);
        // Waits only while the card still lacks its data; if the data came during the tap, the
        // signal would not come again. A tab that is missing is reported above and returned as
        // null, so the tests check the result before using it.
        if (tab && tab->isProfileWaiting()) {
            QSignalSpy shown(tab, &SettingsTab::profileShown);
            EXPECT_TRUE(shown.wait(10000));
        }
        return tab;
    }
    // Clicks one of the buttons of the sheet shown now.
    static bool clickInSheet(QWidget *over, const QString &name)
    {
        QPushButton *button = nullptr;
        (void)QTest::qWaitFor(
            [&] {
                // Looked up again on each poll, because the sheet may appear only after a
                // coroutine has got that far. The button is found by its object name, not by its
                // text.
                components::Sheet *sheet = components::SheetHost::of(over)->current();
                button = sheet ? sheet->findChild<QPushButton *>(name) : nullptr;
                return button != nullptr;
            },
            5000);
        if (button)
            button->click();
        // Closing the sheet may destroy the button, so after the click the pointer is only
        // compared with null. False means that no such button came within 5 s.
        return button != nullptr;
    }

    // Declared first and so destroyed last: the machine and the clients below depend on the
    // server.
    std::unique_ptr<AccountServer> cloud;
    QTemporaryDir folder;
    std::unique_ptr<Machine> machine;
    TestHttpClient admin;
    QString uid;
    // A QPointer turns null by itself if the widget is destroyed earlier, so TearDown cannot
    // delete it twice.
    QPointer<QWidget> root;
    QPointer<HomePage> home;
};

TEST_F(SettingsScreenTest, RowsCardAndPages)
{
    start();
    SettingsTab *tab = openSettings();
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(tab->profileLines(),
              (QStringList { QStringLiteral("익명의 유저"), QStringLiteral("carol@example.com") }))
        << "no nickname, an empty status message: two lines";

    const struct {
        const char *title;
        // "" demands a row without a subtitle, while nullptr leaves the comparison out: the
        // version text differs from build to build and is compared with versionText() further
        // down.
        const char *subtitle;
        bool chevron;
    } rows[] = {
        { "회원 정보 수정", "프로필 수정 및 관리", true },
        { "비밀번호 재설정", "비밀번호 변경 및 관리", true },
        { "알림 설정", "알림 환경을 관리", true },
        { "화면 설정", "디스플레이 & 테마", true },
        { "로그아웃", "", false },
        { "회원탈퇴", "", false },
        { "버전 정보", nullptr, false },
    };
    const QList<SettingTile *> tiles = tab->tiles();
    // An ASSERT, because the loop reads tiles by index up to 6.
    ASSERT_EQ(tiles.size(), 7);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(tiles[i]->title(), QString::fromUtf8(rows[i].title));
        if (rows[i].subtitle) {
            EXPECT_EQ(tiles[i]->subtitle(), QString::fromUtf8(rows[i].subtitle)) << rows[i].title;
        }
        EXPECT_EQ(tiles[i]->hasChevron(), rows[i].chevron) << rows[i].title;
    }
    // Only the form is checked, "v" at the front and a "+" somewhere in it, so the test holds for
    // every version number.
    EXPECT_TRUE(tab->versionText().startsWith(u'v'));
    EXPECT_TRUE(tab->versionText().contains(u'+'));
    EXPECT_EQ(tab->tile(QStringLiteral("버전 정보"))->subtitle(), tab->versionText());
    EXPECT_EQ(tab->tile(QStringLiteral("회원탈퇴"))->iconColor(), QColor(0xE6, 0x7E, 0x22));
    EXPECT_EQ(tab->tile(QStringLiteral("회원탈퇴"))->titleColor(), QColor(0xE6, 0x7E, 0x22));

    // The card follows the record.
    ASSERT_EQ(
        admin
            .request(
                "PATCH",
                docUrl(QStringLiteral("users/") + uid)
                    + QStringLiteral("?updateMask.fieldPaths=nickname&updateMask.fieldPaths=statusMessage"),
                R"({"fields":{"nickname":{"stringValue":"캐롤"},"statusMessage":{"stringValue":"안녕"}}})")
            .status,
        200);
    // The status message is no longer empty, so the card grows from two lines to three. That
    // number tells when the change has reached the tab.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->profileLines().size() == 3; }, 10000));
    EXPECT_EQ(tab->profileLines(),
              (QStringList { QStringLiteral("캐롤"), QStringLiteral("안녕"),
                             QStringLiteral("carol@example.com") }));
    // Each line of the card below the picture and below the line before it, each its full height.
    const auto cardFaults = [tab] {
        QStringList faults;
        // The lowest y at which the next line may start, in the tab's coordinates. The value 0
        // also means that the picture has not been found yet; the loop below sets it to the bottom
        // edge of the first label with a picture.
        int lineTop = 0;
        for (QLabel *label : tab->findChildren<QLabel *>())
            if (!label->pixmap().isNull() && lineTop == 0)
                lineTop = label->mapTo(tab, QPoint(0, label->height())).y();
        for (const QString &text : tab->profileLines()) {
            for (QLabel *line : tab->findChildren<QLabel *>()) {
                if (line->text() != text)
                    continue;
                // Labels sit in different parents, so the position is mapped to the tab to make
                // the lines comparable.
                const QRect at(line->mapTo(tab, QPoint(0, 0)), line->size());
                if (at.top() < lineTop)
                    faults << text + QStringLiteral(" overlaps what is above it");
                // The size hint is the height the text needs; a lower label would show it cut off.
                if (at.height() < line->sizeHint().height())
                    faults << text + QStringLiteral(" is cut");
                // QRect::bottom() is the last row inside the rectangle, so a line at top 100 with
                // height 20 ends at 119 and the next may start at 120.
                lineTop = at.bottom() + 1;
            }
        }
        return faults;
    };
    (void)QTest::qWaitFor([&] { return cardFaults().isEmpty(); }, 2000);
    // The wait above gives the layout time to place the new lines, and its result is ignored. This
    // comparison decides, and on failure it prints which lines are at fault.
    EXPECT_EQ(cardFaults(), QStringList());
    root->grab().save(shotsDir() + QStringLiteral("/settings_light.png"));

    // Pages open on the tab's own stack and stay there across a visit to another tab; the version row
    // does nothing.
    PageStack *stack = home->tabStack(3);
    Q_EMIT tab->tile(QStringLiteral("버전 정보"))->tapped();
    EXPECT_EQ(stack->depth(), 1);
    Q_EMIT tab->tile(QStringLiteral("알림 설정"))->tapped();
    ASSERT_EQ(stack->depth(), 2);
    auto *alerts = qobject_cast<NotificationSettingsPage *>(stack->top());
    ASSERT_NE(alerts, nullptr);
    EXPECT_EQ(alerts->navBar()->title(), QStringLiteral("알림 설정"));
    home->onItemTapped(0);
    home->onItemTapped(3);
    // The very same page object is on top, so the visit to the other tab neither closed the page
    // nor built a new one.
    EXPECT_EQ(stack->top(), alerts);
    Q_EMIT alerts->navBar()->backRequested();
    EXPECT_EQ(stack->depth(), 1);
    // The other two rows open their own pages.
    Q_EMIT tab->tile(QStringLiteral("회원 정보 수정"))->tapped();
    // The cast gives null for a page of another class, so this checks which page was opened. Each
    // one is popped before the next row is tapped.
    EXPECT_NE(qobject_cast<PersonalInfoPage *>(stack->top()), nullptr);
    stack->pop();
    Q_EMIT tab->tile(QStringLiteral("화면 설정"))->tapped();
    EXPECT_NE(qobject_cast<AppDisplaySettingPage *>(stack->top()), nullptr);
    stack->pop();
    Q_EMIT tab->tile(QStringLiteral("비밀번호 재설정"))->tapped();
    EXPECT_NE(qobject_cast<ResetPasswordPage *>(stack->top()), nullptr);
}

// A picture that is not square shows its middle in the card's circle, as every other round picture does:
// not the whole picture squeezed into the circle.
TEST_F(SettingsScreenTest, ATallPictureShowsItsMiddleInTheCardsCircle)
{
    start();
    // 200 x 300: its middle square green, the bands above and below it red.
    RawHttpServer pictures;
    // Outlives the block below, which ends the buffer that writes into it. The route then takes a
    // copy of the finished bytes.
    QByteArray png;
    {
        QImage picture(200, 300, QImage::Format_RGB32);
        picture.fill(Qt::red);
        // The painter is a temporary that is destroyed at the end of this line, so painting has
        // finished before the picture is saved.
        QPainter(&picture).fillRect(QRect(0, 50, 200, 200), Qt::green);
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(picture.save(&buffer, "PNG"));
    }
    pictures.route("/tall.png", [png](QTcpSocket *s) { RawHttpServer::answer(s, 200, "image/png", png); });
    ASSERT_EQ(admin
                  .request("PATCH",
                           docUrl(QStringLiteral("users/") + uid)
                               + QStringLiteral("?updateMask.fieldPaths=profileImageUrl"),
                           QStringLiteral(R"({"fields":{"profileImageUrl":{"stringValue":"%1"}}})")
                               .arg(pictures.url("/tall.png"))
                               .toUtf8())
                  .status,
              200);
    SettingsTab *tab = openSettings();
    ASSERT_NE(tab, nullptr);
    QLabel *circle = nullptr;
    // The first label that holds a picture is the card's circle.
    for (QLabel *label : tab->findChildren<QLabel *>())
        if (!circle && !label->pixmap().isNull())
            circle = label;
    ASSERT_NE(circle, nullptr);
    // The circle's middle column, from near its top to near its bottom.
    const auto column = [circle] {
        // Taken anew on each call, because the picture arrives over the network after the tab is
        // shown.
        const QImage shot = circle->grab().toImage();
        const qreal dpr = shot.devicePixelRatio();
        const QPoint centre = circle->rect().center();
        QList<QColor> colours;
        // The outer points tell the two ways of drawing apart. Squeezed into a circle 100 high,
        // for example, each red band would take 300 / 50 = 6, one sixth of the height, about 17
        // pixels, and the points 44 from the centre would be red. With the middle cut out, all
        // five are green. The offsets are in widget units, so they are multiplied by the pixel
        // ratio to find the image's pixel.
        for (int dy : { -44, -30, 0, 30, 44 })
            colours << shot.pixelColor((QPointF(centre + QPoint(0, dy)) * dpr).toPoint());
        return colours;
    };
    // Leaves room for the small colour changes that scaling can bring.
    const auto isGreen = [](const QColor &c) { return c.green() > 200 && c.red() < 60 && c.blue() < 60; };
    // The middle is green in either way of drawing, so it only tells that the picture has arrived.
    // The loop below then checks the points that matter.
    ASSERT_TRUE(QTest::qWaitFor([&] { return isGreen(column().at(2)); }, 10000)) << "the picture came";
    for (const QColor &c : column())
        EXPECT_TRUE(isGreen(c)) << c.name().toStdString();
    root->grab().save(shotsDir() + QStringLiteral("/settings_tall_picture.png"));
}

TEST_F(SettingsScreenTest, DarkLook)
{
    start();
    // Set before the tab is built, so this checks the colours that a new tab starts with.
    AppTheme::apply(AppTheme::darkTheme());
    SettingsTab *tab = openSettings();
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(tab->tile(QStringLiteral("회원탈퇴"))->titleColor(), QColor(0xE5, 0x73, 0x73));
    root->grab().save(shotsDir() + QStringLiteral("/settings_dark.png"));
    // This fixture's TearDown does not reset the theme, which is shared by the whole process, so
    // the test puts the light one back itself.
    AppTheme::apply(AppTheme::lightTheme());
}

TEST_F(SettingsScreenTest, ConfirmedDeletionRemovesEverythingAndShowsTheSignInScreen)
{
    start();
    SettingsTab *tab = openSettings();
    ASSERT_NE(tab, nullptr);
    // "취소" deletes nothing; a click beside the alert does not close it.
    spawn(tab, tab->confirmAndDelete());
    ASSERT_TRUE(QTest::qWaitFor([&] { return components::SheetHost::of(tab)->current() != nullptr; }, 5000));
    components::Sheet *alert = components::SheetHost::of(tab)->current();
    EXPECT_FALSE(alert->isDismissible());
    root->grab().save(shotsDir() + QStringLiteral("/settings_delete_alert.png"));
    ASSERT_TRUE(clickInSheet(tab, QStringLiteral("cancel")));
    // The record is still there after the refusal.
    EXPECT_EQ(admin.get(docUrl(QStringLiteral("users/") + uid)).status, 200);

    // Made after the cancelled run and before the confirmed one starts, so that the end of the
    // deletion cannot be missed.
    QSignalSpy ended(tab, &SettingsTab::deletionEnded);
    spawn(tab, tab->confirmAndDelete());
    ASSERT_TRUE(clickInSheet(tab, QStringLiteral("confirm")));
    ASSERT_TRUE(ended.wait(15000));
    EXPECT_TRUE(ended.at(0).at(0).toBool());
    EXPECT_EQ(machine->auth->uid(), QString()) << "the local sign-in went";
    EXPECT_EQ(admin.get(docUrl(QStringLiteral("users/") + uid)).status, 404);
    // Deleting the user's document alone would leave this one behind, so a 404 here shows that the
    // data below it was removed too.
    EXPECT_EQ(admin.get(docUrl(QStringLiteral("users/") + uid + QStringLiteral("/friendGroups/g1"))).status,
              404);
    // The same address and password that worked in start(), sent straight to the server, so the
    // answer does not depend on what the app has stored locally.
    const HttpAnswer signIn = cloud->call(QStringLiteral("signInWithPassword"),
                                          { { QStringLiteral("email"), QStringLiteral("carol@example.com") },
                                            { QStringLiteral("password"), QStringLiteral("secret1") } });
    EXPECT_EQ(signIn.status, 400) << "the account is gone";
}

TEST_F(SettingsScreenTest, AStaleSignInIsRefusedAndTheUserStaysWithEverything)
{
    // A sign-in made this very second has an age of 0, which is already above a limit of -5, so
    // the test need not wait for one to grow old.
    start("recentLoginSeconds=-5\n"); // every sign-in counts as too old
    SettingsTab *tab = openSettings();
    ASSERT_NE(tab, nullptr);
    QSignalSpy ended(tab, &SettingsTab::deletionEnded);
    spawn(tab, tab->confirmAndDelete());
    ASSERT_TRUE(clickInSheet(tab, QStringLiteral("confirm")));
    ASSERT_TRUE(ended.wait(15000));
    EXPECT_FALSE(ended.at(0).at(0).toBool());
    AlertDialog *error = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // This message is a window of its own and not a sheet inside the page, so it is
            // searched for among the application's top-level windows. Visibility and title keep
            // other dialogs out.
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *a = qobject_cast<AlertDialog *>(w); a && a->isVisible() && a->title() == u"오류")
                    error = a;
            return error != nullptr;
        },
        5000));
    EXPECT_EQ(error->message(), QStringLiteral("탈퇴 처리에 실패했습니다.\n다시 로그인 후 시도해주세요."));
    // Closes the message, so that it does not stay open after the test.
    error->accept();
    EXPECT_EQ(machine->auth->uid(), uid) << "still signed in";
    // The refusal must come before anything is removed: both the record and the group below it are
    // still there, so a refused deletion does not leave the user with half of the data.
    EXPECT_EQ(admin.get(docUrl(QStringLiteral("users/") + uid)).status, 200);
    EXPECT_EQ(admin.get(docUrl(QStringLiteral("users/") + uid + QStringLiteral("/friendGroups/g1"))).status,
              200);
}

} // namespace
