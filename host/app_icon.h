#pragma once

#include <QIcon>

namespace quillmere::host {

// The program icon (the application's logo, built into the host) at the sizes window managers ask for:
// 32 px small, 256 px big.
QIcon programIcon();

} // namespace quillmere::host
