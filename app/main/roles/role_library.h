#pragma once

namespace quillmere::app {

// The libraries of the roles, beside the module in its own folder, loaded by name by the roles that
// stand on them; the main window's process loads none of them.

// Loads the library `name` (once per process, never unloaded) and resolves `symbol` in it. Null, with the
// reason in the debug output, when either fails.
void *resolveRoleSymbol(const char *name, const char *symbol);

} // namespace quillmere::app
