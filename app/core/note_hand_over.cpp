/*
 * Passes a note between processes through a one-time file in the private folder. write creates the
 * file and returns "@" plus its path as an argument; isHandOver recognises that form, and take
 * checks, reads and deletes the file.
 */
#include "app/core/note_hand_over.h"

#include "channel/private_folder.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere::app {

namespace {

bool writeAll(int fd, const QByteArray &data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        // A signal may interrupt a write before any byte is taken, so it is repeated; a partial
        // write continues from done.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

} // namespace

std::optional<QString> NoteHandOver::write(const QByteArray &noteJson)
{
    const QString folder = ensurePrivateFolder();
    if (folder.isEmpty())
        return std::nullopt;
    // Two random 64-bit values, each padded to 16 hex digits, give a fixed-length name of 32
    // digits.
    const quint64 a = QRandomGenerator::system()->generate64();
    const quint64 b = QRandomGenerator::system()->generate64();
    const QString path = folder
        + QStringLiteral("/note-%1%2.json").arg(a, 16, 16, QLatin1Char('0')).arg(b, 16, 16, QLatin1Char('0'));
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL makes an existing name an error, so no other file is ever overwritten.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::nullopt;
    // The umask may have narrowed the mode given to open, and take accepts exactly 0600.
    const bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, noteJson);
    // close can report a delayed write error, so its result counts too; a partial note is removed.
    if (::close(fd) != 0 || !ok) {
        ::unlink(native.constData());
        return std::nullopt;
    }
    return QStringLiteral("@") + path;
}

bool NoteHandOver::isHandOver(const QString &argument)
{
    return argument.startsWith(QLatin1Char('@'));
}

// Expects the path without the leading "@", which would make it relative and so refused.
std::optional<QByteArray> NoteHandOver::take(const QString &path)
{
    const QString folder = privateFolderPath();
    if (!isPrivateFolder(folder)) {
        qWarning() << "note hand-over refused: no private folder";
        return std::nullopt;
    }
    const QFileInfo info(path);
    if (!info.isAbsolute() || info.fileName().isEmpty()
        || QDir(info.absolutePath()).canonicalPath() != QDir(folder).canonicalPath()) {
        qWarning() << "note hand-over refused: not in the private folder" << path;
        return std::nullopt;
    }
    const QByteArray native = QFile::encodeName(info.absoluteFilePath());
    // O_NONBLOCK keeps the open from hanging on a named pipe before its type is checked.
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        qWarning() << "note hand-over refused: cannot open" << path;
        return std::nullopt;
    }
    struct stat st { };
    // Checked on the open descriptor, so the answers belong to the very file read below, even if
    // the name is replaced meanwhile.
    const bool plainPrivate = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()
        && (st.st_mode & 07777) == 0600 && st.st_nlink == 1 && st.st_size <= kMaxBytes;
    if (!plainPrivate) {
        ::close(fd);
        qWarning() << "note hand-over refused: not a private file" << path;
        return std::nullopt;
    }
    QByteArray data;
    data.reserve(qsizetype(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        data.append(buffer, n);
        // The file may grow after the size check, so the limit is applied to the bytes read as
        // well.
        if (data.size() > kMaxBytes) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    // Read once: nobody gets the note from this file again.
    if (::unlink(native.constData()) != 0)
        qWarning() << "note hand-over: could not delete" << path;
    // A failed delete is only warned about; the note is still delivered.
    return data;
}

} // namespace quillmere::app
