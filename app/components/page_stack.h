#pragma once

#include <QStackedWidget>

namespace quillmere::app {

// A page's work that outlives a wait goes on only while the page is mounted: alive and not yet taken off
// the screen. unmount() takes a page off (hidden, deleted later) and marks it.
bool isMounted(const QWidget *page);
void unmount(QWidget *page);

// A stack of full pages: the first one stays, pages pushed above it show in its place until they are
// popped. A popped page is deleted; the pages under it keep their state.
class PageStack : public QStackedWidget {
    Q_OBJECT
public:
    explicit PageStack(QWidget *parent = nullptr);

    void push(QWidget *page);
    // Closes the top page; the first one is never popped.
    void pop();
    // Closes every page above the first.
    void popToFirst();
    // Whether `page` is still on the stack.
    bool holds(const QWidget *page) const;
    int depth() const { return count(); }
    QWidget *top() const { return currentWidget(); }

    // The stack that holds `widget` (the nearest one up its parents), or null.
    static PageStack *of(const QWidget *widget);
};

} // namespace quillmere::app
