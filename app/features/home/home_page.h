#pragma once

#include <QCoroTask>
#include <QList>
#include <QWidget>

class QStackedWidget;

namespace quillmere::app {

class MainSession;
class PageStack;
class RailItem;
class SideRail;

// The main window's screen while a user is signed in: the four tabs (chats, friends, notes archive,
// settings), each in a page stack of its own that keeps its pages while another tab shows, the two-part
// side rail that switches between them, the note and sign-out buttons, and the bottom bar to the maker's
// web site.
class HomePage : public QWidget {
    Q_OBJECT
public:
    HomePage(MainSession &session, QWidget *parent = nullptr);

    int selectedTab() const { return m_selectedIndex; }
    // The tab's page stack with the tab at its bottom, made now if it was not yet.
    PageStack *tabStack(int index);
    SideRail *upperRail() const { return m_upperRail; }
    SideRail *lowerRail() const { return m_lowerRail; }
    QWidget *bottomBar() const { return m_bottomBar; }

    void onItemTapped(int index);
    QCoro::Task<> signOut();
    // The bottom bar's tap; false when the system could not open the site.
    bool openMakerSite();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildDesktopLayout();
    // The tab at the bottom of its stack; the hidden ones are made after the page's first paint on screen
    // (or when asked for first), so the first frame waits only for the tab it shows.
    void ensureTab(int index);
    void refreshMarks();

    MainSession &m_session;
    int m_selectedIndex = 0;
    QList<PageStack *> m_stacks;
    bool m_restQueued = false;
    QStackedWidget *m_tabs = nullptr;
    SideRail *m_upperRail = nullptr;
    SideRail *m_lowerRail = nullptr;
    QWidget *m_bottomBar = nullptr;
};

} // namespace quillmere::app
