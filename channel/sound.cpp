#include "channel/sound.h"

#include <QDir>
#include <QFileInfo>
#include <QLibrary>

#include <dlfcn.h>

namespace quillmere::sound {

namespace {

// The folder of the library holding this code, where the program's libraries lie side by side.
QString libraryFolder()
{
    Dl_info info {};
    if (dladdr(reinterpret_cast<void *>(&newPlayer), &info) == 0 || !info.dli_fname)
        return QString();
    return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
}

struct Loaded {
    NewPlayer make = nullptr;
    QString error;
};

const Loaded &loaded()
{
    static const Loaded once = [] {
        Loaded l;
        QLibrary library(
            QDir(libraryFolder()).filePath(QStringLiteral("lib") + QLatin1String(kLibraryName) + ".so"));
        if (!library.load()) {
            l.error = library.errorString();
            return l;
        }
        l.make = reinterpret_cast<NewPlayer>(library.resolve(kNewPlayer));
        if (!l.make)
            l.error = library.errorString();
        return l;
    }();
    return once;
}

} // namespace

Player *newPlayer(QObject *parent, QString *error)
{
    const Loaded &l = loaded();
    if (!l.make) {
        if (error)
            *error = l.error;
        return nullptr;
    }
    return l.make(parent);
}

} // namespace quillmere::sound
