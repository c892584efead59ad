#include "app/features/chat/download_registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

namespace quillmere::app {

QString downloadRegistryFile()
{
    const QString folder = QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                               .filePath(QStringLiteral("Orvane"));
    QDir().mkpath(folder);
    return QDir(folder).filePath(QStringLiteral("download_registry.json"));
}

std::optional<QHash<QString, QString>> loadDownloadRegistry(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return std::nullopt;
    }
    const QByteArray content = file.readAll();
    if (content.trimmed().isEmpty())
        return std::nullopt;
    QJsonParseError parse;
    const QJsonDocument doc = QJsonDocument::fromJson(content, &parse);
    if (parse.error != QJsonParseError::NoError) {
        if (error)
            *error = parse.errorString();
        return std::nullopt;
    }
    if (!doc.isObject())
        return std::nullopt;
    QHash<QString, QString> kept;
    const QJsonObject entries = doc.object();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        const QString local = it.value().toVariant().toString();
        if (!local.isEmpty() && QFileInfo(local).isFile())
            kept.insert(it.key(), local);
    }
    return kept;
}

} // namespace quillmere::app
