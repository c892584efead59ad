#include "app/main/roles/software_browser.h"

#include <QCoreApplication>
#include <QOpenGLContext>
#include <QQuickWindow>

// Qt's own, exported from Qt GUI without a public declaration: the context every GL context of the
// process shares with, which the application otherwise makes at its start when asked to share contexts.
void qt_gl_set_global_share_context(QOpenGLContext *context);

namespace quillmere::app {

void composeBrowsersInSoftware()
{
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    // The browser engine still reads the format of the context shared by the whole process, which a
    // process made without shared GL contexts (so that nothing of GL comes before its first paint) lacks:
    // it gets one that is never created, as software composition never makes it current.
    if (!QOpenGLContext::globalShareContext())
        qt_gl_set_global_share_context(new QOpenGLContext(QCoreApplication::instance()));
}

} // namespace quillmere::app
