/*
 * Joins the temporary folder, prefix, clock, process id and the first 12 hex digits of a random
 * UUID, which tells apart calls made within one millisecond.
 */
#include "app/core/temp_files.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QUuid>

namespace quillmere::app {

QString uniqueTempPath(const QString &prefix, const QString &extension)
{
    return QDir::tempPath()
        + QStringLiteral("/%1%2_%3_%4.%5")
              .arg(prefix)
              .arg(QDateTime::currentMSecsSinceEpoch())
              .arg(QCoreApplication::applicationPid())
              .arg(QUuid::createUuid().toString(QUuid::Id128).left(12), extension);
}

} // namespace quillmere::app
