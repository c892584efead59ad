#pragma once

#include <QString>

namespace quillmere::app {

// A path in the temporary folder that no other process picks: the prefix, the current epoch milliseconds,
// this process's id and a random part, then ".extension". The file is not made.
QString uniqueTempPath(const QString &prefix, const QString &extension);

} // namespace quillmere::app
