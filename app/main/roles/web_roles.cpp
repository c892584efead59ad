#include "app/main/roles/web_roles.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>

#include <future>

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

QString libraryPath()
{
    return QDir(moduleFolder()).filePath(QStringLiteral("lib") + QLatin1String(kLibraryName) + ".so");
}

// The preload's thread; waited for before the library is loaded here, and at the process's end.
std::future<void> &preloading()
{
    static std::future<void> running;
    return running;
}

} // namespace

void preload()
{
    std::future<void> &running = preloading();
    if (running.valid())
        return;
    const QByteArray path = QFile::encodeName(libraryPath());
    running = std::async(std::launch::async, [path] {
        // Every symbol bound now, on this thread: the browser's start on the UI thread then finds its
        // calls resolved. The handle stays open for the process's life, as the library's own load does.
        // A failure here is no failure: the load in resolve() reports its own.
        dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
    });
}

void *resolve(const char *symbol)
{
    static QLibrary library;
    if (!library.isLoaded()) {
        if (std::future<void> &running = preloading(); running.valid())
            running.wait();
        library.setFileName(libraryPath());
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
