// The sign-in screen on the offscreen platform against a real cloud server: error texts, the remembered
// e-mail, the slides, the Caps Lock notice and English input over the login-input channel.
#include "tests/app/login/account_fixture.h"

#include "app/components/page_stack.h"
#include "app/features/login/login_page.h"
#include "app/features/login/reset_password_page.h"
#include "app/features/login/sign_up_page.h"
#include "app/features/login/welcome_slides.h"
#include "channel/method_channel.h"

#include <QSignalSpy>
#include <QTimer>

using namespace quillmere;
using namespace quillmere::app;
using namespace quillmere::testing;

namespace {

// The preference keys under which the page is expected to keep the address and the tick; the tests
// write them directly to set up a starting state.
const QString kSavedEmail = QStringLiteral("saved_email");
const QString kRememberEmail = QStringLiteral("remember_email");

class LoginPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cloud.start());
        machine = std::make_unique<Machine>(cloud, folder.path());
        // Starts without a remembered address or a session token, which the tests later check for
        // by key.
        for (const QString &key : { kSavedEmail, kRememberEmail, QStringLiteral("session_token") })
            machine->preferences.remove(key);
        cloud.signUp(QStringLiteral("user@example.com"), QStringLiteral("secret1"));
    }
    void TearDown() override
    {
        // Runs before the fixture's members are destroyed, because the page on the stack was built
        // on the machine's session. The guarded pointer is null when a test opened no page, and
        // deleting null does nothing.
        delete stack;
        machine->auth->signOut();
    }

    // Each call replaces the stack of the previous one, so a test should go on only with the page
    // returned last.
    LoginPage *openPage()
    {
        delete stack;
        stack = new PageStack;
        stack->resize(520, 800);
        auto *page = new LoginPage(machine->session());
        stack->push(page);
        stack->show();
        return page;
    }
    static void fill(LoginPage *page, const QString &email, const QString &password)
    {
        page->showEmailLoginSheet();
        page->emailField()->setText(email);
        page->passwordField()->setText(password);
    }
    // Presses the sheet's button and waits for the sign-in to end; the result it reported.
    static bool signIn(LoginPage *page)
    {
        // The spy is connected before the click so that the result can't arrive unnoticed.
        QSignalSpy finished(page, &LoginPage::loginFinished);
        EXPECT_TRUE(page->sheetLoginButton()->isEnabled());
        page->sheetLoginButton()->click();
        EXPECT_TRUE(finished.wait(20000));
        // After a timeout the list is empty, and the check in front keeps first() from being
        // called on it. A timeout therefore counts as a failed sign-in.
        return !finished.isEmpty() && finished.first().first().toBool();
    }

    // The tests fail sign-ins on purpose several times and expect the text of each cause, not the
    // one for too many attempts.
    AccountServer cloud { "maxFailedSignIns=100\n" };
    QTemporaryDir folder;
    std::unique_ptr<Machine> machine;
    QPointer<PageStack> stack;
};

// A code without a text of its own falls back to a general one with the code in parentheses, so
// "quota-exceeded" stays readable to support and even an empty code gives "로그인 실패 ()".
TEST(LoginErrorTexts, EveryCodeHasItsText)
{
    const struct {
        const char *code;
        const char *text;
    } cases[] = {
        { "user-not-found", "가입되지 않은 이메일입니다." },
        { "wrong-password", "비밀번호가 올바르지 않습니다." },
        { "invalid-email", "이메일 형식이 올바르지 않습니다." },
        { "user-disabled", "정지된 계정입니다." },
        { "invalid-credential", "이메일 또는 비밀번호가 올바르지 않습니다." },
        { "too-many-requests", "로그인 시도가 너무 많습니다. 잠시 후 다시 시도해주세요." },
        { "network-request-failed", "네트워크 연결을 확인해주세요." },
        { "quota-exceeded", "로그인 실패 (quota-exceeded)" },
        { "", "로그인 실패 ()" },
    };
    for (const auto &c : cases)
        EXPECT_EQ(LoginPage::errorTextFor(QString::fromUtf8(c.code)), QString::fromUtf8(c.text)) << c.code;
}

// All rows run on the same open page, so every failure must also leave it ready for the next try:
// the button enabled again, and no session token or signed-in user left behind.
TEST_F(LoginPageTest, FailedSignInsShowTheirTextAndKeepTheFields)
{
    const struct {
        const char *name;
        QString email;
        QString password;
        QString text;
    } rows[] = {
        { "unknown e-mail", QStringLiteral("nobody@example.com"), QStringLiteral("secret1"),
          QStringLiteral("가입되지 않은 이메일입니다.") },
        { "wrong password", QStringLiteral("user@example.com"), QStringLiteral("wrong99"),
          QStringLiteral("비밀번호가 올바르지 않습니다.") },
        // A field of spaces enables the button; the trimmed, empty text is what the service refuses.
        { "e-mail of spaces", QStringLiteral("   "), QStringLiteral("secret1"),
          QStringLiteral("이메일 형식이 올바르지 않습니다.") },
        { "password of spaces", QStringLiteral("user@example.com"), QStringLiteral("   "),
          QStringLiteral("로그인 실패 (missing-password)") },
    };
    LoginPage *page = openPage();
    for (const auto &row : rows) {
        fill(page, row.email, row.password);
        EXPECT_FALSE(signIn(page)) << row.name;
        EXPECT_EQ(page->errorText(), row.text) << row.name;
        EXPECT_TRUE(page->errorLabel()->isVisibleTo(page->sheet())) << row.name;
        // The fields must hold the text exactly as typed, spaces included, even though the trimmed
        // text is what gets sent.
        EXPECT_EQ(page->emailField()->text(), row.email) << row.name;
        EXPECT_EQ(page->passwordField()->text(), row.password) << row.name;
        EXPECT_TRUE(page->sheetLoginButton()->isEnabled()) << row.name;
        EXPECT_FALSE(machine->preferences.contains(QStringLiteral("session_token"))) << row.name;
        EXPECT_TRUE(machine->auth->uid().isEmpty()) << row.name;
    }

    // The server gone: a transport failure.
    cloud.server->stop();
    // Correct credentials are used here, so only the lost connection can explain the failure. This
    // step comes last because the rows above need the server.
    fill(page, QStringLiteral("user@example.com"), QStringLiteral("secret1"));
    EXPECT_FALSE(signIn(page));
    EXPECT_EQ(page->errorText(), QStringLiteral("네트워크 연결을 확인해주세요."));
}

// The button looks at the raw text: a single space in both fields enables it, although trimming
// leaves nothing to send.
TEST_F(LoginPageTest, ButtonNeedsBothFieldsAsTyped)
{
    LoginPage *page = openPage();
    page->showEmailLoginSheet();
    const struct {
        const char *email;
        const char *password;
        bool enabled;
    } cases[] = {
        { "", "", false }, { "a@b.c", "", false }, { "", "x", false }, { " ", " ", true }, { "a", "b", true }
    };
    // The cases share one page and switch between enabled and disabled, so the button has to
    // follow each change of text in both directions.
    for (const auto &c : cases) {
        page->emailField()->setText(QString::fromUtf8(c.email));
        page->passwordField()->setText(QString::fromUtf8(c.password));
        EXPECT_EQ(page->sheetLoginButton()->isEnabled(), c.enabled) << c.email << "|" << c.password;
    }
    // The eye shows and hides the password.
    EXPECT_EQ(page->passwordField()->echoMode(), QLineEdit::Password);
    page->eyeAction()->trigger();
    EXPECT_EQ(page->passwordField()->echoMode(), QLineEdit::Normal);
    page->eyeAction()->trigger();
    EXPECT_EQ(page->passwordField()->echoMode(), QLineEdit::Password);
}

// Covers what a successful sign-in leaves behind in the preferences, the private document and the
// public record, for each combination of tick and sheet in the table.
TEST_F(LoginPageTest, SignInWritesTheTokenAndRemembersTheEmailAsTicked)
{
    struct Row {
        const char *name;
        bool tick;
        bool closeSheetEarly;
        std::optional<QString> savedBefore;
        std::optional<QString> savedAfter;
        std::optional<bool> rememberAfter;
    };
    // In the third row the box is ticked but the sheet is dismissed while the request runs. The
    // old address and the false flag written beforehand must both survive, which shows that the
    // tick isn't applied after the sheet has closed.
    const Row rows[] = {
        { "ticked", true, false, std::nullopt, QStringLiteral("user@example.com"), true },
        { "unticked removes the saved e-mail", false, false, QStringLiteral("user@example.com"), std::nullopt,
          false },
        { "sheet closed before the end leaves the preferences", true, true, QStringLiteral("old@example.com"),
          QStringLiteral("old@example.com"), false },
    };
    for (const Row &row : rows) {
        // Every row sets its own starting preferences, because the previous row's sign-in may have
        // changed them.
        if (row.savedBefore) {
            machine->preferences.setString(kSavedEmail, *row.savedBefore);
            machine->preferences.setBool(kRememberEmail, false);
        } else {
            machine->preferences.remove(kSavedEmail);
            machine->preferences.remove(kRememberEmail);
        }
        LoginPage *page = openPage();
        // Spaces around the e-mail and the password are trimmed before they are sent.
        fill(page, QStringLiteral("  user@example.com "), QStringLiteral(" secret1  "));
        page->rememberBox()->setChecked(row.tick);
        QSignalSpy finished(page, &LoginPage::loginFinished);
        page->sheetLoginButton()->click();
        // No events are processed between the click and this check, so the loading state must be
        // set within the click itself. The disabled button keeps a second click from starting
        // another sign-in.
        EXPECT_TRUE(page->isLoading()) << row.name;
        EXPECT_FALSE(page->sheetLoginButton()->isEnabled()) << row.name;
        if (row.closeSheetEarly)
            page->sheet()->dismiss();
        ASSERT_TRUE(finished.wait(20000)) << row.name;
        EXPECT_TRUE(finished.first().first().toBool()) << row.name;
        EXPECT_EQ(machine->preferences.getString(kSavedEmail), row.savedAfter) << row.name;
        EXPECT_EQ(machine->preferences.getBool(kRememberEmail), row.rememberAfter) << row.name;
        EXPECT_FALSE(page->isLoading()) << row.name;
        // The sheet may already be gone or merely closed, and both are accepted.
        EXPECT_TRUE(!page->sheet() || !page->sheet()->isOpen()) << row.name << ": the sheet closes";

        // The same token on this machine and in the owner's private document, none in the public record.
        const QString uid = machine->auth->uid();
        ASSERT_FALSE(uid.isEmpty()) << row.name;
        // The session token is read from the preferences first and then compared with the server's
        // copy. The two must be equal, since the session guard judges this machine by that
        // comparison.
        const std::optional<QString> token = machine->preferences.getString(QStringLiteral("session_token"));
        ASSERT_TRUE(token) << row.name;
        const QString idToken = await(machine->auth->getIdToken());
        const QJsonObject fields = storedFields(cloud, uid, idToken);
        EXPECT_EQ(storedPrivateFields(cloud, uid, idToken)
                      .value(u"sessionToken")
                      .toObject()
                      .value(u"stringValue")
                      .toString(),
                  *token)
            << row.name;
        // The public record must stay free of the token; only the private document may hold it.
        EXPECT_FALSE(fields.contains(u"sessionToken")) << row.name;
        EXPECT_TRUE(fields.value(u"isOnline").toObject().value(u"booleanValue").toBool()) << row.name;
        // Signs out so that the next row begins without a user.
        machine->auth->signOut();
    }

    // After an unticked sign-in the page opens with an empty e-mail field; after a ticked one with it.
    machine->preferences.remove(kSavedEmail);
    machine->preferences.setBool(kRememberEmail, false);
    LoginPage *page = openPage();
    page->showEmailLoginSheet();
    // Lets pending events run first, so an address filled in late would be caught by the check
    // below.
    QTest::qWait(0);
    EXPECT_EQ(page->emailField()->text(), QString());
    machine->preferences.setString(kSavedEmail, QStringLiteral("user@example.com"));
    machine->preferences.setBool(kRememberEmail, true);
    // A new page is opened because the preferences were changed after the previous one was shown.
    page = openPage();
    page->showEmailLoginSheet();
    // The address may appear only after some events have run, so this waits for it and doesn't
    // read the field at once.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return page->emailField()->text() == QStringLiteral("user@example.com"); }));
    EXPECT_TRUE(page->rememberBox()->isChecked());
}

// Runs the whole app, where the gate swaps the login page for the home page as soon as the user is
// signed in. The rest of the sign-in must still save the address after that swap.
TEST_F(LoginPageTest, RememberedEmailIsSavedEvenWhenTheGateReplacedThePage)
{
    auto *app = new VidudIvezoruriApp(machine->session());
    // Guarded so that the delete at the end does nothing if the app object is already gone.
    QPointer<VidudIvezoruriApp> guard(app);
    app->resize(520, 800);
    app->show();
    AuthGate *gate = app->gate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate->loginPage() != nullptr; }));
    // The gate may delete the page during the sign-in, so it is held by a guarded pointer and
    // tested for null before its last use.
    QPointer<LoginPage> page = gate->loginPage();
    fill(page, QStringLiteral("user@example.com"), QStringLiteral("secret1"));
    page->rememberBox()->setChecked(true);
    page->sheetLoginButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate->homePage() != nullptr; }, 20000));
    // The sign-in itself goes on after the gate took the page away.
    ASSERT_TRUE(QTest::qWaitFor([&] { return machine->preferences.getBool(kRememberEmail) == true; }, 20000));
    EXPECT_EQ(machine->preferences.getString(kSavedEmail), QStringLiteral("user@example.com"));
    // The page may be deleted or just taken out of the window; what matters is that it is no
    // longer shown.
    EXPECT_TRUE(page.isNull() || !isMounted(page));
    delete guard;
}

// Offsets count in pages: 1.0 is the second slide at rest and 2.0 the third. Waiting for the exact
// value means waiting for the slide movement to end.
TEST_F(LoginPageTest, SlidesAdvanceByTimerAndButtons)
{
    LoginPage *page = openPage();
    WelcomeSlideStrip *strip = page->slideStrip();
    ASSERT_EQ(strip->pageCount(), 3);
    // The normal interval is checked before the test shortens it further down.
    EXPECT_EQ(page->autoSlideTimer()->interval(), 5000);
    const QStringList titles { QStringLiteral("Welcome to 퀼미어!"), QStringLiteral("실시간 쪽지 전송"),
                               QStringLiteral("대화방 & 주요기사 공유") };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(strip->slides()[i]->title, titles[i]);
    // The first slide: previous dimmed and inert.
    EXPECT_FALSE(strip->previousButton()->isEnabled());
    EXPECT_TRUE(strip->nextButton()->isEnabled());
    // A click on a disabled button does nothing, so the strip must stay on the first page.
    strip->previousButton()->click();
    EXPECT_EQ(strip->currentPage(), 0);

    strip->nextButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return strip->offset() == 1.0; }, 3000));
    EXPECT_EQ(strip->currentPage(), 1);
    EXPECT_EQ(page->slideDots()->current(), 1);
    EXPECT_TRUE(strip->previousButton()->isEnabled());

    // The timer's ticks (made quick here): to the third, then from the last back to the first.
    page->autoSlideTimer()->setInterval(600);
    ASSERT_TRUE(QTest::qWaitFor([&] { return strip->offset() == 2.0; }, 5000));
    // Stopped while the last slide is examined, since another tick would move the strip back to
    // the first.
    page->autoSlideTimer()->stop();
    // The button fades gradually, so the test waits until the drawn opacity has come down to about
    // 0.3.
    ASSERT_TRUE(QTest::qWaitFor([&] { return strip->nextButton()->drawnOpacity() < 0.31; }));
    EXPECT_FALSE(strip->nextButton()->isEnabled());
    strip->nextButton()->click();
    EXPECT_EQ(strip->currentPage(), 2);
    page->autoSlideTimer()->start();
    // With the third slide showing, the next tick must wrap from page 2 to page 0.
    ASSERT_TRUE(QTest::qWaitFor([&] { return strip->currentPage() == 0; }, 5000));
    page->autoSlideTimer()->stop();
    // The dot widths are animated too. The current dot ends near 24 and the others near 6, and the
    // limits 23.9 and 6.1 leave a little room for rounding.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->slideDots()->dotWidth(0) > 23.9; }, 3000))
        << page->slideDots()->current() << " " << page->slideDots()->dotWidth(0) << " "
        << page->slideDots()->dotWidth(1) << " " << page->slideDots()->dotWidth(2);
    EXPECT_LT(page->slideDots()->dotWidth(2), 6.1);
}

// The test plays the host's part on the same channel name that the page uses, which lets it change
// the Caps Lock answer and count the requests for English input.
TEST_F(LoginPageTest, CapsLockAndEnglishInputGoThroughTheHost)
{
    // A host that answers: Caps Lock on, and English input asked when the password field takes focus.
    channel::MethodChannel host(QStringLiteral("quillmere/login_input"), channel::Side::Host);
    int englishAsked = 0;
    bool capsOn = true;
    // The handler captures both variables by reference, so a later change to capsOn shows in the
    // next answer. It is installed before the page opens, so the first query already finds it.
    host.setSyncMethodCallHandler([&](const channel::MethodCall &call) {
        if (call.method == u"isCapsLockOn")
            return channel::MethodResult::success(capsOn);
        if (call.method == u"setEnglishInput") {
            ++englishAsked;
            return channel::MethodResult::success();
        }
        return channel::MethodResult::notImplemented();
    });
    LoginPage *page = openPage();
    page->showEmailLoginSheet();
    LoginCapsLockNotice *notice = page->capsLockNotice();
    ASSERT_TRUE(QTest::qWaitFor([&] { return notice->capsLockOn(); }, 3000));
    EXPECT_TRUE(notice->isVisibleTo(page->sheet()));
    capsOn = false;
    // Nothing tells the notice about the change; it has to notice through its next query, so this
    // also proves that polling continues after an answer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notice->capsLockOn(); }, 3000));
    EXPECT_FALSE(notice->isVisibleTo(page->sheet()));
    EXPECT_TRUE(notice->isPolling());

    // The window is activated first because a widget gets keyboard focus only in the active
    // window.
    stack->activateWindow();
    page->passwordField()->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return englishAsked >= 1; }, 3000));
    // The field already has the focus, so this click causes no new focus event. The second request
    // must come from the click itself.
    QTest::mouseClick(page->passwordField(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return englishAsked >= 2; }, 3000));
}

// Here no handler is registered on the host side. The first query then finishes without an answer,
// and the notice must stop polling and stay hidden.
TEST_F(LoginPageTest, CapsLockPollingEndsWithoutAHostHandler)
{
    LoginPage *page = openPage();
    page->showEmailLoginSheet();
    LoginCapsLockNotice *notice = page->capsLockNotice();
    // The spy is connected after the sheet has opened, so the test relies on the first check
    // finishing only once events run.
    QSignalSpy checked(notice, &LoginCapsLockNotice::checked);
    ASSERT_TRUE(checked.wait(3000));
    EXPECT_FALSE(notice->isPolling());
    EXPECT_FALSE(notice->capsLockOn());
    EXPECT_FALSE(notice->isVisibleTo(page->sheet()));
    // Three poll periods later still the one query.
    QTimer later;
    later.setSingleShot(true);
    QSignalSpy waited(&later, &QTimer::timeout);
    // The second spent waiting gives a repeated poll time to show up in the query count.
    later.start(1000);
    ASSERT_TRUE(waited.wait(3000));
    EXPECT_EQ(notice->queriesSent(), 1);
}

// Both links open pages on top of the login page, and going back must find the sheet as it was
// left.
TEST_F(LoginPageTest, LinksPushSignUpAndResetAsFullPages)
{
    LoginPage *page = openPage();
    page->showEmailLoginSheet();
    // The buttons are collected once and used again after the pop, which works because the sheet
    // stays alive under the pushed page.
    auto buttons = page->sheet()->findChildren<QPushButton *>();
    // Returns null when no button has the text, so the first link is checked before it is clicked.
    auto find = [&](const QString &text) -> QPushButton * {
        for (QPushButton *b : buttons)
            if (b->text() == text)
                return b;
        return nullptr;
    };
    ASSERT_NE(find(QStringLiteral("비밀번호를 잊으셨나요?")), nullptr);
    find(QStringLiteral("비밀번호를 잊으셨나요?"))->click();
    ASSERT_EQ(stack->depth(), 2);
    EXPECT_NE(qobject_cast<ResetPasswordPage *>(stack->top()), nullptr);
    // Back to the login page, so the second link is clicked from the same state as the first.
    stack->pop();
    EXPECT_EQ(stack->top(), page);
    EXPECT_TRUE(page->sheet()->isOpen()) << "the sheet is still there under the pushed page";
    find(QStringLiteral("회원가입"))->click();
    EXPECT_NE(qobject_cast<SignUpPage *>(stack->top()), nullptr);
}

} // namespace
