/*
 * Gathers the program's server addresses, project names and hub limits. load() starts from a
 * complete set of local defaults and lets the INI file replace single entries, so a missing file
 * or key leaves a usable value. Addresses that depend on others are built from these fields: the
 * listen address while loading, the rest when asked for.
 */
#include "app/core/app_settings.h"

#include <QSettings>
#include <QStandardPaths>

namespace quillmere::app {

const QString AppSettings::kLocalServer = QStringLiteral("http://127.0.0.1:9400");

namespace {

// Removes every trailing slash, so callers can add their own "/" without doubling it.
QString stripSlash(QString text)
{
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

// https becomes wss; any other scheme, http included, becomes ws.
QString listenUrlFor(const QString &documentsBase, const QString &database)
{
    QUrl url(stripSlash(documentsBase));
    url.setScheme(url.scheme() == QStringLiteral("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    return url.toString() + QStringLiteral("/v1/") + database + QStringLiteral("/documents:listen");
}

} // namespace

AppSettings AppSettings::defaults()
{
    AppSettings s;
    s.projectId = QStringLiteral("quillmere-local");
    // The local server accepts any key; a hosted project puts its own in the settings file.
    s.apiKey = QStringLiteral("quillmere-local-api-key");
    s.appId = QStringLiteral("1:000000000000:desktop:quillmere");
    s.messagingSenderId = QStringLiteral("000000000000");
    s.authDomain = QStringLiteral("127.0.0.1");
    s.storageBucket = QStringLiteral("quillmere-local.local");
    s.documentsBase = kLocalServer;
    // databaseName() reads projectId, so both it and documentsBase must be set by now.
    s.listenUrl = listenUrlFor(s.documentsBase, s.databaseName());
    s.authBase = kLocalServer + QStringLiteral("/identitytoolkit.googleapis.com/v1");
    s.tokenBase = kLocalServer + QStringLiteral("/securetoken.googleapis.com/v1");
    s.storageBase = kLocalServer + QStringLiteral("/v0");
    s.functionsEndpoint = kLocalServer + QStringLiteral("/quillmere-local/us-central1");
    s.updateHost = QStringLiteral("127.0.0.1:9400");
    s.socialLoginKey = QStringLiteral("4f1c9a7e2b6d4e08a3c5f7b9d1e2a4c6");
    s.makerSite = kLocalServer + QLatin1Char('/');
    return s;
}

QString AppSettings::filePath()
{
    // A non-empty environment variable names the whole file path; an empty one counts as unset.
    const QString fromEnv = qEnvironmentVariable(kConfigEnv);
    if (!fromEnv.isEmpty())
        return fromEnv;
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/Quillmere/quillmere.conf");
}

AppSettings AppSettings::load(const QString &path)
{
    AppSettings s = defaults();
    QSettings file(path, QSettings::IniFormat);
    // An entry that is present but empty still replaces the default, with an empty string.
    const auto read = [&file](const char *key, QString &field) {
        const QString name = QString::fromLatin1(key);
        if (file.contains(name))
            field = file.value(name).toString().trimmed();
    };
    read("cloud/projectId", s.projectId);
    read("cloud/apiKey", s.apiKey);
    read("cloud/appId", s.appId);
    read("cloud/messagingSenderId", s.messagingSenderId);
    read("cloud/authDomain", s.authDomain);
    read("cloud/storageBucket", s.storageBucket);
    read("cloud/documentsBase", s.documentsBase);
    read("cloud/listenUrl", s.listenUrl);
    read("cloud/authBase", s.authBase);
    read("cloud/tokenBase", s.tokenBase);
    read("cloud/storageBase", s.storageBase);
    read("cloud/functionsEndpoint", s.functionsEndpoint);
    read("update/host", s.updateHost);
    read("social/loginKey", s.socialLoginKey);
    read("maker/site", s.makerSite);
    if (file.contains(QStringLiteral("hub/port"))) {
        bool ok = false;
        const uint port = file.value(QStringLiteral("hub/port")).toString().trimmed().toUInt(&ok);
        // Text that is no number, or one out of range such as 0 or 70000, is ignored and the
        // default stays.
        if (ok && port > 0 && port <= 65535)
            s.hubPort = static_cast<quint16>(port);
    }
    if (file.contains(QStringLiteral("hub/roomMessages"))) {
        bool ok = false;
        const int kept = file.value(QStringLiteral("hub/roomMessages")).toString().trimmed().toInt(&ok);
        // Both limits are allowed. A value outside them is dropped, not clamped: 9 leaves the
        // default rather than becoming 10.
        if (ok && kept >= 10 && kept <= 100000)
            s.hubRoomMessages = kept;
    }
    // Without its own entry the listen stream is the one of the documents root.
    if (!file.contains(QStringLiteral("cloud/listenUrl")))
        s.listenUrl = listenUrlFor(s.documentsBase, s.databaseName());
    return s;
}

QString AppSettings::databaseName() const
{
    return QStringLiteral("projects/%1/databases/(default)").arg(projectId);
}

QString AppSettings::documentsRoot() const
{
    return stripSlash(documentsBase) + QStringLiteral("/v1/") + databaseName() + QStringLiteral("/documents");
}

QUrl AppSettings::updateInfoUrl() const
{
    return QUrl(QStringLiteral("http://") + updateHost + QStringLiteral("/orvane/update/UpdateInfo.txt"));
}

// The name is appended as it stands, with exactly one slash before it whether or not the endpoint
// ends in one.
QUrl AppSettings::functionUrl(const QString &name) const
{
    return QUrl(stripSlash(functionsEndpoint) + QLatin1Char('/') + name);
}

} // namespace quillmere::app
