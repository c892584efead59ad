/*
 * Holds the values one room's page is drawn from and announces their changes. Each setter stores
 * first and emits afterwards, so a slot that reads back through the getters sees the new value.
 * The window-active flag and the search query stay silent when nothing changed; the other setters
 * emit on every call.
 */
#include "app/features/chat/chat_room_state.h"

#include "app/features/chat/room_meta.h"

namespace quillmere::app {

ChatRoomState::ChatRoomState(QString roomId, QString title, QString myUid, QObject *parent)
    : QObject(parent)
    , roomId(std::move(roomId))
    , title(std::move(title))
    , myUid(std::move(myUid))
{
}

bool ChatRoomState::isDirectRoom() const
{
    return isDirectRoomId(roomId);
}

QVariant ChatRoomState::metaValue(const QString &key) const
{
    return m_roomMeta ? m_roomMeta->value(key) : QVariant();
}

void ChatRoomState::applyRoomMeta(const QVariantMap &event)
{
    // The merge starts from the meta held so far, which may still be empty. The revision rises
    // even when the merged result is the same.
    m_roomMeta = mergeRoomMeta(m_roomMeta, event);
    ++m_roomMetaRevision;
    Q_EMIT roomMetaChanged(m_roomMetaRevision);
}

void ChatRoomState::setMembers(const QList<data::ChatMemberLite> &members)
{
    m_members = members;
    Q_EMIT membersChanged();
}

bool ChatRoomState::hasMember(const QString &uid) const
{
    return std::any_of(m_members.cbegin(), m_members.cend(),
                       [&](const data::ChatMemberLite &m) { return m.uid == uid; });
}

void ChatRoomState::applyMuteState(const QVariantMap &state)
{
    // A missing key leaves its flag as it was: an event with only "popupMuted" does not touch the
    // room's mute.
    if (state.contains(QStringLiteral("mute")))
        m_isRoomMuted = state.value(QStringLiteral("mute")).toBool();
    if (state.contains(QStringLiteral("popupMuted")))
        m_isPopupMuted = state.value(QStringLiteral("popupMuted")).toBool();
    // Ends the pending toggle whatever the event holds, so an error answer releases it too.
    m_isPopupToggleInFlight = false;
    Q_EMIT muteStateChanged();
}

void ChatRoomState::setPopupToggleInFlight(bool inFlight)
{
    m_isPopupToggleInFlight = inFlight;
    Q_EMIT muteStateChanged();
}

void ChatRoomState::setWindowActive(bool active)
{
    if (m_isWindowActive == active)
        return;
    m_isWindowActive = active;
    Q_EMIT windowActiveChanged(active);
}

void ChatRoomState::setLoadingOlder(bool loading)
{
    m_isLoadingOlder = loading;
    Q_EMIT olderStateChanged();
}

void ChatRoomState::setHasMoreOlder(bool more)
{
    m_hasMoreOlder = more;
    Q_EMIT olderStateChanged();
}

void ChatRoomState::setReplyTo(const std::optional<QVariantMap> &message)
{
    m_replyTo = message;
    Q_EMIT replyToChanged();
}

void ChatRoomState::setSearching(bool searching)
{
    m_isSearching = searching;
    // Cleared before the one signal, so listeners see the search hidden and the query empty
    // together.
    if (!searching)
        m_searchQuery.clear();
    Q_EMIT searchChanged();
}

void ChatRoomState::setSearchQuery(const QString &query)
{
    // This also ends a round trip: when the search is turned off, the window clears its field,
    // whose textChanged comes back here with the empty query already stored.
    if (m_searchQuery == query)
        return;
    m_searchQuery = query;
    Q_EMIT searchChanged();
}

bool ChatRoomState::matchesSearch(const QVariantMap &message, const QString &query)
{
    if (query.isEmpty())
        return true;
    const QVariant text = message.value(QStringLiteral("text"));
    const QString body = text.isValid() && !text.isNull() ? text.toString() : QString();
    return body.toLower().contains(query.toLower());
}

void ChatRoomState::setDownloadRegistry(const QHash<QString, QString> &registry)
{
    m_downloadRegistry = registry;
    Q_EMIT downloadRegistryChanged();
}

} // namespace quillmere::app
