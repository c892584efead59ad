// Sign-up on the offscreen platform: the step-2 rules and the nickname check's ordering as tables (the
// check answered by a scripted stand-in, so answers can arrive in any order), and the whole sign-up against
// a real cloud server, with a record write that fails before it succeeds.
#include "tests/app/login/account_fixture.h"

#include "app/components/alert_dialog.h"
#include "app/components/filled_button.h"
#include "app/components/form_field.h"
#include "app/components/page_stack.h"
#include "app/features/home/home_page.h"
#include "app/features/login/sign_up_page.h"
#include "app/services/account/nickname_availability.h"

#include <QLineEdit>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QToolButton>

#include <QCoroSignal>

using namespace quillmere;
using namespace quillmere::app;
using namespace quillmere::testing;

namespace {

// Answers nickname checks only when the test says so, in the order the test chooses.
class ScriptedNicknames : public QObject, public NicknameCheck {
    Q_OBJECT
public:
    // A nickname's position in this list is the id that answer() takes. Ids keep counting for the
    // whole test, so the third check asked is always id 2.
    QStringList asked;

    // Records the nickname, then suspends until an answer carries this call's id. Several calls
    // can wait at once, which lets a test answer a later check before an earlier one.
    QCoro::Task<bool> isTaken(QString nickname) const override
    {
        // The interface makes this method const, but recording the question and awaiting the
        // object's own signal need a non-const object.
        auto *self = const_cast<ScriptedNicknames *>(this);
        // Taken before the append, so the first question gets id 0.
        const int id = int(self->asked.size());
        self->asked << nickname;
        Q_EMIT self->askedChanged();
        while (true) {
            // One emission wakes every waiting call, and those with another id go round the loop
            // to wait again. With 0 and 1 pending, answer(1, false) ends the second call and
            // leaves the first suspended.
            const auto answer = co_await qCoro(self, &ScriptedNicknames::answered);
            if (std::get<0>(answer) == id)
                co_return std::get<1>(answer);
        }
    }
    // Answers are not stored: an id that nobody is waiting on yet is lost. Tests therefore wait
    // for asked to grow before they call this.
    void answer(int id, bool taken) { Q_EMIT answered(id, taken); }

Q_SIGNALS:
    void answered(int id, bool taken);
    void askedChanged();
};

class SignUpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cloud.start());
        machine = std::make_unique<Machine>(cloud, folder.path());
    }
    // The QPointers own nothing, so the widgets are deleted here, while the machine and the
    // scripted check their pages use still exist. Whichever pointer a test left null makes its
    // delete do nothing.
    void TearDown() override
    {
        delete stack;
        delete app;
        machine->auth->signOut();
    }
    // A page whose nickname checks the scripted stand-in answers.
    SignUpPage *scriptedPage()
    {
        // Installed before the page exists, so that no check of this page goes to the real server.
        machine->session().setNicknameCheck(scripted);
        stack = new PageStack;
        auto *page = new SignUpPage(machine->session());
        stack->push(page);
        stack->resize(520, 800);
        stack->show();
        return page;
    }
    // setText() replaces the whole text in one change, so a call counts as one keystroke. Setting
    // the text a field already holds emits no change at all.
    static void type(components::FormField *field, const QString &text) { field->edit()->setText(text); }
    // Presses the bottom button and waits for its operation to end.
    static void press(SignUpPage *page)
    {
        // wait() counts only emissions that come after it starts, so the operation must finish
        // after click() has returned. A timeout fails the test but leaves only this helper; the
        // caller runs on.
        QSignalSpy done(page, &SignUpPage::operationFinished);
        page->bottomButton()->click();
        ASSERT_TRUE(done.wait(30000));
    }
    // Alerts are windows of their own, so they are looked for among the application's top-level
    // widgets and not inside the page.
    static void closeAlerts()
    {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *alert = qobject_cast<AlertDialog *>(w))
                alert->accept();
    }

    // Members are destroyed in reverse order, so the machine goes before the folder and the server
    // it was built from.
    AccountServer cloud;
    QTemporaryDir folder;
    std::unique_ptr<Machine> machine;
    ScriptedNicknames scripted;
    QPointer<PageStack> stack;
    QPointer<VidudIvezoruriApp> app;
};

// Gets through step one with scripted answers, then runs the table on one and the same page, and
// ends with the eye button and the way back.
TEST_F(SignUpTest, StepTwoRulesAsTyped)
{
    SignUpPage *page = scriptedPage();
    type(page->nicknameField(), QStringLiteral("곰돌이"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return scripted.asked.size() == 1; }, 3000));
    scripted.answer(0, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->canProceed(); }));
    // "다음" checks once more, without the wait.
    QSignalSpy done(page, &SignUpPage::operationFinished);
    page->bottomButton()->click();
    // No event loop has run since the click, so the second question must have been asked inside
    // click() itself. A debounced check would still leave the count at 1.
    ASSERT_EQ(scripted.asked.size(), 2);
    scripted.answer(1, false);
    ASSERT_TRUE(done.wait(3000));
    // currentStep() counts from zero and the label from one: step 1 reads "2 / 3".
    ASSERT_EQ(page->currentStep(), 1);
    EXPECT_EQ(page->progressText(), QStringLiteral("2 / 3"));

    const QString badEmail = QStringLiteral("올바른 이메일 형식이 아닙니다.");
    const QString mismatch = QStringLiteral("비밀번호가 일치하지 않습니다.");
    const QString shortPw = QStringLiteral("비밀번호는 최소 6자리 이상이어야 합니다.");
    const QString noDigit = QStringLiteral("비밀번호에 숫자가 1개 이상 포함되어야 합니다.");
    const struct {
        const char *name;
        const char *email;
        const char *password;
        const char *confirm;
        // An empty optional means that no message is shown, which is not the same as ready: the
        // row with an empty confirmation has no message and still cannot proceed.
        std::optional<QString> emailError, passwordError, confirmError;
        bool canProceed;
    } rows[] = {
        { "all good", "me@example.com", "secret1", "secret1", {}, {}, {}, true },
        { "spaces around both passwords count as equal",
          "me@example.com",
          " secret1",
          "secret1  ",
          {},
          {},
          {},
          true },
        { "a plus sign in the e-mail", "me+1@example.com", "secret1", "secret1", badEmail, {}, {}, false },
        { "a letter outside ASCII", "나@example.com", "secret1", "secret1", badEmail, {}, {}, false },
        { "no dot after the @", "me@example", "secret1", "secret1", badEmail, {}, {}, false },
        { "six letters, no digit", "me@example.com", "abcdef", "abcdef", {}, noDigit, {}, false },
        { "five with a digit", "me@example.com", "abcd1", "abcd1", {}, shortPw, {}, false },
        { "confirmation differs", "me@example.com", "secret1", "secret2", {}, {}, mismatch, false },
        { "confirmation empty", "me@example.com", "secret1", "", {}, {}, {}, false },
    };
    // The fields keep the previous row's text, so each row sets all three.
    for (const auto &row : rows) {
        type(page->emailField(), QString::fromUtf8(row.email));
        // The confirmation goes in before the password on purpose. In the "abcdef" row it is first
        // compared with the old "secret1" and differs; the expected absence of a mismatch holds
        // only if the password typed afterwards is taken into account.
        type(page->confirmField(), QString::fromUtf8(row.confirm));
        type(page->passwordField(), QString::fromUtf8(row.password));
        EXPECT_EQ(page->emailError(), row.emailError) << row.name;
        EXPECT_EQ(page->passwordError(), row.passwordError) << row.name;
        EXPECT_EQ(page->confirmError(), row.confirmError) << row.name;
        EXPECT_EQ(page->canProceed(), row.canProceed) << row.name;
        EXPECT_EQ(page->bottomButton()->isEnabled(), row.canProceed) << row.name;
    }
    // The password boxes hide their characters until the eye shows them.
    EXPECT_EQ(page->passwordField()->edit()->echoMode(), QLineEdit::Password);
    page->passwordField()->trailingButton()->click();
    EXPECT_EQ(page->passwordField()->edit()->echoMode(), QLineEdit::Normal);

    // Back goes one step back; from step 1 it leaves the page.
    page->onBackPressed();
    EXPECT_EQ(page->currentStep(), 0);
    EXPECT_EQ(page->progressText(), QStringLiteral("1 / 3"));
}

// One page lives through the whole test, so the question count runs from 1 to 4 and the matching
// answer ids from 0 to 3.
TEST_F(SignUpTest, OnlyTheNewestNicknameCheckCounts)
{
    SignUpPage *page = scriptedPage();
    // One character: no query, the length message, "다음" disabled.
    type(page->nicknameField(), QStringLiteral(" 곰 "));
    // Three characters were typed, but only one is left once the surrounding spaces are trimmed,
    // which is below the minimum of two.
    EXPECT_EQ(page->nicknameError(), QStringLiteral("2글자 이상 입력해주세요."));
    EXPECT_FALSE(page->bottomButton()->isEnabled());

    // Typing fast: every keystroke restarts the wait, only the last text is asked.
    for (const char *text : { "곰돌", "곰돌이", "곰돌이네" })
        type(page->nicknameField(), QString::fromUtf8(text));
    // The page counts as checking from the keystroke on, while the wait is still running and
    // nothing has been asked.
    EXPECT_TRUE(page->isCheckingNickname());
    ASSERT_TRUE(QTest::qWaitFor([&] { return scripted.asked.size() == 1; }, 3000));
    EXPECT_EQ(scripted.asked, QStringList { QStringLiteral("곰돌이네") });

    // A slower earlier answer that arrives after a later keystroke's changes nothing.
    type(page->nicknameField(), QStringLiteral("곰돌이네집"));
    // Question 0 is still unanswered here, so two checks are now pending at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return scripted.asked.size() == 2; }, 3000));
    // The signal is expected for outdated answers too. Without it, the wait after answer(0, true)
    // would time out, and the test could not tell that the old answer had been handled.
    QSignalSpy checked(page, &SignUpPage::nicknameChecked);
    scripted.answer(1, false);
    ASSERT_TRUE(checked.wait(3000));
    EXPECT_EQ(page->verifiedNickname(), QStringLiteral("곰돌이네집"));
    EXPECT_TRUE(page->canProceed());
    // This answer belongs to "곰돌이네", which is no longer in the field. If it counted, the verified
    // nickname would be lost and the "taken" message would appear.
    scripted.answer(0, true);
    ASSERT_TRUE(checked.wait(3000));
    EXPECT_EQ(page->nicknameError(), std::nullopt);
    EXPECT_EQ(page->verifiedNickname(), QStringLiteral("곰돌이네집"));
    EXPECT_TRUE(page->canProceed());

    // A taken one, and a check that fails.
    type(page->nicknameField(), QStringLiteral("사자왕"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return scripted.asked.size() == 3; }, 3000));
    scripted.answer(2, true);
    ASSERT_TRUE(checked.wait(3000));
    EXPECT_EQ(page->nicknameError(), QStringLiteral("이미 사용 중인 닉네임입니다."));
    EXPECT_FALSE(page->canProceed());

    // "자동 생성": an adjective, an animal and the second, checked the same debounced way.
    page->generateButton()->click();
    // Read straight after the click, so the field has to be filled before click() returns.
    const QString generated = page->nicknameField()->text();
    // The second has no leading zero: "행복한토끼7" matches and "행복한토끼07" does not.
    static const QRegularExpression rule(QStringLiteral(
        "^(부유한|행복한|귀여운|강력한)(너구리|토끼|호랑이|곰|사자|강아지|고양이)([0-9]|[1-5][0-9])$"));
    EXPECT_TRUE(rule.match(generated).hasMatch()) << generated.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return scripted.asked.size() == 4; }, 3000));
    EXPECT_EQ(scripted.asked.last(), generated);
}

// The ten fields are split over two records: nine in the one other users can read, and the e-mail
// in the private one.
TEST_F(SignUpTest, ANewAccountGetsItsTenFieldsAndTheHomePage)
{
    app = new VidudIvezoruriApp(machine->session());
    app->resize(520, 800);
    app->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->gate()->loginPage() != nullptr; }));
    auto *page = new SignUpPage(machine->session());
    app->navigator()->push(page);

    type(page->nicknameField(), QStringLiteral("새싹회원"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->canProceed(); }, 10000));
    press(page);
    ASSERT_EQ(page->currentStep(), 1);
    // Spaces surround the e-mail and the password but not the confirmation. The later checks of
    // the stored address and of signing in with "secret1" prove that both were trimmed.
    type(page->emailField(), QStringLiteral(" new@example.com "));
    type(page->passwordField(), QStringLiteral(" secret1 "));
    type(page->confirmField(), QStringLiteral("secret1"));
    press(page);
    ASSERT_EQ(page->currentStep(), 2);
    EXPECT_EQ(page->bottomButton()->text(), QStringLiteral("완료"));

    // The gate already shows the home page under the completion step.
    const QString uid = machine->auth->uid();
    ASSERT_FALSE(uid.isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->gate()->homePage() != nullptr; }));
    const QJsonObject fields = storedFields(cloud, uid, await(machine->auth->getIdToken()));
    EXPECT_EQ(fieldNames(fields).size(), 9) << fieldNames(fields).join(u',').toStdString();
    EXPECT_FALSE(fields.contains(u"email")) << "every signed-in user reads the record";
    // The address lives where only its owner reads it; no session yet.
    const QJsonObject own = storedPrivateFields(cloud, uid, await(machine->auth->getIdToken()));
    EXPECT_EQ(fieldNames(own), QStringList { QStringLiteral("email") });
    EXPECT_EQ(own.value(u"email").toObject().value(u"stringValue").toString(),
              QStringLiteral("new@example.com"));

    // The third press leaves the completion step. Depth 1 means the sign-up page is off the stack
    // and only the gate's page remains.
    press(page);
    EXPECT_EQ(app->navigator()->depth(), 1);
    EXPECT_NE(app->gate()->homePage(), nullptr);
    // The account was made with the trimmed password.
    machine->auth->signOut();
    await(machine->auth->signInWithEmailAndPassword(QStringLiteral("new@example.com"),
                                                    QStringLiteral("secret1")));
}

// Fails between the two halves of a sign-up, after the account is made and before its record is
// written. The page must remember the first half, so that the next press repeats only the second.
TEST_F(SignUpTest, ARecordThatCouldNotBeWrittenIsWrittenOnTheNextPressNotASecondAccount)
{
    stack = new PageStack;
    auto *page = new SignUpPage(machine->session());
    stack->push(page);
    stack->show();
    QSignalSpy errors(page, &SignUpPage::errorShown);
    type(page->nicknameField(), QStringLiteral("재시도"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->canProceed(); }, 10000));
    press(page);
    type(page->emailField(), QStringLiteral("retry@example.com"));
    type(page->passwordField(), QStringLiteral("secret1"));
    type(page->confirmField(), QStringLiteral("secret1"));

    // The account service works, the document database refuses every write.
    machine->spoilTokens = true;
    press(page);
    EXPECT_EQ(page->currentStep(), 1);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors.first().first().toString(),
              QStringLiteral("회원 정보를 저장하지 못했습니다.\n잠시 후 다시 시도해주세요."));
    closeAlerts();
    // The account exists although the page stayed on its step. The uid is kept to show that the
    // retry goes on with the same account.
    const QString uid = machine->auth->uid();
    ASSERT_FALSE(uid.isEmpty());
    EXPECT_TRUE(page->bottomButton()->isEnabled());

    machine->spoilTokens = false;
    press(page);
    EXPECT_EQ(page->currentStep(), 2);
    // Creating an account again with the same address would be refused and raise a second error,
    // so an unchanged count shows that this step was skipped.
    EXPECT_EQ(errors.size(), 1) << "no email-already-in-use: the account was not made twice";
    EXPECT_EQ(machine->auth->uid(), uid);
    const QJsonObject fields = storedFields(cloud, uid, await(machine->auth->getIdToken()));
    EXPECT_EQ(fieldNames(fields).size(), 9);
    EXPECT_TRUE(storedPrivateFields(cloud, uid, await(machine->auth->getIdToken())).contains(u"email"));
    EXPECT_EQ(fields.value(u"nickname").toObject().value(u"stringValue").toString(),
              QStringLiteral("재시도"));
}

// The nickname is free when typed and when step one is left, then taken before step two is
// confirmed. Only another check at that last press, ahead of creating the account, can notice.
TEST_F(SignUpTest, ANicknameTakenMeanwhileSendsBackToStepOneWithoutAnAccount)
{
    stack = new PageStack;
    auto *page = new SignUpPage(machine->session());
    stack->push(page);
    stack->show();
    type(page->nicknameField(), QStringLiteral("먼저온사람"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->canProceed(); }, 10000));
    press(page);
    type(page->emailField(), QStringLiteral("late@example.com"));
    type(page->passwordField(), QStringLiteral("secret1"));
    type(page->confirmField(), QStringLiteral("secret1"));

    // Someone else takes the nickname now.
    const SignedIn other = cloud.signUp(QStringLiteral("first@example.com"));
    // The fixture's client now acts as the other account, which writes the nickname into its own
    // record. The page hears nothing of this write.
    cloud.http.token = other.idToken;
    ASSERT_EQ(cloud.http
                  .request("PATCH", cloud.server->docUrl(QStringLiteral("users/") + other.uid),
                           QStringLiteral(R"({"fields":{"nickname":{"stringValue":"먼저온사람"}}})").toUtf8())
                  .status,
              200);
    press(page);
    EXPECT_EQ(page->currentStep(), 0);
    EXPECT_EQ(page->nicknameError(), QStringLiteral("이미 사용 중인 닉네임입니다."));
    // The other sign-up went through the server fixture, not this machine's auth, so a uid here
    // could only come from the page.
    EXPECT_TRUE(machine->auth->uid().isEmpty()) << "no account was made";
}

} // namespace

#include "sign_up_test.moc"
