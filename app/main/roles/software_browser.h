#pragma once

namespace quillmere::app {

// The browsers of this process compose in software, into their windows' own backing stores: no window
// turns to GL composition (whose textures are composed apart from the widgets painted over them), and the
// browser keeps no GL surfaces of its own (several MB of every process that has them, and a repaint
// through GL for each change). Called before the process's first web view, the first Qt Quick window, is
// made; later calls change nothing.
void composeBrowsersInSoftware();

} // namespace quillmere::app
