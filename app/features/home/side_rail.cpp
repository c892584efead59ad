/*
 * Paints the home page's vertical rails and keeps track of which item is marked. RailMarks::forTab
 * turns a tab number into one optional index per rail, in the form SideRail::mark accepts; mark
 * then sets or clears the flag on every item of its rail. Each RailItem derives its label font and
 * colour from that flag, its look and the current theme whenever it paints, so a change of mark or
 * theme needs only a repaint.
 */
#include "app/features/home/side_rail.h"

#include "app/components/asset_image.h"
#include "app/components/theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace quillmere::app {

RailMarks RailMarks::forTab(int selectedTab)
{
    if (selectedTab == 3)
        return { std::nullopt, 0 };
    if (selectedTab >= 0 && selectedTab <= 2)
        return { selectedTab, std::nullopt };
    // A number outside 0 to 3, such as -1, leaves both rails unmarked.
    return {};
}

RailItem::RailItem(const QString &label, QString icon, Look look, QWidget *parent)
    : QAbstractButton(parent)
    , m_icon(std::move(icon))
    , m_look(look)
{
    setText(label);
    // A label may hold a line break for display; the accessible name gets a space there, so it
    // reads as one phrase.
    setAccessibleName(QString(label).replace(u'\n', u' '));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(AppTheme::notifier(), &AppTheme::changed, this, [this] { update(); });
}

void RailItem::setMarked(bool marked)
{
    m_marked = marked;
    update();
}

// The note button has its own colour whether marked or not; the other looks follow the mark.
QColor RailItem::labelColor() const
{
    const Theme &t = AppTheme::current();
    if (m_look == Look::SendNote)
        return t.sendNote;
    return m_marked ? t.railMark : t.railUnselected;
}

QSize RailItem::sizeHint() const
{
    const QFontMetrics metrics(labelFont());
    const int lines = int(text().count(u'\n')) + 1;
    // Adds up the layout paintEvent uses: 4 above the icon box, 34 for the box, 6 between, the
    // label lines and 6 below. A two-line label with a line spacing of 14 gives 78.
    return { 70, 4 + 34 + 6 + lines * metrics.lineSpacing() + 6 };
}

QFont RailItem::labelFont() const
{
    const bool bold = m_look == Look::SendNote || m_marked;
    return AppTheme::font(m_look == Look::Small ? 10 : 11, bold ? QFont::Bold : QFont::Normal);
}

void RailItem::paintEvent(QPaintEvent *)
{
    const Theme &t = AppTheme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor colour = labelColor();
    const int iconBox = 34;
    const QRectF box((width() - iconBox) / 2.0, 4, iconBox, iconBox);
    if (m_look == Look::SendNote) {
        // A white paper plane on an orange rounded square with a soft orange glow.
        for (int i = 3; i >= 1; --i) {
            // The largest, faintest layer is painted first: alpha 28 at i = 3, then 56 and 84. The
            // layers overlap, so the glow grows stronger towards the square, and the shift of 2
            // lets it fall slightly downwards.
            QColor glow = t.sendNote;
            glow.setAlpha(28 * (4 - i));
            p.setPen(Qt::NoPen);
            p.setBrush(glow);
            p.drawRoundedRect(box.adjusted(-i, -i + 2, i, i + 2), 10 + i, 10 + i);
        }
        p.setBrush(t.sendNote);
        p.drawRoundedRect(box, 10, 10);
        const QPixmap plane = assetPixmap(m_icon, QSize(20, 20), devicePixelRatioF(), QColor(Qt::white));
        p.drawPixmap(QPointF(box.center().x() - 10, box.center().y() - 10), plane);
    } else {
        const QPixmap icon = assetPixmap(m_icon, QSize(24, 24), devicePixelRatioF(), colour);
        p.drawPixmap(QPointF(box.center().x() - 12, box.center().y() - 12), icon);
    }
    p.setFont(labelFont());
    p.setPen(colour);
    p.drawText(QRectF(0, box.bottom() + 6, width(), height() - box.bottom() - 6),
               Qt::AlignHCenter | Qt::AlignTop, text());
}

SideRail::SideRail(QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 14, 0, 14);
    layout->setSpacing(10);
    // This stretch must stay the last entry: it holds the items at the top, and addItem inserts in
    // front of it.
    layout->addStretch(1);
}

RailItem *SideRail::addItem(const QString &label, const QString &icon, RailItem::Look look)
{
    auto *item = new RailItem(label, icon, look, this);
    auto *layout = static_cast<QVBoxLayout *>(this->layout());
    // With only the stretch present the count is 1 and the first item goes in at 0; the next goes
    // in at 1, so items keep the order they were added in.
    layout->insertWidget(layout->count() - 1, item);
    m_items << item;
    return item;
}

// Marks at most one item. An empty index, or one that matches no item, clears them all.
void SideRail::mark(std::optional<int> index)
{
    for (int i = 0; i < m_items.size(); ++i)
        m_items[i]->setMarked(index && *index == i);
}

void SideRail::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), AppTheme::current().rail);
}

} // namespace quillmere::app
