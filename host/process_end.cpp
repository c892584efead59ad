/*
 * Enforces a time limit with a detached sleeping thread; _Exit skips destructors and exit handlers
 * and need not flush streams, hence the explicit fflush before it.
 */
#include "host/process_end.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace quillmere::host {

void endWithin(std::chrono::milliseconds limit, int code)
{
    std::thread([limit, code] {
        std::this_thread::sleep_for(limit);
        std::fprintf(stderr, "quillmere: the window's teardown did not end in %lld ms; ending it\n",
                     static_cast<long long>(limit.count()));
        std::fflush(nullptr);
        std::_Exit(code);
    }).detach();
}

} // namespace quillmere::host
