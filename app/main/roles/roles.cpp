#include "app/main/roles/roles.h"

#include "app/main/roles/role_library.h"

#include <stdexcept>

namespace quillmere::app {

namespace {

constexpr char kWindowRoles[] = "quillmere_window_roles";
using BuildWindowRole = QWidget *(*)(AppContext &, const WindowLaunch &, QWidget *);

} // namespace

QWidget *buildRootView(AppContext &context, const WindowLaunch &launch, QWidget *parent)
{
    if (launch.role == WindowRole::Main)
        return buildMainWindow(context, launch, parent);
    // The other windows' screens are a library of their own, which the main window's process never maps.
    const auto build
        = reinterpret_cast<BuildWindowRole>(resolveRoleSymbol(kWindowRoles, "quillmere_build_window_role"));
    QWidget *view = build ? build(context, launch, parent) : nullptr;
    if (!view)
        throw std::runtime_error("the window's screens could not be loaded");
    return view;
}

} // namespace quillmere::app
