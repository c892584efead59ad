/*
 * Keeps a per-user, per-room index of message references in step with the cloud and reads the
 * room's messages behind it. Index changes are gathered into one batch, while pages of the index
 * come back by sort key, each continuing after the key the caller passes in. Message times and
 * bodies are read from the room's own messages collection, not from the index. The ids that form
 * the collection and document paths go through requireDocumentIds before those paths are built.
 */
#include "app/data/history_repository.h"

#include "app/data/paths.h"
#include "app/data/repositories.h"
#include "cloud/firestore/firestore.h"

#include <stdexcept>

namespace quillmere::app::data {

namespace {

const QString kMessageId = QStringLiteral("messageId");
const QString kSortKey = QStringLiteral("sortKey");
const QString kCreatedAt = QStringLiteral("createdAt");

} // namespace

// Nothing reaches the cloud until the commit, which applies all the writes or none. They take
// effect in list order, so an entry that is set and later removed in the same list ends up
// deleted.
QCoro::Task<void> GroupHistoryRepository::writeIndex(QString uid, QString roomId,
                                                     QList<HistoryIndexWrite> writes) const
{
    requireDocumentIds({ &uid, &roomId });
    cloud::WriteBatch batch = m_db->batch();
    for (const HistoryIndexWrite &write : std::as_const(writes)) {
        requireDocumentIds({ &write.messageId });
        const cloud::DocumentReference ref
            = m_db->doc(paths::groupHistoryMessage(uid, roomId, write.messageId));
        if (write.sortKey)
            batch.set(ref, { { kMessageId, write.messageId }, { kSortKey, *write.sortKey } });
        else
            batch.remove(ref);
    }
    co_await batch.commit();
}

// To page on, pass the sortKey of the last entry returned as afterKey. An empty afterKey sets no
// cursor and starts again from the newest entry.
QCoro::Task<QList<HistoryReference>> GroupHistoryRepository::indexPage(QString uid, QString roomId,
                                                                       QString afterKey, int limit) const
{
    requireDocumentIds({ &uid, &roomId });
    cloud::QueryReference query
        = m_db->collection(paths::groupHistoryMessages(uid, roomId)).orderBy(kSortKey, true);
    // The cursor has one value because the query has one ordering. It is exclusive, so the entry
    // with afterKey itself is not returned again.
    if (!afterKey.isEmpty())
        query = query.startAfter(cloud::Array { cloud::Value::string(afterKey) });
    const cloud::QuerySnapshot snapshot = co_await query.limit(limit).get(cloud::Source::Server);
    QList<HistoryReference> out;
    for (const cloud::DocumentSnapshot &doc : snapshot.docs()) {
        const std::optional<cloud::Value> key = doc.get(kSortKey);
        // An entry whose sort key is not text stays in the page with an empty key, so its id is
        // not lost.
        out.append(
            { doc.id(), key && key->kind() == cloud::Value::Kind::String ? key->stringValue() : QString() });
    }
    co_return out;
}

// Tells three cases apart: no such message, a message whose createdAt is absent or not a
// timestamp, and a known time. Only the last carries a meaningful ms.
QCoro::Task<StoredMessageTime> GroupHistoryRepository::messageTime(QString roomId, QString messageId) const
{
    requireDocumentIds({ &roomId, &messageId });
    const cloud::DocumentSnapshot doc
        = co_await m_db->doc(paths::message(roomId, messageId)).get(cloud::Source::Server);
    if (!doc.exists())
        co_return StoredMessageTime {};
    const std::optional<cloud::Value> createdAt = doc.get(kCreatedAt);
    if (!createdAt || createdAt->kind() != cloud::Value::Kind::Timestamp)
        co_return StoredMessageTime { StoredMessageTime::State::NotTimestamp, 0 };
    co_return StoredMessageTime { StoredMessageTime::State::Known, createdAt->timestampValue().toMillis() };
}

// Results follow the snapshot's order, not that of ids, so callers match them by the id in each
// pair. A repeated id still yields its document once.
QCoro::Task<QList<std::pair<QString, cloud::Map>>> GroupHistoryRepository::messagesById(QString roomId,
                                                                                        QStringList ids) const
{
    requireDocumentIds({ &roomId });
    QList<std::pair<QString, cloud::Map>> out;
    cloud::Array wanted;
    for (const QString &id : std::as_const(ids)) {
        // An id that cannot name a message finds nothing, like a message that is gone.
        if (isDocumentId(id))
            wanted.append(cloud::Value::string(id));
    }
    // Firestore rejects an In filter with an empty list, so no query is sent when no usable id is
    // left.
    if (wanted.isEmpty())
        co_return out;
    const cloud::QuerySnapshot snapshot = co_await m_db->collection(paths::messages(roomId))
                                              .where(cloud::FieldPath::documentId(), cloud::FilterOp::In,
                                                     cloud::FieldValue(cloud::Value::array(wanted)))
                                              .get(cloud::Source::Server);
    for (const cloud::DocumentSnapshot &doc : snapshot.docs())
        out.append({ doc.id(), doc.data() });
    co_return out;
}

} // namespace quillmere::app::data
