#include "app/main/update_check.h"

#include "cloud/net/http_call.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>

#include <optional>

namespace quillmere::app {

namespace {

// ASCII digits only (no sign, no blanks) and no more than an integer holds.
std::optional<qint64> decimalInteger(QStringView text)
{
    if (text.isEmpty())
        return std::nullopt;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

UpdateCheckError notAnInteger(const char *what, QStringView text)
{
    return UpdateCheckError(
        QStringLiteral("%1 \"%2\" is not a decimal integer").arg(QLatin1String(what), text).toStdString());
}

} // namespace

UpdateCheckEnvironment updateCheckEnvironment(QUrl infoUrl, QString programPath,
                                              QNetworkAccessManager *network)
{
    UpdateCheckEnvironment environment;
    environment.infoUrl = std::move(infoUrl);
    environment.version = QCoreApplication::applicationVersion();
    environment.programPath
        = programPath.isEmpty() ? QCoreApplication::applicationFilePath() : std::move(programPath);
    environment.network = network;
    environment.startDetached = [](const QString &program, const QStringList &arguments) {
        return QProcess::startDetached(program, arguments);
    };
    // The host's event loop ends, and with it the process, with this code.
    environment.endProcess = [](int code) { QCoreApplication::exit(code); };
    return environment;
}

qint64 localBuildNumber(const QString &version)
{
    const QStringList parts = version.split(QLatin1Char('.'));
    if (parts.size() != 4)
        throw UpdateCheckError(
            QStringLiteral("the version \"%1\" has no build number").arg(version).toStdString());
    const std::optional<qint64> build = decimalInteger(parts[3]);
    if (!build)
        throw notAnInteger("the build number", parts[3]);
    return *build;
}

qint64 serverBuildNumber(const QByteArray &body)
{
    // [0-9], not \d, which would take the digits of every script.
    static const QRegularExpression pattern(QStringLiteral("\\[Version\\]([0-9]+)"));
    const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(body));
    if (!match.hasMatch())
        return 0;
    const std::optional<qint64> build = decimalInteger(match.capturedView(1));
    if (!build)
        throw notAnInteger("the server's build number", match.capturedView(1));
    return *build;
}

QString updaterPath(const QString &programPath)
{
    return QFileInfo(programPath).dir().filePath(QStringLiteral("OrvaneUpdater.exe"));
}

QCoro::Task<bool> runUpdateCheck(UpdateCheckEnvironment environment)
{
    // Fails closed: a check that cannot complete ends the program just as a newer build does.
    try {
        const qint64 local = localBuildNumber(environment.version);
        qDebug().noquote().nospace() << "🔥 localVersion=" << local;

        cloud::HttpOptions options;
        options.deadlineMs = static_cast<int>(environment.deadline.count());
        const cloud::HttpResult answer = co_await cloud::httpCall(
            environment.network, QNetworkRequest(environment.infoUrl), QByteArrayLiteral("GET"), {}, options);
        // Whatever the status, an answer's body is searched; only no answer at all is a failure.
        if (answer.status == 0)
            throw UpdateCheckError(answer.transportError.toStdString());
        const qint64 server = serverBuildNumber(answer.body);
        qDebug().noquote().nospace() << "🔥 serverVersion=" << server;
        if (local >= server)
            co_return false;

        const QString updater = updaterPath(environment.programPath);
        if (!environment.startDetached(updater, { QStringLiteral("Parameter") }))
            throw UpdateCheckError(
                QStringLiteral("the updater %1 could not be started").arg(updater).toStdString());
    } catch (const std::exception &error) {
        qDebug().noquote().nospace() << "Update check error: " << QString::fromUtf8(error.what());
    } catch (...) {
        qDebug().noquote().nospace() << "Update check error: unknown failure";
    }
    environment.endProcess(0);
    co_return true;
}

} // namespace quillmere::app
