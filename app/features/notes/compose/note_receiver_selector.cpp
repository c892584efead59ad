/*
 * Shows an overlay in which the user picks the receivers of a note from a friends list that
 * arrives page by page. The owner calls open(), then hands in pages with appendPage(), and nearEnd
 * asks for the next one. Changes to the friends, the folding or the loading state go through
 * refresh(), which groups the friends into blocks, flattens those into rows and sizes the panel.
 * Blocks and rows hold indices into m_friends, so they must be rebuilt whenever that list changes.
 * The selection is a separate list of uids in the order of picking; changing it only repaints the
 * rows and updates the count.
 */
#include "app/features/notes/compose/note_receiver_selector.h"

#include "app/components/asset_image.h"
#include "app/components/lazy_row_list.h"
#include "app/components/picture_cache.h"
#include "app/components/row_list.h"
#include "app/components/spinner.h"
#include "app/components/theme.h"
#include "app/services/hub/hub_keys.h"

#include <QAbstractListModel>
#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace quillmere::app::notes {

namespace {

const QString &kUid = hub::keys::uid;
const QString &kNickname = hub::keys::nickname;
const QString &kProfileImageUrl = hub::keys::profileImageUrl;
const QString &kGroupId = hub::keys::groupId;
const QString &kGroupName = hub::keys::groupName;
// Stands in for a missing group id; groupFriends turns it into the title shown for friends without
// a group.
const QString kUngroupedId = QStringLiteral("ungrouped");

constexpr int kPanelWidth = 520;
constexpr qreal kPanelMaxHeight = 0.85; // of the window's height
constexpr int kNearEnd = 120; // pixels before the list's end that ask for the next page
constexpr int kHeaderHeight = 44;
constexpr int kFriendHeight = 52;
constexpr int kFooterHeight = 40;
constexpr int kAvatar = 32;
constexpr int kCheck = 22;
constexpr int kSmallCheck = 16;
constexpr int kInset = 12;
constexpr int kBodyMinHeight = 200;

// A missing key and a null both come out as an empty string, so callers need to test only for
// empty.
QString textOf(const QVariant &value)
{
    return value.isNull() ? QString() : value.toString();
}

// The round check mark: filled in the accent colour with a white tick when selected, a ring otherwise.
void paintCircleCheck(QPainter &p, const QRectF &r, bool selected)
{
    const Theme &t = AppTheme::current();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    if (selected) {
        p.setPen(Qt::NoPen);
        p.setBrush(t.brand);
        p.drawEllipse(r);
        QPainterPath tick;
        // The tick's points are fractions of the box, so one shape serves both the 22 and the 16
        // pixel mark. In the larger one x runs from 6.16 over 9.68 to 16.06.
        tick.moveTo(r.left() + r.width() * 0.28, r.top() + r.height() * 0.52);
        tick.lineTo(r.left() + r.width() * 0.44, r.top() + r.height() * 0.68);
        tick.lineTo(r.left() + r.width() * 0.73, r.top() + r.height() * 0.36);
        // The stroke grows with the mark but keeps a minimum: 22 / 11 gives 2, while 16 / 11 is
        // about 1.45 and is raised to 1.6.
        p.setPen(QPen(Qt::white, std::max(1.6, r.width() / 11), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(tick);
    } else {
        p.setPen(QPen(t.mutedText, 1.5));
        p.setBrush(Qt::NoBrush);
        // Half of the 1.5 pen falls outside the path, so the ring is drawn 0.75 further in to stay
        // within `r`.
        p.drawEllipse(r.adjusted(0.75, 0.75, -0.75, -0.75));
    }
    p.restore();
}

void paintChevron(QPainter &p, const QPointF &centre, bool up, const QColor &colour)
{
    QPainterPath path;
    // The sign of d turns the shape over. With 3.5 the middle point lies below the two ends and
    // the chevron points down; with -3.5 it lies above them and points up.
    const qreal d = up ? -3.5 : 3.5;
    path.moveTo(centre.x() - 6, centre.y() - d);
    path.lineTo(centre.x(), centre.y() + d);
    path.lineTo(centre.x() + 6, centre.y() - d);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
    p.restore();
}

// Both the painting and headerToggleRect take the text from here, so the clickable width fits the
// words on screen.
QString toggleText(bool allSelected)
{
    return allSelected ? QStringLiteral("전체 해제") : QStringLiteral("전체 선택");
}

} // namespace

// ---- reading the pages ----

std::optional<SelectorFriend> SelectorFriend::fromMap(const QVariantMap &map)
{
    SelectorFriend f;
    f.uid = textOf(map.value(kUid)).trimmed();
    // Selection, duplicate checks and row keys all go by uid, so a record without one is refused.
    if (f.uid.isEmpty())
        return std::nullopt;
    const QString nickname = textOf(map.value(kNickname)).trimmed();
    // Remembers whether the name is real, because the placeholder set next is meant for this list
    // only: receiversFromSelection uses a different one.
    f.hasNickname = !nickname.isEmpty();
    f.nickname = f.hasNickname ? nickname : QStringLiteral("익명");
    f.profileImageUrl = textOf(map.value(kProfileImageUrl)).trimmed();
    f.groupId = textOf(map.value(kGroupId)).trimmed();
    if (f.groupId.isEmpty())
        f.groupId = kUngroupedId;
    // Only a missing or null name gets the placeholder. An empty name stays empty, and unlike the
    // other fields the name is not trimmed.
    f.groupName = map.contains(kGroupName) && !map.value(kGroupName).isNull() ? textOf(map.value(kGroupName))
                                                                              : QStringLiteral("그룹");
    return f;
}

bool isFriendsFrame(const QString &type)
{
    // The hub's name, and the two older ones other clients of the hub may still send.
    return type == hub::frames::friendsList || type == QLatin1String("friendsList")
        || type == QLatin1String("friends");
}

FriendsPage friendsPageFrom(const QVariantMap &frame)
{
    FriendsPage page;
    const QVariant list = frame.value(hub::keys::friends);
    // Anything but a list gives a page without friends, and entries that are not maps are skipped
    // one by one, so one bad entry does not cost the rest of the page.
    if (list.typeId() == QMetaType::QVariantList || list.typeId() == QMetaType::QStringList) {
        for (const QVariant &entry : list.toList()) {
            if (entry.typeId() != QMetaType::QVariantMap)
                continue;
            if (std::optional<SelectorFriend> f = SelectorFriend::fromMap(entry.toMap()))
                page.friends.append(*f);
        }
    }
    const QVariant cursor = frame.value(hub::keys::lastDocId);
    // Without a cursor lastDocId stays unset, which differs from a cursor that is an empty string.
    if (cursor.isValid() && !cursor.isNull())
        page.lastDocId = cursor.toString();
    const QVariant more = frame.value(hub::keys::hasMore);
    // Only a real boolean true counts as more; a number 1 or the text "true" ends the paging.
    page.hasMore = more.typeId() == QMetaType::Bool && more.toBool();
    return page;
}

// Blocks appear in the order their titles are first met, and members are indices into `friends`.
// Blocks go by title, not by group id, so two groups of the same name merge: u1 in group A, u2
// without a group, then u1 and u3 in another group named A give A with indices 0 and 3, and the
// ungrouped block with index 1.
QList<FriendBlock> groupFriends(const QList<SelectorFriend> &friends)
{
    QList<FriendBlock> blocks;
    QHash<QString, int> byTitle;
    QList<QSet<QString>> uids;
    for (int i = 0; i < friends.size(); ++i) {
        const SelectorFriend &f = friends.at(i);
        const QString title = f.groupId == kUngroupedId ? kUngroupedTitle : f.groupName;
        auto it = byTitle.constFind(title);
        if (it == byTitle.cend()) {
            // The stored number indexes both `blocks` and `uids`, which therefore have to grow
            // together. An index stays right when an append moves the list's storage; a pointer
            // would not.
            it = byTitle.insert(title, int(blocks.size()));
            blocks.append(FriendBlock { title, {} });
            uids.append(QSet<QString> {});
        }
        // The sets are kept per block, so a user is listed once within a block but can still
        // appear in several blocks.
        if (uids[*it].contains(f.uid))
            continue;
        uids[*it].insert(f.uid);
        blocks[*it].members.append(i);
    }
    return blocks;
}

// Keeps the order of the selection and drops empty uids, the user's own and repeats. A selected
// uid that no loaded page contains is kept, under the fallback name.
QList<NoteReceiver> receiversFromSelection(const QStringList &selection, const QList<SelectorFriend> &friends,
                                           const QString &ownUid)
{
    QList<NoteReceiver> out;
    QSet<QString> taken;
    for (const QString &uid : selection) {
        if (uid.isEmpty() || uid == ownUid || taken.contains(uid))
            continue;
        taken.insert(uid);
        QString name = QStringLiteral("알 수 없음");
        const auto it = std::find_if(friends.begin(), friends.end(),
                                     [&uid](const SelectorFriend &f) { return f.uid == uid; });
        // Only the first entry with this uid is looked at; if it has no nickname the fallback
        // stays, even if a later entry has one.
        if (it != friends.end() && it->hasNickname)
            name = it->nickname;
        // The last member is nameIsUid: the name given here is a nickname or the fallback, not the
        // uid.
        out.append({ uid, name, false });
    }
    return out;
}

// ---- the list's rows ----

// The rows as shown: each block's header, the block's users while it is open, and the closing line once
// no more pages come.
class SelectorRows : public QAbstractListModel {
public:
    enum class Kind { Header, Friend, Footer };
    // `block` and `friendIndex` point into the owner's lists and are -1 where the kind has none: a
    // header has no friend, the footer has neither. Check the kind before using them.
    struct Row {
        Kind kind = Kind::Header;
        int block = -1;
        int friendIndex = -1;
        QString key;
    };

    explicit SelectorRows(NoteReceiverSelector *owner)
        : QAbstractListModel(owner)
        , m_owner(owner)
    {
    }

    int rowCount(const QModelIndex &parent = {}) const override
    {
        return parent.isValid() ? 0 : int(m_rows.size());
    }
    QVariant data(const QModelIndex &index, int role) const override
    {
        const Row *row = rowAt(index.row());
        if (!row)
            return {};
        if (role == components::RowList::KeyRole)
            return row->key;
        if (role == Qt::DisplayRole) {
            if (row->kind == Kind::Friend)
                return m_owner->friends().at(row->friendIndex).nickname;
            if (row->kind == Kind::Header)
                return m_owner->blocks().at(row->block).title;
            return QStringLiteral("마지막 사용자입니다");
        }
        return {};
    }

    // Has to follow every change of the owner's blocks, since old rows would index into the new
    // lists. The keys are built from title and uid, not from the row number, so a row keeps its
    // key when others are added or folded away.
    void rebuild(bool footer)
    {
        beginResetModel();
        m_rows.clear();
        const QList<FriendBlock> &blocks = m_owner->blocks();
        for (int b = 0; b < blocks.size(); ++b) {
            const FriendBlock &block = blocks.at(b);
            m_rows.append({ Kind::Header, b, -1, NoteReceiverSelector::headerKey(block.title) });
            // A closed block leaves only its header: three members make four rows when open and
            // one when closed.
            if (!m_owner->isExpanded(block.title))
                continue;
            for (int i : block.members)
                m_rows.append({ Kind::Friend, b, i,
                                NoteReceiverSelector::friendKey(block.title, m_owner->friends().at(i).uid) });
        }
        if (footer)
            m_rows.append({ Kind::Footer, -1, -1, NoteReceiverSelector::footerKey() });
        endResetModel();
    }
    // Every row paints again (the selection changed, a picture arrived).
    void touchAll()
    {
        // With no rows the last index would be -1, so there is nothing valid to report.
        if (!m_rows.isEmpty())
            Q_EMIT dataChanged(index(0), index(int(m_rows.size()) - 1));
    }
    // The pointer leads into m_rows and is valid only until the next rebuild; null stands for an
    // index out of range.
    const Row *rowAt(int i) const { return i >= 0 && i < m_rows.size() ? &m_rows.at(i) : nullptr; }
    // The delegate's row heights and totalHeight() both come from here, so the panel is sized for
    // the rows as they are laid out.
    static int heightOf(Kind kind)
    {
        switch (kind) {
        case Kind::Header:
            return kHeaderHeight;
        case Kind::Friend:
            return kFriendHeight;
        case Kind::Footer:
            return kFooterHeight;
        }
        return kFriendHeight;
    }
    // Two open blocks with five friends in all and the footer make 2 * 44 + 5 * 52 + 40 = 388
    // pixels.
    int totalHeight() const
    {
        int total = 0;
        for (const Row &row : m_rows)
            total += heightOf(row.kind);
        return total;
    }

private:
    const NoteReceiverSelector *m_owner;
    QList<Row> m_rows;
};

namespace {

// Keeps no copy of the selection, folding or names: each paint reads them from the selector, which
// is why touchAll() is enough after the selection changes.
class SelectorDelegate : public components::RowDelegate {
public:
    SelectorDelegate(NoteReceiverSelector *owner, const SelectorRows *rows)
        : m_owner(owner)
        , m_rows(rows)
    {
    }

    int rowHeight(const QModelIndex &index, int) const override
    {
        const SelectorRows::Row *row = m_rows->rowAt(index.row());
        return row ? SelectorRows::heightOf(row->kind) : 0;
    }

    void paintRow(QPainter &p, const QRect &rect, const QModelIndex &index,
                  const components::RowState &state) const override
    {
        const Theme &t = AppTheme::current();
        p.fillRect(rect, t.card);
        const SelectorRows::Row *row = m_rows->rowAt(index.row());
        if (!row)
            return;
        switch (row->kind) {
        case SelectorRows::Kind::Header:
            paintHeader(p, rect, m_owner->blocks().at(row->block), state.hovered);
            break;
        case SelectorRows::Kind::Friend:
            paintFriend(p, rect, m_owner->friends().at(row->friendIndex), state.hovered);
            break;
        case SelectorRows::Kind::Footer:
            p.setPen(t.mutedText);
            p.setFont(AppTheme::font(t.small - 1));
            p.drawText(rect, Qt::AlignCenter, QStringLiteral("마지막 사용자입니다"));
            break;
        }
    }

private:
    void paintHeader(QPainter &p, const QRect &rect, const FriendBlock &block, bool hovered) const
    {
        const Theme &t = AppTheme::current();
        const bool allSelected = m_owner->isGroupAllSelected(block.title);
        const bool expanded = m_owner->isExpanded(block.title);
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(t.rowHover);
        const QRectF box = QRectF(rect).adjusted(2, 4, -2, -2);
        p.drawRoundedRect(box, 10, 10);
        // The same fill goes on a second time; with a translucent hover colour the two layers add
        // up and the header stands out.
        if (hovered)
            p.drawRoundedRect(box, 10, 10);
        p.restore();

        // The click handler computes this rectangle with the same function, so the painted toggle
        // and its clickable area match. Both sides must pass the same allSelected, because the
        // label's width depends on it.
        const QRect toggle = NoteReceiverSelector::headerToggleRect(rect, allSelected);
        const QRect chevron = NoteReceiverSelector::headerChevronRect(rect);
        const QFont titleFont = AppTheme::font(t.body, QFont::Bold);
        p.setFont(titleFont);
        p.setPen(t.onSurface);
        // The text starts 16 pixels in and is 24 narrower than the distance to the toggle, which
        // leaves a gap of 8 pixels before it.
        const QRect text(rect.left() + kInset + 4, rect.top() + 2,
                         std::max(0, toggle.left() - rect.left() - 24), rect.height());
        // The number counts the members loaded so far, without repeats, and grows as pages arrive.
        const QString title = block.title + QStringLiteral(" (%1)").arg(block.members.size());
        p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                   QFontMetrics(titleFont).elidedText(title, Qt::ElideRight, text.width()));

        const QRectF mark(toggle.left() + 6, toggle.center().y() - kSmallCheck / 2.0 + 2, kSmallCheck,
                          kSmallCheck);
        paintCircleCheck(p, mark, allSelected);
        p.setFont(AppTheme::font(t.small - 1, QFont::DemiBold));
        p.setPen(allSelected ? t.brand : t.mutedText);
        p.drawText(QRect(int(mark.right()) + 5, toggle.top() + 2, toggle.right() - int(mark.right()) - 5,
                         toggle.height()),
                   Qt::AlignVCenter | Qt::AlignLeft, toggleText(allSelected));
        paintChevron(p, QPointF(chevron.center()) + QPointF(0.5, 1.5), expanded, t.mutedText);
    }

    void paintFriend(QPainter &p, const QRect &rect, const SelectorFriend &f, bool hovered) const
    {
        const Theme &t = AppTheme::current();
        // Asked by uid, so a user listed in two blocks is marked in both.
        const bool selected = m_owner->isSelected(f.uid);
        const QRectF box = QRectF(rect).adjusted(2, 2, -2, -2);
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        if (selected || hovered) {
            // Selection wins over hover when both apply.
            p.setBrush(selected ? t.rowSelected : t.rowHover);
            p.drawRoundedRect(box, 10, 10);
        }
        // The picture, cut round, or a person on a grey circle.
        const QRectF avatar(rect.left() + kInset + 4, rect.center().y() - kAvatar / 2.0 + 1, kAvatar,
                            kAvatar);
        // The picture is looked up at each paint; once the cache reports it settled, the rows
        // paint again and pick it up.
        components::paintRoundPicture(p, avatar, m_owner->pictures()->picture(f.profileImageUrl),
                                      t.dark ? t.outline : t.container, t.mutedText);
        p.restore();

        const QRectF check(rect.right() - kInset - 4 - kCheck, rect.center().y() - kCheck / 2.0 + 1, kCheck,
                           kCheck);
        paintCircleCheck(p, check, selected);
        const QFont font = AppTheme::font(t.body, selected ? QFont::DemiBold : QFont::Normal);
        p.setFont(font);
        p.setPen(t.onSurface);
        const int left = int(avatar.right()) + 12;
        // The name gets the space between avatar and check mark with 12 pixels free on both sides,
        // and never a negative width in a narrow panel.
        const QRect text(left, rect.top() + 1, std::max(0, int(check.left()) - 12 - left), rect.height());
        p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                   QFontMetrics(font).elidedText(f.nickname, Qt::ElideRight, text.width()));
    }

    NoteReceiverSelector *m_owner;
    const SelectorRows *m_rows;
};

} // namespace

// ---- the selector ----

NoteReceiverSelector::NoteReceiverSelector(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("NoteReceiverSelector"));
    // A child hidden explicitly stays hidden when its parent is shown; only open() brings it up.
    hide();
    m_pictures = new components::PictureCache(this, kAvatar * 2);
    // m_rows is created on the next line; the lambda reads the member when it runs, not when it is
    // connected.
    connect(m_pictures, &components::PictureCache::settled, this, [this] { m_rows->touchAll(); });
    m_rows = new SelectorRows(this);

    m_panel = new QFrame(this);
    m_panel->setObjectName(QStringLiteral("NoteSelectorPanel"));
    auto *column = new QVBoxLayout(m_panel);
    column->setContentsMargins(20, 18, 20, 16);
    column->setSpacing(12);

    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    m_titleIcon = new QLabel;
    m_titleIcon->setFixedSize(22, 22);
    m_title = new QLabel(QStringLiteral("쪽지 보낼 대상 선택"));
    m_title->setObjectName(QStringLiteral("NoteSelectorTitle"));
    titleRow->addWidget(m_titleIcon);
    titleRow->addWidget(m_title, 1);
    column->addLayout(titleRow);

    m_separator = new QFrame;
    m_separator->setObjectName(QStringLiteral("NoteSelectorSeparator"));
    m_separator->setFixedHeight(1);
    column->addWidget(m_separator);

    m_body = new QStackedWidget;
    m_body->setObjectName(QStringLiteral("NoteSelectorBody"));
    m_spinnerPage = new QWidget;
    m_spinnerPage->setObjectName(QStringLiteral("NoteSelectorLoading"));
    {
        auto *box = new QVBoxLayout(m_spinnerPage);
        m_spinner = new Spinner(28);
        box->addStretch();
        box->addWidget(m_spinner, 0, Qt::AlignCenter);
        box->addStretch();
    }
    m_empty = new QLabel(QStringLiteral("친구가 없습니다"));
    m_empty->setObjectName(QStringLiteral("NoteSelectorEmpty"));
    m_empty->setAlignment(Qt::AlignCenter);
    m_list = new components::RowList;
    m_list->setObjectName(QStringLiteral("NoteSelectorList"));
    m_list->setDelegate(std::make_unique<SelectorDelegate>(this, m_rows));
    m_list->setModel(m_rows);
    m_list->rows()->setEstimatedRowHeight(kFriendHeight);
    m_list->rows()->viewport()->setCursor(Qt::PointingHandCursor);
    m_body->addWidget(m_spinnerPage);
    m_body->addWidget(m_empty);
    m_body->addWidget(m_list);
    column->addWidget(m_body, 1);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    m_confirm = new QPushButton;
    m_confirm->setObjectName(QStringLiteral("NoteSelectorConfirm"));
    m_close = new QPushButton(QStringLiteral("닫기"));
    m_close->setObjectName(QStringLiteral("NoteSelectorClose"));
    for (QPushButton *b : { m_confirm, m_close }) {
        b->setCursor(Qt::PointingHandCursor);
        // placePanel() reads this minimum height back as the height of the button row.
        b->setMinimumHeight(42);
    }
    buttons->addWidget(m_confirm, 2);
    buttons->addWidget(m_close, 1);
    column->addLayout(buttons);

    // The editor behind keeps the keyboard: nothing of the panel takes the focus.
    for (QWidget *w : findChildren<QWidget *>())
        w->setFocusPolicy(Qt::NoFocus);
    // findChildren() leaves out the object it is called on, so the selector needs its own call.
    setFocusPolicy(Qt::NoFocus);

    connect(m_confirm, &QPushButton::clicked, this, [this] { Q_EMIT confirmRequested(m_selection); });
    connect(m_close, &QPushButton::clicked, this, &NoteReceiverSelector::closeRequested);
    connect(m_list, &components::RowList::rowClicked, this,
            [this](const QModelIndex &index, const QPoint &pos) {
                const SelectorRows::Row *row = m_rows->rowAt(index.row());
                if (!row)
                    return;
                if (row->kind == SelectorRows::Kind::Friend) {
                    toggleFriend(m_friends.at(row->friendIndex).uid);
                } else if (row->kind == SelectorRows::Kind::Header) {
                    // This has to be a copy: toggleExpanded() ends in refresh(), which replaces
                    // m_blocks while the title is still in use.
                    const QString title = m_blocks.at(row->block).title;
                    // The list may have no cell for the row; the hit test then uses a header-sized
                    // rectangle as wide as the list.
                    const QWidget *cell = m_list->cellOf(row->key);
                    const QRect rect = cell ? cell->rect() : QRect(0, 0, m_list->width(), kHeaderHeight);
                    // Only the toggle selects the group; a click anywhere else on the header, the
                    // chevron included, folds or unfolds it.
                    if (headerToggleRect(rect, isGroupAllSelected(title)).contains(pos))
                        toggleGroup(title);
                    else
                        toggleExpanded(title);
                }
            });
    connect(m_list->rows(), &components::LazyRowList::positionsChanged, this, [this] {
        // Asked for after the list is laid out, never inside its layout.
        QTimer::singleShot(0, this, &NoteReceiverSelector::checkNearEnd);
    });
    connect(AppTheme::notifier(), &AppTheme::changed, this, [this] {
        applyLook();
        m_rows->touchAll();
        update();
    });
    // The overlay lies in no layout, so it follows the parent's size by watching its resize
    // events.
    if (parent)
        parent->installEventFilter(this);
    // Fonts come first: refresh() places the panel from the title's size hint, which depends on
    // the font set here.
    applyLook();
    refresh();
}

NoteReceiverSelector::~NoteReceiverSelector()
{
    // The list's painter reads the rows and the pictures: it goes first.
    delete m_panel;
}

void NoteReceiverSelector::applyLook()
{
    const Theme &t = AppTheme::current();
    m_panel->setStyleSheet(QStringLiteral("#NoteSelectorPanel { background: %1; border-radius: %2px; }")
                               .arg(t.card.name())
                               .arg(t.dialogRadius));
    // The brand colour is part of the pixmap, so a new theme needs a new one.
    m_titleIcon->setPixmap(
        assetPixmap(QStringLiteral("assets/icons/send.svg"), QSize(22, 22), devicePixelRatioF(), t.brand));
    m_title->setFont(AppTheme::font(t.titleMedium - 2, QFont::Bold));
    m_title->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(t.onSurface.name()));
    m_separator->setStyleSheet(QStringLiteral("background: %1;").arg(t.divider.name()));
    m_empty->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(t.mutedText.name()));
    m_empty->setFont(AppTheme::font(t.body));
    m_spinner->setColor(t.brand);
    m_body->setStyleSheet(
        QStringLiteral("#NoteSelectorBody, #NoteSelectorLoading { background: %1; }").arg(t.card.name()));
    m_confirm->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 10px;"
                       " font-size: %2pt; font-weight: 600; padding: 0 12px; }")
            .arg(t.brand.name())
            .arg(t.body));
    // The hover colour is written with its alpha channel; plain name() would drop it and give an
    // opaque colour.
    m_close->setStyleSheet(
        QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2;"
                       " border-radius: 10px; font-size: %3pt; padding: 0 12px; }"
                       "QPushButton:hover { background: %4; }")
            .arg(t.onSurface.name(), t.outline.name())
            .arg(t.body)
            .arg(t.rowHover.name(QColor::HexArgb)));
}

// Starts a fresh round: friends, cursor and folding of the last one are dropped, and the given
// receivers become the selection, without empty or repeated uids. Loading is set from the start,
// so the spinner shows until a page arrives or setLoading(false) is called.
void NoteReceiverSelector::open(const QList<NoteReceiver> &receivers)
{
    m_friends.clear();
    m_lastDocId.reset();
    m_hasMore = true;
    m_loading = true;
    m_selection.clear();
    for (const NoteReceiver &r : receivers)
        if (!r.uid.isEmpty() && !m_selection.contains(r.uid))
            m_selection.append(r.uid);
    m_expanded.clear();
    m_open = true;
    if (QWidget *host = parentWidget())
        setGeometry(host->rect());
    // Laid out before show(), so the panel first appears at its proper size.
    refresh();
    show();
    raise();
    m_list->scrollToTop();
}

// Friends and selection stay in memory until the next open(). Clearing m_open also silences a
// near-end check that is still waiting in the timer.
void NoteReceiverSelector::dismiss()
{
    m_open = false;
    hide();
}

void NoteReceiverSelector::setLoading(bool loading)
{
    // Without a change the model is not reset and the layout stays untouched.
    if (m_loading == loading)
        return;
    m_loading = loading;
    refresh();
}

void NoteReceiverSelector::appendPage(const FriendsPage &page)
{
    // The same user of the same group twice (a late answer to a request given up on) is listed once.
    QSet<QString> have;
    // The separator keeps the two parts apart: without it, group a with user bc and group ab with
    // user c would share one key. A user who belongs to two groups has two keys and is kept twice.
    for (const SelectorFriend &f : std::as_const(m_friends))
        have.insert(f.groupId + QChar(0x1f) + f.uid);
    for (const SelectorFriend &f : page.friends) {
        const QString key = f.groupId + QChar(0x1f) + f.uid;
        if (have.contains(key))
            continue;
        have.insert(key);
        m_friends.append(f);
    }
    // Cursor and hasMore come from the page even if all its friends were known already, otherwise
    // the paging would stand still.
    m_lastDocId = page.lastDocId;
    m_hasMore = page.hasMore;
    // Must be cleared before refresh(), which shows the spinner for as long as it is set.
    m_loading = false;
    refresh();
}

// removeOne() tells whether the uid was there, so one call both tests and removes. A friend taken
// out and picked again moves to the end of the selection.
void NoteReceiverSelector::toggleFriend(const QString &uid)
{
    if (!m_selection.removeOne(uid))
        m_selection.append(uid);
    m_rows->touchAll();
    refreshCounts();
}

bool NoteReceiverSelector::isGroupAllSelected(const QString &title) const
{
    for (const FriendBlock &block : m_blocks) {
        if (block.title != title)
            continue;
        // Covers loaded members only: a later page that adds an unselected friend to the block
        // turns the answer back to false. Blocks are made together with their first member, so an
        // empty one does not pass by accident.
        return std::all_of(block.members.begin(), block.members.end(),
                           [this](int i) { return m_selection.contains(m_friends.at(i).uid); });
    }
    return false;
}

void NoteReceiverSelector::toggleGroup(const QString &title)
{
    const auto block = std::find_if(m_blocks.cbegin(), m_blocks.cend(),
                                    [&title](const FriendBlock &b) { return b.title == title; });
    if (block == m_blocks.cend())
        return;
    // Settled before the loop, which changes the very selection it is computed from. With members
    // a, b, c and only b selected, the first call adds a and c and the next one removes all three.
    const bool all = isGroupAllSelected(title);
    for (int i : block->members) {
        const QString &uid = m_friends.at(i).uid;
        if (all)
            m_selection.removeAll(uid);
        else if (!m_selection.contains(uid))
            m_selection.append(uid);
    }
    m_rows->touchAll();
    refreshCounts();
}

void NoteReceiverSelector::toggleExpanded(const QString &title)
{
    // The rows themselves change here, and with them the panel's height, so a repaint alone would
    // not do.
    m_expanded.insert(title, !isExpanded(title));
    refresh();
}

QRect NoteReceiverSelector::headerChevronRect(const QRect &rect)
{
    // QRect::right() is left + width - 1: a header 480 wide and 44 high at the origin gives x =
    // 479 - 12 - 24 = 443, y = 2, 24 wide and 42 high.
    return QRect(rect.right() - kInset - 24, rect.top() + 2, 24, rect.height() - 2);
}

QRect NoteReceiverSelector::headerToggleRect(const QRect &rect, bool allSelected)
{
    const Theme &t = AppTheme::current();
    const int text = QFontMetrics(AppTheme::font(t.small - 1, QFont::DemiBold))
                         .horizontalAdvance(toggleText(allSelected));
    // Left margin, mark, gap, label and right margin, the same steps paintHeader takes. A label of
    // 50 pixels makes 85; with the chevron at 443 the toggle starts at 443 - 6 - 85 = 352.
    const int width = 6 + kSmallCheck + 5 + text + 8;
    const QRect chevron = headerChevronRect(rect);
    return QRect(chevron.left() - 6 - width, rect.top() + 2, width, rect.height() - 2);
}

void NoteReceiverSelector::refresh()
{
    // The order matters: blocks first, then their folding state, then the rows that read both, and
    // the placement last because it needs the rows' height and the page being shown.
    m_blocks = groupFriends(m_friends);
    // A title seen for the first time starts open; one the user has closed keeps its state when
    // further pages arrive.
    for (const FriendBlock &block : std::as_const(m_blocks))
        if (!m_expanded.contains(block.title))
            m_expanded.insert(block.title, true);
    m_rows->rebuild(!m_hasMore && !m_friends.isEmpty());
    // Loading comes before the other cases, so the spinner replaces the list even when friends are
    // already there.
    if (m_loading)
        m_body->setCurrentWidget(m_spinnerPage);
    else if (m_friends.isEmpty())
        m_body->setCurrentWidget(m_empty);
    else
        m_body->setCurrentWidget(m_list);
    refreshCounts();
    placePanel();
}

void NoteReceiverSelector::refreshCounts()
{
    // Counts the whole selection, including receivers handed to open() that no loaded page lists.
    m_confirm->setText(QStringLiteral("(%1)명 선택 완료").arg(m_selection.size()));
}

void NoteReceiverSelector::placePanel()
{
    const QMargins margins = m_panel->layout()->contentsMargins();
    const int spacing = m_panel->layout()->spacing();
    // The fixed parts: margins, title, the separator's 1 pixel, the buttons and the three gaps
    // between the four parts. With a title 24 high this is 34 + 24 + 1 + 42 + 36 = 137.
    const int chrome = margins.top() + margins.bottom() + m_title->sizeHint().height() + 1
        + m_confirm->minimumHeight() + 3 * spacing;
    const int body = m_body->currentWidget() == m_list ? std::max(kBodyMinHeight, m_rows->totalHeight())
                                                       : kBodyMinHeight;
    const int width = std::min(kPanelWidth, std::max(0, this->width() - 32));
    // Rows of 388 pixels and 137 of fixed parts want 525; a window 600 high allows 510, so the
    // list scrolls. The width leaves 32 pixels in a narrow window: 400 gives 368, while 1000 gives
    // the full 520.
    const int height = std::min(int(this->height() * kPanelMaxHeight), chrome + body);
    m_panel->setGeometry((this->width() - width) / 2, (this->height() - height) / 2, width, height);
}

void NoteReceiverSelector::checkNearEnd()
{
    // The check arrives through a timer, so the selector may have been closed or begun loading in
    // the meantime.
    if (!m_open || m_loading || m_body->currentWidget() != m_list)
        return;
    const QScrollBar *bar = m_list->rows()->verticalScrollBar();
    // A list too short to scroll has a maximum of 0 and passes at once, so pages are asked for
    // until the list fills. The signal reports the scroll position only: it does not look at
    // m_hasMore and can repeat until loading is set.
    if (bar->value() >= bar->maximum() - kNearEnd)
        Q_EMIT nearEnd();
}

void NoteReceiverSelector::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), AppTheme::current().panelScrim);
}

void NoteReceiverSelector::mousePressEvent(QMouseEvent *event)
{
    // Accepting the press keeps it from the page behind. Presses on bare parts of the panel also
    // arrive here from the child, hence the test against its geometry.
    event->accept();
    if (!m_panel->geometry().contains(event->position().toPoint()))
        Q_EMIT backdropClicked();
}

void NoteReceiverSelector::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placePanel();
}

bool NoteReceiverSelector::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    // The event is only observed: the base class's answer is passed on, so the parent still
    // handles its own resize.
    return QWidget::eventFilter(watched, event);
}

} // namespace quillmere::app::notes
