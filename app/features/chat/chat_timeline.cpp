#include "app/features/chat/chat_timeline.h"

#include "app/core/chat_diagnostics.h"
#include "app/services/hub/hub_client.h"
#include "app/services/hub/hub_keys.h"
#include "app/services/hub/hub_protocol.h"
#include "cloud/firestore/references.h"

#include <QDateTime>
#include <QTimer>

namespace quillmere::app {

namespace {

using hub::textOf;
namespace keys = hub::keys;

const QString kId = QStringLiteral("id");
const QString kKind = QStringLiteral("kind");
const QString kType = QStringLiteral("type");
const QString kText = QStringLiteral("text");
const QString kUploading = QStringLiteral("isUploading");
const QString kRequestId = QStringLiteral("requestId");
const QString kSenderUid = QStringLiteral("senderUid");
const QString kCreatedAt = QStringLiteral("createdAt");
const QString kMessageId = QStringLiteral("messageId");

// The cloud's time of a message; a local copy of a write the cloud has not taken yet has none.
bool hasServerTime(const QVariantMap &message)
{
    const QVariant time = message.value(kCreatedAt);
    return time.isValid() && !time.isNull();
}

QString senderOf(const QVariantMap &message)
{
    const QVariant uid = message.value(kSenderUid);
    return uid.isValid() && !uid.isNull() ? uid.toString() : textOf(message, QStringLiteral("senderId"));
}

// What the hub shows of a file while it uploads (its "file" frames, the second one with its URL already):
// not the stored message, which comes under the same id.
bool isUploadFrame(const QVariantMap &m)
{
    return m.value(kUploading).toBool()
        || (m.contains(kUploading) && textOf(m, kType) == QLatin1String("file"));
}

bool isTextMessage(const QVariantMap &m)
{
    const QString kind = textOf(m, kKind);
    return kind == kText || (kind.isEmpty() && textOf(m, kType) != QLatin1String("image"));
}

QVariantMap payloadOf(const QVariantMap &frame)
{
    return frame.value(QStringLiteral("payload")).toMap();
}

// Sends the hub answers with send_ack or send_failed: texts, pictures and files.
bool awaitsAnswer(const QVariantMap &frame)
{
    if (textOf(frame, kType) != QLatin1String("send"))
        return false;
    const QString kind = textOf(payloadOf(frame), kKind);
    return kind == kText || kind == QLatin1String("image_path") || kind == QLatin1String("file_path")
        || kind == QLatin1String("image");
}

// Whether `m` can be the stored message of a send with this payload: mine, and of its kind and content (a
// file by its name, and not the hub's own placeholder while it uploads).
bool couldBe(const QVariantMap &m, const QVariantMap &payload, const QString &myUid)
{
    if (senderOf(m) != myUid)
        return false;
    const QString kind = textOf(payload, kKind);
    if (kind == kText)
        return isTextMessage(m) && textOf(m, kText) == textOf(payload, kText);
    if (kind == QLatin1String("file_path"))
        return textOf(m, kKind) == QLatin1String("file") && !isUploadFrame(m)
            && textOf(m, QStringLiteral("fileName")) == textOf(payload, QStringLiteral("fileName"));
    return textOf(m, kKind) == QLatin1String("image") && !textOf(m, QStringLiteral("imageUrl")).isEmpty();
}

} // namespace

QVariantList remainingPlaceholders(const QVariantList &pending, const QVariantList &messages,
                                   QSet<QString> &seenIds)
{
    QVariantList kept = pending;
    // A send that certainly never reached the hub cannot arrive: its failed row stays until the user acts.
    const auto mayArrive = [](const QVariantMap &row) {
        return !row.value(kSendFailedKey).toBool() || row.value(kSendUncertainKey).toBool();
    };
    const auto failed = [](const QVariantMap &row) { return row.value(kSendFailedKey).toBool(); };
    // A picture's or file's row that names its message goes when that message is stored (the hub's
    // placeholder of its upload is not the message), and only then. A text's row is the send's to end.
    const auto named = [](const QVariantMap &row) { return !textOf(row, kMessageId).isEmpty(); };
    if (!kept.isEmpty()) {
        QSet<QString> stored;
        for (const QVariant &entry : messages) {
            const QVariantMap m = entry.toMap();
            if (isUploadFrame(m))
                continue;
            stored.insert(textOf(m, kId));
            if (const QString tempId = textOf(m, QStringLiteral("tempId")); !tempId.isEmpty())
                stored.insert(tempId);
        }
        kept.removeIf([&](const QVariant &p) {
            const QVariantMap row = p.toMap();
            return named(row) && !isTextMessage(row) && mayArrive(row)
                && stored.contains(textOf(row, kMessageId));
        });
    }
    // Files: by the placeholder's id as tempId, or by the same name from the same sender.
    for (const QVariant &entry : kept.isEmpty() ? QVariantList() : messages) {
        const QVariantMap m = entry.toMap();
        if (textOf(m, kKind) != QLatin1String("file"))
            continue;
        const QString tempId = textOf(m, QStringLiteral("tempId"));
        const QString fileName = textOf(m, QStringLiteral("fileName"));
        const QString sender = textOf(m, kSenderUid);
        // The hub's own placeholder of an upload says nothing about a send that failed.
        const bool stored = !isUploadFrame(m);
        kept.removeIf([&](const QVariant &p) {
            const QVariantMap placeholder = p.toMap();
            if ((failed(placeholder) && !stored) || named(placeholder))
                return false;
            const QString pid = textOf(placeholder, kId);
            const QString pname = textOf(placeholder, QStringLiteral("fileName"));
            return mayArrive(placeholder)
                && ((!tempId.isEmpty() && tempId == pid)
                    || (!pname.isEmpty() && pname == fileName && sender == textOf(placeholder, kSenderUid)));
        });
    }
    // Pictures: each one new in this list retires the oldest picture placeholder of its sender, one still
    // uploading before one whose send failed.
    const auto isPicture = [&named](const QVariantMap &row) {
        // A picture placeholder says what it is in "type" (it has no kind).
        return (textOf(row, kType) == QLatin1String("image") || textOf(row, kKind) == QLatin1String("image"))
            && !named(row);
    };
    // Retires the first row of `sender` that `matches`, one not failed first.
    const auto retireOne = [&](const QString &sender, const auto &matches) {
        for (const bool failedRows : { false, true }) {
            for (qsizetype i = 0; i < kept.size(); ++i) {
                const QVariantMap row = kept.at(i).toMap();
                if (failed(row) == failedRows && mayArrive(row) && matches(row)
                    && textOf(row, kSenderUid) == sender) {
                    kept.removeAt(i);
                    return;
                }
            }
        }
    };
    for (const QVariant &entry : messages) {
        const QVariantMap m = entry.toMap();
        const QString id = textOf(m, kId);
        // A message met before has had its effect: most of every history.
        if (!id.isEmpty() && seenIds.contains(id))
            continue;
        const QString sender = textOf(m, kSenderUid);
        if (textOf(m, kKind) == QLatin1String("image")) {
            if (textOf(m, QStringLiteral("imageUrl")).isEmpty())
                continue;
            const QString key = id.isEmpty() ? textOf(m, QStringLiteral("imageUrl")) : id;
            if (seenIds.contains(key))
                continue;
            seenIds.insert(key);
            retireOne(sender, isPicture);
        } else if (isTextMessage(m) && !id.isEmpty()) {
            // A text of mine that arrives after its row was made (sent again, or landing after a failure
            // that was uncertain) retires the row that holds the same text.
            seenIds.insert(id);
            const QString text = textOf(m, kText);
            // A row that names its message waits for that message, not for any with its text.
            retireOne(sender, [&](const QVariantMap &row) {
                return textOf(row, kKind) == kText && textOf(row, kText) == text
                    && textOf(row, kMessageId).isEmpty();
            });
        }
    }
    return kept;
}

ChatTimeline::ChatTimeline(hub::HubClient &client, QString myUid, QObject *parent)
    : QObject(parent)
    , m_client(client)
    , m_myUid(std::move(myUid))
{
    connect(&m_client, &hub::HubClient::messageReceived, this, &ChatTimeline::onMessage);
    connect(&m_client, &hub::HubClient::historyReceived, this, &ChatTimeline::onHistory);
    connect(&m_client, &hub::HubClient::readUpdateReceived, this, &ChatTimeline::onReadUpdate);
    connect(&m_client, &hub::HubClient::messageDeleted, this, &ChatTimeline::onDeleted);
    connect(&m_client, &hub::HubClient::messageRemoved, this, &ChatTimeline::onRemoved);
    connect(&m_client, &hub::HubClient::uploadReceived, this, &ChatTimeline::onUpload);
    connect(&m_client, &hub::HubClient::sendAcknowledged, this, &ChatTimeline::onAcknowledged);
    // A window that goes follows nothing more: its sends end without a report.
    connect(&m_client, &hub::HubClient::disposed, this, [this] {
        for (Send &send : m_waiting)
            stopTimer(send);
        m_waiting.clear();
    });
    connect(&m_client, &hub::HubClient::sendFailed, this, &ChatTimeline::onSendFailed);
}

ChatTimeline::~ChatTimeline() = default;

QVariantMap ChatTimeline::rowAt(int index) const
{
    const int messages = messageCount();
    if (index < 0 || index >= rowCount())
        return {};
    if (index >= messages)
        return m_local.at(index - messages);
    return m_texts.isEmpty() ? m_store.messages.at(index).toMap()
                             : decorated(m_store.messages.at(index).toMap());
}

QVariantMap ChatTimeline::decorated(QVariantMap message) const
{
    const QString id = textOf(message, kId);
    const auto text = m_texts.constFind(id);
    if (text == m_texts.constEnd() || hasServerTime(message))
        return message;
    if (const auto failed = m_failed.constFind(id); failed != m_failed.constEnd()) {
        message.insert(kUploading, false);
        message.insert(kSendFailedKey, true);
        message.insert(kSendUncertainKey, failed->uncertain);
    } else if (m_waiting.contains(*text)) {
        message.insert(kUploading, true);
    }
    return message;
}

QList<QVariantMap> ChatTimeline::rowsIn(int first, int last) const
{
    QList<QVariantMap> rows;
    first = std::max(first, 0);
    last = std::min(last, rowCount() - 1);
    if (last < first)
        return rows;
    rows.reserve(last - first + 1);
    for (int i = first; i <= last; ++i)
        rows.append(rowAt(i));
    return rows;
}

QSet<QString> ChatTimeline::localRowIds() const
{
    QSet<QString> ids;
    for (const QVariantMap &row : m_local)
        ids.insert(textOf(row, kId));
    // The local copies of this window's texts while they are being sent or failed: shown as its own rows.
    for (auto it = m_texts.constBegin(); it != m_texts.constEnd(); ++it) {
        if (!m_waiting.contains(it.value()) && !m_failed.contains(it.key()))
            continue;
        if (const int i = indexOfMessage(it.key()); i >= 0 && !hasServerTime(m_store.messages.at(i).toMap()))
            ids.insert(it.key());
    }
    return ids;
}

QStringList ChatTimeline::unreadIds(const QString &uid) const
{
    QStringList ids;
    QSet<QString> taken;
    for (const QVariant &entry : m_store.messages) {
        const QVariantMap message = entry.toMap();
        const QVariant idValue = message.value(keys::id);
        if (idValue.typeId() != QMetaType::QString)
            continue;
        const QString id = idValue.toString();
        if (id.isEmpty() || id.contains(QLatin1Char('/')) || textOf(message, keys::senderUid) == uid)
            continue;
        const QVariant readBy = message.value(keys::readBy);
        if (readBy.typeId() == QMetaType::QVariantList && hub::textListOf(readBy).contains(uid))
            continue;
        if (!taken.contains(id)) {
            taken.insert(id);
            ids.append(id);
        }
    }
    return ids;
}

int ChatTimeline::indexOfMessage(const QString &id) const
{
    // From the end: what changes is most often recent.
    for (qsizetype i = m_store.messages.size() - 1; i >= 0; --i)
        if (textOf(m_store.messages.at(i).toMap(), kId) == id)
            return static_cast<int>(i);
    return -1;
}

int ChatTimeline::indexOfLocal(const QString &rowId) const
{
    for (qsizetype i = 0; i < m_local.size(); ++i)
        if (textOf(m_local.at(i), kId) == rowId)
            return static_cast<int>(i);
    return -1;
}

void ChatTimeline::noteArrivals(int first, int last)
{
    for (int i = first; i <= last; ++i) {
        const QString id = textOf(m_store.messages.at(i).toMap(), kId);
        if (!id.isEmpty() && !m_arrival.contains(id))
            m_arrival.insert(id, ++m_arrivals);
    }
}

// ---- the hub's part ----

void ChatTimeline::onMessage(const QVariantMap &frame)
{
    const QString frameId = textOf(frame, kId);
    m_discarded.remove(frameId);
    // Only a message the list has taken in already can be an upload's row (a new one is not looked for
    // among all the others).
    const bool known = !frameId.isEmpty() && m_store.seenKeys.contains(hub::makeKey(frame));
    if (const int held = known ? indexOfMessage(frameId) : -1;
        held >= 0 && isUploadFrame(m_store.messages.at(held).toMap())) {
        // The stored file takes the place of its upload's row.
        m_store.messages[held] = frame;
        ChatDiagnostics::record(QStringLiteral("message_received_ipc"),
                                { { QStringLiteral("room"), m_client.roomId() }, { keys::id, frameId } });
        Q_EMIT rowsChanged(held, held);
        retireCovered(QVariantList { frame });
        Q_EMIT conversationChanged();
        return;
    }
    if (!hub::appendMessage(m_store, frame))
        return;
    const int at = messageCount() - 1;
    noteArrivals(at, at);
    ChatDiagnostics::record(
        QStringLiteral("message_received_ipc"),
        { { QStringLiteral("room"), m_client.roomId() }, { keys::id, frame.value(keys::id) } });
    Q_EMIT rowsInserted(at, at);
    retireCovered(QVariantList { m_store.messages.at(at) });
    if (const QString id = textOf(frame, kId); m_texts.contains(id))
        settleText(id);
    Q_EMIT conversationChanged();
}

void ChatTimeline::onHistory(const QVariantList &incoming)
{
    // A stored file that the history brings replaces the row of its upload (held fields would win).
    QSet<QString> incomingIds;
    for (const QVariant &entry : incoming) {
        const QString id = textOf(entry.toMap(), kId);
        incomingIds.insert(id);
        m_discarded.remove(id);
    }
    m_store.messages.removeIf([&incomingIds](const QVariant &held) {
        const QVariantMap m = held.toMap();
        return isUploadFrame(m) && incomingIds.contains(textOf(m, kId));
    });
    hub::mergeHistory(m_store, incoming);
    noteArrivals(0, messageCount() - 1);
    Q_EMIT rowsReset();
    retireCovered(m_store.messages);
    for (const QString &id : m_texts.keys())
        settleText(id);
    Q_EMIT conversationChanged();
}

void ChatTimeline::onReadUpdate(const QString &id, const QStringList &readBy, std::optional<qint64> createdAt)
{
    if (createdAt && m_discarded.contains(id)) {
        // The cloud took a text the user had taken out while its outcome was unknown: it is in the room.
        QVariantMap message = m_discarded.take(id);
        message.insert(kCreatedAt, *createdAt);
        if (hub::appendMessage(m_store, message)) {
            hub::applyReadUpdate(m_store, id, readBy, createdAt);
            hub::sortMessages(m_store.messages);
            noteArrivals(0, messageCount() - 1);
            Q_EMIT rowsReset();
            Q_EMIT conversationChanged();
        }
        return;
    }
    const hub::ReadUpdateResult result = hub::applyReadUpdate(m_store, id, readBy, createdAt);
    // The cloud's time of a text of this window: it is stored.
    if (createdAt && m_texts.contains(id))
        textLanded(id);
    if (result.listChanged) {
        // A message of this process's own that just got its creation time moves to its place.
        Q_EMIT rowsReset();
        Q_EMIT conversationChanged();
        return;
    }
    // Any number of read updates before the next turn are told as one change.
    m_changedIds.insert(id);
    if (!m_flushScheduled) {
        m_flushScheduled = true;
        QTimer::singleShot(0, this, &ChatTimeline::flushChanged);
    }
}

void ChatTimeline::flushChanged()
{
    m_flushScheduled = false;
    QList<int> rows;
    for (const QString &id : std::as_const(m_changedIds))
        if (const int i = indexOfMessage(id); i >= 0)
            rows.append(i);
    m_changedIds.clear();
    std::sort(rows.begin(), rows.end());
    for (qsizetype i = 0; i < rows.size();) {
        qsizetype j = i;
        while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1)
            ++j;
        Q_EMIT rowsChanged(rows[i], rows[j]);
        i = j + 1;
    }
}

void ChatTimeline::onDeleted(const QString &id)
{
    if (!hub::applyDeleted(m_store, id))
        return;
    if (const int i = indexOfMessage(id); i >= 0)
        Q_EMIT rowsChanged(i, i);
    Q_EMIT conversationChanged();
}

void ChatTimeline::onRemoved(const QString &id)
{
    m_discarded.remove(id);
    if (m_failed.contains(id)) {
        // The local copy of a text that failed was withdrawn: the cloud refused it after all. What was
        // typed stays, in a failed row of its own.
        Send sent = m_failed.take(id);
        removeMessageRows(id);
        sent.rowId.clear();
        textFailed(sent, false);
        Q_EMIT conversationChanged();
        return;
    }
    removeMessageRows(id);
    Q_EMIT conversationChanged();
}

void ChatTimeline::removeMessageRows(const QString &id)
{
    QList<int> held;
    for (qsizetype i = 0; i < m_store.messages.size(); ++i)
        if (textOf(m_store.messages.at(i).toMap(), kId) == id)
            held.append(static_cast<int>(i));
    hub::applyRemoved(m_store, id);
    for (qsizetype k = held.size() - 1; k >= 0; --k)
        Q_EMIT rowsRemoved(held[k], held[k]);
}

int ChatTimeline::prependOlder(const QVariantList &page)
{
    QSet<QString> known;
    for (const QVariant &m : std::as_const(m_store.messages))
        known.insert(textOf(m.toMap(), kId));
    QVariantList kept;
    for (const QVariant &entry : page) {
        if (entry.typeId() != QMetaType::QVariantMap)
            continue;
        const QString id = textOf(entry.toMap(), kId);
        if (!id.isEmpty() && !known.contains(id)) {
            known.insert(id);
            kept.append(entry);
        }
    }
    if (kept.isEmpty())
        return 0;
    hub::prependOlder(m_store, kept);
    const int count = static_cast<int>(kept.size());
    noteArrivals(0, count - 1);
    // An older page has had its chance at nothing: its messages are older than any local row.
    for (const QVariant &m : std::as_const(kept))
        m_seenIds.insert(textOf(m.toMap(), kId));
    Q_EMIT rowsInserted(0, count - 1);
    return count;
}

// ---- local rows ----

void ChatTimeline::addLocalRow(const QVariantMap &row)
{
    m_local.append(row);
    const int at = rowCount() - 1;
    Q_EMIT rowsInserted(at, at);
}

QString ChatTimeline::addPendingText(QVariantMap &frame)
{
    QString messageId = textOf(frame, kMessageId);
    if (messageId.isEmpty()) {
        messageId = cloud::newDocumentId();
        frame.insert(kMessageId, messageId);
    }
    const QVariantMap payload = payloadOf(frame);
    const QString rowId = QStringLiteral("__pending_text_%1").arg(m_textSeq++);
    addLocalRow(
        { { kId, rowId },
          { kKind, kText },
          { kType, kText },
          { kSenderUid, m_myUid },
          { QStringLiteral("senderNickname"), QStringLiteral("나") },
          { QStringLiteral("senderAvatarUrl"), QString() },
          { kCreatedAt, QDateTime::currentMSecsSinceEpoch() },
          { kText, payload.value(kText) },
          { QStringLiteral("replyTo"), payload.value(QStringLiteral("replyTo")) },
          { QStringLiteral("replyPreview"), payload.value(QStringLiteral("replyPreview")) },
          { QStringLiteral("replySenderNickname"), payload.value(QStringLiteral("replySenderNickname")) },
          { kMessageId, messageId },
          { kUploading, true } });
    return rowId;
}

void ChatTimeline::onUpload(const QVariantMap &frame)
{
    const QString id = textOf(frame, kId);
    const bool withdrawn = frame.value(keys::uploadFailed).toBool();
    const int held = indexOfMessage(id);
    if (held >= 0) {
        // The stored message is here already: a late frame of its upload changes nothing.
        if (!isUploadFrame(m_store.messages.at(held).toMap()))
            return;
        if (withdrawn) {
            // Nothing was stored under the id: the row goes without the id being taken for removed.
            const QVariantMap gone = m_store.messages.takeAt(held).toMap();
            m_store.seenKeys.remove(hub::makeKey(gone));
            Q_EMIT rowsRemoved(held, held);
            return;
        }
        m_store.messages[held] = frame;
        Q_EMIT rowsChanged(held, held);
        return;
    }
    // This window's own row of the file follows its upload; its send's answer says how it ends.
    for (qsizetype i = 0; i < m_local.size(); ++i) {
        QVariantMap row = m_local.at(i);
        if (textOf(row, kMessageId) != id)
            continue;
        if (withdrawn || row.value(kSendFailedKey).toBool())
            return;
        row.insert(kUploading, frame.value(kUploading).toBool());
        row.insert(QStringLiteral("fileUrl"), textOf(frame, QStringLiteral("fileUrl")));
        setLocal(static_cast<int>(i), row);
        return;
    }
    if (withdrawn || m_store.removedIds.contains(id))
        return;
    // Another window's file, shown under the id of its message while it uploads.
    if (!hub::appendMessage(m_store, frame))
        return;
    const int at = messageCount() - 1;
    noteArrivals(at, at);
    Q_EMIT rowsInserted(at, at);
    Q_EMIT conversationChanged();
}

void ChatTimeline::setLocal(int localIndex, const QVariantMap &row)
{
    m_local[localIndex] = row;
    const int at = messageCount() + localIndex;
    Q_EMIT rowsChanged(at, at);
}

void ChatTimeline::dropLocal(const QString &rowId)
{
    const int i = indexOfLocal(rowId);
    if (i < 0)
        return;
    const QVariantMap row = m_local.takeAt(i);
    const int at = messageCount() + i;
    Q_EMIT rowsRemoved(at, at);
    Q_EMIT rowDropped(row);
}

void ChatTimeline::retireCovered(const QVariantList &messages)
{
    if (m_local.isEmpty()) {
        // Still met: a later row cannot be retired by a message that came before it.
        remainingPlaceholders({}, messages, m_seenIds);
        return;
    }
    QVariantList before;
    for (const QVariantMap &row : std::as_const(m_local))
        before.append(row);
    const QVariantList kept = remainingPlaceholders(before, messages, m_seenIds);
    if (kept.size() == before.size())
        return;
    QSet<QString> keptIds;
    for (const QVariant &row : kept)
        keptIds.insert(textOf(row.toMap(), kId));
    QList<QVariantMap> retired;
    for (int i = static_cast<int>(m_local.size()) - 1; i >= 0; --i) {
        if (keptIds.contains(textOf(m_local.at(i), kId)))
            continue;
        retired.prepend(m_local.takeAt(i));
        const int at = messageCount() + i;
        Q_EMIT rowsRemoved(at, at);
    }
    // Nothing more is followed for them: their messages are here.
    for (const QVariantMap &row : std::as_const(retired))
        m_failed.remove(textOf(row, kId));
    Q_EMIT rowsRetired(retired);
}

// ---- sends ----

std::optional<ChatTimeline::SendState> ChatTimeline::sendState(const QString &requestId) const
{
    if (m_waiting.contains(requestId))
        return SendState::Pending;
    for (const Send &send : m_failed)
        if (textOf(send.frame, kRequestId) == requestId)
            return SendState::Failed;
    return std::nullopt;
}

QString ChatTimeline::documentOf(const QString &requestId) const
{
    if (const auto waiting = m_waiting.constFind(requestId); waiting != m_waiting.constEnd())
        return waiting->documentId;
    for (const Send &send : m_failed)
        if (textOf(send.frame, kRequestId) == requestId)
            return send.documentId;
    return {};
}

void ChatTimeline::stopTimer(Send &send)
{
    if (send.timer) {
        send.timer->stop();
        send.timer->deleteLater();
        send.timer = nullptr;
    }
}

QString ChatTimeline::send(QVariantMap frame, const QString &rowId)
{
    if (!awaitsAnswer(frame)) {
        m_client.send(frame);
        return {};
    }
    QString requestId = textOf(frame, kRequestId);
    if (requestId.isEmpty()) {
        requestId = m_client.nextRequestId();
        frame.insert(kRequestId, requestId);
    }
    // The message id, fixed before it goes: its message (a file's upload too) is known by it when it
    // comes, and a repeat of an uncertain try is stored once.
    QString messageId = textOf(frame, kMessageId);
    if (messageId.isEmpty()) {
        messageId = cloud::newDocumentId();
        frame.insert(kMessageId, messageId);
    }
    const QString documentId = textOf(payloadOf(frame), kKind) == kText ? messageId : QString();
    if (m_client.isDisposed())
        return requestId;
    Send send { frame, rowId, m_arrivals, {}, nullptr, documentId, false };
    if (const int i = indexOfLocal(rowId); !rowId.isEmpty() && i >= 0) {
        // The row names the message it waits for (a new one when a refused send goes again); nothing
        // shown changes.
        if (textOf(m_local.at(i), kMessageId) != messageId)
            m_local[i].insert(kMessageId, messageId);
        send.row = m_local.at(i);
    }
    // Sent again before an answer: one send waiting, timed from now.
    if (m_waiting.contains(requestId))
        stopTimer(m_waiting[requestId]);
    send.timer = new QTimer(this);
    send.timer->setSingleShot(true);
    connect(send.timer, &QTimer::timeout, this,
            [this, requestId] { notConfirmed(requestId, true, QStringLiteral("timeout")); });
    send.timer->start(m_timings.sendConfirmMs);
    // In before the frame goes: a client without a connection answers at once.
    m_waiting.insert(requestId, send);
    if (!documentId.isEmpty()) {
        m_texts.insert(documentId, requestId);
        // Its local copy, when one is shown already, shows it being sent.
        if (const int at = indexOfMessage(documentId); at >= 0)
            Q_EMIT rowsChanged(at, at);
    }
    switch (m_client.send(frame)) {
    case hub::HubClient::Sent::Written:
        break;
    case hub::HubClient::Sent::NotWritten:
        notConfirmed(requestId, true, QStringLiteral("not_written"));
        break;
    case hub::HubClient::Sent::NotConnected:
        notConfirmed(requestId, false, QStringLiteral("not_connected"));
        break;
    }
    return requestId;
}

void ChatTimeline::onAcknowledged(const QString &requestId)
{
    if (requestId.isEmpty())
        return;
    if (m_waiting.contains(requestId)) {
        const QString documentId = m_waiting.value(requestId).documentId;
        if (!documentId.isEmpty()) {
            textLanded(documentId);
            return;
        }
        Send sent = m_waiting.take(requestId);
        stopTimer(sent);
        return;
    }
    // Acknowledged after its failure: it landed after all.
    for (auto it = m_failed.begin(); it != m_failed.end(); ++it) {
        if (textOf(it->frame, kRequestId) == requestId) {
            if (!it->documentId.isEmpty()) {
                textLanded(it->documentId);
                return;
            }
            const QString rowId = it.key();
            m_failed.erase(it);
            dropLocal(rowId);
            return;
        }
    }
}

void ChatTimeline::onSendFailed(const QString &requestId, const QString &reason, bool uncertain)
{
    const auto waiting = m_waiting.constFind(requestId);
    if (waiting == m_waiting.constEnd())
        return;
    // A send whose outcome the hub does not know (its own time limit passed, the write is still under way)
    // stays pending until its time is up, when it is reported; a refusal ends it now. Its message id makes
    // a repeat harmless.
    if (uncertain && !textOf(waiting->frame, kMessageId).isEmpty()) {
        ChatDiagnostics::record(QStringLiteral("send_outcome_unknown"),
                                { { QStringLiteral("room"), m_client.roomId() }, { keys::reason, reason } });
        return;
    }
    notConfirmed(requestId, uncertain, reason);
}

ChatTimeline::Send *ChatTimeline::followedText(const QString &documentId, QString *failedKey)
{
    const QString requestId = m_texts.value(documentId);
    if (const auto waiting = m_waiting.find(requestId); !requestId.isEmpty() && waiting != m_waiting.end())
        return &*waiting;
    for (auto it = m_failed.begin(); it != m_failed.end(); ++it) {
        if (it->documentId == documentId) {
            *failedKey = it.key();
            return &*it;
        }
    }
    return nullptr;
}

void ChatTimeline::settleText(const QString &documentId)
{
    const int at = indexOfMessage(documentId);
    if (at < 0)
        return;
    if (hasServerTime(m_store.messages.at(at).toMap())) {
        textLanded(documentId);
        return;
    }
    // Its local copy: from now on it shows the send, in place of a row of its own.
    QString failedKey;
    Send *send = followedText(documentId, &failedKey);
    if (!send)
        return;
    const QString ownRow = send->rowId;
    send->rowId = documentId;
    if (!failedKey.isEmpty() && failedKey != documentId)
        m_failed.insert(documentId, m_failed.take(failedKey));
    if (!ownRow.isEmpty() && ownRow != documentId)
        dropLocal(ownRow);
    Q_EMIT rowsChanged(at, at);
}

void ChatTimeline::textLanded(const QString &documentId)
{
    const QString requestId = m_texts.take(documentId);
    QString ownRow;
    if (m_waiting.contains(requestId)) {
        Send sent = m_waiting.take(requestId);
        stopTimer(sent);
        ownRow = sent.rowId;
    }
    for (auto it = m_failed.begin(); it != m_failed.end(); ++it) {
        if (it->documentId == documentId) {
            ownRow = it.key();
            m_failed.erase(it);
            break;
        }
    }
    // A row of its own goes (its message is in the hub's part, or comes there); its copy loses its mark.
    if (!ownRow.isEmpty() && ownRow != documentId)
        dropLocal(ownRow);
    if (const int at = indexOfMessage(documentId); at >= 0)
        Q_EMIT rowsChanged(at, at);
}

bool ChatTimeline::landedMeanwhile(const Send &sent) const
{
    const QVariantMap payload = payloadOf(sent.frame);
    if (const QString messageId = textOf(sent.frame, kMessageId); !messageId.isEmpty()) {
        // Its own message, with the cloud's time (not the hub's placeholder of its upload).
        const int at = indexOfMessage(messageId);
        if (at < 0)
            return false;
        const QVariantMap m = m_store.messages.at(at).toMap();
        return hasServerTime(m) && !isUploadFrame(m);
    }
    for (const QVariant &entry : m_store.messages) {
        const QVariantMap m = entry.toMap();
        // A local copy is no landing: only the cloud's copy (with its time) is.
        if (m_arrival.value(textOf(m, kId), 0) > sent.arrivalsBefore && hasServerTime(m)
            && couldBe(m, payload, m_myUid))
            return true;
    }
    return false;
}

void ChatTimeline::notConfirmed(const QString &requestId, bool uncertain, const QString &reason)
{
    // Each send ends once: acknowledged, or reported here; a disposed client reports nothing.
    if (!m_waiting.contains(requestId) || m_client.isDisposed())
        return;
    Send sent = m_waiting.take(requestId);
    stopTimer(sent);
    sent.uncertain = uncertain;
    ChatDiagnostics::record(
        QStringLiteral("send_not_confirmed"),
        { { QStringLiteral("room"), m_client.roomId() }, { keys::uncertain, uncertain } });
    Q_EMIT sendNotConfirmed(QVariantMap { { kType, QStringLiteral("send_not_confirmed") },
                                          { keys::roomId, m_client.roomId() },
                                          { keys::uncertain, uncertain },
                                          { keys::requestId, requestId },
                                          { keys::reason, reason } });
    const QVariantMap payload = payloadOf(sent.frame);
    if (textOf(payload, kKind) == QLatin1String("file_path"))
        Q_EMIT fileSendFailed(reason);
    if (!sent.documentId.isEmpty()) {
        textFailed(sent, uncertain);
        return;
    }
    const auto markFailed = [&](QVariantMap row) {
        row.insert(kUploading, false);
        row.insert(kSendFailedKey, true);
        row.insert(kSendUncertainKey, uncertain);
        return row;
    };
    if (const int i = indexOfLocal(sent.rowId); i >= 0) {
        m_failed.insert(sent.rowId, sent);
        setLocal(i, markFailed(m_local.at(i)));
        Q_EMIT failedRowAdded();
        return;
    }
    // Retired already: by its message (it landed), or by the hub's placeholder of a file whose upload then
    // failed, which the hub withdrew. Only the second comes back, as a failed row.
    if (sent.row.isEmpty() || landedMeanwhile(sent))
        return;
    m_failed.insert(sent.rowId, sent);
    m_local.append(markFailed(sent.row));
    const int at = rowCount() - 1;
    Q_EMIT rowsInserted(at, at);
    Q_EMIT failedRowAdded();
}

void ChatTimeline::textFailed(Send sent, bool uncertain)
{
    const QString documentId = sent.documentId;
    sent.uncertain = uncertain;
    int at = indexOfMessage(documentId);
    if (at >= 0 && hasServerTime(m_store.messages.at(at).toMap())) {
        // Its message is here with the cloud's time: it landed.
        m_failed.insert(documentId, sent);
        textLanded(documentId);
        return;
    }
    if (!uncertain && at >= 0) {
        // The cloud refused it: its local copy goes (the listener withdraws it too).
        removeMessageRows(documentId);
        Q_EMIT conversationChanged();
        at = -1;
    }
    if (at >= 0) {
        // Its local copy shows the failure, in place of a row of its own.
        const QString ownRow = sent.rowId;
        sent.rowId = documentId;
        m_failed.insert(documentId, sent);
        if (!ownRow.isEmpty() && ownRow != documentId)
            dropLocal(ownRow);
        Q_EMIT rowsChanged(at, at);
        Q_EMIT failedRowAdded();
        return;
    }
    const QVariantMap payload = payloadOf(sent.frame);
    if (const int i = sent.rowId.isEmpty() ? -1 : indexOfLocal(sent.rowId); i >= 0) {
        // Sent again from its row: the row shows the failure again.
        QVariantMap row = m_local.at(i);
        row.insert(kUploading, false);
        row.insert(kSendFailedKey, true);
        row.insert(kSendUncertainKey, uncertain);
        m_failed.insert(sent.rowId, sent);
        setLocal(i, row);
        Q_EMIT failedRowAdded();
        return;
    }
    // A row of its own, holding what was typed.
    sent.rowId = QStringLiteral("__failed_text_%1").arg(m_textSeq++);
    sent.row
        = QVariantMap { { kId, sent.rowId },
                        { kKind, kText },
                        { kType, kText },
                        { kSenderUid, m_myUid },
                        { QStringLiteral("senderNickname"), QStringLiteral("나") },
                        { QStringLiteral("senderAvatarUrl"), QString() },
                        { kCreatedAt, QDateTime::currentMSecsSinceEpoch() },
                        { kText, payload.value(kText) },
                        { QStringLiteral("replyTo"), payload.value(QStringLiteral("replyTo")) },
                        { QStringLiteral("replyPreview"), payload.value(QStringLiteral("replyPreview")) },
                        { QStringLiteral("replySenderNickname"),
                          payload.value(QStringLiteral("replySenderNickname")) },
                        { kMessageId, documentId },
                        { kUploading, false },
                        { kSendFailedKey, true },
                        { kSendUncertainKey, uncertain } };
    m_failed.insert(sent.rowId, sent);
    m_local.append(sent.row);
    const int last = rowCount() - 1;
    Q_EMIT rowsInserted(last, last);
    Q_EMIT failedRowAdded();
}

void ChatTimeline::retry(const QString &rowId)
{
    if (!m_failed.contains(rowId))
        return;
    Send sent = m_failed.take(rowId);
    if (const int i = indexOfLocal(rowId); i >= 0) {
        QVariantMap row = m_local.at(i);
        row.insert(kUploading, true);
        row.remove(kSendFailedKey);
        row.remove(kSendUncertainKey);
        setLocal(i, row);
    }
    if (!sent.documentId.isEmpty())
        m_texts.remove(sent.documentId);
    if (!sent.uncertain) {
        // It certainly stored nothing: it goes as a new send, under a request and a message id of its own
        // (the refused id is one this window has seen withdrawn).
        sent.frame.remove(kRequestId);
        sent.frame.remove(kMessageId);
    }
    // Otherwise the same frame under the same request id: what was sent is what goes again, and a first
    // try that landed meanwhile is not stored twice.
    send(sent.frame, rowId);
}

void ChatTimeline::remove(const QString &rowId)
{
    if (!m_failed.contains(rowId))
        return;
    const Send sent = m_failed.take(rowId);
    if (!sent.documentId.isEmpty())
        m_texts.remove(sent.documentId);
    if (indexOfLocal(rowId) >= 0) {
        dropLocal(rowId);
        return;
    }
    // A text's local copy. Taken out by the user, not by the cloud: when its outcome was unknown the
    // cloud may still take it, and then it shows again.
    const int at = indexOfMessage(rowId);
    if (at < 0)
        return;
    const QVariantMap copy = m_store.messages.at(at).toMap();
    if (sent.uncertain)
        m_discarded.insert(rowId, copy);
    m_store.messages.removeAt(at);
    m_store.seenKeys.remove(hub::makeKey(copy));
    Q_EMIT rowsRemoved(at, at);
    Q_EMIT conversationChanged();
}

} // namespace quillmere::app
