/*
 * Draws a push button by hand: a rounded shape in the fill colour with either the centred label or
 * a spinner child on it. The setters store a value and ask for a repaint, and paintEvent reads
 * that state and the current theme afresh, so the colours follow a theme change with just an
 * update().
 */
#include "app/components/filled_button.h"

#include "app/components/spinner.h"
#include "app/components/theme.h"

#include <QPainter>
#include <QPainterPath>

namespace quillmere::app {

FilledButton::FilledButton(const QString &text, QWidget *parent)
    : QPushButton(text, parent)
    , m_spinner(new Spinner(18, this))
{
    m_spinner->setColor(Qt::white);
    m_spinner->hide();
    setCursor(Qt::PointingHandCursor);
    setFont(AppTheme::font(AppTheme::current().buttonText, QFont::Bold));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(AppTheme::notifier(), &AppTheme::changed, this, [this] { update(); });
}

void FilledButton::setLoading(bool loading)
{
    m_loading = loading;
    m_spinner->setVisible(loading);
    update();
}

void FilledButton::setFillColor(const QColor &color)
{
    m_fill = color;
    update();
}

// A disabled button takes the theme's disabled colour even when a fill was set; the set fill
// returns once it is enabled.
QColor FilledButton::fillColor() const
{
    const Theme &t = AppTheme::current();
    return isEnabled() ? m_fill.value_or(t.brand) : t.disabledButton;
}

QSize FilledButton::sizeHint() const
{
    const Theme &t = AppTheme::current();
    return { 200, fontMetrics().height() + 2 * t.buttonInsetV + 4 };
}

void FilledButton::paintEvent(QPaintEvent *)
{
    const Theme &t = AppTheme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), t.buttonRadius, t.buttonRadius);
    p.fillPath(shape, fillColor());
    // The spinner is a child widget and paints itself over the shape, so only the label has to be
    // left out.
    if (m_loading)
        return;
    p.setPen(isEnabled() ? QColor(Qt::white) : t.disabledButtonText);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text());
}

void FilledButton::resizeEvent(QResizeEvent *event)
{
    QPushButton::resizeEvent(event);
    m_spinner->move((width() - m_spinner->width()) / 2, (height() - m_spinner->height()) / 2);
}

} // namespace quillmere::app
