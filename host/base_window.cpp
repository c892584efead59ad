/*
 * Keeps one hosted widget filling a top-level window and matches the title bar to the desktop's
 * colour scheme. create() applies the theme only once the native window exists; later palette and
 * theme events apply it again through changeEvent(). Closing asks the overridable
 * handleCloseRequest() first, and the event's accepted flag then decides whether the application
 * may quit.
 */
#include "host/base_window.h"

#include "host/x11/window_system.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QPalette>
#include <QStyleHints>
#include <QVBoxLayout>

namespace quillmere::host {

BaseWindow::BaseWindow(QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

BaseWindow::~BaseWindow() = default;

bool BaseWindow::create(const QString &title, QPoint origin, QSize size)
{
    setWindowTitle(title);
    move(origin);
    resize(size);
    // The native window exists from here on (hidden), so other processes' lookups can find it.
    if (!winId())
        return false;
    applySystemTheme();
    return true;
}

void BaseWindow::attachContent(QWidget *content)
{
    // Attaching the current content again must stop here, or the code below would schedule that
    // same widget for deletion.
    if (!content || content == m_content)
        return;
    // Deferred deletion lets the old content trigger its own replacement from one of its handlers.
    if (m_content)
        m_content->deleteLater();
    m_content = content;
    content->setParent(this);
    layout()->addWidget(content);
    content->show();
    content->setFocus(Qt::OtherFocusReason);
}

bool BaseWindow::desktopPrefersDark()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    // Unknown falls through to the palette comparison below.
    if (QGuiApplication::styleHints()->colorScheme() != Qt::ColorScheme::Unknown)
        return QGuiApplication::styleHints()->colorScheme() == Qt::ColorScheme::Dark;
#endif
    // Qt 6.4 has no colour-scheme query; the desktop's palette (from the platform theme) tells us as much.
    const QPalette palette = QGuiApplication::palette();
    // Window lightness 40 against text 230 means dark; equal values count as light.
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

void BaseWindow::applySystemTheme()
{
    auto *ws = x11::WindowSystem::instance();
    ws->setThemeVariant(ws->windowOf(this), desktopPrefersDark());
}

void BaseWindow::handleCloseRequest(QCloseEvent *event)
{
    event->accept();
}

void BaseWindow::closeEvent(QCloseEvent *event)
{
    handleCloseRequest(event);
    // An override that ignores the event keeps the event loop running, even with m_quitWhenClosed
    // set.
    if (event->isAccepted() && m_quitWhenClosed)
        QCoreApplication::quit();
}

void BaseWindow::changeEvent(QEvent *event)
{
    switch (event->type()) {
    // Focus already on the content or inside it stays where it is.
    case QEvent::ActivationChange:
        // Activating the window puts the keyboard focus into the hosted content.
        if (isActiveWindow() && m_content && !m_content->isAncestorOf(QApplication::focusWidget()))
            m_content->setFocus(Qt::ActiveWindowFocusReason);
        break;
    case QEvent::ApplicationPaletteChange:
    case QEvent::ThemeChange:
        // Before the native window exists this is skipped; create() applies the theme then.
        if (testAttribute(Qt::WA_WState_Created))
            applySystemTheme();
        break;
    default:
        break;
    }
    QWidget::changeEvent(event);
}

} // namespace quillmere::host
