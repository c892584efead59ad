/*
 * Finds, creates and checks a folder that its user alone can enter. ensurePrivateFolder joins the
 * steps and returns an empty path when one fails.
 */
#include "channel/private_folder.h"

#include <QFile>
#include <QStandardPaths>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace quillmere {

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
    // lstat describes a link itself, not its target, so a link fails the directory test below.
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    // Mask 077 covers group and others: 0750 leaves 050 and is refused, 0700 leaves 0.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool makePrivateFolder(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QByteArray native = QFile::encodeName(path);
    // An existing entry is no failure yet; type and owner are checked before its mode is changed.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st { };
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    // Our own folder left open by an older version or a umask is closed again.
    return (st.st_mode & 077) == 0 || ::chmod(native.constData(), 0700) == 0;
}

QString ensurePrivateFolder()
{
    const QString path = privateFolderPath();
    return makePrivateFolder(path) ? path : QString();
}

} // namespace quillmere
