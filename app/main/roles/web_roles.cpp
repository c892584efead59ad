#include "app/main/roles/web_roles.h"

#include "channel/program_library.h"

#include <QDebug>
#include <QFile>

#include <future>

#include <dlfcn.h>

namespace quillmere::app::web_roles {

namespace {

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
    const QByteArray path = QFile::encodeName(channel::programLibraryPath(kLibraryName));
    running = std::async(std::launch::async, [path] {
        // Every symbol bound now, on this thread: the browser's start on the UI thread then finds its
        // calls resolved. The handle stays open for the process's life, as the library's own load does.
        // A failure here is no failure: the load in resolve() reports its own.
        dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
    });
}

void *resolve(const char *symbol)
{
    if (std::future<void> &running = preloading(); running.valid())
        running.wait();
    QString why;
    void *found = channel::resolveProgramSymbol(kLibraryName, symbol, &why);
    if (!found)
        qWarning().noquote() << "web view parts:" << why;
    return found;
}

} // namespace quillmere::app::web_roles
