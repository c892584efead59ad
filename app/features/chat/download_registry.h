#pragma once

#include <QHash>
#include <QSet>
#include <QString>

#include <optional>

namespace quillmere::app {

// Where the window remembers downloaded files: "Orvane/download_registry.json" under the application
// support folder, which is made when missing.
QString downloadRegistryFile();

// The registry's entries (message id → local path) whose file still exists. None when the file is
// missing, blank or not a JSON object; a reason goes to `error` when it cannot be read or decoded.
std::optional<QHash<QString, QString>> loadDownloadRegistry(const QString &path, QString *error = nullptr);

// Writes the registry as this window sees it without dropping what other windows wrote meanwhile: the file
// is read again, `removed` ids leave it, `entries` are put over it, and the result replaces the file at
// once (a crash leaves the old file or the new one, never half of either). Returns the merged entries,
// or none with a reason in `error` when it could not be written.
std::optional<QHash<QString, QString>> saveDownloadRegistry(const QString &path,
                                                            const QHash<QString, QString> &entries,
                                                            const QSet<QString> &removed = {},
                                                            QString *error = nullptr);

} // namespace quillmere::app
