/*
 * Builds the sign-in screen: a page with slides that advance on a timer, a sheet with the e-mail
 * and password form, and a notice that polls the host for Caps Lock. The sheet's widgets are built
 * anew for each opening, while the typed texts, the error text and the loading flag stay in the
 * page; handlers change those members and refreshSheet() carries them into the widgets. A button
 * click or Enter runs submitLogin(), which awaits login() and then stores or clears the remembered
 * e-mail. The page or notice can be destroyed during an await, so the code after one works through
 * a QPointer check or with locals.
 */
#include "app/features/login/login_page.h"

#include "app/components/asset_image.h"
#include "app/components/bottom_sheet.h"
#include "app/components/filled_button.h"
#include "app/components/page_stack.h"
#include "app/components/theme.h"
#include "app/core/failure_text.h"
#include "app/core/preferences.h"
#include "app/core/spawn.h"
#include "app/features/login/reset_password_page.h"
#include "app/features/login/sign_up_page.h"
#include "app/features/login/welcome_slides.h"
#include "app/features/root/main_session.h"
#include "app/services/account/app_auth.h"
#include "app/services/account/user_records.h"
#include "channel/method_channel.h"
#include "cloud/auth/auth.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDebug>
#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>

namespace quillmere::app {

namespace {

// The saved address counts only together with the flag below: both loading paths ignore it when
// the flag is false or absent.
const QString kSavedEmail = QStringLiteral("saved_email");
const QString kRememberEmail = QStringLiteral("remember_email");
const QString kSessionToken = QStringLiteral("session_token");

// Word wrap lets a long text break over several lines instead of forcing the page or the sheet to
// its full width.
QLabel *label(const QString &text, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setWordWrap(true);
    return l;
}

// Hands each mouse press on a watched widget to a function.
class PressWatcher : public QObject {
public:
    // The parent owns the watcher. With the watched widget itself as parent, the filter disappears
    // together with that widget.
    PressWatcher(QObject *parent, std::function<void()> onPress)
        : QObject(parent)
        , m_onPress(std::move(onPress))
    {
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::MouseButtonPress)
            m_onPress();
        // The base class returns false, so the press still reaches the widget and places the
        // cursor as usual.
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_onPress;
};

} // namespace

// State of one sign-in, held by both the page and the running submitLogin(). The coroutine keeps
// its own shared_ptr, so it can still read these values after the page has dropped its pointer or
// has been destroyed.
struct LoginPage::Attempt {
    bool sheetClosed = false; // the user closed the sheet before the sign-in ended
    bool remember = false; // the box as it was ticked, for a page gone by the end
    QString email;
};

// ---- Caps Lock notice ----

LoginCapsLockNotice::LoginCapsLockNotice(MainSession &context, QWidget *parent)
    : QWidget(parent)
    , m_context(context)
    , m_pollTimer(new QTimer(this))
    , m_text(new QLabel(QStringLiteral("Caps Lock이 켜져 있습니다."), this))
{
    const Theme &t = AppTheme::current();
    auto *icon = new QLabel(this);
    icon->setPixmap(assetPixmap(QStringLiteral("assets/icons/caps_lock.svg"), QSize(16, 16),
                                devicePixelRatioF(), t.caution));
    m_text->setFont(AppTheme::font(t.small, QFont::DemiBold));
    m_text->setStyleSheet(QStringLiteral("color: %1;").arg(t.caution.name()));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(6);
    row->addWidget(icon);
    row->addWidget(m_text, 1);
    // An explicit hide() keeps the notice hidden when the sheet around it is shown; only
    // checkCapsLock() makes it visible.
    hide();

    // The timer is only configured here. It starts after the first check has been launched, and
    // not at all if that check has already found that the host has no handler.
    m_pollTimer->setInterval(300);
    connect(m_pollTimer, &QTimer::timeout, this, [this] { spawn(this, checkCapsLock()); });
    // The first check right away, then every 300 ms while the notice lives.
    QTimer::singleShot(0, this, [this] {
        spawn(this, checkCapsLock());
        if (!m_pollStopped)
            m_pollTimer->start();
    });
}

// False until the first check has been launched from the event loop, and false again once the host
// turned out to have no handler.
bool LoginCapsLockNotice::isPolling() const
{
    return m_pollTimer->isActive();
}

// Asks the host once and shows or hides the notice when the answer differs from the last one.
// Calls that overlap a pending query, or come after polling has stopped, return without sending
// anything and without emitting checked().
QCoro::Task<> LoginCapsLockNotice::checkCapsLock()
{
    if (m_checking || m_pollStopped)
        co_return;
    // Held until the reply arrives. If a reply takes 700 ms, the ticks at 300 and 600 ms return
    // early and the one at 900 ms sends the next query, so slow replies do not pile up.
    m_checking = true;
    ++m_queries;
    // The sheet can close while the query is pending and take the notice with it, so members may
    // be touched after the await only if this pointer is still set.
    QPointer<LoginCapsLockNotice> self(this);
    channel::MethodResult result = channel::MethodResult::notImplemented();
    result = co_await m_context.loginInput().invokeMethod(QStringLiteral("isCapsLockOn"));
    if (!self)
        co_return;
    m_checking = false;
    if (result.isNotImplemented()) {
        // No handler on the host: no further queries.
        m_pollStopped = true;
        // The timer may already be running when the reply arrives, so setting the flag alone would
        // leave it ticking for nothing. The flag is not cleared again; a newly opened sheet starts
        // with a new notice and asks once more.
        m_pollTimer->stop();
    } else if (result.isSuccess()) {
        // Only a successful reply changes the state. After an error reply the notice stays as it
        // was and the next tick asks again.
        const bool on = result.value().toBool();
        if (on != m_capsLockOn) {
            m_capsLockOn = on;
            setVisible(on);
        }
    }
    // Sent after each completed query, also when it failed or ended the polling.
    Q_EMIT checked();
}

// ---- Sign-in page ----

LoginPage::LoginPage(MainSession &context, QWidget *parent)
    : QWidget(parent)
    , m_context(context)
    , m_autoSlideTimer(new QTimer(this))
{
    // The object name is what the "#LoginPage" selector in restyle() matches, so the background
    // rule does not spread to child widgets. The attribute makes a plain QWidget subclass paint a
    // style sheet background at all.
    setObjectName(QStringLiteral("LoginPage"));
    setAttribute(Qt::WA_StyledBackground);

    m_brand = label(QStringLiteral("Quillmere."), this);
    m_hello = label(QStringLiteral("안녕하세요!"), this);
    m_welcome = label(QStringLiteral("퀼미어에 오신 것을 환영합니다."), this);
    m_subtitle
        = label(QStringLiteral("빠른 연결과 실시간 소통,\n다양한 정보까지 한 곳에서 경험하세요."), this);

    QList<WelcomeSlide *> slides {
        new WelcomeSlide(
            QStringLiteral("assets/welcome.png"), QStringLiteral("community"),
            QStringLiteral("Welcome to 퀼미어!"),
            QStringLiteral(
                "친구와 연결되고 정보를 나누는 새로운 공간.\n더 빠르고 정확한 소통을 시작하세요.")),
        new WelcomeSlide(QStringLiteral("assets/track.png"), QStringLiteral("Real-time Messaging"),
                         QStringLiteral("실시간 쪽지 전송"),
                         QStringLiteral("등록된 친구와 1:1 쪽지를 통해\n중요한 정보를 빠르게 공유하세요.")),
        new WelcomeSlide(QStringLiteral("assets/community.png"), QStringLiteral("Chat & News"),
                         QStringLiteral("대화방 & 주요기사 공유"),
                         QStringLiteral("대화방에서 함께 토론하고\n실시간 주요 기사도 놓치지 마세요.")),
    };
    m_strip = new WelcomeSlideStrip(slides, this);
    m_strip->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_strip->setMinimumHeight(220);
    m_dots = new SlideDots(int(slides.size()), this);
    // The dots follow the strip's own signal, so they stay right however the page was changed, by
    // the timer or otherwise.
    connect(m_strip, &WelcomeSlideStrip::currentPageChanged, m_dots, &SlideDots::setCurrent);

    m_openSheet = new FilledButton(QStringLiteral("로그인"), this);
    connect(m_openSheet, &QPushButton::clicked, this, &LoginPage::showEmailLoginSheet);

    // The sign-up link under the button (the link text ends in a line break).
    m_signUpLink = new QLabel(this);
    m_signUpLink->setAlignment(Qt::AlignCenter);
    m_signUpLink->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    // The link target "signup" is not looked at: activating the link opens the sign-up page in
    // each case.
    connect(m_signUpLink, &QLabel::linkActivated, this, [this] { pushPage(new SignUpPage(m_context)); });

    auto *column = new QVBoxLayout;
    column->setContentsMargins(28, 36, 28, 24);
    column->setSpacing(0);
    column->addWidget(m_brand);
    column->addSpacing(14);
    column->addWidget(m_hello);
    column->addWidget(m_welcome);
    column->addSpacing(10);
    column->addWidget(m_subtitle);
    column->addSpacing(18);
    column->addWidget(m_strip, 1);
    column->addSpacing(14);
    column->addWidget(m_dots);
    column->addSpacing(22);
    column->addWidget(m_openSheet);
    column->addSpacing(14);
    column->addWidget(m_signUpLink);
    auto *holder = new QWidget(this);
    // Together with the stretches below this centres the column on wide windows. At 1000 px the
    // column stops at 720 and the remaining 280 are split in two; at 510 px the factors 1:100:1
    // leave it about 500.
    holder->setMaximumWidth(720);
    holder->setLayout(column);
    auto *centre = new QHBoxLayout(this);
    centre->setContentsMargins(0, 0, 0, 0);
    centre->addStretch(1);
    centre->addWidget(holder, 100);
    centre->addStretch(1);

    connect(AppTheme::notifier(), &AppTheme::changed, this, &LoginPage::restyle);
    // Needs the labels created above, since restyle() uses them without null checks.
    restyle();

    // No sheet exists yet, so this fills only the page's members; the first sheet reads the
    // preferences once more in showEmailLoginSheet().
    spawn(this, loadEmail());
    m_autoSlideTimer->setInterval(5000);
    connect(m_autoSlideTimer, &QTimer::timeout, this, &LoginPage::autoSlide);
    m_autoSlideTimer->start();
}

LoginPage::~LoginPage() = default;

void LoginPage::focusInEvent(QFocusEvent *event)
{
    // The window handed the keyboard to the page (its activation): into the open sheet's field.
    if (m_sheet && m_emailField) {
        // Passing the original reason on lets the field react as if it had received the focus
        // directly, for example by selecting its text on a Tab focus.
        m_emailField->setFocus(event->reason());
        return;
    }
    QWidget::focusInEvent(event);
}

// Applies the current theme to the page's own widgets. It runs once from the constructor and again
// on each theme change, so it must set everything anew and not build on earlier values.
void LoginPage::restyle()
{
    const Theme &t = AppTheme::current();
    setStyleSheet(QStringLiteral("#LoginPage { background: %1; }").arg(t.surface.name()));
    m_brand->setFont(AppTheme::font(20, QFont::Black));
    m_brand->setStyleSheet(QStringLiteral("color: %1;").arg(t.brand.name()));
    for (QLabel *big : { m_hello, m_welcome }) {
        big->setFont(AppTheme::font(t.titleLarge, QFont::Bold));
        big->setStyleSheet(QStringLiteral("color: %1;").arg(t.onSurface.name()));
    }
    m_subtitle->setFont(AppTheme::font(t.body));
    m_subtitle->setStyleSheet(QStringLiteral("color: %1;").arg(t.greyText.name()));
    m_signUpLink->setFont(AppTheme::font(t.body));
    // The colours are written into the rich text because the two halves differ: %1 colours the
    // question and %2 the link. A theme change therefore has to set the whole text again.
    m_signUpLink->setText(QStringLiteral("<span style=\"color:%1\">아직 회원이 아니신가요? </span>"
                                         "<a href=\"signup\" style=\"color:%2; font-weight:bold; "
                                         "text-decoration:none\"> 회원가입<br></a>")
                              .arg(t.greyText.name(), t.brand.name()));
}

// Looks the code up in a table built on the first call. "wrong-password" gives its own sentence,
// while a code outside the table, say "internal-error", gives "로그인 실패 (internal-error)", so the
// user can still report it.
QString LoginPage::errorTextFor(const QString &code)
{
    static const QHash<QString, QString> texts {
        { QStringLiteral("user-not-found"), QStringLiteral("가입되지 않은 이메일입니다.") },
        { QStringLiteral("wrong-password"), QStringLiteral("비밀번호가 올바르지 않습니다.") },
        { QStringLiteral("invalid-email"), QStringLiteral("이메일 형식이 올바르지 않습니다.") },
        { QStringLiteral("user-disabled"), QStringLiteral("정지된 계정입니다.") },
        { QStringLiteral("invalid-credential"), QStringLiteral("이메일 또는 비밀번호가 올바르지 않습니다.") },
        { QStringLiteral("too-many-requests"),
          QStringLiteral("로그인 시도가 너무 많습니다. 잠시 후 다시 시도해주세요.") },
        { QStringLiteral("network-request-failed"), QStringLiteral("네트워크 연결을 확인해주세요.") },
    };
    const auto it = texts.constFind(code);
    return it != texts.cend() ? *it : QStringLiteral("로그인 실패 (") + code + QStringLiteral(")");
}

void LoginPage::autoSlide()
{
    // The timer keeps running while the strip is hidden, for example under another page. Those
    // ticks are dropped, so the slides continue from where they were.
    if (!m_strip->isVisible())
        return;
    // Wraps to the start after the last slide: with three slides the pages go 0, 1, 2 and then 0,
    // since 3 is not below pageCount().
    const int next = m_strip->currentPage() + 1;
    m_strip->animateToPage(next < m_strip->pageCount() ? next : 0, 500);
}

// Restores the remembered address if one is stored and the flag is set. It emits emailLoaded() in
// either case, so the signal means that loading has ended, not that an address was found.
QCoro::Task<> LoginPage::loadEmail()
{
    const std::optional<QString> saved = m_context.preferences().getString(kSavedEmail);
    const bool remember = m_context.preferences().getBool(kRememberEmail).value_or(false);
    if (saved && remember) {
        m_emailText = *saved;
        if (m_emailField)
            m_emailField->setText(*saved);
        if (isMounted(this))
            setRememberEmail(true);
    }
    Q_EMIT emailLoaded();
    co_return;
}

// Keeps the member and the box in step. The box exists only while a sheet does; without one the
// member alone holds the value and buildSheetContent() reads it later.
void LoginPage::setRememberEmail(bool remember)
{
    m_rememberEmail = remember;
    if (m_rememberBox && m_rememberBox->isChecked() != remember)
        m_rememberBox->setChecked(remember);
}

void LoginPage::pushPage(QWidget *page)
{
    // The page is created without a parent by the callers, so it has to be handed to a stack here
    // or, below, be deleted when its window closes.
    if (PageStack *stack = PageStack::of(this)) {
        stack->push(page);
        return;
    }
    // Without a navigator (a page shown on its own) the page gets a window of its own.
    page->setAttribute(Qt::WA_DeleteOnClose);
    page->show();
}

// Opens the sheet, or does nothing while one exists. The members set by buildSheetContent() point
// into the new sheet from here on.
void LoginPage::showEmailLoginSheet()
{
    if (m_sheet)
        return;
    // Assigned before the content is built, because buildSheetContent() ends with refreshSheet(),
    // which returns at once while m_sheet is null.
    m_sheet = new BottomSheet(this, 0.55, 0.05);
    m_sheet->setContent(buildSheetContent());
    // Marks the running attempt, if there is one. submitLogin() resets m_attempt before it
    // dismisses the sheet itself, so that closing is not taken for the user's.
    connect(m_sheet, &BottomSheet::closed, this, [this] {
        if (m_attempt)
            m_attempt->sheetClosed = true;
    });
    m_sheet->open();
    if (!m_sheetEmailLoaded) {
        // Set once per page, so only the first opening loads the stored address. Later openings
        // keep what the user typed last instead of overwriting it.
        m_sheetEmailLoaded = true;
        QTimer::singleShot(0, this, [this] {
            const std::optional<QString> saved = m_context.preferences().getString(kSavedEmail);
            const bool remember = m_context.preferences().getBool(kRememberEmail).value_or(false);
            if (!remember || !saved)
                return;
            m_emailText = *saved;
            if (m_emailField)
                m_emailField->setText(*saved);
            setRememberEmail(true);
        });
    }
    if (m_emailField)
        m_emailField->setFocus();
}

// Creates the form from the page's members and returns it without a parent; the caller passes it
// to the sheet. Initial values are given before the signals are connected, so filling the fields
// does not call the handlers while later widgets are still missing.
QWidget *LoginPage::buildSheetContent()
{
    const Theme &t = AppTheme::current();
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("LoginSheet"));

    auto *title = label(QStringLiteral("이메일로 로그인"), content);
    title->setFont(AppTheme::font(t.titleMedium, QFont::Bold));

    auto *emailLabel = label(QStringLiteral("이메일 *"), content);
    emailLabel->setFont(AppTheme::font(t.small, QFont::DemiBold));
    m_rememberBox = new QCheckBox(QStringLiteral("이메일 기억하기"), content);
    m_rememberBox->setChecked(m_rememberEmail);
    m_rememberBox->setCursor(Qt::PointingHandCursor);
    // Unlike the text handlers this needs no refreshSheet(), since neither the button nor the
    // error text depends on the box.
    connect(m_rememberBox, &QCheckBox::toggled, this, [this](bool on) { m_rememberEmail = on; });
    auto *emailRow = new QHBoxLayout;
    emailRow->addWidget(emailLabel, 1);
    emailRow->addWidget(m_rememberBox);

    m_emailField = new QLineEdit(m_emailText, content);
    m_emailField->setPlaceholderText(QStringLiteral("이메일을 입력해주세요"));
    m_emailField->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    connect(m_emailField, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_emailText = text;
        refreshSheet();
    });

    auto *passwordLabel = label(QStringLiteral("비밀번호 *"), content);
    passwordLabel->setFont(AppTheme::font(t.small, QFont::DemiBold));
    m_passwordField = new QLineEdit(m_passwordText, content);
    m_passwordField->setPlaceholderText(QStringLiteral("비밀번호를 입력해주세요"));
    m_passwordField->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText
                                         | Qt::ImhNoAutoUppercase | Qt::ImhPreferLatin);
    m_passwordField->setEchoMode(m_obscurePassword ? QLineEdit::Password : QLineEdit::Normal);
    m_eye = m_passwordField->addAction(QIcon(), QLineEdit::TrailingPosition);
    connect(m_eye, &QAction::triggered, this, [this] {
        m_obscurePassword = !m_obscurePassword;
        refreshSheet();
    });
    connect(m_passwordField, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_passwordText = text;
        refreshSheet();
    });
    // Enter bypasses the disabled state of the button, which is why submitLogin() checks the
    // loading flag and the texts itself.
    connect(m_passwordField, &QLineEdit::returnPressed, this, [this] { spawn(this, submitLogin()); });
    // A press on a field that already has the focus causes no focus change, so the filter asks for
    // English input on that path too.
    m_passwordField->installEventFilter(
        new PressWatcher(m_passwordField, [this] { spawn(this, useEnglishPasswordInput()); }));
    // The field is the context object, so the connection to the application-wide signal ends when
    // the field is destroyed. Otherwise each opened sheet would leave one more handler behind.
    connect(qApp, &QApplication::focusChanged, m_passwordField, [this](QWidget *old, QWidget *now) {
        if (now == m_passwordField && old != m_passwordField)
            onPasswordFocusChanged(true);
    });

    m_capsNotice = new LoginCapsLockNotice(m_context, content);

    m_errorLabel = label(QString(), content);
    m_errorLabel->setFont(AppTheme::font(t.small));
    m_errorLabel->setStyleSheet(QStringLiteral("color: %1;").arg(t.loginError.name()));

    m_submit = new FilledButton(QStringLiteral("로그인"), content);
    connect(m_submit, &QPushButton::clicked, this, [this] { spawn(this, submitLogin()); });

    auto *forgot = new QPushButton(QStringLiteral("비밀번호를 잊으셨나요?"), content);
    forgot->setProperty("kind", QStringLiteral("plainText"));
    forgot->setCursor(Qt::PointingHandCursor);
    connect(forgot, &QPushButton::clicked, this, [this] { pushPage(new ResetPasswordPage(m_context)); });
    auto *signUp = new QPushButton(QStringLiteral("회원가입"), content);
    signUp->setProperty("kind", QStringLiteral("brandText"));
    signUp->setCursor(Qt::PointingHandCursor);
    connect(signUp, &QPushButton::clicked, this, [this] { pushPage(new SignUpPage(m_context)); });
    auto *links = new QHBoxLayout;
    links->addWidget(forgot);
    links->addStretch(1);
    links->addWidget(signUp);

    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(28, 6, 28, 20);
    layout->setSpacing(8);
    layout->addWidget(title);
    layout->addSpacing(10);
    layout->addLayout(emailRow);
    layout->addWidget(m_emailField);
    layout->addSpacing(6);
    layout->addWidget(passwordLabel);
    layout->addWidget(m_passwordField);
    layout->addWidget(m_capsNotice);
    layout->addWidget(m_errorLabel);
    layout->addSpacing(6);
    layout->addWidget(m_submit);
    layout->addLayout(links);
    layout->addStretch(1);
    refreshSheet();
    return content;
}

// Brings the sheet's widgets in line with the page's members and is called after each change to
// them. The members are the source; the widgets are not read back. Without a sheet it does
// nothing, which lets login() and submitLogin() call it freely.
void LoginPage::refreshSheet()
{
    if (!m_sheet)
        return;
    const Theme &t = AppTheme::current();
    m_passwordField->setEchoMode(m_obscurePassword ? QLineEdit::Password : QLineEdit::Normal);
    // A crossed-out eye while the password is hidden.
    m_eye->setIcon(assetIcon(m_obscurePassword ? QStringLiteral("assets/icons/eye_off.svg")
                                               : QStringLiteral("assets/icons/eye.svg"),
                             t.mutedText));
    m_errorLabel->setText(m_errorText);
    m_errorLabel->setVisible(!m_errorText.isEmpty());
    // The texts as typed: a field of spaces counts.
    m_submit->setEnabled(!m_isLoading && !m_emailText.isEmpty() && !m_passwordText.isEmpty());
    m_submit->setLoading(m_isLoading);
}

// Runs one sign-in from start to end: takes a snapshot of the input, awaits login(), saves or
// removes the remembered address and closes the sheet on success. A second call during a running
// attempt returns without emitting loginFinished().
QCoro::Task<> LoginPage::submitLogin()
{
    if (m_isLoading || m_emailText.isEmpty() || m_passwordText.isEmpty())
        co_return;
    m_isLoading = true;
    refreshSheet();
    const Preferences &preferences = m_context.preferences(); // outlives the page
    auto attempt = std::make_shared<Attempt>();
    // Copied now because the page, and its members with it, may be gone by the time login()
    // returns.
    attempt->remember = m_rememberEmail;
    attempt->email = m_emailText.trimmed();
    m_attempt = attempt;
    QPointer<LoginPage> self(this);

    const bool ok = co_await login();

    // The user closed the sheet before the sign-in ended: nothing more to do. A page that the sign-in gate
    // took away meanwhile (it shows the home page as soon as the account is signed in) still gets the
    // remembered e-mail saved as the box was ticked.
    if (attempt->sheetClosed) {
        // This path leaves the preferences as they are, even when the sign-in succeeded.
        if (self) {
            self->m_isLoading = false;
            self->m_attempt.reset();
            Q_EMIT self->loginFinished(ok);
        }
        co_return;
    }
    if (ok) {
        // While the page lives its current tick counts, so a change made during the sign-in is
        // respected; otherwise the tick from the start is used.
        const bool remember = self ? self->m_rememberEmail : attempt->remember;
        if (remember) {
            preferences.setString(kSavedEmail, attempt->email);
            preferences.setBool(kRememberEmail, true);
        } else {
            // Unticking the box removes an address saved by an earlier sign-in as well, not just
            // the flag.
            preferences.remove(kSavedEmail);
            preferences.setBool(kRememberEmail, false);
        }
    }
    if (!self || !isMounted(self))
        co_return;
    self->m_isLoading = false;
    // Must come before dismiss(): the closed handler would otherwise find the attempt and mark it
    // as closed by the user.
    self->m_attempt.reset();
    if (ok && self->m_sheet) {
        // Not counted as the user's closing: the attempt is over.
        self->m_sheet->dismiss();
    }
    self->refreshSheet();
    Q_EMIT self->loginFinished(ok);
}

// Signs in and then records the session for the user. It returns true on success; a failure is
// caught, logged and turned into m_errorText, and false is returned, so the caller needs no try
// block.
QCoro::Task<bool> LoginPage::login()
{
    m_errorText.clear();
    refreshSheet();
    MainSession &context = m_context; // outlives the page
    QPointer<LoginPage> self(this);
    // Local copies live in the coroutine frame, so they stay valid and unchanged if the user edits
    // the fields or the page goes away during the sign-in.
    const QString email = m_emailText.trimmed();
    const QString password = m_passwordText.trimmed();
    // Written before the sign-in, so the session guard that the sign-in starts already compares with it.
    const QString token = QString::number(QDateTime::currentMSecsSinceEpoch());
    bool signedIn = false;
    std::exception_ptr failure;
    try {
        context.preferences().setString(kSessionToken, token);
        co_await context.appAuth().signIn(email, password);
        // Separates a refused sign-in from an error in the steps after it. If markSignedIn()
        // throws, the function returns false, but the token stays stored because the account is
        // already signed in.
        signedIn = true;
        const QString uid = context.auth().uid();
        if (!uid.isEmpty()) {
            co_await context.users().markSignedIn(uid, token);
            co_await logFailure(context.beginPresence(uid), QStringLiteral("방 참여 에러(무시): "));
        }
        co_return true;
    } catch (...) {
        // The success path has returned above, so from here on this pointer is set, which
        // std::rethrow_exception() requires.
        failure = std::current_exception();
    }
    // A sign-in that did not happen leaves no token of its own behind.
    if (!signedIn && context.preferences().getString(kSessionToken) == token)
        context.preferences().remove(kSessionToken);
    QString errorText;
    try {
        // Rethrown only to sort it by type: account errors get a text chosen by their code,
        // everything else one general sentence.
        std::rethrow_exception(failure);
    } catch (const cloud::AuthError &error) {
        qDebug().noquote() << QStringLiteral("Firebase 로그인 에러: code=") + error.code()
                + QStringLiteral(", message=") + error.message();
        errorText = errorTextFor(error.code());
    } catch (...) {
        qDebug().noquote() << QStringLiteral("로그인 프로세스 에러: ") + failureText(failure);
        errorText = QStringLiteral("로그인 중 오류가 발생했습니다.");
    }
    if (self && isMounted(self)) {
        self->m_errorText = errorText;
        self->refreshSheet();
    }
    co_return false;
}

void LoginPage::onPasswordFocusChanged(bool focused)
{
    if (!focused)
        return;
    // Right after the next frame, and only while the page is still there.
    QTimer::singleShot(0, this, [this] {
        if (isMounted(this))
            spawn(this, useEnglishPasswordInput());
    });
}

// Asks the host to switch to English input for the password. Nothing is sent if the field is gone
// or has lost the focus by now, since the switch would then hit another field. After the await
// only locals are used, so the page may be gone by then.
QCoro::Task<> LoginPage::useEnglishPasswordInput()
{
    if (!m_passwordField || !m_passwordField->hasFocus())
        co_return;
    channel::MethodChannel &channel = m_context.loginInput();
    const channel::MethodResult result = co_await channel.invokeMethod(QStringLiteral("setEnglishInput"));
    if (result.isError())
        qDebug().noquote() << QStringLiteral("Password input mode: ") + result.errorCode();
    else if (result.isNotImplemented())
        qDebug().noquote() << QStringLiteral("setEnglishInput requires a rebuilt Windows runner.");
}

} // namespace quillmere::app
