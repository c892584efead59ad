/*
 * Builds the field maps of new messages and carries out the reads and batched writes on a room's
 * messages and on the room documents that go with them. A send takes three steps: newMessageId
 * fixes the id, a ChatMessageDocument builder fills the fields, and commit stores them together
 * with the room's changes. Ids are checked before a path is built from them. The methods share
 * nothing but the database pointer, so consistency between clients rests on batches and on
 * server-side operations such as increment, arrayUnion and the server timestamp.
 */
#include "app/data/message_repository.h"

#include "app/data/fields.h"
#include "app/data/paths.h"
#include "app/data/repositories.h"
#include "cloud/firestore/firestore.h"

#include <stdexcept>

namespace quillmere::app::data {

using cloud::FieldValue;
using cloud::MapFieldValue;

namespace {

const QString kKind = QStringLiteral("kind");
const QString kType = QStringLiteral("type");
const QString kText = QStringLiteral("text");
const QString kImageUrl = QStringLiteral("imageUrl");
const QString kFileUrl = QStringLiteral("fileUrl");
const QString kFileName = QStringLiteral("fileName");
const QString kTempId = QStringLiteral("tempId");
const QString kSenderUid = QStringLiteral("senderUid");
const QString kReadBy = QStringLiteral("readBy");
const QString kCreatedAt = QStringLiteral("createdAt");
const QString kUpdatedAt = QStringLiteral("updatedAt");
const QString kUsers = QStringLiteral("users");
const QString kIsDeleted = QStringLiteral("isDeleted");
const QString kDeletedAt = QStringLiteral("deletedAt");
const QString kUnreadCountMap = QStringLiteral("unreadCountMap");
const QString kLastReadMap = QStringLiteral("lastReadMap");

// Validity is the only test. An empty string is a valid QVariant and gets stored, while a
// default-constructed QVariant leaves the key out of the document.
void putIfGiven(MapFieldValue &fields, const QString &key, const QVariant &value)
{
    if (value.isValid())
        fields.insert(key, FieldValue(storedValue(value)));
}

void putReply(MapFieldValue &fields, const MessageReply &reply)
{
    putIfGiven(fields, QStringLiteral("replyTo"), reply.replyTo);
    putIfGiven(fields, QStringLiteral("replyPreview"), reply.replyPreview);
    putIfGiven(fields, QStringLiteral("replySenderNickname"), reply.replySenderNickname);
}

// The uid is stored twice: as senderUid and as the single first entry of readBy, which addReader
// later extends. createdAt is a server timestamp, so a wrong clock on the sending machine does not
// change the message's place in the room.
void putSender(MapFieldValue &fields, const MessageSender &sender)
{
    fields.insert(kSenderUid, sender.uid);
    putIfGiven(fields, QStringLiteral("senderNickname"), sender.nickname);
    putIfGiven(fields, QStringLiteral("senderAvatarUrl"), sender.avatarUrl);
    fields.insert(kReadBy, FieldValue::array({ cloud::Value::string(sender.uid) }));
    fields.insert(kCreatedAt, FieldValue::serverTimestamp());
}

} // namespace

namespace ChatMessageDocument {

// Plain messages and replies share this builder: with three invalid reply values the result holds
// just kind, text and the sender's fields.
MapFieldValue text(const QString &text, const MessageReply &reply, const MessageSender &sender)
{
    MapFieldValue fields { { kKind, QStringLiteral("text") }, { kText, text } };
    putReply(fields, reply);
    putSender(fields, sender);
    return fields;
}

MapFieldValue image(const QString &imageUrl, const MessageReply &reply, const MessageSender &sender)
{
    MapFieldValue fields { { kKind, QStringLiteral("image") }, { kImageUrl, imageUrl } };
    putReply(fields, reply);
    putSender(fields, sender);
    return fields;
}

// A file message carries "file" under both type and kind, where text and image messages set kind
// alone. It takes no reply fields.
MapFieldValue uploadedFile(const QString &tempId, const QString &fileUrl, const QString &fileName,
                           const QString &text, const MessageSender &sender)
{
    MapFieldValue fields {
        { kTempId, tempId },   { kType, QStringLiteral("file") }, { kKind, QStringLiteral("file") },
        { kFileUrl, fileUrl }, { kFileName, fileName },           { kText, text }
    };
    putSender(fields, sender);
    return fields;
}

MapFieldValue file(const QString &fileUrl, const QString &fileName, const MessageSender &sender)
{
    MapFieldValue fields { { kKind, QStringLiteral("file") },
                           { kType, QStringLiteral("file") },
                           { kFileUrl, fileUrl },
                           { kFileName, fileName } };
    putSender(fields, sender);
    return fields;
}

} // namespace ChatMessageDocument

QString MessageRepository::newMessageId(const QString &roomId) const
{
    // The automatic id is drawn on the client without a request. The caller can therefore keep it,
    // pass it to commit again after an unclear failure, and ask serverCopy what became of it.
    requireDocumentIds({ &roomId });
    return m_db->collection(paths::messages(roomId)).doc().id();
}

QCoro::Task<void> MessageRepository::commit(QString roomId, QString messageId, MapFieldValue fields,
                                            QString unreadFor) const
{
    requireDocumentIds({ &roomId, &messageId });
    if (!unreadFor.isEmpty())
        requireDocumentIds({ &unreadFor });
    cloud::WriteBatch batch = m_db->batch();
    // Created, never overwritten: a message sent again under its id fails instead of counting twice.
    batch.create(m_db->doc(paths::message(roomId, messageId)), fields);
    // With unreadFor "u7" the room update sets updatedAt and adds 1 to the entry u7 of
    // unreadCountMap, leaving the other users' counts alone. The increment is applied by the
    // server to the value it holds, so two messages sent at the same moment both count.
    QList<std::pair<cloud::FieldPath, FieldValue>> touched { { cloud::FieldPath({ kUpdatedAt }),
                                                               FieldValue::serverTimestamp() } };
    // Field paths by segment: a uid is never parsed as a dotted path.
    if (!unreadFor.isEmpty())
        touched.append(
            { cloud::FieldPath({ kUnreadCountMap, unreadFor }), FieldValue::increment(qint64(1)) });
    batch.update(m_db->doc(paths::room(roomId)), touched);
    co_await batch.commit();
}

QCoro::Task<void> MessageRepository::setDirectRoomUsers(QString roomId, QStringList users) const
{
    requireDocumentIds({ &roomId });
    // Sorting makes the stored array independent of who opened the room: {"b", "a"} and {"a", "b"}
    // both give ["a", "b"]. The list was passed by value, so the caller's order is untouched.
    std::sort(users.begin(), users.end());
    cloud::Array list;
    for (const QString &uid : users)
        list << cloud::Value::string(uid);
    const cloud::DocumentReference ref = m_db->doc(paths::privateChat(roomId));
    const MapFieldValue fields { { kUsers, FieldValue::array(list) } };
    // Merging keeps the room's other fields, such as the unread counts and read times; a plain set
    // would replace the whole document with the users field. The users array itself is replaced,
    // not joined with the old one.
    co_await ref.set(fields, cloud::SetOptions::mergeAll());
}

QCoro::Task<std::optional<ChatMessage>> MessageRepository::message(QString roomId, QString messageId) const
{
    // A bad id gives the same answer as a missing document, whereas serverCopy raises for it.
    if (!isDocumentId(roomId) || !isDocumentId(messageId))
        co_return std::nullopt;
    const cloud::DocumentReference ref = m_db->doc(paths::message(roomId, messageId));
    const cloud::DocumentSnapshot snapshot = co_await ref.get();
    if (!snapshot.exists())
        co_return std::nullopt;
    co_return ChatMessage::fromMap(plainMap(snapshot.data()), messageId);
}

QCoro::Task<ServerCopy> MessageRepository::serverCopy(QString roomId, QString messageId,
                                                      QString senderUid) const
{
    requireDocumentIds({ &roomId, &messageId });
    const cloud::DocumentReference ref = m_db->doc(paths::message(roomId, messageId));
    const cloud::DocumentSnapshot snapshot = co_await ref.get(cloud::Source::Server);
    // This test has to come before exists(): while a write is pending the snapshot reflects it, so
    // an unanswered create would pass for a stored message and an unanswered delete for an absent
    // one.
    if (snapshot.metadata().hasPendingWrites)
        co_return ServerCopy::Unsettled;
    if (!snapshot.exists())
        co_return ServerCopy::Absent;
    co_return ChatMessage::fromMap(plainMap(snapshot.data()), messageId).senderUid == senderUid
        ? ServerCopy::Mine
        : ServerCopy::Other;
}

QCoro::Task<void> MessageRepository::markDeleted(QString roomId, QString messageId) const
{
    requireDocumentIds({ &roomId, &messageId });
    const cloud::DocumentReference ref = m_db->doc(paths::message(roomId, messageId));
    const MapFieldValue fields { { kIsDeleted, FieldValue(true) },
                                 { kDeletedAt, FieldValue::serverTimestamp() } };
    // update needs an existing document, so flagging a message that is already gone fails instead
    // of creating one that holds nothing but these two fields.
    co_await ref.update(fields);
}

QCoro::Task<void> MessageRepository::markDirectRoomRead(QString roomId, QString uid) const
{
    requireDocumentIds({ &roomId, &uid });
    // Both entries change in one update, so the read time and the zero count cannot land apart.
    // The paths name only uid's entries, which leaves the other user's values as they are. The
    // count is set, not decremented, so repeating the call still gives 0.
    const QList<std::pair<cloud::FieldPath, FieldValue>> fields {
        { cloud::FieldPath({ kLastReadMap, uid }), FieldValue::serverTimestamp() },
        { cloud::FieldPath({ kUnreadCountMap, uid }), FieldValue(qint64(0)) }
    };
    const cloud::DocumentReference ref = m_db->doc(paths::privateChat(roomId));
    co_await ref.update(fields);
}

QCoro::Task<QList<ChatMessage>> MessageRepository::messagesByIds(QString roomId, QStringList ids) const
{
    requireDocumentIds({ &roomId });
    cloud::Array names;
    for (const QString &id : ids) {
        // Unusable ids are dropped one by one, so a single bad one does not cost the caller the
        // other messages.
        if (isDocumentId(id))
            names << cloud::Value::string(id);
    }
    // An "in" filter needs at least one value, so a list with nothing usable in it is answered
    // here without a query.
    if (names.isEmpty())
        co_return {};
    const cloud::QueryReference query
        = m_db->collection(paths::messages(roomId))
              .where(cloud::FieldPath::documentId(), cloud::FilterOp::In, FieldValue::array(names));
    const cloud::QuerySnapshot snapshot = co_await query.get();
    // The result can be shorter than ids and ordered differently, so callers have to match by
    // message id and not by position.
    QList<ChatMessage> out;
    for (const cloud::DocumentSnapshot &doc : snapshot.docs())
        out << ChatMessage::fromMap(plainMap(doc.data()), doc.id());
    co_return out;
}

QCoro::Task<void> MessageRepository::addReader(QString roomId, QStringList messageIds, QString uid) const
{
    requireDocumentIds({ &roomId, &uid });
    cloud::WriteBatch batch = m_db->batch();
    for (const QString &id : messageIds) {
        requireDocumentIds({ &id });
        // arrayUnion adds the uid only where it is missing, so marking a message twice changes
        // nothing and two readers at once do not overwrite each other. A bad id raises before the
        // commit, and a message that no longer exists fails the whole batch; in both cases no
        // message is marked.
        const MapFieldValue reader { { kReadBy, FieldValue::arrayUnion({ cloud::Value::string(uid) }) } };
        batch.update(m_db->doc(paths::message(roomId, id)), reader);
    }
    co_await batch.commit();
}

QCoro::Task<QList<StoredAttachment>> MessageRepository::attachmentPage(QString roomId, int limit) const
{
    requireDocumentIds({ &roomId });
    // There is no cursor: the next page appears only once this one's messages are deleted. With a
    // limit of 500 and 1200 messages, alternating with deleteMessages gives pages of 500, 500 and
    // 200, then an empty one.
    const cloud::QuerySnapshot snapshot
        = co_await m_db->collection(paths::messages(roomId)).limit(limit).get();
    QList<StoredAttachment> out;
    for (const cloud::DocumentSnapshot &doc : snapshot.docs()) {
        const QVariantMap fields = plainMap(doc.data());
        // The type is checked because toString would also convert other values: a stored number 5
        // comes out as the empty text, not as "5".
        const auto text = [&](const char *key) {
            const QVariant v = fields.value(QLatin1String(key));
            return v.typeId() == QMetaType::QString ? v.toString() : QString();
        };
        out << StoredAttachment { doc.id(), text("imageUrl"), text("fileUrl") };
    }
    co_return out;
}

QCoro::Task<void> MessageRepository::deleteMessages(QString roomId, QStringList messageIds) const
{
    requireDocumentIds({ &roomId });
    // The addresses of a message's files go with its document, so they must be taken from
    // attachmentPage beforehand. Deleting a document that is already gone is no error in
    // Firestore, which lets a caller repeat the same list after a failure.
    cloud::WriteBatch batch = m_db->batch();
    for (const QString &id : messageIds) {
        requireDocumentIds({ &id });
        batch.remove(m_db->doc(paths::message(roomId, id)));
    }
    co_await batch.commit();
}

} // namespace quillmere::app::data
