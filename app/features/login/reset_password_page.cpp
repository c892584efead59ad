/*
 * Asks for an e-mail address and has the account service send a password reset mail to it. Each
 * edit checks the address, and refresh() derives the error line and the button from the error
 * text, the validity flag and the sending flag. sendResetEmail() awaits the service and then an
 * alert with the outcome; only a success closes the page. After each await it checks that the page
 * still exists before touching it.
 */
#include "app/features/login/reset_password_page.h"

#include "app/components/alert_dialog.h"
#include "app/components/asset_image.h"
#include "app/components/filled_button.h"
#include "app/components/nav_bar.h"
#include "app/components/page_stack.h"
#include "app/components/rounded_field.h"
#include "app/components/theme.h"
#include "app/core/spawn.h"
#include "app/features/login/sign_up_page.h"
#include "app/features/root/main_session.h"
#include "cloud/auth/auth.h"

#include <QDebug>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

namespace quillmere::app {

namespace {

// The lock picture in its pale circle.
class LockBadge : public QWidget {
public:
    explicit LockBadge(QWidget *parent)
        : QWidget(parent)
    {
        setFixedSize(96, 96);
    }

protected:
    // Reads the theme at each paint and stores no colours, so a repaint is enough to follow a
    // theme change.
    void paintEvent(QPaintEvent *) override
    {
        const Theme &t = AppTheme::current();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Dark themes get a translucent white disc with a thin outline (alpha 26 of 255 is about
        // 10 %), light ones a solid pale disc without an outline.
        p.setPen(t.dark ? QPen(QColor(255, 255, 255, 60), 1) : Qt::NoPen);
        p.setBrush(t.dark ? QColor(255, 255, 255, 26) : t.brandPale);
        // Inset by one pixel on each side, so the antialiased edge and the outline are not cut off
        // at the widget's border.
        p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
        const QPixmap lock
            = assetPixmap(QStringLiteral("assets/lock.png"), QSize(48, 48), devicePixelRatioF());
        // Centres the 48 px picture in the 96 px badge: (96 - 48) / 2 = 24.
        p.drawPixmap(QPointF(24, 24), lock);
    }
};

} // namespace

ResetPasswordPage::ResetPasswordPage(MainSession &context, QWidget *parent)
    : QWidget(parent)
    , m_context(context)
    , m_nav(new NavBar(QStringLiteral("비밀번호 재설정"), this))
{
    setObjectName(QStringLiteral("ResetPasswordPage"));
    setAttribute(Qt::WA_StyledBackground);
    connect(m_nav, &NavBar::backRequested, this, &ResetPasswordPage::closePage);

    m_circle = new LockBadge(this);
    m_heading = new QLabel(QStringLiteral("비밀번호 재설정"), this);
    m_heading->setAlignment(Qt::AlignCenter);
    m_text = new QLabel(
        QStringLiteral("가입하신 이메일을 입력해 주세요.\n이메일로 비밀번호 재설정 링크를 보내드립니다."),
        this);
    m_text->setAlignment(Qt::AlignCenter);
    m_email = new RoundedField(QStringLiteral("이메일"), QStringLiteral("example@quillmere.com"),
                               RoundedField::Trailing::Clear, RoundedField::Label::Above, this);
    m_email->edit()->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    // Each edit also clears the error of the previous try, so an old message does not stand beside
    // a new address.
    connect(m_email, &RoundedField::edited, this, [this](const QString &text) {
        m_errorText.reset();
        m_isEmailValid = SignUpPage::isValidEmail(text);
        refresh();
    });
    m_errorLabel = new QLabel(this);
    m_errorLabel->setWordWrap(true);
    m_send = new FilledButton(QStringLiteral("재설정 이메일 보내기"), this);
    connect(m_send, &QPushButton::clicked, this, [this] { spawn(this, sendResetEmail()); });

    auto *content = new QVBoxLayout;
    content->setContentsMargins(24, 28, 24, 24);
    content->setSpacing(10);
    content->addWidget(m_circle, 0, Qt::AlignHCenter);
    content->addSpacing(6);
    content->addWidget(m_heading);
    content->addWidget(m_text);
    content->addSpacing(18);
    content->addWidget(m_email);
    content->addWidget(m_errorLabel);
    content->addStretch(1);
    content->addWidget(m_send);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(m_nav);
    outer->addLayout(content, 1);

    // Both calls below use the labels and the button without null checks, so they have to stay
    // after the creation of the widgets.
    connect(AppTheme::notifier(), &AppTheme::changed, this, &ResetPasswordPage::restyle);
    restyle();
    refresh();
}

// Maps an account-service code to the alert's text. A code not listed, such as
// "network-request-failed", gets the general sentence at the end, without the code in it.
QString ResetPasswordPage::errorTextFor(const QString &code)
{
    if (code == u"user-not-found")
        return QStringLiteral("해당 이메일의 계정을 찾을 수 없습니다.\n가입한 이메일이 맞는지 확인해주세요.");
    if (code == u"invalid-email")
        return QStringLiteral("올바르지 않은 이메일입니다.");
    if (code == u"too-many-requests")
        return QStringLiteral("요청이 너무 많습니다. 잠시 후 다시 시도해주세요.");
    return QStringLiteral("비밀번호 재설정 이메일을 보내지 못했습니다.\n다시 시도해주세요.");
}

void ResetPasswordPage::restyle()
{
    const Theme &t = AppTheme::current();
    setStyleSheet(QStringLiteral("#ResetPasswordPage { background: %1; }").arg(t.surface.name()));
    m_heading->setFont(AppTheme::font(t.titleLarge - 2, QFont::Bold));
    m_heading->setStyleSheet(QStringLiteral("color: %1;").arg(t.onSurface.name()));
    m_text->setFont(AppTheme::font(t.body));
    m_text->setStyleSheet(QStringLiteral("color: %1;").arg(t.greyText.name()));
    m_errorLabel->setFont(AppTheme::font(t.small));
    m_errorLabel->setStyleSheet(QStringLiteral("color: %1;").arg(t.darkError.name()));
    // The badge draws itself and has no style sheet to set, so it has to be told to repaint.
    m_circle->update();
}

// Has to follow each change to the three members it reads. The error label is hidden, not just
// emptied, so that it takes no room in the layout.
void ResetPasswordPage::refresh()
{
    m_errorLabel->setText(m_errorText.value_or(QString()));
    m_errorLabel->setVisible(m_errorText.has_value());
    m_send->setEnabled(m_isEmailValid && !m_isSending);
    m_send->setLoading(m_isSending);
}

// Goes back in the page stack, or closes the window when the page was opened on its own. The back
// button and a successful request both end here.
void ResetPasswordPage::closePage()
{
    if (PageStack *stack = PageStack::of(this))
        stack->pop();
    else
        close();
}

// Sends one request and reports the outcome. While it runs m_isSending keeps the button disabled.
QCoro::Task<> ResetPasswordPage::sendResetEmail()
{
    const QString email = m_email->text().trimmed();
    m_errorText.reset();
    // Checks the trimmed text again, independent of the flag kept by the edit handler, so a direct
    // call with a bad address ends here without a request.
    if (!SignUpPage::isValidEmail(email)) {
        m_errorText = QStringLiteral("올바른 이메일 형식을 입력해주세요.");
        refresh();
        Q_EMIT sendFinished();
        co_return;
    }
    m_isSending = true;
    refresh();
    QPointer<ResetPasswordPage> self(this);
    cloud::Auth &auth = m_context.auth();
    std::optional<QString> failedCode;
    bool otherFailure = false;
    try {
        co_await auth.sendPasswordResetEmail(email);
    } catch (const cloud::AuthError &error) {
        // Only noted here and handled after the try block, because the alert is awaited and C++
        // does not allow co_await inside a catch handler.
        failedCode = error.code();
    } catch (const std::exception &error) {
        qDebug().noquote() << "password reset failed:" << error.what();
        otherFailure = true;
    }
    if (!self || !isMounted(self))
        co_return;
    self->m_isSending = false;
    self->refresh();
    // Errors that do not come from the account service are only logged: no alert appears and the
    // form stays open for another try.
    if (otherFailure) {
        Q_EMIT self->sendFinished();
        co_return;
    }
    // With the code "user-not-found" the alert is titled "오류" and says that no such account was
    // found; with no code it confirms that the mail was sent.
    const QString title = failedCode ? QStringLiteral("오류") : QStringLiteral("비밀번호 재설정 메일 발송");
    const QString message = failedCode
        ? errorTextFor(*failedCode)
        : QStringLiteral("입력하신 이메일로 비밀번호 재설정 링크를 보냈습니다.\n"
                         "메일함(스팸함 포함)을 확인해 주세요.");
    // Emitted before the alert is awaited, so a listener gets the texts while the alert is still
    // to be answered.
    Q_EMIT self->alertShown(title, message);
    co_await AlertDialog::showAlert(self, title, message);
    // The page can also go away while the alert is open, so the earlier check does not cover what
    // follows.
    if (!self || !isMounted(self))
        co_return;
    if (!failedCode)
        self->closePage();
    Q_EMIT self->sendFinished();
}

} // namespace quillmere::app
