#pragma once

#include <QString>

namespace quillmere {

// The folder of short-lived private files (hub key, note hand-over, host log): <runtime folder>/quillmere,
// 0700.
QString privateFolderPath();
// Creates the folder when missing and makes sure it is a real folder of this user with mode 0700.
// Returns its path, or empty when it cannot be made private.
QString ensurePrivateFolder();
// The same for any folder: creates `path` (not its parents) 0700 when missing; true when it then is a real
// folder of this user that no one else can enter. A folder someone else made, or a link, is refused.
bool makePrivateFolder(const QString &path);
// True when `path` is a real folder (not a link) owned by this user that no one else can enter.
bool isPrivateFolder(const QString &path);

} // namespace quillmere
