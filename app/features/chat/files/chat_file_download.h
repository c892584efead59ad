#pragma once

#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>

class QNetworkAccessManager;

namespace quillmere::app {

// The folder downloads go to: "<downloads>/Orvane". Empty when the system names no downloads folder.
QString chatDownloadFolder();

// "yyyyMMdd_HHmmss_" and the name, with < > : " / \ | ? * and control characters as "_", cut to 255 bytes
// of UTF-8 with its extension kept.
QString buildDownloadFileName(const QString &name, const QDateTime &now);

// `fileName` made to fit `maxBytes` of UTF-8 once `suffix` is put before its extension, cut at a whole
// character. The extension is kept when it is short enough to leave room for the rest.
QString fitFileName(const QString &fileName, const QString &suffix, int maxBytes = 255);

struct ChatFileDownloadOptions {
    // Longest wait for the next byte.
    std::chrono::milliseconds receiveTimeout { 300000 };
    // Largest body taken; a larger one fails the download.
    qint64 maxBytes = qint64(8) * 1024 * 1024 * 1024;
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
    // The chat's downloads put "yyyyMMdd_HHmmss_" before the name; a caller whose names already say
    // when turns it off and gets its name as given (made safe and fitted all the same).
    bool stampName = true;
};

struct ChatFileDownloadResult {
    QString path; // the finished file, empty on failure
    QString error; // why it failed, empty on success
    bool ok() const { return !path.isEmpty(); }
};

// Fetches chat attachments into a folder. The body goes to "<name>.part" and becomes the file only when
// the answer was 2xx and complete; no file already there, and no name another running download holds, is
// ever replaced.
class ChatFileDownloader : public QObject {
    Q_OBJECT
public:
    ChatFileDownloader(QNetworkAccessManager *network, QString folder, ChatFileDownloadOptions options = {},
                       QObject *parent = nullptr);

    using Progress = std::function<void(qint64 received, qint64 total)>;
    // `progress` is called only for reports with a known total above 0.
    QCoro::Task<ChatFileDownloadResult> download(QString fileName, QUrl url, Progress progress = {});

    const QString &folder() const { return m_folder; }

private:
    QString reserveName(const QString &fileName);
    bool nameTaken(const QString &name) const;

    QNetworkAccessManager *m_network;
    QString m_folder;
    ChatFileDownloadOptions m_options;
    QSet<QString> m_reserved; // names of running downloads
};

} // namespace quillmere::app
