#include "host/native_channel.h"

namespace quillmere::host {

// Until the host's method table is in place every call is answered as not implemented, which is what a
// channel without a handler does.
void registerNativeWindowChannel(HostWindow *)
{
}

} // namespace quillmere::host
