#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <stdexcept>

class QNetworkAccessManager;

namespace quillmere::app {

// Why the update check could not complete.
class UpdateCheckError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the main window's update check works with. updateCheckEnvironment fills it for this process.
struct UpdateCheckEnvironment {
    QUrl infoUrl; // the update information text
    QString build; // this program's build number, as text
    QString updater; // the updater program: a relative path is taken from the executable's folder
    QString programPath; // the running executable
    QNetworkAccessManager *network = nullptr; // null: the process's one manager
    // The whole GET: an update server that never answers must not keep the program from starting or ending.
    std::chrono::milliseconds deadline { 10000 };
    // Starts a program detached; false when it could not be started.
    std::function<bool(const QString &program, const QStringList &arguments)> startDetached;
    // Ends the process with the code.
    std::function<void(int code)> endProcess;
};

// The exit code of a process whose update check could not complete; 0 stays for "the updater started".
inline constexpr int kUpdateCheckFailedExitCode = 3;

// This build's number, fixed when the program is built.
QString programBuildNumber();
// The updater when the settings name none.
inline const char *const kDefaultUpdater = "OrvaneUpdater";

// The environment of this process: the build number it was built with, the updater the settings name
// ("[update] updater"), detached starts and the end of the application's event loop.
UpdateCheckEnvironment updateCheckEnvironment(QUrl infoUrl, QString programPath,
                                              QNetworkAccessManager *network);

// A build number: ASCII digits only. Throws UpdateCheckError otherwise.
qint64 localBuildNumber(const QString &build);
// The digits right after the first "[Version]" of the update information, 0 when there is none. Throws
// UpdateCheckError when they are too many for an integer.
qint64 serverBuildNumber(const QByteArray &body);
// Where the updater is: `updater` itself when absolute, else in the folder of the executable.
QString updaterPath(const QString &programPath,
                    const QString &updater = QString::fromLatin1(kDefaultUpdater));

// Compares the local build with the one the update server publishes. False: start the program. True: the
// process is ending: a newer build's updater has been started (endProcess(0)), or the check failed, which
// ends the program as well, with one line naming the cause on standard error, a diagnostics record and
// endProcess(kUpdateCheckFailedExitCode).
QCoro::Task<bool> runUpdateCheck(UpdateCheckEnvironment environment);

} // namespace quillmere::app
