/*
 * Turns a file name and a web address into a finished file in the download folder. The name is
 * cleaned, fitted and reserved, the body is streamed into a part file under that name, and a
 * rename makes it final once status, length and writes have been checked. The reserved set lets
 * several downloads share one folder, since each holds its name while it runs. Failures travel as
 * text in the result, and the first reason found is the one kept.
 */
#include "app/features/chat/files/chat_file_download.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStandardPaths>

#include <QCoroSignal>

namespace quillmere::app {

namespace {

constexpr int kMaxNameBytes = 255;
const QString kPartSuffix = QStringLiteral(".part");

bool webAddress(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty()
        && (scheme == QStringLiteral("http") || scheme == QStringLiteral("https"));
}

// Whole characters from the start of `text` that fit `bytes` of UTF-8.
QString cutToBytes(const QString &text, qsizetype bytes)
{
    qsizetype used = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        // An emoji stored as two UTF-16 units is measured and kept as one, since half a pair is
        // not valid text. With 4 bytes allowed, "가나" gives "가": the first syllable takes 3 bytes
        // and the second would make 6.
        const bool pair = text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        const qsizetype width = pair ? 2 : 1;
        const qsizetype size = text.mid(i, width).toUtf8().size();
        if (used + size > bytes)
            break;
        used += size;
        i += width;
    }
    return text.left(i);
}

// Puts one underscore for each character replaced, so a/b:c.txt becomes a_b_c.txt and no slash is
// left to name another folder.
QString withoutReservedCharacters(const QString &name)
{
    static const QString reserved = QStringLiteral("<>:\"/\\|?*");
    QString clean;
    clean.reserve(name.size());
    for (const QChar c : name) {
        const bool control
            = c.unicode() < 0x20 || c.unicode() == 0x7f || (c.category() == QChar::Other_Control);
        clean += (control || reserved.contains(c)) ? QChar(u'_') : c;
    }
    return clean;
}

} // namespace

QString chatDownloadFolder()
{
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (downloads.isEmpty())
        return {};
    return QDir(downloads).filePath(QStringLiteral("Orvane"));
}

// "report.pdf" with " (2)" and 250 bytes: the tail " (2).pdf" takes 8, which leaves 242 for the
// stem, and the result is "report (2).pdf". A stem of 100 Korean syllables at 3 bytes each would
// be cut to 80.
QString fitFileName(const QString &fileName, const QString &suffix, int maxBytes)
{
    QString stem = fileName;
    QString extension;
    const qsizetype dot = fileName.lastIndexOf(u'.');
    // A leading dot is part of the name, not an extension.
    if (dot > 0) {
        stem = fileName.left(dot);
        extension = fileName.mid(dot);
    }
    const qsizetype tail = (suffix + extension).toUtf8().size();
    // With 255 bytes this starts at a tail of 127. The text after an early dot in a long sentence
    // can reach that, and keeping it would squeeze out the stem.
    if (tail >= maxBytes / 2) {
        // An extension too long to keep: the whole name is cut instead.
        return cutToBytes(fileName, maxBytes - suffix.toUtf8().size()) + suffix;
    }
    return cutToBytes(stem, maxBytes - tail) + suffix + extension;
}

QString buildDownloadFileName(const QString &name, const QDateTime &now)
{
    const QString named
        = now.toString(QStringLiteral("yyyyMMdd_HHmmss")) + u'_' + withoutReservedCharacters(name);
    return fitFileName(named, {}, kMaxNameBytes);
}

ChatFileDownloader::ChatFileDownloader(QNetworkAccessManager *network, QString folder,
                                       ChatFileDownloadOptions options, QObject *parent)
    : QObject(parent)
    , m_network(network)
    , m_folder(std::move(folder))
    , m_options(std::move(options))
{
}

bool ChatFileDownloader::nameTaken(const QString &name) const
{
    const QDir dir(m_folder);
    // exists() follows links; a dangling link still holds its name.
    const auto onDisk = [&](const QString &n) {
        const QFileInfo info(dir.filePath(n));
        return info.exists() || info.isSymLink();
    };
    // The part file counts as well, because a leftover one would make the NewOnly open in download
    // fail.
    return m_reserved.contains(name) || onDisk(name) || onDisk(name + kPartSuffix);
}

QString ChatFileDownloader::reserveName(const QString &fileName)
{
    // Room for ".part" while the body arrives.
    const int room = kMaxNameBytes - int(kPartSuffix.size());
    // 255 less the 5 bytes of the part suffix is 250. If "a.pdf" is taken the loop tries "a
    // (2).pdf", then "a (3).pdf", each built from the original name so that the numbers do not
    // pile up.
    QString name = fitFileName(fileName, {}, room);
    for (int n = 2; nameTaken(name); ++n)
        name = fitFileName(fileName, QStringLiteral(" (%1)").arg(n), room);
    // No co_await lies between the check and this insert, so another download on the same thread
    // cannot take the name in between.
    m_reserved.insert(name);
    return name;
}

// Arguments are taken by value because the coroutine needs them after the caller's own are gone.
// Once reserveName has run, an exit with the downloader still alive has to give the name back, or
// it stays taken.
QCoro::Task<ChatFileDownloadResult> ChatFileDownloader::download(QString fileName, QUrl url,
                                                                 Progress progress)
{
    const QPointer<ChatFileDownloader> self(this);
    if (!webAddress(url))
        co_return ChatFileDownloadResult { {}, QStringLiteral("not a web address: %1").arg(url.scheme()) };
    if (m_folder.isEmpty() || !QDir().mkpath(m_folder))
        co_return ChatFileDownloadResult { {}, QStringLiteral("the download folder cannot be made") };

    const QString named = m_options.stampName ? buildDownloadFileName(fileName, m_options.now())
                                              : withoutReservedCharacters(fileName);
    const QString name = reserveName(named);
    const QDir dir(m_folder);
    QFile part(dir.filePath(name + kPartSuffix));
    // Read and write for the user, never executable, and never an existing file.
    if (!part.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        m_reserved.remove(name);
        co_return ChatFileDownloadResult {
            {}, QStringLiteral("cannot create %1: %2").arg(part.fileName(), part.errorString())
        };
    }
    part.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                        | QFileDevice::ReadOther);

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(int(m_options.receiveTimeout.count()));
    QNetworkReply *reply = m_network->get(request);
    // A bounded buffer: the body streams to disk, it is never held whole.
    reply->setReadBufferSize(1024 * 1024);

    QString failure;
    qint64 written = 0;
    qint64 reported = 0;
    // Keeps the first reason. The abort queued here gives the reply an error of its own, which
    // must not replace it.
    const auto fail = [&](const QString &why) {
        if (failure.isEmpty())
            failure = why;
        // Later, not from inside the reply's own signal: aborting finishes the reply, which resumes this
        // coroutine.
        QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    };
    const auto drain = [&] {
        while (failure.isEmpty() && reply->bytesAvailable() > 0) {
            const QByteArray chunk = reply->read(256 * 1024);
            if (chunk.isEmpty())
                break;
            written += chunk.size();
            // Counted as the bytes arrive, because a server may declare no length or a wrong one.
            if (written > m_options.maxBytes) {
                fail(QStringLiteral("the file is larger than %1 bytes").arg(m_options.maxBytes));
                return;
            }
            if (part.write(chunk) != chunk.size()) {
                fail(QStringLiteral("cannot write %1: %2").arg(part.fileName(), part.errorString()));
                return;
            }
        }
        // Reported as the bytes reach the file, and only against a length the server declared.
        const qint64 total = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        // A missing length reads as 0, so nothing is reported. The last comparison keeps the final
        // drain from repeating a report.
        if (progress && total > 0 && written > reported) {
            reported = written;
            progress(written, total);
        }
    };
    connect(reply, &QNetworkReply::readyRead, reply, drain);
    connect(reply, &QNetworkReply::redirected, reply, [&](const QUrl &to) {
        if (!webAddress(to))
            fail(QStringLiteral("redirected to a non-web address"));
    });
    // With a declared length the refusal can come with the headers, before the body is taken in.
    connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > m_options.maxBytes)
            fail(QStringLiteral("the file is larger than %1 bytes").arg(m_options.maxBytes));
    });

    // A reply that has already finished emits no further signal, and waiting for one would never
    // end.
    if (!reply->isFinished())
        co_await qCoro(reply, &QNetworkReply::finished);
    // Takes what was still buffered when the reply finished, so `written` is final for the length
    // check below.
    drain();
    // The handlers hold references to locals of this coroutine, while the reply lives on until the
    // event loop deletes it.
    disconnect(reply, nullptr, reply, nullptr);
    reply->deleteLater();
    if (!self)
        co_return ChatFileDownloadResult { {}, QStringLiteral("the downloader went away") };

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (failure.isEmpty() && reply->error() != QNetworkReply::NoError)
        failure = reply->errorString();
    if (failure.isEmpty() && (status < 200 || status > 299))
        failure = QStringLiteral("HTTP status %1").arg(status);
    // 1000 bytes declared and 600 written fails here. An answer without a length skips the check.
    if (failure.isEmpty() && length.isValid() && length.toLongLong() != written)
        failure = QStringLiteral("the body ended after %1 of %2 bytes").arg(written).arg(length.toLongLong());
    if (failure.isEmpty() && !webAddress(reply->url()))
        failure = QStringLiteral("redirected to a non-web address");
    // Written bytes may still sit in QFile's buffer, so a full disk can show as late as this
    // flush.
    if (failure.isEmpty() && (!part.flush() || part.error() != QFileDevice::NoError))
        failure = QStringLiteral("cannot write %1: %2").arg(part.fileName(), part.errorString());
    part.close();

    QString finished;
    if (failure.isEmpty()) {
        // QFile::rename never replaces an existing file; a name that came to exist meanwhile gives way
        // to the next free one.
        const int room = kMaxNameBytes - int(kPartSuffix.size());
        // The first round tries the reserved name and later ones number `named` afresh, so a clash
        // on "a (2).pdf" leads to "a (3).pdf". The bound ends the loop when renaming keeps failing
        // for some other reason.
        for (int n = 1; n < 10000 && finished.isEmpty(); ++n) {
            const QString target = n == 1 ? name : fitFileName(named, QStringLiteral(" (%1)").arg(n), room);
            // This download's own name is in the set too, hence the first test.
            if (target != name && m_reserved.contains(target))
                continue;
            const QFileInfo info(dir.filePath(target));
            if (info.exists() || info.isSymLink())
                continue;
            if (QFile::rename(part.fileName(), info.filePath()))
                finished = info.filePath();
        }
        if (finished.isEmpty())
            failure = QStringLiteral("no free name for %1").arg(name);
    }
    if (finished.isEmpty())
        QFile::remove(part.fileName());
    // Released last, when either the finished file holds the name or the part file has been dealt
    // with.
    m_reserved.remove(name);
    co_return ChatFileDownloadResult { finished, failure };
}

} // namespace quillmere::app
