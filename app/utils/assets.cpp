/*
 * Maps "logo.png" and "assets/logo.png" to the same path beside the executable, whatever the
 * working directory.
 */
#include "app/utils/assets.h"

#include <QCoreApplication>
#include <QDir>

namespace quillmere::app {

QString assetPath(const QString &name)
{
    QString relative = name;
    if (!relative.startsWith(QStringLiteral("assets/")))
        relative.prepend(QStringLiteral("assets/"));
    return QDir(QCoreApplication::applicationDirPath()).filePath(relative);
}

} // namespace quillmere::app
