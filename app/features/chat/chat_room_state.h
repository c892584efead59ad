#pragma once

#include "app/services/hub/chat_ipc_client.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace quillmere::app {

// The state of one chat window's page, shared by the app bar, the message list, the input bar and the
// room sheets. Every field changes on the UI thread through its setter, which tells the views by a signal
// so they repaint.
class ChatRoomState : public QObject {
    Q_OBJECT
public:
    ChatRoomState(QString roomId, QString title, QString myUid, QObject *parent = nullptr);

    const QString roomId;
    const QString title; // the command-line title, shown until the meta names the room
    const QString myUid;
    bool isDirectRoom() const;

    // ---- Room ----
    const std::optional<QVariantMap> &roomMeta() const { return m_roomMeta; }
    // A meta value by key; invalid when there is no meta or no such key.
    QVariant metaValue(const QString &key) const;
    // Merges one update of the hub (see mergeRoomMeta) and counts the revision up.
    void applyRoomMeta(const QVariantMap &event);
    int roomMetaRevision() const { return m_roomMetaRevision; }

    const QList<ChatMemberLite> &members() const { return m_members; }
    void setMembers(const QList<ChatMemberLite> &members);
    bool hasMember(const QString &uid) const;

    bool isRoomMuted() const { return m_isRoomMuted; }
    bool isPopupMuted() const { return m_isPopupMuted; }
    bool isPopupToggleInFlight() const { return m_isPopupToggleInFlight; }
    // A mute-state event of the hub client for this room; the caller has checked its room id.
    void applyMuteState(const QVariantMap &state);
    void setPopupToggleInFlight(bool inFlight);

    // ---- Window ----
    bool isWindowActive() const { return m_isWindowActive; }
    void setWindowActive(bool active);

    // ---- Messages ----
    // The hub client's latest list, then the local placeholders of uploads still running; the list shows
    // mergedMessages() (filtered by the search, see visibleMessages()).
    const QVariantList &messages() const { return m_messages; }
    void setMessages(const QVariantList &messages);
    // One update of both lists (the placeholders a new list covers go with it).
    void setMessagesAndPending(const QVariantList &messages, const QVariantList &pending);
    // Changes the messages without telling the views; refreshMerged() tells them later, once, unless a
    // merge since then has shown the change already.
    void setMessagesQuietly(const QVariantList &messages)
    {
        m_messages = messages;
        m_quietChange = true;
    }
    void refreshMerged()
    {
        if (m_quietChange)
            remerge();
    }
    const QVariantList &pendingMessages() const { return m_pendingMessages; }
    void setPendingMessages(const QVariantList &pending);
    int nextPendingSeq() { return m_pendingSeq++; }
    const QVariantList &mergedMessages() const { return m_mergedMessages; }
    QVariantList visibleMessages() const;

    bool isLoadingOlder() const { return m_isLoadingOlder; }
    void setLoadingOlder(bool loading);
    bool hasMoreOlder() const { return m_hasMoreOlder; }
    void setHasMoreOlder(bool more);

    // ---- Input ----
    const std::optional<QVariantMap> &replyTo() const { return m_replyTo; }
    void setReplyTo(const std::optional<QVariantMap> &message);

    // ---- Search ----
    bool isSearching() const { return m_isSearching; }
    const QString &searchQuery() const { return m_searchQuery; }
    // Turning the search off empties the query.
    void setSearching(bool searching);
    void setSearchQuery(const QString &query);
    // A message matches when its text, lower-cased, holds the lower-cased query; every message matches an
    // empty query and a message without text matches no other.
    static bool matchesSearch(const QVariantMap &message, const QString &query);

    // ---- Downloads ----
    const QHash<QString, QString> &downloadRegistry() const { return m_downloadRegistry; }
    void setDownloadRegistry(const QHash<QString, QString> &registry);

Q_SIGNALS:
    void roomMetaChanged(int revision);
    void membersChanged();
    void muteStateChanged();
    void windowActiveChanged(bool active);
    void messagesChanged(); // the merged list changed
    void olderStateChanged();
    void replyToChanged();
    void searchChanged(); // shown or hidden, or another query
    void downloadRegistryChanged();

private:
    void remerge();

    std::optional<QVariantMap> m_roomMeta;
    int m_roomMetaRevision = 0;
    QList<ChatMemberLite> m_members;
    bool m_isRoomMuted = false;
    bool m_isPopupMuted = false;
    bool m_isPopupToggleInFlight = false;
    bool m_isWindowActive = true;
    QVariantList m_messages;
    QVariantList m_pendingMessages;
    int m_pendingSeq = 0;
    QVariantList m_mergedMessages;
    bool m_quietChange = false; // the messages changed since the views were last told
    bool m_isLoadingOlder = false;
    bool m_hasMoreOlder = true;
    std::optional<QVariantMap> m_replyTo;
    bool m_isSearching = false;
    QString m_searchQuery;
    QHash<QString, QString> m_downloadRegistry;
};

} // namespace quillmere::app
