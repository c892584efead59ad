/*
 * Draws a swipeable strip of cards with arrow buttons, and a row of dots for the current page. In
 * the strip, button clicks, drags and the snap after a drag end in setOffset, which keeps a
 * fractional page position, picks the nearest page and places the slides. When that page changes,
 * it starts the emphasis animations, updates the buttons and emits currentPageChanged. The dots
 * share no state with the strip and learn the page through setCurrent.
 */
#include "app/features/login/welcome_slides.h"

#include "app/components/asset_image.h"
#include "app/components/theme.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextOption>
#include <QVariantAnimation>

namespace quillmere::app {

namespace {

// A page is narrower than the strip so that the neighbours show at the sides: a 400 wide strip has
// 260 wide pages, which leaves 70 on each side of the centred one.
constexpr qreal kPageFraction = 0.65;
constexpr qreal kCardFraction = 0.60;
constexpr int kNavButtonSize = 40;

} // namespace

WelcomeSlide::WelcomeSlide(QString image_, QString caption_, QString title_, QString description_,
                           QWidget *parent)
    : QWidget(parent)
    , image(std::move(image_))
    , caption(std::move(caption_))
    , title(std::move(title_))
    , description(std::move(description_))
    , m_animation(new QVariantAnimation(this))
{
    // Presses pass through the card to the strip behind it, which handles the dragging.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_animation->setDuration(400);
    connect(m_animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &v) { setEmphasis(v.toReal()); });
}

void WelcomeSlide::setEmphasis(qreal emphasis)
{
    m_emphasis = emphasis;
    update();
}

// Starts from the present emphasis, so a slide that loses the centre while still growing shrinks
// from where it is.
void WelcomeSlide::animateEmphasis(qreal target)
{
    m_animation->stop();
    m_animation->setStartValue(m_emphasis);
    m_animation->setEndValue(target);
    m_animation->start();
}

void WelcomeSlide::paintEvent(QPaintEvent *)
{
    const Theme &t = AppTheme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Emphasis 0 gives scale 0.95 and opacity 0.85, emphasis 1 gives 1 and 1; halfway is 0.975 and
    // 0.925. The translations around the scaling keep the card's centre in place.
    const qreal scale = 0.95 + 0.05 * m_emphasis;
    p.setOpacity(0.85 + 0.15 * m_emphasis);
    const QPointF c = QRectF(rect()).center();
    p.translate(c);
    p.scale(scale, scale);
    p.translate(-c);

    const QRectF card = QRectF(rect()).adjusted(1, 1, -1, -1);
    QPainterPath shape;
    shape.addRoundedRect(card, 24, 24);
    p.fillPath(shape, t.brandPale);

    const qreal pad = 20;
    qreal y = card.top() + 22;
    const QPixmap picture = assetPixmap(image, QSize(130, 130), devicePixelRatioF());
    const QSizeF picSize = picture.deviceIndependentSize();
    p.drawPixmap(QPointF(c.x() - picSize.width() / 2, y), picture);
    // Advances by the full 130 box even if the picture is lower, so the text starts at the same
    // height on every slide.
    y += 130 + 14;

    const QRectF textArea(card.left() + pad, y, card.width() - 2 * pad, card.bottom() - y - pad);
    QTextOption centred(Qt::AlignHCenter);
    centred.setWrapMode(QTextOption::WordWrap);
    // Draws one centred, wrapped block and moves y below it, so the order of the three calls is
    // the order on the card. The font is set first because boundingRect measures with the
    // painter's current font; the 1000 high rectangle gives wrapped text room to be measured.
    auto line = [&](const QString &text, const QFont &font, const QColor &colour, qreal gap) {
        p.setFont(font);
        p.setPen(colour);
        const QRectF need = p.boundingRect(QRectF(textArea.left(), y, textArea.width(), 1000), text, centred);
        p.drawText(QRectF(textArea.left(), y, textArea.width(), need.height()), text, centred);
        y += need.height() + gap;
    };
    line(caption, AppTheme::font(t.small, QFont::DemiBold), t.brand, 4);
    line(title, AppTheme::font(t.titleMedium, QFont::Bold), t.onSurface, 8);
    line(description, AppTheme::font(t.small), t.greyText, 0);
}

SlideNavButton::SlideNavButton(bool next, QWidget *parent)
    : QAbstractButton(parent)
    , m_next(next)
    , m_fade(new QVariantAnimation(this))
{
    setFixedSize(kNavButtonSize, kNavButtonSize);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(next ? QStringLiteral("next") : QStringLiteral("previous"));
    m_fade->setDuration(200);
    connect(m_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_opacity = v.toReal();
        update();
    });
}

// Qt reports setEnabled through this event, so the strip just enables or disables the button and
// the fade follows from the current opacity. A disabled button stays visible at 0.3.
void SlideNavButton::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::EnabledChange) {
        m_fade->stop();
        m_fade->setStartValue(m_opacity);
        m_fade->setEndValue(isEnabled() ? 1.0 : 0.3);
        m_fade->start();
    }
    QAbstractButton::changeEvent(event);
}

void SlideNavButton::paintEvent(QPaintEvent *)
{
    const Theme &t = AppTheme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(m_opacity);
    const QRectF r = QRectF(rect()).adjusted(3, 3, -3, -3);
    p.setPen(QPen(QColor(0, 0, 0, 30), 1));
    p.setBrush(Qt::white);
    p.drawEllipse(r);
    const QPixmap chevron = assetPixmap(m_next ? QStringLiteral("assets/icons/chevron_right.svg")
                                               : QStringLiteral("assets/icons/chevron_left.svg"),
                                        QSize(18, 18), devicePixelRatioF(), t.brand);
    p.drawPixmap(QPointF(r.center().x() - 9, r.center().y() - 9), chevron);
}

// Takes over the given slides as children. An empty list is allowed: the first-slide step is
// skipped and both buttons end up disabled.
WelcomeSlideStrip::WelcomeSlideStrip(QList<WelcomeSlide *> slides, QWidget *parent)
    : QWidget(parent)
    , m_slides(std::move(slides))
    , m_previous(new SlideNavButton(false, this))
    , m_next(new SlideNavButton(true, this))
    , m_scroll(new QVariantAnimation(this))
{
    for (WelcomeSlide *slide : std::as_const(m_slides))
        slide->setParent(this);
    // setOffset touches the emphasis just when the page changes, so the starting page has to be
    // emphasised here.
    if (!m_slides.isEmpty())
        m_slides.first()->setEmphasis(1.0);
    m_scroll->setEasingCurve(QEasingCurve::InOutCubic);
    connect(m_scroll, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &v) { setOffset(v.toReal()); });
    // The target counts from the nearest page, not from the running target: a second click on
    // "next" at offset 0.3 aims at page 1 again.
    connect(m_previous, &QAbstractButton::clicked, this, [this] { animateToPage(m_currentPage - 1, 300); });
    connect(m_next, &QAbstractButton::clicked, this, [this] { animateToPage(m_currentPage + 1, 300); });
    m_previous->setEnabled(false);
    m_next->setEnabled(pageCount() > 1);
    // The slides became children after the buttons and would otherwise cover them.
    m_previous->raise();
    m_next->raise();
}

qreal WelcomeSlideStrip::pageWidth() const
{
    return width() * kPageFraction;
}

void WelcomeSlideStrip::animateToPage(int page, int ms)
{
    if (page < 0 || page >= pageCount())
        return;
    m_scroll->stop();
    m_scroll->setDuration(ms);
    m_scroll->setStartValue(m_offset);
    m_scroll->setEndValue(qreal(page));
    m_scroll->start();
}

// Both animation and drag arrive here. The clamp stops a drag at the first and last slide, and
// qMax keeps its upper bound at 0 for an empty strip. The page flips at the half: offset 0.49 is
// page 0, 0.5 is page 1.
void WelcomeSlideStrip::setOffset(qreal offset)
{
    m_offset = std::clamp(offset, 0.0, qreal(qMax(0, pageCount() - 1)));
    const int page = qRound(m_offset);
    if (page != m_currentPage) {
        m_currentPage = page;
        for (int i = 0; i < pageCount(); ++i)
            m_slides[i]->animateEmphasis(i == page ? 1.0 : 0.0);
        m_previous->setEnabled(page != 0);
        m_next->setEnabled(page != pageCount() - 1);
        Q_EMIT currentPageChanged(page);
    }
    layoutSlides();
}

void WelcomeSlideStrip::layoutSlides()
{
    const QWidget *windowWidget = window();
    // The second limit keeps cards from overlapping when the strip is much narrower than its
    // window: window 1000 and strip 400 give min(600, 249.6), so 250 against a page width of 260.
    const int cardWidth = qRound(qMin(windowWidget->width() * kCardFraction, pageWidth() * 0.96));
    const int cardHeight = qMin(height() - 8, 360);
    for (int i = 0; i < pageCount(); ++i) {
        // In a 400 wide strip at offset 0.25, slide 1 is centred at 200 + 0.75 * 260 = 395.
        const qreal centreX = width() / 2.0 + (i - m_offset) * pageWidth();
        m_slides[i]->setGeometry(qRound(centreX - cardWidth / 2.0), (height() - cardHeight) / 2, cardWidth,
                                 cardHeight);
    }
    const int y = (height() - kNavButtonSize) / 2;
    m_previous->move(4, y);
    m_next->move(width() - kNavButtonSize - 4, y);
}

void WelcomeSlideStrip::resizeEvent(QResizeEvent *)
{
    layoutSlides();
}

void WelcomeSlideStrip::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // Stopped so that a running scroll does not move the strip against the pointer.
    m_scroll->stop();
    m_dragging = true;
    m_dragStartX = event->position().toPoint().x();
    m_dragStartOffset = m_offset;
}

void WelcomeSlideStrip::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_dragging)
        return;
    const int dx = event->position().toPoint().x() - m_dragStartX;
    // Measured from the press position, so rounding does not add up over many moves. Dragging 130
    // to the left on a 260 wide page adds 0.5. The lower bound of 1 avoids a division by zero at
    // width 0.
    setOffset(m_dragStartOffset - dx / qMax(1.0, pageWidth()));
}

void WelcomeSlideStrip::mouseReleaseEvent(QMouseEvent *)
{
    if (!m_dragging)
        return;
    m_dragging = false;
    // The clamped offset rounds to an existing page; with no slides, animateToPage ignores the
    // call.
    animateToPage(qRound(m_offset), 250);
}

SlideDots::SlideDots(int count, QWidget *parent)
    : QWidget(parent)
    , m_animation(new QVariantAnimation(this))
{
    for (int i = 0; i < count; ++i)
        m_widths << (i == 0 ? 24.0 : 6.0);
    setFixedHeight(6);
    m_animation->setDuration(300);
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
}

// Moves the long dot to index. An index outside the row matches no dot, so all of them shrink to
// 6.
void SlideDots::setCurrent(int index)
{
    if (index == m_current)
        return;
    m_current = index;
    // A copy of the starting widths, because m_widths is overwritten on each tick and blending
    // from it would compound. The handler of the previous change holds older widths and is
    // disconnected first.
    const QList<qreal> from = m_widths;
    m_animation->stop();
    disconnect(m_animation, &QVariantAnimation::valueChanged, this, nullptr);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this, from](const QVariant &v) {
        const qreal f = v.toReal();
        for (int i = 0; i < m_widths.size(); ++i) {
            const qreal target = i == m_current ? 24.0 : 6.0;
            m_widths[i] = from[i] + (target - from[i]) * f;
        }
        update();
    });
    m_animation->start();
}

QSize SlideDots::sizeHint() const
{
    // One long dot of 24, then 6 plus a gap of 8 for each further one: three dots need 52, the
    // same total paintEvent reaches at rest.
    return { 24 + int(m_widths.size() - 1) * 14, 6 };
}

void SlideDots::paintEvent(QPaintEvent *)
{
    const Theme &t = AppTheme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    qreal total = 0;
    for (qreal w : m_widths)
        total += w;
    total += 8 * (m_widths.size() - 1);
    qreal x = (width() - total) / 2;
    for (int i = 0; i < m_widths.size(); ++i) {
        // The colour follows the width, so it needs no animation of its own: a dot 15 wide gives
        // (15 - 6) / 18 = 0.5, halfway between the inactive and the brand colour.
        const qreal f = std::clamp((m_widths[i] - 6.0) / 18.0, 0.0, 1.0);
        QColor c = t.dotInactive;
        c = QColor::fromRgbF(c.redF() + (t.brand.redF() - c.redF()) * f,
                             c.greenF() + (t.brand.greenF() - c.greenF()) * f,
                             c.blueF() + (t.brand.blueF() - c.blueF()) * f);
        p.setBrush(c);
        p.drawRoundedRect(QRectF(x, 0, m_widths[i], 6), 3, 3);
        x += m_widths[i] + 8;
    }
}

} // namespace quillmere::app
