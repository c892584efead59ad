#pragma once

#include "app/components/nav_bar.h"
#include "app/components/page_stack.h"

#include <QFrame>
#include <QMargins>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quillmere::app {

// The frame every settings page shares: its nav bar, whose back pops the page off its stack, over a body
// that scrolls; the page adds what it pins under the body to `outer`.
struct SettingsPageFrame {
    QVBoxLayout *outer;
    NavBar *nav;
    QWidget *body;
    QVBoxLayout *column;
};

inline SettingsPageFrame buildSettingsPageFrame(QWidget *page, const QString &title, const QString &bodyName,
                                                QMargins margins, int spacing)
{
    auto *outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *nav = new NavBar(title, page);
    outer->addWidget(nav);
    QObject::connect(nav, &NavBar::backRequested, page, [page] {
        if (PageStack *stack = PageStack::of(page))
            stack->pop();
    });
    auto *scroll = new QScrollArea(page);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    auto *body = new QWidget(scroll);
    body->setObjectName(bodyName);
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(margins);
    column->setSpacing(spacing);
    scroll->setWidget(body);
    outer->addWidget(scroll, 1);
    return { outer, nav, body, column };
}

} // namespace quillmere::app
