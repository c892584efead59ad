#pragma once

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <optional>

class QLabel;

namespace quillmere::app {

class MainSession;
class FilledButton;
class NavBar;
class RoundedField;

// Asks the account service to send a password-reset e-mail to a typed address; after a successful
// request it says so and closes itself. Needs no signed-in account.
class ResetPasswordPage : public QWidget {
    Q_OBJECT
public:
    ResetPasswordPage(MainSession &context, QWidget *parent = nullptr);

    static QString errorTextFor(const QString &code);

    bool isEmailValid() const { return m_isEmailValid; }
    bool isSending() const { return m_isSending; }
    std::optional<QString> errorText() const { return m_errorText; }
    RoundedField *emailField() const { return m_email; }
    FilledButton *sendButton() const { return m_send; }
    NavBar *navBar() const { return m_nav; }

    QCoro::Task<> sendResetEmail();

Q_SIGNALS:
    // The dialog the page showed: title and message.
    void alertShown(const QString &title, const QString &message);
    void sendFinished();

private:
    void refresh();
    void restyle();
    void closePage();

    MainSession &m_context;
    bool m_isEmailValid = false;
    bool m_isSending = false;
    std::optional<QString> m_errorText;

    NavBar *m_nav = nullptr;
    QWidget *m_circle = nullptr;
    QLabel *m_heading = nullptr;
    QLabel *m_text = nullptr;
    RoundedField *m_email = nullptr;
    QLabel *m_errorLabel = nullptr;
    FilledButton *m_send = nullptr;
};

} // namespace quillmere::app
