/*
 * Draws and drives the switch and choice rows of a settings page, painted by hand from the current
 * theme. A row keeps a logical state (m_on, m_chosen) that changes at once, and a drawn position
 * (m_thumb, m_check) that an animation can move after it. A switch row changes itself on a click
 * or Space and then reports it. A choice row only reports the pick: ChoiceGroup stores the value,
 * tells its rows which of them is chosen and then signals valueChanged.
 */
#include "app/components/settings_rows.h"

#include "app/components/asset_image.h"
#include "app/components/theme.h"

#include <QEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

namespace quillmere::app::components {

namespace {

constexpr int kRowInset = 16;
constexpr int kSwitchWidth = 41; // the switch at 80 % of its usual 51 by 31
constexpr int kSwitchHeight = 25;
constexpr int kSwitchMs = 150;
constexpr int kCheckFadeMs = 180;

// The icon in its rounded square, tinted with the row's colour; returns where the text may begin.
int paintIconTile(QPainter &p, const QRect &row, const QString &icon, const QColor &colour, qreal dpr)
{
    const Theme &t = AppTheme::current();
    const QRect tile(row.left() + kRowInset, row.center().y() - t.iconTile / 2, t.iconTile, t.iconTile);
    QColor fill = colour;
    // Alpha is out of 255: about 22 % on a dark theme and 12 % on a light one, a faint wash behind
    // the icon.
    fill.setAlpha(t.dark ? 56 : 31);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(tile), 8, 8);
    if (!icon.isEmpty()) {
        const int side = t.iconTile - 12;
        const QPixmap pixmap = assetPixmap(icon, QSize(side, side), dpr, colour);
        // The +1 makes up for QRect::center() rounding down. With an iconTile of 36 the tile
        // covers x 16 to 51 and its centre is 33; the 24 pixel icon then covers 22 to 45, with 6
        // pixels free on both sides.
        p.drawPixmap(QRect(tile.center().x() - side / 2 + 1, tile.center().y() - side / 2 + 1, side, side),
                     pixmap);
    }
    // QRect::right() is the last pixel inside the tile, so the +1 gives its edge and 12 is the gap
    // to the text.
    return tile.right() + 1 + 12;
}

void paintCheck(QPainter &p, const QPointF &centre, const QColor &colour)
{
    QPainterPath path;
    path.moveTo(centre.x() - 6, centre.y());
    path.lineTo(centre.x() - 2, centre.y() + 4);
    path.lineTo(centre.x() + 6, centre.y() - 4.5);
    p.setPen(QPen(colour, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
}

// The animation writes through `value` for as long as it lives, so the pointer must stay valid as
// long as the owner, here by being its member. The owner deletes the animation as its child.
QVariantAnimation *motion(QWidget *owner, int ms, qreal *value)
{
    auto *animation = new QVariantAnimation(owner);
    animation->setDuration(ms);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    QObject::connect(animation, &QVariantAnimation::valueChanged, owner, [owner, value](const QVariant &v) {
        *value = v.toReal();
        owner->update();
    });
    return animation;
}

// Callers pass the value drawn now as `from`, so a change in mid-motion turns back from there
// without a jump: a thumb at 0.6 runs from 0.6 to 0.
void animateTo(QVariantAnimation *animation, qreal from, qreal to)
{
    animation->stop();
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->start();
}

} // namespace

ToggleRow::ToggleRow(const QString &icon, const QString &title, const QString &line, QWidget *parent)
    : QWidget(parent)
    , m_icon(icon)
    , m_title(title)
    , m_line(line)
{
    m_motion = motion(this, kSwitchMs, &m_thumb);
    // Keys go to the focused widget only, so Space needs a row that Tab or a click can focus.
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(title);
    connect(AppTheme::notifier(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
}

void ToggleRow::setOn(bool on)
{
    // Also ends a loop in which a slot on `toggled` sets the same state again.
    if (on == m_on)
        return;
    m_on = on;
    // A motion still running from a click would otherwise overwrite m_thumb with its next step.
    m_motion->stop();
    m_thumb = on ? 1 : 0;
    update();
    Q_EMIT toggled(on);
}

// The user's way to change the switch. Listeners to `toggled` already see the new m_on while the
// thumb is still on its way.
void ToggleRow::flip()
{
    m_on = !m_on;
    animateTo(m_motion, m_thumb, m_on ? 1 : 0);
    update();
    Q_EMIT toggled(m_on);
}

void ToggleRow::setAccent(const QColor &accent)
{
    m_accent = accent;
    update();
}

QColor ToggleRow::foreground() const
{
    const Theme &t = AppTheme::current();
    // Being disabled outweighs being on: the text is grey even though the switch still shows its
    // position.
    if (!isEnabled() || !m_on)
        return t.mutedText;
    return m_accent.isValid() ? m_accent : t.brand;
}

QSize ToggleRow::sizeHint() const
{
    return { 320, AppTheme::current().settingsRowHeight };
}

void ToggleRow::paintEvent(QPaintEvent *)
{
    const Theme &t = AppTheme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor colour = foreground();
    const int left = paintIconTile(p, rect(), m_icon, colour, devicePixelRatioF());

    const QRect track(width() - kRowInset - kSwitchWidth, height() / 2 - kSwitchHeight / 2, kSwitchWidth,
                      kSwitchHeight);
    const QColor on = m_accent.isValid() ? m_accent : t.brand;
    // The track changes colour when the thumb passes the middle, whereas the icon and title change
    // with m_on at once.
    QColor trackColour = m_thumb >= 0.5 ? on : t.switchTrackOff;
    if (!isEnabled())
        trackColour.setAlpha(110);
    p.setPen(Qt::NoPen);
    p.setBrush(trackColour);
    p.drawRoundedRect(QRectF(track), kSwitchHeight / 2.0, kSwitchHeight / 2.0);
    const qreal d = kSwitchHeight - 4;
    // The thumb is 21 wide and keeps 2 pixels from the track's edge, which leaves 41 - 4 - 21 = 16
    // to travel: its left side is at 2 when off and 18 when on, ending at 39 of 41.
    const qreal x = track.left() + 2 + m_thumb * (kSwitchWidth - 4 - d);
    p.setBrush(t.switchThumbOff);
    p.drawEllipse(QRectF(x, track.top() + 2, d, d));

    // The text stops 12 pixels before the switch; in a very narrow row the width is held at 0
    // rather than going negative.
    const int textWidth = std::max(0, track.left() - 12 - left);
    const QFont titleFont = AppTheme::font(t.body, QFont::DemiBold);
    const QFont lineFont = AppTheme::font(t.small - 1);
    const QFontMetrics tm(titleFont);
    const QFontMetrics lm(lineFont);
    const int block = tm.height() + (m_line.isEmpty() ? 0 : 2 + lm.height());
    // Title and line are centred as one block. With heights of 20 and 16 in a row of 64, the block
    // is 38, the title starts at 13 and the line at 35.
    int y = height() / 2 - block / 2;
    p.setFont(titleFont);
    p.setPen(colour);
    p.drawText(QRect(left, y, textWidth, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               tm.elidedText(m_title, Qt::ElideRight, textWidth));
    if (!m_line.isEmpty()) {
        y += tm.height() + 2;
        p.setFont(lineFont);
        p.setPen(t.greyText);
        p.drawText(QRect(left, y, textWidth, lm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   lm.elidedText(m_line, Qt::ElideRight, textWidth));
    }
    if (hasFocus()) {
        p.setPen(QPen(t.focus, t.focusBorder));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    }
}

void ToggleRow::mouseReleaseEvent(QMouseEvent *event)
{
    // The widget pressed also gets the release, even outside itself, so dragging off the row
    // before letting go cancels the click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        flip();
}

void ToggleRow::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Space) {
        flip();
        return;
    }
    // The base class leaves other keys unaccepted, so they go on to the parent widget.
    QWidget::keyPressEvent(event);
}

ChoiceRow::ChoiceRow(const QString &value, const QString &icon, const QString &title,
                     const QString &description, Description place, QWidget *parent)
    : QWidget(parent)
    , m_value(value)
    , m_icon(icon)
    , m_title(title)
    , m_description(description)
    , m_place(place)
{
    m_fade = motion(this, kCheckFadeMs, &m_check);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(title);
    connect(AppTheme::notifier(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
}

void ChoiceRow::setChosen(bool chosen)
{
    if (chosen == m_chosen)
        return;
    m_chosen = chosen;
    // Only a row on screen fades; one set up before it is shown starts with its mark fully drawn
    // or absent.
    if (isVisible())
        animateTo(m_fade, m_check, chosen ? 1 : 0);
    else
        m_check = chosen ? 1 : 0;
    update();
}

void ChoiceRow::setAccent(const QColor &accent)
{
    m_accent = accent;
    update();
}

void ChoiceRow::setMark(Mark mark)
{
    m_mark = mark;
    update();
}

QColor ChoiceRow::foreground() const
{
    const Theme &t = AppTheme::current();
    if (!isEnabled() || !m_chosen)
        return t.mutedText;
    return m_accent.isValid() ? m_accent : t.brand;
}

QColor ChoiceRow::checkColor() const
{
    // The circled tick is on every row, so this test must come before the one that makes an
    // unchosen row's mark transparent.
    if (m_mark == Mark::CircledTick)
        return foreground();
    if (!m_chosen)
        return Qt::transparent;
    if (!isEnabled())
        return AppTheme::current().disabledButton;
    return foreground();
}

QSize ChoiceRow::sizeHint() const
{
    return { 320, AppTheme::current().settingsRowHeight };
}

void ChoiceRow::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::EnabledChange) {
        // The hand cursor would promise a click that a disabled row does not take.
        setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
        update();
    }
    QWidget::changeEvent(event);
}

void ChoiceRow::paintEvent(QPaintEvent *)
{
    const Theme &t = AppTheme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor colour = foreground();
    const int left = paintIconTile(p, rect(), m_icon, colour, devicePixelRatioF());
    const int checkX = width() - kRowInset - 8;
    if (m_mark == Mark::CircledTick) {
        const QPointF centre(checkX, height() / 2.0);
        p.setPen(QPen(colour, 1.8));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(centre, 10.5, 10.5);
        // The scale also applies to the pen, so it is undone before the text is drawn. Inside the
        // circle the tick is 9 wide instead of 12.
        p.save();
        p.translate(centre);
        p.scale(0.75, 0.75);
        paintCheck(p, QPointF(0, 0), colour);
        p.restore();
    } else {
        // A row just unchosen still has a mark fading out. checkColor() is already transparent
        // then, so the fade uses the row's grey.
        QColor check = m_chosen ? checkColor() : foreground();
        check.setAlphaF(check.alphaF() * m_check);
        if (m_check > 0)
            paintCheck(p, QPointF(checkX, height() / 2.0), check);
    }

    // Clears the mark's half width and a 12 pixel gap: in a row 320 wide the mark is centred at
    // 296 and the text ends at 276.
    const int textRight = checkX - 8 - 12;
    const QFont titleFont = AppTheme::font(t.body, QFont::Bold);
    const QFont descriptionFont = AppTheme::font(t.small - 1);
    const QFontMetrics tm(titleFont);
    const QFontMetrics dm(descriptionFont);
    // This local hides QWidget::width() for the rest of the method.
    const int width = std::max(0, textRight - left);
    p.setFont(titleFont);
    p.setPen(colour);
    if (m_place == Description::Beside) {
        const QString title = tm.elidedText(m_title, Qt::ElideRight, width);
        const int tw = tm.horizontalAdvance(title);
        p.drawText(QRect(left, 0, tw, height()), Qt::AlignLeft | Qt::AlignVCenter, title);
        p.setFont(descriptionFont);
        p.setPen(t.greyText);
        // The description gets what the title leaves. With left 64, a title 80 wide and textRight
        // 276, it starts at 152 and has 124 pixels; a title that fills the row leaves it 0.
        const int dx = left + tw + 8;
        p.drawText(QRect(dx, 0, std::max(0, textRight - dx), height()), Qt::AlignLeft | Qt::AlignVCenter,
                   dm.elidedText(m_description, Qt::ElideRight, std::max(0, textRight - dx)));
    } else {
        const int block = tm.height() + (m_description.isEmpty() ? 0 : 2 + dm.height());
        int y = height() / 2 - block / 2;
        p.drawText(QRect(left, y, width, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   tm.elidedText(m_title, Qt::ElideRight, width));
        if (!m_description.isEmpty()) {
            y += tm.height() + 2;
            p.setFont(descriptionFont);
            p.setPen(t.greyText);
            p.drawText(QRect(left, y, width, dm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                       dm.elidedText(m_description, Qt::ElideRight, width));
        }
    }
    if (hasFocus()) {
        p.setPen(QPen(t.focus, t.focusBorder));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    }
}

// Does not choose the row itself: without a group, or another listener that calls setChosen, its
// look stays the same. Picking the chosen row again emits again.
void ChoiceRow::mouseReleaseEvent(QMouseEvent *event)
{
    // A row that is not enabled gets no mouse events at all.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT picked(m_value);
}

void ChoiceRow::keyPressEvent(QKeyEvent *event)
{
    // Unlike a switch row, a choice row also takes Return.
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return) {
        Q_EMIT picked(m_value);
        return;
    }
    QWidget::keyPressEvent(event);
}

ChoiceGroup::ChoiceGroup(QObject *parent)
    : QObject(parent)
{
}

// The group watches the row without owning it. Add a row once only, since a second call would
// connect it again and double each valueChanged.
void ChoiceGroup::addRow(ChoiceRow *row)
{
    m_rows << row;
    // A null QString equals an empty one, so without isNull() a row with an empty value would be
    // chosen before any value was set.
    row->setChosen(row->value() == m_value && !m_value.isNull());
    connect(row, &ChoiceRow::picked, this, [this](const QString &value) {
        // The value is stored first, so listeners to valueChanged find value() and the rows up to
        // date.
        setValue(value);
        Q_EMIT valueChanged(value);
    });
}

// Rows deleted elsewhere leave null pointers in m_rows, which are left out here.
QList<ChoiceRow *> ChoiceGroup::rows() const
{
    QList<ChoiceRow *> rows;
    for (const auto &row : m_rows)
        if (row)
            rows << row;
    return rows;
}

void ChoiceGroup::setValue(const QString &value)
{
    // Kept even when no row has it, so a matching row added later comes up chosen.
    m_value = value;
    for (const auto &row : std::as_const(m_rows))
        if (row)
            row->setChosen(row->value() == value);
}

// Reaches the rows added so far; the group stores no flag, so a later row keeps its own state.
void ChoiceGroup::setEnabled(bool enabled)
{
    for (const auto &row : std::as_const(m_rows))
        if (row)
            row->setEnabled(enabled);
}

} // namespace quillmere::app::components
