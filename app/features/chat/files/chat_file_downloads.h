#pragma once

#include "app/features/chat/files/chat_file_download.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoroTask>

#include <functional>

namespace quillmere::app {

class DesktopShell;

// A chat page's files: which message's attachment was saved where (the download registry), the downloads
// that run, and the card's "열기" / "폴더 열기".
class ChatFileDownloads : public QObject {
    Q_OBJECT
public:
    ChatFileDownloads(ChatFileDownloader *downloader, DesktopShell *shell, QString registryFile,
                      QObject *parent = nullptr);

    struct CardState {
        bool downloaded = false;
        bool downloading = false;
        double progress = 0; // 0..1 while downloading
    };
    // Asked on every paint of a card: a file that is gone is no longer downloaded.
    CardState cardState(const QString &messageId) const;
    bool isDownloaded(const QString &messageId) const;

    // Reads the registry file; entries whose file is gone are left out.
    void loadRegistry();
    QCoro::Task<> downloadFile(QString fileName, QString messageId, QString url);
    void openFile(const QString &messageId);
    void openFolder(const QString &messageId);

    const QHash<QString, QString> &registry() const { return m_registry; }

Q_SIGNALS:
    // The card of the message shows something else now.
    void cardChanged(const QString &messageId);
    // A notice for the user.
    void notice(const QString &text);

private:
    void open(const QString &messageId, const std::function<bool(const QString &)> &action);
    void save(const QSet<QString> &removed = {});

    ChatFileDownloader *m_downloader;
    DesktopShell *m_shell;
    QString m_registryFile;
    QHash<QString, QString> m_registry;
    QSet<QString> m_downloading;
    QHash<QString, double> m_progress;
};

} // namespace quillmere::app
