#include "cloud/auth/session_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>

#include <sys/stat.h>

namespace quillmere::cloud {

namespace {

// Files changed within this long of a read may be changed again under the same time stamps (they are
// taken from a coarse clock, a whole second on some file systems): such a read is not kept.
constexpr qint64 kSettledMs = 2000;

qint64 nanosOf(const timespec &t)
{
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

} // namespace

SessionFile::SessionFile(QString path, std::function<qint64()> nowMs)
    : m_path(path.isEmpty() ? defaultPath() : std::move(path))
    , m_nowMs(nowMs ? std::move(nowMs) : [] { return QDateTime::currentMSecsSinceEpoch(); })
{
}

QString SessionFile::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/Quillmere/session");
}

std::optional<Session> SessionFile::read() const
{
    struct stat info { };
    if (::stat(QFile::encodeName(m_path).constData(), &info) != 0) {
        m_readStamp.reset();
        return std::nullopt;
    }
    // Every write replaces the file (a new inode) or at least moves its change time.
    const Stamp stamp { quint64(info.st_dev), quint64(info.st_ino), qint64(info.st_size),
                        nanosOf(info.st_mtim), nanosOf(info.st_ctim) };
    if (m_readStamp == stamp)
        return m_readSession;
    std::optional<Session> session = parse();
    const qint64 lastChangeMs = std::max(stamp.modifiedNs, stamp.changedNs) / 1000000;
    if (m_nowMs() - lastChangeMs > kSettledMs) {
        m_readStamp = stamp;
        m_readSession = session;
    } else {
        m_readStamp.reset();
    }
    return session;
}

std::optional<Session> SessionFile::parse() const
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(file.read(64 * 1024));
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    Session s;
    s.uid = o.value(u"uid").toString();
    s.email = o.value(u"email").toString();
    s.displayName = o.value(u"displayName").toString();
    s.emailVerified = o.value(u"emailVerified").toBool();
    s.refreshToken = o.value(u"refreshToken").toString();
    s.idToken = o.value(u"idToken").toString();
    s.idTokenExpiresAtMs = o.value(u"idTokenExpiresAtMs").toString().toLongLong();
    if (s.uid.isEmpty() || s.refreshToken.isEmpty())
        return std::nullopt;
    return s;
}

bool SessionFile::write(const Session &s) const
{
    const QFileInfo info(m_path);
    QDir().mkpath(info.absolutePath());
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Before any byte is written, so the secret never sits in a readable file.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QJsonObject o {
        { QStringLiteral("uid"), s.uid },
        { QStringLiteral("email"), s.email },
        { QStringLiteral("displayName"), s.displayName },
        { QStringLiteral("emailVerified"), s.emailVerified },
        { QStringLiteral("refreshToken"), s.refreshToken },
        { QStringLiteral("idToken"), s.idToken },
        { QStringLiteral("idTokenExpiresAtMs"), QString::number(s.idTokenExpiresAtMs) },
    };
    file.write(QJsonDocument(o).toJson(QJsonDocument::Compact));
    if (!file.commit())
        return false;
    QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}

void SessionFile::remove() const
{
    QFile::remove(m_path);
}

} // namespace quillmere::cloud
