// Sends, forwards, deletes and read marks asked for by chat windows.
#include "app/core/spawn.h"
#include "app/data/repositories.h"
#include "app/services/hub/hub_fanout.h"
#include "app/services/hub/hub_handlers.h"
#include "app/services/hub/hub_keys.h"
#include "app/services/hub/hub_wait.h"
#include "cloud/firestore/references.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>

#include <QCoroSignal>
#include <QCoroTimer>

namespace quillmere::app::hub {

namespace {
qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

bool hasMapPayload(const QVariantMap &frame)
{
    return frame.value(keys::payload).typeId() == QMetaType::QVariantMap;
}

// A send that would store nothing: the window is told why instead of waiting for an acknowledgement.
[[noreturn]] void notStored(const QString &reason)
{
    throw HubError(reason, QStringLiteral("The send stores nothing"));
}

// Sends remembered for a repeat: enough for every send a window may still offer again.
constexpr qsizetype kSendDocumentsKept = 4096;
} // namespace

struct MessageHandlers::SentDocument {
    QString id;
    bool inFlight = false;
    std::exception_ptr error; // how the last try ended
    TaskFinishedSignal done; // a try ended
};

struct MessageHandlers::ReadMarkRun {
    QStringList pending; // ids waiting for the next pass, each once
    bool finished = false;
    std::exception_ptr error;
    TaskFinishedSignal done;
};

MessageHandlers::MessageHandlers(HubContext &context)
    : m_ctx(context)
{
}

QCoro::Task<QVariantMap> MessageHandlers::senderProfile(QString uid)
{
    // Most senders' profiles are cached: no suspension for them.
    if (std::optional<QVariantMap> cached = m_ctx.fanout->cachedUserMeta(uid))
        co_return *cached;
    co_return co_await m_ctx.fanout->userMeta(uid);
}

QCoro::Task<void> MessageHandlers::onSend(PeerId id, QVariantMap frame)
{
    const Peer *peer = m_ctx.registry.peer(id);
    const QString room
        = frame.contains(keys::roomId) ? textOf(frame, keys::roomId) : (peer ? peer->room : QString());
    if (room.isEmpty() || isPseudoRoom(room) || !hasMapPayload(frame))
        co_return;
    const QVariantMap payload = frame.value(keys::payload).toMap();
    const QString sender = m_ctx.actingUser(peer, payload, keys::senderUid, true);
    if (sender.isEmpty())
        co_return;
    const QString kind = isPresent(payload, keys::kind) ? textOf(payload, keys::kind) : values::kindText;
    // The field each kind of send must carry, and why a send without it stores nothing.
    struct Required {
        QString key;
        QString reason;
    };
    static const QHash<QString, Required> required {
        { values::kindText, { keys::text, QStringLiteral("EmptyText") } },
        { values::kindImagePath, { keys::imagePath, QStringLiteral("FileMissing") } },
        { values::kindFilePath, { keys::filePath, QStringLiteral("FileMissing") } },
        { values::kindImage, { keys::imageUrl, QStringLiteral("MissingUrl") } },
        { values::kindForward, { keys::text, QStringLiteral("EmptyText") } }
    };
    const auto need = required.constFind(kind);
    if (need == required.constEnd())
        notStored(QStringLiteral("UnknownKind"));
    if (textOf(payload, need->key).isEmpty())
        notStored(need->reason);

    // Fixed before anything is awaited, so a repeat that arrives while the first is under way finds it.
    const HubAlive alive = m_ctx.alive();
    const QString key = isPresent(frame, keys::requestId)
        ? QStringList { room, sender, textOf(frame, keys::requestId) }.join(QLatin1Char('\n'))
        : QString();
    std::shared_ptr<SentDocument> document = key.isEmpty() ? nullptr : m_sendDocuments.value(key);
    const auto acknowledge = [this, id, room, &frame, &kind] {
        // A text is always acknowledged; a picture or file when the window asked with a request id.
        if ((kind == values::kindText || isPresent(frame, keys::requestId)) && m_ctx.registry.peer(id))
            m_ctx.fanout->sendTo(id,
                                 QVariantMap { { keys::type, frames::sendAck },
                                               { keys::requestId, frame.value(keys::requestId) },
                                               { keys::roomId, room } });
    };
    if (document && document->inFlight) {
        // Sent again while the first try is under way: this one is answered with that one's outcome.
        const std::shared_ptr<SentDocument> first = document;
        co_await qCoro(&first->done, &TaskFinishedSignal::finished);
        if (!alive)
            co_return;
        if (first->error)
            std::rethrow_exception(first->error);
        acknowledge();
        co_return;
    }
    const bool repeated = document != nullptr;
    if (!key.isEmpty() && !document) {
        document = std::make_shared<SentDocument>();
        // A send may name its document itself: its window then knows it by that id when it lands (a file
        // while it uploads, too), and a repeat that reaches a hub that no longer remembers the first try
        // still writes that one document.
        const QString named = textOf(frame, keys::messageId);
        document->id = data::isDocumentId(named) ? named : cloud::newDocumentId();
        m_sendDocuments.insert(key, document);
        m_sendDocumentOrder.append(key);
        if (m_sendDocumentOrder.size() > kSendDocumentsKept)
            m_sendDocuments.remove(m_sendDocumentOrder.takeFirst());
    }
    if (document) {
        document->inFlight = true;
        document->error = nullptr;
    }
    // Ends this try for a repeat that waits on it.
    const auto settle = [](const std::shared_ptr<SentDocument> &d, std::exception_ptr error) {
        if (!d)
            return;
        d->inFlight = false;
        d->error = error;
        Q_EMIT d->done.finished();
    };

    QVariantMap message;
    if (kind == values::kindForward) {
        message = QVariantMap { { keys::text, payload.value(keys::text) },
                                { keys::senderUid, sender },
                                { keys::createdAt, nowMs() },
                                { keys::forwarded, true },
                                { keys::fromRoomId, payload.value(keys::fromRoomId) },
                                { keys::forwardedAt, payload.value(keys::forwardedAt) } };
    } else {
        QVariantMap profile;
        try {
            profile = co_await senderProfile(sender);
        } catch (...) {
            settle(document, std::current_exception());
            throw;
        }
        if (!alive)
            co_return;
        message = QVariantMap { { keys::kind, kind },
                                { need->key, payload.value(need->key) },
                                { keys::senderUid, sender },
                                { keys::senderNickname, profile.value(keys::nickname) },
                                { keys::senderAvatarUrl, profile.value(keys::profileImageUrl) },
                                { keys::createdAt, nowMs() },
                                { keys::replyTo, payload.value(keys::replyTo) },
                                { keys::replyPreview, payload.value(keys::replyPreview) },
                                { keys::replySenderNickname, payload.value(keys::replySenderNickname) } };
        if (kind == values::kindFilePath)
            message.insert(keys::fileName, textOf(payload, keys::fileName));
        if (kind == values::kindText)
            message.insert(keys::text, textOf(payload, keys::text));
    }
    if (document)
        message.insert(keys::messageId, document->id);
    if (repeated)
        message.insert(keys::repeatedSend, true);
    // Counted in the message's own commit: a repeat that finds the message stored writes nothing, and a
    // failed commit raises nothing.
    if ((kind == values::kindText || kind == values::kindImage) && isDirectRoom(room))
        message.insert(keys::countsUnread, true);
    try {
        co_await m_ctx.services.messages->sendMessage(room, std::move(message));
    } catch (...) {
        settle(document, std::current_exception());
        throw;
    }
    settle(document, nullptr);
    if (!alive)
        co_return;
    acknowledge();
}

QCoro::Task<void> MessageHandlers::requireForwardTarget(QString roomId, QString uid)
{
    if (!isGroupRoom(roomId))
        co_return; // a one-to-one room is checked against its pair when stored; pseudo rooms are refused
    const std::optional<QVariantMap> room = co_await m_ctx.services.rooms->groupRoom(roomId);
    if (!room)
        throw HubError(QStringLiteral("StateError"), QStringLiteral("The room does not exist"));
    if (!textListOf(room->value(keys::members)).contains(uid)
        || textListOf(room->value(keys::bannedUsers)).contains(uid))
        throw HubError(QStringLiteral("Forbidden"), QStringLiteral("Not a member of the room"));
}

QCoro::Task<void> MessageHandlers::forwardTo(QString target, QVariantMap message, QString sender)
{
    // A forward never counts as unread, whatever its payload says.
    message.remove(keys::countsUnread);
    const HubAlive alive = m_ctx.alive();
    co_await requireForwardTarget(target, sender);
    if (!alive)
        co_return;
    // The forwarder as the user record has them, whatever the window wrote.
    const QVariantMap profile = co_await senderProfile(sender);
    if (!alive)
        co_return;
    message.insert(keys::senderNickname, profile.value(keys::nickname));
    message.insert(keys::senderAvatarUrl, profile.value(keys::profileImageUrl));
    message.insert(keys::createdAt, nowMs());
    co_await m_ctx.services.messages->sendMessage(target, std::move(message));
}

QCoro::Task<void> MessageHandlers::onForwardMessage(PeerId id, QVariantMap frame)
{
    if (!hasMapPayload(frame))
        co_return;
    const QVariantMap payload = frame.value(keys::payload).toMap();
    const QString target = textOf(payload, keys::targetRoomId);
    const QString sender = m_ctx.actingUser(m_ctx.registry.peer(id), payload, keys::senderId, false);
    if (sender.isEmpty())
        co_return;
    if (target.isEmpty())
        notStored(QStringLiteral("NoTarget"));
    const HubAlive alive = m_ctx.alive();
    QVariantMap message = payload;
    message.remove(keys::type);
    message.remove(keys::targetRoomId);
    message.remove(keys::fromRoomId);
    message.insert(keys::senderUid, sender);
    message.insert(keys::forwarded, true);
    message.insert(keys::fromRoomId, payload.value(keys::fromRoomId));
    co_await forwardTo(target, std::move(message), sender);
    // A forward that asked for an answer learns that it is stored; its failure is answered send_failed.
    if (alive && isPresent(frame, keys::requestId) && m_ctx.registry.peer(id))
        m_ctx.fanout->sendTo(id,
                             QVariantMap { { keys::type, frames::sendAck },
                                           { keys::requestId, frame.value(keys::requestId) },
                                           { keys::roomId, target } });
}

QCoro::Task<void> MessageHandlers::onForwardMessageMulti(PeerId id, QVariantMap frame)
{
    if (!hasMapPayload(frame))
        co_return;
    const QVariantMap payload = frame.value(keys::payload).toMap();
    if (payload.value(keys::targetRoomIds).typeId() != QMetaType::QVariantList)
        co_return;
    const QString sender = m_ctx.actingUser(m_ctx.registry.peer(id), payload, keys::senderId, false);
    if (sender.isEmpty())
        co_return;
    const HubAlive alive = m_ctx.alive();
    // The first target that fails ends the run; earlier targets keep their messages.
    for (const QVariant &entry : payload.value(keys::targetRoomIds).toList()) {
        const QString target = textOf(entry);
        if (target.isEmpty())
            continue;
        const QVariantMap message { { keys::text, payload.value(keys::text) },
                                    { keys::senderUid, sender },
                                    { keys::forwarded, true },
                                    { keys::fromRoomId, payload.value(keys::fromRoomId) } };
        co_await forwardTo(target, message, sender);
        if (!alive)
            co_return;
    }
}

QCoro::Task<void> MessageHandlers::onDeleteMessage(PeerId id, QVariantMap frame)
{
    const QString room = textOf(frame, keys::roomId);
    const QString messageId = textOf(frame, keys::messageId);
    const Peer *peer = m_ctx.registry.peer(id);
    const Room *joined = m_ctx.registry.room(room);
    if (room.isEmpty() || messageId.isEmpty() || !peer || peer->uid.isEmpty() || room != peer->room || !joined
        || !joined->peers.contains(id)) {
        qCDebug(lcHub) << "hub: delete_message ignored room=" << room;
        co_return;
    }
    try {
        co_await m_ctx.services.messages->softDelete(room, messageId, peer->uid);
    } catch (const std::exception &error) {
        qCDebug(lcHub) << "hub: delete_message failed room=" << room << error.what();
    }
}

void MessageHandlers::onMarkRead(PeerId id, const QVariantMap &frame)
{
    const QString room = textOf(frame, keys::roomId);
    const QString uid = textOf(frame, keys::uid);
    const Peer *peer = m_ctx.registry.peer(id);
    if (room.isEmpty() || uid.isEmpty() || !peer || room != peer->room || uid != peer->joinedAs)
        return;
    const QVariant given = frame.value(keys::messageIds);
    if (given.isValid() && !given.isNull() && given.typeId() != QMetaType::QVariantList)
        throw HubError(QStringLiteral("ArgumentError"), QStringLiteral("messageIds is not a list"));
    QStringList ids;
    for (const QVariant &entry : given.toList()) {
        if (entry.typeId() != QMetaType::QString)
            continue;
        const QString messageId = entry.toString();
        if (!messageId.isEmpty() && !messageId.contains(QLatin1Char('/')) && !ids.contains(messageId))
            ids.append(messageId);
    }
    // The write runs on; the window learns the outcome from mark_read_ack or mark_read_failed.
    spawn(m_ctx.owner, markReadAndReply(id, room, uid, ids));
}

QCoro::Task<void> MessageHandlers::markRoomRead(QString roomId, QString uid, QStringList ids)
{
    const QString key
        = QString::fromUtf8(QJsonDocument(QJsonArray { roomId, uid }).toJson(QJsonDocument::Compact));
    std::shared_ptr<ReadMarkRun> run = m_readMarks.value(key);
    const bool start = !run;
    if (start) {
        run = std::make_shared<ReadMarkRun>();
        m_readMarks.insert(key, run);
    }
    for (const QString &messageId : ids) {
        if (!run->pending.contains(messageId))
            run->pending.append(messageId);
    }
    if (start)
        spawn(m_ctx.owner, runReadMarks(key, roomId, uid));
    if (!run->finished)
        co_await qCoro(&run->done, &TaskFinishedSignal::finished);
    if (run->error)
        std::rethrow_exception(run->error);
}

QCoro::Task<void> MessageHandlers::runReadMarks(QString key, QString roomId, QString uid)
{
    const HubAlive alive = m_ctx.alive();
    const std::shared_ptr<ReadMarkRun> run = m_readMarks.value(key);
    // Marks that arrive before the run starts (after this handler returned) join its first pass.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!alive)
        co_return;
    try {
        // One pass at least: a one-to-one room's read state is written even for no ids.
        do {
            const QStringList pass = std::exchange(run->pending, {});
            co_await m_ctx.services.messages->markRead(roomId, uid, pass, knownReaders(roomId, pass));
            if (!alive)
                co_return;
        } while (!run->pending.isEmpty());
    } catch (...) {
        // Ids still pending are dropped with the run; the window asks again after mark_read_failed.
        run->error = std::current_exception();
    }
    if (!alive)
        co_return;
    if (m_readMarks.value(key) == run)
        m_readMarks.remove(key);
    run->finished = true;
    Q_EMIT run->done.finished();
}

KnownMessages MessageHandlers::knownReaders(const QString &roomId, const QStringList &ids) const
{
    KnownMessages known;
    const Room *room = m_ctx.registry.room(roomId);
    if (!room)
        return known;
    QSet<QString> wanted;
    for (const QString &id : ids) {
        if (room->messageIds.contains(id))
            wanted.insert(id);
    }
    // Marks name the newest messages: the cache is searched from its end, and only as far as needed.
    for (auto it = room->messages.crbegin(); it != room->messages.crend() && !wanted.isEmpty(); ++it) {
        if (!wanted.remove(it->id))
            continue;
        // Without its sender the cache cannot tell an own message: the cloud is asked.
        if (!it->senderUid.isEmpty())
            known.insert(it->id, { it->senderUid, it->readBy });
    }
    return known;
}

QCoro::Task<void> MessageHandlers::markReadAndReply(PeerId id, QString roomId, QString uid, QStringList ids)
{
    const HubAlive alive = m_ctx.alive();
    QString failure;
    try {
        co_await markRoomRead(roomId, uid, ids);
    } catch (const std::exception &error) {
        failure = errorKind(error);
    }
    if (!alive)
        co_return;
    if (!failure.isEmpty())
        m_ctx.record(QStringLiteral("mark_read_failed"),
                     { { QStringLiteral("room"), roomId }, { QStringLiteral("errorType"), failure } });
    const Peer *peer = m_ctx.registry.peer(id);
    if (!peer || peer->room != roomId || peer->joinedAs != uid)
        co_return;
    try {
        m_ctx.fanout->sendTo(
            id,
            QVariantMap { { keys::type, failure.isEmpty() ? frames::markReadAck : frames::markReadFailed },
                          { keys::roomId, roomId } });
    } catch (const std::exception &) {
    }
}

} // namespace quillmere::app::hub
