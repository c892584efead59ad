#include "host/app_icon.h"

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QPixmap>
#include <QThreadPool>
#include <QWidget>
#include <QWindow>

// Resources of a static library must be registered by hand; the linker drops their initialiser otherwise.
static void initHostResources()
{
    Q_INIT_RESOURCE(host);
}

namespace quillmere::host {

namespace {

// The icon's pictures at every size, from the logo; on any thread once the resources are registered.
QList<QImage> programIconImages()
{
    const QImage logo(QStringLiteral(":/quillmere/logo.png"));
    QList<QImage> images;
    if (logo.isNull())
        return images;
    for (int size : { 16, 32, 48, 64, 128, 256 })
        images.append(logo.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    return images;
}

QIcon iconOf(const QList<QImage> &images)
{
    QIcon icon;
    for (const QImage &image : images)
        icon.addPixmap(QPixmap::fromImage(image));
    return icon;
}

} // namespace

QIcon programIcon()
{
    initHostResources();
    return iconOf(programIconImages());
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
            // Its pictures are made on a pooled thread meanwhile (decoding and scaling the logo would hold
            // up what the window does after its first paint); the icon is set on this thread, after the
            // paint this expose brings.
            initHostResources();
            QThreadPool::globalInstance()->start([] {
                const QList<QImage> images = programIconImages();
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [images] { QApplication::setWindowIcon(iconOf(images)); },
                    Qt::QueuedConnection);
            });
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
