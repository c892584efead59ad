#pragma once

#include "app/components/bottom_sheet.h"
#include "app/components/filled_button.h"

#include <QAction>
#include <QCheckBox>
#include <QCoroTask>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

class QTimer;

namespace quillmere::app {

class MainSession;
class SlideDots;
class WelcomeSlideStrip;

// The Caps Lock notice of the sign-in sheet: while it is shown it asks the host every 300 ms (one query at
// a time) and, while Caps Lock is on, shows an icon and "Caps Lock이 켜져 있습니다." in amber; otherwise it
// takes no space. A host without the channel's handler ends the polling for good.
class LoginCapsLockNotice : public QWidget {
    Q_OBJECT
public:
    LoginCapsLockNotice(MainSession &context, QWidget *parent = nullptr);
    bool capsLockOn() const { return m_capsLockOn; }
    bool isPolling() const;
    int queriesSent() const { return m_queries; }

Q_SIGNALS:
    void checked();

private:
    QCoro::Task<> checkCapsLock();

    MainSession &m_context;
    QTimer *m_pollTimer = nullptr;
    QLabel *m_text = nullptr;
    bool m_capsLockOn = false;
    bool m_checking = false;
    bool m_pollStopped = false;
    int m_queries = 0;
};

// The sign-in screen: the brand texts, three welcome slides that advance by themselves, the "로그인" button
// that opens the e-mail sign-in sheet, and the link to sign-up.
class LoginPage : public QWidget {
    Q_OBJECT
public:
    LoginPage(MainSession &context, QWidget *parent = nullptr);
    ~LoginPage() override;

    // The text under the password field for an account-service error code.
    static QString errorTextFor(const QString &code);

    // The sign-in sheet; null while it is closed.
    BottomSheet *sheet() const { return m_sheet; }
    void showEmailLoginSheet();
    // Runs a sign-in from the sheet, as its button and the Enter key do.
    QCoro::Task<> submitLogin();

    WelcomeSlideStrip *slideStrip() const { return m_strip; }
    SlideDots *slideDots() const { return m_dots; }
    QTimer *autoSlideTimer() const { return m_autoSlideTimer; }
    FilledButton *loginButton() const { return m_openSheet; }

    // The sheet's parts, while it is open.
    QLineEdit *emailField() const { return m_emailField; }
    QLineEdit *passwordField() const { return m_passwordField; }
    QAction *eyeAction() const { return m_eye; }
    QCheckBox *rememberBox() const { return m_rememberBox; }
    FilledButton *sheetLoginButton() const { return m_submit; }
    QLabel *errorLabel() const { return m_errorLabel; }
    LoginCapsLockNotice *capsLockNotice() const { return m_capsNotice; }

    bool isLoading() const { return m_isLoading; }
    QString errorText() const { return m_errorText; }
    bool rememberEmail() const { return m_rememberEmail; }
    QString emailText() const { return m_emailText; }

protected:
    void focusInEvent(QFocusEvent *event) override;

Q_SIGNALS:
    // A sign-in from the sheet ended (ok: it succeeded).
    void loginFinished(bool ok);
    void emailLoaded();

private:
    struct Attempt;

    QCoro::Task<bool> login();
    QCoro::Task<> loadEmail();
    void onPasswordFocusChanged(bool focused);
    QCoro::Task<> useEnglishPasswordInput();
    void autoSlide();
    QWidget *buildSheetContent();
    void refreshSheet();
    void setRememberEmail(bool remember);
    void pushPage(QWidget *page);
    void restyle();

    MainSession &m_context;

    // The field texts live as long as the page, so the sheet can close and open again without losing them.
    QString m_emailText;
    QString m_passwordText;
    bool m_isLoading = false;
    QString m_errorText;
    bool m_obscurePassword = true;
    bool m_rememberEmail = false;
    bool m_sheetEmailLoaded = false;

    QLabel *m_brand = nullptr;
    QLabel *m_hello = nullptr;
    QLabel *m_welcome = nullptr;
    QLabel *m_subtitle = nullptr;
    QLabel *m_signUpLink = nullptr;
    WelcomeSlideStrip *m_strip = nullptr;
    SlideDots *m_dots = nullptr;
    FilledButton *m_openSheet = nullptr;
    QTimer *m_autoSlideTimer = nullptr;

    QPointer<BottomSheet> m_sheet;
    QPointer<QLineEdit> m_emailField;
    QPointer<QLineEdit> m_passwordField;
    QPointer<QAction> m_eye;
    QPointer<QCheckBox> m_rememberBox;
    QPointer<FilledButton> m_submit;
    QPointer<QLabel> m_errorLabel;
    QPointer<LoginCapsLockNotice> m_capsNotice;
    // The sign-in running from the current sheet, to learn whether its sheet was closed meanwhile.
    std::shared_ptr<Attempt> m_attempt;
};

} // namespace quillmere::app
