#include "cloud/auth/session_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

namespace quillmere::cloud {

SessionFile::SessionFile(QString path)
    : m_path(path.isEmpty() ? defaultPath() : std::move(path))
{
}

QString SessionFile::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/Quillmere/session");
}

std::optional<Session> SessionFile::read() const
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
