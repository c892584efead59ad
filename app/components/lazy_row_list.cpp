/*
 * Shows a long vertical list while keeping widgets only for rows in or near the viewport. The
 * scroll position is a row, m_anchor, plus m_offset, the pixels from that row's top down to the
 * viewport's top; scrolling, jumping and row changes alter this pair and then call relayout().
 * That measures and places the rows around the anchor, closes gaps at the ends, drops distant
 * widgets, updates the scroll bar and reports changed positions. Unmeasured rows count with an
 * estimated height, so totals are approximate until rows are built.
 */
#include "app/components/lazy_row_list.h"

#include <QApplication>
#include <QEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <utility>

namespace quillmere::app::components {

LazyRowList::LazyRowList(QWidget *parent)
    : QAbstractScrollArea(parent)
{
    // Registered so that the signal's argument types can also travel through queued connections.
    qRegisterMetaType<RowPosition>();
    qRegisterMetaType<QList<RowPosition>>();
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    verticalScrollBar()->setSingleStep(20);
    viewport()->setAutoFillBackground(false);
}

LazyRowList::~LazyRowList()
{
    stopAnimation(false);
}

// Known heights are kept as estimates for rows not yet rebuilt; the layout waits for the event
// loop.
void LazyRowList::setRowFactory(RowFactory factory)
{
    m_factory = std::move(factory);
    dropAll();
    scheduleLayout();
}

void LazyRowList::reset(int count)
{
    stopAnimation(false);
    dropAll();
    // -1 marks a row as not measured yet. The anchor is only clamped and the offset kept, so the
    // view stays near its old place.
    m_heights = QVector<int>(std::max(count, 0), -1);
    m_anchor = std::clamp(m_anchor, 0, std::max(count - 1, 0));
    relayout();
}

void LazyRowList::reset(int count, int anchor, int offset)
{
    stopAnimation(false);
    dropAll();
    m_heights = QVector<int>(std::max(count, 0), -1);
    m_anchor = std::clamp(anchor, 0, std::max(count - 1, 0));
    m_offset = offset;
    relayout();
}

// Rows added at or above the anchor move its index along and leave the offset alone, so the
// picture holds still: with anchor 5, inserting 3 rows at 2 gives anchor 8.
void LazyRowList::insertRows(int at, int count)
{
    if (count <= 0)
        return;
    at = std::clamp(at, 0, rowCount());
    m_heights.insert(at, count, -1);
    // Built widgets are filed by row index, so those at or after the insertion move to their new
    // keys instead of being rebuilt.
    QHash<int, QWidget *> built;
    for (auto it = m_built.cbegin(); it != m_built.cend(); ++it)
        built.insert(it.key() >= at ? it.key() + count : it.key(), it.value());
    m_built = built;
    const QWidget *last = m_built.value(rowCount() - 1);
    if (rowCount() > count && at <= m_anchor) {
        m_anchor += count;
    } else if (m_showsEnd && at < rowCount() - count && last && !m_animation) {
        // The last row stays at its pixel, so the end stays in view.
        m_anchor = rowCount() - 1;
        // A row's top lies at -m_offset, so a last row at y = 540 gives -540; normalize() then
        // walks back up to a row at the viewport's top.
        m_offset = -last->y();
    }
    relayout();
}

void LazyRowList::removeRows(int at, int count)
{
    if (at < 0 || count <= 0 || at >= rowCount())
        return;
    count = std::min(count, rowCount() - at);
    for (int i = at; i < at + count; ++i)
        dropRow(i);
    QHash<int, QWidget *> built;
    for (auto it = m_built.cbegin(); it != m_built.cend(); ++it)
        built.insert(it.key() >= at + count ? it.key() - count : it.key(), it.value());
    m_built = built;
    m_heights.remove(at, count);
    // Removing 2 rows at 3 turns anchor 9 into 7 and nothing moves. If the anchor itself is
    // removed, the row that takes over index `at` starts at the viewport's top.
    if (m_anchor >= at + count) {
        m_anchor -= count;
    } else if (m_anchor >= at) {
        m_anchor = std::clamp(at, 0, std::max(rowCount() - 1, 0));
        m_offset = 0;
    }
    relayout();
}

// A row without a widget needs nothing: the factory is asked for it when it comes near the
// viewport.
void LazyRowList::refreshRow(int index)
{
    if (!m_built.contains(index))
        return;
    dropRow(index);
    relayout();
}

void LazyRowList::refreshAll()
{
    dropAll();
    relayout();
}

void LazyRowList::refreshWhere(const std::function<bool(int, QWidget *)> &stale)
{
    // The keys are copied first because dropRow() changes m_built during the loop.
    const auto keys = m_built.keys();
    for (int i : keys)
        if (stale(i, m_built.value(i)))
            dropRow(i);
    relayout();
}

void LazyRowList::jumpTo(int index, qreal alignment)
{
    stopAnimation(false);
    if (rowCount() == 0)
        return;
    m_anchor = std::clamp(index, 0, rowCount() - 1);
    m_offset = -static_cast<int>(std::lround(alignment * viewport()->height()));
    relayout();
}

// Both ends are turned into pixels from the top of the list, and the animation covers their
// difference. An empty list still emits scrollFinished, so a waiting caller is released.
void LazyRowList::scrollTo(int index, qreal alignment, int durationMs, QEasingCurve curve)
{
    stopAnimation(false);
    if (rowCount() == 0) {
        Q_EMIT scrollFinished();
        return;
    }
    index = std::clamp(index, 0, rowCount() - 1);
    qint64 current = m_offset;
    for (int i = 0; i < m_anchor; ++i)
        current += heightOf(i);
    qint64 target = -std::lround(alignment * viewport()->height());
    for (int i = 0; i < index; ++i)
        target += heightOf(i);
    const qint64 distance = target - current;
    m_animTarget = index;
    m_animAlignment = alignment;
    m_animatedSoFar = 0;
    auto *animation = new QVariantAnimation(this);
    m_animation = animation;
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setDuration(std::max(durationMs, 1));
    animation->setEasingCurve(curve);
    // Steps are added as differences because relayout() may change the anchor and offset between
    // them. Counting from the rounded total also stops rounding from piling up: a distance of 100
    // at 0.333 and 0.666 gives 33 and 67, so the steps are 33 and 34.
    connect(animation, &QVariantAnimation::valueChanged, this, [this, distance](const QVariant &v) {
        const int want = static_cast<int>(std::lround(static_cast<double>(distance) * v.toDouble()));
        m_offset += want - m_animatedSoFar;
        m_animatedSoFar = want;
        relayout();
    });
    connect(animation, &QVariantAnimation::finished, this, [this] { stopAnimation(true); });
    animation->start();
}

void LazyRowList::stopAnimation(bool finished)
{
    if (!m_animation)
        return;
    QVariantAnimation *animation = m_animation;
    // Cleared first so that a nested call returns at once. The object goes by deleteLater() since
    // this may run inside its own finished signal.
    m_animation = nullptr;
    animation->disconnect(this);
    animation->stop();
    animation->deleteLater();
    if (finished && rowCount() > 0) {
        // Land exactly: the distance was worked out from estimated heights.
        m_anchor = std::clamp(m_animTarget, 0, rowCount() - 1);
        m_offset = -static_cast<int>(std::lround(m_animAlignment * viewport()->height()));
        relayout();
    }
    Q_EMIT scrollFinished();
}

bool LazyRowList::isScrolling() const
{
    return m_animation != nullptr;
}

void LazyRowList::scrollBy(int pixels)
{
    stopAnimation(false);
    m_offset += pixels;
    relayout();
}

// Only rows placed by the last layout have a top, including those just outside the viewport;
// others give no value.
std::optional<int> LazyRowList::rowTop(int index) const
{
    const auto it = m_tops.constFind(index);
    if (it == m_tops.cend())
        return std::nullopt;
    return *it;
}

void LazyRowList::layoutNow()
{
    relayout();
}

int LazyRowList::heightOf(int index) const
{
    const int h = m_heights.value(index, -1);
    return h >= 0 ? h : m_estimate;
}

int LazyRowList::measure(int index, QWidget *row)
{
    // Negative hints become 0, because a stored -1 would read as not measured. The plain widget
    // made when the factory gives none has such a hint and so takes no space.
    const int h
        = std::max(row->hasHeightForWidth() ? row->heightForWidth(m_width) : row->sizeHint().height(), 0);
    m_heights[index] = h;
    return h;
}

QWidget *LazyRowList::build(int index)
{
    if (QWidget *row = m_built.value(index))
        return row;
    QWidget *row = m_factory ? m_factory(index) : nullptr;
    // An index always gets a widget, even without a factory or when it returns null, so the layout
    // need not handle missing rows.
    if (!row)
        row = new QWidget;
    ++m_made;
    row->setParent(viewport());
    m_built.insert(index, row);
    return row;
}

void LazyRowList::dropRow(int index)
{
    QWidget *row = m_built.take(index);
    m_tops.remove(index);
    if (!row)
        return;
    // The row may be the one whose event led here.
    row->hide();
    row->deleteLater();
}

void LazyRowList::dropAll()
{
    const auto keys = m_built.keys();
    for (int i : keys)
        dropRow(i);
    m_tops.clear();
}

// Moves the anchor until the offset lies inside its row, as far as the list's ends allow. Example:
// anchor 5 with offset -30 and a row 4 of height 50 becomes anchor 4 with offset 20.
void LazyRowList::normalize()
{
    const int n = rowCount();
    m_anchor = std::clamp(m_anchor, 0, std::max(n - 1, 0));
    // Near the viewport rows are measured on the way, so the anchor lands on the true pixel; far away
    // (a jump across thousands of rows) estimates do, and nothing is built in between.
    const int near = 4 * std::max(viewport()->height(), 1) + m_cacheExtent;
    auto height = [this, near](int i, int remaining) {
        return std::abs(remaining) <= near ? measure(i, build(i)) : heightOf(i);
    };
    while (m_offset < 0 && m_anchor > 0) {
        --m_anchor;
        m_offset += height(m_anchor, m_offset);
    }
    while (m_anchor < n - 1 && m_offset >= height(m_anchor, m_offset)) {
        // The loop condition has just measured this row or taken its estimate, so heightOf() gives
        // the same number.
        m_offset -= heightOf(m_anchor);
        ++m_anchor;
    }
}

// While at least one batch lives, relayout() only notes that it was asked. Batches may nest: the
// last to end runs a single layout.
LazyRowList::Batch::Batch(LazyRowList &list)
    : m_list(&list)
{
    ++list.m_batches;
}

LazyRowList::Batch::~Batch()
{
    // The order matters: a list already gone is not touched, the count drops before it is tested,
    // and without a noted request there is no layout.
    if (!m_list || --m_list->m_batches > 0 || !std::exchange(m_list->m_batchedLayout, false))
        return;
    m_list->relayout();
}

void LazyRowList::relayout()
{
    // Placing and showing rows can lead back here; the layout under way must not be restarted from
    // inside.
    if (m_inLayout)
        return;
    if (m_batches > 0) {
        m_batchedLayout = true;
        return;
    }
    m_inLayout = true;
    // Also cancels a scheduled layout, whose timer then finds nothing to do.
    m_layoutPending = false;
    const int vh = viewport()->height();
    // Row heights depend on the width, so a new width makes all measured ones void.
    if (viewport()->width() != m_width) {
        m_width = viewport()->width();
        m_heights.fill(-1);
    }
    const int n = rowCount();
    QHash<int, int> tops;
    if (n > 0) {
        // Closing a gap moves the offset, which can bring in unmeasured rows and open another gap,
        // so the steps repeat; the limit of four keeps this from going on for long.
        for (int pass = 0; pass < 4; ++pass) {
            normalize();
            tops.clear();
            int y = -m_offset;
            int first = m_anchor;
            int last = m_anchor;
            for (int i = m_anchor; i < n; ++i) {
                tops.insert(i, y);
                y += measure(i, build(i));
                last = i;
                if (y >= vh + m_cacheExtent)
                    break;
            }
            const int bottom = y;
            y = -m_offset;
            for (int i = m_anchor - 1; i >= 0 && y > -m_cacheExtent; --i) {
                y -= measure(i, build(i));
                tops.insert(i, y);
                first = i;
            }
            // No gap below the last row nor above the first.
            int shift = 0;
            if (last == n - 1 && bottom < vh)
                shift = vh - bottom;
            // The top wins over the bottom: three rows totalling 300 in a viewport of 600 first
            // get shift 300, but row 0 would then leave the top, so the shift becomes 0 and the
            // short list stays at the top.
            if (first == 0 && tops.value(0) + shift > 0)
                shift = -tops.value(0);
            if (shift == 0)
                break;
            m_offset -= shift;
        }
        // The anchor becomes the first row that reaches into the viewport.
        int first = -1;
        // The hash has no order, so the lowest index is searched for rather than taken from the
        // front.
        for (auto it = tops.cbegin(); it != tops.cend(); ++it)
            if (it.value() + heightOf(it.key()) > 0 && (first < 0 || it.key() < first))
                first = it.key();
        if (first >= 0) {
            m_anchor = first;
            m_offset = -tops.value(first);
        }
    }
    const auto keys = m_built.keys();
    for (int i : keys)
        if (!tops.contains(i))
            dropRow(i);
    // Must come before the loop that sets the geometry, since it compares the new tops with the
    // rows' present places.
    scrollShown(tops);
    QList<RowPosition> positions;
    for (auto it = tops.cbegin(); it != tops.cend(); ++it) {
        QWidget *row = m_built.value(it.key());
        const int h = heightOf(it.key());
        row->setGeometry(0, it.value(), m_width, h);
        if (!row->isVisible())
            row->show();
        // Positions are fractions of the viewport height: a row at y = -60, 120 high, in a
        // viewport of 600 runs from -0.1 to 0.1. Rows fully outside are left out.
        if (vh > 0 && it.value() < vh && it.value() + h > 0)
            positions << RowPosition { it.key(), static_cast<qreal>(it.value()) / vh,
                                       static_cast<qreal>(it.value() + h) / vh };
    }
    std::sort(positions.begin(), positions.end(),
              [](const RowPosition &a, const RowPosition &b) { return a.index < b.index; });
    m_tops = tops;
    // True when the last row reaches the viewport's bottom edge and the list is scrolled away from
    // its very top. insertRows() uses it to decide whether to hold on to the end.
    m_showsEnd = n > 0 && tops.contains(n - 1) && tops.value(n - 1) <= vh
        && tops.value(n - 1) + heightOf(n - 1) >= vh && !(tops.contains(0) && tops.value(0) >= 0);
    syncScrollBar();
    // Released before the signal goes out, so that a slot may change the list and cause another
    // layout.
    m_inLayout = false;
    if (positions != m_positions) {
        m_positions = positions;
        Q_EMIT positionsChanged(m_positions);
    }
}

void LazyRowList::scrollShown(const QHash<int, int> &tops)
{
    // When every row already on screen only moves, and all by the same distance, their pixels are moved
    // instead of painting them all again: only what comes into view is painted. The rows' geometry ends
    // the same either way.
    std::optional<int> distance;
    for (auto it = tops.cbegin(); it != tops.cend(); ++it) {
        const QWidget *row = m_built.value(it.key());
        // Rows off the screen have no pixels to move; they are placed below like any other.
        if (!row->isVisible() || row->y() >= viewport()->height() || row->y() + row->height() <= 0)
            continue;
        // Moved pixels are right only if the row keeps its size and left edge; otherwise
        // everything is painted the usual way.
        if (row->width() != m_width || row->x() != 0 || row->height() != heightOf(it.key()))
            return;
        const int moved = it.value() - row->y();
        if (distance && *distance != moved)
            return;
        distance = moved;
    }
    // QWidget::scroll moves the child widgets along with the pixels, so the rows shown are already
    // in place when their geometry is set.
    if (distance && *distance != 0)
        viewport()->scroll(0, *distance);
}

// Several requests in one turn of the event loop share a single layout.
void LazyRowList::scheduleLayout()
{
    if (m_layoutPending)
        return;
    m_layoutPending = true;
    QTimer::singleShot(0, this, [this] {
        if (m_layoutPending)
            relayout();
    });
}

// The range is the sum of measured and estimated heights, so it shifts a little as rows get
// measured. Sums are 64-bit and cut to the int range of QScrollBar. Example: anchor 10 with offset
// 15 and rows of 40 gives value 415.
void LazyRowList::syncScrollBar()
{
    qint64 total = 0;
    qint64 before = 0;
    for (int i = 0; i < rowCount(); ++i) {
        if (i == m_anchor)
            before = total;
        total += heightOf(i);
    }
    const int vh = viewport()->height();
    const qint64 max = std::max<qint64>(0, total - vh);
    // Setting the value calls scrollContentsBy(), which would take it for a move by the user
    // without this flag.
    m_syncingBar = true;
    QScrollBar *bar = verticalScrollBar();
    bar->setRange(0, static_cast<int>(std::min<qint64>(max, INT_MAX)));
    bar->setPageStep(std::max(vh, 1));
    bar->setValue(static_cast<int>(std::clamp<qint64>(before + m_offset, 0, max)));
    m_syncingBar = false;
}

void LazyRowList::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    relayout();
}

void LazyRowList::wheelEvent(QWheelEvent *event)
{
    // Exact pixels are used where the device gives them. Otherwise a notch of 120 with 3 lines and
    // a step of 20 gives 60 pixels; multiplying before dividing keeps small angles, so 15 still
    // gives 7.
    int delta = event->pixelDelta().y();
    if (delta == 0)
        delta = event->angleDelta().y() * QApplication::wheelScrollLines() * verticalScrollBar()->singleStep()
            / 120;
    if (delta != 0)
        scrollBy(-delta);
    // Accepted even when the list cannot move further, so the wheel does not go on to scroll an
    // outer widget.
    event->accept();
}

void LazyRowList::scrollContentsBy(int, int)
{
    if (m_syncingBar || m_inLayout)
        return;
    // The scroll bar was moved by the user: find the row at that pixel.
    stopAnimation(false);
    // The reverse of syncScrollBar(): with rows of 40, value 415 uses up ten rows and leaves
    // anchor 10 with offset 15. The loop stops at the last row, and an empty list gives index 0.
    qint64 value = verticalScrollBar()->value();
    int index = 0;
    while (index < rowCount() - 1 && value >= heightOf(index)) {
        value -= heightOf(index);
        ++index;
    }
    m_anchor = index;
    m_offset = static_cast<int>(value);
    relayout();
}

bool LazyRowList::viewportEvent(QEvent *event)
{
    // A row that changed its size asks its parent, the viewport, to lay out again.
    if (event->type() == QEvent::LayoutRequest)
        scheduleLayout();
    return QAbstractScrollArea::viewportEvent(event);
}

} // namespace quillmere::app::components
