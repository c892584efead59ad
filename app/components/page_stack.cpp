/*
 * Keeps pages in a QStackedWidget with the last index as the top, and takes them down by marking
 * them first and deleting them later. isMounted() reads that mark in the time between the two.
 */
#include "app/components/page_stack.h"

namespace quillmere::app {

namespace {

constexpr char kUnmounted[] = "quillmereUnmounted";

} // namespace

// Reads the page itself, so a page that may already be deleted has to arrive as null, for example
// from a QPointer.
bool isMounted(const QWidget *page)
{
    return page && !page->property(kUnmounted).toBool();
}

void unmount(QWidget *page)
{
    if (!page)
        return;
    page->setProperty(kUnmounted, true);
    page->hide();
    page->deleteLater();
}

PageStack::PageStack(QWidget *parent)
    : QStackedWidget(parent)
{
}

void PageStack::push(QWidget *page)
{
    addWidget(page);
    setCurrentWidget(page);
    page->setFocus();
}

void PageStack::pop()
{
    if (count() <= 1)
        return;
    QWidget *page = widget(count() - 1);
    // removeWidget() does not delete the page; unmount() does.
    removeWidget(page);
    unmount(page);
    setCurrentIndex(count() - 1);
}

void PageStack::popToFirst()
{
    while (count() > 1)
        pop();
}

bool PageStack::holds(const QWidget *page) const
{
    return page && indexOf(const_cast<QWidget *>(page)) >= 0;
}

PageStack *PageStack::of(const QWidget *widget)
{
    for (QWidget *w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget()) {
        if (auto *stack = qobject_cast<PageStack *>(w))
            return stack;
    }
    return nullptr;
}

} // namespace quillmere::app
