/*
 * Keeps a JSON object of message ids and local paths on disk that several windows can share.
 * Loading is a plain read without the lock, which works because saving swaps in a finished file;
 * saving runs read, merge and replace as one locked step. Both answer with an empty optional when
 * there is nothing to give, and a caller tells a failure from an absent registry only by the text
 * left in `error`.
 */
#include "app/features/chat/download_registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QSaveFile>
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
    // A blank file would fail to parse, so it is caught first and counts as no registry, without a
    // reason.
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
        // Numbers and booleans become text here, while null, arrays and objects become an empty
        // string and are dropped. A path that now names a folder is dropped too.
        const QString local = it.value().toVariant().toString();
        if (!local.isEmpty() && QFileInfo(local).isFile())
            kept.insert(it.key(), local);
    }
    return kept;
}

std::optional<QHash<QString, QString>> saveDownloadRegistry(const QString &path,
                                                            const QHash<QString, QString> &entries,
                                                            const QSet<QString> &removed, QString *error)
{
    const auto failed = [&](const QString &why) -> std::optional<QHash<QString, QString>> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    // Windows of other rooms save the same file: one at a time, each over the other's latest.
    QLockFile lock(path + QStringLiteral(".lock"));
    lock.setStaleLockTime(10000);
    // Waits up to five seconds, blocking the calling thread. The lock is held until the function
    // returns, so it covers the read as well as the commit.
    if (!lock.tryLock(5000))
        return failed(QStringLiteral("the registry is locked by another window"));

    QJsonObject merged;
    QFile current(path);
    if (current.open(QIODevice::ReadOnly)) {
        const QJsonDocument doc = QJsonDocument::fromJson(current.readAll());
        // A file that is not an object holds nothing worth keeping.
        if (doc.isObject())
            merged = doc.object();
        current.close();
    }
    // Removal comes before insertion, so an id in both sets stays: with "a" in `removed` and "a" →
    // "/x" in `entries`, the file ends with "/x".
    for (const QString &id : removed)
        merged.remove(id);
    for (auto it = entries.begin(); it != entries.end(); ++it)
        merged.insert(it.key(), it.value());

    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return failed(out.errorString());
    out.write(QJsonDocument(merged).toJson(QJsonDocument::Compact));
    // A failed write is remembered by QSaveFile and makes the commit fail, so this one check
    // covers both.
    if (!out.commit())
        return failed(out.errorString());

    // Unlike loading, this does not test whether the files still exist.
    QHash<QString, QString> result;
    for (auto it = merged.begin(); it != merged.end(); ++it) {
        const QString local = it.value().toVariant().toString();
        if (!local.isEmpty())
            result.insert(it.key(), local);
    }
    return result;
}

} // namespace quillmere::app
