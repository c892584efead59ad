#pragma once

#include "app/data/records.h"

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
// room sheets (the conversation itself is the window's timeline). Every field changes on the UI thread
// through its setter, which tells the views by a signal so they repaint.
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

    const QList<data::ChatMemberLite> &members() const { return m_members; }
    void setMembers(const QList<data::ChatMemberLite> &members);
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

    // ---- Older pages ----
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
    void olderStateChanged();
    void replyToChanged();
    void searchChanged(); // shown or hidden, or another query
    void downloadRegistryChanged();

private:
    std::optional<QVariantMap> m_roomMeta;
    int m_roomMetaRevision = 0;
    QList<data::ChatMemberLite> m_members;
    bool m_isRoomMuted = false;
    bool m_isPopupMuted = false;
    bool m_isPopupToggleInFlight = false;
    bool m_isWindowActive = true;
    bool m_isLoadingOlder = false;
    bool m_hasMoreOlder = true;
    std::optional<QVariantMap> m_replyTo;
    bool m_isSearching = false;
    QString m_searchQuery;
    QHash<QString, QString> m_downloadRegistry;
};

} // namespace quillmere::app
