#pragma once

#include "app/components/lazy_row_list.h"
#include "app/features/chat/message_list/message_row.h"

#include <QHash>
#include <QSet>
#include <QWidget>

#include <functional>

class QNetworkAccessManager;
class QStackedLayout;

namespace quillmere::app::chat {

// The list's rows are the screen kit's lazy row list.
using components::LazyRowList;
using components::RowPosition;

// The chat window's message list: the room's messages as rows (day headers, runs of one sender, bubbles,
// times and unread counts), the empty state, the search filter, the jump to a replied message with its
// highlight, and the entry points of the message actions, links and files as signals.
class MessageList : public QWidget, private RowHost {
    Q_OBJECT
public:
    explicit MessageList(QWidget *parent = nullptr);
    ~MessageList() override;

    // Who is reading: own messages are drawn on the right.
    void setMyUid(const QString &uid);
    // The page's merged messages, oldest first. Rows already on screen stay where they are when the new
    // list only adds rows before or after them.
    void setMessages(const QList<QVariantMap> &messages);
    // Row ranges as the room's timeline tells them (`at` and `first` index the unfiltered messages): only
    // those rows and their neighbours are worked out and made again, and the rows on screen stay where they
    // are. With a search shown the filtered rows are worked out anew.
    void insertMessages(int at, const QList<QVariantMap> &messages);
    void changeMessages(int first, const QList<QVariantMap> &messages);
    void removeMessages(int first, int count);
    int messageCount() const { return static_cast<int>(m_messages.size()); }
    // Older messages in front of the list; what the user sees does not move.
    void prependOlder(const QList<QVariantMap> &older);
    // Replaces the message with the same id.
    void updateMessage(const QVariantMap &message);
    void setSearchQuery(const QString &query);
    // The room's member uids (for unread counts) and its host (for the crown; empty without room meta).
    void setMembers(const QStringList &uids);
    void setHostUid(const QString &uid);
    // Ids of this window's own upload placeholders, the only messages whose local picture path is read.
    void setLocalPlaceholderIds(const QSet<QString> &ids);
    // Where pictures come from; without it they stay in their loading boxes.
    void setNetwork(QNetworkAccessManager *network);
    ChatImageCache *imageCache() { return &m_images; }

    // What a file card shows of the download registry, asked each time a card is made.
    void setFileStateSource(std::function<FileCardState(const QString &messageId)> source);
    // The file card of a message is made again (its download state changed).
    void refreshFileCard(const QString &messageId);
    // Link preview cards: off until a fetcher answers `linkPreviewWanted` through `setLinkPreview`.
    void setLinkPreviewsEnabled(bool enabled);
    void setLinkPreview(const QString &target, const std::optional<LinkMeta> &meta);

    // The rows on screen: messages after the search, then the spacer row.
    const QList<QVariantMap> &shownMessages() const { return m_shown; }
    int rowCount() const { return m_rows->rowCount(); }
    bool showsEmptyState() const;
    // While the room's first history is on its way an empty list shows nothing: the empty state is for a
    // history known to be empty. Off unless set; set it before the first messages.
    void setHistoryPending(bool pending);
    bool isHistoryPending() const { return m_historyPending; }
    LazyRowList *rows() const { return m_rows; }
    MessageRow *rowAt(int index) const;

    void jumpToIndex(int index, qreal alignment);
    void scrollToIndex(int index, qreal alignment, int durationMs, QEasingCurve curve);
    // The spacer row's leading edge at the bottom: the last message ends at the bottom of the list.
    void scrollToEnd(int durationMs = 0);
    // The next picture that finishes loading scrolls the list to the end (set when a picture is sent).
    void setScrollAfterImageLoad(bool on) { m_scrollAfterImageLoad = on; }

    // Scrolls to the message with this id in the list as it is now and pulses its highlight; false when
    // the list does not hold it.
    bool jumpToMessage(const QString &id);
    QString hoveredId() const override { return m_hoveredId; }
    QString highlightedId() const override { return m_highlightedId; }
    qreal highlightScale() const override { return m_highlightScale; }

Q_SIGNALS:
    void visibleRowsChanged(const QList<quillmere::app::components::RowPosition> &rows);
    void deleteRequested(const QVariantMap &message);
    void messageMenuRequested(const QVariantMap &message, const QPoint &globalPos);
    void avatarMenuRequested(const QVariantMap &message, const QPoint &globalPos);
    void replySwiped(const QVariantMap &message, bool mine, qreal velocity);
    void linkActivated(const QString &target);
    void linkPreviewWanted(const QString &target);
    void imageOpenRequested(const QString &imageUrl);
    void fileDownloadRequested(const QString &fileName, const QString &messageId, const QString &fileUrl);
    void fileOpenRequested(const QString &messageId);
    void fileFolderRequested(const QString &messageId);
    // The choices of a local row whose send failed.
    void retrySendRequested(const QString &rowId);
    void removeFailedRequested(const QString &rowId);
    // The highlight pulse of a jump has ended.
    void jumpFinished(const QString &id);

private:
    void applyLook();
    void rebuild(const QList<QVariantMap> &previous);
    void refreshRowOf(const QString &id);
    // The day headers of every shown row worked out again.
    void recomputeDays();
    // Makes again the built rows from `first` to `last` whose content changed.
    void refreshAround(int first, int last);
    // Makes again the built rows whose content changed; `unchanged` names rows known to be as they were.
    void refreshStale(const std::function<bool(int)> &unchanged = {});
    // After a new list in the same order: only rows whose message, neighbours or day header changed.
    void refreshChanged(const QList<QVariantMap> &previous, const QList<std::optional<QDate>> &previousDays);
    QWidget *makeRow(int index);
    RowContext context() const;
    void afterImageLoad();
    // Whether the last message is on screen whole (or there is none).
    bool showsLastMessage() const;
    bool eventFilter(QObject *watched, QEvent *event) override;

    // Where the list stood: at its end, or the row at the viewport's top and how far into it.
    struct Place {
        bool atEnd = true;
        QString key;
        int offset = 0;
    };

    // RowHost
    ChatImageCache *images() override { return &m_images; }
    FileCardState fileState(const QString &messageId) override;
    std::optional<LinkMeta> linkPreview(const QString &target, bool &pending) override;
    void rowEntered(const QString &messageId) override;
    void rowLeft(const QString &messageId) override;
    void replyTapped(const QVariantMap &replyTo) override;
    void deleteTapped(const QVariantMap &message) override;
    void avatarPressed(const QVariantMap &message, const QPoint &globalPos) override;
    void menuRequested(const QVariantMap &message, const QPoint &globalPos) override;
    void swiped(const QVariantMap &message, bool mine, qreal velocity) override;
    void linkTapped(const QString &target) override;
    void imageTapped(const QString &imageUrl) override;
    void downloadTapped(const QString &fileName, const QString &messageId, const QString &fileUrl) override;
    void openFileTapped(const QString &messageId) override;
    void openFolderTapped(const QString &messageId) override;
    void retrySendTapped(const QString &rowId) override;
    void removeFailedTapped(const QString &rowId) override;

    QStackedLayout *m_stack = nullptr;
    LazyRowList *m_rows = nullptr;
    QWidget *m_empty = nullptr;
    bool m_historyPending = false;
    ChatImageCache m_images;

    QString m_myUid;
    QString m_hostUid;
    QStringList m_members;
    QSet<QString> m_placeholders;
    QString m_query;
    QList<QVariantMap> m_messages;
    QList<QVariantMap> m_shown;
    QList<std::optional<QDate>> m_dayHeaders;
    QSet<QDate> m_days; // every day a shown row falls on (each has its one header)

    std::function<FileCardState(const QString &)> m_fileState;
    bool m_linkPreviews = false;
    QHash<QString, std::optional<LinkMeta>> m_linkMeta;
    QSet<QString> m_linkPending;

    QString m_hoveredId;
    QString m_highlightedId;
    qreal m_highlightScale = 1.0;
    int m_jumpGeneration = 0;
    bool m_scrollAfterImageLoad = false;
    bool m_showsLastMessage = true; // as of the last layout
    std::optional<Place> m_beforeSearch; // where the list stood when the search began
};

} // namespace quillmere::app::chat
