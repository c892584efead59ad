#pragma once

#include <QIcon>

class QWidget;

namespace quillmere::host {

// The program icon (the application's logo, built into the host) at the sizes window managers ask for:
// 32 px small, 256 px big.
QIcon programIcon();

// Gives the application the program icon once `window` is first on screen (at once when it has no native
// window yet): making every size and sending it to the display server would otherwise come before the
// window's first paint. The sizes are made on a pooled thread from then on, so that only the sending is
// this thread's. Windows made later take it from the application.
void setProgramIconWhenShown(QWidget *window);

} // namespace quillmere::host
