#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QString>

#include <functional>

class QNetworkAccessManager;
class QWidget;

namespace quillmere::app {

class DesktopShell;

struct OpenFileOptions {
    QNetworkAccessManager *network = nullptr;
    DesktopShell *shell = nullptr;
    QString folder; // empty: chatDownloadFolder()
    qint64 maxBytes = qint64(2) * 1024 * 1024 * 1024; // a larger answer fails the download
    std::function<qint64()> nowMs; // empty: the system clock
};

struct OpenFileResult {
    QString path; // the saved file, empty when nothing was saved
    bool opened = false; // handed to the program its type belongs to
    bool shownInFolder = false; // a file that would run as a program is only shown in its folder
    QString error;
};

// The name a note attachment is saved under: `name`, else the URL's last path segment decoded; the
// characters < > : " / \ | ? * and control characters as "_"; "", "." or ".." become "file_<ms>".
QString attachmentFileName(const QString &url, const QString &name, qint64 nowMs);

// True for a file that would run as a program when opened: an executable, a script, a desktop entry.
bool runsAsProgram(const QString &path);

// Downloads a note's attached file into the download folder under the chat downloads' name (the time,
// "_" and the name, see buildDownloadFileName) and opens it (a file that
// would run as a program is shown in its folder instead). Only http(s), with redirects that stay on the
// web; the body goes to a part file renamed at the end and removed after a failure, never executable.
// Never throws: a failure is written to the debug output as "파일 다운로드 실패: " and the reason.
QCoro::Task<OpenFileResult> openFile(QString url, QString name, OpenFileOptions options);

// A two-second notice at the bottom of `screen`, replacing the one it shows.
void showToast(QWidget *screen, const QString &message);

} // namespace quillmere::app
