/*
 * Shows the rows of an item model as a scrolling list with sections and filters, drawn by a
 * replaceable delegate. rebuild() flattens model, sections, filters and open states into m_view,
 * one entry per header or row from top to bottom, with m_shownById leading from an identity to its
 * position there. The lazy list asks for cells by position; a cell passes its height, painting and
 * pointer events back to the list, which looks the position up in m_view and calls the delegate.
 * Positions last only until the next rebuild(), so the chosen and hovered entries are kept by
 * identity instead.
 */
#include "app/components/row_list.h"

#include "app/components/lazy_row_list.h"
#include "app/components/theme.h"

#include <QAbstractItemModel>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QVBoxLayout>

#include <algorithm>

namespace quillmere::app::components {

namespace {

// Headers and rows share one space of identities; a key never starts with this.
constexpr QChar kHeaderMark = QChar(0x1F);

// The mark lets a section "work" and a row with the key "work" stand side by side in m_shownById
// without one replacing the other.
QString headerId(const QString &sectionKey)
{
    return kHeaderMark + sectionKey;
}

// False for an empty id, which stands for nothing hovered. Keeps header identities out of what
// hoveredKey() and hoveredChanged give to callers.
bool isHeaderId(const QString &id)
{
    return id.startsWith(kHeaderMark);
}

// The hairline's indent and the text's start both build on these: with a picture the text begins
// at 16 + 45 + 12 = 73 and the line at 16 + 45 + 9 = 70.
constexpr int kPicture = 45;
constexpr int kInset = 16;

// As y grows downwards, a negative d puts the two ends below the centre and the tip above it, an
// arrow pointing up. The pen and brush stay changed afterwards, so the caller sets its own before
// drawing on.
void paintChevron(QPainter &p, const QPointF &centre, bool up, const QColor &colour)
{
    QPainterPath path;
    const qreal d = up ? -3.5 : 3.5;
    path.moveTo(centre.x() - 6, centre.y() - d);
    path.lineTo(centre.x(), centre.y() + d);
    path.lineTo(centre.x() + 6, centre.y() - d);
    p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
}

} // namespace

QString badgeText(int count)
{
    if (count <= 0)
        return {};
    return count >= 100 ? QStringLiteral("99+") : QString::number(count);
}

// The width is never less than the height, so a short number gives a circle: with a font 14 high,
// h is 18, and a digit 6 wide gives 6 + 12 = 18 as well, while a text 24 wide gives a pill of 36.
// The painter's state is put back; the empty rectangle for no badge tells paintRow that the text
// may use that room.
QRect paintBadge(QPainter &p, const QPoint &rightCentre, int count, const QColor &fill, const QColor &text,
                 const QFont &font)
{
    const QString label = badgeText(count);
    if (label.isEmpty())
        return {};
    const QFontMetrics metrics(font);
    const int h = metrics.height() + 4;
    const int w = std::max(h, metrics.horizontalAdvance(label) + 12);
    const QRect r(rightCentre.x() - w, rightCentre.y() - h / 2, w, h);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(r), h / 2.0, h / 2.0);
    p.setPen(text);
    p.setFont(font);
    p.drawText(r, Qt::AlignCenter, label);
    p.restore();
    return r;
}

// The same for every row, and the same value the list's constructor gives the lazy list as its
// estimate.
int RowDelegate::rowHeight(const QModelIndex &, int) const
{
    return AppTheme::current().rowHeight;
}

// Works from both ends inwards: the picture takes its room at the left, the badge at the right,
// and title and subtitle are cut with an ellipsis to what is left between them. A selected row
// keeps its colour under the pointer.
void RowDelegate::paintRow(QPainter &p, const QRect &rect, const QModelIndex &index,
                           const RowState &state) const
{
    const Theme &t = AppTheme::current();
    p.setRenderHint(QPainter::Antialiasing);
    if (state.selected)
        p.fillRect(rect, t.rowSelected);
    else if (state.hovered)
        p.fillRect(rect, t.rowHover);

    int left = rect.left() + kInset;
    const QVariant decoration = index.data(Qt::DecorationRole);
    if (decoration.isValid()) {
        const QRect circle(left, rect.center().y() - kPicture / 2, kPicture, kPicture);
        QPainterPath clip;
        clip.addEllipse(QRectF(circle));
        // The round clip must end with the picture, or the badge and the text would be cut to the
        // circle too.
        p.save();
        p.setClipPath(clip);
        // The decoration may be a plain colour, an icon or a pixmap; whatever is neither of the
        // first two is read as a pixmap.
        if (decoration.metaType().id() == QMetaType::QColor)
            p.fillRect(circle, decoration.value<QColor>());
        else if (decoration.metaType().id() == QMetaType::QIcon)
            decoration.value<QIcon>().paint(&p, circle);
        else
            p.drawPixmap(circle, decoration.value<QPixmap>());
        p.restore();
        // QRect::right() is the last pixel inside, so the 1 steps past the circle and the 12 is
        // the gap before the text.
        left = circle.right() + 1 + 12;
    }

    const QString badge = badgeText(index.data(RowList::BadgeRole).toInt());
    const QFont badgeFont = AppTheme::font(t.small - 2, QFont::DemiBold);
    const int right = rect.right() - kInset;
    const QRect badgeRect
        = paintBadge(p, QPoint(right, rect.center().y()), index.data(RowList::BadgeRole).toInt(), t.badge,
                     t.badgeText, badgeFont);
    const int textRight = badgeRect.isEmpty() ? right : badgeRect.left() - 8;

    const QString title = index.data(Qt::DisplayRole).toString();
    const QString subtitle = index.data(RowList::SubtitleRole).toString();
    const QFont titleFont = AppTheme::font(t.body, QFont::Bold);
    const QFont subtitleFont = AppTheme::font(t.small - 1);
    const QFontMetrics tm(titleFont);
    const QFontMetrics sm(subtitleFont);
    // Held at zero for a cell too narrow for picture and badge, as a negative width would make an
    // invalid rectangle.
    const int width = std::max(0, textRight - left);
    // Title and subtitle are centred as one block. With heights 20 and 16 the block is 20 + 2 + 16
    // = 38; around a centre of 35 the title starts at 16 and the subtitle at 38. Without a
    // subtitle the title alone is centred.
    const int block = tm.height() + (subtitle.isEmpty() ? 0 : 2 + sm.height());
    int y = rect.center().y() - block / 2;
    p.setPen(t.listText);
    p.setFont(titleFont);
    p.drawText(QRect(left, y, width, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               tm.elidedText(title, Qt::ElideRight, width));
    if (!subtitle.isEmpty()) {
        y += tm.height() + 2;
        p.setPen(t.mutedText);
        p.setFont(subtitleFont);
        p.drawText(QRect(left, y, width, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   sm.elidedText(subtitle, Qt::ElideRight, width));
    }
    // A hairline under the row, indented past the picture.
    const int indent = decoration.isValid() ? kInset + kPicture + 9 : kInset;
    p.setPen(QPen(t.divider, t.dividerThickness));
    // bottom() is the last pixel row, so the line stays within the cell: in a cell 72 high it runs
    // at 71.75, just above the edge at 72.
    p.drawLine(QPointF(rect.left() + indent, rect.bottom() + 0.75),
               QPointF(rect.right(), rect.bottom() + 0.75));
}

// By default the whole header is the switch, wherever it is clicked.
bool RowDelegate::headerTogglesAt(const SectionHeader &, const QRect &, const QPoint &) const
{
    return true;
}

int RowDelegate::headerHeight(const SectionHeader &, int) const
{
    return AppTheme::current().sectionHeaderHeight;
}

// The arrow is fixed at the right, while the count follows directly after the title, so the
// title's width decides where the pill goes. The number is the count of rows passing the filter,
// not the section's total.
void RowDelegate::paintHeader(QPainter &p, const QRect &rect, const SectionHeader &header,
                              const RowState &state) const
{
    const Theme &t = AppTheme::current();
    p.setRenderHint(QPainter::Antialiasing);
    if (state.hovered)
        p.fillRect(rect, t.rowHover);
    const QFont titleFont = AppTheme::font(t.body, QFont::DemiBold);
    const QFontMetrics tm(titleFont);
    const int chevronX = rect.right() - kInset - 6;
    paintChevron(p, QPointF(chevronX, rect.center().y() + 0.5), header.open, t.mutedText);
    // The count: in the brand colour while open, grey while closed.
    const QFont countFont = AppTheme::font(t.small - 2, QFont::DemiBold);
    const QFontMetrics cm(countFont);
    const QString count = QString::number(header.count);
    const int ch = cm.height() + 4;
    const int cw = std::max(ch, cm.horizontalAdvance(count) + 12);
    // Takes the room of the arrow, the pill and the gaps off before the title is cut. In a header
    // 300 wide with a pill of 20, chevronX is 299 - 16 - 6 = 277 and the title gets 277 - 14 - 20
    // - 8 - 16 = 219; a title that fills it leaves the pill at 243 to 263, clear of the arrow,
    // which begins at 271.
    const int textWidth = std::max(0, chevronX - 14 - cw - 8 - (rect.left() + kInset));
    const QString title = tm.elidedText(header.title, Qt::ElideRight, textWidth);
    p.setFont(titleFont);
    p.setPen(t.listText);
    const QRect titleRect(rect.left() + kInset, rect.top(), tm.horizontalAdvance(title), rect.height());
    p.drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter, title);
    const QRect pill(titleRect.right() + 9, rect.center().y() - ch / 2, cw, ch);
    p.setPen(Qt::NoPen);
    p.setBrush(header.open ? t.badge : t.disabledButton);
    p.drawRoundedRect(QRectF(pill), ch / 2.0, ch / 2.0);
    p.setPen(t.badgeText);
    p.setFont(countFont);
    p.drawText(pill, Qt::AlignCenter, count);
    p.setPen(QPen(t.divider, t.dividerThickness));
    p.drawLine(QPointF(rect.left(), rect.bottom() + 0.75), QPointF(rect.right(), rect.bottom() + 0.75));
}

// One row or header on screen: it asks the list for its height and its picture, and tells it about the
// pointer.
class RowCell : public QWidget {
public:
    // `shown` must be a valid position in m_view, which makeCell checks. Position and identity are
    // both fixed here for the cell's life: height, painting and clicks go by position, hovering by
    // identity.
    RowCell(RowList *list, int shown)
        : m_list(list)
        , m_shown(shown)
        , m_id(list->m_view.at(shown).id)
    {
        setAttribute(Qt::WA_Hover);
        // Without tracking, move events come only while a button is held, and the delegate would
        // not learn where the pointer is.
        setMouseTracking(true);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return m_list->cellHeight(m_shown, width); }
    // Never measures for less than 100 wide, so a delegate whose height depends on the width is
    // not asked about a cell still almost without one.
    QSize sizeHint() const override { return { 100, heightForWidth(std::max(width(), 100)) }; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        m_list->paintCell(p, rect(), m_shown);
    }
    // setHovered must come first: it resets the pointer's place, and setPointer ignores an
    // identity that is not the hovered one.
    void enterEvent(QEnterEvent *event) override
    {
        m_list->setHovered(m_id);
        m_list->setPointer(m_id, event->position().toPoint());
    }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        m_list->setPointer(m_id, event->position().toPoint());
    }
    // Clears the hover only while it is still this cell's own, so a cell entered in the meantime
    // keeps it.
    void leaveEvent(QEvent *) override
    {
        if (m_list->m_hoveredKey == m_id)
            m_list->setHovered(QString());
    }
    // Accepting the press makes this cell receive the release too; an ignored press would go on to
    // the parent widget.
    void mousePressEvent(QMouseEvent *event) override { event->accept(); }
    // A click counts on release and only inside the cell, so dragging off it before letting go
    // cancels it. cellClicked stays the last step because the slots it runs may rebuild the list
    // or delete it.
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_list->cellClicked(m_shown, event->position().toPoint());
    }

private:
    RowList *m_list;
    int m_shown;
    QString m_id;
};

// A default delegate is in place from the start, so cells can be measured and painted without a
// check for null.
RowList::RowList(QWidget *parent)
    : QWidget(parent)
    , m_rows(new LazyRowList(this))
    , m_empty(new QLabel(this))
    , m_delegate(std::make_unique<RowDelegate>())
{
    m_rows->setEstimatedRowHeight(AppTheme::current().rowHeight);
    m_rows->setRowFactory([this](int shown) { return makeCell(shown); });
    setFocusPolicy(Qt::StrongFocus);
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setWordWrap(true);
    m_empty->hide();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_rows, 1);
    layout->addWidget(m_empty, 1);
    // The style sheet holds the colour as text and has to be written again for a new theme. The
    // default delegate reads the theme at every call, so refreshing the rows is enough for it.
    connect(AppTheme::notifier(), &AppTheme::changed, this, [this] {
        m_empty->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::current().mutedText.name()));
        m_rows->refreshAll();
    });
}

RowList::~RowList() = default;

// The list watches the model but does not own it, and null is allowed: only the headers remain.
// The chosen key survives a change of model if the new one has a row with that key; otherwise
// rebuild() clears it.
void RowList::setModel(QAbstractItemModel *model)
{
    // The old model may live on after it is replaced; its signals must no longer rebuild this
    // list.
    for (const auto &c : std::as_const(m_modelConnections))
        disconnect(c);
    m_modelConnections.clear();
    m_model = model;
    if (model) {
        // Each of these changes can shift source rows, and m_view stores row numbers, so the
        // layout is made anew. Only dataChanged may get by with repainting.
        const auto rebuildNow = [this] { rebuild(); };
        m_modelConnections << connect(model, &QAbstractItemModel::modelReset, this, rebuildNow)
                           << connect(model, &QAbstractItemModel::rowsInserted, this, rebuildNow)
                           << connect(model, &QAbstractItemModel::rowsRemoved, this, rebuildNow)
                           << connect(model, &QAbstractItemModel::rowsMoved, this, rebuildNow)
                           << connect(model, &QAbstractItemModel::layoutChanged, this, rebuildNow)
                           << connect(model, &QAbstractItemModel::dataChanged, this,
                                      [this](const QModelIndex &from, const QModelIndex &to) {
                                          refreshChanged(from, to);
                                      })
                           << connect(model, &QObject::destroyed, this, [this] {
                                  // With no model, rebuild() drops the rows and clears the chosen
                                  // key.
                                  m_model = nullptr;
                                  rebuild();
                              });
    }
    rebuild();
}

// Null brings the default delegate back, so m_delegate is never null. The layout stays, as a
// delegate decides only heights and painting.
void RowList::setDelegate(std::unique_ptr<RowDelegate> delegate)
{
    m_delegate = delegate ? std::move(delegate) : std::make_unique<RowDelegate>();
    m_rows->refreshAll();
}

// The open states are kept apart, by key, so a section taken out and declared again later is open
// or closed as before.
void RowList::setSections(const QList<Section> &sections)
{
    m_sections = sections;
    rebuild();
}

void RowList::setSectionOpen(const QString &key, bool open)
{
    // A state that merely agrees with the default is still recorded the first time and reported,
    // so a later change of the default no longer affects that section. Only a repeat of a recorded
    // state does nothing.
    if (isSectionOpen(key) == open && m_open.contains(key))
        return;
    m_open.insert(key, open);
    rebuild();
    Q_EMIT sectionToggled(key, open);
}

bool RowList::isSectionOpen(const QString &key) const
{
    return m_open.value(key, m_openByDefault);
}

// Empty for a key that is not declared. The counts are those of the last rebuild().
std::optional<SectionHeader> RowList::header(const QString &key) const
{
    for (int i = 0; i < m_sections.size(); ++i)
        if (m_sections.at(i).key == key)
            return headerAt(i);
    return std::nullopt;
}

void RowList::setFilterText(const QString &text)
{
    if (text == m_filterText)
        return;
    m_filterText = text;
    rebuild();
}

// Two functions cannot be compared, so every call lays out again. If the answers of `accept`
// depend on outside state, set it again when that state changes, since the list does not watch it.
void RowList::setFilter(std::function<bool(const QModelIndex &)> accept)
{
    m_filter = std::move(accept);
    rebuild();
}

// The rebuild() at the end decides between the label and the rows; with an empty text the label
// stays hidden even when there is nothing to show.
void RowList::setEmptyText(const QString &text)
{
    m_empty->setText(text);
    m_empty->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::current().mutedText.name()));
    rebuild();
}

// Searches the model and not m_view, so a chosen row that is filtered out or in a closed section
// is found too. This reads the keys one by one up to the match.
QModelIndex RowList::currentIndex() const
{
    if (!m_model || m_currentKey.isEmpty())
        return {};
    for (int row = 0; row < m_model->rowCount(); ++row)
        if (keyOf(row) == m_currentKey)
            return m_model->index(row, 0);
    return {};
}

// The key is not checked against the model; one that no row has stays chosen until the next
// rebuild() clears it. The member changes before the repaints and the signal, so both already meet
// the new choice.
void RowList::setCurrentKey(const QString &key)
{
    if (key == m_currentKey)
        return;
    const QString before = m_currentKey;
    m_currentKey = key;
    repaintId(before);
    repaintId(key);
    Q_EMIT currentChanged(key);
}

QString RowList::hoveredKey() const
{
    return isHeaderId(m_hoveredKey) ? QString() : m_hoveredKey;
}

int RowList::shownIndexOf(const QString &key) const
{
    return m_shownById.value(key, -1);
}

std::optional<int> RowList::rowTop(const QString &key) const
{
    const int shown = shownIndexOf(key);
    if (shown < 0)
        return std::nullopt;
    return m_rows->rowTop(shown);
}

QWidget *RowList::cellOf(const QString &key) const
{
    const int shown = shownIndexOf(key);
    return shown < 0 ? nullptr : m_rows->rowWidget(shown);
}

// Headers are in the same lookup as rows, under their marked identity.
QWidget *RowList::headerCell(const QString &sectionKey) const
{
    return cellOf(headerId(sectionKey));
}

void RowList::scrollToTop()
{
    m_rows->jumpTo(0, 0);
}

void RowList::scrollToKey(const QString &key, qreal alignment)
{
    const int shown = shownIndexOf(key);
    if (shown >= 0)
        m_rows->jumpTo(shown, alignment);
}

// Needs a model. Row 3 without a key becomes "#3", which names a place and not a row: after an
// insertion above, "#3" is the row that was "#2".
QString RowList::keyOf(int row) const
{
    const QString key = m_model->index(row, 0).data(KeyRole).toString();
    return key.isEmpty() ? QStringLiteral("#") + QString::number(row) : key;
}

// Needs a model. The filter function is asked first, and the text is looked for only in rows it
// accepts. A FilterRole that is present but empty does not fall back to the title, so such a row
// is hidden by any filter text.
bool RowList::passes(int row) const
{
    const QModelIndex index = m_model->index(row, 0);
    if (m_filter && !m_filter(index))
        return false;
    if (m_filterText.isEmpty())
        return true;
    const QVariant filterText = index.data(FilterRole);
    const QString text
        = filterText.isValid() ? filterText.toString() : index.data(Qt::DisplayRole).toString();
    return text.contains(m_filterText, Qt::CaseSensitive);
}

SectionHeader RowList::headerAt(int section) const
{
    const Section &s = m_sections.at(section);
    return { s.key, s.title, m_counts.value(section), m_totals.value(section), isSectionOpen(s.key) };
}

// Reads the old position first, as it refers to the old m_view. Then one pass over the model sorts
// the rows into sections and counts them, a second strings headers and rows together, and the
// result replaces the old layout before the chosen and hovered entries are checked and the lazy
// list is reset.
void RowList::rebuild()
{
    // Where the screen is now: the first row reaching into the viewport and how far above its top the
    // viewport starts, and the rows after and before it in case that row goes.
    const QVector<Shown> before = m_view;
    const int oldAnchor = m_rows->anchorIndex();
    const int oldOffset = m_rows->anchorOffset();

    QVector<Shown> view;
    // The model may mix the rows of different sections; they are gathered here per section in
    // model order, while the order of the headers comes from m_sections.
    QVector<QVector<int>> bySection(m_sections.size());
    QHash<QString, int> sectionIndex;
    for (int i = 0; i < m_sections.size(); ++i)
        sectionIndex.insert(m_sections.at(i).key, i);
    m_counts = QVector<int>(m_sections.size(), 0);
    m_totals = QVector<int>(m_sections.size(), 0);
    bool currentExists = false;
    const int n = m_model ? m_model->rowCount() : 0;
    for (int row = 0; row < n; ++row) {
        const QString key = keyOf(row);
        // Tested before filter and section are looked at, so a row that is merely hidden stays the
        // chosen one.
        currentExists = currentExists || key == m_currentKey;
        const QString section = m_model->index(row, 0).data(SectionRole).toString();
        const bool shown = passes(row);
        if (section.isEmpty()) {
            // Rows without a section go straight into the view, which puts them ahead of the first
            // header.
            if (shown)
                view.append({ false, -1, row, key });
            continue;
        }
        const auto it = sectionIndex.constFind(section);
        if (it == sectionIndex.cend())
            continue; // a section nobody declared: the row has no place
        // Counted whether or not the section is open: with 5 rows of which 2 pass the filter, the
        // total is 5 and the count 2 even under a closed header.
        ++m_totals[*it];
        if (shown) {
            ++m_counts[*it];
            bySection[*it].append(row);
        }
    }
    for (int s = 0; s < m_sections.size(); ++s) {
        // The header is added even when no row of its section passes, so the list counts as empty
        // only without declared sections.
        view.append({ true, s, -1, headerId(m_sections.at(s).key) });
        if (!isSectionOpen(m_sections.at(s).key))
            continue;
        for (int row : std::as_const(bySection.at(s)))
            view.append({ false, s, row, keyOf(row) });
    }
    QHash<QString, int> byId;
    // If two rows share a key, the later position wins the lookup.
    for (int i = 0; i < view.size(); ++i)
        byId.insert(view.at(i).id, i);

    // The row that was on screen keeps its pixel; if it went, the nearest one after it (or before) that is
    // still shown takes the top.
    int anchor = 0;
    int offset = 0;
    // If the top row was at position 2 with an offset of 12 and a row arrives above it, it is
    // found at 3 and keeps the 12. If it is gone, the rows after it are tried in order, then those
    // before it, nearest first, with offset 0. If none of them remains, the list starts at its
    // top.
    if (!before.isEmpty() && oldAnchor < before.size()) {
        const auto found = byId.constFind(before.at(oldAnchor).id);
        if (found != byId.cend()) {
            anchor = *found;
            offset = oldOffset;
        } else {
            bool placed = false;
            for (int i = oldAnchor + 1; i < before.size() && !placed; ++i)
                if (const auto f = byId.constFind(before.at(i).id); f != byId.cend()) {
                    anchor = *f;
                    placed = true;
                }
            for (int i = oldAnchor - 1; i >= 0 && !placed; --i)
                if (const auto f = byId.constFind(before.at(i).id); f != byId.cend()) {
                    anchor = *f;
                    placed = true;
                }
        }
    }
    // Replaced together and before the signals below, so a slot that asks where a row is gets an
    // answer from the new layout.
    m_view = view;
    m_shownById = byId;
    if (!m_currentKey.isEmpty() && !currentExists) {
        // The chosen row left the source (not only the screen).
        m_currentKey.clear();
        Q_EMIT currentChanged(QString());
    }
    // Unlike the chosen row, a hovered one is dropped as soon as it is not shown. A header's
    // identity is in byId too, so the hover stays on a header whose section is toggled.
    if (!m_hoveredKey.isEmpty() && !byId.contains(m_hoveredKey))
        setHovered(QString());
    m_rows->reset(static_cast<int>(m_view.size()), anchor, offset);
    const bool empty = m_view.isEmpty() && !m_empty->text().isEmpty();
    m_empty->setVisible(empty);
    m_rows->setVisible(!empty);
}

void RowList::refreshChanged(const QModelIndex &from, const QModelIndex &to)
{
    // A change of what a row shows repaints it; a change that may move it (its key, its section, what the
    // filter reads) lays the list out again.
    if (!m_model)
        return;
    for (int row = from.row(); row <= to.row(); ++row) {
        const QString key = keyOf(row);
        const int shown = shownIndexOf(key);
        const QString section = m_model->index(row, 0).data(SectionRole).toString();
        const bool wantShown = passes(row);
        // The key must also lead back to this very source row; a row that took over the key of
        // another shown row would otherwise pass for unchanged.
        const bool sameSection = shown >= 0 && !m_view.at(shown).header && m_view.at(shown).row == row
            && (m_view.at(shown).section < 0 ? section.isEmpty()
                                             : m_sections.at(m_view.at(shown).section).key == section);
        // Three cases need a new layout: the row appears or disappears, its key or section no
        // longer fits its place, or it is hidden but has a section. In the last case nothing kept
        // tells which section it was counted in before, and the headers' numbers may be affected.
        if ((shown >= 0) != wantShown || (shown >= 0 && !sameSection) || (shown < 0 && !section.isEmpty())) {
            rebuild();
            return;
        }
    }
    // Here no row has changed its place or its section's counts, so the headers are left alone and
    // only the cells of the changed source rows are refreshed.
    m_rows->refreshWhere([this, from, to](int shown, QWidget *) {
        const Shown &s = m_view.at(shown);
        return !s.header && s.row >= from.row() && s.row <= to.row();
    });
}

QWidget *RowList::makeCell(int shown)
{
    // RowCell's constructor reads m_view at this position without a check of its own.
    if (shown < 0 || shown >= m_view.size())
        return nullptr;
    return new RowCell(this, shown);
}

// `shown` must be a valid position. Headers get their counts and open state as well, so a delegate
// may let the height depend on them.
int RowList::cellHeight(int shown, int width) const
{
    const Shown &s = m_view.at(shown);
    if (s.header)
        return m_delegate->headerHeight(headerAt(s.section), width);
    return m_delegate->rowHeight(m_model->index(s.row, 0), width);
}

void RowList::paintCell(QPainter &painter, const QRect &rect, int shown) const
{
    // A cell made for a longer layout may still be asked to paint after the list has shrunk.
    if (shown >= m_view.size())
        return;
    const Shown &s = m_view.at(shown);
    const bool hovered = m_hoveredKey == s.id;
    // A header is never selected, and a cell that is not hovered gets (-1, -1), so a delegate can
    // test the pointer against its own areas without asking about the hover first.
    const RowState state { hovered, !s.header && s.id == m_currentKey, hovered ? m_pointer : QPoint(-1, -1) };
    if (s.header)
        m_delegate->paintHeader(painter, rect, headerAt(s.section), state);
    else if (m_model)
        m_delegate->paintRow(painter, rect, m_model->index(s.row, 0), state);
}

void RowList::cellClicked(int shown, const QPoint &pos)
{
    if (shown >= m_view.size())
        return;
    // A copy, since the slots of the signals below may rebuild m_view and leave a reference
    // dangling.
    const Shown s = m_view.at(shown);
    if (s.header) {
        const QString key = m_sections.at(s.section).key;
        // Used only when the header has no built cell; otherwise the delegate gets the real cell's
        // rectangle, the one `pos` refers to.
        QRect rect(QPoint(0, 0),
                   QSize(m_rows->viewport()->width(), cellHeight(shown, m_rows->viewport()->width())));
        if (QWidget *cell = m_rows->rowWidget(shown))
            rect = cell->rect();
        // Asked before the signal, while header and rectangle still match the click.
        const bool toggles = m_delegate->headerTogglesAt(headerAt(s.section), rect, pos);
        // A slot of headerClicked may delete the list; no member may be touched after that.
        QPointer<RowList> alive(this);
        Q_EMIT headerClicked(key, pos);
        if (alive && toggles)
            setSectionOpen(key, !isSectionOpen(key));
        return;
    }
    if (!m_model)
        return;
    // setCurrentKey emits currentChanged, whose slots may move rows in the model. The persistent
    // index follows the clicked row, so rowClicked still reports the right one.
    const QPersistentModelIndex index = m_model->index(s.row, 0);
    setCurrentKey(s.id);
    Q_EMIT rowClicked(index, pos);
}

// Return and the arrows are used up here even when they have no effect; other keys go to the base
// class. Return does nothing for a chosen row that is filtered out or in a closed section.
void RowList::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        if (const QModelIndex index = currentIndex(); index.isValid() && shownIndexOf(m_currentKey) >= 0)
            Q_EMIT rowActivated(index);
        return;
    }
    if (key != Qt::Key_Up && key != Qt::Key_Down) {
        QWidget::keyPressEvent(event);
        return;
    }
    const int step = key == Qt::Key_Down ? 1 : -1;
    const int from = shownIndexOf(m_currentKey);
    // Without a shown chosen row, Down starts before the first entry and Up after the last, so
    // they reach the first or the last row. In header, a, b, header, c, Down from b at 2 passes
    // the header at 3 and chooses c at 4. Past either end the choice stays as it was.
    int at = from < 0 ? (step > 0 ? -1 : static_cast<int>(m_view.size())) : from;
    for (at += step; at >= 0 && at < m_view.size(); at += step) {
        if (m_view.at(at).header)
            continue;
        setCurrentKey(m_view.at(at).id);
        // Into view: to the top edge going up, to the bottom edge going down, only when it is not all shown.
        const std::optional<int> top = m_rows->rowTop(at);
        const int h = cellHeight(at, m_rows->viewport()->width());
        const int vh = m_rows->viewport()->height();
        // A row that is not built has no top and is put at the upper edge. For the lower edge,
        // with a viewport of 400 and a row of 72, the alignment is 328 / 400 = 0.82. A row higher
        // than the viewport would give a negative value and is held at 0, so its top shows.
        if (!top || *top < 0)
            m_rows->jumpTo(at, 0);
        else if (*top + h > vh && vh > 0)
            m_rows->jumpTo(at, std::max(0.0, qreal(vh - h) / vh));
        return;
    }
}

// Repaints on every move, so a delegate can highlight what lies under the pointer within the cell.
void RowList::setPointer(const QString &id, const QPoint &pos)
{
    if (id != m_hoveredKey || pos == m_pointer)
        return;
    m_pointer = pos;
    repaintId(id);
}

void RowList::setHovered(const QString &id)
{
    if (id == m_hoveredKey)
        return;
    const QString before = m_hoveredKey;
    m_hoveredKey = id;
    // The old place was in the coordinates of another cell and means nothing in the new one.
    m_pointer = QPoint(-1, -1);
    repaintId(before);
    repaintId(id);
    // Listeners hear only of rows: moving onto a header reports an empty key, like leaving the
    // list.
    Q_EMIT hoveredChanged(isHeaderId(id) ? QString() : id);
}

// Serves rows and headers alike. A cell that is not built needs no repaint, as paintCell reads the
// hovered and chosen state from the list when it is painted.
void RowList::repaintId(const QString &id)
{
    if (id.isEmpty())
        return;
    if (QWidget *cell = m_rows->rowWidget(shownIndexOf(id)))
        cell->update();
}

} // namespace quillmere::app::components
