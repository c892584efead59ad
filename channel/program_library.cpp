/*
 * Finds the program's shared libraries beside the one holding this code, loads them on demand and
 * resolves symbols in them. Outcomes are kept per library name in a table shared by all threads.
 */
#include "channel/program_library.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLibrary>
#include <QMutex>

#include <dlfcn.h>

namespace quillmere::channel {

QString programLibraryPath(const char *name)
{
    // The folder of the library holding this code.
    Dl_info info {};
    QString folder;
    // The address of this very function tells dladdr which file to report.
    if (dladdr(reinterpret_cast<void *>(&programLibraryPath), &info) != 0 && info.dli_fname)
        folder = QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
    return QDir(folder).filePath(QStringLiteral("lib") + QLatin1String(name) + ".so");
}

void *resolveProgramSymbol(const char *name, const char *symbol, QString *error)
{
    struct Loaded {
        QLibrary *library = nullptr; // loaded, kept for the process's life
        QString error; // why it is not
    };
    static QMutex mutex;
    static QHash<QByteArray, Loaded> loaded;
    // Held during loading too, so two threads asking for one library cannot both load it.
    const QMutexLocker lock(&mutex);
    auto it = loaded.find(QByteArray(name));
    if (it == loaded.end()) {
        Loaded l;
        auto *library = new QLibrary(programLibraryPath(name));
        if (library->load())
            l.library = library;
        else {
            // The text must be copied before the QLibrary is deleted; later calls report this
            // stored reason.
            l.error = library->errorString();
            delete library;
        }
        it = loaded.insert(QByteArray(name), l);
    }
    if (!it->library) {
        if (error)
            *error = it->error;
        return nullptr;
    }
    // Symbols are looked up anew on each call; a missing one leaves the library loaded.
    void *found = reinterpret_cast<void *>(it->library->resolve(symbol));
    if (!found && error)
        *error = it->library->errorString();
    return found;
}

} // namespace quillmere::channel
