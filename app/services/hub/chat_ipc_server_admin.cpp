// Room administration by the host, and each user's own room switches.
#include "app/services/hub/chat_ipc_server.h"

#include <QDebug>
#include <QWebSocket>

namespace quillmere::app {

using namespace hub;

namespace {
// Carries out the room changes a host may ask for and the switches users set for themselves, each
// as a coroutine that takes a connection and a decoded frame. The host operations first pass
// _checkHost, then call the room service, then re-read the room document and send its meta to the
// open windows. The short form of that meta goes through _storeAndSendMeta, the full form through
// _refreshAndBroadcastRoomMeta; both replace the _roomMeta entry. The personal operations compare
// the uid in the frame with the one known for the connection. Since a connection can vanish during
// a wait, direct replies are sent after testing the socket again.
const QString kType = QStringLiteral("type");
const QString kRoomId = QStringLiteral("roomId");
const QString kTarget = QStringLiteral("targetUid");

// The meta forms the room windows receive after each kind of change, as key lists of the summary form.
const QStringList kAssignKeys { QStringLiteral("hostUid"),       QStringLiteral("hostNickname"),
                                QStringLiteral("hostAvatarUrl"), QStringLiteral("subAdmins"),
                                QStringLiteral("roomNo"),        QStringLiteral("name"),
                                QStringLiteral("roomImageUrl"),  QStringLiteral("maxMembers"),
                                QStringLiteral("isSecret") };
// Holds the same keys as the other two lists except roomImageUrl, so the meta cached and sent
// after a transfer has no such key.
const QStringList kTransferKeys { QStringLiteral("hostUid"),       QStringLiteral("hostNickname"),
                                  QStringLiteral("hostAvatarUrl"), QStringLiteral("subAdmins"),
                                  QStringLiteral("name"),          QStringLiteral("maxMembers"),
                                  QStringLiteral("isSecret"),      QStringLiteral("roomNo") };
const QStringList kSettingsKeys { QStringLiteral("hostUid"),       QStringLiteral("hostNickname"),
                                  QStringLiteral("hostAvatarUrl"), QStringLiteral("roomImageUrl"),
                                  QStringLiteral("subAdmins"),     QStringLiteral("name"),
                                  QStringLiteral("roomNo"),        QStringLiteral("maxMembers"),
                                  QStringLiteral("isSecret") };
} // namespace

// Reads the room again after a change, so the windows get what is stored and not what the request
// asked for. The parameters are taken by value because the coroutine suspends at once and a
// reference to a caller's temporary could dangle.
QCoro::Task<void> ChatIpcServer::_storeAndSendMeta(QString roomId, QStringList keys)
{
    // A missing room document becomes an empty map, and _summaryMeta then fills in defaults such
    // as roomNo 0 instead of failing here.
    const QVariantMap doc = (co_await _services.rooms->groupRoom(roomId)).value_or(QVariantMap {});
    const QVariantMap summary = _summaryMeta(doc);
    QVariantMap meta;
    for (const QString &key : keys)
        meta.insert(key, summary.value(key));
    // Replaces the whole cached entry: keys that a full meta had put there, such as bannedUsers,
    // are gone until the next full refresh.
    _roomMeta.insert(roomId, meta);
    _sendMetaToRoom(roomId, meta);
}

// Works in a fixed order: mark and notify the target's windows, run the kick, then drop the target
// from the member list and send members and meta. Each later step relies on the earlier ones
// having gone through.
QCoro::Task<void> ChatIpcServer::_onKickUser(Connection socket, QVariantMap frame)
{
    const QString room = textOf(frame, kRoomId);
    const QString target = textOf(frame, kTarget);
    // The frame must name its sender under "by": with keyOptional false a missing key is refused
    // just like a foreign uid.
    if (room.isEmpty() || target.isEmpty()
        || _actingUser(socket, frame, QStringLiteral("by"), false).isEmpty())
        co_return;
    if (!co_await _checkHost(socket, room))
        co_return;
    // With no open connection in the room the request ends here, before the kick itself is called.
    if (_roomSockets.value(room).isEmpty())
        co_return;
    // Encoded once, since every window of the target gets the same text.
    const QString closeText = encodeFrame(
        QVariantMap { { kType, QStringLiteral("force_close") }, { kRoomId, room }, { kTarget, target } });
    // One user can have several connections in a room, so the loop does not stop at the first
    // match. It runs over a copy of the list, which stays valid if the stored list changes
    // meanwhile.
    for (QWebSocket *member : _roomSockets.value(room)) {
        if (_socketUid.value(member) != target)
            continue;
        // Marked before the send, so the mark stands even when the send throws because the
        // connection has closed.
        _kickedSockets.insert(member);
        try {
            _sendText(member, closeText);
        } catch (const std::exception &error) {
            qDebug() << "hub: force_close not delivered:" << error.what();
        }
    }
    // A failed kick is caught here and ends the handler, so _roomMembers keeps the target and no
    // new member list goes out. The force_close frames have been sent by then.
    try {
        co_await _services.rooms->kick(room, target);
    } catch (const std::exception &error) {
        qDebug() << "hub: kick transaction failed room=" << room << error.what();
        co_return;
    }
    // Checked first because operator[] would create an empty entry for a room that has no member
    // list.
    if (_roomMembers.contains(room))
        _roomMembers[room].removeAll(target);
    // Must follow the removal above: the member frame is built from _roomMembers and would
    // otherwise still show the target.
    co_await _broadcastMembersAsync(room);
    co_await _refreshAndBroadcastRoomMeta(room);
}

// Has no try block: a failure in the transfer or in the meta read travels up to _dispatch, which
// records it. The requesting window gets no direct reply, just the room_meta frame that goes to
// the whole room.
QCoro::Task<void> ChatIpcServer::_onTransferHost(Connection socket, QVariantMap frame)
{
    const QString room = textOf(frame, kRoomId);
    const QString target = textOf(frame, kTarget);
    // The empty checks stand before the co_await, so an incomplete frame costs no read of the room
    // document.
    if (room.isEmpty() || target.isEmpty() || !co_await _checkHost(socket, room))
        co_return;
    co_await _services.rooms->transferHost(room, target);
    co_await _storeAndSendMeta(room, kTransferKeys);
}

// Same course as _onTransferHost, but with the key list that includes roomImageUrl.
QCoro::Task<void> ChatIpcServer::_onAssignSubAdmin(Connection socket, QVariantMap frame)
{
    const QString room = textOf(frame, kRoomId);
    const QString target = textOf(frame, kTarget);
    if (room.isEmpty() || target.isEmpty() || !co_await _checkHost(socket, room))
        co_return;
    co_await _services.rooms->assignSubAdmin(room, target);
    co_await _storeAndSendMeta(room, kAssignKeys);
}

// Shared body of _onRemoveSubAdmin and _onUnbanUser. Unlike the transfer it answers the requesting
// window in both outcomes, and so keeps service failures away from _dispatch. A request refused by
// the checks below gets no answer.
QCoro::Task<void> ChatIpcServer::_memberManage(Connection socket, QVariantMap frame, QString action)
{
    const QString room = textOf(frame, kRoomId);
    const QString target = textOf(frame, kTarget);
    if (room.isEmpty() || target.isEmpty() || !co_await _checkHost(socket, room))
        co_return;
    // Every action other than "unban_user" takes the removeSubAdmin branch, so a third action
    // would need its own case here and its own error text below.
    const bool unban = action == QLatin1String("unban_user");
    QVariantMap reply;
    try {
        if (unban)
            co_await _services.rooms->unban(room, target);
        else
            co_await _services.rooms->removeSubAdmin(room, target);
        // Inside the try on purpose of order: if the change succeeds but this reload throws, the
        // window is told member_manage_error although the change has been made.
        co_await _refreshAndBroadcastRoomMeta(room);
        reply = QVariantMap { { kType, QStringLiteral("member_manage_updated") },
                              { kRoomId, room },
                              { QStringLiteral("action"), action },
                              { kTarget, target } };
    } catch (const std::exception &error) {
        qDebug() << "hub:" << action << "failed room=" << room << error.what();
        reply = QVariantMap { { kType, QStringLiteral("member_manage_error") },
                              { kRoomId, room },
                              { QStringLiteral("message"),
                                unban ? QStringLiteral("강퇴 해제에 실패했습니다.")
                                      : QStringLiteral("부방장 해제에 실패했습니다.") } };
    }
    // The socket was valid in _checkHost, but several waits have passed since then.
    if (socket)
        _sendTo(socket, reply);
}

QCoro::Task<void> ChatIpcServer::_onRemoveSubAdmin(Connection socket, QVariantMap frame)
{
    co_await _memberManage(socket, frame, QStringLiteral("remove_sub_admin"));
}

QCoro::Task<void> ChatIpcServer::_onUnbanUser(Connection socket, QVariantMap frame)
{
    co_await _memberManage(socket, frame, QStringLiteral("unban_user"));
}

// Asks the message service to clear a room on behalf of one user and reports done or error to the
// asking window alone; the other windows are not notified from here.
QCoro::Task<void> ChatIpcServer::_onClearRoom(Connection socket, QVariantMap frame)
{
    // The bound room steps in just when the key is absent. A frame that carries roomId with an
    // empty value does not fall back and is dropped below.
    const QString room = frame.contains(kRoomId) ? textOf(frame, kRoomId) : _bindingOf(socket).room;
    // Here keyOptional is true: without "byUid" the connection's own uid is used, while a "byUid"
    // that names somebody else gives an empty string.
    const QString user = _actingUser(socket, frame, QStringLiteral("byUid"), true);
    if (room.isEmpty() || user.isEmpty())
        co_return;
    QVariantMap reply;
    try {
        co_await _services.messages->clearRoom(room, user);
        reply = QVariantMap { { kType, QStringLiteral("clear_room_done") }, { kRoomId, room } };
    } catch (const std::exception &error) {
        reply = QVariantMap { { kType, QStringLiteral("clear_room_error") },
                              { kRoomId, room },
                              { QStringLiteral("error"), QString::fromUtf8(error.what()) } };
    }
    if (socket)
        _sendTo(socket, reply);
}

// Builds one settings map from the payload, writes it, then sends the reloaded meta to the room
// and a confirmation to the sender. A failed write is logged without a reply to the window.
QCoro::Task<void> ChatIpcServer::_onUpdateRoomSettings(Connection socket, QVariantMap frame)
{
    // Checked by type because toMap() on any other value would quietly give an empty map.
    if (frame.value(QStringLiteral("payload")).typeId() != QMetaType::QVariantMap)
        co_return;
    const QVariantMap payload = frame.value(QStringLiteral("payload")).toMap();
    // The room id comes from the payload, not from the outer frame as in the other handlers.
    const QString room = textOf(payload, kRoomId);
    if (room.isEmpty() || !co_await _checkHost(socket, room))
        co_return;
    const bool secret = flagOf(payload, QStringLiteral("isSecret"));
    // Whole JSON numbers arrive as integers; a real number such as 10.0 does not count as one.
    int maxMembers = 100;
    const QVariant givenMax = payload.value(QStringLiteral("maxMembers"));
    // An integer is used as given, the text "50" gives 50, and "abc" or an absent value leaves the
    // default of 100.
    if (givenMax.typeId() == QMetaType::Int || givenMax.typeId() == QMetaType::LongLong) {
        maxMembers = givenMax.toInt();
    } else if (givenMax.typeId() == QMetaType::QString) {
        bool ok = false;
        const int parsed = givenMax.toString().toInt(&ok);
        if (ok)
            maxMembers = parsed;
    }
    const QString password = textOf(payload, QStringLiteral("password"));
    QVariantMap settings { { QStringLiteral("maxMembers"), maxMembers },
                           { QStringLiteral("isSecret"), secret } };
    const QString name = textOf(payload, QStringLiteral("name")).trimmed();
    // A blank name is left out of the map, so "   " does not put an empty name into the settings.
    if (!name.isEmpty())
        settings.insert(QStringLiteral("name"), name);
    // A null password asks for the stored one to be deleted.
    settings.insert(QStringLiteral("password"),
                    secret && !password.isEmpty() ? QVariant(password) : QVariant());
    try {
        co_await _services.rooms->updateSettings(room, settings);
        // Runs before the confirmation, so the sender's room_meta frame is written ahead of
        // room_settings_updated.
        co_await _storeAndSendMeta(room, kSettingsKeys);
        if (socket)
            _sendTo(socket,
                    QVariantMap { { kType, QStringLiteral("room_settings_updated") }, { kRoomId, room } });
    } catch (const std::exception &error) {
        // Never the password: only the room and the error.
        qDebug() << "hub: room settings update failed room=" << room << error.what();
    }
}

// Answers every request, even one with an empty room or a foreign uid; such a request gets mute
// false and no popupMuted key.
QCoro::Task<void> ChatIpcServer::_onGetRoomMute(Connection socket, QVariantMap frame)
{
    const QString room = textOf(frame, kRoomId);
    const QString uid = _actingUser(socket, frame, QStringLiteral("uid"), false);
    QVariantMap reply { { kType, QStringLiteral("room_mute_result") },
                        { kRoomId, room },
                        { QStringLiteral("mute"), false } };
    if (!room.isEmpty() && !uid.isEmpty()) {
        try {
            const QVariantMap doc
                = (co_await _services.rooms->roomSettings(uid, room)).value_or(QVariantMap {});
            reply.insert(QStringLiteral("mute"), flagOf(doc, QStringLiteral("mute")));
            // Added after a successful read only, so a window can tell an unknown popup state from
            // a known one by the missing key.
            reply.insert(QStringLiteral("popupMuted"), flagOf(doc, QStringLiteral("popupMuted")));
        } catch (const std::exception &error) {
            qDebug() << "hub: room settings read failed room=" << room << error.what();
        }
    }
    if (socket)
        _sendTo(socket, reply);
}

// Flips the stored flag by reading it and writing the opposite. The reply goes out even when the
// room or uid was refused, with mute left at false.
QCoro::Task<void> ChatIpcServer::_onToggleRoomMute(Connection socket, QVariantMap frame)
{
    const QString room = textOf(frame, kRoomId);
    const QString uid = _actingUser(socket, frame, QStringLiteral("uid"), false);
    bool mute = false;
    if (!room.isEmpty() && !uid.isEmpty()) {
        try {
            const QVariantMap doc
                = (co_await _services.rooms->roomSettings(uid, room)).value_or(QVariantMap {});
            const bool next = !flagOf(doc, QStringLiteral("mute"));
            co_await _services.rooms->writeRoomSetting(uid, room, QStringLiteral("mute"), next);
            // Assigned after the write has returned, so a new true value is not reported before it
            // is stored.
            mute = next;
        } catch (const std::exception &error) {
            qDebug() << "hub: room mute toggle failed room=" << room << error.what();
        }
    }
    if (socket)
        _sendTo(socket,
                QVariantMap { { kType, QStringLiteral("room_mute_updated") },
                              { kRoomId, room },
                              { QStringLiteral("mute"), mute } });
}

// Stricter than the mute toggle: uid and room must both equal what the connection is bound to, so
// a window can change the popup switch of its own room alone.
QCoro::Task<void> ChatIpcServer::_onToggleRoomPopup(Connection socket, QVariantMap frame)
{
    const QString room = textOf(frame, kRoomId);
    const QString uid = textOf(frame, QStringLiteral("uid"));
    const Binding bound = _bindingOf(socket);
    // A mismatch ends without a reply, unlike _onToggleRoomMute.
    if (uid.isEmpty() || uid != bound.uid || room != bound.room)
        co_return;
    QVariantMap reply { { kType, QStringLiteral("room_popup_updated") }, { kRoomId, room } };
    try {
        const QVariantMap doc = (co_await _services.rooms->roomSettings(uid, room)).value_or(QVariantMap {});
        const bool next = !flagOf(doc, QStringLiteral("popupMuted"));
        co_await _services.rooms->writeRoomSetting(uid, room, QStringLiteral("popupMuted"), next);
        reply.insert(QStringLiteral("popupMuted"), next);
    } catch (const std::exception &error) {
        qDebug() << "hub: Room popup setting save failed:" << error.what();
        // On failure the reply carries error and no popupMuted, so no state is claimed that was
        // not saved.
        reply.insert(QStringLiteral("error"), true);
    }
    if (socket)
        _sendTo(socket, reply);
}

} // namespace quillmere::app
