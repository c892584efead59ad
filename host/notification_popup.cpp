/*
 * Decides what a "showToast" call does and draws the resulting cards. A request is dropped when
 * the room's window is already in front. Otherwise it may beep, stack a card, flash a window and
 * report back through the notify callback. A card runs on its own timers once presented, and its
 * signals tell the process-wide NotificationPopups when its slot is free or it was clicked. The
 * switches and the corner come from hostState() at each call, so a change applies from the next
 * card.
 */
#include "host/notification_popup.h"

#include "channel/native_methods.h"
#include "channel/sound.h"
#include "host/debug_log.h"
#include "host/role.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTimer>

#include <cmath>

namespace quillmere::host {

namespace native = channel::native;

namespace {

const QColor kCardColour(35, 36, 42);
const QColor kAccentColour(214, 58, 82); // the brand red #D63A52
const QColor kDiscColour(250, 250, 252);
const QColor kDiscOutline(220, 223, 231);
const QColor kEnvelopeColour(182, 42, 69);
const QColor kTitleColour(255, 255, 255);
const QColor kSubtitleColour(190, 193, 201);
const QColor kSeparatorColour(64, 66, 73);
const QColor kBodyColour(226, 228, 233);
constexpr int kCornerDiameter = 18;

QFont cardFont(int points, int weight)
{
    QFont font(QStringLiteral("Noto Sans CJK KR"));
    font.setPointSize(points);
    font.setWeight(QFont::Weight(weight));
    return font;
}

// The window mask and the paint clip both come from here, so the two outlines keep the same corner
// radius, 18 / 2 = 9 pixels.
QPainterPath roundedCard(const QRectF &rect)
{
    QPainterPath path;
    path.addRoundedRect(rect, kCornerDiameter / 2.0, kCornerDiameter / 2.0);
    return path;
}

// Text is cut at `box` even when it isn't elided. The save and restore around the clip bring back
// the card's rounded clip for the next line; the font and pen are set before the save and so stay
// changed afterwards.
void drawLine(QPainter &p, const QRect &box, const QString &text, const QFont &font, const QColor &colour,
              bool elide)
{
    p.setFont(font);
    p.setPen(colour);
    const QString shown = elide ? QFontMetrics(font).elidedText(text, Qt::ElideRight, box.width()) : text;
    p.save();
    p.setClipRect(box);
    p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    p.restore();
}

// Returns false when no candidate file loads, which tells the caller to draw the envelope instead.
bool drawLogo(QPainter &p)
{
    for (const QString &path : ToastCard::logoCandidates()) {
        // Read at every paint: a logo installed while the program runs is picked up by the next card.
        QImage image(path);
        if (image.isNull() || image.width() == 0 || image.height() == 0) {
            continue;
        }
        // The smaller ratio keeps the proportions and fits both sides into 28 pixels. A 56 × 28
        // image gets s = 0.5, becomes 28 × 14 and is drawn from (22, 31), centred on (36, 38), the
        // middle of the disc.
        const double s = std::min(28.0 / image.height(), 28.0 / image.width());
        const int w = int(std::floor(image.width() * s));
        const int h = int(std::floor(image.height() * s));
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRect(36 - w / 2, 38 - h / 2, w, h), image);
        return true;
    }
    return false;
}

void drawEnvelope(QPainter &p)
{
    QPen pen(kEnvelopeColour, 2);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRect(26, 32, 47 - 26, 46 - 32), 2, 2);
    const QPoint flap[] = { QPoint(27, 34), QPoint(36, 40), QPoint(46, 34) };
    p.drawPolyline(flap, 3);
}

} // namespace

// Cards are 104 + 10 = 114 pixels apart. In a 1920 × 1080 area at the origin, the first
// bottom-right card rests at (1556, 956) and the second at (1556, 842).
QPoint toastRestingPlace(PopupPosition position, const QRect &area, int n)
{
    const int L = area.left();
    const int T = area.top();
    // QRect::right() and bottom() lie one pixel inside the exclusive edge, so using them here
    // would shift the right and bottom corners by a pixel.
    const int R = area.left() + area.width(); // right and bottom as exclusive edges
    const int B = area.top() + area.height();
    const int step = kToastHeight + kToastGap;
    switch (position) {
    case TopLeft:
        return { L + kToastMargin, T + kToastMargin + step * n };
    case TopRight:
        return { R - kToastWidth - kToastMargin, T + kToastMargin + step * n };
    case Center:
        return { (L + R - kToastWidth) / 2, (T + B - kToastHeight) / 2 - step * n };
    case BottomLeft:
        return { L + kToastMargin, B - kToastHeight - kToastMargin - step * n };
    case BottomRight:
    default:
        return { R - kToastWidth - kToastMargin, B - kToastHeight - kToastMargin - step * n };
    }
}

QString toastSubtitle(const QString &roomId)
{
    if (roomId.isEmpty()) {
        return QStringLiteral("새 메시지가 도착했습니다");
    }
    if (roomId.startsWith(QLatin1String("dm_"))) {
        return QStringLiteral("새로운 1:1 메시지가 도착했습니다");
    }
    return QStringLiteral("새로운 대화방 메시지가 도착했습니다");
}

// A refused call leaves m_last alone, so a steady stream of messages still beeps now and then.
// With calls at 0, 200 and 400 ms, the first and third sound. A gap of exactly 300 ms is still
// refused.
bool BeepThrottle::allow(qint64 nowMs)
{
    if (m_last && nowMs - *m_last <= kToastBeepIntervalMs) {
        return false;
    }
    m_last = nowMs;
    return true;
}

ToastCard::ToastCard(const QString &title, const QString &body, const QString &subtitle,
                     const QString &roomId)
    : QWidget(nullptr,
              Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus
                  | Qt::X11BypassWindowManagerHint)
    , m_title(title)
    , m_body(body)
    , m_subtitle(subtitle)
    , m_roomId(roomId)
{
    // close() therefore also deletes the card, so holders keep it in a QPointer.
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setWindowTitle(QStringLiteral("QuillMerePopup"));
    setFixedSize(kToastWidth, kToastHeight);
    // The mask cuts the window itself to the rounded shape, so the corners outside it are neither
    // shown nor clickable.
    setMask(QRegion(roundedCard(QRectF(0, 0, kToastWidth, kToastHeight)).toFillPolygon().toPolygon()));

    m_slideTimer = new QTimer(this);
    m_slideTimer->setInterval(kToastSlideStepMs);
    m_slideTimer->setTimerType(Qt::PreciseTimer);
    connect(m_slideTimer, &QTimer::timeout, this, &ToastCard::slideStep);
    // The life time counts from construction, not from present(). With the card as its context,
    // the timer does nothing if the card is gone before then.
    QTimer::singleShot(kToastLifeMs, this, &QWidget::close);
}

ToastCard::~ToastCard() = default;

bool ToastCard::sliding() const
{
    return m_slideTimer->isActive();
}

// The card is moved to its starting offset before show(), so it doesn't appear at the resting
// place first and then jump down.
void ToastCard::present(const QPoint &restingPlace)
{
    m_restingPlace = restingPlace;
    m_slideOffset = kToastSlideDistance;
    move(restingPlace + QPoint(0, m_slideOffset));
    show();
    raise();
    m_slideTimer->start();
}

// Each tick places the card and then lowers the offset by 40 / 10 = 4, so the ticks use 40, 36,
// down to 0: 11 in all, 4 ms apart. The end is found by comparing with exactly 0, so
// kToastSlideDistance must stay a multiple of kToastSlideSteps - 1, or the slide would step past
// its end and go on.
void ToastCard::slideStep()
{
    move(m_restingPlace + QPoint(0, m_slideOffset));
    raise();
    if (m_slideOffset == 0) {
        m_slideTimer->stop();
        Q_EMIT slidIn();
        return;
    }
    m_slideOffset -= kToastSlideDistance / (kToastSlideSteps - 1);
}

QStringList ToastCard::logoCandidates()
{
    const QString dir = QCoreApplication::applicationDirPath();
    return { dir + QStringLiteral("/data/assets/logo.png"), dir + QStringLiteral("/assets/logo.png") };
}

void ToastCard::paintEvent(QPaintEvent *)
{
    const int w = width();
    const int h = height();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    p.setClipPath(roundedCard(QRectF(0, 0, w + 1, h + 1)));
    p.fillRect(rect(), kCardColour);
    p.fillRect(QRect(0, 0, 4, h), kAccentColour);

    p.setPen(QPen(kDiscOutline, 1));
    p.setBrush(kDiscColour);
    p.drawEllipse(QRect(17, 19, 55 - 17, 57 - 19));
    // Drawn after the disc, because both the logo and its fallback lie on top of it.
    if (!drawLogo(p)) {
        drawEnvelope(p);
    }

    const int right = w - 18;
    drawLine(p, QRect(QPoint(68, 17), QPoint(right - 1, 42)), m_title, cardFont(11, 600), kTitleColour, true);
    drawLine(p, QRect(QPoint(68, 43), QPoint(right - 1, 63)), m_subtitle, cardFont(9, 400), kSubtitleColour,
             false);
    p.fillRect(QRect(QPoint(68, 69), QPoint(right - 1, 69)), kSeparatorColour);
    drawLine(p, QRect(QPoint(68, 75), QPoint(right - 1, h - 10)), m_body, cardFont(9, 400), kBodyColour,
             true);
}

void ToastCard::closeEvent(QCloseEvent *event)
{
    QWidget::closeEvent(event);
    // A refused close leaves the card on screen, so it must keep its slide and its place in the
    // stack.
    if (event->isAccepted()) {
        m_slideTimer->stop();
        Q_EMIT closed();
    }
}

void ToastCard::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // The close comes first, so the card has left the stack by the time clicked() is handled.
    // Deletion on close is deferred to the event loop, which keeps the object valid for the emit
    // below.
    const QString roomId = m_roomId;
    close();
    Q_EMIT clicked(roomId);
}

QString PopupSound::soundFile()
{
    const QString path
        = QCoreApplication::applicationDirPath() + QStringLiteral("/assets/sounds/message.mp3");
    return QFileInfo::exists(path) ? path : QString();
}

void PopupSound::play()
{
    const QString file = soundFile();
    if (file.isEmpty()) {
        QApplication::beep();
        return;
    }
    // One player for the process, made on the first sound: the media libraries load then.
    static QPointer<sound::Player> player = [] {
        // This runs once per process. If no player can be made, the pointer stays null and later
        // calls fall back to the beep without trying again.
        QString error;
        sound::Player *made = sound::newPlayer(qApp, &error);
        if (!made) {
            appendDebugLog(QStringLiteral("[popup] sound failed: ") + error);
            return made;
        }
        // Playback can fail after play() has returned; the beep then stands in for the sound. An
        // empty text means it ended normally.
        QObject::connect(made, &sound::Player::ended, made, [](const QString &failure) {
            if (failure.isEmpty())
                return;
            appendDebugLog(QStringLiteral("[popup] sound failed: ") + failure);
            QApplication::beep();
        });
        return made;
    }();
    if (!player) {
        QApplication::beep();
        return;
    }
    player->play(file);
}

// Created on first use and not deleted, so its destructor doesn't run while the process exits.
NotificationPopups &NotificationPopups::instance()
{
    static auto *popups = new NotificationPopups;
    return *popups;
}

int NotificationPopups::liveCount() const
{
    return int(liveCards().size());
}

QList<ToastCard *> NotificationPopups::liveCards() const
{
    QList<ToastCard *> cards;
    for (const QPointer<ToastCard> &card : m_cards) {
        if (card) {
            cards.append(card);
        }
    }
    return cards;
}

void NotificationPopups::playSound()
{
    if (hostState().popupSoundEnabled) {
        PopupSound::play();
    }
}

// Returns 0 when this process has no window with the main role, which callers take as nothing to
// flash.
x11::WindowId NotificationPopups::mainWindow() const
{
    // The main window shares nothing with the note-detail and image windows but the program: its role
    // names it alone. Only our own: another main window (another account's session) is not ours to flash.
    auto *ws = x11::WindowSystem::instance();
    const qint64 ownPid = QCoreApplication::applicationPid();
    for (x11::WindowId window : ws->findByRole(kRoleMain)) {
        if (ws->processId(window) == ownPid) {
            return window;
        }
    }
    return 0;
}

ToastCard *NotificationPopups::showCard(const QString &title, const QString &body, const QString &subtitle,
                                        const QString &roomId)
{
    auto *ws = x11::WindowSystem::instance();
    // The count is taken before the new card is appended, so the first card gets slot 0.
    const QPoint place = toastRestingPlace(hostState().popupPosition, ws->workArea(), liveCount());
    auto *card = new ToastCard(title, body, subtitle, roomId);
    m_cards.append(card);
    // Out of the stack as soon as it closes: its deletion runs later, and the next card takes its slot.
    connect(card, &ToastCard::closed, this,
            [this, card] { m_cards.removeIf([card](const QPointer<ToastCard> &c) { return c == card; }); });
    // Covers a card destroyed without being closed. Its QPointer is already null when destroyed()
    // is emitted, so the entry is found by being null rather than by address.
    connect(card, &QObject::destroyed, this,
            [this] { m_cards.removeIf([](const QPointer<ToastCard> &c) { return c.isNull(); }); });
    connect(card, &ToastCard::clicked, this, [this](const QString &clickedRoom) {
        if (!clickedRoom.isEmpty() && m_notify) {
            m_notify(native::kOnToastClick, { { QStringLiteral("roomId"), clickedRoom } });
        }
    });
    card->present(place);
    return card;
}

// The order matters: the check for a room in front returns before any sound, card or call to the
// application. The outcome records which of the later steps ran.
ToastOutcome NotificationPopups::showToast(const QString &title, const QString &body, const QString &roomId)
{
    ToastOutcome outcome;
    auto *ws = x11::WindowSystem::instance();
    const x11::WindowId chat = roomId.isEmpty() ? 0 : ws->findFirst(kChatClassPrefix + roomId);
    const x11::WindowId active = ws->activeWindow();

    if (chat != 0 && active != 0) {
        const qint64 chatPid = ws->processId(chat);
        // Another window of the chat's process counts as the room being in front too. The test
        // against 0 keeps two windows with unknown process ids from passing as the same process.
        if (active == chat || (chatPid != 0 && chatPid == ws->processId(active))) {
            outcome.roomInFront = true;
            return outcome;
        }
    }

    // Only messages without a room beep here, and they do so even when their card is switched off.
    if (roomId.isEmpty() && hostState().popupSoundEnabled) {
        if (!m_clock.isValid()) {
            m_clock.start();
        }
        if (m_beep.allow(m_clock.elapsed())) {
            PopupSound::play();
            outcome.beeped = true;
        }
    }

    // The switch governs only pop-ups without a room; a room's message always shows its card.
    if (!roomId.isEmpty() || hostState().popupEnabled) {
        outcome.card = showCard(title, body, toastSubtitle(roomId), roomId);
        const bool chatVisible = chat != 0 && ws->isViewable(chat);
        // A chat window that exists but isn't viewable can't draw attention, so the main window is
        // flashed in its place.
        const x11::WindowId target = chatVisible ? chat : mainWindow();
        if (target != 0 && active != target) {
            outcome.flashed = target;
            if (chatVisible) {
                // The chat window's own process flashes it; our urgency hint would be cleared by nobody.
                outcome.flashedByMessage = true;
                ws->postFlashMessage(target);
            } else {
                ws->setDemandsAttention(target, true);
            }
        }
    }

    // The application is told even when no card was shown.
    if (m_notify) {
        m_notify(native::kOnReceiveToast,
                 { { QStringLiteral("title"), title }, { QStringLiteral("body"), body } });
    }
    return outcome;
}

} // namespace quillmere::host
