/*
 * Keeps, by message id, where an attachment was saved and how far a running download is, and turns
 * that into the state a card shows. downloadFile moves an id from the running sets into the
 * registry, and open drops an id whose file is gone. Both change the members before they emit
 * cardChanged, because the listener may ask cardState at once.
 */
#include "app/features/chat/files/chat_file_downloads.h"

#include "app/features/chat/download_registry.h"
#include "app/platform/desktop/desktop_shell.h"

#include <QDebug>
#include <QFileInfo>
#include <QPointer>
#include <QUrl>

namespace quillmere::app {

ChatFileDownloads::ChatFileDownloads(ChatFileDownloader *downloader, DesktopShell *shell,
                                     QString registryFile, QObject *parent)
    : QObject(parent)
    , m_downloader(downloader)
    , m_shell(shell)
    , m_registryFile(std::move(registryFile))
{
}

bool ChatFileDownloads::isDownloaded(const QString &messageId) const
{
    const QString path = m_registry.value(messageId);
    // Looks at the disk on each call; a folder at that path does not count.
    return !path.isEmpty() && QFileInfo(path).isFile();
}

ChatFileDownloads::CardState ChatFileDownloads::cardState(const QString &messageId) const
{
    CardState state;
    state.downloading = m_downloading.contains(messageId);
    state.progress = m_progress.value(messageId, 0.0);
    state.downloaded = isDownloaded(messageId);
    return state;
}

void ChatFileDownloads::loadRegistry()
{
    QString error;
    const auto loaded = loadDownloadRegistry(m_registryFile, &error);
    if (!error.isEmpty())
        qDebug().noquote() << "❌ 다운로드 기록 로드 실패: " + error;
    // When loading fails the page starts with no entries.
    m_registry = loaded.value_or(QHash<QString, QString> {});
    for (auto it = m_registry.cbegin(); it != m_registry.cend(); ++it)
        Q_EMIT cardChanged(it.key());
}

// `removed` names the ids dropped on purpose. Without it, an entry still in the file would look
// like one that another window had added.
void ChatFileDownloads::save(const QSet<QString> &removed)
{
    QString error;
    const auto merged = saveDownloadRegistry(m_registryFile, m_registry, removed, &error);
    if (!merged) {
        // The download still counts for this page.
        qDebug().noquote() << "❌ 다운로드 기록 저장 실패: " + error;
        return;
    }
    // What other windows saved meanwhile is this page's too from now on.
    for (auto it = merged->cbegin(); it != merged->cend(); ++it) {
        // For an id known to both, this page's own path wins.
        if (!m_registry.contains(it.key()))
            m_registry.insert(it.key(), it.value());
    }
}

QCoro::Task<> ChatFileDownloads::downloadFile(QString fileName, QString messageId, QString url)
{
    // An attachment already on disk is not fetched again; the signal lets its card catch up.
    if (isDownloaded(messageId)) {
        Q_EMIT cardChanged(messageId);
        co_return;
    }
    // One download per message at a time.
    if (m_downloading.contains(messageId) || url.isEmpty())
        co_return;
    const QPointer<ChatFileDownloads> self(this);
    if (m_downloader->folder().isEmpty()) {
        Q_EMIT notice(QStringLiteral("사용자 폴더를 찾을 수 없습니다."));
        co_return;
    }
    // Marked before the co_await, so a second click during the download finds the id and stops.
    m_downloading.insert(messageId);
    m_progress.insert(messageId, 0.0);
    Q_EMIT cardChanged(messageId);

    // A named value, not a temporary inside the co_await expression, which this compiler may destroy twice.
    ChatFileDownloader::Progress progress = [self, messageId](qint64 received, qint64 total) {
        if (!self || !self->m_downloading.contains(messageId))
            return;
        // `total` is above 0 here because the downloader reports under no other condition; 512 of
        // 2048 bytes gives 0.25.
        self->m_progress.insert(messageId, double(received) / double(total));
        Q_EMIT self->cardChanged(messageId);
    };
    QUrl address(url);
    const ChatFileDownloadResult result
        = co_await m_downloader->download(fileName, std::move(address), std::move(progress));
    // The page may have closed during the wait, and then no member may be touched.
    if (!self)
        co_return;
    m_downloading.remove(messageId);
    m_progress.remove(messageId);
    if (!result.ok()) {
        qDebug().noquote() << "❌ 파일 다운로드 실패: " + result.error;
        Q_EMIT cardChanged(messageId);
        Q_EMIT notice(QStringLiteral("파일 다운로드에 실패했습니다."));
        co_return;
    }
    // Recorded in memory before the save, so the file counts as downloaded here even if writing
    // the registry fails.
    m_registry.insert(messageId, result.path);
    save();
    Q_EMIT cardChanged(messageId);
}

// Shared by openFile and openFolder, so a missing file is handled alike in both: `action` runs
// just for a path that is a file at this moment.
void ChatFileDownloads::open(const QString &messageId, const std::function<bool(const QString &)> &action)
{
    const QString path = m_registry.value(messageId);
    if (path.isEmpty())
        return;
    if (QFileInfo(path).isFile()) {
        action(path);
        return;
    }
    // The file was moved or deleted: forget it, the card offers "다운로드" again.
    m_registry.remove(messageId);
    save({ messageId });
    Q_EMIT cardChanged(messageId);
}

void ChatFileDownloads::openFile(const QString &messageId)
{
    open(messageId, [this](const QString &path) { return m_shell->openFile(path); });
}

void ChatFileDownloads::openFolder(const QString &messageId)
{
    open(messageId, [this](const QString &path) { return m_shell->showInFolder(path); });
}

} // namespace quillmere::app
