/*
 * Reacts to changes of a room's conversation and fetches older pages for it. After start, a
 * timeline change is queued and handled by applyChange, which compares the last message's key with
 * the stored one to decide on alerts, read marks and scrolling. The view reports its rows through
 * visibleRowsChanged, which records whether the end is near and may ask for an older page; the
 * answer arrives in applyOlderPage. The loading flag in the room state allows one page request at
 * a time, and once stop is called the handlers return without acting.
 */
#include "app/features/chat/chat_message_feed.h"

#include "app/core/chat_diagnostics.h"
#include "app/features/chat/chat_room_state.h"
#include "app/features/chat/chat_timeline.h"
#include "app/services/hub/hub_client.h"
#include "app/services/hub/hub_protocol.h"

#include <QDateTime>
#include <QTimer>

namespace quillmere::app {

namespace {

using hub::integerOf;
using hub::textOf;

// senderUid wins when it is present and not null; otherwise senderId is used.
QString senderOf(const QVariantMap &message)
{
    const QVariant uid = message.value(QStringLiteral("senderUid"));
    return uid.isValid() && !uid.isNull() ? uid.toString() : textOf(message, QStringLiteral("senderId"));
}

} // namespace

QString lastMessageKey(const QVariantMap &message, qint64 nowMs)
{
    const QString id = textOf(message, QStringLiteral("id"));
    if (!id.isEmpty())
        return id;
    if (const auto createdAt = integerOf(message.value(QStringLiteral("createdAt"))))
        return QString::number(*createdAt);
    // With neither id nor time the key follows the clock, so the same message counts as new again
    // at a later change.
    return QString::number(nowMs);
}

ChatMessageFeed::ChatMessageFeed(hub::HubClient &client, ChatTimeline &timeline, ChatRoomState &state,
                                 Effects effects, QObject *parent)
    : QObject(parent)
    , m_client(client)
    , m_timeline(timeline)
    , m_state(state)
    , m_effects(std::move(effects))
{
    m_olderGuard = new QTimer(this);
    m_olderGuard->setSingleShot(true);
    // Without this, an unanswered request would leave the loading flag set and block further
    // paging.
    connect(m_olderGuard, &QTimer::timeout, this, [this] {
        if (!m_stopped && m_state.isLoadingOlder())
            m_state.setLoadingOlder(false);
    });
    m_markReadSoon = new QTimer(this);
    m_markReadSoon->setSingleShot(true);
    connect(m_markReadSoon, &QTimer::timeout, this, [this] {
        // The window is checked again here because it may have lost focus since the timer was
        // started.
        if (!m_stopped && m_state.isWindowActive() && m_effects.markRead)
            m_effects.markRead();
    });
}

void ChatMessageFeed::start()
{
    connect(&m_timeline, &ChatTimeline::conversationChanged, this, [this] {
        // Each change on its own turn of the loop, in the order they came, with the last message as it was.
        const QVariantList &messages = m_timeline.messages();
        // The message is copied now, since the timeline may have moved on by the time the queued
        // call runs.
        const std::optional<QVariantMap> last
            = messages.isEmpty() ? std::nullopt : std::optional<QVariantMap>(messages.last().toMap());
        QTimer::singleShot(0, this, [this, last] { applyChange(last); });
    });
    connect(&m_client, &hub::HubClient::olderMessagesReceived, this, &ChatMessageFeed::applyOlderPage);
}

void ChatMessageFeed::applyChange(const std::optional<QVariantMap> &lastMessage)
{
    // An empty conversation does not count as the first list; the first change with a message
    // does.
    if (m_stopped || !lastMessage)
        return;
    const QVariantMap &last = *lastMessage;
    const QString id = textOf(last, QStringLiteral("id"));
    // Compared before the key is updated below, so a change that keeps the same last message is
    // not recorded twice.
    if (!id.isEmpty() && id != m_lastMessageKey)
        ChatDiagnostics::record(QStringLiteral("message_applied_ui"),
                                { { QStringLiteral("room"), m_state.roomId }, { QStringLiteral("id"), id } });
    const QString key = lastMessageKey(last, QDateTime::currentMSecsSinceEpoch());
    const QString sender = senderOf(last);
    const bool mine = sender == m_state.myUid;

    // The first list is history, so it brings no flash or sound. It is marked read and scrolled to
    // its end whoever wrote the last message.
    if (!m_hasAppliedFirstList) {
        m_hasAppliedFirstList = true;
        m_lastMessageKey = key;
        if (m_effects.markRead)
            m_effects.markRead();
        Q_EMIT scrollToEndRequested();
        return;
    }
    const bool isNew = key != m_lastMessageKey;
    if (isNew) {
        m_lastMessageKey = key;
        if (!mine) {
            // Effects may be left unset, and calling an empty std::function would throw, hence the
            // test before each.
            if (m_effects.flashTaskbarIfInactive)
                m_effects.flashTaskbarIfInactive();
            if (!m_state.isWindowActive() && m_effects.flashTaskbar)
                m_effects.flashTaskbar();
            if (!m_state.isRoomMuted() && m_effects.playMessageSound)
                m_effects.playMessageSound();
        }
    }
    // A flood of messages is marked read in one go, not once for each: the mark taken when the timer
    // ends covers every message that arrived before it.
    if (!mine && m_state.isWindowActive() && !m_markReadSoon->isActive())
        m_markReadSoon->start(m_timings.markReadAfterMessageMs);
    // Only a new last message moves the view: a deletion or a merged history leaves it where it is.
    if (isNew && (m_isNearBottom || mine))
        Q_EMIT scrollToEndRequested();
}

void ChatMessageFeed::visibleRowsChanged(int first, int last, int shown)
{
    if (m_stopped)
        return;
    // With no rows on screen the user counts as being at the end, so the next new message scrolls
    // into view.
    if (first < 0 || last < 0 || shown == 0) {
        m_isNearBottom = true;
        return;
    }
    // The last two rows count as the end: with 20 rows shown, a last visible row of 18 or 19 is
    // near it and 17 is not.
    m_isNearBottom = last >= shown - 2;
    // A search shows few rows, so its top is always near: paging then would walk the whole history.
    if (first <= 5 && m_state.searchQuery().isEmpty() && !m_state.isLoadingOlder() && m_state.hasMoreOlder())
        loadOlderMessages();
}

void ChatMessageFeed::loadOlderMessages()
{
    // Checked here as well as in visibleRowsChanged, because this method can be called directly.
    // An empty conversation has no oldest message to page back from.
    if (m_stopped || m_state.isLoadingOlder() || !m_state.hasMoreOlder() || m_timeline.messages().isEmpty())
        return;
    const QVariantMap first = m_timeline.messages().first().toMap();
    const std::optional<qint64> createdAt = integerOf(first.value(QStringLiteral("createdAt")));
    // A direct room needs the creation time as its starting point. In other rooms a missing time
    // is sent as 0, next to the id and sort key if the message has them.
    if (!createdAt && m_state.isDirectRoom())
        return;
    const QString id = textOf(first, QStringLiteral("id"));
    const QString historyKey = textOf(first, QStringLiteral("_historySortKey"));
    // Set before the request goes out, so row changes that follow do not ask for the same page
    // again.
    m_state.setLoadingOlder(true);
    m_client.requestOlderMessages(m_state.roomId, createdAt.value_or(0),
                                  id.isEmpty() ? std::nullopt : std::optional<QString>(id),
                                  historyKey.isEmpty() ? std::nullopt : std::optional<QString>(historyKey));
    m_olderGuard->start(m_timings.olderPageGuardMs);
}

void ChatMessageFeed::applyOlderPage(const QVariantMap &event)
{
    // Pages for other rooms are ignored.
    if (m_stopped || textOf(event, QStringLiteral("roomId")) != m_state.roomId)
        return;
    const QVariant page = event.value(QStringLiteral("messages"));
    // An answer without a list ends the loading but leaves hasMoreOlder as it was, so the page can
    // be asked for again.
    if (page.typeId() != QMetaType::QVariantList) {
        m_state.setLoadingOlder(false);
        return;
    }
    // A missing hasMore, or one that is not a bool, counts as false and ends the paging.
    m_state.setHasMoreOlder(event.value(QStringLiteral("hasMore")).typeId() == QMetaType::Bool
                            && event.value(QStringLiteral("hasMore")).toBool());
    m_state.setLoadingOlder(false);
    m_olderGuard->stop();
    const int added = m_timeline.prependOlder(page.toList());
    // When the timeline added nothing, the view has no rows to make up for and there is nothing
    // more to mark read.
    if (added == 0)
        return;
    Q_EMIT olderPrepended(added);
    if (m_effects.markRead)
        m_effects.markRead();
}

} // namespace quillmere::app
