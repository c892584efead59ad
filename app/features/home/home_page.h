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
    PageStack *tabStack(int index) const { return m_stacks.value(index); }
    SideRail *upperRail() const { return m_upperRail; }
    SideRail *lowerRail() const { return m_lowerRail; }
    QWidget *bottomBar() const { return m_bottomBar; }

    void onItemTapped(int index);
    QCoro::Task<> signOut();
    // The bottom bar's tap; false when the system could not open the site.
    bool openMakerSite();

private:
    void buildDesktopLayout();
    void refreshMarks();

    MainSession &m_session;
    int m_selectedIndex = 0;
    QList<PageStack *> m_stacks;
    QStackedWidget *m_tabs = nullptr;
    SideRail *m_upperRail = nullptr;
    SideRail *m_lowerRail = nullptr;
    QWidget *m_bottomBar = nullptr;
};

} // namespace quillmere::app
