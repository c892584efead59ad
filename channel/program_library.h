#pragma once

#include <QString>

namespace quillmere::channel {

// The program's libraries lie side by side (libquillmere_channel.so among them), wherever the program
// was started from. The file of the library `name` ("quillmere_sound") there.
QString programLibraryPath(const char *name);

} // namespace quillmere::channel
