#pragma once

#include <QWidget>

namespace quillmere::app {

class MainSession;

// The first page of a home tab whose screen is not written yet: it names the tab and says so, so the
// tab's place on the home page is visibly the right one. Like every tab's first page it takes the main
// window's session.
class PendingTab : public QWidget {
    Q_OBJECT
public:
    PendingTab(MainSession &session, const QString &title, QWidget *parent = nullptr);
    QString title() const { return m_title; }
    MainSession &session() const { return m_session; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    MainSession &m_session;
    QString m_title;
};

} // namespace quillmere::app
