#include "app/main/roles/role_library.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLibrary>

#include <dlfcn.h>

namespace quillmere::app {

namespace {

// The folder of the library holding this code: the module's, wherever the program was started from.
QString moduleFolder()
{
    Dl_info info {};
    if (dladdr(reinterpret_cast<void *>(&resolveRoleSymbol), &info) == 0 || !info.dli_fname)
        return QString();
    return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
}

} // namespace

QString roleLibraryPath(const char *name)
{
    return QDir(moduleFolder()).filePath(QStringLiteral("lib") + QLatin1String(name) + ".so");
}

void *resolveRoleSymbol(const char *name, const char *symbol)
{
    // Loaded on the UI thread only; the libraries stay for the process's life.
    static QHash<QByteArray, QLibrary *> loaded;
    QLibrary *&library = loaded[QByteArray(name)];
    if (!library) {
        auto *made = new QLibrary(roleLibraryPath(name));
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
