#pragma once

#include "app/main/app_shell.h"

#include <QApplication>

#include <stdexcept>

namespace quillmere::testing {

// The process's shell, made by the module's entry point as a child of the application object.
inline app::AppShell &shell()
{
    auto *found = qApp->findChild<app::AppShell *>(QString(), Qt::FindDirectChildrenOnly);
    if (!found)
        throw std::logic_error("no shell yet");
    return *found;
}

} // namespace quillmere::testing
