/*
 * Shows the friends tab and turns pointer input into notes, chats, profile pages and group
 * changes. Three live queries (users, groups, the group index) each leave a copy in a member and
 * call rebuild(), which works out the listing and hands its rows to the model; unread counts just
 * repaint. The delegate holds no data: it paints from the tab's state, and partsOf() gives the
 * same geometry to painting, clicks, tooltips and drags. An application-wide event filter runs a
 * drag through startDrag(), moveDrag() and drop(), with stopFriendDrag() clearing its state.
 * Notes, chats and group sheets are coroutines that check again that the tab still lives before
 * they touch it.
 */
#include "app/features/home/friends/friends_tab.h"

#include "app/components/asset_image.h"
#include "app/components/floating_notice.h"
#include "app/components/lazy_row_list.h"
#include "app/components/page_stack.h"
#include "app/components/rounded_field.h"
#include "app/components/row_list.h"
#include "app/components/spinner.h"
#include "app/components/theme.h"
#include "app/core/picture_source.h"
#include "app/core/spawn.h"
#include "app/data/favorite_friends.h"
#include "app/data/private_chats.h"
#include "app/data/repositories.h"
#include "app/data/user_directory.h"
#include "app/features/home/friends/group_dialogs.h"
#include "app/features/home/friends/profile_page.h"
#include "app/features/root/main_session.h"
#include "app/platform/desktop/native_host.h"
#include "app/services/account/online_status.h"
#include "channel/method_channel.h"

#include <QApplication>
#include <QDateTime>
#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <vector>

#include <QCoroTimer>

namespace quillmere::app {

using friends::ListRow;
using Kind = friends::ListRow::Kind;

namespace {

const QColor kBrand(0xD6, 0x3A, 0x52);
const QColor kChatRed(0xB7, 0x1C, 0x3A);
const QColor kActionGrey(0x8E, 0x8E, 0x93);
const QColor kOnline(0x34, 0xC7, 0x59);
const QColor kOffline(0xC7, 0xC7, 0xCC);
// Orange marks a drag: the insertion line for a group and, through dropTint(), the rows of the
// group a friend would land in.
const QColor kOrange(0xFF, 0x95, 0x00);

// The row heights are shared by rowHeight(), partsOf(), startDrag() and reorderIndexAt(). A height
// written out in just one of them would move the buttons away from the places that answer to them.
constexpr int kHeaderHeight = 48;
constexpr int kHintHeight = 60;
constexpr int kFriendHeight = 75;
constexpr int kPicture = 45;
constexpr int kInset = 14;

// A wait that ends early when `context` goes; true when it lasted.
QCoro::Task<bool> waitWhileAlive(QPointer<QObject> context, int ms)
{
    QTimer timer;
    timer.setSingleShot(true);
    // The timer must run before the await, because QCoro does not suspend on an inactive timer.
    timer.start(ms);
    co_await qCoro(timer).waitForTimeout();
    // QPointer turns null when its object is destroyed, so false tells the caller that the object
    // is gone and must not be touched.
    co_return !context.isNull();
}

void drawChevron(QPainter &p, const QRect &r, bool up, const QColor &c)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(c, 2);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    const QPointF m = QRectF(r).center();
    // y grows downwards, so d = -3 puts the ends 3 pixels below the centre and the middle 3 above
    // it, which points the chevron up; d = 3 points it down.
    const qreal d = up ? -3 : 3;
    p.drawPolyline(QPolygonF({ m + QPointF(-5, -d), m + QPointF(0, d), m + QPointF(5, -d) }));
    p.restore();
}

// With one column the three dots lie side by side, at x -6, 0 and 6 from the centre: the "more"
// button. With two columns they form a grid of two by three, at x -3 and 3 and y -6, 0 and 6: the
// drag handle.
void drawDots(QPainter &p, const QRect &r, int columns, const QColor &c)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    const QPointF m = QRectF(r).center();
    for (int col = 0; col < columns; ++col) {
        for (int row = -1; row <= 1; ++row) {
            const qreal x = columns == 1 ? m.x() + row * 6 : m.x() + (col - 0.5) * 6;
            const qreal y = columns == 1 ? m.y() : m.y() + row * 6;
            p.drawEllipse(QPointF(x, y), 1.8, 1.8);
        }
    }
    p.restore();
}

// Two small persons: the ungrouped header and the filter's group entries.
void drawPersons(QPainter &p, const QRect &r, const QColor &c)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    const QPointF m = QRectF(r).center();
    for (qreal dx : { -4.0, 4.0 }) {
        p.drawEllipse(m + QPointF(dx, -4), 3, 3);
        // QPainter counts angles in sixteenths of a degree, so 0 to 180 * 16 is the upper half of
        // the circle: the shoulders under the head.
        p.drawPie(QRectF(m.x() + dx - 5, m.y() + 1, 10, 10), 0, 180 * 16);
    }
    p.restore();
}

void drawSquares(QPainter &p, const QRect &r, const QColor &c)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(c, 1.6));
    p.setBrush(Qt::NoBrush);
    const QPointF m = QRectF(r).center();
    p.drawRoundedRect(QRectF(m.x() - 7, m.y() - 7, 10, 10), 2, 2);
    p.drawRoundedRect(QRectF(m.x() - 3, m.y() - 3, 10, 10), 2, 2);
    p.restore();
}

// An open envelope gets a flap whose tip stands 5 pixels above the box, so it needs that much room
// over its 10 pixel height. The inner fold is drawn in both forms.
void drawEnvelope(QPainter &p, const QRect &r, const QColor &c, bool open)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(c, 1.4));
    p.setBrush(Qt::NoBrush);
    const QRectF e(QRectF(r).center() - QPointF(7, 5), QSizeF(14, 10));
    p.drawRect(e);
    if (open)
        p.drawPolyline(QPolygonF({ e.topLeft(), QPointF(e.center().x(), e.top() - 5), e.topRight() }));
    p.drawPolyline(QPolygonF({ e.topLeft(), QPointF(e.center().x(), e.center().y() + 1), e.topRight() }));
    p.restore();
}

QColor rowTint(const Theme &t)
{
    // The cast cuts 0.18 * 255 = 45.9 down to an alpha of 45.
    if (t.dark)
        return QColor(128, 128, 128, int(0.18 * 255));
    QColor c = kBrand;
    c.setAlphaF(0.08);
    return c;
}

QColor dropTint(const Theme &t)
{
    QColor c = kOrange;
    c.setAlphaF(t.dark ? 0.18 : 0.14);
    return c;
}

// The default branch serves group titles. Friend and hint rows would land there too, but partsOf()
// gives them no note rectangle, so no button is painted for them.
QString noteButtonText(Kind kind)
{
    switch (kind) {
    case Kind::AllGroupsHeader:
        return QStringLiteral("전체 그룹에 쪽지");
    case Kind::UngroupedHeader:
        return QStringLiteral("미지정 모두에게 쪽지");
    default:
        return QStringLiteral("이 그룹에 쪽지");
    }
}

QString noteButtonTooltip(Kind kind)
{
    switch (kind) {
    case Kind::AllGroupsHeader:
        return QStringLiteral("전체 그룹에 속한 친구들에게 쪽지를 보냅니다. 그룹 미지정 친구는 제외됩니다.");
    case Kind::UngroupedHeader:
        return QStringLiteral("현재 목록의 그룹 미지정 사용자 모두에게 쪽지를 보냅니다.");
    default:
        return QStringLiteral("이 그룹에 속한 친구들에게 쪽지를 보냅니다.");
    }
}

QFont noteButtonFont()
{
    return AppTheme::font(AppTheme::current().small - 2, QFont::DemiBold);
}

// A note button's width: the icon, the label and the margins; the boxed ones at least 144.
int noteButtonWidth(Kind kind)
{
    // The 26 pixels are the room paintNoteButton() leaves for the envelope before its text, so the
    // two must change together. A label of 100 pixels gives 136: a group title keeps that width,
    // while the boxed buttons of the headers grow to 144.
    const int text = QFontMetrics(noteButtonFont()).horizontalAdvance(noteButtonText(kind)) + 26 + 10;
    return kind == Kind::GroupTitle ? text : std::max(144, text);
}

// The pill of an action button: colour, label and its own badge.
int actionWidth(const QString &label, int badge)
{
    const QFontMetrics fm(AppTheme::font(AppTheme::current().small - 2, QFont::DemiBold));
    // These steps mirror paintAction(): a margin of 10, a glyph of 14, a gap of 4, the label and a
    // margin of 10. A label of 24 pixels makes 62. With a font height of 14 and badge text 8 wide,
    // the badge is max(18, 20) = 20 and adds 6 + 20 - 4 = 22, giving 84.
    int w = 10 + 14 + 4 + fm.horizontalAdvance(label) + 10;
    if (badge > 0) // the white pill after the label, as paintBadge sizes it, and a margin
        w += 6 + std::max(fm.height() + 4, fm.horizontalAdvance(components::badgeText(badge)) + 12) - 4;
    return w;
}

void paintAction(QPainter &p, const QRect &r, const QColor &colour, qreal opacity, const QString &glyph,
                 const QString &label, int badge)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // setOpacity() replaces the painter's value, so the two are multiplied to keep the fading of a
    // dragged row: at 0.3 and half revealed, a button is painted at 0.15.
    p.setOpacity(p.opacity() * opacity);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(r), r.height() / 2.0, r.height() / 2.0);
    const QFont font = AppTheme::font(AppTheme::current().small - 2, QFont::DemiBold);
    p.setFont(font);
    p.setPen(Qt::white);
    int x = r.left() + 10;
    p.drawText(QRect(x, r.top(), 14, r.height()), Qt::AlignCenter, glyph);
    x += 18;
    const QFontMetrics fm(font);
    p.drawText(QRect(x, r.top(), fm.horizontalAdvance(label), r.height()), Qt::AlignVCenter, label);
    x += fm.horizontalAdvance(label);
    if (badge > 0)
        components::paintBadge(p, QPoint(r.right() - 6, r.center().y()), badge, Qt::white, colour, font);
    p.restore();
}

} // namespace

namespace friends {

// The whole list is replaced at each rebuild. Row pointers obtained earlier from rowOf() or
// rowAt() must not be used after it, which is why callers copy the row or its key before they do
// anything that may rebuild.
void FriendRowsModel::setRows(QList<ListRow> rows)
{
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

// A valid parent is a row, and rows of a flat list have no children.
int FriendRowsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

// The model answers just the key and the kind. The rest of a row, such as its name or its member
// count, is read by the delegate from the tab's listing.
QVariant FriendRowsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const ListRow &row = m_rows.at(index.row());
    if (role == components::RowList::KeyRole)
        return row.key;
    if (role == KindRole)
        return int(row.kind);
    return {};
}

// The entry for all groups comes first and carries kAllGroups as its value; the others carry the
// group's id, so two groups of the same name stay apart. The value is what chosen() sends on.
QList<GroupFilterMenu::Entry> GroupFilterMenu::entriesFor(const QList<data::FriendGroup> &groups)
{
    QList<Entry> entries { { kAllGroups, QStringLiteral("전체") } };
    for (const data::FriendGroup &g : groups)
        entries << Entry { g.id, g.name };
    return entries;
}

GroupFilterMenu::GroupFilterMenu(QList<Entry> entries, const QString &selected, QWidget *parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint)
    , m_entries(std::move(entries))
{
    setObjectName(QStringLiteral("GroupFilterMenu"));
    // The menu deletes itself when it closes, whether an entry was chosen or, as Qt::Popup does, a
    // click outside dismissed it.
    setAttribute(Qt::WA_DeleteOnClose);
    const Theme &t = AppTheme::current();
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(6, 6, 6, 6);
    column->setSpacing(2);
    const qreal dpr = devicePixelRatioF();
    for (const Entry &entry : m_entries) {
        // _menuRow: the entry's icon and its label.
        QPixmap icon(QSize(18, 18) * dpr);
        // The pixmap is made in device pixels and told its ratio, so drawing keeps to logical
        // coordinates: at a ratio of 2 it holds 36 by 36 pixels and is still painted as 18 by 18.
        icon.setDevicePixelRatio(dpr);
        icon.fill(Qt::transparent);
        {
            // The painter lives in its own block so that it has ended before the pixmap is handed
            // to the icon.
            QPainter p(&icon);
            p.setRenderHint(QPainter::Antialiasing);
            const QColor colour = entry.value == selected ? t.brand : t.onSurface;
            if (entry.value == kAllGroups) {
                p.setPen(Qt::NoPen);
                p.setBrush(colour);
                for (int x : { 2, 10 })
                    for (int y : { 2, 10 })
                        p.drawRoundedRect(QRectF(x, y, 6, 6), 1.5, 1.5);
            } else {
                drawPersons(p, QRect(0, 0, 18, 18), colour);
            }
        }
        auto *row = new QPushButton(QIcon(icon), entry.label, this);
        row->setObjectName(QStringLiteral("filterEntry"));
        row->setCursor(Qt::PointingHandCursor);
        row->setIconSize(QSize(18, 18));
        row->setMinimumHeight(36);
        row->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 0 12px; border: none; "
                                          "border-radius: 8px; background: transparent; color: %1; "
                                          "font-size: %2pt; font-weight: %3; }"
                                          "QPushButton:hover { background: %4; }")
                               .arg((entry.value == selected ? t.brand : t.onSurface).name())
                               .arg(t.body)
                               .arg(entry.value == selected ? 700 : 400)
                               .arg(t.rowHover.name(QColor::HexArgb)));
        column->addWidget(row);
        m_rows << row;
        // The lambda keeps its own copy of the value, since it runs long after the loop. It emits
        // chosen() before close(), so the tab takes the choice while the menu is still there.
        const QString value = entry.value;
        connect(row, &QPushButton::clicked, this, [this, value] {
            Q_EMIT chosen(value);
            close();
        });
    }
    setMinimumWidth(180);
}

void GroupFilterMenu::paintEvent(QPaintEvent *)
{
    const Theme &t = AppTheme::current();
    QPainter p(this);
    p.fillRect(rect(), t.card);
    p.setPen(QPen(t.divider, 1));
    // Moving the edges in by half a pixel puts the 1 pixel pen wholly inside the widget; on the
    // bare rectangle its outer half would be cut off.
    p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

} // namespace friends

namespace {

// Paints the friend list's rows from the tab's own state.
class FriendRowDelegate : public components::RowDelegate {
public:
    // The delegate keeps a plain pointer and reads the tab afresh at each paint. A change of the
    // tab's state therefore shows only once the cells are asked to update, as repaintRows() does,
    // and the tab must detach the list before its own members go.
    explicit FriendRowDelegate(const FriendsTab *tab)
        : m_tab(tab)
    {
    }

    int rowHeight(const QModelIndex &index, int) const override
    {
        // An index outside the current rows gives no row and so no height.
        const ListRow *row = rowOf(index);
        if (!row)
            return 0;
        switch (row->kind) {
        case Kind::Friend:
            return kFriendHeight;
        case Kind::GroupHint:
            return kHintHeight;
        default:
            return kHeaderHeight;
        }
    }

    void paintRow(QPainter &p, const QRect &rect, const QModelIndex &index,
                  const components::RowState &state) const override
    {
        if (const ListRow *row = rowOf(index)) {
            paint(p, rect, *row, state.hovered);
            paintInsertion(p, rect, index, *row);
        }
    }

    // A line where the dragged group would land: above the title of the group now at that index, or
    // under the last group's block for the end. None where the group would stay in its place.
    void paintInsertion(QPainter &p, const QRect &rect, const QModelIndex &index, const ListRow &row) const
    {
        // The target is a slot in the order before the move, from 0 to the number of groups. With
        // group 1 of four dragged, slots 1 and 2 both leave it where it is and show no line; slot
        // 3 draws one above the title of group 3, and slot 4 one under the last block. Rows
        // outside the groups have group -1 and are left out.
        const int to = m_tab->reorderTarget();
        if (to < 0 || row.group < 0 || m_tab->isDraggingGroup(to) || m_tab->isDraggingGroup(to - 1))
            return;
        const int count = static_cast<int>(m_tab->listing().groups.size());
        const QList<ListRow> &rows = m_tab->rows();
        const bool above = row.kind == Kind::GroupTitle && row.group == to;
        // A block ends where the next row belongs to another group or there is no next row, so a
        // title with no rows of its group under it is the end of its own block.
        const bool lastOfBlock
            = index.row() + 1 >= rows.size() || rows.at(index.row() + 1).group != row.group;
        const bool below = to == count && row.group == count - 1 && lastOfBlock;
        if (!above && !below)
            return;
        const int y = above ? rect.top() + 1 : rect.bottom() - 1;
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(kOrange, 2));
        p.drawLine(QPointF(rect.left() + kInset + 4, y), QPointF(rect.right() - kInset, y));
        p.setPen(Qt::NoPen);
        p.setBrush(kOrange);
        p.drawEllipse(QPointF(rect.left() + kInset, y), 3.5, 3.5);
        p.restore();
    }

    void paint(QPainter &p, const QRect &rect, const ListRow &row, bool hovered) const
    {
        const Theme &t = AppTheme::current();
        p.fillRect(rect, t.surface);
        const friends::Listing &listing = m_tab->listing();
        // Each row that carries the target's group index is tinted, the title as well as the hint
        // and the members, so the whole block lights up as one drop area.
        const bool inTarget = row.group >= 0 && !m_tab->dropTargetGroup().isEmpty()
            && row.group < listing.groups.size()
            && listing.groups.at(row.group).group.id == m_tab->dropTargetGroup();
        if (inTarget)
            p.fillRect(rect, dropTint(t));
        const friends::RowParts parts = m_tab->partsOf(row, rect.width());
        // partsOf() measures from the cell's own corner. Painting has to shift the parts to the
        // row's place, while the hit tests use them unshifted with positions local to the cell.
        const auto at = [&](const QRect &r) { return r.translated(rect.topLeft()); };
        switch (row.kind) {
        case Kind::AllGroupsHeader:
        case Kind::UngroupedHeader: {
            const bool all = row.kind == Kind::AllGroupsHeader;
            const QRect icon(rect.left() + kInset, rect.top(), 18, rect.height());
            if (all)
                drawSquares(p, icon, t.onSurface);
            else
                drawPersons(p, icon, t.onSurface);
            const QString title = all ? QStringLiteral("전체 그룹")
                                      : friends::ungroupedTitle(static_cast<int>(listing.ungrouped.size()));
            // The title ends before the leftmost part at its right: the note button if there is
            // one, else the arrow. In a narrow list the width is held at 0 instead of turning
            // negative.
            const int right = (parts.note.isEmpty() ? at(parts.arrow) : at(parts.note)).left() - 8;
            const QFont font = AppTheme::font(t.body, QFont::Bold);
            p.setFont(font);
            p.setPen(t.onSurface);
            const QRect text(icon.right() + 8, rect.top(), std::max(0, right - icon.right() - 8),
                             rect.height());
            p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                       QFontMetrics(font).elidedText(title, Qt::ElideRight, text.width()));
            if (!parts.note.isEmpty())
                paintNoteButton(p, at(parts.note), row.kind);
            drawChevron(p, at(parts.arrow), all ? m_tab->rowsOpen(true) : m_tab->rowsOpen(false),
                        t.mutedText);
            break;
        }
        case Kind::GroupTitle: {
            const friends::GroupBlock &block = listing.groups.at(row.group);
            // The title of the dragged group is faded until the opacity is put back below, after
            // its chevron is drawn.
            if (m_tab->isDraggingGroup(row.group))
                p.setOpacity(0.3);
            drawDots(p, at(parts.handle), 2, t.mutedText);
            const int right = (parts.note.isEmpty() ? at(parts.more) : at(parts.note)).left() - 6;
            const QFont font = AppTheme::font(t.body, QFont::DemiBold);
            p.setFont(font);
            p.setPen(t.onSurface);
            const QRect text(at(parts.handle).right() + 6, rect.top(),
                             std::max(0, right - at(parts.handle).right() - 6), rect.height());
            p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                       QFontMetrics(font).elidedText(
                           friends::groupTitle(block.group.name, static_cast<int>(block.members.size())),
                           Qt::ElideRight, text.width()));
            if (!parts.note.isEmpty())
                paintNoteButton(p, at(parts.note), row.kind);
            drawDots(p, at(parts.more), 1, t.mutedText);
            drawChevron(p, at(parts.arrow), m_tab->isGroupOpen(block.group.id), t.mutedText);
            p.setOpacity(1);
            break;
        }
        case Kind::GroupHint: {
            p.setPen(t.mutedText);
            p.setFont(AppTheme::font(t.small));
            const QRect upper(rect.left() + 40, rect.top() + 8, rect.width() - 50, 22);
            p.drawText(upper, Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("⇄ 등록된 유저 없음"));
            p.setFont(AppTheme::font(t.small - 1));
            p.drawText(upper.translated(0, 22), Qt::AlignVCenter | Qt::AlignLeft,
                       QStringLiteral("      드래그해서 친구를 추가하세요"));
            break;
        }
        case Kind::Friend:
            paintFriend(p, rect, row, hovered, parts);
            break;
        }
    }

    // Headers are ordinary rows of the model here, so the list's own section headers take no
    // space.
    int headerHeight(const components::SectionHeader &, int) const override { return 0; }

private:
    const ListRow *rowOf(const QModelIndex &index) const
    {
        const QList<ListRow> &rows = m_tab->rows();
        return index.row() >= 0 && index.row() < rows.size() ? &rows.at(index.row()) : nullptr;
    }

    // The headers get a box with an open envelope, a group title just the closed envelope and the
    // text. Text starts at 26, the offset noteButtonWidth() counts with.
    void paintNoteButton(QPainter &p, const QRect &r, Kind kind) const
    {
        const Theme &t = AppTheme::current();
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        const bool boxed = kind != Kind::GroupTitle;
        if (boxed) {
            QColor border = kBrand;
            border.setAlphaF(0.4);
            p.setPen(QPen(border, 1));
            p.setBrush(t.dark ? QColor(0x4A, 0x1E, 0x26) : QColor(0xFD, 0xEC, 0xEF));
            p.drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        }
        drawEnvelope(p, QRect(r.left() + 6, r.top(), 16, r.height()), kBrand, boxed);
        p.setPen(kBrand);
        p.setFont(noteButtonFont());
        p.drawText(r.adjusted(26, 0, -4, 0), Qt::AlignVCenter | Qt::AlignLeft, noteButtonText(kind));
        p.restore();
    }

    // Paints in layers from the ground up: hover tint, picture, presence dot, then the buttons and
    // the badge, which decide how far the text may reach, and the text last. textRight only ever
    // shrinks on the way, through std::min.
    void paintFriend(QPainter &p, const QRect &rect, const ListRow &row, bool hovered,
                     const friends::RowParts &parts) const
    {
        const Theme &t = AppTheme::current();
        const friends::Friend &f = m_tab->listing().listed.at(row.friendIndex);
        if (m_tab->isDraggedRow(row.key))
            p.setOpacity(0.3);
        if (hovered)
            p.fillRect(rect, rowTint(t));
        p.setRenderHint(QPainter::Antialiasing);
        // A friend under a group title is indented by 12 pixels, which sets members apart from the
        // ungrouped rows.
        const int indent = row.group >= 0 ? 12 : 0;
        const QRect circle(rect.left() + kInset + indent, rect.center().y() - kPicture / 2, kPicture,
                           kPicture);
        p.setPen(Qt::NoPen);
        // While there is no picture a drawn figure fills the circle. The settled signal of the
        // pictures repaints the rows later, so nothing here waits.
        const QImage picture = m_tab->pictures()->picture(f.profileImageUrl);
        if (!picture.isNull()) {
            p.save();
            QPainterPath clip;
            clip.addEllipse(QRectF(circle));
            p.setClipPath(clip);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(QRectF(circle), picture);
            p.restore();
        } else {
            QLinearGradient g(circle.topLeft(), circle.bottomRight());
            g.setColorAt(0, QColor(0xB3, 0xD9, 0xFF));
            g.setColorAt(1, QColor(0x7F, 0xB8, 0xF0));
            p.setBrush(g);
            p.drawEllipse(circle);
            p.setBrush(Qt::white);
            const QPointF c = QRectF(circle).center();
            p.drawEllipse(c + QPointF(0, -6), 7, 7);
            p.drawPie(QRectF(c.x() - 12, c.y() + 3, 24, 22), 0, 180 * 16);
        }
        // A white disc of 16 pixels lies under a coloured one of 11, which leaves a ring of 2.5
        // that sets the dot off from the picture.
        const QRectF dot(circle.right() - 12, circle.bottom() - 12, 16, 16);
        p.setBrush(Qt::white);
        p.drawEllipse(dot);
        p.setBrush(f.online ? kOnline : kOffline);
        p.drawEllipse(dot.adjusted(2.5, 2.5, -2.5, -2.5));

        const qreal reveal = m_tab->revealOf(row.key);
        const qint64 unread = m_tab->unreadCountOf(f.id);
        // The two layers at the right: the badge fades out as the buttons fade in.
        int textRight = rect.right() - kInset;
        if (reveal > 0) {
            const QRect n = parts.noteAction.translated(rect.topLeft());
            const QRect ch = parts.chatAction.translated(rect.topLeft());
            const QRect gr = parts.groupAction.translated(rect.topLeft());
            paintAction(p, n, kBrand, reveal, QStringLiteral("➤"), QStringLiteral("쪽지"), 0);
            paintAction(p, ch, kChatRed, reveal, QStringLiteral("💬"), QStringLiteral("대화"), int(unread));
            QColor grey = kActionGrey;
            grey.setAlphaF(0.75);
            const bool inGroup = row.group >= 0;
            paintAction(p, gr, grey, reveal, inGroup ? QStringLiteral("−") : QStringLiteral("+"),
                        inGroup ? QStringLiteral("그룹해제") : QStringLiteral("그룹추가"), 0);
            // The text gives way as the buttons fade in. With the note button at 200, the row's
            // right edge at 400 and reveal at 0.5, the limit is 200 + 0.5 * 200 - 8 = 292; fully
            // revealed it is 192, just before the button.
            textRight = std::min(textRight, int(n.left() + (1 - reveal) * (rect.right() - n.left())) - 8);
        }
        // The badge is painted at what the buttons leave over, and not at all once they are fully
        // shown; by then the chat button carries the same count.
        if (reveal < 1 && unread > 0) {
            p.save();
            p.setOpacity(p.opacity() * (1 - reveal));
            const QRect badge = components::paintBadge(p, QPoint(rect.right() - kInset, rect.center().y()),
                                                       int(unread), QColor(0xFF, 0x3B, 0x30), Qt::white,
                                                       AppTheme::font(t.small - 2, QFont::DemiBold));
            p.restore();
            // The badge bounds the text only at rest. From the first step of the fade the moving
            // limit above takes over.
            if (reveal == 0)
                textRight = std::min(textRight, badge.left() - 8);
        }

        const int left = circle.right() + 13;
        const int width = std::max(0, textRight - left);
        const QFont nameFont = AppTheme::font(t.body, QFont::Bold);
        const QFont statusFont = AppTheme::font(t.small - 1);
        const QFontMetrics nm(nameFont), sm(statusFont);
        const QString name = f.shownName();
        const bool twoLines = nm.horizontalAdvance(name) > width;
        const int nameHeight = nm.height() * (twoLines ? 2 : 1);
        // Name and status are centred as one block. With a name line of 20 and a status line of
        // 15, one line of name makes 20 + 2 + 15 = 37 and starts 18 above the centre; two lines
        // make 57 and start 28 above it.
        const int block = nameHeight + (f.statusMessage.isEmpty() ? 0 : 2 + sm.height());
        int y = rect.center().y() - block / 2;
        p.setPen(t.listText);
        p.setFont(nameFont);
        if (twoLines) {
            // Two lines at most, the second cut with an ellipsis.
            QString first = name;
            // The first line is cut by width alone, not at a space. With no width left it becomes
            // empty, the loop ends on that, and the whole name goes to the second line to be
            // shortened.
            while (!first.isEmpty() && nm.horizontalAdvance(first) > width)
                first.chop(1);
            p.drawText(QRect(left, y, width, nm.height()), Qt::AlignLeft | Qt::AlignVCenter, first);
            p.drawText(QRect(left, y + nm.height(), width, nm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                       nm.elidedText(name.mid(first.size()), Qt::ElideRight, width));
        } else {
            p.drawText(QRect(left, y, width, nm.height()), Qt::AlignLeft | Qt::AlignVCenter, name);
        }
        y += nameHeight + 2;
        if (!f.statusMessage.isEmpty()) {
            p.setPen(t.greyText);
            p.setFont(statusFont);
            p.drawText(QRect(left, y, width, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                       sm.elidedText(f.statusMessage, Qt::ElideRight, width));
        }
        // The divider is drawn at full strength even under a dragged row, so the fading ends here.
        p.setOpacity(1);
        p.setPen(QPen(t.divider, t.dividerThickness));
        p.drawLine(QPointF(rect.left() + 70, rect.bottom() + 0.5),
                   QPointF(rect.right(), rect.bottom() + 0.5));
    }

    const FriendsTab *m_tab;
};

} // namespace

// ---- The tab ----

FriendsTab::FriendsTab(MainSession &session, QWidget *parent)
    : QWidget(parent)
    , m_session(session)
    , m_me(session.uid())
{
    setObjectName(QStringLiteral("FriendsTab"));
    setAccessibleName(QStringLiteral("친구"));
    setAutoFillBackground(true);
    // The model must exist before buildHeader(), which puts it into the list, and the pictures
    // before the first row is painted.
    m_model = new friends::FriendRowsModel(this);
    m_pictures = new friends::FriendPictures(this);
    // A picture that arrives shows on the rows that are on screen.
    connect(m_pictures, &friends::FriendPictures::settled, this, [this] { repaintRows(); });
    buildHeader();
    m_fadeTimer.setInterval(16);
    connect(&m_fadeTimer, &QTimer::timeout, this, &FriendsTab::stepReveal);
    m_dragTimer.setInterval(kDragTickMs);
    connect(&m_dragTimer, &QTimer::timeout, this, &FriendsTab::scrollDragStep);
    m_presenceTimer.setSingleShot(true);
    // A coarse timer may fire some percent early, and a rebuild before the presence has run out
    // would change nothing and have to wait again.
    m_presenceTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_presenceTimer, &QTimer::timeout, this, &FriendsTab::rebuild);
    m_tipTimer.setSingleShot(true);
    connect(&m_tipTimer, &QTimer::timeout, this, [this] {
        // The widget may have been hidden during the wait, and a tip for it would then float over
        // something else.
        if (m_tipWidget && m_tipWidget->isVisible())
            QToolTip::showText(m_tipAt, m_tipText, m_tipWidget);
    });
    if (m_me.isEmpty()) {
        // Nobody signed in: nothing to show and nothing to listen to.
        m_body->hide();
        return;
    }
    // The filter sits on the application because the pointer's events go to the cells inside the
    // list, and a drag has to follow the pointer beyond them too.
    qApp->installEventFilter(this);
    // The queries start last: their answers go through rebuild(), which uses the widgets made
    // above.
    startQueries();
}

FriendsTab::~FriendsTab()
{
    // The drag ends while the list and the model are still whole, because stopFriendDrag() may
    // repaint rows. Clearing the signals and the model comes after that.
    stopFriendDrag();
    disconnect(m_pictures, nullptr, this, nullptr);
    // The list and the rows' model go after this object's members: nothing of theirs may reach back.
    disconnect(m_list, nullptr, this, nullptr);
    m_list->setModel(nullptr);
    // The application object may already be gone at shutdown. Removing a filter that was not
    // installed, as for a tab without a user, is ignored by Qt.
    if (qApp)
        qApp->removeEventFilter(this);
}

// Builds the widgets once, without their colours; restyle() adds those and runs again at each
// theme change, so a colour set only here would stay as it was.
void FriendsTab::buildHeader()
{
    const Theme &t = AppTheme::current();
    m_body = new QWidget(this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_body);

    auto *title = new QLabel(QStringLiteral("친구"), m_body);
    m_title = title;
    title->setFont(AppTheme::font(t.titleMedium + 2, QFont::Bold));
    auto *addGroup = new QToolButton(m_body);
    m_addGroup = addGroup;
    addGroup->setObjectName(QStringLiteral("addGroup"));
    addGroup->setText(QStringLiteral("그룹 추가"));
    addGroup->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    addGroup->setCursor(Qt::PointingHandCursor);
    {
        QPixmap icon(QSize(36, 36) * devicePixelRatioF());
        icon.setDevicePixelRatio(devicePixelRatioF());
        icon.fill(Qt::transparent);
        QPainter p(&icon);
        drawPersons(p, QRect(0, 4, 28, 28), kBrand);
        p.setPen(QPen(kBrand, 2.2));
        p.drawLine(QPointF(29, 8), QPointF(29, 18));
        p.drawLine(QPointF(24, 13), QPointF(34, 13));
        addGroup->setIcon(QIcon(icon));
        addGroup->setIconSize(QSize(24, 24));
    }
    connect(addGroup, &QToolButton::clicked, this, &FriendsTab::showCreateGroupDialog);
    auto *titleBar = new QHBoxLayout;
    titleBar->setContentsMargins(18, 14, 14, 6);
    titleBar->addWidget(title);
    titleBar->addStretch(1);
    titleBar->addWidget(addGroup);

    m_filter = new QToolButton(m_body);
    m_filter->setObjectName(QStringLiteral("groupFilter"));
    m_filter->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_filter->setCursor(Qt::PointingHandCursor);
    m_filter->hide();
    connect(m_filter, &QToolButton::clicked, this, &FriendsTab::showFilterMenu);

    m_search = new QLineEdit(m_body);
    m_search->setObjectName(QStringLiteral("friendSearch"));
    m_search->setPlaceholderText(QStringLiteral("친구를 검색해 보세요."));
    m_clearSearch = addClearAction(m_search, t.mutedText, QSize(16, 16));
    m_search->setMinimumHeight(38);
    m_searchIcon = m_search->addAction(QIcon(), QLineEdit::TrailingPosition);
    // A change of the search text filters the copies already held; no query is sent.
    connect(m_search, &QLineEdit::textChanged, this, [this] { rebuild(); });
    auto *searchBar = new QHBoxLayout;
    searchBar->setContentsMargins(14, 4, 14, 10);
    searchBar->setSpacing(8);
    searchBar->addWidget(m_filter);
    searchBar->addWidget(m_search, 1);

    auto *divider = new QFrame(m_body);
    m_divider = divider;
    divider->setFixedHeight(1);

    m_loading = new QLabel(m_body);
    m_loading->setAlignment(Qt::AlignCenter);
    auto *spinner = new Spinner(28, m_loading);
    auto *spinnerLayout = new QVBoxLayout(m_loading);
    spinnerLayout->addWidget(spinner, 0, Qt::AlignCenter);

    m_list = new components::RowList(m_body);
    m_list->setObjectName(QStringLiteral("friendList"));
    m_list->setAutoFillBackground(true);
    m_list->setModel(m_model);
    auto delegate = std::make_unique<FriendRowDelegate>(this);
    m_list->setDelegate(std::move(delegate));
    // The list and the loading label share the same place in the layout. The list stays hidden
    // until rebuild() swaps the two on the first users snapshot.
    m_list->hide();
    connect(m_list, &components::RowList::rowClicked, this, &FriendsTab::onRowClicked);
    connect(m_list, &components::RowList::hoveredChanged, this, &FriendsTab::onHovered);

    auto *layout = new QVBoxLayout(m_body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(titleBar);
    layout->addLayout(searchBar);
    layout->addWidget(divider);
    layout->addWidget(m_loading, 1);
    layout->addWidget(m_list, 1);
    connect(AppTheme::notifier(), &AppTheme::changed, this, &FriendsTab::restyle);
    // The first styling needs the title, the filter, the search field with its icons, the divider
    // and the list, so it comes after all of them are made.
    restyle();
}

// The header's colours and the list's ground, again at every change of the look.
void FriendsTab::restyle()
{
    const Theme &t = AppTheme::current();
    m_title->setStyleSheet(QStringLiteral("color: %1;").arg(t.onSurface.name()));
    m_addGroup->setStyleSheet(
        QStringLiteral("QToolButton { border: none; color: %1; font-weight: 600; padding: 4px; }"
                       "QToolButton:hover { background: %2; border-radius: 8px; }")
            .arg(kBrand.name(), rowTint(t).name(QColor::HexArgb)));
    m_filter->setStyleSheet(
        QStringLiteral("QToolButton { border: 1px solid %1; border-radius: 10px; padding: 6px 10px;"
                       " color: %2; background: %3; }")
            .arg(t.outline.name(), t.onSurface.name(), t.field.name()));
    // The button's icon is painted in a theme colour, which a style sheet does not reach, so it is
    // drawn anew.
    refreshFilterButton();
    {
        QPixmap icon(QSize(18, 18) * devicePixelRatioF());
        icon.setDevicePixelRatio(devicePixelRatioF());
        icon.fill(Qt::transparent);
        QPainter p(&icon);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(t.mutedText, 1.8));
        p.drawEllipse(QRectF(2, 2, 10, 10));
        p.drawLine(QPointF(11, 11), QPointF(16, 16));
        m_searchIcon->setIcon(QIcon(icon));
    }
    m_clearSearch->setIcon(assetIcon(QStringLiteral("assets/icons/clear.svg"), t.mutedText, QSize(16, 16)));
    m_search->setStyleSheet(
        QStringLiteral("QLineEdit { background: %1; border: 1px solid %2; border-radius: 10px;"
                       " padding: 0 10px; color: %3; }")
            .arg(t.field.name(), t.outline.name(), t.onSurface.name()));
    m_divider->setStyleSheet(QStringLiteral("background: %1;").arg(t.divider.name()));
    // Each row paints its own ground. The palette colours what the rows leave free, such as the
    // space under the last one.
    QPalette surface = m_list->palette();
    surface.setColor(QPalette::Window, t.surface);
    surface.setColor(QPalette::Base, t.surface);
    m_list->setPalette(surface);
}

// The queries may answer in any order. Each stores its own result and calls rebuild(), which copes
// with the ones still missing. An error leaves the stored copy as it was, so a failing query does
// not empty a list already shown.
void FriendsTab::startQueries()
{
    m_usersRegistration = m_session.directory().listenUsers(
        [this](const data::UserDirectory::Users &users, const cloud::FirestoreError *error) {
            if (error)
                return; // what was shown stays
            m_users = users;
            rebuild();
        });
    m_groupsRegistration = m_session.favorites().listenGroups(
        m_me, [this](const QList<data::FriendGroup> &groups, const cloud::FirestoreError *error) {
            if (error)
                return;
            m_groups = groups;
            refreshFilterButton();
            rebuild();
        });
    m_indexRegistration = m_session.favorites().listenGroupMap(
        m_me, [this](const data::GroupMap &map, const cloud::FirestoreError *error) {
            if (error)
                return;
            m_groupMap = map;
            rebuild();
        });
    m_unreadRegistration
        = m_session.privateChats().listenUnreadCounts(m_me, [this](const QHash<QString, qint64> &counts) {
              // Unread counts affect neither the order nor the set of rows, so a repaint is
              // enough, and equal counts do not even cause that. The wider chat button follows by
              // itself, because partsOf() reads the count each time.
              if (counts == m_unread)
                  return;
              m_unread = counts;
              repaintRows();
          });
}

// Counts are kept by chat room, not by friend, so the room's id is derived from the two user ids
// first. A room without an entry counts as 0.
qint64 FriendsTab::unreadCountOf(const QString &friendId) const
{
    return m_unread.value(data::generateChatRoomId(m_me, friendId), 0);
}

// The one place where the listing and the rows are made, for a new snapshot, a search, a filter,
// an opened group or a presence that ran out. It works from the copies held by the tab, so it can
// be called at any time.
void FriendsTab::rebuild()
{
    if (!m_users)
        return; // the indicator until the users arrive
    m_loading->hide();
    m_list->show();
    // Without the index, grouped friends would stand under the ungrouped header for a moment, so
    // no rows are shown until both answers are there. Listing and model are emptied together,
    // since the rows hold indexes into the listing.
    if (!m_groups || !m_groupMap) {
        m_listing = {};
        m_model->setRows({});
        Q_EMIT listRebuilt();
        return;
    }
    friends::ListingInput input;
    input.users = *m_users;
    input.groups = *m_groups;
    input.groupMap = *m_groupMap;
    input.me = m_me;
    input.search = m_search->text().trimmed();
    input.selectedGroupId = m_open.selectedGroupId;
    // The time is taken once, so the listing and the search for the next expiry below judge
    // presence at the same instant.
    input.nowMs = QDateTime::currentMSecsSinceEpoch();
    m_listing = friends::buildListing(input);
    // A mobile presence that runs out moves its friend without a new snapshot: rebuild at the first one.
    std::optional<qint64> expiry;
    for (const auto &[id, fields] : input.users) {
        if (id == m_me)
            continue;
        // Keeps the earliest expiry of all the other users. The own document is skipped, as it is
        // not listed.
        if (const std::optional<qint64> at = nextPresenceExpiry(fields, input.nowMs);
            at && (!expiry || *at < *expiry))
            expiry = at;
    }
    if (expiry)
        m_presenceTimer.start(int(std::clamp<qint64>(*expiry - input.nowMs, 1, 24 * 3600 * 1000)));
    else
        m_presenceTimer.stop();
    // The listing has to be replaced before this call, because the new rows point into it by
    // index.
    m_model->setRows(friends::listRows(m_listing, m_open));
    if (m_drag && !rowOf(m_drag->key))
        stopFriendDrag(); // the dragged row went
    Q_EMIT listRebuilt();
}

// Draws the button for the chosen filter. The label alone does not tell whether all groups are
// shown, since a group may itself be named "전체"; its id is then found among the groups and it gets
// the persons icon, not the four squares.
void FriendsTab::refreshFilterButton()
{
    const QList<data::FriendGroup> groups = m_groups.value_or(QList<data::FriendGroup> {});
    const bool all = friends::filterLabel(m_open.selectedGroupId, groups) == QStringLiteral("전체")
        && (m_open.selectedGroupId == friends::kAllGroups
            || std::none_of(groups.cbegin(), groups.cend(),
                            [this](const data::FriendGroup &g) { return g.id == m_open.selectedGroupId; }));
    m_filter->setText(friends::filterLabel(m_open.selectedGroupId, groups));
    m_filter->setToolTip(friends::filterTooltip(m_open.selectedGroupId, groups));
    QPixmap icon(QSize(18, 18) * devicePixelRatioF());
    icon.setDevicePixelRatio(devicePixelRatioF());
    icon.fill(Qt::transparent);
    QPainter p(&icon);
    if (all) {
        p.setPen(Qt::NoPen);
        p.setBrush(AppTheme::current().onSurface);
        for (int x : { 2, 10 })
            for (int y : { 2, 10 })
                p.drawRoundedRect(QRectF(x, y, 6, 6), 1.5, 1.5);
    } else {
        drawPersons(p, QRect(0, 0, 18, 18), AppTheme::current().onSurface);
    }
    p.end();
    m_filter->setIcon(QIcon(icon));
    // The button appears with the first groups snapshot; before that there is nothing to choose
    // from.
    m_filter->setVisible(m_groups.has_value());
}

void FriendsTab::showFilterMenu()
{
    if (m_filterMenu)
        m_filterMenu->close();
    auto *menu = new friends::GroupFilterMenu(
        friends::GroupFilterMenu::entriesFor(m_groups.value_or(QList<data::FriendGroup> {})),
        m_open.selectedGroupId, this);
    connect(menu, &friends::GroupFilterMenu::chosen, this, &FriendsTab::setSelectedGroup);
    m_filterMenu = menu;
    menu->adjustSize();
    // A popup is a window of its own although the tab is its parent, so its place is given in
    // global coordinates: 4 pixels under the button.
    menu->move(m_filter->mapToGlobal(QPoint(0, m_filter->height() + 4)));
    menu->show();
}

void FriendsTab::setSelectedGroup(const QString &groupId)
{
    m_open.selectedGroupId = groupId;
    refreshFilterButton();
    rebuild();
}

void FriendsTab::setGroupOpen(const QString &groupId, bool open)
{
    // The open state is kept by group id outside the listing, so it outlasts each rebuild and
    // stays with its group when the order changes.
    m_open.groupOpen.insert(groupId, open);
    rebuild();
}

void FriendsTab::setGroupsOpen(bool open)
{
    m_open.groupsOpen = open;
    rebuild();
}

void FriendsTab::setUngroupedOpen(bool open)
{
    m_open.ungroupedOpen = open;
    rebuild();
}

// A linear search by key. The pointer leads into the model's list and holds until the next
// setRows().
const friends::ListRow *FriendsTab::rowOf(const QString &key) const
{
    for (const ListRow &row : m_model->rows()) {
        if (row.key == key)
            return &row;
    }
    return nullptr;
}

// Finds the row under a global position by asking the cells themselves, and gives the position
// inside the cell, the form partsOf() works in. Null means that no visible cell lies there, as
// below the last row.
const friends::ListRow *FriendsTab::rowAt(const QPoint &global, QPoint *local) const
{
    const QList<ListRow> &rows = m_model->rows();
    components::LazyRowList *area = m_list->rows();
    const int anchor = area->anchorIndex();
    // Looks only at rows near the one the list is anchored at: with the anchor at 50 in 1000 rows,
    // at 46 to 249. This keeps the cost of a mouse move independent of the number of friends.
    const int last = std::min(static_cast<int>(rows.size()), anchor + 200);
    for (int i = std::max(0, anchor - 4); i < last; ++i) {
        QWidget *cell = area->rowWidget(i);
        if (!cell || !cell->isVisible())
            continue;
        const QPoint at = cell->mapFromGlobal(global);
        if (!cell->rect().contains(at))
            continue;
        // A cell's row is the one whose key shows there.
        if (m_list->cellOf(rows.at(i).key) != cell)
            continue;
        if (local)
            *local = at;
        return &rows.at(i);
    }
    return nullptr;
}

// Gives the rectangles in coordinates of the cell. Parts a row does not have stay null, and a null
// QRect contains no point, so callers can test a part without looking at the row's kind.
friends::RowParts FriendsTab::partsOf(const friends::ListRow &row, int width) const
{
    friends::RowParts parts;
    switch (row.kind) {
    case Kind::AllGroupsHeader:
    case Kind::UngroupedHeader: {
        // Parts are laid from the right edge inwards. In a row 400 wide the arrow starts at 400 -
        // 14 - 24 = 362, and a note button of 144 at 362 - 8 - 144 = 210, 10 pixels from the top.
        parts.arrow = QRect(width - kInset - 24, 0, 24, kHeaderHeight);
        // The header of all groups keeps its button even when nobody would receive the note;
        // sendAllGroupsNote() then ends without opening anything.
        const bool note = row.kind == Kind::AllGroupsHeader || !m_listing.ungrouped.isEmpty();
        if (note)
            parts.note = QRect(parts.arrow.left() - 8 - noteButtonWidth(row.kind), (kHeaderHeight - 28) / 2,
                               noteButtonWidth(row.kind), 28);
        break;
    }
    case Kind::GroupTitle: {
        parts.handle = QRect(6, 0, 24, kHeaderHeight);
        parts.arrow = QRect(width - kInset - 24, 0, 24, kHeaderHeight);
        parts.more = QRect(parts.arrow.left() - 4 - 28, 0, 28, kHeaderHeight);
        const bool note = row.group >= 0 && row.group < m_listing.groups.size()
            && !m_listing.groups.at(row.group).members.isEmpty();
        if (note)
            parts.note = QRect(parts.more.left() - 6 - noteButtonWidth(row.kind), (kHeaderHeight - 28) / 2,
                               noteButtonWidth(row.kind), 28);
        break;
    }
    case Kind::Friend: {
        // The three buttons are placed from the right as well. With widths of 80, 62 and 62 in a
        // row of 400, the group button starts at 306, chat at 238 and note at 170. An unread badge
        // widens the chat button and so pushes the note button further left.
        const int h = 26, y = (kFriendHeight - h) / 2;
        const qint64 unread = row.friendIndex >= 0 && row.friendIndex < m_listing.listed.size()
            ? unreadCountOf(m_listing.listed.at(row.friendIndex).id)
            : 0;
        const bool inGroup = row.group >= 0;
        const int gw = actionWidth(inGroup ? QStringLiteral("그룹해제") : QStringLiteral("그룹추가"), 0);
        const int cw = actionWidth(QStringLiteral("대화"), int(unread));
        const int nw = actionWidth(QStringLiteral("쪽지"), 0);
        parts.groupAction = QRect(width - kInset - gw, y, gw, h);
        parts.chatAction = QRect(parts.groupAction.left() - 6 - cw, y, cw, h);
        parts.noteAction = QRect(parts.chatAction.left() - 6 - nw, y, nw, h);
        break;
    }
    case Kind::GroupHint:
        break;
    }
    return parts;
}

void FriendsTab::onRowClicked(const QModelIndex &index, const QPoint &pos)
{
    const QList<ListRow> &rows = m_model->rows();
    if (index.row() < 0 || index.row() >= rows.size())
        return;
    // The row is copied because opening or closing a section below rebuilds the model, which would
    // leave a reference into the old list.
    const ListRow row = rows.at(index.row());
    QWidget *cell = m_list->cellOf(row.key);
    // The width must be the one the cell was painted with, or the buttons would answer beside
    // where they are seen.
    const friends::RowParts parts = partsOf(row, cell ? cell->width() : m_list->width());
    switch (row.kind) {
    case Kind::AllGroupsHeader:
        if (parts.note.contains(pos))
            spawn(this, sendAllGroupsNote());
        else
            setGroupsOpen(!m_open.groupsOpen);
        return;
    case Kind::UngroupedHeader:
        if (parts.note.contains(pos))
            spawn(this, sendUngroupedNote());
        else
            setUngroupedOpen(!m_open.ungroupedOpen);
        return;
    case Kind::GroupTitle: {
        const data::FriendGroup group = m_listing.groups.at(row.group).group;
        // The note and "more" buttons are tried first and the rest of the title opens or closes
        // the group. The handle is left out, so a press on it that did not become a drag does not
        // toggle anything.
        if (parts.note.contains(pos))
            spawn(this, sendGroupNote(group.id));
        else if (parts.more.contains(pos))
            spawn(this, showGroupActionSheet(group.id, group.name));
        else if (!parts.handle.contains(pos))
            setGroupOpen(group.id, !m_open.groupOpen.value(group.id, false));
        return;
    }
    case Kind::GroupHint:
        return;
    case Kind::Friend:
        break;
    }
    const friends::Friend f = m_listing.listed.at(row.friendIndex);
    // The buttons answer only while they are the layer shown.
    if (m_hovered == row.key) {
        if (parts.noteAction.contains(pos)) {
            openNoteTo(f.id, f.shownName());
            return;
        }
        if (parts.chatAction.contains(pos)) {
            spawn(this, openChatWith(f.id, f.shownName()));
            return;
        }
        // The same button removes or adds, by the section the row stands in, just as paintFriend()
        // labels it.
        if (parts.groupAction.contains(pos)) {
            if (row.group >= 0)
                spawn(this, m_session.favorites().removeFriendFromGroups(m_me, f.id));
            else
                spawn(this, showGroupSelectPopup(f.id, f.shownName()));
            return;
        }
    }
    pushProfile(f.id);
}

void FriendsTab::pushProfile(const QString &friendId)
{
    if (PageStack *stack = PageStack::of(this))
        stack->push(new ProfilePage(m_session, friendId));
}

// Only friend rows count as hovered, as no other kind has buttons that fade in. The row left
// behind stays in m_reveal and fades out while the new one fades in. The timer is started even if
// nothing has to move; stepReveal() stops it after one tick.
void FriendsTab::onHovered(const QString &key)
{
    const ListRow *row = key.isEmpty() ? nullptr : rowOf(key);
    m_hovered = row && row->kind == Kind::Friend ? key : QString();
    if (!m_hovered.isEmpty() && !m_reveal.contains(m_hovered))
        m_reveal.insert(m_hovered, 0);
    if (!m_fadeTimer.isActive())
        m_fadeTimer.start();
}

void FriendsTab::stepReveal()
{
    // Each tick moves a value by the tick's share of the whole fade: with 16 ms ticks, a fade of
    // 160 ms would take ten steps of 0.1.
    const qreal step = qreal(m_fadeTimer.interval()) / kFadeMs;
    bool moving = false;
    for (auto it = m_reveal.begin(); it != m_reveal.end();) {
        const qreal target = it.key() == m_hovered ? 1 : 0;
        // std::min and std::max end on the target itself, so the comparison with != below is exact
        // and the fade does come to an end.
        const qreal value
            = target > it.value() ? std::min(target, it.value() + step) : std::max(target, it.value() - step);
        it.value() = value;
        moving = moving || value != target;
        if (QWidget *cell = m_list->cellOf(it.key()))
            cell->update();
        // Rows that have faded out are dropped, so the table holds just the hovered row and those
        // still on their way.
        if (value == 0 && target == 0)
            it = m_reveal.erase(it);
        else
            ++it;
    }
    if (!moving)
        m_fadeTimer.stop();
    Q_EMIT revealChanged();
}

// Asks for a repaint of the cells around the anchor, in the same range rowAt() searches. Geometry
// and order stay as they are; a change that alters them needs rebuild().
void FriendsTab::repaintRows()
{
    components::LazyRowList *area = m_list->rows();
    const int anchor = area->anchorIndex();
    for (int i = std::max(0, anchor - 4); i < anchor + 200 && i < m_model->rowCount(); ++i) {
        if (QWidget *cell = area->rowWidget(i))
            cell->update();
    }
}

QString FriendsTab::dropTargetGroup() const
{
    return m_dropGroup;
}

// ---- Notes and chats ----

void FriendsTab::openNoteTo(const QString &friendId, const QString &shownName)
{
    const QString me = m_session.uid();
    // Not awaited: the window's own failure is never seen here.
    spawn(this, [](NativeHost *native, QString myUid, QString uid, QString name) -> QCoro::Task<> {
        // The lambda takes its values as parameters because those are kept in the coroutine's
        // frame. Captures would live in the lambda object, a temporary that is gone by the time
        // the window answers.
        co_await native->openNoteWindow(myUid, uid, name);
    }(&m_session.native(), me, me + QStringLiteral("|||") + friendId, shownName));
}

// The ids come by value, since references could dangle once the coroutine is suspended.
QCoro::Task<> FriendsTab::openChatWith(QString friendId, QString shownName)
{
    const QString me = m_session.uid();
    if (me.isEmpty())
        co_return;
    QPointer<FriendsTab> self(this);
    // The session is held apart from this, so it can be used after an await without going through
    // a tab that may be gone.
    MainSession *session = &m_session;
    try {
        const QString roomId = co_await session->privateChats().getOrCreatePrivateChat(me, friendId);
        // self is tested first, and the user id is compared because the account may have changed
        // while the room was looked up; the room belongs to the former user.
        if (!self || session->uid() != me)
            co_return;
        co_await session->native().openChatRoomWindow(roomId, shownName, me);
    } catch (const std::exception &e) {
        qDebug() << "Private chat failed:" << e.what();
    }
}

// Hands the receivers to the note window about to open, then opens it; the failure's text, or empty when it
// opened or there was nothing left to open it for (the tab went, the account changed).
QCoro::Task<QString> FriendsTab::openNoteWindowFor(QString me, friends::NoteAudience audience)
{
    QPointer<FriendsTab> self(this);
    MainSession *session = &m_session;
    QString failure;
    try {
        // The receivers are handed over before the wait, so they are in place by the time the
        // window is asked to open.
        session->setPendingNoteReceivers(me, audience.ids, audience.names);
        const bool waited = co_await waitWhileAlive(self.data(), kNoteWaitMs);
        // An empty text also stands for a note that was given up, so callers report nothing in
        // that case.
        if (!waited || session->uid() != me)
            co_return QString();
        const friends::NoteWindowArgs args = friends::noteWindowArgs(me, audience);
        const channel::MethodResult result
            = co_await session->native().openNoteWindow(args.myUid, args.uid, args.nickname);
        // Failure comes in two ways, as a result with an error code or as an exception. A missing
        // code is given a text of its own, because an empty string would read as success to the
        // caller.
        if (!result.isSuccess())
            failure = result.errorCode().isEmpty() ? QStringLiteral("not answered") : result.errorCode();
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    co_return failure;
}

// The members are read anew and not taken from the listing, which holds only the friends that
// match the search. A note to a group thus reaches members the list is hiding at the moment.
QCoro::Task<> FriendsTab::sendGroupNote(QString groupId)
{
    QPointer<FriendsTab> self(this);
    MainSession *session = &m_session;
    const QString me = m_me;
    try {
        const QStringList ids = co_await session->favorites().members(me, groupId);
        if (!self)
            co_return;
        // Every read at once, then each answer in turn.
        std::vector<QCoro::Task<std::optional<data::UserProfile>>> reads;
        for (const QString &id : ids)
            reads.push_back(session->profiles().profile(id));
        // QCoro tasks start when they are called, so all reads are already running. Awaiting them
        // in the order of ids keeps each profile at the place of its id, whichever read ends
        // first. One that throws ends the whole note in the handler below.
        QList<std::optional<data::UserProfile>> profiles;
        for (auto &read : reads)
            profiles << co_await std::move(read);
        if (!self)
            co_return;
        // Members whose account is gone are left out.
        const friends::NoteAudience audience = friends::groupAudience(ids, profiles);
        if (audience.ids.isEmpty()) {
            FloatingNotice::showNotice(this, QStringLiteral("그룹에 유저가 없습니다"), kNoticeMs);
            co_return;
        }
        if (session->uid() != me)
            co_return;
        const QString failure = co_await openNoteWindowFor(me, audience);
        if (!failure.isEmpty())
            qDebug().noquote() << "Group note failed: " + failure;
    } catch (const std::exception &e) {
        qDebug() << "Group note failed:" << e.what();
    }
}

QCoro::Task<> FriendsTab::sendAllGroupsNote()
{
    // The receivers are taken from the listing before the first await, so they are the ones shown
    // at the click, with the search applied.
    const friends::NoteAudience audience = friends::allGroupsAudience(m_listing);
    if (audience.ids.isEmpty())
        co_return;
    const QString me = m_session.uid();
    // The tab was built for m_me; if another user is signed in by now, the listing is not theirs.
    if (me.isEmpty() || me != m_me)
        co_return;
    const QString failure = co_await openNoteWindowFor(me, audience);
    if (!failure.isEmpty())
        qDebug().noquote() << "All-groups note failed: " + failure;
}

QCoro::Task<> FriendsTab::sendUngroupedNote()
{
    const QString me = m_me;
    const friends::NoteAudience audience = friends::ungroupedAudience(m_listing, me);
    if (audience.ids.isEmpty())
        co_return;
    QPointer<FriendsTab> self(this);
    const QString failure = co_await openNoteWindowFor(me, audience);
    // The order matters: isVisible() belongs to this tab and may be called only after self has
    // shown that it still exists. A hidden tab gets no notice.
    if (failure.isEmpty() || !self || !isVisible())
        co_return;
    FloatingNotice::showNotice(this, QStringLiteral("쪽지 작성창을 열지 못했습니다. 다시 시도해 주세요."),
                               kNoticeMs);
    qDebug().noquote() << "Ungrouped note window failed: " + failure;
}

// ---- Groups ----

namespace {

// Built outside the coroutine: GCC 12 cannot hold an initializer list in a coroutine frame.
QList<friends::SheetAction> groupActions()
{
    // showGroupActionSheet() tells the actions apart by their position, 0 to rename and 1 to
    // delete, so a new entry in front would shift both.
    return { { QStringLiteral("그룹 수정"), false }, { QStringLiteral("그룹 삭제"), true } };
}

} // namespace

void FriendsTab::showCreateGroupDialog()
{
    if (!m_me.isEmpty())
        friends::CreateGroupDialog::openOver(this, m_session.favorites(), m_me);
}

QCoro::Task<> FriendsTab::showGroupActionSheet(QString groupId, QString name)
{
    QPointer<FriendsTab> self(this);
    const int chosen = co_await friends::chooseAction(this, name, QString(), groupActions());
    // The user can take any time to answer, and the tab may be gone by then. The same holds for
    // the question below, so self is tested after that one again.
    if (!self)
        co_return;
    if (chosen == 0) {
        friends::RenameGroupDialog::openOver(this, m_session.favorites(), m_me, groupId, name);
    } else if (chosen == 1) {
        const bool confirmed
            = co_await friends::confirm(this, QStringLiteral("그룹 삭제"), friends::deleteGroupMessage(name),
                                        QStringLiteral("삭제"), true);
        if (!self || !confirmed)
            co_return;
        spawn(this, m_session.favorites().deleteGroup(groupId, m_me));
    }
}

QCoro::Task<> FriendsTab::showGroupSelectPopup(QString friendId, QString nickname)
{
    QPointer<FriendsTab> self(this);
    const data::FavoriteFriendService *groups = &m_session.favorites();
    const QString me = m_me;
    // The choice comes back as a position, so it must be looked up in the very list the sheet was
    // made from. This copy does not change under an open sheet, while m_groups would with each
    // snapshot.
    const QList<data::FriendGroup> all = co_await groups->groups(me);
    if (!self)
        co_return;
    if (all.isEmpty()) {
        FloatingNotice::showNotice(this, QStringLiteral("먼저 그룹을 생성하세요"), kNoticeMs);
        co_return;
    }
    QList<friends::SheetAction> actions;
    for (const data::FriendGroup &g : all)
        actions << friends::SheetAction { g.name.isEmpty() ? QStringLiteral("그룹") : g.name, false };
    const int chosen = co_await friends::chooseAction(
        this, QStringLiteral("그룹 선택"), nickname + QStringLiteral(" 을(를) 추가할 그룹"), actions);
    // A negative answer or one past the end stands for no group, and nothing is written.
    if (!self || chosen < 0 || chosen >= all.size())
        co_return;
    // The label is passed as the group's name, so a group without one goes on as "그룹". The service
    // was fetched before the awaits and this is not used from here on.
    co_await groups->addFriendToGroup(me, friendId, all.at(chosen).id, actions.at(chosen).label);
}

// ---- Dragging ----

bool FriendsTab::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease
        && type != QEvent::KeyPress && type != QEvent::ToolTip && type != QEvent::ApplicationDeactivate
        && type != QEvent::Enter && type != QEvent::Leave)
        return false;
    if (watched == m_filter && (type == QEvent::Enter || type == QEvent::Leave || type == QEvent::ToolTip)) {
        // The filter's tooltip after its own delay; the style's later one is not shown.
        if (type == QEvent::Enter)
            armTooltip(m_filter, QStringLiteral("filter"), m_filter->toolTip(),
                       m_filter->mapToGlobal(QPoint(m_filter->width() / 2, m_filter->height())),
                       kFilterTipMs);
        else if (type == QEvent::Leave)
            cancelTooltip();
        return type == QEvent::ToolTip;
    }
    if (type == QEvent::Enter)
        return false;
    if (type == QEvent::Leave) {
        if (m_tipTarget.startsWith(QLatin1String("handle:")))
            cancelTooltip();
        return false;
    }
    if (type == QEvent::ApplicationDeactivate) {
        stopFriendDrag(); // the pointer is gone: a cancel
        return false;
    }
    if (type == QEvent::KeyPress) {
        // Escape is taken only while something is dragged, so otherwise it still reaches dialogs
        // and fields.
        if (m_drag && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
            stopFriendDrag();
            return true;
        }
        return false;
    }
    auto *widget = qobject_cast<QWidget *>(watched);
    const bool inList = widget && (widget == m_list || m_list->isAncestorOf(widget));
    if (type == QEvent::ToolTip) {
        if (!inList)
            return false;
        const QPoint global = static_cast<QHelpEvent *>(event)->globalPos();
        QPoint local;
        const ListRow *row = rowAt(global, &local);
        if (!row)
            return false;
        QWidget *cell = m_list->cellOf(row->key);
        const friends::RowParts parts = partsOf(*row, cell ? cell->width() : width());
        if (parts.note.contains(local))
            QToolTip::showText(global, noteButtonTooltip(row->kind), cell);
        else if (!parts.handle.contains(local))
            return false;
        return true; // a handle's tooltip comes after its own delay
    }
    auto *mouse = static_cast<QMouseEvent *>(event);
    const QPoint global = mouse->globalPosition().toPoint();
    if (type == QEvent::MouseButtonPress)
        cancelTooltip();
    if (type == QEvent::MouseMove && !m_drag && !(mouse->buttons() & Qt::LeftButton)) {
        // Hovering a group's drag handle arms its tooltip; leaving the handle drops it.
        QString target;
        QWidget *cell = nullptr;
        if (inList) {
            QPoint local;
            const ListRow *row = rowAt(global, &local);
            if (row && row->kind == Kind::GroupTitle) {
                cell = m_list->cellOf(row->key);
                if (partsOf(*row, cell ? cell->width() : width()).handle.contains(local))
                    target = QStringLiteral("handle:") + row->key;
            }
        }
        if (!target.isEmpty())
            armTooltip(cell, target, QStringLiteral("드래그해서 그룹 순서를 바꿀 수 있어요"), global,
                       kHandleTipMs);
        else if (m_tipTarget.startsWith(QLatin1String("handle:")))
            cancelTooltip();
    }
    if (type == QEvent::MouseButtonPress) {
        // A press is just noted and passed on, so that it can still become a click. A friend row
        // can be grabbed anywhere but on its visible buttons, a group only by its handle. The key
        // is stored and not the row, because a snapshot may replace the rows before the pointer
        // moves.
        m_press.reset();
        if (!inList || mouse->button() != Qt::LeftButton)
            return false;
        QPoint local;
        const ListRow *row = rowAt(global, &local);
        if (!row)
            return false;
        QWidget *cell = m_list->cellOf(row->key);
        const friends::RowParts parts = partsOf(*row, cell ? cell->width() : width());
        if (row->kind == Kind::Friend) {
            const bool onButton = m_hovered == row->key
                && (parts.noteAction.contains(local) || parts.chatAction.contains(local)
                    || parts.groupAction.contains(local));
            if (!onButton)
                m_press = Press { row->key, global, local, false };
        } else if (row->kind == Kind::GroupTitle && parts.handle.contains(local)) {
            m_press = Press { row->key, global, local, true };
        }
        return false;
    }
    if (type == QEvent::MouseMove) {
        if (m_drag) {
            moveDrag(global);
            return true;
        }
        // Small movements stay a click; the drag starts once the pointer is as far from the press
        // as the platform's drag distance.
        if (m_press && (mouse->buttons() & Qt::LeftButton)
            && (global - m_press->global).manhattanLength() >= QApplication::startDragDistance()) {
            const Press press = *m_press;
            m_press.reset();
            startDrag(press);
            // The move that starts the drag is also its first step, so the image and the target
            // are right from the beginning.
            moveDrag(global);
            return true;
        }
        return false;
    }
    // Release: wherever it happens, the drag ends.
    m_press.reset();
    if (m_drag) {
        // The release is consumed, so the list does not get it after a drag.
        spawn(this, drop(global));
        return true;
    }
    return false;
}

void FriendsTab::armTooltip(QWidget *widget, const QString &target, const QString &text, const QPoint &global,
                            int ms)
{
    // The place is updated at every call, even when the wait goes on, so the tip appears where the
    // pointer is at the end and not where it entered.
    m_tipAt = global;
    if (m_tipTarget == target && (m_tipTimer.isActive() || QToolTip::isVisible()))
        return; // still over the same thing: the wait goes on
    if (QToolTip::isVisible() && !m_tipTarget.isEmpty())
        QToolTip::hideText();
    m_tipTarget = target;
    m_tipText = text;
    m_tipWidget = widget;
    m_tipTimer.start(ms);
}

void FriendsTab::cancelTooltip()
{
    m_tipTimer.stop();
    // The text is compared so that only a tip armed here is hidden; one shown for a note button
    // stays.
    if (!m_tipTarget.isEmpty() && QToolTip::isVisible() && QToolTip::text() == m_tipText)
        QToolTip::hideText();
    m_tipTarget.clear();
}

void FriendsTab::hideEvent(QHideEvent *event)
{
    cancelTooltip();
    // A hidden tab can neither show the image nor offer a target, so a drag does not outlast it.
    stopFriendDrag();
    QWidget::hideEvent(event);
}

void FriendsTab::startDrag(const Press &press)
{
    stopFriendDrag();
    // The row may have left the list between the press and the first real move; then there is no
    // drag.
    const ListRow *row = rowOf(press.key);
    if (!row)
        return;
    Drag drag;
    drag.group = press.onHandle;
    drag.key = press.key;
    drag.offset = press.local;
    drag.pointer = press.global;
    if (drag.group)
        drag.groupIndex = row->group;
    else
        drag.friendId = m_listing.listed.at(row->friendIndex).id;

    // The row is no longer hovered: its image and its place show the name, not the buttons.
    m_reveal.remove(row->key);
    m_hovered.clear();
    // The dragged image: the row as it shows, a friend's at a fixed width of 320, on a clear surface.
    QWidget *cell = m_list->cellOf(row->key);
    const int w = drag.group ? (cell ? cell->width() : m_list->width()) : 320;
    const int h = row->kind == Kind::Friend ? kFriendHeight : kHeaderHeight;
    QPixmap image(QSize(w, h) * devicePixelRatioF());
    image.setDevicePixelRatio(devicePixelRatioF());
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setOpacity(0.92);
        // Calls paint() and not paintRow(), which leaves the insertion line out of the image. The
        // cast holds because buildHeader() gave the list this kind of delegate.
        static_cast<const FriendRowDelegate *>(m_list->delegate())->paint(p, QRect(0, 0, w, h), *row, false);
    }
    if (!drag.group)
        drag.offset.setX(std::min(drag.offset.x(), w - 10));
    // The drag is set only now, after the image was painted, so the image was drawn while none was
    // under way.
    m_drag = drag;
    auto *label = new QLabel(this);
    label->setObjectName(QStringLiteral("dragImage"));
    // The image lies under the pointer all the time; letting mouse events through leaves them to
    // the widgets beneath.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->setPixmap(image);
    label->resize(w, h);
    label->show();
    label->raise();
    m_dragImage = label;
    // From now on every pointer event of the window reaches the drag.
    m_pointerRoute = true;
    m_dragTimer.start();
    m_list->update();
    repaintRows();
}

// Also called by scrollDragStep() and drop() with no mouse move behind it. Rows are repainted only
// when the target changes, not at each pixel.
void FriendsTab::moveDrag(const QPoint &global)
{
    if (!m_drag)
        return;
    m_drag->pointer = global;
    if (m_dragImage)
        m_dragImage->move(mapFromGlobal(global) - m_drag->offset);
    if (m_drag->group) {
        const int to = reorderIndexAt(global);
        if (to != m_reorderTo) {
            m_reorderTo = to;
            repaintRows(); // the insertion line follows
        }
        return;
    }
    QString target;
    if (const ListRow *row = rowAt(global)) {
        // A friend can be dropped on a group's title, hint or members. The headers and the
        // ungrouped rows leave the target empty, which drop() takes as no change.
        const bool member = row->kind == Kind::GroupHint || (row->kind == Kind::Friend && row->group >= 0);
        if ((row->kind == Kind::GroupTitle || member) && row->group >= 0
            && row->group < m_listing.groups.size())
            target = m_listing.groups.at(row->group).group.id;
    }
    if (target != m_dropGroup) {
        m_dropGroup = target;
        repaintRows();
    }
}

// Gives the slot for a dragged group in the order as it stands, from 0 to the number of groups.
// Outside the rows, a pointer above the list means the first slot and anything else the last.
int FriendsTab::reorderIndexAt(const QPoint &global) const
{
    const int count = static_cast<int>(m_listing.groups.size());
    QPoint local;
    const ListRow *row = rowAt(global, &local);
    if (!row)
        return m_list->mapFromGlobal(global).y() < 0 ? 0 : count;
    switch (row->kind) {
    case Kind::AllGroupsHeader:
        return 0;
    case Kind::GroupTitle:
        // A title is split at half its 48 pixels: at y = 23 the group goes before it, at 24 after
        // it. Hints and members count as after their group, however high in the block they are.
        return local.y() < kHeaderHeight / 2 ? row->group : row->group + 1;
    case Kind::GroupHint:
        return row->group + 1;
    case Kind::Friend:
        return row->group >= 0 ? row->group + 1 : count;
    case Kind::UngroupedHeader:
        return count;
    }
    return -1;
}

// Needs a drag under way, which eventFilter() has tested. Nothing is moved in the listing here:
// the change is written, and the live queries bring it back through rebuild().
QCoro::Task<> FriendsTab::drop(QPoint global)
{
    // Brings the target up to the point of release, which may differ from the last move.
    moveDrag(global);
    // Drag and targets are copied before stopFriendDrag() clears them. It is called ahead of the
    // writes so that the image vanishes at once and not when the service answers.
    const Drag drag = *m_drag;
    const QString target = m_dropGroup;
    const int to = m_reorderTo;
    stopFriendDrag();
    const data::FavoriteFriendService *groups = &m_session.favorites();
    const QString me = m_me;
    if (!drag.group) {
        if (target.isEmpty())
            co_return; // dropped outside every group: nothing changes
        QString name;
        for (const friends::GroupBlock &b : std::as_const(m_listing.groups)) {
            if (b.group.id == target)
                name = b.group.name;
        }
        Q_EMIT friendDropped(drag.friendId, target);
        co_await groups->moveFriendToGroup(drag.friendId, me, target, name);
        co_return;
    }
    if (to < 0 || !m_groups)
        co_return;
    // The ids are sent in the order before the move, the one to which both the dragged index and
    // the slot refer. The slot can equal the number of groups, which means the end.
    QStringList ids;
    for (const data::FriendGroup &g : std::as_const(*m_groups))
        ids << g.id;
    Q_EMIT groupsReordered(drag.groupIndex, to);
    co_await groups->reorderGroups(me, ids, drag.groupIndex, to);
}

// The common end of a drag: after a drop, at Escape, when the application loses the focus, when
// the tab hides or goes, and when the dragged row leaves the list. Calling it without a drag
// changes nothing on screen.
void FriendsTab::stopFriendDrag()
{
    m_dragTimer.stop();
    // Remembered before the reset, because the repaint has to come last: painted earlier, the rows
    // would still show the tint, the line and the faded row.
    const bool had = m_drag.has_value();
    m_drag.reset();
    m_dropGroup.clear();
    m_reorderTo = -1;
    if (m_dragImage)
        delete m_dragImage.data();
    m_pointerRoute = false;
    if (had && m_list)
        repaintRows();
}

// Runs at each tick of the drag timer, so the list keeps scrolling while the pointer rests near an
// edge and sends no events.
void FriendsTab::scrollDragStep()
{
    if (!m_drag || !isVisible())
        return;
    components::LazyRowList *area = m_list->rows();
    QWidget *box = area->viewport();
    if (box->width() <= 0 || box->height() <= 0)
        return;
    const double step
        = friends::dragScrollStep(QPointF(box->mapFromGlobal(m_drag->pointer)), QSizeF(box->size()));
    if (step == 0)
        return;
    QScrollBar *bar = area->verticalScrollBar();
    const int now = bar->value();
    // Steps under half a pixel round to 0 and scroll nothing. Near the end the step is cut: at 995
    // of 1000 a step of 10 moves by 5.
    const int target = std::clamp(now + int(std::lround(step)), bar->minimum(), bar->maximum());
    if (target == now)
        return;
    area->scrollBy(target - now);
    // The rows have moved under a pointer that did not, so the target is worked out again from the
    // last known position.
    moveDrag(m_drag->pointer);
}

} // namespace quillmere::app
