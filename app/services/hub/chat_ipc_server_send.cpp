// Sends, forwards, deletes and read marks asked for by chat windows.
#include "app/services/hub/chat_ipc_server.h"

#include <QDateTime>
#include <QDebug>
#include <QWebSocket>

namespace quillmere::app {

using namespace hub;

namespace {
const QString kType = QStringLiteral("type");
const QString kRoomId = QStringLiteral("roomId");
const QString kPayload = QStringLiteral("payload");

// Milliseconds since the epoch from this machine's clock. The three senders below stamp createdAt
// with it, so a createdAt supplied by a window never reaches sendMessage.
qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QVariantMap payloadOf(const QVariantMap &frame)
{
    return frame.value(kPayload).toMap();
}

// Compares the exact stored type without converting: an absent key gives an invalid QVariant and
// so false, while an empty map still passes.
bool hasMapPayload(const QVariantMap &frame)
{
    return frame.value(kPayload).typeId() == QMetaType::QVariantMap;
}
} // namespace

// Makes the checks that need no waiting first, then builds the message, sends it, acknowledges it
// and last bumps the unread counter. A frame that fails a check is dropped without a reply. An
// exception from an awaited call is not caught here, so it skips the remaining steps.
QCoro::Task<void> ChatIpcServer::_onSend(Connection socket, QVariantMap frame)
{
    // The key's presence decides, not its value: a frame without roomId falls back to the socket's
    // bound room, but one with an empty roomId does not and is dropped by the next check.
    const QString room = frame.contains(kRoomId) ? textOf(frame, kRoomId) : _bindingOf(socket).room;
    if (room.isEmpty() || isPseudoRoom(room) || !hasMapPayload(frame))
        co_return;
    const QVariantMap payload = payloadOf(frame);
    const QString sender = _actingUser(socket, payload, QStringLiteral("senderUid"), true);
    if (sender.isEmpty())
        co_return;
    const QString kind = isPresent(payload, QStringLiteral("kind")) ? textOf(payload, QStringLiteral("kind"))
                                                                    : QStringLiteral("text");
    // Maps each accepted kind to the payload field that must not be empty. Kind "image_path", for
    // example, needs imagePath; a kind without an entry, such as "video", drops the frame.
    static const QHash<QString, QString> required {
        { QStringLiteral("text"), QStringLiteral("text") },
        { QStringLiteral("image_path"), QStringLiteral("imagePath") },
        { QStringLiteral("file_path"), QStringLiteral("filePath") },
        { QStringLiteral("image"), QStringLiteral("imageUrl") },
        { QStringLiteral("forward"), QStringLiteral("text") }
    };
    // The iterator is used again after a co_await below. That works because the table is static
    // and const, so it outlives the suspension and is never rehashed.
    const auto need = required.constFind(kind);
    if (need == required.constEnd() || textOf(payload, *need).isEmpty())
        co_return;

    QVariantMap message;
    if (kind == QLatin1String("forward")) {
        message
            = QVariantMap { { QStringLiteral("text"), payload.value(QStringLiteral("text")) },
                            { QStringLiteral("senderUid"), sender },
                            { QStringLiteral("createdAt"), nowMs() },
                            { QStringLiteral("forwarded"), true },
                            { QStringLiteral("fromRoomId"), payload.value(QStringLiteral("fromRoomId")) },
                            { QStringLiteral("forwardedAt"), payload.value(QStringLiteral("forwardedAt")) } };
    } else {
        // Nickname and avatar come from the sender's profile; values the window puts in the
        // payload for them are ignored.
        const QVariantMap profile = co_await _getUserMeta(sender);
        message = QVariantMap {
            { QStringLiteral("kind"), kind },
            { *need, payload.value(*need) },
            { QStringLiteral("senderUid"), sender },
            { QStringLiteral("senderNickname"), profile.value(QStringLiteral("nickname")) },
            { QStringLiteral("senderAvatarUrl"), profile.value(QStringLiteral("profileImageUrl")) },
            { QStringLiteral("createdAt"), nowMs() },
            { QStringLiteral("replyTo"), payload.value(QStringLiteral("replyTo")) },
            { QStringLiteral("replyPreview"), payload.value(QStringLiteral("replyPreview")) },
            { QStringLiteral("replySenderNickname"), payload.value(QStringLiteral("replySenderNickname")) }
        };
        if (kind == QLatin1String("file_path"))
            message.insert(QStringLiteral("fileName"), textOf(payload, QStringLiteral("fileName")));
        // For text, the raw variant is already under this key. The insert replaces it with the
        // string form, the same one that was checked for emptiness above.
        if (kind == QLatin1String("text"))
            message.insert(QStringLiteral("text"), textOf(payload, QStringLiteral("text")));
    }
    co_await _services.messages->sendMessage(room, message);
    // Reached only when sendMessage did not throw, so an ack means that call completed. requestId
    // goes back unchanged so that the window can match the ack to its request. The socket is
    // tested because it may have gone during the awaits.
    if (kind == QLatin1String("text")) {
        if (socket)
            _sendTo(socket,
                    QVariantMap { { kType, QStringLiteral("send_ack") },
                                  { QStringLiteral("requestId"), frame.value(QStringLiteral("requestId")) },
                                  { kRoomId, room } });
    }
    // Only text and image in direct rooms count as unread here; image_path, file_path and forward
    // do not. The bump follows the ack, so a slow or failing one cannot hold the ack back.
    if ((kind == QLatin1String("text") || kind == QLatin1String("image")) && isDirectRoom(room))
        co_await _services.messages->bumpUnreadCounter(room, sender);
}

// Starts from a copy of the whole payload, so fields this code does not know travel along to the
// target room. The inserts below overwrite the window's own values for sender, time and forwarded
// flag.
QCoro::Task<void> ChatIpcServer::_onForwardMessage(Connection socket, QVariantMap frame)
{
    if (!hasMapPayload(frame))
        co_return;
    const QVariantMap payload = payloadOf(frame);
    const QString target = textOf(payload, QStringLiteral("targetRoomId"));
    const QString sender = _actingUser(socket, payload, QStringLiteral("senderId"), false);
    if (target.isEmpty() || sender.isEmpty())
        co_return;
    QVariantMap message = payload;
    message.remove(kType);
    message.remove(QStringLiteral("targetRoomId"));
    message.remove(QStringLiteral("fromRoomId"));
    message.insert(QStringLiteral("senderUid"), sender);
    message.insert(QStringLiteral("createdAt"), nowMs());
    message.insert(QStringLiteral("forwarded"), true);
    message.insert(QStringLiteral("fromRoomId"), payload.value(QStringLiteral("fromRoomId")));
    co_await _services.messages->sendMessage(target, message);
}

// Unlike the single forward, this builds each message from a fixed set of fields, so anything else
// in the payload is left out.
QCoro::Task<void> ChatIpcServer::_onForwardMessageMulti(Connection socket, QVariantMap frame)
{
    if (!hasMapPayload(frame))
        co_return;
    const QVariantMap payload = payloadOf(frame);
    // A QStringList has another type id and is turned away too, even though toList could convert
    // it.
    if (payload.value(QStringLiteral("targetRoomIds")).typeId() != QMetaType::QVariantList)
        co_return;
    const QString sender = _actingUser(socket, payload, QStringLiteral("senderId"), false);
    if (sender.isEmpty())
        co_return;
    // Rooms are served one at a time in list order. Nothing is caught, so a throw from one send
    // ends the loop with the earlier rooms already served.
    for (const QVariant &entry : payload.value(QStringLiteral("targetRoomIds")).toList()) {
        const QString target = textOf(entry);
        if (target.isEmpty())
            continue;
        const QVariantMap message {
            { QStringLiteral("text"), payload.value(QStringLiteral("text")) },
            { QStringLiteral("senderUid"), sender },
            { QStringLiteral("senderNickname"), payload.value(QStringLiteral("senderNickname")) },
            { QStringLiteral("senderAvatarUrl"), payload.value(QStringLiteral("senderAvatarUrl")) },
            { QStringLiteral("createdAt"), nowMs() },
            { QStringLiteral("forwarded"), true },
            { QStringLiteral("fromRoomId"), payload.value(QStringLiteral("fromRoomId")) }
        };
        co_await _services.messages->sendMessage(target, message);
    }
}

QCoro::Task<void> ChatIpcServer::_onDeleteMessage(Connection socket, QVariantMap frame)
{
    const QString room = textOf(frame, kRoomId);
    const QString messageId = textOf(frame, QStringLiteral("messageId"));
    const QString user = _userOf(socket);
    // The frame's room must match the socket's binding, and the socket must still be registered
    // under that room. The user is taken from the connection, not from the frame.
    if (room.isEmpty() || messageId.isEmpty() || user.isEmpty() || room != _bindingOf(socket).room
        || !_roomSockets.value(room).contains(socket.data())) {
        qDebug() << "hub: delete_message ignored room=" << room;
        co_return;
    }
    try {
        co_await _services.messages->softDelete(room, messageId, user);
    } catch (const std::exception &error) {
        qDebug() << "hub: delete_message failed room=" << room << error.what();
    }
}

QCoro::Task<void> ChatIpcServer::_onMarkRead(Connection socket, QVariantMap frame)
{
    const QString room = textOf(frame, kRoomId);
    const QString uid = textOf(frame, QStringLiteral("uid"));
    const Binding bound = _bindingOf(socket);
    // Both values must equal the binding, so a frame for a room the window has since left does
    // nothing.
    if (room.isEmpty() || uid.isEmpty() || room != bound.room || uid != bound.uid)
        co_return;
    // An absent or null value gives an empty id list and still goes on to markRead; any other type
    // that is not a list throws.
    const QVariant given = frame.value(QStringLiteral("messageIds"));
    if (given.isValid() && !given.isNull() && given.typeId() != QMetaType::QVariantList)
        throw HubError(QStringLiteral("ArgumentError"), QStringLiteral("messageIds is not a list"));
    QStringList ids;
    // Keeps the first occurrence of each usable id, in order: ["a", 5, "", "b/c", "a"] becomes
    // ["a"].
    for (const QVariant &entry : given.toList()) {
        if (entry.typeId() != QMetaType::QString)
            continue;
        const QString id = entry.toString();
        if (!id.isEmpty() && !id.contains(QLatin1Char('/')) && !ids.contains(id))
            ids.append(id);
    }
    // The write runs on; the window learns the outcome from mark_read_ack or mark_read_failed.
    _markReadAndReply(socket, room, uid, ids);
}

// _onMarkRead starts this without awaiting it, so it takes its arguments by value and catches
// errors itself; no caller is left to receive them.
QCoro::Task<void> ChatIpcServer::_markReadAndReply(Connection socket, QString roomId, QString uid,
                                                   QStringList ids)
{
    QString failure;
    try {
        co_await _services.messages->markRead(roomId, uid, ids);
    } catch (const std::exception &error) {
        failure = errorKind(error);
    }
    if (!failure.isEmpty())
        _record(QStringLiteral("mark_read_failed"),
                { { QStringLiteral("room"), roomId }, { QStringLiteral("errorType"), failure } });
    // Read again after the await, since the window may have closed or moved to another room
    // meanwhile. The failure is recorded before this check, so it is logged even when no reply
    // goes out.
    const Binding bound = _bindingOf(socket);
    if (!socket || bound.room != roomId || bound.uid != uid)
        co_return;
    try {
        _sendTo(socket,
                QVariantMap { { kType,
                                failure.isEmpty() ? QStringLiteral("mark_read_ack")
                                                  : QStringLiteral("mark_read_failed") },
                              { kRoomId, roomId } });
    } catch (const std::exception &) {
    }
}

} // namespace quillmere::app
