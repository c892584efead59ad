#pragma once

#include <QIcon>

namespace quillmere::host {

// The program icon, drawn by the program itself (a red speech bubble with a quill), at the sizes window
// managers ask for (32 px small, 256 px big).
QIcon programIcon();

} // namespace quillmere::host
