#pragma once

#include <chrono>

namespace quillmere::host {

// Makes sure the process ends with `code` within `limit` from now, whatever its teardown waits for: a
// thread of its own ends it then unless it has ended by itself. The browser engine's teardown waits for
// the thread its pages' scripts run on when that runs in this process, and a script that never returns
// would keep the process, with nothing on screen, for ever.
void endWithin(std::chrono::milliseconds limit, int code);

} // namespace quillmere::host
