/*
 * Turns asset names into paths under the assets folder beside the running program; assetPath only
 * builds the path, while containedAssetPath also checks the text and then the file on disk.
 */
#include "app/core/assets.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace quillmere::app {

QString assetPath(const QString &name)
{
    QString relative = name;
    if (!relative.startsWith(QStringLiteral("assets/")))
        relative.prepend(QStringLiteral("assets/"));
    return QDir(QCoreApplication::applicationDirPath()).filePath(relative);
}

std::optional<QString> containedAssetPath(const QString &name)
{
    QString relative = name.trimmed();
    relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (relative.isEmpty() || relative.startsWith(QLatin1Char('/')) || relative.contains(QLatin1Char(':'))
        || relative.contains(QChar(0)))
        return std::nullopt;
    const QStringList segments = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (segments.contains(QStringLiteral("..")))
        return std::nullopt;
    // Canonical paths have links resolved and are empty when nothing exists there. The slash added
    // to the root in the prefix test keeps a sibling such as "assets2/a.png" from counting as
    // inside.
    const QFileInfo root(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("assets")));
    const QString rootPath = root.canonicalFilePath();
    const QFileInfo file(assetPath(relative));
    const QString filePath = file.canonicalFilePath();
    if (rootPath.isEmpty() || filePath.isEmpty() || !file.isFile()
        || !filePath.startsWith(rootPath + QLatin1Char('/')))
        return std::nullopt;
    return filePath;
}

} // namespace quillmere::app
