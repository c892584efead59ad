#pragma once

#include "app/features/chat/files/chat_file_download.h"
#include "app/platform/desktop/desktop_shell.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QNetworkAccessManager;

namespace quillmere::app {

class ChatFileDownloads;
class LinkAddressPolicy;
class LinkPreviewCache;
class LinkPreviewFetcher;

namespace chat {
class MessageList;
}

// Where a chat page's files and link previews go; what tests replace before a window opens.
struct ChatAttachmentsSetup {
    QString downloadFolder; // empty: chatDownloadFolder()
    QString registryFile; // empty: downloadRegistryFile()
    ChatFileDownloadOptions download;
    // Each page gets its own; unset: the desktop's, and the public-address rules.
    std::function<std::unique_ptr<DesktopShell>()> makeShell;
    std::function<std::unique_ptr<LinkAddressPolicy>()> makePolicy;
};
// The process's setup, read when a list is given its attachments.
ChatAttachmentsSetup &chatAttachmentsSetup();

// The message list's file cards and link previews: the downloads and their registry, "열기" and "폴더 열기",
// the link launcher, and one preview fetch per address for the life of the list.
class ChatAttachments : public QObject {
    Q_OBJECT
public:
    // Lives as long as the list.
    static ChatAttachments *attach(chat::MessageList *list, QNetworkAccessManager *network);

    ChatFileDownloads *files() const { return m_files; }
    LinkPreviewCache *previews() const { return m_previews; }

private:
    ChatAttachments(chat::MessageList *list, QNetworkAccessManager *network);
    void openLink(const QString &target);

    QPointer<chat::MessageList> m_list;
    std::unique_ptr<DesktopShell> m_shell;
    ChatFileDownloader *m_downloader = nullptr;
    ChatFileDownloads *m_files = nullptr;
    LinkPreviewFetcher *m_fetcher = nullptr;
    LinkPreviewCache *m_previews = nullptr;
};

} // namespace quillmere::app
