// The form field on the offscreen platform, its slow check answered by a scripted stand-in so answers can
// arrive in any order: a stale answer is dropped, typing fast asks once, the plain check asks nothing, and a
// check that fails shows the failure text.
#include "app/components/form_field.h"

#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include <QCoroSignal>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace quillmere::app;
using namespace quillmere::app::components;

namespace {

// Answers each question only when the test says so: with an error, with none, or by failing.
class ScriptedAnswers : public QObject {
    Q_OBJECT
public:
    QStringList asked;

    static QCoro::Task<std::optional<QString>> ask(ScriptedAnswers *self, QString text)
    {
        const int id = int(self->asked.size());
        self->asked << text;
        Q_EMIT self->askedChanged();
        while (true) {
            const auto [which, error, fail] = co_await qCoro(self, &ScriptedAnswers::answered);
            if (which != id)
                continue;
            if (fail)
                throw std::runtime_error("no answer");
            co_return error.isEmpty() ? std::nullopt : std::optional<QString>(error);
        }
    }
    void answer(int id, const QString &error = {}) { Q_EMIT answered(id, error, false); }
    void fail(int id) { Q_EMIT answered(id, QString(), true); }

Q_SIGNALS:
    void answered(int id, const QString &error, bool fail);
    void askedChanged();
};

const QString kShort = QStringLiteral("2글자 이상 입력해주세요.");
const QString kTaken = QStringLiteral("이미 사용 중인 닉네임입니다.");
const QString kFailed = QStringLiteral("중복 확인에 실패했습니다.");

class FormFieldTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        field.setCheck([](const QString &text) {
            return text.size() < 2 ? std::optional<QString>(kShort) : std::nullopt;
        });
        field.setAsyncCheck([this](QString text) { return ScriptedAnswers::ask(&answers, text); }, 40,
                            kFailed);
        field.resize(360, 120);
        field.show();
    }
    void waitAsked(int n)
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return answers.asked.size() == n; }, 3000)) << answers.asked.size();
    }

    ScriptedAnswers answers;
    FormField field { QStringLiteral("사용자명"), QStringLiteral("사용자명을 입력해주세요") };
};

TEST_F(FormFieldTest, AStaleAnswerIsDropped)
{
    field.setText(QStringLiteral("곰돌"));
    waitAsked(1);
    field.setText(QStringLiteral(" 곰돌이 "));
    waitAsked(2);
    EXPECT_EQ(answers.asked, (QStringList { QStringLiteral("곰돌"), QStringLiteral("곰돌이") }));
    EXPECT_TRUE(field.isChecking());

    QSignalSpy checked(&field, &FormField::checked);
    answers.answer(1);
    ASSERT_TRUE(checked.wait(3000));
    EXPECT_TRUE(checked.last().first().toBool());
    EXPECT_EQ(field.acceptedText(), QStringLiteral("곰돌이"));
    EXPECT_TRUE(field.isAccepted());

    // The older question's answer comes last and says "taken": it changes nothing.
    answers.answer(0, kTaken);
    ASSERT_TRUE(checked.wait(3000));
    EXPECT_FALSE(checked.last().first().toBool());
    EXPECT_EQ(field.error(), std::nullopt);
    EXPECT_EQ(field.acceptedText(), QStringLiteral("곰돌이"));
    EXPECT_TRUE(field.isAccepted());
}

TEST_F(FormFieldTest, TypingFastAsksOnceThePlainCheckAsksNothingAndAFailureShowsItsText)
{
    for (const char *text : { "사", "사자", "사자왕", "사자왕국" })
        field.setText(QString::fromUtf8(text));
    waitAsked(1);
    EXPECT_EQ(answers.asked, QStringList { QStringLiteral("사자왕국") });
    QSignalSpy checked(&field, &FormField::checked);
    answers.answer(0, kTaken);
    ASSERT_TRUE(checked.wait(3000));
    EXPECT_EQ(field.error(), kTaken);
    EXPECT_FALSE(field.isAccepted());
    EXPECT_TRUE(field.findChild<QLabel *>(QStringLiteral("errorLine"))->isVisible());

    // Too short: the plain check's error at once, no question, nothing pending.
    field.setText(QStringLiteral(" 곰 "));
    EXPECT_EQ(field.error(), kShort);
    EXPECT_FALSE(field.isChecking());

    // The check fails: the failure text, and nothing accepted.
    field.setText(QStringLiteral("호랑이"));
    EXPECT_TRUE(field.isChecking());
    waitAsked(2);
    answers.fail(1);
    ASSERT_TRUE(checked.wait(3000));
    EXPECT_EQ(field.error(), kFailed);
    EXPECT_EQ(field.acceptedText(), std::nullopt);
    EXPECT_FALSE(field.isChecking());
}

} // namespace

#include "form_field_test.moc"
