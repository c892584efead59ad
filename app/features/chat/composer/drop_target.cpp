#include "app/features/chat/composer/drop_target.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>
#include <QVBoxLayout>

namespace quillmere::app {

DroppedItem classifyDroppedPath(const QString &path)
{
    DroppedItem item;
    item.path = path;
    if (path.isEmpty())
        return item;
    const QFileInfo info(path);
    if (!info.isFile()) {
        item.kind = DroppedItem::Kind::NotFound;
        return item;
    }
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

DropTarget::DropTarget(QWidget *child, QWidget *parent)
    : QWidget(parent)
{
    setAcceptDrops(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    setChild(child);
}

void DropTarget::setChild(QWidget *child)
{
    if (m_child == child)
        return;
    if (m_child)
        layout()->removeWidget(m_child);
    m_child = child;
    if (m_child)
        layout()->addWidget(m_child);
}

void DropTarget::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
        Q_EMIT dragEntered();
    }
}

void DropTarget::dragMoveEvent(QDragMoveEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void DropTarget::dragLeaveEvent(QDragLeaveEvent *event)
{
    Q_UNUSED(event);
    Q_EMIT dragExited();
}

void DropTarget::dropEvent(QDropEvent *event)
{
    QStringList paths;
    for (const QUrl &url : event->mimeData()->urls()) {
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    }
    event->acceptProposedAction();
    Q_EMIT dropped(paths);
}

} // namespace quillmere::app
