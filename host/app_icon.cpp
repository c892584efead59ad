#include "host/app_icon.h"

#include <QApplication>
#include <QEvent>
#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <QWindow>

// Resources of a static library must be registered by hand; the linker drops their initialiser otherwise.
static void initHostResources()
{
    Q_INIT_RESOURCE(host);
}

namespace quillmere::host {

QIcon programIcon()
{
    initHostResources();
    const QPixmap logo(QStringLiteral(":/quillmere/logo.png"));
    QIcon icon;
    if (logo.isNull())
        return icon;
    for (int size : { 16, 32, 48, 64, 128, 256 })
        icon.addPixmap(logo.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    return icon;
}

namespace {

class IconWhenExposed : public QObject {
public:
    explicit IconWhenExposed(QWindow *window)
        : QObject(window)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *window = qobject_cast<QWindow *>(watched);
        if (event->type() == QEvent::Expose && window && window->isExposed()) {
            window->removeEventFilter(this);
            // After the paint this expose brings.
            QTimer::singleShot(0, qApp, [] { QApplication::setWindowIcon(programIcon()); });
            deleteLater();
        }
        return false;
    }
};

} // namespace

void setProgramIconWhenShown(QWidget *window)
{
    if (QWindow *handle = window ? window->windowHandle() : nullptr)
        new IconWhenExposed(handle);
    else
        QApplication::setWindowIcon(programIcon());
}

} // namespace quillmere::host
