/*
 * Hands local paths to the desktop as file URLs. Showing a file asks the session bus's file
 * manager first and opens the containing folder when that gives no proper reply.
 */
#include "app/platform/desktop/desktop_shell.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace quillmere::app {

bool SystemDesktopShell::openFile(const QString &path)
{
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

bool SystemDesktopShell::showInFolder(const QString &path)
{
    // Made absolute first, since the file manager has its own working directory and could not
    // resolve a relative path.
    const QUrl file = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath());
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        QDBusInterface manager(QStringLiteral("org.freedesktop.FileManager1"),
                               QStringLiteral("/org/freedesktop/FileManager1"),
                               QStringLiteral("org.freedesktop.FileManager1"), bus);
        // The call below blocks; this limits its wait to three seconds before the folder is opened
        // instead.
        manager.setTimeout(3000);
        if (manager.isValid()) {
            const QDBusMessage answer = manager.call(
                QStringLiteral("ShowItems"), QStringList { file.toString(QUrl::FullyEncoded) }, QString());
            if (answer.type() == QDBusMessage::ReplyMessage)
                return true;
        }
    }
    // No file manager on the bus: the folder alone.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

} // namespace quillmere::app
