// The password-reset page: its button and error states as a table, and its requests against a real cloud
// server (an unknown address, a sent e-mail that closes the page).
#include "tests/app/login/account_fixture.h"

#include "app/components/alert_dialog.h"
#include "app/components/filled_button.h"
#include "app/components/page_stack.h"
#include "app/components/rounded_field.h"
#include "app/features/login/reset_password_page.h"

#include <QDir>
#include <QLineEdit>
#include <QSignalSpy>
#include <QToolButton>

using namespace quillmere;
using namespace quillmere::app;
using namespace quillmere::testing;

namespace {

// Each test builds its own server, machine and page stack, with the reset page as the second
// entry. Members are destroyed in reverse order of declaration, so the stack and its widgets go
// before the machine whose session the page was given, and the machine goes before its folder and
// the server.
class ResetPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs with a null
        // page.
        ASSERT_TRUE(cloud.start());
        machine = std::make_unique<Machine>(cloud, folder.path());
        stack = std::make_unique<PageStack>();
        stack->push(new QWidget); // whatever pushed the page
        page = new ResetPasswordPage(machine->session());
        stack->push(page);
        stack->show();
    }
    // Presses the button, closes the dialog that follows and waits for the request's end.
    std::pair<QString, QString> send()
    {
        // Both spies exist before the click, so a signal sent during it is still recorded. They
        // keep their own copies of the arguments, which lets the code after accept() work without
        // touching the page, by then possibly gone.
        QSignalSpy alerts(page.data(), &ResetPasswordPage::alertShown);
        QSignalSpy finished(page.data(), &ResetPasswordPage::sendFinished);
        page->sendButton()->click();
        // No event loop has run since the click, so the loading state must be set within the click
        // itself.
        EXPECT_TRUE(page->sendButton()->isLoading());
        AlertDialog *alert = nullptr;
        // The dialog is looked up from the page's window, not from the page. A timeout is not
        // fatal here, hence the null check on alert below.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                alert = page->window()->findChild<AlertDialog *>();
                return alert != nullptr;
            },
            20000));
        // Loading has to end while the dialog is still open, before it is accepted.
        EXPECT_FALSE(page->sendButton()->isLoading());
        if (alert) {
            EXPECT_EQ(alert->title(), alerts.value(0).value(0).toString());
            alert->accept();
        }
        // wait() counts only signals that arrive while it runs, so sendFinished must come from the
        // event loop after accept() has returned.
        EXPECT_TRUE(finished.wait(5000));
        if (alerts.isEmpty())
            return {};
        return { alerts.first().at(0).toString(), alerts.first().at(1).toString() };
    }

    AccountServer cloud;
    QTemporaryDir folder;
    std::unique_ptr<Machine> machine;
    std::unique_ptr<PageStack> stack;
    // Turns null when the page is destroyed, as can happen after a successful send closes it.
    QPointer<ResetPasswordPage> page;
};

TEST_F(ResetPageTest, ButtonFollowsTheTypedAddress)
{
    // Outer spaces are ignored, while a plus sign, Hangul letters and a domain without a dot are
    // refused.
    const struct {
        const char *text;
        bool enabled;
    } cases[] = {
        { "", false },
        { "user@example.com", true },
        { "  user@example.com  ", true },
        { "user+tag@example.com", false },
        { "사용자@example.com", false },
        { "user@example", false },
        { "user.name-x_1@mail.example.co", true },
    };
    QLineEdit *field = page->emailField()->edit();
    QToolButton *clear = page->emailField()->trailingButton();
    for (const auto &c : cases) {
        field->setText(QString::fromUtf8(c.text));
        EXPECT_EQ(page->sendButton()->isEnabled(), c.enabled) << c.text;
        // isVisibleTo() leaves out whether the window itself is on screen. The untrimmed text
        // decides, so spaces count as content.
        EXPECT_EQ(clear->isVisibleTo(page), !field->text().isEmpty()) << c.text;
    }
    // The clear button empties the field and disables the button at once.
    field->setText(QStringLiteral("user@example.com"));
    clear->click();
    EXPECT_EQ(field->text(), QString());
    EXPECT_FALSE(page->isEmailValid());
    EXPECT_FALSE(page->sendButton()->isEnabled());

    // Run anyway with a bad address: the message, and no request.
    field->setText(QStringLiteral("not an address"));
    // A click on the disabled button would do nothing, so the request is called directly.
    await(page->sendResetEmail());
    EXPECT_EQ(page->errorText(), QStringLiteral("올바른 이메일 형식을 입력해주세요."));
    // Typing again clears it.
    field->setText(QStringLiteral("not an address!"));
    // The new text is no valid address either: the edit itself removes the message.
    EXPECT_EQ(page->errorText(), std::nullopt);
}

TEST_F(ResetPageTest, RequestsAnswerWithTheirDialog)
{
    cloud.signUp(QStringLiteral("user@example.com"));
    page->emailField()->edit()->setText(QStringLiteral("nobody@example.com"));
    const auto [title, message] = send();
    EXPECT_EQ(title, QStringLiteral("오류"));
    EXPECT_EQ(message,
              QStringLiteral("해당 이메일의 계정을 찾을 수 없습니다.\n가입한 이메일이 맞는지 확인해주세요."));
    // Fatal, because the lines below dereference the page.
    ASSERT_FALSE(page.isNull());
    EXPECT_TRUE(stack->holds(page));
    EXPECT_EQ(page->emailField()->text(), QStringLiteral("nobody@example.com"));
    EXPECT_TRUE(page->sendButton()->isEnabled());

    // Spaces around a known address: sent trimmed, then the page closes itself.
    page->emailField()->edit()->setText(QStringLiteral("  user@example.com "));
    const auto [sentTitle, sentMessage] = send();
    EXPECT_EQ(sentTitle, QStringLiteral("비밀번호 재설정 메일 발송"));
    EXPECT_EQ(
        sentMessage,
        QStringLiteral(
            "입력하신 이메일로 비밀번호 재설정 링크를 보냈습니다.\n메일함(스팸함 포함)을 확인해 주세요."));
    // Two entries became one: only the plain widget from SetUp() is left.
    EXPECT_EQ(stack->depth(), 1);
    // The server's outbox holds the mail for that address.
    const QFileInfoList mails = QDir(cloud.server->dataDir() + QStringLiteral("/outbox"))
                                    .entryInfoList({ QStringLiteral("*.eml") });
    // Exactly one mail also shows that the unknown address produced none.
    ASSERT_EQ(mails.size(), 1);
    QFile mail(mails.first().filePath());
    ASSERT_TRUE(mail.open(QIODevice::ReadOnly));
    EXPECT_TRUE(mail.readAll().contains("user@example.com"));
}

TEST(ResetErrorTexts, EveryCodeHasItsText)
{
    const struct {
        const char *code;
        const char *text;
    } cases[] = {
        { "user-not-found", "해당 이메일의 계정을 찾을 수 없습니다.\n가입한 이메일이 맞는지 확인해주세요." },
        { "invalid-email", "올바르지 않은 이메일입니다." },
        { "too-many-requests", "요청이 너무 많습니다. 잠시 후 다시 시도해주세요." },
        { "network-request-failed", "비밀번호 재설정 이메일을 보내지 못했습니다.\n다시 시도해주세요." },
    };
    for (const auto &c : cases)
        EXPECT_EQ(ResetPasswordPage::errorTextFor(QString::fromUtf8(c.code)), QString::fromUtf8(c.text))
            << c.code;
}

} // namespace
