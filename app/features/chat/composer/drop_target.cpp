/*
 * Lets a widget accept dropped files and sorts a path into picture, other file or not found. An
 * event filter on the widget turns drag events into signals, and a drop hands over local paths
 * only. Classification is a separate function that works on one path at a time.
 */
#include "app/features/chat/composer/drop_target.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

namespace quillmere::app {

DroppedItem classifyDroppedPath(const QString &path)
{
    DroppedItem item;
    item.path = path;
    if (path.isEmpty())
        return item;
    const QFileInfo info(path);
    // A folder is not a file either, so it ends as NotFound, with name and size unset.
    if (!info.isFile()) {
        item.kind = DroppedItem::Kind::NotFound;
        return item;
    }
    // Both separators are handled: C:\a\b.PNG gives the name b.PNG and the extension png, so it is
    // an image. `path` keeps its original form.
    QString normalised = path;
    normalised.replace(QLatin1Char('\\'), QLatin1Char('/'));
    item.name = normalised.mid(normalised.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = item.name.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot < 0 ? QString() : item.name.mid(dot + 1).toLower();
    static const QStringList pictures {
        QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
        QStringLiteral("gif"), QStringLiteral("webp"), QStringLiteral("bmp")
    };
    item.kind = pictures.contains(extension) ? DroppedItem::Kind::Image : DroppedItem::Kind::File;
    item.size = info.size();
    return item;
}

DropTarget::DropTarget(QWidget *area)
    : QObject(area)
    , m_area(area)
{
    // Without this Qt sends the widget no drag events, and the filter would have nothing to see.
    area->setAcceptDrops(true);
    area->installEventFilter(this);
}

bool DropTarget::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_area)
        return false;
    switch (event->type()) {
    case QEvent::DragEnter: {
        auto *drag = static_cast<QDragEnterEvent *>(event);
        // Returning false leaves a drag without addresses to the widget's own handling.
        if (!drag->mimeData()->hasUrls())
            return false;
        drag->acceptProposedAction();
        Q_EMIT dragEntered();
        return true;
    }
    case QEvent::DragMove: {
        auto *drag = static_cast<QDragMoveEvent *>(event);
        if (!drag->mimeData()->hasUrls())
            return false;
        drag->acceptProposedAction();
        return true;
    }
    case QEvent::DragLeave:
        Q_EMIT dragExited();
        return true;
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        QStringList paths;
        for (const QUrl &url : drop->mimeData()->urls()) {
            if (url.isLocalFile())
                paths.append(url.toLocalFile());
        }
        drop->acceptProposedAction();
        // Emitted even when no address was local, with an empty list: Qt sends no leave event
        // after a drop, so this is what ends a drag announced by dragEntered.
        Q_EMIT dropped(paths);
        return true;
    }
    default:
        return false;
    }
}

} // namespace quillmere::app
