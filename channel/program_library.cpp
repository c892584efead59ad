#include "channel/library_folder.h"

#include <QDir>
#include <QFileInfo>

#include <dlfcn.h>

namespace quillmere::channel {

QString programLibraryPath(const char *name)
{
    // The folder of the library holding this code.
    Dl_info info {};
    QString folder;
    if (dladdr(reinterpret_cast<void *>(&programLibraryPath), &info) != 0 && info.dli_fname)
        folder = QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
    return QDir(folder).filePath(QStringLiteral("lib") + QLatin1String(name) + ".so");
}

} // namespace quillmere::channel
