#include "app/main/app_shell.h"

#include "channel/app_module.h"

// The entry point the host resolves in libquillmere_app.so (channel/app_module.h).
extern "C" Q_DECL_EXPORT int quillmere_app_main(quillmere::HostContext *context)
{
    if (!context)
        return 1;
    return quillmere::app::AppShell::main(*context);
}
