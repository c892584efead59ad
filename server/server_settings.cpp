/*
 * Finds the data folder's server.ini and overlays its values on the defaults already in the
 * fields. The data folder and project must be set before loadFile() runs, because the first
 * locates the file and the second names the default bucket.
 */
#include "server/server_settings.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

namespace quillmere::server {

namespace {

QString iniPath(const QString &dataDir)
{
    return QDir(dataDir).filePath(QStringLiteral("server.ini"));
}

} // namespace

QVariant ServerSettings::extra(const QString &key, const QVariant &fallback) const
{
    QSettings ini(iniPath(dataDir), QSettings::IniFormat);
    return ini.value(key, fallback);
}

QString ServerSettings::defaultDataDir()
{
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/quillmere-cloud");
}

void ServerSettings::loadFile()
{
    QSettings ini(iniPath(dataDir), QSettings::IniFormat);
    // Unlike the numbers below, this is assigned even when the key is absent, which gives false.
    fullSync = ini.value(QStringLiteral("durability"))
                   .toString()
                   .compare(QLatin1String("full"), Qt::CaseInsensitive)
        == 0;
    bool ok = false;
    const qint64 maxBytes = ini.value(QStringLiteral("maxRequestBytes")).toLongLong(&ok);
    if (ok && maxBytes > 0)
        maxRequestBytes = maxBytes;
    const int logSize = ini.value(QStringLiteral("changeLogSize")).toInt(&ok);
    if (ok && logSize > 0)
        changeLogSize = logSize;
    // A missing, unparsable, zero or negative value leaves the field as it was. Values are parsed
    // as 64-bit and then converted to the field's own type.
    const auto positive = [&ini](const char *key, auto &field) {
        bool valid = false;
        const qint64 value = ini.value(QLatin1String(key)).toLongLong(&valid);
        if (valid && value > 0)
            field = std::remove_reference_t<decltype(field)>(value);
    };
    // The part before a slash is the INI section: this is maxObjectBytes under [storage].
    positive("storage/maxObjectBytes", maxObjectBytes);
    positive("maxConnections", maxConnections);
    positive("idleTimeoutMs", idleTimeoutMs);
    positive("requestTimeoutMs", requestTimeoutMs);
    positive("refreshTokenIdleDays", refreshTokenIdleDays);
    positive("bodyBytesInFlight", bodyBytesInFlight);
    positive("anonymousBodyBytes", anonymousBodyBytes);
    positive("maxHeadBytes", maxHeadBytes);
    positive("limits/writesPerMinute", writesPerMinute);
    positive("limits/storageBytesPerMinute", storageBytesPerMinute);
    positive("limits/signUpsPerMinute", signUpsPerMinute);
    positive("storage/userQuotaBytes", storageQuotaBytes);
    // Only "off", in any case, disables the rules; a missing key or a value such as "no" keeps
    // them on.
    accessRules
        = ini.value(QStringLiteral("rules")).toString().compare(QLatin1String("off"), Qt::CaseInsensitive)
        != 0;
    // A bucket set earlier wins; otherwise project "demo" gets "demo.local".
    if (bucket.isEmpty())
        bucket = projectId + QStringLiteral(".local");
}

} // namespace quillmere::server
