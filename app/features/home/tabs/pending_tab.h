#pragma once

#include <QWidget>

namespace quillmere::app {

// The first page of a home tab whose screen is not written yet: it names the tab and says so, so the
// tab's place on the home page is visibly the right one.
class PendingTab : public QWidget {
    Q_OBJECT
public:
    PendingTab(const QString &title, QWidget *parent = nullptr);
    QString title() const { return m_title; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_title;
};

} // namespace quillmere::app
