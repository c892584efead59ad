/*
 * Draws the emoji picker and turns mouse input into chosen emoji. Each EmojiGrid paints its
 * entries itself, maps points to indexes and reports either a choice or a wish for tones;
 * EmojiPanel connects the grids to choose() and offerTones(), and the latter opens a TonePopup
 * whose click ends in choose() too. choose() is thus the one place that records a recent emoji and
 * tells the outside. Button ids, stacked pages and m_grids share one numbering, with the recent
 * tab at 0, so they must be filled in step.
 */
#include "app/features/chat/composer/emoji_panel.h"

#include "app/components/asset_image.h"
#include "app/components/theme.h"
#include "app/components/window_shape.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillmere::app {

namespace {

constexpr int kGlyphPixels = 24;
constexpr qreal kRadius = 10; // the tone row's corners
constexpr int kLongPressMs = 450;

QFont emojiFont(int pixels)
{
    QFont font(QStringLiteral("Noto Color Emoji"));
    font.setPixelSize(pixels);
    return font;
}

// The toned forms of one emoji in a row above it; a click on one chooses it and closes the row.
class TonePopup : public QWidget {
public:
    // The row has no parent and deletes itself on close, so a holder needs a guarded pointer. It
    // keeps its own list of forms, the untoned one first, and does not depend on the grid's
    // entries later.
    TonePopup(const EmojiEntry &entry, std::function<void(const QString &)> choose)
        : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint)
        , m_choose(std::move(choose))
    {
        setAttribute(Qt::WA_DeleteOnClose);
        setAttribute(Qt::WA_TranslucentBackground);
        components::shapeRoundedWindow(this, kRadius);
        m_forms.append(entry.text);
        m_forms.append(entry.tones);
        // The 12 is the 6 pixel margin of cellRect() on both sides: six forms give 6 * 36 + 12 =
        // 228 by 48.
        setFixedSize(int(m_forms.size()) * EmojiGrid::kCell + 12, EmojiGrid::kCell + 12);
        setMouseTracking(true);
    }
    const QStringList &forms() const { return m_forms; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const Theme &t = AppTheme::lightChatTheme();
        components::paintWindowCard(this, kRadius, t.surface, t.outline);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setFont(emojiFont(kGlyphPixels));
        for (int i = 0; i < m_forms.size(); ++i) {
            const QRect cell = cellRect(i);
            if (i == m_hovered) {
                QPainterPath hover;
                hover.addRoundedRect(cell.adjusted(2, 2, -2, -2), 8, 8);
                p.fillPath(hover, t.container);
            }
            p.setPen(t.onSurface);
            p.drawText(cell, Qt::AlignCenter, m_forms[i]);
        }
    }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        m_hovered = indexAt(event->position().toPoint());
        update();
    }
    // A release outside the cells chooses nothing but still closes the row.
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        const int index = indexAt(event->position().toPoint());
        if (index >= 0 && m_choose)
            m_choose(m_forms[index]);
        close();
    }

private:
    QRect cellRect(int i) const
    {
        return QRect(6 + i * EmojiGrid::kCell, 6, EmojiGrid::kCell, EmojiGrid::kCell);
    }
    int indexAt(const QPoint &point) const
    {
        for (int i = 0; i < m_forms.size(); ++i) {
            if (cellRect(i).contains(point))
                return i;
        }
        return -1;
    }

    QStringList m_forms;
    std::function<void(const QString &)> m_choose;
    int m_hovered = -1;
};

} // namespace

EmojiGrid::EmojiGrid(QWidget *parent)
    : QWidget(parent)
{
    setMouseTracking(true);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    m_longPress.setSingleShot(true);
    m_longPress.setInterval(kLongPressMs);
    // m_pressed is looked at again here because the entries may have been replaced since the
    // press, which sets it to -1. The fired flag keeps the coming release from choosing the
    // untoned emoji as well.
    connect(&m_longPress, &QTimer::timeout, this, [this] {
        if (m_pressed < 0 || m_entries[m_pressed].tones.isEmpty())
            return;
        m_longPressFired = true;
        Q_EMIT tonesWanted(m_pressed, mapToGlobal(cellRect(m_pressed).topLeft()));
    });
}

// Both indexes refer to the old list, so they are dropped with it; a press still under way then
// chooses nothing.
void EmojiGrid::setEntries(QList<EmojiEntry> entries)
{
    m_entries = std::move(entries);
    m_hovered = m_pressed = -1;
    updateGeometry();
    update();
}

// At least one column, even in a widget narrower than a cell, since the callers divide by this.
int EmojiGrid::columns() const
{
    return qMax(1, width() / kCell);
}

// The width left over is split between both sides. At a width of 300 there are 8 columns and a
// left margin of 6, so index 10 lies in column 2 of row 1, at x 78 and y 36.
QRect EmojiGrid::cellRect(int index) const
{
    const int cols = columns();
    const int left = (width() - cols * kCell) / 2;
    return QRect(left + (index % cols) * kCell, (index / cols) * kCell, kCell, kCell);
}

// The inverse of cellRect(). Negative offsets are refused before dividing, because integer
// division would round them to cell 0; the right margin and the unused end of the last row give
// -1.
int EmojiGrid::indexAt(const QPoint &point) const
{
    const int cols = columns();
    const int left = (width() - cols * kCell) / 2;
    if (point.x() < left || point.y() < 0)
        return -1;
    const int col = (point.x() - left) / kCell;
    if (col >= cols)
        return -1;
    const int index = (point.y() / kCell) * cols + col;
    return index < m_entries.size() ? index : -1;
}

// Rounds the rows up: 20 entries in 8 columns take 3 rows, 108 pixels, and an empty list takes
// none.
int EmojiGrid::heightForWidth(int width) const
{
    const int cols = qMax(1, width / kCell);
    return int((m_entries.size() + cols - 1) / cols) * kCell;
}

QSize EmojiGrid::sizeHint() const
{
    return QSize(8 * kCell, heightForWidth(8 * kCell));
}

// The number of rows follows from the width, so it is worked out after each resize. As a minimum
// height it makes the surrounding scroll area scroll instead of squeezing the grid.
void EmojiGrid::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    const int wanted = heightForWidth(width());
    if (height() != wanted)
        setMinimumHeight(wanted);
}

void EmojiGrid::paintEvent(QPaintEvent *event)
{
    const Theme &t = AppTheme::lightChatTheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setFont(emojiFont(kGlyphPixels));
    p.setPen(t.onSurface);
    const int cols = columns();
    // Only the rows touching the exposed area are painted: with 8 columns, y 80 to 150 covers rows
    // 2 to 4, so indexes 16 up to but not including 40.
    const int first = qMax(0, event->rect().top() / kCell) * cols;
    const int last = qMin(int(m_entries.size()), (event->rect().bottom() / kCell + 1) * cols);
    for (int i = first; i < last; ++i) {
        const QRect cell = cellRect(i);
        if (i == m_hovered) {
            QPainterPath hover;
            hover.addRoundedRect(cell.adjusted(2, 2, -2, -2), 8, 8);
            p.fillPath(hover, t.container);
        }
        p.drawText(cell, Qt::AlignCenter, m_entries[i].text);
        if (!m_entries[i].tones.isEmpty()) {
            // A small corner mark: this one takes skin tones.
            QPainterPath mark;
            const QPointF corner = cell.bottomRight() - QPointF(4, 4);
            mark.moveTo(corner);
            mark.lineTo(corner - QPointF(5, 0));
            mark.lineTo(corner - QPointF(0, 5));
            mark.closeSubpath();
            p.fillPath(mark, t.mutedText);
        }
    }
}

void EmojiGrid::mousePressEvent(QMouseEvent *event)
{
    m_pressed = indexAt(event->position().toPoint());
    m_longPressFired = false;
    if (m_pressed < 0)
        return;
    // A right click asks for the tones without the wait, and returns before the timer starts even
    // when there are none.
    if (event->button() == Qt::RightButton) {
        if (!m_entries[m_pressed].tones.isEmpty()) {
            m_longPressFired = true;
            Q_EMIT tonesWanted(m_pressed, mapToGlobal(cellRect(m_pressed).topLeft()));
        }
        return;
    }
    m_longPress.start();
}

// An emoji is chosen on release, and only if the left button comes up over the cell it went down
// on and no tone row was asked for meanwhile.
void EmojiGrid::mouseReleaseEvent(QMouseEvent *event)
{
    m_longPress.stop();
    const int index = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && !m_longPressFired && index >= 0 && index == m_pressed)
        Q_EMIT chosen(m_entries[index].text);
    m_pressed = -1;
}

void EmojiGrid::mouseMoveEvent(QMouseEvent *event)
{
    const int index = indexAt(event->position().toPoint());
    // Leaving the pressed cell cancels the long press for good, but m_pressed stays, so coming
    // back and releasing there still chooses.
    if (index != m_pressed)
        m_longPress.stop();
    if (index != m_hovered) {
        m_hovered = index;
        update();
    }
}

void EmojiGrid::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    m_hovered = -1;
    m_longPress.stop();
    update();
}

EmojiPanel::EmojiPanel(QWidget *parent, const QList<EmojiGroup> &groups)
    : QWidget(parent)
{
    const Theme &t = AppTheme::lightChatTheme();
    setAutoFillBackground(true);
    setFixedHeight(280);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(8, 6, 8, 6);
    column->setSpacing(4);

    auto *header = new QHBoxLayout;
    auto *smiley = new QLabel;
    smiley->setPixmap(assetPixmap(QStringLiteral("assets/icons/smiley.svg"), QSize(18, 18),
                                  devicePixelRatioF(), t.chatAccent));
    auto *title = new QLabel(QStringLiteral("이모티콘"));
    title->setFont(AppTheme::font(t.body, QFont::DemiBold));
    auto *close = new QToolButton;
    close->setObjectName(QStringLiteral("emojiPanelClose"));
    close->setAutoRaise(true);
    close->setIcon(assetIcon(QStringLiteral("assets/icons/close.svg"), t.mutedText, QSize(18, 18)));
    close->setIconSize(QSize(18, 18));
    connect(close, &QToolButton::clicked, this, &EmojiPanel::closeRequested);
    header->addWidget(smiley);
    header->addWidget(title);
    header->addStretch();
    header->addWidget(close);
    column->addLayout(header);

    auto *tabRow = new QHBoxLayout;
    tabRow->setSpacing(2);
    m_tabs = new QButtonGroup(this);
    m_tabs->setExclusive(true);
    m_pages = new QStackedWidget;

    auto addTab = [&](const QString &glyph, const QString &tip, QWidget *page) {
        auto *tab = new QToolButton;
        tab->setCheckable(true);
        tab->setAutoRaise(true);
        tab->setText(glyph);
        tab->setFont(emojiFont(18));
        tab->setToolTip(tip);
        tab->setFixedSize(32, 30);
        // The count before adding is the index the page gets below, which lets setCurrentTab() use
        // one number for both.
        const int id = int(m_tabs->buttons().size());
        m_tabs->addButton(tab, id);
        tabRow->addWidget(tab);
        m_pages->addWidget(page);
    };
    auto makeScroll = [&](EmojiGrid *grid) {
        auto *scroll = new QScrollArea;
        scroll->setFrameShape(QFrame::NoFrame);
        // The grid takes the viewport's width, so its columns follow the panel's size.
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setWidget(grid);
        return scroll;
    };

    // Recently used first.
    auto *recentPage = new QStackedWidget;
    auto *recentGrid = new EmojiGrid;
    m_noRecents = new QLabel(QStringLiteral("No Recents"));
    m_noRecents->setAlignment(Qt::AlignCenter);
    m_noRecents->setStyleSheet(QStringLiteral("color: %1;").arg(t.mutedText.name()));
    // refreshRecents() counts on this order: the label is page 0, the grid page 1.
    recentPage->addWidget(m_noRecents);
    recentPage->addWidget(makeScroll(recentGrid));
    m_grids.append(recentGrid);
    addTab(QStringLiteral("🕘"), QStringLiteral("최근"), recentPage);
    for (const EmojiGroup &group : groups) {
        auto *grid = new EmojiGrid;
        grid->setEntries(group.emoji);
        m_grids.append(grid);
        // The group's first emoji is its tab's face; the test keeps first() off an empty list.
        addTab(group.emoji.isEmpty() ? QStringLiteral("?") : group.emoji.first().text, group.label,
               makeScroll(grid));
    }
    tabRow->addStretch();
    column->addLayout(tabRow);
    column->addWidget(m_pages, 1);

    for (EmojiGrid *grid : m_grids) {
        connect(grid, &EmojiGrid::chosen, this, &EmojiPanel::choose);
        connect(grid, &EmojiGrid::tonesWanted, this,
                [this, grid](int index, const QPoint &pos) { offerTones(grid, index, pos); });
    }
    // idClicked comes from clicks only, so the setChecked() in setCurrentTab() does not call back
    // into it.
    connect(m_tabs, &QButtonGroup::idClicked, this, &EmojiPanel::setCurrentTab);
    setCurrentTab(0);
    refreshRecents();
}

// Emits no recentsChanged, so loading the saved list does not write it back.
void EmojiPanel::setRecents(const QString &serialised)
{
    m_recents.restore(serialised);
    refreshRecents();
}

int EmojiPanel::currentTab() const
{
    return m_pages->currentIndex();
}

void EmojiPanel::setCurrentTab(int tab)
{
    if (tab < 0 || tab >= m_pages->count())
        return;
    m_pages->setCurrentIndex(tab);
    // Picks made on the recent tab itself are not shown at once; returning to the tab brings its
    // grid up to date.
    if (tab == 0)
        refreshRecents();
    if (QAbstractButton *button = m_tabs->button(tab))
        button->setChecked(true);
}

EmojiGrid *EmojiPanel::grid(int tab) const
{
    return tab >= 0 && tab < m_grids.size() ? m_grids[tab] : nullptr;
}

// On a grid's click the reference points into that grid's own entries. The only entries replaced
// here are the recent grid's, and only while another tab is showing, so the text stays valid for
// the signals below.
void EmojiPanel::choose(const QString &emoji)
{
    if (emoji.isEmpty())
        return;
    m_recents.add(emoji);
    // The recent tab is left as it is while the user picks from it, so the emoji do not jump under the mouse.
    if (currentTab() != 0)
        refreshRecents();
    Q_EMIT recentsChanged(m_recents.serialised());
    Q_EMIT emojiChosen(emoji);
}

// A recent emoji is stored as bare text, so its entry has no tones and the recent grid opens no
// tone row; a toned form is listed as an emoji of its own.
void EmojiPanel::refreshRecents()
{
    QList<EmojiEntry> entries;
    for (const QString &item : m_recents.items())
        entries.append(EmojiEntry { item, {}, {} });
    m_grids.first()->setEntries(entries);
    auto *page = static_cast<QStackedWidget *>(m_pages->widget(0));
    page->setCurrentIndex(entries.isEmpty() ? 0 : 1);
}

void EmojiPanel::offerTones(EmojiGrid *grid, int index, const QPoint &globalPos)
{
    if (index < 0 || index >= grid->entries().size())
        return;
    const EmojiEntry &entry = grid->entries()[index];
    if (entry.tones.isEmpty())
        return;
    if (m_tonePopup)
        m_tonePopup->close();
    // The row is a window of its own and may outlive the panel.
    QPointer<EmojiPanel> self(this);
    auto *popup = new TonePopup(entry, [self](const QString &emoji) {
        if (self)
            self->choose(emoji);
    });
    m_tonePopup = popup;
    // Puts the row right above the cell with its first form in line: a cell at (500, 400) and a
    // row 48 high give (494, 352), and the 6 pixel margin brings that form back to x 500.
    popup->move(globalPos - QPoint(6, popup->height()));
    popup->show();
}

} // namespace quillmere::app
