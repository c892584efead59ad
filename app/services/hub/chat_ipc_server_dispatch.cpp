// The frame dispatcher: decoding, the handler table, the identity rule and per-frame failure containment.
#include "app/services/hub/chat_ipc_server.h"

#include <QDebug>
#include <QWebSocket>

namespace quillmere::app {

using namespace hub;

// Turns each received text into at most one handler run and keeps its exceptions from leaving the
// dispatcher. _dispatch decodes the text, looks the type up in this table and awaits the member
// function found; a failure in either step goes to _reportFrameFailure, which records it and
// answers a failed send. The remaining methods are the identity checks handlers call: they trust
// the uid that _socketUid holds for a connection and compare the frame or the room document with
// it. The table is built on the first call and shared afterwards, and several types may point to
// one handler, as the three room events do.
const QHash<QString, ChatIpcServer::Handler> &ChatIpcServer::_handlers()
{
    static const QHash<QString, Handler> table {
        { QStringLiteral("join"), &ChatIpcServer::_onJoin },
        { QStringLiteral("note_ready"), &ChatIpcServer::_onNoteReady },
        { QStringLiteral("room_open"), &ChatIpcServer::_onRoomEvent },
        { QStringLiteral("room_close"), &ChatIpcServer::_onRoomEvent },
        { QStringLiteral("room_focus"), &ChatIpcServer::_onRoomEvent },
        { QStringLiteral("leave_room"), &ChatIpcServer::_onLeaveRoom },
        { QStringLiteral("retry_group_history"), &ChatIpcServer::_onRetryGroupHistory },
        { QStringLiteral("load_older_messages"), &ChatIpcServer::_onLoadOlderMessages },
        { QStringLiteral("members_ack"), &ChatIpcServer::_onMembersAck },
        { QStringLiteral("send"), &ChatIpcServer::_onSend },
        { QStringLiteral("forward_message"), &ChatIpcServer::_onForwardMessage },
        { QStringLiteral("forward_message_multi"), &ChatIpcServer::_onForwardMessageMulti },
        { QStringLiteral("delete_message"), &ChatIpcServer::_onDeleteMessage },
        { QStringLiteral("mark_read"), &ChatIpcServer::_onMarkRead },
        { QStringLiteral("kick_user"), &ChatIpcServer::_onKickUser },
        { QStringLiteral("transfer_host"), &ChatIpcServer::_onTransferHost },
        { QStringLiteral("assign_sub_admin"), &ChatIpcServer::_onAssignSubAdmin },
        { QStringLiteral("remove_sub_admin"), &ChatIpcServer::_onRemoveSubAdmin },
        { QStringLiteral("unban_user"), &ChatIpcServer::_onUnbanUser },
        { QStringLiteral("clear_room"), &ChatIpcServer::_onClearRoom },
        { QStringLiteral("update_room_settings"), &ChatIpcServer::_onUpdateRoomSettings },
        { QStringLiteral("get_room_mute"), &ChatIpcServer::_onGetRoomMute },
        { QStringLiteral("toggle_room_mute"), &ChatIpcServer::_onToggleRoomMute },
        { QStringLiteral("toggle_room_popup"), &ChatIpcServer::_onToggleRoomPopup },
        { QStringLiteral("request_members"), &ChatIpcServer::_onRequestMembers },
        { QStringLiteral("request_room_meta"), &ChatIpcServer::_onRequestRoomMeta },
        { QStringLiteral("get_room_host_info"), &ChatIpcServer::_onGetRoomHostInfo },
        { QStringLiteral("request_rooms"), &ChatIpcServer::_onRequestRooms },
        { QStringLiteral("request_friends"), &ChatIpcServer::_onRequestFriends },
        { QStringLiteral("request_preset_receivers"), &ChatIpcServer::_onRequestPresetReceivers },
        { QStringLiteral("recall_note"), &ChatIpcServer::_onRecallNote },
        { QStringLiteral("theme_change"), &ChatIpcServer::_onThemeChange },
        { QStringLiteral("open_friend_selector"), &ChatIpcServer::_onOpenFriendSelector },
        { QStringLiteral("send_note"), &ChatIpcServer::_onSendNote },
        { QStringLiteral("open_note_detail"), &ChatIpcServer::_onOpenNoteDetail },
    };
    return table;
}

// Takes the socket and text by value, because the coroutine can outlive the call that started it.
QCoro::Task<void> ChatIpcServer::_dispatch(Connection socket, QString text)
{
    QVariantMap frame;
    try {
        frame = decodeFrame(text);
    } catch (const std::exception &error) {
        // No frame exists yet, so a null pointer is passed; the record then holds null for type
        // and room, and no reply is sent.
        _reportFrameFailure(socket, nullptr, errorKind(error));
        co_return;
    }
    const QString type = textOf(frame, QStringLiteral("type"));
    // For an unknown key value() gives a null member pointer, which the next test catches.
    const Handler handler = _handlers().value(type);
    if (!handler)
        co_return; // empty or unknown type: no reply, nothing recorded
    qDebug() << "hub: frame" << type;
    // Keep the hub alive for the handler's whole run; a handler may outlive its connection.
    QPointer<ChatIpcServer> self(this);
    QString failure;
    try {
        // Awaited inside the try, so an exception thrown after the handler has been suspended is
        // caught here as well as one thrown at once.
        co_await (this->*handler)(socket, frame);
    } catch (const std::exception &error) {
        failure = errorKind(error);
        qDebug() << "hub: frame" << type << "failed:" << error.what();
    } catch (...) {
        failure = QStringLiteral("Unknown");
    }
    // The QPointer becomes null when the hub is destroyed, so a failure that surfaces after that
    // does not call a method on a dead object.
    if (!failure.isEmpty() && self)
        _reportFrameFailure(socket, &frame, failure);
}

// Records each failure, but replies to one kind only: a "send" frame with a requestId, whose
// sender can match the answer to its request. For example, a failed send with requestId "7" for
// room "r1" is answered by send_failed with "7" and "r1", while a failed kick_user is just
// recorded.
void ChatIpcServer::_reportFrameFailure(QWebSocket *socket, const QVariantMap *frame,
                                        const QString &errorType)
{
    // Kept as QVariant so that the record shows the value as it arrived, even when it is not a
    // string.
    const QVariant type = frame ? frame->value(QStringLiteral("type")) : QVariant();
    const QVariant room = frame ? frame->value(QStringLiteral("roomId")) : QVariant();
    _record(QStringLiteral("ipc_request_failed"),
            { { QStringLiteral("type"), type.isValid() ? type : QVariant::fromValue(nullptr) },
              { QStringLiteral("room"), room.isValid() ? room : QVariant::fromValue(nullptr) },
              { QStringLiteral("errorType"), errorType } });
    if (!frame || textOf(type) != QLatin1String("send") || !isPresent(*frame, QStringLiteral("requestId")))
        return;
    // _sendTo throws on a closed connection, and an exception from here would leave _dispatch,
    // which calls this method outside its try block.
    try {
        _sendTo(socket,
                QVariantMap {
                    { QStringLiteral("type"), QStringLiteral("send_failed") },
                    { QStringLiteral("requestId"), frame->value(QStringLiteral("requestId")) },
                    { QStringLiteral("roomId"), room.isValid() ? room : QVariant::fromValue(nullptr) } });
    } catch (const std::exception &) {
        // The window is gone; nobody waits for this reply any more.
    }
}

// With nobody signed in the answer is false, even for an empty uid, which would otherwise compare
// equal.
bool ChatIpcServer::_signedInAs(const QString &uid) const
{
    const QString signedIn = _services.mainWindow->signedInUid();
    return !signedIn.isEmpty() && uid == signedIn;
}

// Returns either the connection's own uid or an empty string, never another uid from the frame.
// For a connection of "u1", a key value of "u1" gives "u1" and "u2" gives empty; an absent key
// gives "u1" if keyOptional is true and empty if not.
QString ChatIpcServer::_actingUser(QWebSocket *socket, const QVariantMap &frame, const QString &key,
                                   bool keyOptional) const
{
    const QString own = _socketUid.value(socket);
    // A connection without a known uid can act for nobody, whatever its frame says.
    if (own.isEmpty())
        return {};
    if (!isPresent(frame, key))
        return keyOptional ? own : QString();
    return textOf(frame, key) == own ? own : QString();
}

// The empty test matters when a room document names no host: an unknown connection would otherwise
// match the empty hostUid.
bool ChatIpcServer::_isRoomHost(const QVariantMap &roomDoc, QWebSocket *socket) const
{
    const QString user = _socketUid.value(socket);
    return !user.isEmpty() && textOf(roomDoc, QStringLiteral("hostUid")) == user;
}

// Reads the room document anew rather than the _roomMeta cache, so a host change takes effect on
// the next request. A missing room gives false; a failed read throws to the caller.
QCoro::Task<bool> ChatIpcServer::_checkHost(Connection socket, QString roomId)
{
    const auto doc = co_await _services.rooms->groupRoom(roomId);
    // The socket is tested after the wait, because the connection may have closed during the read.
    co_return doc &&socket &&_isRoomHost(*doc, socket);
}

} // namespace quillmere::app
