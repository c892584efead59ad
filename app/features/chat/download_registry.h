#pragma once

#include <QHash>
#include <QString>

#include <optional>

namespace quillmere::app {

// Where the window remembers downloaded files: "Orvane/download_registry.json" under the application
// support folder, which is made when missing.
QString downloadRegistryFile();

// The registry's entries (message id → local path) whose file still exists. None when the file is
// missing, blank or not a JSON object; a reason goes to `error` when it cannot be read or decoded.
std::optional<QHash<QString, QString>> loadDownloadRegistry(const QString &path, QString *error = nullptr);

} // namespace quillmere::app
