/*
 * Builds the home screen: two side rails at the left, a stack of tabs beside them and a tappable
 * bar along the bottom. Tab items in the rails lead to onItemTapped, which has ensureTab make the
 * tab's page if needed, shows it and refreshes the rail marks; the other two items open the note
 * composer or sign out. Tab pages come from ensureTab alone, which does nothing for a tab already
 * made, so start-up, a tap, tabStack and the pass after the first paint can call it in whatever
 * order. The selected index is the shared state from which the marks are worked out.
 */
#include "app/features/home/home_page.h"

#include "app/components/asset_image.h"
#include "app/components/page_stack.h"
#include "app/components/theme.h"
#include "app/core/spawn.h"
#include "app/features/home/chats/chats_tab.h"
#include "app/features/home/friends/friends_tab.h"
#include "app/features/home/notes/notes_tab.h"
#include "app/features/home/settings/settings_tab.h"
#include "app/features/home/side_rail.h"
#include "app/features/root/main_session.h"
#include "app/services/account/ipc_manager.h"
#include "app/services/account/logout_cleanup.h"

#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace quillmere::app {

namespace {

// Chats, friends, the notes archive and the settings.
constexpr int kTabCount = 4;

// The bar along the bottom: a loudspeaker, "퀼미어 건의하기" and a forward arrow at the right end.
class SuggestionBar : public QWidget {
public:
    // onTap must hold a callable: the release handler calls it unchecked.
    SuggestionBar(std::function<void()> onTap, QWidget *parent)
        : QWidget(parent)
        , m_onTap(std::move(onTap))
    {
        setFixedHeight(60);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(QStringLiteral("퀼미어 건의하기"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // Read anew at each paint, so a changed theme shows with the next repaint.
        const Theme &t = AppTheme::current();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillRect(rect(), t.surface);
        const int cy = height() / 2;
        p.drawPixmap(QPointF(20, cy - 11),
                     assetPixmap(QStringLiteral("assets/icons/speaker.svg"), QSize(22, 22),
                                 devicePixelRatioF(), t.brand));
        p.setPen(t.onSurface);
        p.setFont(AppTheme::font(t.body, QFont::DemiBold));
        // The text starts 10 px after the 22 px icon at x 20 and ends 8 px before the arrow. At a
        // width of 400 it runs from 52 to 352, and the arrow from 360 to 380.
        p.drawText(QRect(52, 0, width() - 100, height()), Qt::AlignVCenter | Qt::AlignLeft,
                   QStringLiteral("퀼미어 건의하기"));
        p.drawPixmap(QPointF(width() - 40, cy - 10),
                     assetPixmap(QStringLiteral("assets/icons/arrow_forward.svg"), QSize(20, 20),
                                 devicePixelRatioF(), t.mutedText));
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // A release outside the bar does nothing, so a press can be called off by dragging away.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_onTap();
    }

private:
    std::function<void()> m_onTap;
};

// A divider one pixel thick; only the thickness is fixed, the layout stretches the length.
class Line : public QWidget {
public:
    Line(Qt::Orientation orientation, QWidget *parent)
        : QWidget(parent)
    {
        if (orientation == Qt::Horizontal)
            setFixedHeight(1);
        else
            setFixedWidth(1);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), AppTheme::current().divider);
    }
};

} // namespace

HomePage::HomePage(MainSession &session, QWidget *parent)
    : QWidget(parent)
    , m_session(session)
{
    setObjectName(QStringLiteral("HomePage"));
    buildDesktopLayout();
    // The main window's own hub client, once for each time a sign-in brings the page up.
    m_session.hubConnection().init(m_session.uid());
}

void HomePage::buildDesktopLayout()
{
    // Each of the four tabs lives as long as the page once made; switching only changes which one shows.
    // The one shown is made now, the others right after the first paint.
    m_tabs = new QStackedWidget(this);
    // The stacks are added empty and in tab order, so one index serves both m_tabs and m_stacks
    // even before a tab's page exists.
    for (int i = 0; i < kTabCount; ++i) {
        auto *stack = new PageStack(m_tabs);
        m_tabs->addWidget(stack);
        m_stacks << stack;
    }
    ensureTab(m_selectedIndex);

    m_upperRail = new SideRail(this);
    RailItem *chats
        = m_upperRail->addItem(QStringLiteral("대화방"), QStringLiteral("assets/icons/chats.svg"));
    RailItem *friends
        = m_upperRail->addItem(QStringLiteral("친구"), QStringLiteral("assets/icons/friend_add.svg"));
    RailItem *notes
        = m_upperRail->addItem(QStringLiteral("쪽지\n보관함"), QStringLiteral("assets/icons/archive.svg"));
    RailItem *send = m_upperRail->addItem(QStringLiteral("쪽지\n보내기"),
                                          QStringLiteral("assets/icons/send.svg"), RailItem::Look::SendNote);
    m_lowerRail = new SideRail(this);
    m_lowerRail->setFixedHeight(190);
    RailItem *settings
        = m_lowerRail->addItem(QStringLiteral("설정"), QStringLiteral("assets/icons/settings.svg"));
    RailItem *logout = m_lowerRail->addItem(QStringLiteral("로그아웃"),
                                            QStringLiteral("assets/icons/logout.svg"), RailItem::Look::Small);

    // The numbers passed here must agree with the branches in ensureTab and with
    // RailMarks::forTab.
    connect(chats, &QAbstractButton::clicked, this, [this] { onItemTapped(0); });
    connect(friends, &QAbstractButton::clicked, this, [this] { onItemTapped(1); });
    connect(notes, &QAbstractButton::clicked, this, [this] { onItemTapped(2); });
    connect(send, &QAbstractButton::clicked, this, [this] {
        // An empty composer: no receiver chosen yet; the selected tab stays, nothing is awaited.
        m_session.openNoteComposer();
    });
    connect(settings, &QAbstractButton::clicked, this, [this] { onItemTapped(3); });
    connect(logout, &QAbstractButton::clicked, this, [this] { spawn(this, signOut()); });

    // The result is dropped here, as openMakerSite logs a failure itself.
    m_bottomBar = new SuggestionBar([this] { openMakerSite(); }, this);
    m_bottomBar->installEventFilter(this);

    auto *railColumn = new QVBoxLayout;
    railColumn->setContentsMargins(0, 0, 0, 0);
    railColumn->setSpacing(0);
    // The lower rail keeps its 190 px and the upper takes the rest: 510 in a page 700 high.
    railColumn->addWidget(m_upperRail, 4);
    railColumn->addWidget(m_lowerRail, 0);
    auto *railHolder = new QWidget(this);
    railHolder->setFixedWidth(70);
    railHolder->setLayout(railColumn);

    auto *content = new QVBoxLayout;
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(0);
    content->addWidget(m_tabs, 1);
    content->addWidget(new Line(Qt::Horizontal, this));
    content->addWidget(m_bottomBar);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(railHolder);
    row->addWidget(new Line(Qt::Vertical, this));
    row->addLayout(content, 1);
    // Needs both rails in place, so it comes after they are made; no tap has set the marks yet.
    refreshMarks();
}

// Pushes a tab's first page onto its stack unless the stack already holds something. An index out
// of range gives a null stack and returns early, so the last branch is reached only for 3.
void HomePage::ensureTab(int index)
{
    PageStack *stack = m_stacks.value(index);
    if (!stack || stack->count() > 0)
        return;
    if (index == 0)
        stack->push(new ChatsTab(m_session, stack));
    else if (index == 1)
        stack->push(new FriendsTab(m_session, stack));
    else if (index == 2)
        stack->push(new MessageTab(m_session, stack));
    else
        stack->push(new SettingsTab(m_session, stack));
}

// Makes the tab's page first, so a caller can push onto a tab not yet visited; the selected tab
// doesn't change. Null for an index out of range.
PageStack *HomePage::tabStack(int index)
{
    ensureTab(index);
    return m_stacks.value(index);
}

bool HomePage::eventFilter(QObject *watched, QEvent *event)
{
    // The bottom bar paints itself whole, so its first paint on screen is the page's.
    if (watched == m_bottomBar && event->type() == QEvent::Paint && !m_restQueued
        && m_bottomBar->isVisible()) {
        m_restQueued = true;
        m_bottomBar->removeEventFilter(this);
        // The zero timer puts the work off until control is back in the event loop, so building
        // the tabs doesn't hold up this paint. With tab 0 already made, the loop builds 1, 2 and
        // 3. The timer is bound to the page and won't fire once that is destroyed.
        QTimer::singleShot(0, this, [this] {
            for (int i = 0; i < kTabCount; ++i)
                ensureTab(i);
        });
    }
    return QWidget::eventFilter(watched, event);
}

void HomePage::onItemTapped(int index)
{
    if (index < 0 || index >= m_stacks.size())
        return;
    // Before the switch, so that a tap arriving ahead of the deferred pass doesn't show an empty
    // stack.
    ensureTab(index);
    m_selectedIndex = index;
    m_tabs->setCurrentIndex(index);
    refreshMarks();
}

void HomePage::refreshMarks()
{
    // Both rails are marked each time, since a move from a tab in one to a tab in the other
    // changes both.
    const RailMarks marks = RailMarks::forTab(m_selectedIndex);
    m_upperRail->mark(marks.upper);
    m_lowerRail->mark(marks.lower);
}

// Nothing may touch the page after the co_await, as it may be gone by then.
QCoro::Task<> HomePage::signOut()
{
    // No confirmation; the sign-in gate replaces this page once the account is signed out.
    co_await m_session.logout().handleLogoutCleanupAndSignOut();
}

// Returns whether the site was opened; a failure is only logged, with no notice on screen.
bool HomePage::openMakerSite()
{
    const bool opened = m_session.openMakerSite();
    if (!opened)
        qDebug().noquote() << QStringLiteral("사이트를 열 수 없습니다");
    return opened;
}

} // namespace quillmere::app
