#pragma once

#include <QString>

namespace quillmere::app {

// The path of an asset by its name ("assets/logo.png", "assets/chat_editor.html"): the assets folder
// beside the running program, where the build puts it.
QString assetPath(const QString &name);

} // namespace quillmere::app
