/*
 * Names, checks and creates a folder in the user's runtime location that is closed to group and
 * others. ensurePrivateFolder may create it or tighten its mode and returns an empty string on
 * failure; isPrivateFolder only looks.
 */
#include "app/utils/private_folder.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace quillmere::app {

QString privateFolderPath()
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty())
        return {};
    return runtime + QStringLiteral("/quillmere");
}

bool isPrivateFolder(const QString &path)
{
    struct stat st { };
    // lstat reports a symbolic link itself, so a link to a folder fails the directory test.
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    // 0700 & 077 is 0 and passes; 0750 leaves 050 and fails.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

QString ensurePrivateFolder()
{
    const QString path = privateFolderPath();
    if (path.isEmpty())
        return {};
    const QByteArray native = QFile::encodeName(path);
    // An existing entry is accepted here; the type and owner checks below decide whether it will
    // do.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return {};
    struct stat st { };
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return {};
    if ((st.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0)
        return {};
    return path;
}

} // namespace quillmere::app
