#include "host/debug_log.h"

#include "channel/private_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere::host {

namespace {

constexpr qint64 kDefaultSizeCap = 2 * 1024 * 1024;

std::mutex &logMutex()
{
    static std::mutex mutex;
    return mutex;
}

QString &overridePath()
{
    static QString path;
    return path;
}

qint64 &sizeCap()
{
    static qint64 cap = kDefaultSizeCap;
    return cap;
}

QString defaultPath()
{
    QString folder = privateFolderPath();
    // Without a runtime folder, one of this user's own under the shared temporary folder; appendDebugLog
    // refuses it when someone else made it first.
    if (folder.isEmpty())
        folder = QDir::tempPath() + QStringLiteral("/quillmere-%1").arg(::geteuid());
    return folder + QStringLiteral("/host_log.txt");
}

} // namespace

QString debugLogPath()
{
    return overridePath().isEmpty() ? defaultPath() : overridePath();
}

void setDebugLogLocationForTests(const QString &path, qint64 cap)
{
    std::lock_guard lock(logMutex());
    overridePath() = path;
    sizeCap() = cap > 0 ? cap : kDefaultSizeCap;
}

void appendDebugLog(const QString &line)
{
    std::lock_guard lock(logMutex());
    const QString path = debugLogPath();
    // A folder another user made, or a link, would hand our log to them.
    if (!makePrivateFolder(QFileInfo(path).absolutePath()))
        return;
    const QByteArray file = QFile::encodeName(path);

    struct stat info { };
    if (::lstat(file.constData(), &info) == 0 && info.st_size >= sizeCap()) {
        const QByteArray aside = file + ".1";
        ::rename(file.constData(), aside.constData());
    }
    // O_NOFOLLOW: a link planted in place of the log must not redirect our writes.
    const int fd = ::open(file.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // One write per line, so lines from several processes never interleave.
    const QByteArray bytes = line.toUtf8() + '\n';
    const ssize_t written = ::write(fd, bytes.constData(), size_t(bytes.size()));
    Q_UNUSED(written);
    ::close(fd);
}

} // namespace quillmere::host
