/*
 * Walks a new user through three sliding pages that end in an account with a written user record.
 * Field changes and step changes lead to refresh, which derives the progress bar and the bottom
 * button from m_currentStep, m_isLoading and the fields. The bottom button starts a coroutine for
 * the current step; these coroutines hold the page in a QPointer and test it before using it after
 * a wait, because the page can be destroyed meanwhile. Step 2 has to create the account before it
 * writes the record, and keeps the new uid in m_createdUid so that a repeated press resumes with
 * the record.
 */
#include "app/features/login/sign_up_page.h"

#include "app/components/alert_dialog.h"
#include "app/components/asset_image.h"
#include "app/components/filled_button.h"
#include "app/components/form_field.h"
#include "app/components/nav_bar.h"
#include "app/components/page_stack.h"
#include "app/components/theme.h"
#include "app/core/failure_text.h"
#include "app/core/spawn.h"
#include "app/features/root/main_session.h"
#include "app/services/account/app_auth.h"
#include "app/services/account/nickname_availability.h"
#include "app/services/account/user_records.h"
#include "cloud/auth/auth.h"

#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTime>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <QCoroTimer>

#include <algorithm>

namespace quillmere::app {

using components::FormField;

namespace {

// generateRandomNickname joins one entry of each list with a second from 0 to 59, which gives 4 *
// 7 * 60 = 1680 different names. A generated name can therefore be taken already and has to pass
// the availability check like a typed one.
const QStringList kAdjectives { QStringLiteral("부유한"), QStringLiteral("행복한"), QStringLiteral("귀여운"),
                                QStringLiteral("강력한") };
const QStringList kAnimals { QStringLiteral("너구리"), QStringLiteral("토끼"), QStringLiteral("호랑이"),
                             QStringLiteral("곰"),     QStringLiteral("사자"), QStringLiteral("강아지"),
                             QStringLiteral("고양이") };

const QString kShortNickname = QStringLiteral("2글자 이상 입력해주세요.");
const QString kTakenNickname = QStringLiteral("이미 사용 중인 닉네임입니다.");
const QString kCheckFailed
    = QStringLiteral("중복 확인에 실패했습니다. 네트워크 연결을 확인하고 다시 입력해주세요.");
const QString kBadEmail = QStringLiteral("올바른 이메일 형식이 아닙니다.");
const QString kMismatch = QStringLiteral("비밀번호가 일치하지 않습니다.");

// How often a failed record write is tried again before the page reports it, and the pause before each.
constexpr int kRecordRetryPausesMs[] = { 300, 1000 };
// Typing in the nickname field asks at most once per pause of this length.
constexpr int kNicknamePauseMs = 400;

// The nickname field's question: whether someone holds the name already. The check takes its service as an
// argument, so nothing of the page is needed once it waits.
QCoro::Task<std::optional<QString>> nicknameVerdict(const NicknameCheck &nicknames, QString nickname)
{
    // An exception from the service is not caught here and reaches whoever awaits the verdict, so
    // a failed request is not mistaken for a free name. The nickname is a by-value parameter and
    // lives in the coroutine frame, while the service is a reference and must outlive the wait.
    const bool taken = co_await nicknames.isTaken(nickname);
    co_return taken ? std::optional<QString>(kTakenNickname) : std::nullopt;
}

// The progress bar: a thin light-grey track with a brand-coloured fill.
class ProgressTrack : public QWidget {
public:
    explicit ProgressTrack(QWidget *parent)
        : QWidget(parent)
    {
        setFixedHeight(4);
    }
    void setFraction(qreal f)
    {
        m_fraction = f;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const Theme &t = AppTheme::current();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(t.dotInactive);
        p.drawRoundedRect(QRectF(rect()), 2, 2);
        p.setBrush(t.brand);
        // The fill is drawn over the full track from the left edge: at width 300 and fraction 2/3
        // it is 200 wide. The radius of 2 is half the fixed height of 4, which makes both ends
        // round.
        p.drawRoundedRect(QRectF(0, 0, width() * m_fraction, height()), 2, 2);
    }

private:
    // One third matches step 1 of 3, the state the page starts in.
    qreal m_fraction = 1.0 / 3;
};

} // namespace

// Builds the step pages, then the button, then the layouts. The step pages stand outside any
// layout, since layoutSteps moves them by hand during the slide.
SignUpPage::SignUpPage(MainSession &context, QWidget *parent)
    : QWidget(parent)
    , m_context(context)
    , m_nav(new NavBar(QStringLiteral("회원가입"), this))
    , m_stepAnimation(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("SignUpPage"));
    // A QWidget subclass paints a style sheet background only with this attribute set. The object
    // name above is what the "#SignUpPage" selector in restyle matches, and it keeps that
    // background from spreading to child widgets.
    setAttribute(Qt::WA_StyledBackground);
    // Back first walks through the steps and leaves the page only from step 1. A page that is not
    // in a PageStack closes itself instead.
    connect(m_nav, &NavBar::backRequested, this, [this] {
        if (m_currentStep > 0)
            onBackPressed();
        else if (PageStack *stack = PageStack::of(this))
            stack->pop();
        else
            close();
    });

    auto *track = new ProgressTrack(this);
    m_progress = track;
    m_progressText = new QLabel(this);

    m_stepArea = new QWidget(this);
    m_stepArea->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The builders return pages without a parent; the loop below hands them to m_stepArea, which
    // then owns and clips them. The list order is the step order, because layoutSteps uses the
    // index as the position.
    m_steps = { buildStep1Nickname(), buildStep2Account(), buildStep3EmailVerify() };
    for (QWidget *step : std::as_const(m_steps))
        step->setParent(m_stepArea);
    m_stepArea->installEventFilter(this);
    m_stepAnimation->setEasingCurve(QEasingCurve::OutCubic);
    // The animated value is a position in steps, not pixels, so a resize in the middle of a slide
    // needs no new animation: the next layoutSteps multiplies the same offset by the new width.
    connect(m_stepAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_stepOffset = v.toReal();
        layoutSteps();
    });

    m_bottom = new FilledButton(QStringLiteral("다음"), this);
    connect(m_bottom, &QPushButton::clicked, this, &SignUpPage::onBottomPressed);

    auto *body = new QVBoxLayout;
    body->setContentsMargins(24, 8, 24, 24);
    body->setSpacing(8);
    body->addWidget(m_progress);
    body->addWidget(m_progressText);
    body->addSpacing(12);
    body->addWidget(m_stepArea, 1);
    body->addWidget(m_bottom);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(m_nav);
    outer->addLayout(body, 1);

    connect(AppTheme::notifier(), &AppTheme::changed, this, &SignUpPage::restyle);
    // Both calls use the labels, fields and button created above, so they have to come after the
    // whole construction.
    restyle();
    refresh();
}

// Turns an auth error code into the text shown to the user. A code missing from the table gets the
// general "try again" sentence, so the result is not empty for codes the table does not know.
QString SignUpPage::getKoreanAuthErrorMessage(const QString &code)
{
    static const QHash<QString, QString> texts {
        { QStringLiteral("email-already-in-use"), QStringLiteral("이미 사용 중인 이메일입니다.") },
        { QStringLiteral("invalid-email"), QStringLiteral("올바르지 않은 이메일 형식입니다.") },
        { QStringLiteral("user-disabled"), QStringLiteral("해당 계정은 비활성화되었습니다.") },
        { QStringLiteral("operation-not-allowed"),
          QStringLiteral("이메일/비밀번호 가입이 비활성화되어 있습니다.") },
        { QStringLiteral("weak-password"), QStringLiteral("비밀번호 보안 강도가 약합니다.") },
        { QStringLiteral("wrong-password"), QStringLiteral("비밀번호가 일치하지 않습니다.") },
    };
    return texts.value(code, QStringLiteral("회원가입 중 오류가 발생했습니다. 다시 시도해주세요."));
}

// Wants a part before the "@", a host with at least one dot, and a last label of letters, digits
// or "_". A host such as "localhost" fails for lack of a dot. Spaces around the text are ignored
// here, so callers that pass the address on have to trim it themselves, as handleStep2Next does.
bool SignUpPage::isValidEmail(const QString &text)
{
    // \w as ASCII letters, digits and "_" only.
    static const QRegularExpression rule(
        QStringLiteral("^[A-Za-z0-9_\\.-]+@[A-Za-z0-9_\\.-]+\\.[A-Za-z0-9_]+$"));
    return rule.match(text.trimmed()).hasMatch();
}

bool SignUpPage::isStepMoving() const
{
    return m_stepAnimation->state() == QAbstractAnimation::Running;
}

QString SignUpPage::progressText() const
{
    return QString::number(m_currentStep + 1) + QStringLiteral(" / 3");
}

// Step 1 has two checks on one field: the length rule, which needs no service, and the
// availability question, which does. Their outcome reaches the bottom button through stateChanged
// and refresh.
QWidget *SignUpPage::buildStep1Nickname()
{
    auto *page = new QWidget;
    auto *title = new QLabel(QStringLiteral("기본 정보"), page);
    auto *line = new QLabel(QStringLiteral("기본 정보를 입력해주세요."), page);
    m_titles << title;
    m_lines << line;
    m_generate = new QPushButton(QStringLiteral("자동 생성"), page);
    m_generate->setProperty("kind", QStringLiteral("brandText"));
    m_generate->setCursor(Qt::PointingHandCursor);
    connect(m_generate, &QPushButton::clicked, this, &SignUpPage::generateRandomNickname);
    m_nickname = new FormField(QStringLiteral("사용자명"), QStringLiteral("사용자명을 입력해주세요"),
                               RoundedField::Trailing::Clear, RoundedField::Label::Inside, page);
    // size() counts UTF-16 units, and a composed Hangul syllable is one unit: "곰" has size 1 and
    // is refused, "토끼" has size 2 and passes. An empty optional means that the text is accepted;
    // the other checks on this page follow the same convention.
    m_nickname->setCheck([](const QString &nickname) {
        return nickname.size() < 2 ? std::optional<QString>(kShortNickname) : std::nullopt;
    });
    const NicknameCheck &nicknames = m_context.nicknames();
    // The lambda captures the service and not the page. It is a plain function that starts the
    // coroutine, so its capture is read before any wait and need not survive one.
    m_nickname->setAsyncCheck([&nicknames](QString nickname) { return nicknameVerdict(nicknames, nickname); },
                              kNicknamePauseMs, kCheckFailed);
    connect(m_nickname, &FormField::stateChanged, this, &SignUpPage::refresh);
    connect(m_nickname, &FormField::checked, this, &SignUpPage::nicknameChecked);

    auto *generateRow = new QHBoxLayout;
    generateRow->addStretch(1);
    generateRow->addWidget(m_generate);
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(title);
    layout->addWidget(line);
    layout->addSpacing(14);
    layout->addLayout(generateRow);
    layout->addWidget(m_nickname);
    layout->addStretch(1);
    return page;
}

// Step 2 checks its three fields as they are edited, and handleStep2Next applies the same rules
// again on the press. A change to a rule has to be made for both, or the button and the press will
// disagree.
QWidget *SignUpPage::buildStep2Account()
{
    auto *page = new QWidget;
    auto *title = new QLabel(QStringLiteral("계정 설정"), page);
    auto *line = new QLabel(QStringLiteral("로그인에 사용할 정보를 입력해주세요."), page);
    m_titles << title;
    m_lines << line;
    m_email = new FormField(QStringLiteral("이메일"), QStringLiteral("example@quillmere.com"),
                            RoundedField::Trailing::Clear, RoundedField::Label::Inside, page);
    m_email->edit()->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    m_password = new FormField(QStringLiteral("비밀번호"), QStringLiteral("숫자 포함 6자리 이상"),
                               RoundedField::Trailing::Eye, RoundedField::Label::Inside, page);
    m_confirm = new FormField(QStringLiteral("비밀번호 확인"), QStringLiteral("비밀번호 재입력"),
                              RoundedField::Trailing::Eye, RoundedField::Label::Inside, page);
    m_email->setCheck([](const QString &email) {
        return isValidEmail(email) ? std::nullopt : std::optional<QString>(kBadEmail);
    });
    m_password->setCheck([](const QString &password) { return AppAuth::validatePassword(password); });
    // An empty confirmation counts as no mismatch, so the field shows no error before anything is
    // typed there. canProceed therefore has to refuse the empty confirmation itself.
    m_confirm->setCheck([this](const QString &confirm) {
        return !confirm.isEmpty() && confirm != m_password->text().trimmed()
            ? std::optional<QString>(kMismatch)
            : std::nullopt;
    });
    // The confirmation is checked again against every new password.
    connect(m_password, &FormField::edited, m_confirm, &FormField::revalidate);
    for (FormField *field : { m_email, m_password, m_confirm })
        connect(field, &FormField::stateChanged, this, &SignUpPage::refresh);
    connect(m_password->trailingButton(), &QAbstractButton::clicked, this,
            [this] { m_showPassword = m_password->box()->charactersShown(); });
    connect(m_confirm->trailingButton(), &QAbstractButton::clicked, this,
            [this] { m_showConfirmPassword = m_confirm->box()->charactersShown(); });

    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(title);
    layout->addWidget(line);
    layout->addSpacing(14);
    layout->addWidget(m_email);
    layout->addSpacing(4);
    layout->addWidget(m_password);
    layout->addSpacing(4);
    layout->addWidget(m_confirm);
    layout->addStretch(1);
    return page;
}

// The completion page has no input, which is why canProceed falls through to true for it. Its
// labels join m_titles and m_lines like those of the other steps, and so receive their colours and
// fonts in restyle.
QWidget *SignUpPage::buildStep3EmailVerify()
{
    auto *page = new QWidget;
    auto *picture = new QLabel(page);
    picture->setAlignment(Qt::AlignCenter);
    picture->setPixmap(assetPixmap(QStringLiteral("assets/on.png"), QSize(140, 140), devicePixelRatioF()));
    auto *title = new QLabel(QStringLiteral("회원가입이 완료되었습니다!"), page);
    title->setAlignment(Qt::AlignCenter);
    auto *line = new QLabel(
        QStringLiteral("퀼미어에 오신 것을 환영합니다 🎉\n더 빠르고 스마트한 소통을 지금 시작해보세요."),
        page);
    line->setAlignment(Qt::AlignCenter);
    m_titles << title;
    m_lines << line;
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addStretch(1);
    layout->addWidget(picture);
    layout->addWidget(title);
    layout->addWidget(line);
    layout->addStretch(2);
    return page;
}

// Runs once from the constructor and again on each theme change. Colours are baked into style
// sheet strings, so they do not follow the theme until this rebuilds them; a label added to a step
// has to be put in m_titles or m_lines to be covered.
void SignUpPage::restyle()
{
    const Theme &t = AppTheme::current();
    setStyleSheet(QStringLiteral("#SignUpPage { background: %1; }").arg(t.surface.name()));
    for (QLabel *title : std::as_const(m_titles)) {
        title->setFont(AppTheme::font(t.titleLarge - 2, QFont::Bold));
        title->setStyleSheet(QStringLiteral("color: %1;").arg(t.onSurface.name()));
    }
    for (QLabel *line : std::as_const(m_lines)) {
        line->setFont(AppTheme::font(t.body));
        line->setStyleSheet(QStringLiteral("color: %1;").arg(t.greyText.name()));
    }
    m_progressText->setFont(AppTheme::font(t.small, QFont::DemiBold));
    m_progressText->setStyleSheet(QStringLiteral("color: %1;").arg(t.greyText.name()));
    update();
}

// m_stepArea is a plain QWidget, so its resize is watched from here. The new size is already in
// effect when the Resize event arrives, so layoutSteps reads the right width. The event is passed
// on, not consumed.
bool SignUpPage::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_stepArea && event->type() == QEvent::Resize)
        layoutSteps();
    return QWidget::eventFilter(watched, event);
}

void SignUpPage::layoutSteps()
{
    const int w = m_stepArea->width();
    // Places step i at its distance from the current offset. With w = 400 and an offset of 0.5,
    // halfway from step 1 to step 2, the pages start at x = -200, 200 and 600, so two of them are
    // half visible.
    for (int i = 0; i < m_steps.size(); ++i)
        m_steps[i]->setGeometry(qRound((i - m_stepOffset) * w), 0, w, m_stepArea->height());
}

// The logical step changes at once while the pictures follow over ms milliseconds, so canProceed
// and the button text already belong to the target step during the slide.
void SignUpPage::goToStep(int step, int ms)
{
    m_currentStep = step;
    m_stepAnimation->stop();
    m_stepAnimation->setDuration(ms);
    // Starting from the present offset lets an interrupted slide turn round without a jump: going
    // back at offset 0.6 runs from 0.6 to 0, not from 1 to 0.
    m_stepAnimation->setStartValue(m_stepOffset);
    m_stepAnimation->setEndValue(qreal(step));
    m_stepAnimation->start();
    refresh();
    Q_EMIT stepChanged(step);
}

// Recomputes everything that depends on the step, the fields or the loading flag. Code that
// changes m_currentStep or m_isLoading has to call it afterwards, since neither announces its
// change.
void SignUpPage::refresh()
{
    // m_progress is declared as QWidget because ProgressTrack is local to this source file. The
    // cast holds since the constructor assigns nothing else to it.
    static_cast<ProgressTrack *>(m_progress)->setFraction((m_currentStep + 1) / 3.0);
    m_progressText->setText(progressText());
    m_bottom->setText(m_currentStep == 2 ? QStringLiteral("완료") : QStringLiteral("다음"));
    m_bottom->setEnabled(canProceed());
    m_bottom->setLoading(m_isLoading);
}

// Decides whether the bottom button is enabled. Loading blocks every step, which keeps a second
// press from starting another sign-up during the first.
bool SignUpPage::canProceed() const
{
    if (m_isLoading)
        return false;
    switch (m_currentStep) {
    case 0:
        // The length is tested on the trimmed text: "a " has size 2 as typed but 1 after trimming,
        // and is refused.
        return m_nickname->isAccepted() && m_nickname->text().trimmed().size() >= 2;
    case 1: {
        const QString password = m_password->text().trimmed();
        const QString confirm = m_confirm->text().trimmed();
        // The absence of errors is not enough, because the confirmation check passes an empty
        // field. The passwords are also compared directly, after trimming, in the form in which
        // handleStep2Next submits them.
        return isValidEmail(m_email->text()) && !password.isEmpty() && !confirm.isEmpty() && !emailError()
            && !passwordError() && !confirmError() && password == confirm;
    }
    default:
        return true;
    }
}

bool SignUpPage::isCheckingNickname() const
{
    return m_nickname->isChecking();
}

std::optional<QString> SignUpPage::nicknameError() const
{
    return m_nickname->error();
}

std::optional<QString> SignUpPage::emailError() const
{
    return m_email->error();
}

std::optional<QString> SignUpPage::passwordError() const
{
    return m_password->error();
}

std::optional<QString> SignUpPage::confirmError() const
{
    return m_confirm->error();
}

std::optional<QString> SignUpPage::verifiedNickname() const
{
    return m_nickname->acceptedText();
}

QCoro::Task<bool> SignUpPage::checkNickname(QString nickname, bool debounce)
{
    // The field's check stops once the page is off the screen and drops answers a newer check overtook.
    co_return co_await m_nickname->check(nickname, debounce);
}

void SignUpPage::generateRandomNickname()
{
    // The shared lists are const, so copies are shuffled and the first entry of each is taken.
    QStringList adjectives = kAdjectives;
    QStringList animals = kAnimals;
    std::shuffle(adjectives.begin(), adjectives.end(), *QRandomGenerator::global());
    std::shuffle(animals.begin(), animals.end(), *QRandomGenerator::global());
    const QString nickname
        = adjectives.first() + animals.first() + QString::number(QTime::currentTime().second());
    // Setting the text runs the same debounced check as typing.
    m_nickname->setText(nickname);
}

// A slot cannot await, so the coroutine of the current step is handed to spawn. The completion
// step is the default case, in line with canProceed.
void SignUpPage::onBottomPressed()
{
    switch (m_currentStep) {
    case 0:
        spawn(this, handleStep1Next());
        break;
    case 1:
        spawn(this, handleStep2Next());
        break;
    default:
        spawn(this, handleStep3Done());
        break;
    }
}

// Asks again even for a name the field has accepted, since someone else may have taken it in the
// meantime. A press during a running check or sign-up returns without operationFinished; a
// rejected name still emits it.
QCoro::Task<> SignUpPage::handleStep1Next()
{
    if (m_nickname->isChecking() || m_isLoading)
        co_return;
    QPointer<SignUpPage> self(this);
    const bool ok = co_await checkNickname(m_nickname->text(), false);
    // The page may have been destroyed during the check. From here on its members are reached
    // through self, not this.
    if (!self)
        co_return;
    if (ok && isMounted(self))
        self->goToStep(1, 230);
    Q_EMIT self->operationFinished();
}

// Makes up to three attempts: one, a pause of 300 ms, a second, a pause of 1000 ms, and the last
// below the loop. The first two failures are swallowed; the last one is not caught and reaches
// handleStep2Next.
QCoro::Task<> SignUpPage::writeUserRecord(QString uid, QString email, QString nickname)
{
    // A record that could not be written is tried again a few times before the failure goes up.
    const UserRecords &users = m_context.users();
    for (int pause : kRecordRetryPausesMs) {
        // C++ forbids co_await inside a catch handler, so the handler stays empty and the flag
        // carries the outcome to the pause after it.
        bool written = false;
        try {
            co_await users.createOnSignUp(uid, email, nickname);
            written = true;
        } catch (...) {
        }
        if (written)
            co_return;
        co_await QCoro::sleepFor(std::chrono::milliseconds(pause));
    }
    co_await users.createOnSignUp(uid, email, nickname);
}

// Creates the account and its record in the order validate, check the nickname again, create the
// account, write the record, move to step 3. Inputs are copied into locals first, so edits made to
// the e-mail or password during the waits do not alter the request.
QCoro::Task<> SignUpPage::handleStep2Next()
{
    if (m_isLoading)
        co_return;
    if (QWidget *focused = focusWidget())
        focused->clearFocus();
    const QString email = m_email->text().trimmed();
    const QString password = m_password->text().trimmed();
    const QString confirm = m_confirm->text().trimmed();
    // Errors of an earlier press are cleared before the rules run, because the test below reads
    // the errors back from the fields. The chain stops at the first problem, so one press sets at
    // most one of them.
    m_email->setError(std::nullopt);
    m_password->setError(std::nullopt);
    m_confirm->setError(std::nullopt);
    if (!isValidEmail(email)) {
        m_email->setError(kBadEmail);
    } else if (const std::optional<QString> problem = AppAuth::validatePassword(password)) {
        m_password->setError(problem);
    } else if (password != confirm) {
        m_confirm->setError(kMismatch);
    }
    if (emailError() || passwordError() || confirmError()) {
        refresh();
        Q_EMIT operationFinished();
        co_return;
    }

    m_isLoading = true;
    refresh();
    QPointer<SignUpPage> self(this);
    // Taken before the first wait so that later steps can use the session without going through
    // this, which may be gone by then. The session itself has to outlive the coroutine.
    MainSession &context = m_context;
    std::exception_ptr failure;
    bool recordFailed = false;
    try {
        const bool free = co_await checkNickname(m_nickname->text(), false);
        if (!free) {
            if (self && isMounted(self))
                self->goToStep(0, 230); // step 1 shows the error the check set
        } else if (self && isMounted(self)) {
            const QString nickname = self->m_nickname->text().trimmed();
            // An account made by an earlier press whose record is still missing: only the record is left.
            QString uid;
            QString accountEmail = email;
            // Both conditions matter: the page must have an account with an unwritten record, and
            // that account must still be the signed-in one. Otherwise a new account is created.
            if (!self->m_createdUid.isEmpty() && context.auth().uid() == self->m_createdUid) {
                uid = self->m_createdUid;
                // The record carries the address the account was created with. If the user edits
                // the e-mail field after a failed write, the new text does not belong to this
                // account and is ignored.
                accountEmail = self->m_createdEmail;
            } else {
                const cloud::User user
                    = co_await context.auth().createUserWithEmailAndPassword(email, password);
                if (user.uid.isEmpty()) {
                    if (self)
                        self->showError(QStringLiteral("계정을 생성하지 못했습니다."));
                } else {
                    uid = user.uid;
                    if (self) {
                        // Stored before the next wait, so that a failure in reload or in the
                        // record write leaves the account known to the next press.
                        self->m_createdUid = uid;
                        self->m_createdEmail = email;
                    }
                    co_await context.auth().reload();
                    co_await QCoro::sleepFor(std::chrono::milliseconds(200));
                }
            }
            if (!uid.isEmpty() && self) {
                // True just while the record is being written. An exception that leaves the write
                // skips the reset below, and this is how the error handling tells "account without
                // record" from other failures.
                recordFailed = true;
                co_await self->writeUserRecord(uid, accountEmail, nickname);
                recordFailed = false;
                if (self) {
                    self->m_createdUid.clear();
                    if (isMounted(self))
                        self->goToStep(2, 250);
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && isMounted(self)) {
        // goToStep has already called refresh, but with the loading flag still set, which left the
        // button disabled. This second refresh enables it for the step now shown.
        self->m_isLoading = false;
        self->refresh();
    }
    if (failure) {
        try {
            // Rethrown here to sort the failure by type, after the loading state has been cleared
            // for success and failure alike.
            std::rethrow_exception(failure);
        } catch (const cloud::AuthError &error) {
            if (self)
                self->showError(QStringLiteral("회원가입 실패: ") + getKoreanAuthErrorMessage(error.code()));
        } catch (...) {
            qDebug().noquote() << QStringLiteral("회원가입 오류: ") + failureText(failure);
            // The account exists but its record does not: say so; "다음" writes the record again.
            if (recordFailed && self)
                self->showError(
                    QStringLiteral("회원 정보를 저장하지 못했습니다.\n잠시 후 다시 시도해주세요."));
        }
    }
    if (self)
        Q_EMIT self->operationFinished();
}

// Waits for outstanding writes and reloads the user before revealing the home page. A failure is
// logged and does not keep the user here, since the account and its record exist by this step.
QCoro::Task<> SignUpPage::handleStep3Done()
{
    QPointer<SignUpPage> self(this);
    MainSession &context = m_context;
    std::exception_ptr failure;
    try {
        co_await context.waitForPendingWrites();
        if (context.auth().currentUser())
            co_await context.auth().reload();
        co_await QCoro::sleepFor(std::chrono::milliseconds(300));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        qDebug().noquote() << QStringLiteral("회원가입 후 안정화 처리 중 오류: ") + failureText(failure);
    if (!self || !isMounted(self))
        co_return;
    // Emitted before the pop, while the page is known to exist; nothing of the page is used after
    // popToFirst.
    Q_EMIT self->operationFinished();
    if (PageStack *stack = PageStack::of(self))
        stack->popToFirst();
}

void SignUpPage::onBackPressed()
{
    if (m_currentStep > 0)
        goToStep(m_currentStep - 1, 230);
}

// Returns without waiting for the dialog to be closed; errorShown goes out first, so listeners
// learn of the message before the dialog is requested.
void SignUpPage::showError(const QString &message)
{
    Q_EMIT errorShown(message);
    spawn(this, AlertDialog::showAlert(this, QStringLiteral("알림"), message));
}

} // namespace quillmere::app
