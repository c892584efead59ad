// Room administration by the host, and each user's own room switches.
#include "app/services/hub/hub_fanout.h"
#include "app/services/hub/hub_handlers.h"
#include "app/services/hub/hub_keys.h"

#include <QDebug>
#include <QTimer>
#include <QWebSocket>

namespace quillmere::app::hub {

namespace {
// The meta forms the room windows receive after each kind of change, as key lists of the summary form.
const QStringList kAssignKeys { keys::hostUid,      keys::hostNickname, keys::hostAvatarUrl,
                                keys::subAdmins,    keys::roomNo,       keys::name,
                                keys::roomImageUrl, keys::maxMembers,   keys::isSecret };
const QStringList kTransferKeys { keys::hostUid, keys::hostNickname, keys::hostAvatarUrl, keys::subAdmins,
                                  keys::name,    keys::maxMembers,   keys::isSecret,      keys::roomNo };
// Holds the same nine keys as kAssignKeys in another order. hasPassword is in none of the three
// lists, so it is not among the keys storeAndSendMeta() asks for.
const QStringList kSettingsKeys { keys::hostUid,      keys::hostNickname, keys::hostAvatarUrl,
                                  keys::roomImageUrl, keys::subAdmins,    keys::name,
                                  keys::roomNo,       keys::maxMembers,   keys::isSecret };
} // namespace

AdminHandlers::AdminHandlers(HubContext &context)
    : m_ctx(context)
{
}

// Gives a kicked window kickCloseDelayMs to act on its force_close, then closes its socket from
// the hub's side. The peer is looked up by id when the timer fires, since it may be gone by then,
// and a socket that is already unconnected is left alone.
void AdminHandlers::closeKickedLater(PeerId id)
{
    // The lambda holds the context pointer and not this handler. With the owner as the timer's
    // context object, the call is dropped if the owner is destroyed first.
    HubContext *ctx = &m_ctx;
    QTimer::singleShot(m_ctx.timings.kickCloseDelayMs, m_ctx.owner, [ctx, id] {
        const Peer *peer = ctx->registry.peer(id);
        if (peer && peer->socket && peer->socket->state() != QAbstractSocket::UnconnectedState)
            peer->socket->close();
    });
}

// Reads the room document anew and answers whether the peer is its host. False also stands for a
// room without a document and for a hub that went away during the read, so a caller still has to
// test its own alive flag before it touches m_ctx.
QCoro::Task<bool> AdminHandlers::checkHost(PeerId id, QString roomId)
{
    const HubAlive alive = m_ctx.alive();
    const std::optional<QVariantMap> doc = co_await m_ctx.services.rooms->groupRoom(roomId);
    if (!alive || !doc)
        co_return false;
    co_return HubContext::isRoomHost(*doc, m_ctx.registry.peer(id));
}

// Publishes what the cloud holds after a change: the document is read again instead of being
// patched from the request, cut down to metaKeys, kept as the room's meta and sent to its windows.
// Call it once the write has finished, or the old values go out.
QCoro::Task<void> AdminHandlers::storeAndSendMeta(QString roomId, QStringList metaKeys)
{
    const HubAlive alive = m_ctx.alive();
    const std::optional<QVariantMap> doc = co_await m_ctx.services.rooms->groupRoom(roomId);
    if (!alive)
        co_return;
    // A missing document is treated as an empty map, so the room still gets a meta and a
    // broadcast.
    const data::RoomMeta meta = data::RoomMeta::summaryOf(doc.value_or(QVariantMap {})).only(metaKeys);
    m_ctx.registry.ensureRoom(roomId).meta = meta;
    m_ctx.fanout->sendMetaToRoom(roomId, meta);
}

// Works in two stages. The target's windows are told and taken out of the room first, so they stop
// receiving before the slower cloud transaction runs; then the members and the meta are broadcast
// to those who remain. If the transaction throws, the handler ends before either broadcast.
QCoro::Task<void> AdminHandlers::onKickUser(PeerId id, QVariantMap frame)
{
    const QString room = textOf(frame, keys::roomId);
    const QString target = textOf(frame, keys::targetUid);
    const QString sender = m_ctx.actingUser(m_ctx.registry.peer(id), frame, keys::by, false);
    // The host cannot kick itself (it would ban itself from its own room).
    if (room.isEmpty() || target.isEmpty() || sender.isEmpty() || target == sender)
        co_return;
    const HubAlive alive = m_ctx.alive();
    const bool host = co_await checkHost(id, room);
    // A kick goes on only for a room with peers in this hub's registry; for another room nothing
    // is written to the cloud.
    if (!alive || !host || !m_ctx.registry.hasPeers(room))
        co_return;
    const QString closeText = encodeFrame(QVariantMap {
        { keys::type, frames::forceClose }, { keys::roomId, room }, { keys::targetUid, target } });
    // One user can have several windows of the room open, so the loop goes on after a match and
    // treats each of them the same way.
    for (Peer *member : m_ctx.registry.peersIn(room)) {
        if (member->uid != target)
            continue;
        member->kicked = true;
        // A send that throws for one window must not keep it in the room, nor stop the loop before
        // the user's other windows are taken out.
        try {
            m_ctx.fanout->sendText(member->id, closeText);
        } catch (const std::exception &error) {
            qCDebug(lcHub) << "hub: force_close not delivered:" << error.what();
        }
        // Out of the room's lists at once, so nothing of the room reaches it after its force_close; a
        // window that does not close itself is closed by the hub a little later.
        m_ctx.registry.leave(*member, room);
        closeKickedLater(member->id);
    }
    try {
        co_await m_ctx.services.rooms->kick(room, target);
    } catch (const std::exception &error) {
        qCDebug(lcHub) << "hub: kick transaction failed room=" << room << error.what();
        co_return;
    }
    if (!alive)
        co_return;
    // Looked up only now, because the room can leave the registry while the transaction runs. The
    // target has to be off this list before the members are broadcast; removeAll() also covers a
    // uid that is listed twice.
    if (Room *kickedFrom = m_ctx.registry.room(room))
        kickedFrom->members.removeAll(target);
    co_await m_ctx.fanout->broadcastMembersAsync(room);
    if (!alive)
        co_return;
    co_await m_ctx.fanout->refreshAndBroadcastRoomMeta(room);
}

// Reads the document itself instead of calling checkHost(), because the same copy then serves for
// the check of the target. With a host, one ordinary member and one banned member, only the
// ordinary member can be given the room. A refused request gets no reply.
QCoro::Task<void> AdminHandlers::onTransferHost(PeerId id, QVariantMap frame)
{
    const QString room = textOf(frame, keys::roomId);
    const QString target = textOf(frame, keys::targetUid);
    if (room.isEmpty() || target.isEmpty())
        co_return;
    const HubAlive alive = m_ctx.alive();
    const std::optional<QVariantMap> doc = co_await m_ctx.services.rooms->groupRoom(room);
    const Peer *peer = m_ctx.registry.peer(id);
    if (!alive || !doc || !HubContext::isRoomHost(*doc, peer))
        co_return;
    // The room goes to one of its members who is not banned, and not back to its host.
    if (target == peer->uid || !textListOf(doc->value(keys::members)).contains(target)
        || textListOf(doc->value(keys::bannedUsers)).contains(target))
        co_return;
    co_await m_ctx.services.rooms->transferHost(room, target);
    if (!alive)
        co_return;
    co_await storeAndSendMeta(room, kTransferKeys);
}

// Open to the host alone; an empty field or a failed check ends it without a reply. There is no
// answer frame after the write either: the asking window learns of the change from the meta that
// goes to the room.
QCoro::Task<void> AdminHandlers::onAssignSubAdmin(PeerId id, QVariantMap frame)
{
    const QString room = textOf(frame, keys::roomId);
    const QString target = textOf(frame, keys::targetUid);
    if (room.isEmpty() || target.isEmpty())
        co_return;
    const HubAlive alive = m_ctx.alive();
    const bool host = co_await checkHost(id, room);
    if (!alive || !host)
        co_return;
    co_await m_ctx.services.rooms->assignSubAdmin(room, target);
    if (!alive)
        co_return;
    co_await storeAndSendMeta(room, kAssignKeys);
}

// Shared body of onRemoveSubAdmin() and onUnbanUser(): host check, one cloud call, refresh of the
// room's meta, then one reply to the asking window. A caller who is not the host hears nothing,
// while a failure after the check is answered with memberManageError.
QCoro::Task<void> AdminHandlers::memberManage(PeerId id, QVariantMap frame, QString action)
{
    const QString room = textOf(frame, keys::roomId);
    const QString target = textOf(frame, keys::targetUid);
    if (room.isEmpty() || target.isEmpty())
        co_return;
    const HubAlive alive = m_ctx.alive();
    const bool host = co_await checkHost(id, room);
    if (!alive || !host)
        co_return;
    // Every action other than unbanUser takes the sub-admin path, so a further action needs its
    // own branch here and its own error text below.
    const bool unban = action == frames::unbanUser;
    QVariantMap reply;
    try {
        if (unban)
            co_await m_ctx.services.rooms->unban(room, target);
        else
            co_await m_ctx.services.rooms->removeSubAdmin(room, target);
        if (!alive)
            co_return;
        // The success reply is built only after this returns, so an exception from the broadcast
        // leads to the error reply just as one from the cloud call does.
        co_await m_ctx.fanout->refreshAndBroadcastRoomMeta(room);
        reply = QVariantMap { { keys::type, frames::memberManageUpdated },
                              { keys::roomId, room },
                              { keys::action, action },
                              { keys::targetUid, target } };
    } catch (const std::exception &error) {
        qCDebug(lcHub) << "hub:" << action << "failed room=" << room << error.what();
        reply = QVariantMap { { keys::type, frames::memberManageError },
                              { keys::roomId, room },
                              { keys::message,
                                unban ? QStringLiteral("강퇴 해제에 실패했습니다.")
                                      : QStringLiteral("부방장 해제에 실패했습니다.") } };
    }
    // The window may have closed during the awaits, so the peer is looked up again. The order
    // matters: alive comes first because m_ctx must not be touched once the hub is gone.
    if (alive && m_ctx.registry.peer(id))
        m_ctx.fanout->sendTo(id, reply);
}

QCoro::Task<void> AdminHandlers::onRemoveSubAdmin(PeerId id, QVariantMap frame)
{
    co_await memberManage(id, frame, frames::removeSubAdmin);
}

QCoro::Task<void> AdminHandlers::onUnbanUser(PeerId id, QVariantMap frame)
{
    co_await memberManage(id, frame, frames::unbanUser);
}

// Hands the room and the acting user to the message service and tells only the asking window how
// it ended. On failure the reply carries the exception's own text, unlike memberManage(), which
// sends a fixed sentence.
QCoro::Task<void> AdminHandlers::onClearRoom(PeerId id, QVariantMap frame)
{
    const Peer *peer = m_ctx.registry.peer(id);
    // A roomId in the frame wins even when it is empty, and an empty one then ends the handler.
    // The peer's current room is used only when the key is absent.
    const QString room
        = frame.contains(keys::roomId) ? textOf(frame, keys::roomId) : (peer ? peer->room : QString());
    const QString user = m_ctx.actingUser(peer, frame, keys::byUid, true);
    if (room.isEmpty() || user.isEmpty())
        co_return;
    const HubAlive alive = m_ctx.alive();
    QVariantMap reply;
    try {
        co_await m_ctx.services.messages->clearRoom(room, user);
        reply = QVariantMap { { keys::type, frames::clearRoomDone }, { keys::roomId, room } };
    } catch (const std::exception &error) {
        reply = QVariantMap { { keys::type, frames::clearRoomError },
                              { keys::roomId, room },
                              { keys::error, QString::fromUtf8(error.what()) } };
    }
    if (alive && m_ctx.registry.peer(id))
        m_ctx.fanout->sendTo(id, reply);
}

// Turns the host's settings form into up to two writes, the password through its own function and
// the rest through updateSettings(), then publishes the stored result. A name that is blank after
// trimming is left out of the settings, so it does not overwrite the stored one.
QCoro::Task<void> AdminHandlers::onUpdateRoomSettings(PeerId id, QVariantMap frame)
{
    // The room id is read from inside the payload, not from the frame, so without a nested map
    // there is nothing to work on.
    if (frame.value(keys::payload).typeId() != QMetaType::QVariantMap)
        co_return;
    const QVariantMap payload = frame.value(keys::payload).toMap();
    const QString room = textOf(payload, keys::roomId);
    if (room.isEmpty())
        co_return;
    const HubAlive alive = m_ctx.alive();
    const std::optional<QVariantMap> doc = co_await m_ctx.services.rooms->groupRoom(room);
    if (!alive || !doc || !HubContext::isRoomHost(*doc, m_ctx.registry.peer(id)))
        co_return;
    const bool secret = flagOf(payload, keys::isSecret);
    // Whole JSON numbers arrive as integers; a real number such as 10.5 does not count as one
    // (the frame's decoder reads 10.0 as the whole number 10).
    int maxMembers = 100;
    // The number 30 and the text "30" both give 30. The text "30 people" or a missing value keeps
    // the 100 from above. A 0 or "-5" is accepted here, then left out of the settings by the check
    // below.
    const QVariant givenMax = payload.value(keys::maxMembers);
    if (givenMax.typeId() == QMetaType::Int || givenMax.typeId() == QMetaType::LongLong) {
        maxMembers = givenMax.toInt();
    } else if (givenMax.typeId() == QMetaType::QString) {
        bool ok = false;
        const int parsed = givenMax.toString().toInt(&ok);
        if (ok)
            maxMembers = parsed;
    }
    // A limit below 1 would lock everyone out: the stored limit stays.
    QVariantMap settings { { keys::isSecret, secret } };
    if (maxMembers >= 1)
        settings.insert(keys::maxMembers, maxMembers);
    const QString name = textOf(payload, keys::name).trimmed();
    if (!name.isEmpty())
        settings.insert(keys::name, name);
    // The password goes to the cloud's password function, never into the room document. The form leaves
    // the field empty to keep the password the room has; a room that is no longer secret loses it.
    const QString password = textOf(payload, keys::password);
    // Unset means that no password call is made. For a secret room the text is stored as typed,
    // outer spaces included; trimming only decides whether the field counts as blank. A room that
    // is not secret needs the clearing call only if its document says it has a password.
    std::optional<QString> newPassword;
    if (secret && !password.trimmed().isEmpty())
        newPassword = password;
    else if (!secret && flagOf(*doc, keys::hasPassword))
        newPassword = QString();
    // The password goes first. If setPassword() throws, updateSettings() is skipped, so a room is
    // not marked secret while its new password failed to be stored. The confirmation is sent only
    // after all steps are through.
    try {
        if (newPassword)
            co_await m_ctx.services.rooms->setPassword(room, *newPassword);
        if (!alive)
            co_return;
        co_await m_ctx.services.rooms->updateSettings(room, settings);
        if (!alive)
            co_return;
        co_await storeAndSendMeta(room, kSettingsKeys);
        if (alive && m_ctx.registry.peer(id))
            m_ctx.fanout->sendTo(
                id, QVariantMap { { keys::type, frames::roomSettingsUpdated }, { keys::roomId, room } });
    } catch (const std::exception &error) {
        // Never the password: only the room and the error.
        qCDebug(lcHub) << "hub: room settings update failed room=" << room << error.what();
    }
}

// Answers with the user's own switches for the room. The reply starts as not muted and stays so
// when the room or user is empty or the read throws. popupMuted is added only after a read; a user
// without stored settings gets false for both.
QCoro::Task<void> AdminHandlers::onGetRoomMute(PeerId id, QVariantMap frame)
{
    const QString room = textOf(frame, keys::roomId);
    const QString uid = m_ctx.actingUser(m_ctx.registry.peer(id), frame, keys::uid, false);
    QVariantMap reply { { keys::type, frames::roomMuteResult },
                        { keys::roomId, room },
                        { keys::mute, false } };
    const HubAlive alive = m_ctx.alive();
    if (!room.isEmpty() && !uid.isEmpty()) {
        try {
            const QVariantMap doc
                = (co_await m_ctx.services.rooms->roomSettings(uid, room)).value_or(QVariantMap {});
            reply.insert(keys::mute, flagOf(doc, keys::mute));
            reply.insert(keys::popupMuted, flagOf(doc, keys::popupMuted));
        } catch (const std::exception &error) {
            qCDebug(lcHub) << "hub: room settings read failed room=" << room << error.what();
        }
    }
    if (alive && m_ctx.registry.peer(id))
        m_ctx.fanout->sendTo(id, reply);
}

// Reads the stored switch, inverts it and writes it back, so the window sends no wanted state and
// takes the result from the reply. Without stored settings mute reads as false, and the first
// toggle therefore writes true.
QCoro::Task<void> AdminHandlers::onToggleRoomMute(PeerId id, QVariantMap frame)
{
    const QString room = textOf(frame, keys::roomId);
    const QString uid = m_ctx.actingUser(m_ctx.registry.peer(id), frame, keys::uid, false);
    const HubAlive alive = m_ctx.alive();
    QVariantMap reply { { keys::type, frames::roomMuteUpdated },
                        { keys::roomId, room },
                        { keys::mute, false } };
    if (!room.isEmpty() && !uid.isEmpty()) {
        try {
            const QVariantMap doc
                = (co_await m_ctx.services.rooms->roomSettings(uid, room)).value_or(QVariantMap {});
            const bool next = !flagOf(doc, keys::mute);
            if (!alive)
                co_return;
            co_await m_ctx.services.rooms->writeRoomSetting(uid, room, keys::mute, next);
            // Set after the write has returned, so the reply does not announce a value that was
            // not stored.
            reply.insert(keys::mute, next);
        } catch (const std::exception &error) {
            qCDebug(lcHub) << "hub: room mute toggle failed room=" << room << error.what();
            // Not "sound on": the window keeps its switch as it was.
            reply.remove(keys::mute);
            reply.insert(keys::error, true);
        }
    }
    if (alive && m_ctx.registry.peer(id))
        m_ctx.fanout->sendTo(id, reply);
}

// Does not use actingUser(): the uid in the frame must be the one the peer joined as, and the room
// the one it is in, or no answer goes out. The reply has no popupMuted until the write is done, so
// after a failure it carries the error flag and claims no switch position.
QCoro::Task<void> AdminHandlers::onToggleRoomPopup(PeerId id, QVariantMap frame)
{
    const QString room = textOf(frame, keys::roomId);
    const QString uid = textOf(frame, keys::uid);
    const Peer *peer = m_ctx.registry.peer(id);
    if (uid.isEmpty() || !peer || uid != peer->joinedAs || room != peer->room)
        co_return;
    const HubAlive alive = m_ctx.alive();
    QVariantMap reply { { keys::type, frames::roomPopupUpdated }, { keys::roomId, room } };
    try {
        const QVariantMap doc
            = (co_await m_ctx.services.rooms->roomSettings(uid, room)).value_or(QVariantMap {});
        const bool next = !flagOf(doc, keys::popupMuted);
        if (!alive)
            co_return;
        co_await m_ctx.services.rooms->writeRoomSetting(uid, room, keys::popupMuted, next);
        reply.insert(keys::popupMuted, next);
    } catch (const std::exception &error) {
        qCDebug(lcHub) << "hub: Room popup setting save failed:" << error.what();
        reply.insert(keys::error, true);
    }
    if (alive && m_ctx.registry.peer(id))
        m_ctx.fanout->sendTo(id, reply);
}

} // namespace quillmere::app::hub
