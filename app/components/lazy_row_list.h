#pragma once

#include <QAbstractScrollArea>
#include <QEasingCurve>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QVector>

#include <functional>
#include <optional>

class QVariantAnimation;

namespace quillmere::app::components {

// One row on screen: its index and its leading and trailing edges as fractions of the viewport height
// (0 is the top, 1 the bottom; a row partly above the top has a negative leading edge).
struct RowPosition {
    int index = -1;
    qreal leadingEdge = 0;
    qreal trailingEdge = 0;
    friend bool operator==(const RowPosition &, const RowPosition &) = default;
};

// A vertical list addressed by row index whose rows are widgets of varying height, made by a factory only
// when they come near the viewport and dropped when they leave it. The position is kept as the first
// visible row (the anchor) and how far the viewport's top lies inside it, so rows inserted above the
// anchor do not move what is on screen. Heights of rows never built are estimated.
class LazyRowList : public QAbstractScrollArea {
    Q_OBJECT
public:
    // Makes the widget of a row, best inside viewport(); the list parents it there (if need be), places
    // and later deletes it. A row whose height depends on the width answers heightForWidth.
    using RowFactory = std::function<QWidget *(int index)>;

    explicit LazyRowList(QWidget *parent = nullptr);
    ~LazyRowList() override;

    void setRowFactory(RowFactory factory);
    void setEstimatedRowHeight(int pixels) { m_estimate = pixels; }
    // How far beyond the viewport's edges rows are still built, in pixels.
    void setCacheExtent(int pixels) { m_cacheExtent = pixels; }

    int rowCount() const { return static_cast<int>(m_heights.size()); }
    // A new set of rows: every built row is dropped, the anchor keeps its index (clamped) and offset.
    void reset(int count);
    // A new set of rows whose viewport top lies `offset` pixels below the top of row `anchor`: the caller
    // found where the row that was on screen went, so it stays at its pixel.
    void reset(int count, int anchor, int offset);
    // Rows inserted before `at` push the anchor down with them; rows removed there pull it up. Rows
    // inserted below the anchor and before the last row while the list shows its end keep the last row
    // at its pixel: the rows on screen move up together and only the new ones are painted.
    void insertRows(int at, int count);
    void removeRows(int at, int count);
    // The row's widget is made again (its content changed); refreshAll does it for every built row.
    void refreshRow(int index);
    void refreshAll();
    // Makes again only the built rows for which `stale` holds.
    void refreshWhere(const std::function<bool(int index, QWidget *row)> &stale);

    // Places the leading edge of the row at `alignment` of the viewport's height (0 top, 1 bottom),
    // as far as the ends of the list allow.
    void jumpTo(int index, qreal alignment = 0);
    // The same, animated; `scrollFinished` follows when it has arrived (or was cut short by another
    // scroll or jump).
    void scrollTo(int index, qreal alignment, int durationMs,
                  QEasingCurve curve = QEasingCurve(QEasingCurve::InOutCubic));
    void scrollBy(int pixels);
    bool isScrolling() const;

    int anchorIndex() const { return m_anchor; }
    int anchorOffset() const { return m_offset; }
    QList<RowPosition> visibleRows() const { return m_positions; }
    // The widget of a built row (none when the row is not built).
    QWidget *rowWidget(int index) const { return m_built.value(index); }
    int builtRowCount() const { return static_cast<int>(m_built.size()); }
    // How many row widgets the factory has made so far.
    int rowsMade() const { return m_made; }
    // The row's top in viewport coordinates, when it is built.
    std::optional<int> rowTop(int index) const;

    // Lays the rows out now instead of at the next turn of the event loop.
    void layoutNow();

    // The changes made while one lives are laid out once, when the last one ends (a row inserted and
    // its neighbour made again cost one layout, not two).
    class Batch {
    public:
        explicit Batch(LazyRowList &list);
        ~Batch();
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;

    private:
        QPointer<LazyRowList> m_list;
    };

Q_SIGNALS:
    void positionsChanged(const QList<quillmere::app::components::RowPosition> &rows);
    void scrollFinished();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent *event) override;

private:
    int heightOf(int index) const;
    int measure(int index, QWidget *row);
    QWidget *build(int index);
    void dropRow(int index);
    void dropAll();
    void normalize();
    void relayout();
    void scrollShown(const QHash<int, int> &tops);
    void scheduleLayout();
    void syncScrollBar();
    void stopAnimation(bool finished);

    RowFactory m_factory;
    QVector<int> m_heights; // -1: never measured at the current width
    QHash<int, QWidget *> m_built;
    QHash<int, int> m_tops; // viewport y of each built row
    QList<RowPosition> m_positions;
    int m_anchor = 0;
    int m_offset = 0; // the viewport's top lies this far below the anchor row's top
    int m_estimate = 60;
    int m_cacheExtent = 250;
    int m_width = -1;
    int m_made = 0;
    bool m_layoutPending = false;
    bool m_syncingBar = false;
    bool m_inLayout = false;
    int m_batches = 0; // Batch objects alive
    bool m_batchedLayout = false; // a layout was asked for inside a batch
    bool m_showsEnd = false; // the last row reaches the viewport's bottom edge, the first lies above the top

    QPointer<QVariantAnimation> m_animation;
    int m_animatedSoFar = 0;
    int m_animTarget = -1;
    qreal m_animAlignment = 0;
};

} // namespace quillmere::app::components

Q_DECLARE_METATYPE(quillmere::app::components::RowPosition)
