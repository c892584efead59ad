/*
 * Turns a peer's text message into a call of the handler registered for its type. dispatch decodes
 * the text, looks the type up in the table and awaits the handler, catching whatever it throws.
 * Failures go to reportFailure, which records them and, for a single send or forward with a
 * request id, also answers the window. The hub may be destroyed while a handler waits, so its life
 * is tested before anything is reported.
 */
#include "app/services/hub/hub_dispatch.h"

#include "app/services/hub/hub_fanout.h"
#include "app/services/hub/hub_handlers.h"
#include "app/services/hub/hub_keys.h"

#include <QDebug>

namespace quillmere::app::hub {

namespace {
// Binds a coroutine method to its handler object. The object is held by reference and must outlive
// the table.
template<typename Area>
Dispatcher::Handler to(Area &area, QCoro::Task<void> (Area::*handler)(PeerId, QVariantMap))
{
    return
        [&area, handler](PeerId peer, QVariantMap frame) { return (area.*handler)(peer, std::move(frame)); };
}

// Gives handlers without a wait the task that the Handler type requires; it has nothing left to do
// when awaited.
QCoro::Task<void> handled()
{
    co_return;
}

// A handler that waits for nothing runs in the call; what it throws reaches the dispatcher the same way.
template<typename Area> Dispatcher::Handler to(Area &area, void (Area::*handler)(PeerId, const QVariantMap &))
{
    return [&area, handler](PeerId peer, QVariantMap frame) {
        (area.*handler)(peer, frame);
        return handled();
    };
}
} // namespace

// Fills the table once. The three room events share onRoomEvent, which gets the whole frame and so
// can still read which type arrived.
Dispatcher::Dispatcher(HubContext &context, RoomHandlers &rooms, MessageHandlers &messages,
                       AdminHandlers &admin, RequestHandlers &requests)
    : m_ctx(context)
    , m_table {
        { frames::join, to(rooms, &RoomHandlers::onJoin) },
        { frames::noteReady, to(rooms, &RoomHandlers::onNoteReady) },
        { frames::roomOpen, to(rooms, &RoomHandlers::onRoomEvent) },
        { frames::roomClose, to(rooms, &RoomHandlers::onRoomEvent) },
        { frames::roomFocus, to(rooms, &RoomHandlers::onRoomEvent) },
        { frames::leaveRoom, to(rooms, &RoomHandlers::onLeaveRoom) },
        { frames::retryGroupHistory, to(rooms, &RoomHandlers::onRetryGroupHistory) },
        { frames::loadOlderMessages, to(rooms, &RoomHandlers::onLoadOlderMessages) },
        { frames::membersAck, to(rooms, &RoomHandlers::onMembersAck) },
        { frames::send, to(messages, &MessageHandlers::onSend) },
        { frames::forwardMessage, to(messages, &MessageHandlers::onForwardMessage) },
        { frames::forwardMessageMulti, to(messages, &MessageHandlers::onForwardMessageMulti) },
        { frames::deleteMessage, to(messages, &MessageHandlers::onDeleteMessage) },
        { frames::markRead, to(messages, &MessageHandlers::onMarkRead) },
        { frames::kickUser, to(admin, &AdminHandlers::onKickUser) },
        { frames::transferHost, to(admin, &AdminHandlers::onTransferHost) },
        { frames::assignSubAdmin, to(admin, &AdminHandlers::onAssignSubAdmin) },
        { frames::removeSubAdmin, to(admin, &AdminHandlers::onRemoveSubAdmin) },
        { frames::unbanUser, to(admin, &AdminHandlers::onUnbanUser) },
        { frames::clearRoom, to(admin, &AdminHandlers::onClearRoom) },
        { frames::updateRoomSettings, to(admin, &AdminHandlers::onUpdateRoomSettings) },
        { frames::getRoomMute, to(admin, &AdminHandlers::onGetRoomMute) },
        { frames::toggleRoomMute, to(admin, &AdminHandlers::onToggleRoomMute) },
        { frames::toggleRoomPopup, to(admin, &AdminHandlers::onToggleRoomPopup) },
        { frames::requestMembers, to(requests, &RequestHandlers::onRequestMembers) },
        { frames::requestRoomMeta, to(requests, &RequestHandlers::onRequestRoomMeta) },
        { frames::getRoomHostInfo, to(requests, &RequestHandlers::onGetRoomHostInfo) },
        { frames::requestRooms, to(requests, &RequestHandlers::onRequestRooms) },
        { frames::requestFriends, to(requests, &RequestHandlers::onRequestFriends) },
        { frames::requestPresetReceivers, to(requests, &RequestHandlers::onRequestPresetReceivers) },
        { frames::recallNote, to(requests, &RequestHandlers::onRecallNote) },
        { frames::themeChange, to(requests, &RequestHandlers::onThemeChange) },
        { frames::openFriendSelector, to(requests, &RequestHandlers::onOpenFriendSelector) },
        { frames::sendNote, to(requests, &RequestHandlers::onSendNote) },
        { frames::openNoteDetail, to(requests, &RequestHandlers::onOpenNoteDetail) },
    }
{
}

QCoro::Task<void> Dispatcher::dispatch(PeerId peer, QString text)
{
    QVariantMap frame;
    try {
        frame = decodeFrame(text);
    } catch (const std::exception &error) {
        // Without a decoded frame there is no type or request id, so this failure is recorded but
        // not answered.
        reportFailure(peer, nullptr, errorKind(error));
        co_return;
    }
    const QString type = textOf(frame, keys::type);
    const auto handler = m_table.constFind(type);
    if (handler == m_table.constEnd())
        co_return; // empty or unknown type: no reply, nothing recorded
    qCDebug(lcHub) << "hub: frame" << type;
    // Taken before the wait, because the context itself may be gone afterwards.
    const HubAlive alive = m_ctx.alive();
    QString failure;
    // These values stand when something other than a std::exception is thrown: the reason is
    // unknown and so is whether the send was stored.
    SendFailure send { QStringLiteral("Unknown"), true };
    try {
        // The handler gets its own copy of the frame; this one is still needed for the failure
        // report.
        co_await (*handler)(peer, frame);
    } catch (const std::exception &error) {
        failure = errorKind(error);
        // A final failure gives uncertain = false; for any other error the message may have been
        // stored, so uncertain stays true.
        send = { sendFailureReason(error), !isFinalSendFailure(error) };
        qCDebug(lcHub) << "hub: frame" << type << "failed:" << error.what();
    } catch (...) {
        failure = QStringLiteral("Unknown");
    }
    // Reporting reads the context, so with the hub gone the failure is dropped. An empty string
    // means the handler ended normally.
    if (!failure.isEmpty() && alive)
        reportFailure(peer, &frame, failure, send);
}

void Dispatcher::reportFailure(PeerId peer, const QVariantMap *frame, const QString &errorType,
                               std::optional<SendFailure> send)
{
    // A missing type or room is recorded as an explicit null, so the record has the same three
    // fields for each failure.
    const QVariant type = frame ? frame->value(keys::type) : QVariant();
    const QVariant room = frame ? frame->value(keys::roomId) : QVariant();
    m_ctx.record(QStringLiteral("ipc_request_failed"),
                 { { QStringLiteral("type"), type.isValid() ? type : QVariant::fromValue(nullptr) },
                   { QStringLiteral("room"), room.isValid() ? room : QVariant::fromValue(nullptr) },
                   { QStringLiteral("errorType"), errorType } });
    // Only send and forwardMessage are answered, and only with a request id, since the window
    // needs it to match the reply to its request. Other types end here, already recorded.
    const bool forward = textOf(type) == frames::forwardMessage;
    if (!frame || (textOf(type) != frames::send && !forward) || !isPresent(*frame, keys::requestId))
        return;
    // A forward names its room in its payload.
    const QVariant target
        = forward ? frame->value(keys::payload).toMap().value(keys::targetRoomId) : QVariant();
    // For a forward this is the room the message was meant for, not the frame's own roomId; a
    // missing one is answered as null.
    const QVariant answered = forward ? target : room;
    try {
        // Throws when the connection has closed. Caught here, because dispatch calls this outside
        // its own try blocks.
        m_ctx.fanout->sendTo(
            peer,
            QVariantMap { { keys::type, frames::sendFailed },
                          { keys::requestId, frame->value(keys::requestId) },
                          { keys::roomId, answered.isValid() ? answered : QVariant::fromValue(nullptr) },
                          { keys::reason, send ? send->reason : errorType },
                          // Only an answer that the send certainly stored nothing ends it for good.
                          { keys::uncertain, !send || send->uncertain } });
    } catch (const std::exception &) {
        // The window is gone; nobody waits for this reply any more.
    }
}

} // namespace quillmere::app::hub
