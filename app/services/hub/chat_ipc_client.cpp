#include "app/services/hub/chat_ipc_client.h"

#include "app/services/chat_diagnostics.h"
#include "app/services/hub/hub_key.h"
#include "app/services/hub/hub_protocol.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <QCoroSignal>
#include <QCoroTimer>
#include <QCoroWebSocket>

#include <chrono>

namespace quillmere::app {

using namespace hub;

namespace {
const QString kType = QStringLiteral("type");
const QString kRoomId = QStringLiteral("roomId");
const QString kUid = QStringLiteral("uid");

std::function<QString()> &signedInUidSource()
{
    static std::function<QString()> source;
    return source;
}

std::function<void(const QString &)> &themeSink()
{
    static std::function<void(const QString &)> sink;
    return sink;
}

std::optional<quint16> &hubPortOverride()
{
    static std::optional<quint16> port;
    return port;
}
} // namespace

ChatMemberLite ChatMemberLite::fromMap(const QVariantMap &map)
{
    ChatMemberLite member;
    member.uid = textOf(map, kUid);
    if (isPresent(map, QStringLiteral("avatarUrl")))
        member.avatarUrl = textOf(map, QStringLiteral("avatarUrl"));
    if (isPresent(map, QStringLiteral("nickname")))
        member.nickname = textOf(map, QStringLiteral("nickname"));
    return member;
}

ChatIpcClient::ChatIpcClient(QString myUid, QString roomId, QObject *parent)
    : QObject(parent)
    , myUid(std::move(myUid))
    , roomId(std::move(roomId))
{
}

ChatIpcClient::~ChatIpcClient()
{
    _disposed = true;
    qDeleteAll(_unconfirmedSends);
    if (_socket)
        _socket->disconnect(this);
}

void ChatIpcClient::setSignedInUidSource(std::function<QString()> source)
{
    signedInUidSource() = std::move(source);
}

void ChatIpcClient::setThemeSink(std::function<void(const QString &)> sink)
{
    themeSink() = std::move(sink);
}

void ChatIpcClient::setHubPort(quint16 port)
{
    hubPortOverride() = port;
}

quint16 ChatIpcClient::hubPort()
{
    if (hubPortOverride())
        return *hubPortOverride();
    bool ok = false;
    const uint fromEnv = qEnvironmentVariable(kPortEnv).toUInt(&ok);
    return ok && fromEnv > 0 && fromEnv <= 65535 ? static_cast<quint16>(fromEnv) : kDefaultPort;
}

QString ChatIpcClient::effectiveUid() const
{
    const QString trimmed = myUid.trimmed();
    if (!trimmed.isEmpty())
        return trimmed;
    if (signedInUidSource())
        return signedInUidSource()();
    return {};
}

bool ChatIpcClient::isConnected() const
{
    return _socket && _socket->state() == QAbstractSocket::ConnectedState;
}

void ChatIpcClient::_reportConnectFailure(const QString &reason)
{
    Q_EMIT connectFailed(reason);
    _passToEvent(QVariantMap { { kType, QStringLiteral("connect_failed") },
                               { kRoomId, roomId },
                               { QStringLiteral("reason"), reason } });
}

QCoro::Task<void> ChatIpcClient::connect()
{
    if (_disposed)
        co_return;
    if (_socket) {
        qCDebug(lcHub) << "hub client: already connected room=" << roomId;
        co_return;
    }
    QPointer<ChatIpcClient> self(this);
    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(hubPort())));
    request.setRawHeader(kHubKeyHeader, readHubKey());
    const bool opened = co_await qCoro(socket).open(request, std::chrono::milliseconds(_timings.connectMs));
    if (!self) {
        co_return;
    }
    if (_disposed || !opened) {
        if (!opened)
            qCDebug(lcHub) << "hub client: ❌ CONNECT ERROR room=" << roomId << socket->errorString();
        socket->abort();
        socket->deleteLater();
        if (!opened && !_disposed)
            _reportConnectFailure(QStringLiteral("unreachable"));
        co_return;
    }
    if (socket->state() != QAbstractSocket::ConnectedState) {
        // Refused right after the handshake, before anything was listening for the close.
        const bool refused = socket->closeCode() == QWebSocketProtocol::CloseCodePolicyViolated;
        socket->deleteLater();
        _reportConnectFailure(refused ? QStringLiteral("refused") : QStringLiteral("unreachable"));
        co_return;
    }
    _socket = socket;
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
        if (!_disposed)
            _handleRawMessage(text);
    });
    QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] { _connectionEnded(socket); });

    const QString uid = effectiveUid();
    if (uid.isEmpty()) {
        qCDebug(lcHub) << "hub client: ❌ join blocked: effectiveUid is empty room=" << roomId;
        _reportConnectFailure(QStringLiteral("no_uid"));
        co_return;
    }
    _sendJson(QVariantMap { { kType, QStringLiteral("join") }, { kRoomId, roomId }, { kUid, uid } });
    co_await QCoro::sleepFor(std::chrono::milliseconds(_timings.firstMembersMs));
    if (!self || _disposed)
        co_return;
    _sendJson(QVariantMap { { kType, QStringLiteral("request_members") }, { kRoomId, roomId } });
    for (const int delay : _timings.moreMembersMs) {
        QTimer::singleShot(delay, this, [this] {
            if (!_disposed)
                _sendJson(QVariantMap { { kType, QStringLiteral("request_members") }, { kRoomId, roomId } });
        });
    }
    if (!_joined) {
        _joined = true;
        Q_EMIT joined();
    }
}

void ChatIpcClient::_connectionEnded(QWebSocket *socket)
{
    const auto code = socket->closeCode();
    if (_socket == socket)
        _socket = nullptr;
    socket->disconnect(this);
    socket->deleteLater();
    // The hub refuses a connection it cannot trust right after the handshake.
    if (!_disposed && code == QWebSocketProtocol::CloseCodePolicyViolated)
        _reportConnectFailure(QStringLiteral("refused"));
}

QString ChatIpcClient::_nextRequestId()
{
    const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    return QStringLiteral("%1-%2-%3").arg(QCoreApplication::applicationPid()).arg(micros).arg(_requestSeq++);
}

void ChatIpcClient::_sendJson(const QVariantMap &frame)
{
    if (_disposed)
        return;
    QVariantMap copy = frame;
    QString requestId;
    const QVariant payload = copy.value(QStringLiteral("payload"));
    if (textOf(copy, kType) == QLatin1String("send") && payload.typeId() == QMetaType::QVariantMap
        && textOf(payload.toMap(), QStringLiteral("kind")) == QLatin1String("text")) {
        requestId = _nextRequestId();
        copy.insert(QStringLiteral("requestId"), requestId);
        auto *timer = new QTimer(this);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, this,
                         [this, requestId] { _sendNotConfirmed(requestId, true); });
        timer->start(_timings.sendConfirmMs);
        _unconfirmedSends.insert(requestId, timer);
    }
    if (isConnected()) {
        QWebSocket *socket = _socket;
        const QString text = encodeFrame(copy);
        if (socket->sendTextMessage(text) == text.toUtf8().size())
            return;
        qCDebug(lcHub) << "hub client: frame not written room=" << roomId;
        if (!requestId.isEmpty())
            _sendNotConfirmed(requestId, true);
        if (_socket == socket)
            _socket = nullptr;
        socket->close();
        return;
    }
    if (!requestId.isEmpty())
        _sendNotConfirmed(requestId, false);
}

void ChatIpcClient::_sendNotConfirmed(const QString &requestId, bool uncertain)
{
    QTimer *timer = _unconfirmedSends.take(requestId);
    if (!timer || _disposed) {
        delete timer;
        return;
    }
    timer->stop();
    timer->deleteLater();
    ChatDiagnostics::record(
        QStringLiteral("send_not_confirmed"),
        { { QStringLiteral("room"), roomId }, { QStringLiteral("uncertain"), uncertain } });
    _passToEvent(QVariantMap { { kType, QStringLiteral("send_not_confirmed") },
                               { kRoomId, roomId },
                               { QStringLiteral("uncertain"), uncertain } });
}

void ChatIpcClient::joinRoom(const QString &room, const QString &uid)
{
    if (!_socket)
        return;
    _socket->sendTextMessage(
        encodeFrame(QVariantMap { { kType, QStringLiteral("join") }, { kRoomId, room }, { kUid, uid } }));
}

void ChatIpcClient::requestMembers()
{
    _sendJson(
        { { kType, QStringLiteral("request_members") }, { kRoomId, roomId }, { kUid, effectiveUid() } });
}

void ChatIpcClient::requestRoomMeta(const QString &room)
{
    _sendJson({ { kType, QStringLiteral("request_room_meta") }, { kRoomId, room } });
}

void ChatIpcClient::requestRoomHostInfo(const QString &room)
{
    _sendJson({ { kType, QStringLiteral("get_room_host_info") }, { kRoomId, room } });
}

void ChatIpcClient::requestRoomMute(const QString &room)
{
    _sendJson({ { kType, QStringLiteral("get_room_mute") }, { kRoomId, room }, { kUid, effectiveUid() } });
}

void ChatIpcClient::toggleRoomMute(const QString &room)
{
    _sendJson({ { kType, QStringLiteral("toggle_room_mute") }, { kRoomId, room }, { kUid, effectiveUid() } });
}

void ChatIpcClient::toggleRoomPopup(const QString &room)
{
    _sendJson(
        { { kType, QStringLiteral("toggle_room_popup") }, { kRoomId, room }, { kUid, effectiveUid() } });
}

void ChatIpcClient::requestOlderMessages(const QString &room, qint64 beforeCreatedAt,
                                         const std::optional<QString> &beforeMessageId,
                                         const std::optional<QString> &beforeHistoryKey)
{
    const auto orNull
        = [](const std::optional<QString> &v) { return v ? QVariant(*v) : QVariant::fromValue(nullptr); };
    _sendJson({ { kType, QStringLiteral("load_older_messages") },
                { kRoomId, room },
                { QStringLiteral("beforeCreatedAt"), beforeCreatedAt },
                { QStringLiteral("beforeMessageId"), orNull(beforeMessageId) },
                { QStringLiteral("beforeHistoryKey"), orNull(beforeHistoryKey) },
                { QStringLiteral("limit"), 300 } });
}

void ChatIpcClient::requestMyRooms()
{
    _sendJson({ { kType, QStringLiteral("request_rooms") },
                { QStringLiteral("forForward"), true },
                { QStringLiteral("myUid"), effectiveUid() } });
}

void ChatIpcClient::sendForwardMessage(const QVariantMap &payload)
{
    _sendJson({ { kType, QStringLiteral("forward_message") }, { QStringLiteral("payload"), payload } });
}

void ChatIpcClient::deleteMessage(const QString &messageId)
{
    if (messageId.isEmpty())
        return;
    _sendJson({ { kType, QStringLiteral("delete_message") },
                { kRoomId, roomId },
                { QStringLiteral("messageId"), messageId } });
}

void ChatIpcClient::kickUser(const QString &targetUid)
{
    _sendJson({ { kType, QStringLiteral("kick_user") },
                { kRoomId, roomId },
                { QStringLiteral("targetUid"), targetUid },
                { QStringLiteral("by"), effectiveUid() } });
}

void ChatIpcClient::clearRoom(const QString &room)
{
    _sendJson({ { kType, QStringLiteral("clear_room") },
                { kRoomId, room },
                { QStringLiteral("byUid"), effectiveUid() } });
}

void ChatIpcClient::unbanUser(const QString &targetUid)
{
    _sendJson({ { kType, QStringLiteral("unban_user") },
                { kRoomId, roomId },
                { QStringLiteral("targetUid"), targetUid } });
}

void ChatIpcClient::removeSubAdmin(const QString &targetUid)
{
    _sendJson({ { kType, QStringLiteral("remove_sub_admin") },
                { kRoomId, roomId },
                { QStringLiteral("targetUid"), targetUid } });
}

void ChatIpcClient::updateRoomSettings(const QVariantMap &payload)
{
    _sendJson({ { kType, QStringLiteral("update_room_settings") }, { QStringLiteral("payload"), payload } });
}

void ChatIpcClient::markRead()
{
    const QString uid = effectiveUid();
    if (uid.isEmpty()) {
        qCDebug(lcHub) << "hub client: ❌ markRead blocked: uid empty room=" << roomId;
        return;
    }
    QStringList ids;
    for (const QVariant &entry : std::as_const(_state.messages)) {
        const QVariantMap message = entry.toMap();
        const QVariant idValue = message.value(QStringLiteral("id"));
        if (idValue.typeId() != QMetaType::QString)
            continue;
        const QString id = idValue.toString();
        if (id.isEmpty() || id.contains(QLatin1Char('/'))
            || textOf(message, QStringLiteral("senderUid")) == uid)
            continue;
        const QVariant readBy = message.value(QStringLiteral("readBy"));
        if (readBy.typeId() == QMetaType::QVariantList && textListOf(readBy).contains(uid))
            continue;
        if (!ids.contains(id))
            ids.append(id);
    }
    // A one-to-one room sends even an empty list: the hub then resets the room's unread state.
    if (ids.isEmpty() && !isDirectRoom(roomId))
        return;
    _sendJson({ { kType, QStringLiteral("mark_read") },
                { kRoomId, roomId },
                { kUid, uid },
                { QStringLiteral("messageIds"), ids } });
}

QCoro::Task<void> ChatIpcClient::leaveRoom()
{
    if (!_socket)
        co_return;
    _leavePending = true;
    _sendJson({ { kType, QStringLiteral("leave_room") }, { kRoomId, roomId }, { kUid, effectiveUid() } });
    if (_leavePending)
        co_await qCoro(this, &ChatIpcClient::leaveAcknowledged,
                       std::chrono::milliseconds(_timings.leaveAckMs));
}

QCoro::Task<void> ChatIpcClient::dispose()
{
    if (_disposed)
        co_return;
    _disposed = true;
    for (QTimer *timer : std::as_const(_unconfirmedSends)) {
        timer->stop();
        timer->deleteLater();
    }
    _unconfirmedSends.clear();
    QPointer<QWebSocket> socket = _socket;
    _socket = nullptr;
    if (socket && socket->state() != QAbstractSocket::UnconnectedState) {
        socket->close();
        if (socket && socket->state() != QAbstractSocket::UnconnectedState)
            co_await qCoro(socket.data(), &QWebSocket::disconnected, std::chrono::milliseconds(1000));
    }
    _members.clear();
}

// ---- incoming frames ----

void ChatIpcClient::_handleRawMessage(const QString &text)
{
    if (_disposed)
        return;
    QVariantMap frame;
    try {
        frame = decodeFrame(text);
    } catch (const std::exception &error) {
        qCDebug(lcHub) << "hub client: ❌ parse error:" << error.what() << text;
        return;
    }
    _handleMessageOnUiThread(frame);
}

void ChatIpcClient::_passToEvent(const QVariantMap &frame)
{
    if (onEvent)
        onEvent(frame);
}

void ChatIpcClient::_emitMessages()
{
    Q_EMIT messagesChanged(_state.messages);
}

void ChatIpcClient::_setMembers(const QList<ChatMemberLite> &members)
{
    _members = members;
    Q_EMIT membersChanged(_members);
}

void ChatIpcClient::_applyTheme(const QString &mode)
{
    const QString applied
        = (mode == QLatin1String("dark") || mode == QLatin1String("light")) ? mode : QStringLiteral("system");
    Q_EMIT themeReceived(applied);
    if (themeSink())
        themeSink()(applied);
}

void ChatIpcClient::_handleMessageOnUiThread(const QVariantMap &frame)
{
    if (_disposed)
        return;
    const QString type = textOf(frame, kType);
    const QString id = textOf(frame, QStringLiteral("id"));
    if (type == QLatin1String("send_ack")) {
        if (QTimer *timer = _unconfirmedSends.take(textOf(frame, QStringLiteral("requestId")))) {
            timer->stop();
            timer->deleteLater();
        }
    } else if (type == QLatin1String("send_failed")) {
        _sendNotConfirmed(textOf(frame, QStringLiteral("requestId")), true);
    } else if (type == QLatin1String("flash_taskbar")) {
        qCDebug(lcHub) << "hub client: flash_taskbar room=" << roomId;
        _passToEvent(frame);
    } else if (type == QLatin1String("leave_ack")) {
        if (_leavePending) {
            _leavePending = false;
            Q_EMIT leaveAcknowledged();
        }
    } else if (type == QLatin1String("join_denied")) {
        const QString reason = textOf(frame, QStringLiteral("reason"));
        if (reason == QLatin1String("presence_failed") || reason == QLatin1String("messages_unavailable")) {
            _passToEvent(frame);
        } else if (reason == QLatin1String("banned")) {
            qCDebug(lcHub) << "hub client: 🚫 You are permanently banned from this room";
            Q_EMIT kicked(frame);
        }
    } else if (type == QLatin1String("force_close")) {
        if (textOf(frame, QStringLiteral("targetUid")) == myUid && textOf(frame, kRoomId) == roomId) {
            if (roomId == QLatin1String(kNoteRoom)) {
                qCDebug(lcHub) << "hub client: 🟡 NOTE force_close ignored";
            } else if (QWebSocket *socket = _socket) {
                _socket = nullptr;
                socket->close();
            }
        }
    } else if (type == QLatin1String("members")) {
        QList<ChatMemberLite> members;
        const QVariant list = frame.value(QStringLiteral("members"));
        const QVariant uids = frame.value(QStringLiteral("uids"));
        if (list.typeId() == QMetaType::QVariantList) {
            for (const QVariant &entry : list.toList())
                if (entry.typeId() == QMetaType::QVariantMap)
                    members.append(ChatMemberLite::fromMap(entry.toMap()));
        } else if (uids.typeId() == QMetaType::QVariantList) {
            for (const QVariant &entry : uids.toList())
                members.append(ChatMemberLite { textOf(entry), std::nullopt, std::nullopt });
        }
        _setMembers(members);
    } else if (type == QLatin1String("room_mute_result") || type == QLatin1String("room_mute_updated")
               || type == QLatin1String("room_popup_updated")) {
        QVariantMap state { { kRoomId, textOf(frame, kRoomId) } };
        if (frame.contains(QStringLiteral("mute")))
            state.insert(QStringLiteral("mute"), flagOf(frame, QStringLiteral("mute")));
        if (frame.contains(QStringLiteral("popupMuted")))
            state.insert(QStringLiteral("popupMuted"), flagOf(frame, QStringLiteral("popupMuted")));
        state.insert(QStringLiteral("error"), flagOf(frame, QStringLiteral("error")));
        Q_EMIT roomMuteReceived(state);
    } else if (type == QLatin1String("friends_list")) {
        _passToEvent(frame);
    } else if (type == QLatin1String("theme")) {
        _applyTheme(isPresent(frame, QStringLiteral("mode")) ? textOf(frame, QStringLiteral("mode"))
                                                             : QStringLiteral("system"));
    } else if (type == QLatin1String("rooms_list")) {
        const QVariant rooms = frame.value(QStringLiteral("rooms"));
        if (!rooms.isValid() || rooms.isNull()) {
            Q_EMIT roomListReceived({});
        } else if (rooms.typeId() == QMetaType::QVariantList) {
            const QVariantList list = rooms.toList();
            const bool allMaps = std::all_of(list.cbegin(), list.cend(), [](const QVariant &entry) {
                return entry.typeId() == QMetaType::QVariantMap;
            });
            if (allMaps)
                Q_EMIT roomListReceived(list);
        }
    } else if (type == QLatin1String("room_host_info")) {
        if (frame.value(QStringLiteral("host")).typeId() == QMetaType::QVariantMap)
            Q_EMIT roomHostInfoReceived(frame.value(QStringLiteral("host")).toMap());
    } else if (type == QLatin1String("room_meta")) {
        if (frame.value(QStringLiteral("meta")).typeId() == QMetaType::QVariantMap)
            Q_EMIT roomMetaReceived(frame.value(QStringLiteral("meta")).toMap());
    } else if (type == QLatin1String("history")) {
        QVariant list = frame.value(QStringLiteral("messages"));
        if (!list.isValid() || list.isNull())
            list = frame.value(QStringLiteral("items"));
        if (list.isValid() && !list.isNull() && list.typeId() != QMetaType::QVariantList)
            return;
        mergeHistory(_state, list.toList());
        _emitMessages();
    } else if (type == QLatin1String("message")) {
        if (appendMessage(_state, frame)) {
            ChatDiagnostics::record(QStringLiteral("message_received_ipc"),
                                    { { QStringLiteral("room"), roomId },
                                      { QStringLiteral("id"), frame.value(QStringLiteral("id")) } });
            _emitMessages();
        }
    } else if (type == QLatin1String("message_read_updated")) {
        if (textOf(frame, kRoomId) != roomId || id.isEmpty())
            return;
        const ReadUpdateResult result
            = applyReadUpdate(_state, id, textListOf(frame.value(QStringLiteral("readBy"))),
                              integerOf(frame.value(QStringLiteral("createdAt"))));
        // A message of this process's own that just got its creation time moves to its place.
        if (result.listChanged)
            _emitMessages();
        QVariantMap event = frame;
        event.insert(QStringLiteral("readBy"), result.readers);
        _passToEvent(event);
    } else if (type == QLatin1String("message_deleted")) {
        if (textOf(frame, kRoomId) != roomId || id.isEmpty())
            return;
        if (applyDeleted(_state, id))
            _emitMessages();
    } else if (type == QLatin1String("message_removed")) {
        applyRemoved(_state, id);
        _emitMessages();
    } else if (type == QLatin1String("older_messages")) {
        if (frame.value(QStringLiteral("messages")).typeId() == QMetaType::QVariantList)
            prependOlder(_state, frame.value(QStringLiteral("messages")).toList());
        Q_EMIT olderMessagesReceived(frame);
    } else {
        _passToEvent(frame);
    }
}

} // namespace quillmere::app
