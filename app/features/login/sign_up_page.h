#pragma once

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;
class QVariantAnimation;

namespace quillmere::app::components {
class FormField;
}

namespace quillmere::app {

class MainSession;
class FilledButton;
class NavBar;

// Sign-up in three steps on one page: (1) a unique nickname, (2) e-mail and password, which create the
// account and its user record, (3) the completion screen, whose "완료" reveals the home page that the
// sign-in gate already shows underneath.
class SignUpPage : public QWidget {
    Q_OBJECT
public:
    SignUpPage(MainSession &context, QWidget *parent = nullptr);

    static QString getKoreanAuthErrorMessage(const QString &code);
    // The e-mail rule of sign-up and password reset, applied to the trimmed text.
    static bool isValidEmail(const QString &text);

    int currentStep() const { return m_currentStep; }
    // The pages are still sliding to the current step.
    bool isStepMoving() const;
    bool canProceed() const;
    bool isLoading() const { return m_isLoading; }
    bool isCheckingNickname() const;
    std::optional<QString> nicknameError() const;
    std::optional<QString> emailError() const;
    std::optional<QString> passwordError() const;
    std::optional<QString> confirmError() const;
    // The trimmed nickname that the newest finished check found free.
    std::optional<QString> verifiedNickname() const;

    components::FormField *nicknameField() const { return m_nickname; }
    components::FormField *emailField() const { return m_email; }
    components::FormField *passwordField() const { return m_password; }
    components::FormField *confirmField() const { return m_confirm; }
    QPushButton *generateButton() const { return m_generate; }
    FilledButton *bottomButton() const { return m_bottom; }
    NavBar *navBar() const { return m_nav; }
    QString progressText() const;

    // The step operations, as the bottom button and the back control run them.
    QCoro::Task<bool> checkNickname(QString nickname, bool debounce = false);
    void generateRandomNickname();
    QCoro::Task<> handleStep1Next();
    QCoro::Task<> handleStep2Next();
    QCoro::Task<> handleStep3Done();
    void onBackPressed();

Q_SIGNALS:
    void stepChanged(int step);
    // Any step operation of the bottom button ended.
    void operationFinished();
    // A nickname check ended (current or not).
    void nicknameChecked();
    void errorShown(const QString &message);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *buildStep1Nickname();
    QWidget *buildStep2Account();
    QWidget *buildStep3EmailVerify();
    void goToStep(int step, int ms);
    void showError(const QString &message);
    void refresh();
    void layoutSteps();
    void restyle();
    void onBottomPressed();
    QCoro::Task<> writeUserRecord(QString uid, QString email, QString nickname);

    MainSession &m_context;
    int m_currentStep = 0;
    bool m_showPassword = false;
    bool m_showConfirmPassword = false;
    bool m_isLoading = false;
    // The account this page created, while its record is not written yet: "다음" again writes the record
    // instead of creating a second account.
    QString m_createdUid;
    QString m_createdEmail;

    NavBar *m_nav = nullptr;
    QWidget *m_progress = nullptr;
    QLabel *m_progressText = nullptr;
    QWidget *m_stepArea = nullptr;
    QList<QWidget *> m_steps;
    qreal m_stepOffset = 0.0;
    QVariantAnimation *m_stepAnimation = nullptr;
    // The nickname's field runs the length rule at once and asks whether the name is free after a pause
    // in typing; only the newest answer for the text still in the field counts.
    components::FormField *m_nickname = nullptr;
    components::FormField *m_email = nullptr;
    components::FormField *m_password = nullptr;
    components::FormField *m_confirm = nullptr;
    QPushButton *m_generate = nullptr;
    FilledButton *m_bottom = nullptr;
    QList<QLabel *> m_titles;
    QList<QLabel *> m_lines;
};

} // namespace quillmere::app
