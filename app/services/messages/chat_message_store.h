#pragma once

#include "app/core/chat_diagnostics.h"
#include "app/data/message_repository.h"
#include "app/data/repositories.h"
#include "app/services/hub/hub_protocol.h"
#include "app/services/hub/hub_services.h"
#include "app/services/messages/room_storage.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <QCoroTask>

#include <functional>

namespace quillmere::cloud {
class Firestore;
class Storage;
} // namespace quillmere::cloud

namespace quillmere::app {
namespace hub {
class HubServer;
}
} // namespace quillmere::app

namespace quillmere::app::messages {

class ChatClock;

// A send or forward that stores nothing: the kind names why ("EmptyText", "FileMissing", "MissingUrl",
// "UnknownKind", "NoSender", "InvalidRoom"); the hub answers the window's send with it.
class MessageNotStored : public hub::HubError {
public:
    MessageNotStored(QString reason, const QString &message)
        : hub::HubError(std::move(reason), message)
    {
    }
};

// What the store shows the room's windows itself: the placeholders of a file while it uploads, and their
// withdrawal when the upload fails. The hub's fan-out implements it.
class MessageFanOut {
public:
    virtual ~MessageFanOut() = default;
    virtual void broadcast(const QString &roomId, const QVariantMap &message) = 0;
    virtual void sendEvent(const QString &roomId, const QVariantMap &event) = 0;
};

// The placeholders reach the room's windows through the hub; nowhere until a hub is attached, or after it
// is gone.
class HubMessageFanOut final : public MessageFanOut {
public:
    void attach(hub::HubServer &hub);
    void broadcast(const QString &roomId, const QVariantMap &message) override;
    void sendEvent(const QString &roomId, const QVariantMap &event) override;

private:
    QPointer<hub::HubServer> m_hub;
};

// The messages of rooms in the cloud, as the hub asks for them: a window's send or forward uploads its
// picture or file into the room's storage folder and commits the message with the room's update time (and,
// for a send the hub counts, the other user's one-to-one unread count) in one batch; deletes and read
// marks. The room's listener then reports each change to the windows. Everything runs on the UI thread;
// nothing is queued, so overlapping sends run side by side.
// What the store hands on to others: room clearing and the older pages of a one-to-one room.
class HandedOnMessages {
public:
    virtual ~HandedOnMessages() = default;
    virtual QCoro::Task<void> clearRoom(QString roomId, QString byUid) = 0;
    virtual QCoro::Task<QList<data::ChatMessage>> olderDirectMessages(QString roomId, qint64 beforeCreatedAt,
                                                                      QString beforeId, int limit)
        = 0;
};

class ChatMessageStore final : public QObject, public hub::MessageStore {
    Q_OBJECT
public:
    // Time limits of the cloud calls, in ms.
    static constexpr int kTextSaveLimitMs = 30000;
    static constexpr int kReadMarkLimitMs = 12000;
    // Message ids per read-mark query and batch.
    static constexpr int kReadMarkChunk = 30;

    // Room clearing and older one-to-one pages are answered by `others`. Every reference must outlive the
    // store.
    ChatMessageStore(cloud::Firestore &db, cloud::Storage &storage, ChatClock &clock,
                     HandedOnMessages &others, QObject *parent = nullptr);
    ~ChatMessageStore() override;

    // Where upload placeholders go; without one nobody sees them.
    void setFanOut(MessageFanOut *fanOut) { m_fanOut = fanOut; }
    // Asked to recover the cloud connection when a write does not complete in time (the reason names it).
    void setRecovery(std::function<void(const QString &reason)> recover) { m_recover = std::move(recover); }
    // Where diagnostics events go; the process's log by default.
    void setRecorder(std::function<void(const QString &event, const DiagnosticFields &fields)> record)
    {
        m_record = std::move(record);
    }

    // Stores the message the hub built from a send or forward. Fails with MessageNotStored when it stores
    // nothing, with the upload's or commit's error, or after 30 s for a text ("Message save confirmation
    // timed out"; the write goes on and, its id being fixed, can land only once).
    QCoro::Task<void> onSendMessage(QString roomId, QVariantMap message);
    // One message and the room's update time, atomically, under documentId; with unreadFor, that user's
    // unread count in the one-to-one room goes up by one in the same commit.
    QCoro::Task<void> commitChatMessage(QString roomId, cloud::MapFieldValue data, QString documentId,
                                        QString unreadFor = {});

    // hub::MessageStore
    QCoro::Task<void> sendMessage(QString roomId, QVariantMap message) override;
    QCoro::Task<void> clearRoom(QString roomId, QString byUid) override;
    QCoro::Task<void> softDelete(QString roomId, QString messageId, QString uid) override;
    // One pass of read marks: a one-to-one room's read state, then the readers of the messages in chunks.
    // Messages in `known` are not read again: own ones and those uid already read are skipped, the others
    // written at once.
    QCoro::Task<void> markRead(QString roomId, QString uid, QStringList messageIds,
                               hub::KnownMessages known) override;
    QCoro::Task<QList<data::ChatMessage>> olderDirectMessages(QString roomId, qint64 beforeCreatedAt,
                                                              QString beforeId, int limit) override;

    // The read-mark chunks of a list of ids, in order.
    static QList<QStringList> readMarkChunks(const QStringList &ids);

private:
    QCoro::Task<void> store(QString roomId, QVariantMap message);
    // The message of its kind, uploaded first when it is a local picture or file, committed under messageId.
    QCoro::Task<void> storeKind(QString roomId, QVariantMap message, QString kind, QString messageId,
                                data::MessageSender sender, QString receiver);
    QCoro::Task<void> storeUploadedFile(QString roomId, QVariantMap message, QString messageId,
                                        data::MessageSender sender);
    QCoro::Task<void> markChunkRead(QString roomId, QString uid, QStringList ids, hub::KnownMessages known,
                                    int *updated);
    // Whose unread count a message of sender raises: for a send the hub counts, in a one-to-one room, the
    // first of the room's users that is not the sender (empty when none). The pair is read once per room.
    QCoro::Task<QString> receiverOf(QString roomId, QVariantMap message, QString sender);
    void record(const QString &event, const DiagnosticFields &fields);
    void recover(const QString &reason);

    data::MessageRepository m_messages;
    data::RoomRepository m_rooms;
    cloud::Storage &m_storage;
    ChatClock &m_clock;
    RoomStorage m_roomStorage; // a forwarded picture or file is copied into its target room
    HandedOnMessages &m_others;
    QHash<QString, data::DirectRoom>
        m_directRooms; // as first read; only its users, which never change, are used
    MessageFanOut *m_fanOut = nullptr;
    std::function<void(const QString &)> m_recover;
    std::function<void(const QString &, const DiagnosticFields &)> m_record;
};

} // namespace quillmere::app::messages
