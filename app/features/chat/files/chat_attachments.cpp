/*
 * Joins a message list to the parts that serve its file cards and link previews. The list's
 * signals drive the downloads and the preview cache, and the answers come back as card refreshes,
 * notices and preview data. The setup is read once, while the object is built, so it has to be
 * filled in before that. The QObject parts are children of the attachments, which are a child of
 * the list, so they go when the list does.
 */
#include "app/features/chat/files/chat_attachments.h"

#include "app/components/floating_notice.h"
#include "app/core/spawn.h"
#include "app/features/chat/download_registry.h"
#include "app/features/chat/files/chat_file_downloads.h"
#include "app/features/chat/links/link_preview_fetcher.h"
#include "app/features/chat/message_list/message_list.h"
#include "app/platform/desktop/desktop_shell.h"

#include <QDesktopServices>
#include <QNetworkAccessManager>
#include <QUrl>

namespace quillmere::app {

// A function-local static, built at the first call and shared by later callers, so a value set
// through the reference holds for the pages opened after it.
ChatAttachmentsSetup &chatAttachmentsSetup()
{
    static ChatAttachmentsSetup setup;
    return setup;
}

ChatAttachments *ChatAttachments::attach(chat::MessageList *list, QNetworkAccessManager *network)
{
    // The list is the parent and deletes the object, so the caller must not.
    return new ChatAttachments(list, network);
}

ChatAttachments::ChatAttachments(chat::MessageList *list, QNetworkAccessManager *network)
    : QObject(list)
    , m_list(list)
{
    const ChatAttachmentsSetup &setup = chatAttachmentsSetup();
    // A window given no network still downloads and previews, over a manager of its own.
    if (!network)
        network = new QNetworkAccessManager(this);
    // Made before m_files, which takes a bare pointer to it; m_shell stays the owner.
    m_shell = setup.makeShell ? setup.makeShell() : std::make_unique<SystemDesktopShell>();
    m_downloader = new ChatFileDownloader(
        network, setup.downloadFolder.isEmpty() ? chatDownloadFolder() : setup.downloadFolder, setup.download,
        this);
    m_files = new ChatFileDownloads(
        m_downloader, m_shell.get(),
        setup.registryFile.isEmpty() ? downloadRegistryFile() : setup.registryFile, this);
    m_fetcher = new LinkPreviewFetcher(network, this);
    if (setup.makePolicy)
        m_fetcher->setPolicy(setup.makePolicy());
    m_previews = new LinkPreviewCache(m_fetcher, this);

    // The list keeps this function, so it checks a QPointer: once the downloads are gone a card
    // gets the default state, neither downloaded nor downloading.
    list->setFileStateSource([files = QPointer<ChatFileDownloads>(m_files)](const QString &id) {
        chat::FileCardState state;
        if (!files)
            return state;
        const ChatFileDownloads::CardState card = files->cardState(id);
        state.downloaded = card.downloaded;
        state.downloading = card.downloading;
        state.progress = card.progress;
        return state;
    });
    connect(m_files, &ChatFileDownloads::cardChanged, list, &chat::MessageList::refreshFileCard);
    connect(m_files, &ChatFileDownloads::notice, list,
            [list](const QString &text) { FloatingNotice::showNotice(list->window(), text); });
    connect(list, &chat::MessageList::fileDownloadRequested, this,
            [this](const QString &name, const QString &id, const QString &url) {
                spawn(m_files, m_files->downloadFile(name, id, url));
            });
    connect(list, &chat::MessageList::fileOpenRequested, m_files, &ChatFileDownloads::openFile);
    connect(list, &chat::MessageList::fileFolderRequested, m_files, &ChatFileDownloads::openFolder);
    connect(list, &chat::MessageList::linkActivated, this, &ChatAttachments::openLink);

    list->setLinkPreviewsEnabled(true);
    // A pending answer does nothing here; the ready handler below fills the card later. An answer
    // at hand goes out through the same signal, so both ways end in one handler.
    connect(list, &chat::MessageList::linkPreviewWanted, this, [this](const QString &target) {
        bool pending = false;
        const std::optional<LinkMetadata> meta = m_previews->meta(target, pending);
        if (!pending && m_list) {
            // Answered from the cache right away.
            Q_EMIT m_previews->ready(target);
        }
        Q_UNUSED(meta);
    });
    connect(m_previews, &LinkPreviewCache::ready, this, [this](const QString &target) {
        if (!m_list)
            return;
        bool pending = false;
        const std::optional<LinkMetadata> meta = m_previews->meta(target, pending);
        if (!meta) {
            m_list->setLinkPreview(target, std::nullopt);
            return;
        }
        // The picture the fetcher took through the address rules: the card shows it without a fetch of its
        // own.
        if (!meta->picture.isNull())
            m_list->imageCache()->insert(meta->image, meta->picture);
        m_list->setLinkPreview(target,
                               chat::LinkMeta { meta->title, meta->description, meta->image, meta->url });
    });
    // Comes last because loading emits cardChanged for each entry, and the connections above must
    // exist to hear it.
    m_files->loadRegistry();
}

void ChatAttachments::openLink(const QString &target)
{
    // Text such as page.html parses as a valid relative QUrl, so the scheme is checked as well.
    const QUrl url(target);
    // Only what the system can open, and nothing shown when it cannot.
    if (url.isValid() && !url.scheme().isEmpty())
        QDesktopServices::openUrl(url);
}

} // namespace quillmere::app
