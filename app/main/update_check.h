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
    QString version; // the application's version, "<major>.<minor>.<patch>.<build>"
    QString programPath; // the running executable; the updater lies beside it
    QNetworkAccessManager *network = nullptr; // null: the process's one manager
    // The whole GET: an update server that never answers must not keep the program from starting or ending.
    std::chrono::milliseconds deadline { 10000 };
    // Starts a program detached; false when it could not be started.
    std::function<bool(const QString &program, const QStringList &arguments)> startDetached;
    // Ends the process with the code.
    std::function<void(int code)> endProcess;
};

// The environment of this process: the version set by the host program, detached starts and the end of
// the application's event loop.
UpdateCheckEnvironment updateCheckEnvironment(QUrl infoUrl, QString programPath,
                                              QNetworkAccessManager *network);

// The build number of a version "<major>.<minor>.<patch>.<build>". Throws UpdateCheckError when the
// version has no such part or it is not a decimal integer.
qint64 localBuildNumber(const QString &version);
// The digits right after the first "[Version]" of the update information, 0 when there is none. Throws
// UpdateCheckError when they are too many for an integer.
qint64 serverBuildNumber(const QByteArray &body);
// "OrvaneUpdater.exe" in the folder of the executable.
QString updaterPath(const QString &programPath);

// Compares the local build with the one the update server publishes. False: start the program. True: the
// process is ending (endProcess(0) has been called): either a newer build's updater has been started, or
// the check failed, which ends the program as well.
QCoro::Task<bool> runUpdateCheck(UpdateCheckEnvironment environment);

} // namespace quillmere::app
