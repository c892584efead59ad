/*
 * Gives a process the root view of its window role. The main window's builder is linked in and
 * called directly; for the other roles a table names a library and an entry in it, which is
 * resolved at run time and called with the same three arguments.
 */
#include "app/main/roles/roles.h"

#include "channel/program_library.h"

#include <stdexcept>

namespace quillmere::app {

namespace {

using BuildRoleView = QWidget *(*)(AppContext &, const WindowLaunch &, QWidget *);

// Each window but the main window has its screens in a library of its own.
struct RoleLibrary {
    // Both names are null for a role without a library; buildRootView tests `library` before it
    // resolves anything.
    const char *library;
    const char *entry;
};

RoleLibrary roleLibrary(WindowRole role)
{
    switch (role) {
    case WindowRole::ChatWindow:
        return { "quillmere_chat_role", "quillmere_build_chat_window" };
    case WindowRole::ImageWindow:
        return { "quillmere_image_role", "quillmere_build_image_window" };
    case WindowRole::NoteWindow:
        return { "quillmere_note_role", "quillmere_build_note_window" };
    case WindowRole::NoteDetailWindow:
        return { "quillmere_note_detail_role", "quillmere_build_note_detail_window" };
    case WindowRole::Main:
        break;
    }
    return { nullptr, nullptr };
}

} // namespace

QWidget *buildRootView(AppContext &context, const WindowLaunch &launch, QWidget *parent)
{
    if (launch.role == WindowRole::Main)
        return buildMainWindow(context, launch, parent);
    // The other windows' screens: libraries the main window's process never maps.
    const RoleLibrary of = roleLibrary(launch.role);
    QString why;
    // The cast fixes the signature: each entry has to take exactly the parameters of
    // BuildRoleView, since a symbol found by name carries no types.
    const auto build = of.library
        ? reinterpret_cast<BuildRoleView>(channel::resolveProgramSymbol(of.library, of.entry, &why))
        : nullptr;
    QWidget *view = build ? build(context, launch, parent) : nullptr;
    if (!view)
        throw std::runtime_error("the window's screens could not be loaded: " + why.toStdString());
    return view;
}

} // namespace quillmere::app
