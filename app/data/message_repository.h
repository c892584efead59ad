#pragma once

#include "app/data/records.h"
#include "cloud/firestore/field_value.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

namespace quillmere::cloud {
class Firestore;
} // namespace quillmere::cloud

namespace quillmere::app::data {

// Who wrote a new message, as the hub hands it on: the uid, and the nickname and picture as received.
struct MessageSender {
    QString uid;
    QVariant nickname; // invalid: not written
    QVariant avatarUrl;
};

// The reply fields of a new message, as received; an invalid value is not written.
struct MessageReply {
    QVariant replyTo;
    QVariant replyPreview;
    QVariant replySenderNickname;
};

// The fields of a new message document, one builder per kind, in the order its writer builds them. Every
// message starts read by its sender alone and takes the server's time.
namespace ChatMessageDocument {
cloud::MapFieldValue text(const QString &text, const MessageReply &reply, const MessageSender &sender);
cloud::MapFieldValue image(const QString &imageUrl, const MessageReply &reply, const MessageSender &sender);
// A file that was uploaded from a window's local file: tempId names its placeholder.
cloud::MapFieldValue uploadedFile(const QString &tempId, const QString &fileUrl, const QString &fileName,
                                  const QString &text, const MessageSender &sender);
// A file already stored elsewhere (a forward).
cloud::MapFieldValue file(const QString &fileUrl, const QString &fileName, const MessageSender &sender);
} // namespace ChatMessageDocument

// What the cloud holds under a message id, for a sender: that sender's message, nothing, a message of
// someone else, or not known yet because a write of this client to it still waits for the cloud's answer.
enum class ServerCopy { Mine, Absent, Other, Unsettled };

// What a stored message points to in storage, as stored (the empty text where a field is absent or no text).
struct StoredAttachment {
    QString id;
    QString imageUrl;
    QString fileUrl;
};

// The messages of rooms and the records of one-to-one rooms that go with them. Room and message ids must be
// document ids (see isDocumentId): a write with any other fails, a read finds nothing.
class MessageRepository {
public:
    explicit MessageRepository(cloud::Firestore &db)
        : m_db(&db)
    {
    }

    // A new automatic id in the room's messages, fixed before anything is written.
    QString newMessageId(const QString &roomId) const;
    // The message and the room's update time in one batch: a room document that does not exist, or a
    // message already stored under messageId, fails it, and then nothing is written. A non-empty unreadFor (a
    // one-to-one room's receiver) also gets one more unread message in the same write of the room, so the
    // count goes up exactly when the message lands.
    QCoro::Task<void> commit(QString roomId, QString messageId, cloud::MapFieldValue fields,
                             QString unreadFor = {}) const;
    // The one-to-one room's two users (sorted), merged: creates the room when the pair never chatted.
    QCoro::Task<void> setDirectRoomUsers(QString roomId, QStringList users) const;

    QCoro::Task<std::optional<ChatMessage>> message(QString roomId, QString messageId) const;
    // The message as the server holds it (never this client's own writes not answered yet); fails when the
    // server cannot be asked.
    QCoro::Task<ServerCopy> serverCopy(QString roomId, QString messageId, QString senderUid) const;
    // The sender's soft delete: the content stays stored, the message is flagged with the time.
    QCoro::Task<void> markDeleted(QString roomId, QString messageId) const;

    // uid read the one-to-one room now: its read time stamped and its unread count 0.
    QCoro::Task<void> markDirectRoomRead(QString roomId, QString uid) const;
    // The room's messages among ids (at most 30), in no particular order; ids that name nothing are left out.
    QCoro::Task<QList<ChatMessage>> messagesByIds(QString roomId, QStringList ids) const;
    // uid joins the readers of each message, in one batch.
    QCoro::Task<void> addReader(QString roomId, QStringList messageIds, QString uid) const;

    // ---- Room clearing ----
    // At most `limit` of the room's messages, in no particular order, with what they point to in storage.
    QCoro::Task<QList<StoredAttachment>> attachmentPage(QString roomId, int limit) const;
    // Deletes the messages in one batch (at most 500).
    QCoro::Task<void> deleteMessages(QString roomId, QStringList messageIds) const;

private:
    cloud::Firestore *m_db;
};

} // namespace quillmere::app::data
