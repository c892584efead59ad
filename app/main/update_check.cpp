/*
 * Compares the program's own build number with the one an update server publishes and, when the
 * server's is higher, starts the updater and ends the program. The environment brings the address,
 * the build, the updater's path and the functions that start and exit. The parsing helpers throw
 * on bad numbers, and runUpdateCheck turns every exception into a report and an exit with a code
 * of its own. Its result is true when the program is ending and false when it may go on.
 */
#include "app/main/update_check.h"

#include "app/core/app_settings.h"
#include "app/core/chat_diagnostics.h"
#include "cloud/net/http_call.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>

#include <cstdio>

#include <optional>

namespace quillmere::app {

namespace {

// ASCII digits only (no sign, no blanks) and no more than an integer holds.
std::optional<qint64> decimalInteger(QStringView text)
{
    // The digits are checked first because toLongLong would also take a sign or blanks; what is
    // left for it to refuse is overflow. "42" gives 42, while "+42", an empty text and
    // 9223372036854775808, one past the largest qint64, give nothing.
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
    // One arg call fills both places, so a "%1" inside the bad text is not taken for a place
    // itself.
    return UpdateCheckError(
        QStringLiteral("%1 \"%2\" is not a decimal integer").arg(QLatin1String(what), text).toStdString());
}

} // namespace

UpdateCheckEnvironment updateCheckEnvironment(QUrl infoUrl, QString programPath,
                                              QNetworkAccessManager *network)
{
    UpdateCheckEnvironment environment;
    environment.infoUrl = std::move(infoUrl);
    environment.build = programBuildNumber();
    const QSettings settings(AppSettings::filePath(), QSettings::IniFormat);
    environment.updater = settings.value(QStringLiteral("update/updater")).toString();
    if (environment.updater.isEmpty())
        environment.updater = QString::fromLatin1(kDefaultUpdater);
    // An empty path stands for the running program.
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

QString programBuildNumber()
{
    return QStringLiteral(QUILLMERE_BUILD_NUMBER);
}

qint64 localBuildNumber(const QString &build)
{
    const std::optional<qint64> number = decimalInteger(build);
    if (!number)
        throw notAnInteger("the build number", build);
    return *number;
}

qint64 serverBuildNumber(const QByteArray &body)
{
    // [0-9], not \d, which would take the digits of every script.
    static const QRegularExpression pattern(QStringLiteral("\\[Version\\]([0-9]+)"));
    const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(body));
    // The first tag anywhere in the body counts: "a[Version]120b" gives 120. A body without one
    // gives 0, and since a local build is never negative, the check then lets the program go on.
    if (!match.hasMatch())
        return 0;
    const std::optional<qint64> build = decimalInteger(match.capturedView(1));
    // The pattern lets only digits through, so this happens just for a number too large for
    // qint64.
    if (!build)
        throw notAnInteger("the server's build number", match.capturedView(1));
    return *build;
}

QString updaterPath(const QString &programPath, const QString &updater)
{
    // A relative updater is looked up beside the program, not in the working directory:
    // "/opt/app/prog" and "upd" give "/opt/app/upd".
    if (QFileInfo(updater).isAbsolute())
        return updater;
    return QFileInfo(programPath).dir().filePath(updater);
}

QCoro::Task<bool> runUpdateCheck(UpdateCheckEnvironment environment)
{
    // Fails closed: a check that cannot complete ends the program, but says why.
    QString failure;
    try {
        const qint64 local = localBuildNumber(environment.build);
        qDebug().noquote().nospace() << "🔥 localVersion=" << local;

        cloud::HttpOptions options;
        options.deadlineMs = static_cast<int>(environment.deadline.count());
        // Named values: temporaries inside a co_await expression are not safe with this compiler.
        QNetworkRequest request(environment.infoUrl);
        QByteArray verb = QByteArrayLiteral("GET");
        QByteArray body;
        const cloud::HttpResult answer = co_await cloud::httpCall(
            environment.network, std::move(request), std::move(verb), std::move(body), std::move(options));
        // Whatever the status, an answer's body is searched; only no answer at all is a failure.
        if (answer.status == 0) {
            throw UpdateCheckError(answer.timedOut
                                       ? QStringLiteral("the update server %1 did not answer within %2 ms")
                                             .arg(environment.infoUrl.authority())
                                             .arg(environment.deadline.count())
                                             .toStdString()
                                       : QStringLiteral("the update server %1 could not be reached: %2")
                                             .arg(environment.infoUrl.authority(), answer.transportError)
                                             .toStdString());
        }
        const qint64 server = serverBuildNumber(answer.body);
        qDebug().noquote().nospace() << "🔥 serverVersion=" << server;
        // Equal builds count as up to date: with 120 on the server, a local 120 goes on and a
        // local 119 starts the updater.
        if (local >= server)
            co_return false;

        const QString updater = updaterPath(environment.programPath, environment.updater);
        const QFileInfo updaterFile(updater);
        if (!updaterFile.isFile())
            throw UpdateCheckError(QStringLiteral("the updater %1 is missing").arg(updater).toStdString());
        if (!environment.startDetached(updater, { QStringLiteral("Parameter") }))
            throw UpdateCheckError(
                QStringLiteral("the updater %1 could not be started").arg(updater).toStdString());
        // Comes only after the updater has started, as a failed start must reach the error exit
        // below. The exit merely ends the event loop, so the coroutine still returns true to tell
        // its caller to stop.
        environment.endProcess(0);
        co_return true;
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    } catch (...) {
        failure = QStringLiteral("unknown failure");
    }
    qDebug().noquote().nospace() << "Update check error: " << failure;
    const QByteArray line = "quillmere: update check failed: " + failure.toUtf8() + "\n";
    std::fputs(line.constData(), stderr);
    std::fflush(stderr);
    ChatDiagnostics::record(QStringLiteral("update_check_failed"), { { QStringLiteral("cause"), failure } });
    // Flushed before the exit is asked for, so the cause is handed on while the process still
    // runs.
    ChatDiagnostics::flush();
    environment.endProcess(kUpdateCheckFailedExitCode);
    co_return true;
}

} // namespace quillmere::app
