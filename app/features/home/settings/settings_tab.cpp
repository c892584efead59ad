/*
 * Builds the settings tab, a scrolling column of hand-painted rows under a profile card, and
 * starts the account actions behind those rows. The constructor makes the widgets, wires the taps,
 * fills in the version and only then subscribes to the profile feed, so showProfile finds its
 * labels in place. Each snapshot passes through showProfile, which fills the card, turns it from
 * the spinner page and may fetch a picture. Row titles double as keys, for a row's look and for
 * finding the version row. Work that can finish after the tab is gone checks a QPointer before it
 * touches members.
 */
#include "app/features/home/settings/settings_tab.h"

#include "app/components/alert_dialog.h"
#include "app/components/asset_image.h"
#include "app/components/nav_bar.h"
#include "app/components/page_stack.h"
#include "app/components/picture_cache.h"
#include "app/components/sheet_host.h"
#include "app/components/spinner.h"
#include "app/components/theme.h"
#include "app/core/failure_text.h"
#include "app/core/spawn.h"
#include "app/data/profile_feed.h"
#include "app/features/home/settings/app_version.h"
#include "app/features/home/settings/display_settings_page.h"
#include "app/features/home/settings/notification_settings_page.h"
#include "app/features/home/settings/personal_info_page.h"
#include "app/features/login/reset_password_page.h"
#include "app/features/root/main_session.h"
#include "app/services/account/logout_cleanup.h"
#include "cloud/auth/auth.h"

#include <QDebug>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace quillmere::app {

namespace {

// These three titles are compared as well as shown: SettingTile picks its chevron, colours and
// cursor by them, and loadVersion finds its row by kVersion. A row given a separately typed,
// slightly different text would lose its special look.
const QString kDelete = QStringLiteral("회원탈퇴");
const QString kLogout = QStringLiteral("로그아웃");
const QString kVersion = QStringLiteral("버전 정보");
const QColor kWarning(0xE6, 0x7E, 0x22);
constexpr int kAvatar = 100;

// Judges the mode by the HSL lightness of the surface colour, which runs from 0 to 255: a surface
// of #121212 gives 18 and counts as dark, white gives 255 and does not.
bool isDark()
{
    return AppTheme::current().surface.lightness() < 128;
}

QLabel *heading(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setFont(AppTheme::font(AppTheme::current().small, QFont::Bold));
    label->setStyleSheet(
        QStringLiteral("color: %1; padding: 10px 4px 2px 4px;").arg(AppTheme::current().mutedText.name()));
    return label;
}

// Looks the divider colour up at each paint, so a repaint after a theme change is enough to
// recolour it.
class ThinLine : public QWidget {
public:
    explicit ThinLine(QWidget *parent)
        : QWidget(parent)
    {
        setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), AppTheme::current().divider);
    }
};

// A round picture: the fetched one cut to its middle square, or a white person on the pale accent.
QPixmap avatarPixmap(const QPixmap &picture, qreal dpr)
{
    if (!picture.isNull())
        return components::roundPixmap(picture.toImage(), kAvatar, dpr);
    const Theme &t = AppTheme::current();
    // The pixmap is sized in device pixels and then told its ratio, so the drawing below stays in
    // logical units: at a ratio of 2 it holds 200 by 200 pixels but paints as 100 by 100.
    QPixmap out(QSize(kAvatar, kAvatar) * dpr);
    out.setDevicePixelRatio(dpr);
    // A new pixmap starts with undefined content; without this fill the corners outside the circle
    // could show garbage.
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath circle;
    circle.addEllipse(QRectF(0, 0, kAvatar, kAvatar));
    p.setClipPath(circle);
    p.fillRect(QRect(0, 0, kAvatar, kAvatar), t.brand.lighter(150));
    // The 50 pixel icon is centred across the 100 pixel circle, (100 - 50) / 2 = 25, and sits 3
    // pixels above the vertical centre.
    p.drawPixmap(QRect(25, 22, 50, 50),
                 assetPixmap(QStringLiteral("assets/icons/person.svg"), QSize(50, 50), dpr, Qt::white));
    return out;
}

} // namespace

QString settingsVersionText()
{
    // Both macros must expand to string literals, because QStringLiteral works at compile time. A
    // version of "1.2.0" with build "7" would give "v1.2.0+7".
    return QStringLiteral("v") + QStringLiteral(QUILLMERE_SETTINGS_VERSION) + u'+'
        + QStringLiteral(QUILLMERE_SETTINGS_BUILD);
}

SettingTile::SettingTile(const QString &icon, const QString &title, const QString &subtitle, QWidget *parent)
    : QWidget(parent)
    , m_icon(icon)
    , m_title(title)
    , m_subtitle(subtitle)
{
    setAccessibleName(title);
    setCursor(title == kVersion ? Qt::ArrowCursor : Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
}

// Gaining or losing a subtitle changes the height sizeHint returns, so the layout has to be told
// through updateGeometry; update alone would repaint the row at its old height.
void SettingTile::setSubtitle(const QString &subtitle)
{
    m_subtitle = subtitle;
    updateGeometry();
    update();
}

// Any title other than the three constants gets a chevron, so a new row that acts in place instead
// of opening a page has to be added here.
bool SettingTile::hasChevron() const
{
    return m_title != kDelete && m_title != kLogout && m_title != kVersion;
}

QColor SettingTile::iconColor() const
{
    return m_title == kDelete ? kWarning : AppTheme::current().brand;
}

QColor SettingTile::titleColor() const
{
    // Only the title switches to a light red on a dark surface; iconColor keeps kWarning in both
    // modes.
    if (m_title == kDelete)
        return isDark() ? QColor(0xE5, 0x73, 0x73) : kWarning;
    return AppTheme::current().onSurface;
}

QSize SettingTile::sizeHint() const
{
    // The theme's row height, or more when the type needs it.
    const Theme &t = AppTheme::current();
    // These must stay the same fonts paintEvent draws with, or the row would be measured for other
    // text than it shows.
    const QFontMetrics tm(AppTheme::font(t.body, QFont::Bold)), sm(AppTheme::font(t.small - 1));
    // The 20 is room around the text and the last 8 covers the gap paintEvent leaves above and
    // below the card. With line heights of 20 and 16 and a subtitle, text is 20 + 18 + 20 = 58; if
    // the theme's row height is 56 and iconTile is 32 (giving 54), the text wins and the hint is
    // 66 high.
    const int text = tm.height() + (m_subtitle.trimmed().isEmpty() ? 0 : sm.height() + 2) + 20;
    return { 320, std::max({ t.settingsRowHeight, t.iconTile + 22, text }) + 8 };
}

// The minimum keeps the full height and gives way only in width, where paintEvent can shorten the
// text with an ellipsis.
QSize SettingTile::minimumSizeHint() const
{
    return { 200, sizeHint().height() };
}

void SettingTile::paintEvent(QPaintEvent *)
{
    const Theme &t = AppTheme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half pixels put the 1 pixel outline in the middle of a pixel row, which keeps it crisp
    // under antialiasing at a ratio of 1. The other 3 pixels at top and bottom separate
    // neighbouring cards.
    const QRectF card = QRectF(rect()).adjusted(0.5, 3.5, -0.5, -3.5);
    p.setPen(QPen(t.divider, 1));
    p.setBrush(m_hovered && m_title != kVersion ? t.rowHover : t.card);
    p.drawRoundedRect(card, 12, 12);

    // The tinted square with the icon.
    const int tile = t.iconTile + 6;
    const QRectF square(card.left() + 12, card.center().y() - tile / 2.0, tile, tile);
    // Three cases: the deletion row takes the warning colour at 12% opacity, other rows take the
    // brand colour at 18% on a dark surface, and on a light one an opaque pale pink that needs no
    // alpha.
    QColor tint = m_title == kDelete ? kWarning : (isDark() ? t.brand : QColor(0xFF, 0xF5, 0xF7));
    if (m_title == kDelete)
        tint.setAlphaF(0.12);
    else if (isDark())
        tint.setAlphaF(0.18);
    p.setPen(Qt::NoPen);
    p.setBrush(tint);
    p.drawRoundedRect(square, 8, 8);
    const QRect icon = square.adjusted(8, 8, -8, -8).toRect();
    p.drawPixmap(icon, assetPixmap(m_icon, icon.size(), devicePixelRatioF(), iconColor()));

    // `right` is the limit for the text and moves left when a chevron takes its place. In a row
    // 320 wide it starts at 307; the chevron then begins at 289 and the text ends at 281.
    int right = int(card.right()) - 12;
    if (hasChevron()) {
        const QRect chevron(right - 18, int(card.center().y()) - 9, 18, 18);
        p.drawPixmap(chevron,
                     assetPixmap(QStringLiteral("assets/icons/chevron_right.svg"), chevron.size(),
                                 devicePixelRatioF(), t.brand));
        right = chevron.left() - 8;
    }
    const int left = int(square.right()) + 12;
    const QFont titleFont = AppTheme::font(t.body, QFont::Bold);
    const QFont subFont = AppTheme::font(t.small - 1);
    const bool hasSub = !m_subtitle.trimmed().isEmpty();
    const QFontMetrics tm(titleFont), sm(subFont);
    // Title and subtitle are centred as one block: with line heights of 20 and 16 it is 38 high,
    // so the title starts 19 above the card's centre and the subtitle 22 below the title's top.
    const int block = tm.height() + (hasSub ? sm.height() + 2 : 0);
    int y = int(card.center().y()) - block / 2;
    p.setFont(titleFont);
    p.setPen(titleColor());
    p.drawText(QRect(left, y, right - left, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               tm.elidedText(m_title, Qt::ElideRight, right - left));
    if (hasSub) {
        y += tm.height() + 2;
        p.setFont(subFont);
        p.setPen(t.mutedText);
        p.drawText(QRect(left, y, right - left, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   sm.elidedText(m_subtitle, Qt::ElideRight, right - left));
    }
}

// The tap counts on release and only inside the row, so sliding off before letting go cancels it.
void SettingTile::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT tapped();
}

void SettingTile::enterEvent(QEnterEvent *)
{
    m_hovered = true;
    update();
}

void SettingTile::leaveEvent(QEvent *)
{
    m_hovered = false;
    update();
}

SettingsTab::SettingsTab(MainSession &session, QWidget *parent)
    : QWidget(parent)
    , m_session(session)
    , m_network(std::make_unique<QNetworkAccessManager>())
{
    setObjectName(QStringLiteral("SettingsTab"));
    setAccessibleName(QStringLiteral("설정"));
    const Theme &t = AppTheme::current();

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *titleBar = new QLabel(QStringLiteral("설정"), this);
    titleBar->setFixedHeight(56);
    titleBar->setFont(AppTheme::font(t.titleMedium, QFont::Bold));
    titleBar->setContentsMargins(20, 0, 0, 0);
    outer->addWidget(titleBar);
    outer->addWidget(new ThinLine(this));

    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto *body = new QWidget(scroll);
    body->setObjectName(QStringLiteral("SettingsBody"));
    // The selector limits the transparent background to the body itself; a bare rule would cascade
    // to the child widgets as well.
    body->setStyleSheet(QStringLiteral("#SettingsBody { background: transparent; }"));
    scroll->viewport()->setAutoFillBackground(false);
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(20, 16, 20, 20);
    column->setSpacing(4);
    scroll->setWidget(body);
    outer->addWidget(scroll, 1);

    // The profile card: a spinner until the first snapshot.
    m_card = new QStackedWidget(body);
    auto *waiting = new QWidget(m_card);
    auto *waitingRow = new QHBoxLayout(waiting);
    waitingRow->addWidget(new Spinner(22, waiting), 0, Qt::AlignCenter);
    auto *card = new QWidget(m_card);
    auto *cardColumn = new QVBoxLayout(card);
    cardColumn->setSpacing(4);
    m_picture = new QLabel(card);
    m_picture->setAlignment(Qt::AlignCenter);
    m_picture->setFixedHeight(kAvatar + 8);
    m_nickname = new QLabel(card);
    m_nickname->setFont(AppTheme::font(t.body + 2, QFont::Bold));
    m_status = new QLabel(card);
    m_status->setFont(AppTheme::font(t.small - 1));
    m_status->setStyleSheet(QStringLiteral("color: %1;").arg(t.mutedText.name()));
    m_email = new QLabel(card);
    m_email->setFont(AppTheme::font(t.body, QFont::Bold));
    for (QLabel *l : { m_picture, m_nickname, m_status, m_email }) {
        l->setAlignment(Qt::AlignCenter);
        cardColumn->addWidget(l);
    }
    // The order matters: page 0 is the spinner and page 1 the card, and isProfileWaiting and
    // showProfile rely on those indexes.
    m_card->addWidget(waiting);
    m_card->addWidget(card);
    // As tall as its lines need (the status message shows only when there is one), never shorter than
    // the spinner's page: the rows below do not jump when the first snapshot comes. (A minimum of the
    // card's own would be all a squeezed scroll body gives it.)
    waiting->setMinimumHeight(190);
    m_card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    column->addWidget(m_card);

    column->addWidget(new ThinLine(body));
    column->addWidget(heading(QStringLiteral("프로필"), body));
    SettingTile *info = addTile(column, QStringLiteral("assets/icons/person_circle.svg"),
                                QStringLiteral("회원 정보 수정"), QStringLiteral("프로필 수정 및 관리"));
    SettingTile *reset = addTile(column, QStringLiteral("assets/icons/shield_lock.svg"),
                                 QStringLiteral("비밀번호 재설정"), QStringLiteral("비밀번호 변경 및 관리"));
    column->addWidget(new ThinLine(body));
    column->addWidget(heading(QStringLiteral("서비스"), body));
    SettingTile *alerts = addTile(column, QStringLiteral("assets/icons/bell.svg"),
                                  QStringLiteral("알림 설정"), QStringLiteral("알림 환경을 관리"));
    SettingTile *display = addTile(column, QStringLiteral("assets/icons/contrast.svg"),
                                   QStringLiteral("화면 설정"), QStringLiteral("디스플레이 & 테마"));
    column->addWidget(new ThinLine(body));
    column->addWidget(heading(QStringLiteral("계정"), body));
    SettingTile *logout = addTile(column, QStringLiteral("assets/icons/logout.svg"), kLogout, QString());
    SettingTile *remove = addTile(column, QStringLiteral("assets/icons/trash.svg"), kDelete, QString());
    // The returned pointer is dropped because this row has no tap handler; loadVersion finds it
    // again by title.
    addTile(column, QStringLiteral("assets/icons/info.svg"), kVersion, QString());
    column->addStretch(1);

    // Each tap builds a fresh page, and open decides whether the stack gets it or it is deleted.
    connect(info, &SettingTile::tapped, this, [this] { open(new PersonalInfoPage(m_session)); });
    connect(alerts, &SettingTile::tapped, this, [this] { open(new NotificationSettingsPage(m_session)); });
    connect(display, &SettingTile::tapped, this, [this] { open(new AppDisplaySettingPage(m_session)); });
    connect(reset, &SettingTile::tapped, this, [this] { open(new ResetPasswordPage(m_session)); });
    connect(logout, &SettingTile::tapped, this, [this] {
        // No confirmation; the sign-in gate replaces the home page once the account is signed out.
        spawn(this, m_session.logout().handleLogoutCleanupAndSignOut());
    });
    connect(remove, &SettingTile::tapped, this, [this] { spawn(this, confirmAndDelete()); });

    // Has to follow the addTile calls, since it searches the rows for the one to fill.
    loadVersion();
    const QPointer<SettingsTab> self(this);
    m_profile = m_session.profileFeed().listenProfile(
        m_session.uid(),
        [self](const std::optional<data::UserProfile> &profile, const cloud::FirestoreError *) {
            // A missing record or a failed read shows the defaults.
            if (self)
                self->showProfile(profile);
        });
}

SettingsTab::~SettingsTab()
{
    // Ends the subscription while the members are still alive.
    m_profile.remove();
}

// The tile's parent is the widget the column is installed on, which owns it. m_tiles only records
// the rows in the order they were added.
SettingTile *SettingsTab::addTile(QVBoxLayout *column, const QString &icon, const QString &title,
                                  const QString &subtitle)
{
    auto *tile = new SettingTile(icon, title, subtitle, column->parentWidget());
    column->addWidget(tile);
    m_tiles << tile;
    return tile;
}

// Matches the whole title exactly, returning the first hit, or null when no row has it.
SettingTile *SettingsTab::tile(const QString &title) const
{
    for (SettingTile *t : m_tiles)
        if (t->title() == title)
            return t;
    return nullptr;
}

void SettingsTab::loadVersion()
{
    m_version = settingsVersionText();
    if (SettingTile *version = tile(kVersion))
        version->setSubtitle(m_version);
}

bool SettingsTab::isProfileWaiting() const
{
    return m_card->currentIndex() == 0;
}

QStringList SettingsTab::profileLines() const
{
    if (isProfileWaiting())
        return {};
    QStringList lines { m_nickname->text() };
    // isHidden asks about the label's own flag, so the answer holds even while the whole tab is
    // off screen; isVisible would then be false and drop the status line.
    if (!m_status->isHidden())
        lines << m_status->text();
    lines << m_email->text();
    return lines;
}

void SettingsTab::showProfile(const std::optional<data::UserProfile> &profile)
{
    const QString nickname = profile ? profile->nickname : QString();
    m_nickname->setText(nickname.isEmpty() ? QStringLiteral("익명의 유저") : nickname);
    const QString status = profile ? profile->statusMessage : QString();
    m_status->setText(status);
    m_status->setVisible(!status.isEmpty());
    // The e-mail comes from the signed-in account and not from the record, so it still shows when
    // the profile is missing.
    const std::optional<cloud::User> user = m_session.auth().currentUser();
    m_email->setText(user ? user->email : QString());
    const QString url = profile ? profile->profileImageUrl : QString();
    // A snapshot that changes only the nickname or status keeps the present picture without
    // another download. The null test covers the first snapshot of a user with no picture: both
    // addresses are empty and equal, yet the placeholder still has to be drawn.
    if (url != m_pictureUrl || m_picture->pixmap().isNull()) {
        m_pictureUrl = url;
        // The placeholder goes up before the download, so the former picture does not linger and a
        // failed fetch simply leaves the placeholder.
        m_picture->setPixmap(avatarPixmap({}, devicePixelRatioF()));
        const QUrl address(url);
        if (!url.isEmpty()
            && (address.scheme() == QLatin1String("https") || address.scheme() == QLatin1String("http"))) {
            QNetworkReply *reply = m_network->get(QNetworkRequest(address));
            const QPointer<SettingsTab> self(this);
            // The address is captured to spot stale replies: if it changes from A to B while A is
            // loading, A's late answer no longer equals m_pictureUrl and is dropped. The reply is
            // released before that test, so every path frees it.
            connect(reply, &QNetworkReply::finished, this, [self, reply, url] {
                reply->deleteLater();
                if (!self || self->m_pictureUrl != url || reply->error() != QNetworkReply::NoError)
                    return;
                QPixmap picture;
                // At most 8 MiB (8,388,608 bytes) reach the decoder, and data that does not decode
                // leaves the placeholder.
                if (picture.loadFromData(reply->read(8 * 1024 * 1024)))
                    self->m_picture->setPixmap(avatarPixmap(picture, self->devicePixelRatioF()));
            });
        }
    }
    m_card->setCurrentIndex(1);
    // Sent last, so a receiver that calls profileLines sees the new text.
    Q_EMIT profileShown();
}

// Takes charge of a page built without a parent: it goes to the enclosing stack, or is deleted
// when there is none, since nothing else would free it.
void SettingsTab::open(QWidget *page)
{
    if (PageStack *stack = PageStack::of(this))
        stack->push(page);
    else
        page->deleteLater();
}

// Returns at once while a deletion is running. Otherwise it waits for the alert's answer, runs the
// deletion and reports the outcome through deletionEnded; a cancelled alert emits nothing.
QCoro::Task<> SettingsTab::confirmAndDelete()
{
    if (m_deleting)
        co_return;
    qDebug().noquote() << QStringLiteral("🔥 탈퇴 버튼 눌림");
    const QPointer<SettingsTab> self(this);
    // The alert: a click beside it does not close it.
    auto *card = new QWidget;
    card->setObjectName(QStringLiteral("DeleteAccountAlert"));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(22, 22, 22, 16);
    column->setSpacing(10);
    auto *title = new QLabel(QStringLiteral("회원 탈퇴"), card);
    title->setFont(AppTheme::font(AppTheme::current().body + 2, QFont::Bold));
    title->setAlignment(Qt::AlignCenter);
    auto *message = new QLabel(
        QStringLiteral("탈퇴하면 계정은 삭제되며\n복구할 수 없습니다.\n\n계속 진행하시겠습니까?"), card);
    message->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    column->addWidget(message);
    auto *buttons = new QHBoxLayout;
    auto *cancel = new QPushButton(QStringLiteral("취소"), card);
    auto *confirm = new QPushButton(QStringLiteral("탈퇴하기"), card);
    cancel->setObjectName(QStringLiteral("cancel"));
    confirm->setObjectName(QStringLiteral("confirm"));
    cancel->setStyleSheet(
        QStringLiteral("QPushButton { border: none; padding: 10px; font-weight: 600; color: %1; }")
            .arg(AppTheme::current().onSurface.name()));
    confirm->setStyleSheet(
        QStringLiteral("QPushButton { border: none; padding: 10px; font-weight: 700; color: #E53935; }"));
    buttons->addWidget(cancel, 1);
    buttons->addWidget(confirm, 1);
    column->addLayout(buttons);
    auto *sheet = new components::Sheet(components::Sheet::Kind::Dialog, card);
    sheet->setDismissible(false);
    // The number given to finish is what the awaited exec returns: 0 for cancel, 1 for confirm.
    connect(cancel, &QPushButton::clicked, sheet, [sheet] { sheet->finish(0); });
    connect(confirm, &QPushButton::clicked, sheet, [sheet] { sheet->finish(1); });
    const int answer = co_await components::SheetHost::of(this)->exec(sheet);
    // The tab may have been destroyed while the alert was open, so `self` is tested before any
    // member is used. Every answer but 1 counts as a cancel.
    if (!self || answer != 1)
        co_return;

    m_deleting = true;
    // C++ forbids co_await inside a catch handler, so the exception is carried out of it and the
    // error alert is awaited further down.
    std::exception_ptr failed;
    try {
        co_await deleteUserCompletely();
    } catch (...) {
        failed = std::current_exception();
    }
    // A successful deletion can take the home page, and this tab with it, away before the await
    // resumes. Clearing the flag or emitting would then touch a dead object, so
    // deletionEnded(true) is sent only if the tab still exists.
    if (!self)
        co_return;
    m_deleting = false;
    if (failed) {
        qDebug().noquote() << QStringLiteral("🔥 탈퇴 오류: ") + failureText(failed);
        // Emitted before the alert, so receivers need not wait for the user to close it.
        Q_EMIT deletionEnded(false);
        co_await AlertDialog::showAlert(
            this, QStringLiteral("오류"),
            QStringLiteral("탈퇴 처리에 실패했습니다.\n다시 로그인 후 시도해주세요."));
        co_return;
    }
    Q_EMIT deletionEnded(true);
}

// Catches nothing: a failure travels through the await to confirmAndDelete, which turns it into
// the alert.
QCoro::Task<> SettingsTab::deleteUserCompletely()
{
    // The session's: the rooms are left and the windows closed, then the cloud deletes the data and the
    // account together; the sign-in gate then shows the sign-in screen in place of the home page.
    co_await m_session.deleteUserCompletely();
}

} // namespace quillmere::app
