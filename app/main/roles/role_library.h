#pragma once

#include <QString>

namespace quillmere::app {

// The libraries of the roles, beside the module in its own folder, loaded by name by the roles that
// stand on them; the main window's process loads none of them.

// The file of the library `name` ("quillmere_window_roles") beside the module.
QString roleLibraryPath(const char *name);

// Loads the library `name` (once per process, never unloaded) and resolves `symbol` in it. Null, with the
// reason in the debug output, when either fails.
void *resolveRoleSymbol(const char *name, const char *symbol);

} // namespace quillmere::app
