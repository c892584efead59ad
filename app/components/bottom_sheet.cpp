/*
 * Slides a panel over the lower part of a host widget and lets the user drag its height. The
 * current extent, a fraction of the host's height, is the one source for the panel's geometry:
 * dragging changes it through setExtent(), and layoutPanel() turns it into pixels, also when the
 * host resizes. An event filter on the host, panel and content feeds both paths. Set the content,
 * then call open(); dismiss() ends the sheet by emitting closed and unmounting it.
 */
#include "app/components/bottom_sheet.h"

#include "app/components/page_stack.h"
#include "app/components/theme.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quillmere::app {

namespace {

constexpr int kDragZone = 44; // the top of the panel that drags it: the handle and the title
constexpr int kRadius = 24;

// The panel paints its own rounded top.
class SheetPanel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        const Theme &t = AppTheme::current();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        const QRectF r = rect();
        // The sides run one pixel past the widget's bottom, so the outline's lower edge is clipped
        // away.
        path.moveTo(r.left(), r.bottom() + 1);
        path.lineTo(r.left(), r.top() + kRadius);
        path.quadTo(r.topLeft(), QPointF(r.left() + kRadius, r.top()));
        path.lineTo(r.right() - kRadius, r.top());
        path.quadTo(r.topRight(), QPointF(r.right(), r.top() + kRadius));
        path.lineTo(r.right(), r.bottom() + 1);
        path.closeSubpath();
        p.fillPath(path, t.sheet);
        p.setPen(QPen(t.outline, 1));
        p.drawPath(path);
        // The grey drag handle.
        p.setPen(Qt::NoPen);
        // A factor of 100 leaves the colour as it is; 140 makes it 40% brighter for the light
        // theme.
        p.setBrush(t.mutedText.lighter(t.dark ? 100 : 140));
        p.drawRoundedRect(QRectF(r.center().x() - 20, 10, 40, 5), 2.5, 2.5);
    }
};

} // namespace

// The host must not be null. The sheet starts hidden at its largest extent.
BottomSheet::BottomSheet(QWidget *host, qreal maxExtent, qreal minExtent)
    : QWidget(host)
    , m_host(host)
    , m_panel(new SheetPanel(this))
    , m_scroll(new QScrollArea(m_panel))
    , m_maxExtent(maxExtent)
    , m_minExtent(minExtent)
    , m_extent(maxExtent)
{
    setObjectName(QStringLiteral("BottomSheet"));
    setFocusPolicy(Qt::StrongFocus);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto *layout = new QVBoxLayout(m_panel);
    // The top margin keeps the content clear of the handle, which is painted at y 10 to 15.
    layout->setContentsMargins(0, 22, 0, 0);
    layout->addWidget(m_scroll);
    m_panel->installEventFilter(this);
    host->installEventFilter(this);
    hide();
}

// The scroll area takes ownership and deletes any content set before. The content is filtered too
// because it covers the lower half of the drag zone and would otherwise receive presses there.
void BottomSheet::setContent(QWidget *content)
{
    m_content = content;
    m_scroll->setWidget(content);
    content->installEventFilter(this);
}

void BottomSheet::setExtent(qreal extent)
{
    m_extent = std::clamp(extent, m_minExtent, m_maxExtent);
    layoutPanel();
}

void BottomSheet::open()
{
    m_open = true;
    // Host resizes are ignored while closed, so the geometry is fetched afresh here.
    setGeometry(m_host->rect());
    layoutPanel();
    show();
    raise();
    setFocus();
}

void BottomSheet::dismiss()
{
    // Makes a second call harmless, for example one from a slot on closed, so the signal goes out
    // once per opening.
    if (!m_open)
        return;
    m_open = false;
    // From here on the sheet no longer follows the host's size.
    m_host->removeEventFilter(this);
    Q_EMIT closed();
    unmount(this);
}

void BottomSheet::layoutPanel()
{
    // A host 800 high at 0.55 gives a panel 440 high, starting at y 360.
    const int h = qRound(m_host->height() * m_extent);
    const int w = m_host->width();
    m_panel->setGeometry(0, m_host->height() - h, w, h);
}

bool BottomSheet::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_host && event->type() == QEvent::Resize && m_open) {
        setGeometry(m_host->rect());
        layoutPanel();
    }
    const bool onDragArea = watched == m_panel || watched == m_content;
    if (onDragArea) {
        if (event->type() == QEvent::MouseButtonPress) {
            auto *e = static_cast<QMouseEvent *>(event);
            // The event's own position is relative to whichever widget was hit, and the content
            // may be scrolled, so the zone is tested in panel coordinates.
            const QPoint inPanel = m_panel->mapFromGlobal(e->globalPosition().toPoint());
            if (e->button() == Qt::LeftButton && inPanel.y() < kDragZone) {
                m_dragging = true;
                m_dragStartY = e->globalPosition().toPoint().y();
                m_dragStartExtent = m_extent;
                return true;
            }
        } else if (event->type() == QEvent::MouseMove && m_dragging) {
            auto *e = static_cast<QMouseEvent *>(event);
            const int dy = e->globalPosition().toPoint().y() - m_dragStartY;
            // Measured from the press in global coordinates, because the panel moves under the
            // cursor. Dragging down 200 pixels on a host 800 high takes 0.55 to 0.30; the lower
            // bound of 1 avoids dividing by zero.
            setExtent(m_dragStartExtent - qreal(dy) / qMax(1, m_host->height()));
            return true;
        } else if (event->type() == QEvent::MouseButtonRelease && m_dragging) {
            // The panel stays where it was let go; even at the minimum extent it is not closed.
            m_dragging = false;
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// A press the panel leaves unhandled is passed up to the sheet, so the geometry test keeps it from
// closing.
void BottomSheet::mousePressEvent(QMouseEvent *event)
{
    // Only the backdrop reaches here: the panel takes its own clicks.
    if (!m_panel->geometry().contains(event->position().toPoint()))
        dismiss();
}

void BottomSheet::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        dismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}

void BottomSheet::paintEvent(QPaintEvent *)
{
    // The backdrop stays clear: the page shows through above the panel.
}

} // namespace quillmere::app
