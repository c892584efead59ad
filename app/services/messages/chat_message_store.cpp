#include "app/services/messages/chat_message_store.h"

#include "app/data/paths.h"
#include "app/services/hub/hub_keys.h"
#include "app/services/hub/hub_server.h"
#include "app/services/messages/chat_clock.h"
#include "cloud/firestore/error.h"
#include "cloud/storage/storage.h"

#include <QDebug>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>

namespace quillmere::app::messages {

using hub::HubError;
using hub::textOf;
namespace keys = hub::keys;
namespace values = hub::values;

namespace {

const QString kIsForwarded = QStringLiteral("isForwarded");
const QString kTargetPeerUid = QStringLiteral("targetPeerUid");
const QString kTempId = QStringLiteral("tempId");

const QString kSaveTimeoutReason = QStringLiteral("message_save_timeout");
const QString kReadStateTimeoutReason = QStringLiteral("read_state_write_timeout");
const QString kSaveStarted = QStringLiteral("message_save_started");
const QString kSaveConfirmed = QStringLiteral("message_save_confirmed");

enum class Failure {
    NoSender,
    InvalidRoom,
    PseudoRoom,
    InvalidForward,
    FileMissing,
    PictureMissing,
    FileWithoutUrl,
    PictureWithoutUrl,
    EmptyText,
    UnknownKind,
    SaveTimeout,
    StillPending,
    ReadStateTimeout,
    ReadQueryTimeout,
    ReadWriteTimeout,
};

// The errors of this store, thrown from plain code (coroutine bodies hold no string literals).
[[noreturn]] void fail(Failure failure)
{
    const auto notStored = [](const char *reason, const char *message) {
        return MessageNotStored(QString::fromLatin1(reason), QString::fromLatin1(message));
    };
    const auto timeout = [](const char *message) {
        return HubError(QStringLiteral("TimeoutException"), QString::fromLatin1(message));
    };
    switch (failure) {
    case Failure::NoSender:
        throw notStored("NoSender", "No room or sender");
    case Failure::InvalidRoom:
        throw notStored("InvalidRoom", "Not a room id");
    case Failure::PseudoRoom:
        throw HubError(QStringLiteral("StateError"),
                       QStringLiteral("Internal IPC endpoints cannot store chat messages"));
    case Failure::InvalidForward:
        throw HubError(QStringLiteral("StateError"), QStringLiteral("Invalid forward recipient"));
    case Failure::FileMissing:
        throw notStored("FileMissing", "The file is missing");
    case Failure::PictureMissing:
        throw notStored("FileMissing", "The picture is missing");
    case Failure::FileWithoutUrl:
        throw notStored("MissingUrl", "The file has no URL");
    case Failure::PictureWithoutUrl:
        throw notStored("MissingUrl", "The picture has no URL");
    case Failure::EmptyText:
        throw notStored("EmptyText", "The text is empty");
    case Failure::UnknownKind:
        throw notStored("UnknownKind", "Not a message kind");
    case Failure::SaveTimeout:
        throw timeout("Message save confirmation timed out");
    case Failure::StillPending:
        throw HubError(QStringLiteral("SendStillPending"),
                       QStringLiteral("The first try of this send still waits for the cloud"));
    case Failure::ReadStateTimeout:
        throw timeout("Read state write did not complete");
    case Failure::ReadQueryTimeout:
        throw timeout("Read receipt query did not complete");
    case Failure::ReadWriteTimeout:
        throw timeout("Read receipt write did not complete");
    }
    throw std::logic_error("unknown failure");
}

// Debug lines, kept out of the coroutines.
void noteNoSender()
{
    qDebug() << "❌ senderUid or roomId empty";
}

void noteSendFailure(const std::exception &error)
{
    qDebug().noquote() << "🔥 [MAIN onClientSend] FAIL:" << error.what();
}

void noteReadMarks(const QString &roomId, const QString &uid, int updated)
{
    qDebug() << "chat: read marks room=" << roomId << "uid=" << uid << "updated=" << updated;
}

DiagnosticFields saveFields(const QString &roomId, const QString &id)
{
    return { { QStringLiteral("room"), roomId }, { QStringLiteral("id"), id } };
}

// The kind of an incoming map: its kind, else its type, else "text".
QString kindOf(const QVariantMap &message)
{
    if (hub::isPresent(message, keys::kind))
        return textOf(message, keys::kind);
    if (hub::isPresent(message, keys::type))
        return textOf(message, keys::type);
    return values::kindText;
}

// The hub's pseudo rooms are connections, not rooms: nothing is ever stored for them.
void refusePseudoRoom(const QString &roomId)
{
    if (hub::isPseudoRoom(roomId))
        fail(Failure::PseudoRoom);
}

// A local file the user picked, still there and readable.
bool isReadableFile(const QString &path)
{
    const QFileInfo info(path);
    return !path.isEmpty() && info.isFile() && info.isReadable();
}

data::MessageReply replyOf(const QVariantMap &message)
{
    return { message.value(keys::replyTo), message.value(keys::replyPreview),
             message.value(keys::replySenderNickname) };
}

QVariantMap placeholder(const QString &id, const QVariantMap &message, const data::MessageSender &sender,
                        const QVariant &fileUrl, bool uploading, qint64 nowMs)
{
    return { { keys::id, id },
             { kTempId, id },
             { keys::kind, values::kindFile },
             { keys::type, hub::frames::file },
             { keys::fileName, textOf(message, keys::fileName) },
             { keys::fileUrl, fileUrl },
             { keys::isUploading, uploading },
             { keys::senderUid, sender.uid },
             { keys::senderNickname, sender.nickname },
             { keys::senderAvatarUrl, sender.avatarUrl },
             { keys::createdAt, nowMs } };
}

// Uploads the local file as the object and hands back its download URL. Awaits only locals.
QCoro::Task<QString> upload(cloud::StorageReference ref, QString localPath)
{
    co_await ref.putFile(localPath);
    co_return co_await ref.getDownloadURL();
}

} // namespace

void HubMessageFanOut::attach(hub::HubServer &hub)
{
    m_hub = &hub;
}

void HubMessageFanOut::broadcast(const QString &roomId, const QVariantMap &message)
{
    // A placeholder is only shown, never cached or journaled: it goes out as it is.
    if (m_hub)
        m_hub->sendEvent(roomId, message);
}

void HubMessageFanOut::sendEvent(const QString &roomId, const QVariantMap &event)
{
    if (m_hub)
        m_hub->sendEvent(roomId, event);
}

ChatMessageStore::ChatMessageStore(cloud::Firestore &db, cloud::Storage &storage, ChatClock &clock,
                                   HandedOnMessages &others, QObject *parent)
    : QObject(parent)
    , m_messages(db)
    , m_rooms(db)
    , m_storage(storage)
    , m_clock(clock)
    , m_roomStorage(storage, clock)
    , m_others(others)
    , m_record([](const QString &event, const DiagnosticFields &fields) {
        ChatDiagnostics::record(event, fields);
    })
{
}

ChatMessageStore::~ChatMessageStore() = default;

void ChatMessageStore::record(const QString &event, const DiagnosticFields &fields)
{
    if (m_record)
        m_record(event, fields);
}

void ChatMessageStore::recover(const QString &reason)
{
    if (m_recover)
        m_recover(reason);
    else
        qWarning() << "chat: no connection recovery for" << reason;
}

QCoro::Task<void> ChatMessageStore::sendMessage(QString roomId, QVariantMap message)
{
    return onSendMessage(std::move(roomId), std::move(message));
}

QCoro::Task<void> ChatMessageStore::onSendMessage(QString roomId, QVariantMap message)
{
    const QPointer<ChatMessageStore> self(this);
    if (kindOf(message) != values::kindText) {
        // Pictures and files may take as long as their upload takes.
        co_await store(roomId, message);
        co_return;
    }
    const bool inTime = co_await finishedWithin(store(roomId, message), kTextSaveLimitMs, m_clock);
    if (inTime)
        co_return;
    if (self)
        self->recover(kSaveTimeoutReason);
    fail(Failure::SaveTimeout);
}

QCoro::Task<void> ChatMessageStore::store(QString roomId, QVariantMap message)
{
    const QPointer<ChatMessageStore> self(this);
    try {
        const QString kind = kindOf(message);
        const data::MessageSender sender { hub::isPresent(message, keys::senderUid)
                                               ? textOf(message, keys::senderUid)
                                               : textOf(message, keys::senderId),
                                           message.value(keys::senderNickname),
                                           message.value(keys::senderAvatarUrl) };
        if (roomId.isEmpty() || sender.uid.isEmpty()) {
            noteNoSender();
            fail(Failure::NoSender);
        }
        if (!data::paths::isRoomId(roomId))
            fail(Failure::InvalidRoom);
        // Before anything is uploaded: an upload for a room that can hold no message would stay behind.
        refusePseudoRoom(roomId);

        const QString peer = textOf(message, kTargetPeerUid);
        if (data::paths::isDirectRoomId(roomId) && !peer.isEmpty() && hub::flagOf(message, kIsForwarded)) {
            if (peer == sender.uid || roomId != data::paths::directRoomId(sender.uid, peer))
                fail(Failure::InvalidForward);
            QStringList pair;
            pair << sender.uid << peer;
            co_await m_messages.setDirectRoomUsers(roomId, pair);
            if (!self)
                co_return;
        }

        // Fixed before the first attempt: a write sent again (after a recovery, or by the client's own
        // retry) lands on the same document. The hub fixes it for a send a window may repeat.
        const QString given = textOf(message, keys::messageId);
        const QString messageId = data::paths::isRoomId(given) ? given : m_messages.newMessageId(roomId);
        if (given == messageId && hub::flagOf(message, keys::repeatedSend)) {
            // Sent again after a failure that may have landed: when the cloud holds it, it is stored already
            // (the cloud would refuse to write the message a second time). While this client's first write
            // still waits for the cloud, a second one could only be refused: the outcome is the first's.
            const data::MessageRepository messages = m_messages;
            const data::ServerCopy copy = co_await messages.serverCopy(roomId, messageId, sender.uid);
            if (!self || copy == data::ServerCopy::Mine)
                co_return;
            if (copy == data::ServerCopy::Unsettled)
                fail(Failure::StillPending);
        }

        // Whose unread count the commit raises, when the hub counts this send.
        const QString receiver = co_await receiverOf(roomId, message, sender.uid);
        if (!self)
            co_return;

        std::exception_ptr exists;
        try {
            co_await storeKind(roomId, message, kind, messageId, sender, receiver);
        } catch (const cloud::FirestoreError &error) {
            if (error.statusCode() != cloud::StatusCode::AlreadyExists || given != messageId)
                throw;
            exists = std::current_exception();
        }
        if (exists) {
            // The id this send named is taken: by an earlier try of it that landed (then it is stored), or
            // by something else (then the refusal stands).
            const data::MessageRepository messages = m_messages;
            const data::ServerCopy copy = co_await messages.serverCopy(roomId, messageId, sender.uid);
            if (self && copy != data::ServerCopy::Mine)
                std::rethrow_exception(exists);
        }
    } catch (const std::exception &error) {
        noteSendFailure(error);
        throw;
    }
}

QCoro::Task<void> ChatMessageStore::storeKind(QString roomId, QVariantMap message, QString kind,
                                              QString messageId, data::MessageSender sender, QString receiver)
{
    const QPointer<ChatMessageStore> self(this);
    const data::MessageReply reply = replyOf(message);
    if (kind == values::kindImagePath) {
        const QString path = hub::isPresent(message, keys::imagePath) ? textOf(message, keys::imagePath)
                                                                      : textOf(message, keys::filePath);
        if (!isReadableFile(path))
            fail(Failure::PictureMissing);
        // Every picture is stored under ".png", whatever its format.
        const cloud::StorageReference ref = m_storage.ref(data::paths::chatImage(roomId, m_clock.nowMs()));
        const QString url = co_await upload(ref, path);
        if (!self)
            co_return;
        co_await commitChatMessage(roomId, data::ChatMessageDocument::image(url, reply, sender), messageId,
                                   receiver);
    } else if (kind == values::kindFilePath) {
        co_await storeUploadedFile(roomId, message, messageId, sender);
    } else if (kind == values::kindFile) {
        if (!hub::isPresent(message, keys::fileUrl))
            fail(Failure::FileWithoutUrl);
        // A file of another room's folders is copied into this room's first, so clearing the other
        // room never takes it from this one.
        const QString fileName = textOf(message, keys::fileName);
        const QString given = textOf(message, keys::fileUrl);
        const QString url = co_await m_roomStorage.copyIntoRoom(given, roomId, false, fileName);
        if (!self)
            co_return;
        co_await commitChatMessage(roomId, data::ChatMessageDocument::file(url, fileName, sender), messageId);
    } else if (kind == values::kindImage) {
        if (!hub::isPresent(message, keys::imageUrl))
            fail(Failure::PictureWithoutUrl);
        const QString given = textOf(message, keys::imageUrl);
        const QString url = co_await m_roomStorage.copyIntoRoom(given, roomId, true, QString());
        if (!self)
            co_return;
        co_await commitChatMessage(roomId, data::ChatMessageDocument::image(url, reply, sender), messageId,
                                   receiver);
    } else if (kind == values::kindText) {
        const QString text = textOf(message, keys::text);
        if (text.isEmpty())
            fail(Failure::EmptyText);
        co_await commitChatMessage(roomId, data::ChatMessageDocument::text(text, reply, sender), messageId,
                                   receiver);
    } else {
        fail(Failure::UnknownKind);
    }
}

QCoro::Task<void> ChatMessageStore::storeUploadedFile(QString roomId, QVariantMap message, QString messageId,
                                                      data::MessageSender sender)
{
    const QPointer<ChatMessageStore> self(this);
    const QString path = textOf(message, keys::filePath);
    const QString fileName = textOf(message, keys::fileName);
    if (fileName.isEmpty() || !isReadableFile(path))
        fail(Failure::FileMissing);
    const QString tempId = textOf(message, kTempId);
    const QString placeholderId = tempId.isEmpty() ? messageId : tempId;
    if (m_fanOut)
        m_fanOut->broadcast(
            roomId,
            placeholder(placeholderId, message, sender, QVariant::fromValue(nullptr), true, m_clock.nowMs()));
    try {
        const cloud::StorageReference ref
            = m_storage.ref(data::paths::chatFile(roomId, m_clock.nowMs(), fileName));
        const QString url = co_await upload(ref, path);
        if (!self)
            co_return;
        if (m_fanOut)
            m_fanOut->broadcast(roomId,
                                placeholder(placeholderId, message, sender, url, false, m_clock.nowMs()));
        co_await commitChatMessage(roomId,
                                   data::ChatMessageDocument::uploadedFile(
                                       placeholderId, url, fileName, textOf(message, keys::text), sender),
                                   messageId);
    } catch (...) {
        // The windows drop the placeholder instead of showing it uploading for ever. No message was
        // removed: a try of the same send that lands later shows under this id.
        if (self && self->m_fanOut) {
            QVariantMap withdrawn = placeholder(placeholderId, message, sender, QVariant::fromValue(nullptr),
                                                false, self->m_clock.nowMs());
            withdrawn.insert(keys::uploadFailed, true);
            self->m_fanOut->broadcast(roomId, withdrawn);
        }
        throw;
    }
}

QCoro::Task<QString> ChatMessageStore::receiverOf(QString roomId, QVariantMap message, QString sender)
{
    if (!hub::flagOf(message, keys::countsUnread) || !data::paths::isDirectRoomId(roomId))
        co_return QString();
    if (const auto known = m_directRooms.constFind(roomId); known != m_directRooms.constEnd())
        co_return known->otherUser(sender);
    const QPointer<ChatMessageStore> self(this);
    const data::RoomRepository rooms = m_rooms;
    const std::optional<data::DirectRoom> room = co_await rooms.directRoom(roomId);
    // A missing room is not remembered: the commit fails without it, and it may be created later.
    if (!room)
        co_return QString();
    if (self)
        self->m_directRooms.insert(roomId, *room);
    co_return room->otherUser(sender);
}

QCoro::Task<void> ChatMessageStore::commitChatMessage(QString roomId, cloud::MapFieldValue data,
                                                      QString documentId, QString unreadFor)
{
    refusePseudoRoom(roomId);
    const QPointer<ChatMessageStore> self(this);
    const QString id = documentId.isEmpty() ? m_messages.newMessageId(roomId) : documentId;
    const DiagnosticFields fields = saveFields(roomId, id);
    record(kSaveStarted, fields);
    co_await m_messages.commit(roomId, id, std::move(data), unreadFor);
    if (self)
        self->record(kSaveConfirmed, fields);
}

QCoro::Task<void> ChatMessageStore::clearRoom(QString roomId, QString byUid)
{
    return m_others.clearRoom(std::move(roomId), std::move(byUid));
}

QCoro::Task<QList<data::ChatMessage>>
ChatMessageStore::olderDirectMessages(QString roomId, qint64 beforeCreatedAt, QString beforeId, int limit)
{
    return m_others.olderDirectMessages(std::move(roomId), beforeCreatedAt, std::move(beforeId), limit);
}

QCoro::Task<void> ChatMessageStore::softDelete(QString roomId, QString messageId, QString uid)
{
    if (!data::paths::isRoomId(roomId) || hub::isPseudoRoom(roomId))
        co_return;
    const data::MessageRepository messages = m_messages;
    const std::optional<data::ChatMessage> stored = co_await messages.message(roomId, messageId);
    // Only the sender's own message, and only once.
    if (!stored || stored->senderUid != uid || stored->isDeleted)
        co_return;
    co_await messages.markDeleted(roomId, messageId);
}

QList<QStringList> ChatMessageStore::readMarkChunks(const QStringList &ids)
{
    QList<QStringList> chunks;
    for (qsizetype at = 0; at < ids.size(); at += kReadMarkChunk)
        chunks << ids.mid(at, kReadMarkChunk);
    return chunks;
}

QCoro::Task<void> ChatMessageStore::markRead(QString roomId, QString uid, QStringList messageIds,
                                             hub::KnownMessages known)
{
    if (!data::paths::isRoomId(roomId) || hub::isPseudoRoom(roomId))
        fail(Failure::InvalidRoom);
    const QPointer<ChatMessageStore> self(this);
    if (data::paths::isDirectRoomId(roomId)) {
        // Runs for an empty list too: opening the room is what resets its counter.
        const bool inTime
            = co_await finishedWithin(m_messages.markDirectRoomRead(roomId, uid), kReadMarkLimitMs, m_clock);
        if (!self)
            co_return;
        if (!inTime) {
            recover(kReadStateTimeoutReason);
            fail(Failure::ReadStateTimeout);
        }
    }
    int updated = 0;
    for (const QStringList &chunk : readMarkChunks(messageIds)) {
        co_await markChunkRead(roomId, uid, chunk, known, &updated);
        if (!self)
            co_return;
    }
    noteReadMarks(roomId, uid, updated);
}

QCoro::Task<void> ChatMessageStore::markChunkRead(QString roomId, QString uid, QStringList ids,
                                                  hub::KnownMessages known, int *updated)
{
    const QPointer<ChatMessageStore> self(this);
    const data::MessageRepository messages = m_messages;
    // Own messages and those already read cost no write; those the hub knows cost no read either.
    const auto needsReader = [&uid](const QString &sender, const QStringList &readBy) {
        return sender != uid && !readBy.contains(uid);
    };
    QStringList unread, asked;
    for (const QString &id : ids) {
        const auto it = known.constFind(id);
        if (it == known.constEnd())
            asked << id;
        else if (needsReader(it->senderUid, it->readBy))
            unread << id;
    }
    const bool trusted = !unread.isEmpty();
    if (!asked.isEmpty()) {
        auto found = std::make_shared<QList<data::ChatMessage>>();
        auto query = [](data::MessageRepository repo, QString room, QStringList chunk,
                        std::shared_ptr<QList<data::ChatMessage>> out) -> QCoro::Task<void> {
            *out = co_await repo.messagesByIds(room, chunk);
        };
        const bool read
            = co_await finishedWithin(query(messages, roomId, asked, found), kReadMarkLimitMs, m_clock);
        if (!self)
            co_return;
        if (!read)
            fail(Failure::ReadQueryTimeout);
        for (const data::ChatMessage &message : *found) {
            if (needsReader(message.senderUid, message.readBy))
                unread << message.id;
        }
    }
    if (unread.isEmpty())
        co_return;
    bool written = false;
    std::exception_ptr refused;
    try {
        written = co_await finishedWithin(messages.addReader(roomId, unread, uid), kReadMarkLimitMs, m_clock);
    } catch (...) {
        refused = std::current_exception();
    }
    if (!self)
        co_return;
    if (refused) {
        // A message known from the cache may have been removed from the room since: the chunk is asked
        // for as the cloud has it, and only what is still there is written.
        if (!trusted)
            std::rethrow_exception(refused);
        co_await markChunkRead(roomId, uid, ids, {}, updated);
        co_return;
    }
    if (!written)
        fail(Failure::ReadWriteTimeout);
    *updated += int(unread.size());
}

} // namespace quillmere::app::messages
