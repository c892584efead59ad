/*
 * Finds a symbol in a library loaded by name, keeping each loaded library in a static table so
 * that later calls reuse it.
 */
#include "app/main/roles/role_library.h"

#include "channel/library_folder.h"

#include <QDebug>
#include <QHash>
#include <QLibrary>

namespace quillmere::app {

void *resolveRoleSymbol(const char *name, const char *symbol)
{
    // Loaded on the UI thread only; the libraries stay for the process's life.
    static QHash<QByteArray, QLibrary *> loaded;
    // A new name inserts a null entry; a failed load leaves it null, so the next call for that
    // name tries again.
    QLibrary *&library = loaded[QByteArray(name)];
    if (!library) {
        auto *made = new QLibrary(channel::programLibraryPath(name));
        if (!made->load()) {
            qWarning().noquote() << name << "not loaded:" << made->errorString();
            delete made;
            return nullptr;
        }
        library = made;
    }
    void *found = reinterpret_cast<void *>(library->resolve(symbol));
    if (!found)
        qWarning().noquote() << name << "has no" << symbol;
    return found;
}

} // namespace quillmere::app
