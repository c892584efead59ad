#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

namespace quillmere::app {

// What a dropped path becomes.
struct DroppedItem {
    enum class Kind { Nothing, NotFound, Image, File };
    Kind kind = Kind::Nothing;
    QString name; // the text after the last "/" once every "\" is a "/"
    QString path;
    qint64 size = 0; // the file's length, for a file
};

// An empty path is nothing; a path that is not an existing file (a folder, a vanished file) is not
// found; an existing file is a picture when its extension is jpg, jpeg, png, gif, webp or bmp in any
// case, else a file.
DroppedItem classifyDroppedPath(const QString &path);

// A drop area around a child view, always enabled: it reports a drag entering and leaving and, for a
// finished drop, the local paths of the dropped files in order.
class DropTarget : public QWidget {
    Q_OBJECT
public:
    explicit DropTarget(QWidget *child = nullptr, QWidget *parent = nullptr);
    void setChild(QWidget *child);
    QWidget *child() const { return m_child; }

Q_SIGNALS:
    void dragEntered();
    void dragExited();
    void dropped(const QStringList &paths);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    QWidget *m_child = nullptr;
};

} // namespace quillmere::app
