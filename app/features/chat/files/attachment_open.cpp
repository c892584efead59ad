/*
 * Turns an attachment's address into a saved file and hands that file to the desktop. `openFile`
 * settles the folder, checks the address, builds a clean name and awaits the chat downloader; only
 * then does `runsAsProgram` inspect the file on disk to choose between opening it and showing its
 * folder. A failure up to the end of the download fills `error`, while a file the desktop would
 * not open still counts as saved.
 */
#include "app/features/chat/files/attachment_open.h"

#include "app/components/floating_notice.h"
#include "app/features/chat/files/chat_file_download.h"
#include "app/platform/desktop/desktop_shell.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QUrl>

namespace quillmere::app {

namespace {

// Format characters are included because they are invisible and some reverse the reading
// direction, which can make a name appear to end in another suffix.
bool isUnsafeChar(QChar c)
{
    static const QString kReplaced = QStringLiteral("<>:\"/\\|?*");
    return kReplaced.contains(c) || c.category() == QChar::Other_Control
        || c.category() == QChar::Other_Format;
}

} // namespace

QString attachmentFileName(const QString &url, const QString &name, qint64 nowMs)
{
    QString chosen = name;
    if (chosen.isEmpty()) {
        // The path is split while still encoded, so an encoded slash does not cut the name:
        // "/f/a%2Fb.txt" gives "a%2Fb.txt", decoded to "a/b.txt" and then cleaned to "a_b.txt". A
        // path ending in a slash gives an empty segment and so the fallback name.
        const QString segment = QUrl(url).path(QUrl::FullyEncoded).section(QLatin1Char('/'), -1);
        chosen = QUrl::fromPercentEncoding(segment.toUtf8());
    }
    QString out;
    out.reserve(chosen.size());
    for (const QChar c : chosen)
        out.append(isUnsafeChar(c) ? QLatin1Char('_') : c);
    out = out.trimmed();
    // Tested after trimming, so that a name like " .. " is caught as well.
    if (out.isEmpty() || out == QLatin1String(".") || out == QLatin1String(".."))
        out = QStringLiteral("file_%1").arg(nowMs);
    return out;
}

bool runsAsProgram(const QString &path)
{
    static const QStringList kProgramSuffixes {
        QStringLiteral("desktop"), QStringLiteral("sh"),  QStringLiteral("bash"),     QStringLiteral("zsh"),
        QStringLiteral("csh"),     QStringLiteral("py"),  QStringLiteral("pl"),       QStringLiteral("rb"),
        QStringLiteral("run"),     QStringLiteral("bin"), QStringLiteral("appimage"), QStringLiteral("jar"),
        QStringLiteral("exe"),     QStringLiteral("msi"), QStringLiteral("bat"),      QStringLiteral("cmd"),
        QStringLiteral("com"),     QStringLiteral("scr"), QStringLiteral("ps1"),      QStringLiteral("vbs"),
        QStringLiteral("js"),      QStringLiteral("deb"), QStringLiteral("rpm"),      QStringLiteral("so"),
    };
    const QFileInfo info(path);
    // Only the part after the last dot counts, in any case: "notes.txt.SH" is a program,
    // "run.sh.txt" is not by this test.
    if (kProgramSuffixes.contains(info.suffix().toLower()))
        return true;
    // The content is looked at because a program may carry a harmless suffix or none. A file that
    // cannot be opened goes on to the type test.
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray head = file.read(4);
        // The ELF mark is written as two literals because "E" is a hex digit and would otherwise
        // be read as part of the \x7f escape.
        if (head.startsWith("#!")
            || head
                == QByteArray("\x7f"
                              "ELF",
                              4)
            || head.startsWith("MZ"))
            return true;
    }
    static const QStringList kProgramTypes {
        QStringLiteral("application/x-executable"),
        QStringLiteral("application/x-sharedlib"),
        QStringLiteral("application/x-shellscript"),
        QStringLiteral("application/x-desktop"),
        QStringLiteral("application/x-msdownload"),
        QStringLiteral("application/x-ms-dos-executable"),
        QStringLiteral("text/x-script"),
        QStringLiteral("application/x-executable-script"),
    };
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path);
    for (const QString &program : kProgramTypes) {
        // `inherits` matches the type itself and its ancestors, so script types derived from a
        // listed one are found too.
        if (type.inherits(program))
            return true;
    }
    return false;
}

// The strings and options are taken by value because the coroutine outlives the call that starts
// it. The network manager and shell are plain pointers and must stay alive until the task ends.
QCoro::Task<OpenFileResult> openFile(QString url, QString name, OpenFileOptions options)
{
    OpenFileResult result;
    auto fail = [&result](const QString &error) {
        result.error = error;
        qDebug().noquote() << QStringLiteral("파일 다운로드 실패: ") + error;
        return result;
    };
    const auto now = options.nowMs ? options.nowMs : [] { return QDateTime::currentMSecsSinceEpoch(); };
    const QString folder = options.folder.isEmpty() ? chatDownloadFolder() : options.folder;
    if (folder.isEmpty())
        co_return fail(QStringLiteral("사용자 폴더를 찾을 수 없습니다."));
    if (!QDir().mkpath(folder))
        co_return fail(QStringLiteral("사용자 폴더를 찾을 수 없습니다."));
    const QUrl address(url);
    const QString scheme = address.scheme().toLower();
    if (!address.isValid() || (scheme != u"http" && scheme != u"https"))
        co_return fail(QStringLiteral("not a web address: ") + url);
    // The chat downloads' naming: the time in front, the name made safe and cut to fit.
    const QString fileName = attachmentFileName(url, name, now());
    ChatFileDownloadOptions download;
    download.maxBytes = options.maxBytes;
    download.now = [now] { return QDateTime::fromMSecsSinceEpoch(now()); };
    ChatFileDownloader downloader(options.network, folder, download);
    const ChatFileDownloadResult saved = co_await downloader.download(fileName, address);
    if (!saved.ok())
        co_return fail(QStringLiteral("다운로드 실패: ") + saved.error);
    // Set before the desktop is involved, so the caller learns where the file is even if it is not
    // opened.
    result.path = saved.path;
    // Without a shell this is a plain download: both flags stay false and `error` stays empty.
    if (!options.shell)
        co_return result;
    if (runsAsProgram(saved.path)) {
        result.shownInFolder = options.shell->showInFolder(saved.path);
        co_return result;
    }
    result.opened = options.shell->openFile(saved.path);
    // Only logged: `error` stays empty, so the caller has to look at `opened` to notice this.
    if (!result.opened)
        qDebug().noquote() << QStringLiteral("파일 다운로드 실패: the desktop did not open ") + saved.path;
    co_return result;
}

void showToast(QWidget *screen, const QString &message)
{
    // A null `screen` shows nothing.
    if (screen)
        FloatingNotice::showNotice(screen, message, 2000);
}

} // namespace quillmere::app
