#pragma once

class QWidget;

namespace quillmere::host {

class HostWindow;

// Installs the host's handlers on "quillmere/native" (every process) and "quillmere/login_input"
// (main process). Called once by the entry point after the host window exists.
void registerNativeWindowChannel(HostWindow *window);

} // namespace quillmere::host
