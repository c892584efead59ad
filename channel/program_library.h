#pragma once

#include <QString>

namespace quillmere::channel {

// The program's libraries lie side by side (libquillmere_channel.so among them), wherever the program
// was started from. The file of the library `name` ("quillmere_sound") there.
QString programLibraryPath(const char *name);

// Loads the program's library `name` (once per process, never unloaded; a failed load is not tried
// again) and resolves `symbol` in it. Null, with the reason in *error, when either fails.
void *resolveProgramSymbol(const char *name, const char *symbol, QString *error = nullptr);

} // namespace quillmere::channel
