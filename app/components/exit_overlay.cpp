/*
 * Covers the whole parent widget with a scrim, a spinner and a line of text while the program
 * closes. The constructor builds, sizes, shows and focuses the layer itself, so making one is
 * enough. From then on an event filter on the parent keeps it at the parent's size and on top, and
 * paintEvent draws the scrim beneath the child widgets.
 */
#include "app/components/exit_overlay.h"

#include "app/components/spinner.h"
#include "app/components/theme.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace quillmere::app {

ExitOverlay::ExitOverlay(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("ExitOverlay"));
    const Theme &theme = AppTheme::current();
    auto *spinner = new Spinner(36, this);
    spinner->setColor(theme.exitText);
    auto *label = new QLabel(QString::fromUtf8(kText), this);
    label->setObjectName(QStringLiteral("ExitOverlayText"));
    label->setFont(AppTheme::font(theme.exitTextSize));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, theme.exitText);
    label->setPalette(palette);
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(theme.exitText.name()));
    auto *column = new QVBoxLayout(this);
    column->addStretch();
    column->addWidget(spinner, 0, Qt::AlignHCenter);
    column->addSpacing(20);
    column->addWidget(label, 0, Qt::AlignHCenter);
    column->addStretch();
    // Over everything, taking every click and key so nothing starts while the window ends.
    setAttribute(Qt::WA_NoMousePropagation);
    setFocusPolicy(Qt::StrongFocus);
    // The parent must not be null: its rectangle gives the size, and the event filter is installed
    // on it.
    setGeometry(parent->rect());
    parent->installEventFilter(this);
    raise();
    show();
    setFocus();
}

bool ExitOverlay::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    // A child added to the parent later would be stacked above this layer, so the layer goes back
    // to the top.
    if (watched == parentWidget() && event->type() == QEvent::ChildAdded)
        raise();
    return QWidget::eventFilter(watched, event);
}

void ExitOverlay::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), AppTheme::current().exitScrim);
}

} // namespace quillmere::app
