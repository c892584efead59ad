#pragma once

#include <QIcon>

namespace quillmere::host {

// The program icon at the sizes window managers ask for (32 px small, 256 px big): the application's
// assets/logo.png beside the program, or, without it, one drawn here (a red speech bubble with a quill).
QIcon programIcon();

} // namespace quillmere::host
