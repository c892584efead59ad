// Sends, forwards, deletes and read marks asked for by chat windows.
#include "app/core/spawn.h"
#include "app/services/hub/hub_fanout.h"
#include "app/services/hub/hub_handlers.h"
#include "app/services/hub/hub_keys.h"

#include <QDateTime>
#include <QDebug>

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
} // namespace

MessageHandlers::MessageHandlers(HubContext &context)
    : m_ctx(context)
{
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
    // The field each kind of send must carry.
    static const QHash<QString, QString> required { { values::kindText, keys::text },
                                                    { values::kindImagePath, keys::imagePath },
                                                    { values::kindFilePath, keys::filePath },
                                                    { values::kindImage, keys::imageUrl },
                                                    { values::kindForward, keys::text } };
    const auto need = required.constFind(kind);
    if (need == required.constEnd() || textOf(payload, *need).isEmpty())
        co_return;

    const HubAlive alive = m_ctx.alive();
    QVariantMap message;
    if (kind == values::kindForward) {
        message = QVariantMap { { keys::text, payload.value(keys::text) },
                                { keys::senderUid, sender },
                                { keys::createdAt, nowMs() },
                                { keys::forwarded, true },
                                { keys::fromRoomId, payload.value(keys::fromRoomId) },
                                { keys::forwardedAt, payload.value(keys::forwardedAt) } };
    } else {
        // Most sends come from a user whose profile is cached: no suspension for them.
        std::optional<QVariantMap> profile = m_ctx.fanout->cachedUserMeta(sender);
        if (!profile) {
            profile = co_await m_ctx.fanout->userMeta(sender);
            if (!alive)
                co_return;
        }
        message = QVariantMap { { keys::kind, kind },
                                { *need, payload.value(*need) },
                                { keys::senderUid, sender },
                                { keys::senderNickname, profile->value(keys::nickname) },
                                { keys::senderAvatarUrl, profile->value(keys::profileImageUrl) },
                                { keys::createdAt, nowMs() },
                                { keys::replyTo, payload.value(keys::replyTo) },
                                { keys::replyPreview, payload.value(keys::replyPreview) },
                                { keys::replySenderNickname, payload.value(keys::replySenderNickname) } };
        if (kind == values::kindFilePath)
            message.insert(keys::fileName, textOf(payload, keys::fileName));
        if (kind == values::kindText)
            message.insert(keys::text, textOf(payload, keys::text));
    }
    co_await m_ctx.services.messages->sendMessage(room, std::move(message));
    if (!alive)
        co_return;
    if (kind == values::kindText && m_ctx.registry.peer(id))
        m_ctx.fanout->sendTo(id,
                             QVariantMap { { keys::type, frames::sendAck },
                                           { keys::requestId, frame.value(keys::requestId) },
                                           { keys::roomId, room } });
    if ((kind == values::kindText || kind == values::kindImage) && isDirectRoom(room))
        co_await m_ctx.services.messages->bumpUnreadCounter(room, sender);
}

QCoro::Task<void> MessageHandlers::onForwardMessage(PeerId id, QVariantMap frame)
{
    if (!hasMapPayload(frame))
        co_return;
    const QVariantMap payload = frame.value(keys::payload).toMap();
    const QString target = textOf(payload, keys::targetRoomId);
    const QString sender = m_ctx.actingUser(m_ctx.registry.peer(id), payload, keys::senderId, false);
    if (target.isEmpty() || sender.isEmpty())
        co_return;
    QVariantMap message = payload;
    message.remove(keys::type);
    message.remove(keys::targetRoomId);
    message.remove(keys::fromRoomId);
    message.insert(keys::senderUid, sender);
    message.insert(keys::createdAt, nowMs());
    message.insert(keys::forwarded, true);
    message.insert(keys::fromRoomId, payload.value(keys::fromRoomId));
    co_await m_ctx.services.messages->sendMessage(target, message);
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
    for (const QVariant &entry : payload.value(keys::targetRoomIds).toList()) {
        const QString target = textOf(entry);
        if (target.isEmpty())
            continue;
        const QVariantMap message { { keys::text, payload.value(keys::text) },
                                    { keys::senderUid, sender },
                                    { keys::senderNickname, payload.value(keys::senderNickname) },
                                    { keys::senderAvatarUrl, payload.value(keys::senderAvatarUrl) },
                                    { keys::createdAt, nowMs() },
                                    { keys::forwarded, true },
                                    { keys::fromRoomId, payload.value(keys::fromRoomId) } };
        co_await m_ctx.services.messages->sendMessage(target, message);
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

QCoro::Task<void> MessageHandlers::markReadAndReply(PeerId id, QString roomId, QString uid, QStringList ids)
{
    const HubAlive alive = m_ctx.alive();
    QString failure;
    try {
        co_await m_ctx.services.messages->markRead(roomId, uid, ids);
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
