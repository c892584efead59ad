#pragma once

#include <QObject>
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

// The drop area of a whole page, always enabled: it reports a drag entering and leaving and, for a
// finished drop, the local paths of the dropped files in order. Widgets inside the page that take drops
// of their own (a text field) keep them.
class DropTarget : public QObject {
    Q_OBJECT
public:
    explicit DropTarget(QWidget *area);
    QWidget *area() const { return m_area; }

Q_SIGNALS:
    void dragEntered();
    void dragExited();
    void dropped(const QStringList &paths);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_area;
};

} // namespace quillmere::app
