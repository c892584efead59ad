/*
 * Reads a room's messages one page at a time and turns each document into a ChatMessage through
 * storedMessage. newest gives the first page, newest message first; olderThan continues back from
 * a known message but returns its page oldest first. Both return an empty list without querying
 * when the room id is unusable or the limit is not positive.
 */
#include "app/data/message_pages.h"

#include "app/data/fields.h"
#include "app/data/paths.h"
#include "app/data/repositories.h"
#include "cloud/firestore/firestore.h"

namespace quillmere::app::data {

namespace {

const QString kCreatedAt = QStringLiteral("createdAt");

} // namespace

// Whatever fromDocument makes of createdAt, it is kept only when the stored field is a real
// timestamp; a number there leaves the message without a time.
ChatMessage storedMessage(const cloud::DocumentSnapshot &doc)
{
    ChatMessage message = ChatMessage::fromDocument(doc.id(), doc.data());
    const std::optional<cloud::Value> created = doc.get(kCreatedAt);
    if (!created || created->kind() != cloud::Value::Kind::Timestamp)
        message.createdAt.reset();
    return message;
}

QCoro::Task<QList<ChatMessage>> MessagePages::newest(QString roomId, int limit) const
{
    if (!isDocumentId(roomId) || limit <= 0)
        co_return QList<ChatMessage> {};
    const cloud::QueryReference query
        = m_db->collection(paths::messages(roomId)).orderBy(kCreatedAt, true).limit(limit);
    const cloud::QuerySnapshot snapshot = co_await query.get();
    QList<ChatMessage> out;
    out.reserve(snapshot.size());
    for (const cloud::DocumentSnapshot &doc : snapshot.docs())
        out.append(storedMessage(doc));
    co_return out;
}

QCoro::Task<QList<ChatMessage>> MessagePages::olderThan(QString roomId, qint64 beforeCreatedAt,
                                                        QString beforeId, int limit) const
{
    if (!isDocumentId(roomId) || limit <= 0)
        co_return QList<ChatMessage> {};
    cloud::Firestore *db = m_db;
    const cloud::CollectionReference messages = db->collection(paths::messages(roomId));
    // Newest first with the id as the tie-break, so a cursor at one stored message is exact.
    const cloud::QueryReference ordered
        = messages.orderBy(kCreatedAt, true).orderBy(cloud::FieldPath::documentId(), true).limit(limit);
    std::optional<cloud::QueryReference> query;
    // Takes the cursor from the stored document rather than beforeCreatedAt, which only has
    // milliseconds. If a and b share a createdAt and the last page ended at b, the cursor (time,
    // b) still returns a.
    if (isDocumentId(beforeId)) {
        const cloud::DocumentSnapshot oldest = co_await messages.doc(beforeId).get();
        const std::optional<cloud::Value> created = oldest.get(kCreatedAt);
        if (oldest.exists() && created && created->kind() == cloud::Value::Kind::Timestamp)
            query = ordered.startAfter(cloud::Array { *created, cloud::Value::string(beforeId) });
    }
    // Used when beforeId is unusable, its document is gone or it has no timestamp. The strict
    // comparison leaves out other messages at exactly beforeCreatedAt.
    if (!query)
        query = messages
                    .where(kCreatedAt, QStringLiteral("<"),
                           cloud::FieldValue(
                               cloud::Value::timestamp(cloud::Timestamp::fromMillis(beforeCreatedAt))))
                    .orderBy(kCreatedAt, true)
                    .limit(limit);
    const cloud::QuerySnapshot snapshot = co_await query->get();
    QList<ChatMessage> out;
    out.reserve(snapshot.size());
    const QList<cloud::DocumentSnapshot> &docs = snapshot.docs();
    // The query must run newest first so that the limit keeps the messages nearest the cursor;
    // walking it backwards then restores time order. With limit 3 before message 8, it reads 7, 6,
    // 5 and returns 5, 6, 7.
    for (auto it = docs.crbegin(); it != docs.crend(); ++it)
        out.append(storedMessage(*it));
    co_return out;
}

} // namespace quillmere::app::data
