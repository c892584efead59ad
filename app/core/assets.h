#pragma once

#include <QString>

#include <optional>

namespace quillmere::app {

// The path of an asset by its name ("assets/logo.png", "assets/chat_editor.html"): the assets folder
// beside the running program, where the build puts it.
QString assetPath(const QString &name);

// For names that come from outside the program (a room picture reference): the path of an existing file
// inside the assets folder, or none. Absolute paths, drive letters, URL schemes, ".." segments and links
// that lead out of the folder all give none, so such a name can never reach another file.
std::optional<QString> containedAssetPath(const QString &name);

} // namespace quillmere::app
