#include "app/features/chat/chat_message_feed.h"

#include "app/features/chat/chat_room_state.h"
#include "app/features/chat/chat_send.h"
#include "app/services/chat_diagnostics.h"
#include "app/services/hub/chat_ipc_client.h"
#include "app/services/hub/hub_protocol.h"

#include <QDateTime>
#include <QTimer>

namespace quillmere::app {

namespace {

using hub::integerOf;
using hub::textOf;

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
    return QString::number(nowMs);
}

QVariantList remainingPlaceholders(const QVariantList &pending, const QVariantList &messages,
                                   QSet<QString> &seenIds)
{
    QVariantList kept = pending;
    // A send that certainly never reached the hub cannot arrive: its failed row stays until the user acts.
    const auto mayArrive = [](const QVariantMap &row) {
        return !row.value(kSendFailedKey).toBool() || row.value(kSendUncertainKey).toBool();
    };
    const auto failed = [](const QVariantMap &row) { return row.value(kSendFailedKey).toBool(); };
    // Files: by the placeholder's id as tempId, or by the same name from the same sender.
    for (const QVariant &entry : kept.isEmpty() ? QVariantList() : messages) {
        const QVariantMap m = entry.toMap();
        if (textOf(m, QStringLiteral("kind")) != QLatin1String("file"))
            continue;
        const QString tempId = textOf(m, QStringLiteral("tempId"));
        const QString fileName = textOf(m, QStringLiteral("fileName"));
        const QString sender = textOf(m, QStringLiteral("senderUid"));
        // The hub's own placeholder of an upload says nothing about a send that failed.
        const bool stored = !m.value(QStringLiteral("isUploading")).toBool();
        kept.removeIf([&](const QVariant &p) {
            const QVariantMap placeholder = p.toMap();
            if (failed(placeholder) && !stored)
                return false;
            const QString pid = textOf(placeholder, QStringLiteral("id"));
            const QString pname = textOf(placeholder, QStringLiteral("fileName"));
            return mayArrive(placeholder)
                && ((!tempId.isEmpty() && tempId == pid)
                    || (!pname.isEmpty() && pname == fileName
                        && sender == textOf(placeholder, QStringLiteral("senderUid"))));
        });
    }
    // Pictures: each one new in this list retires the oldest picture placeholder of its sender, one still
    // uploading before one whose send failed.
    const auto isPicture = [](const QVariantMap &row) {
        // A picture placeholder says what it is in "type" (it has no kind).
        return textOf(row, QStringLiteral("type")) == QLatin1String("image")
            || textOf(row, QStringLiteral("kind")) == QLatin1String("image");
    };
    const auto isText = [](const QVariantMap &row) {
        const QString kind = textOf(row, QStringLiteral("kind"));
        return kind == QLatin1String("text")
            || (kind.isEmpty() && textOf(row, QStringLiteral("type")) != QLatin1String("image"));
    };
    // Retires the first row of `sender` that `matches`, one not failed first.
    const auto retireOne = [&](const QString &sender, const auto &matches) {
        for (const bool failedRows : { false, true }) {
            for (qsizetype i = 0; i < kept.size(); ++i) {
                const QVariantMap row = kept.at(i).toMap();
                if (failed(row) == failedRows && mayArrive(row) && matches(row)
                    && textOf(row, QStringLiteral("senderUid")) == sender) {
                    kept.removeAt(i);
                    return;
                }
            }
        }
    };
    for (const QVariant &entry : messages) {
        const QVariantMap m = entry.toMap();
        const QString id = textOf(m, QStringLiteral("id"));
        // A message met in an earlier list has had its effect: most of every list.
        if (!id.isEmpty() && seenIds.contains(id))
            continue;
        const QString sender = textOf(m, QStringLiteral("senderUid"));
        if (textOf(m, QStringLiteral("kind")) == QLatin1String("image")) {
            if (textOf(m, QStringLiteral("imageUrl")).isEmpty())
                continue;
            const QString key = id.isEmpty() ? textOf(m, QStringLiteral("imageUrl")) : id;
            if (seenIds.contains(key))
                continue;
            seenIds.insert(key);
            retireOne(sender, isPicture);
        } else if (isText(m) && !id.isEmpty()) {
            // A text of mine that arrives after its row was made (sent again, or landing after a failure
            // that was uncertain) retires the row that holds the same text.
            seenIds.insert(id);
            const QString text = textOf(m, QStringLiteral("text"));
            retireOne(sender, [&](const QVariantMap &row) {
                return textOf(row, QStringLiteral("kind")) == QLatin1String("text")
                    && textOf(row, QStringLiteral("text")) == text;
            });
        }
    }
    return kept;
}

ChatMessageFeed::ChatMessageFeed(ChatIpcClient &client, ChatRoomState &state, Effects effects,
                                 QObject *parent)
    : QObject(parent)
    , m_client(client)
    , m_state(state)
    , m_effects(std::move(effects))
{
    m_olderGuard = new QTimer(this);
    m_olderGuard->setSingleShot(true);
    connect(m_olderGuard, &QTimer::timeout, this, [this] {
        if (!m_stopped && m_state.isLoadingOlder())
            m_state.setLoadingOlder(false);
    });
}

void ChatMessageFeed::start()
{
    connect(&m_client, &ChatIpcClient::messagesChanged, this, [this](const QVariantList &list) {
        // Each list on its own turn of the loop, in the order the client emitted them.
        QTimer::singleShot(0, this, [this, list] { applyList(list); });
    });
    connect(&m_client, &ChatIpcClient::olderMessagesReceived, this, &ChatMessageFeed::applyOlderPage);
}

void ChatMessageFeed::applyList(const QVariantList &list)
{
    if (m_stopped)
        return;
    const QVariantList before = m_state.pendingMessages();
    const QVariantList kept = remainingPlaceholders(before, list, m_seenIds);
    m_state.setMessagesAndPending(list, kept);
    if (kept.size() != before.size()) {
        QVariantList retired;
        for (const QVariant &p : before)
            if (!kept.contains(p))
                retired.append(p);
        Q_EMIT placeholdersRetired(retired);
    }
    if (list.isEmpty())
        return;
    const QVariantMap last = list.last().toMap();
    const QString id = textOf(last, QStringLiteral("id"));
    if (!id.isEmpty() && id != m_lastMessageKey)
        ChatDiagnostics::record(QStringLiteral("message_applied_ui"),
                                { { QStringLiteral("room"), m_state.roomId }, { QStringLiteral("id"), id } });
    const QString key = lastMessageKey(last, QDateTime::currentMSecsSinceEpoch());
    const QString sender = senderOf(last);
    const bool mine = sender == m_state.myUid;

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
            if (m_effects.flashTaskbarIfInactive)
                m_effects.flashTaskbarIfInactive();
            if (!m_state.isWindowActive() && m_effects.flashTaskbar)
                m_effects.flashTaskbar();
            if (!m_state.isRoomMuted() && m_effects.playMessageSound)
                m_effects.playMessageSound();
        }
    }
    if (!mine && m_state.isWindowActive()) {
        QTimer::singleShot(m_timings.markReadAfterMessageMs, this, [this] {
            if (!m_stopped && m_state.isWindowActive() && m_effects.markRead)
                m_effects.markRead();
        });
    }
    // Only a new last message moves the view: a deletion or a merged history leaves it where it is.
    if (isNew && (m_isNearBottom || mine))
        Q_EMIT scrollToEndRequested();
}

void ChatMessageFeed::visibleRowsChanged(int first, int last, int shown)
{
    if (m_stopped)
        return;
    if (first < 0 || last < 0 || shown == 0) {
        m_isNearBottom = true;
        return;
    }
    m_isNearBottom = last >= shown - 2;
    // A search shows few rows, so its top is always near: paging then would walk the whole history.
    if (first <= 5 && m_state.searchQuery().isEmpty() && !m_state.isLoadingOlder() && m_state.hasMoreOlder())
        loadOlderMessages();
}

void ChatMessageFeed::loadOlderMessages()
{
    if (m_stopped || m_state.isLoadingOlder() || !m_state.hasMoreOlder() || m_state.messages().isEmpty())
        return;
    const QVariantMap first = m_state.messages().first().toMap();
    const std::optional<qint64> createdAt = integerOf(first.value(QStringLiteral("createdAt")));
    if (!createdAt && m_state.isDirectRoom())
        return;
    const QString id = textOf(first, QStringLiteral("id"));
    const QString historyKey = textOf(first, QStringLiteral("_historySortKey"));
    m_state.setLoadingOlder(true);
    m_client.requestOlderMessages(m_state.roomId, createdAt.value_or(0),
                                  id.isEmpty() ? std::nullopt : std::optional<QString>(id),
                                  historyKey.isEmpty() ? std::nullopt : std::optional<QString>(historyKey));
    m_olderGuard->start(m_timings.olderPageGuardMs);
}

void ChatMessageFeed::applyOlderPage(const QVariantMap &event)
{
    if (m_stopped || textOf(event, QStringLiteral("roomId")) != m_state.roomId)
        return;
    const QVariant page = event.value(QStringLiteral("messages"));
    if (page.typeId() != QMetaType::QVariantList) {
        m_state.setLoadingOlder(false);
        return;
    }
    m_state.setHasMoreOlder(event.value(QStringLiteral("hasMore")).typeId() == QMetaType::Bool
                            && event.value(QStringLiteral("hasMore")).toBool());
    m_state.setLoadingOlder(false);
    m_olderGuard->stop();
    QSet<QString> known;
    for (const QVariant &m : m_state.messages())
        known.insert(textOf(m.toMap(), QStringLiteral("id")));
    QVariantList kept;
    for (const QVariant &entry : page.toList()) {
        if (entry.typeId() != QMetaType::QVariantMap)
            continue;
        const QString id = textOf(entry.toMap(), QStringLiteral("id"));
        if (!id.isEmpty() && !known.contains(id)) {
            known.insert(id);
            kept.append(entry);
        }
    }
    if (kept.isEmpty())
        return;
    m_state.setMessages(kept + m_state.messages());
    Q_EMIT olderPrepended(static_cast<int>(kept.size()));
    if (m_effects.markRead)
        m_effects.markRead();
}

void ChatMessageFeed::applyReadUpdate(const QVariantMap &event)
{
    if (m_stopped || textOf(event, QStringLiteral("roomId")) != m_state.roomId)
        return;
    const QString id = textOf(event, QStringLiteral("id"));
    if (id.isEmpty())
        return;
    QVariantList messages = m_state.messages();
    for (QVariant &entry : messages) {
        QVariantMap m = entry.toMap();
        if (textOf(m, QStringLiteral("id")) != id)
            continue;
        QStringList readers;
        for (const QVariant &reader : event.value(QStringLiteral("readBy")).toList())
            readers.append(reader.toString());
        m.insert(QStringLiteral("readBy"), readers);
        entry = m;
        m_state.setMessagesQuietly(messages);
        scheduleReadReceiptRefresh();
        return;
    }
}

void ChatMessageFeed::scheduleReadReceiptRefresh()
{
    if (m_readReceiptRefreshScheduled || m_stopped)
        return;
    m_readReceiptRefreshScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_readReceiptRefreshScheduled = false;
        if (!m_stopped)
            m_state.refreshMerged();
    });
}

} // namespace quillmere::app
