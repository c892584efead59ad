#include "app/main/roles/web_roles.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>

#include <dlfcn.h>

namespace quillmere::app::web_roles {

namespace {

// The folder of the library holding this code: the module's, wherever the program was started from.
QString moduleFolder()
{
    Dl_info info {};
    if (dladdr(reinterpret_cast<void *>(&resolve), &info) == 0 || !info.dli_fname)
        return QString();
    return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
}

} // namespace

void *resolve(const char *symbol)
{
    static QLibrary library;
    if (!library.isLoaded()) {
        library.setFileName(
            QDir(moduleFolder()).filePath(QStringLiteral("lib") + QLatin1String(kLibraryName)));
        if (!library.load()) {
            qWarning().noquote() << "web view parts not loaded:" << library.errorString();
            return nullptr;
        }
    }
    void *found = reinterpret_cast<void *>(library.resolve(symbol));
    if (!found)
        qWarning().noquote() << "web view parts have no" << symbol;
    return found;
}

} // namespace quillmere::app::web_roles
