#pragma once

#include <QString>

namespace quillmere::app {

// What the desktop does with a local file: open it in the program its type belongs to, or show it in the
// file manager. The path is always handed over as one value, never through a command interpreter.
class DesktopShell {
public:
    virtual ~DesktopShell() = default;
    // False when the desktop could not take the request.
    virtual bool openFile(const QString &path) = 0;
    virtual bool showInFolder(const QString &path) = 0;
};

// The running desktop: the system's file handler, and the file manager's ShowItems over D-Bus with the
// folder itself as the fallback.
class SystemDesktopShell : public DesktopShell {
public:
    bool openFile(const QString &path) override;
    bool showInFolder(const QString &path) override;
};

} // namespace quillmere::app
