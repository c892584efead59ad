#pragma once

#include "app/services/chat_diagnostics.h"
#include "app/services/hub/hub_protocol.h"
#include "app/services/hub/hub_services.h"
#include "app/services/hub/hub_unwired.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <QCoroTask>

#include <memory>
#include <optional>

class QWebSocket;
class QWebSocketServer;

namespace quillmere::app {

// The hub of the main window's process: a WebSocket server on the loopback interface that every other
// window joins, its registries of connections, rooms and caches, and the dispatcher of the frames windows
// send. The composition root builds it with the services it works through and calls start(); everything
// runs on the UI thread.
class ChatIpcServer : public QObject {
    Q_OBJECT
public:
    using Connection = QPointer<QWebSocket>;

    // The hub works for the account and through the areas in `services` (a null area is not wired yet;
    // see hub_services.h). Tests and benchmarks build their own hubs with fakes.
    explicit ChatIpcServer(hub::HubServices services = {}, QObject *parent = nullptr);
    ~ChatIpcServer() override;

    // ---- Server ----
    // Binds 127.0.0.1 on the port (default: $QUILLMERE_HUB_PORT, else 34567; 0 picks a free one), creates
    // and publishes the hub key. A second call does nothing. Fails with a HubError "BindFailed" when the
    // port cannot be bound, or "HubKeyUnavailable" when the key cannot be stored privately.
    QCoro::Task<void> start(std::optional<quint16> port = std::nullopt);
    bool isListening() const;
    quint16 port() const;
    QByteArray hubKey() const { return _hubKey; }

    void setTimings(const hub::HubTimings &timings) { _timings = timings; }

    bool hasLocalRoomConnection(const QString &roomId, const QString &uid) const;
    void setPendingNoteReceivers(const QString &uid, const QStringList &receivers,
                                 const QStringList &receiverNames);
    // Sends the map to the latest connection of map["toUid"]; a write failure reaches the caller.
    void sendToNoteWindow(const QVariantMap &frame);

    // ---- Fan-out and caches ----
    void broadcast(const QString &roomId, QVariantMap &message);
    void broadcast(const QString &roomId, const QVariantMap &message);
    void sendEvent(const QString &roomId, const QVariantMap &event);
    std::optional<QVariantMap> getRoomMeta(const QString &roomId) const;
    void setRoomMeta(const QString &roomId, const QVariantMap &meta);
    void setHistory(const QString &roomId, const QVariantList &messages);
    // A stored message changed: its readers, and the creation time the server gave a message this process
    // wrote itself (then createdAt is set). Updates the cache and sends message_read_updated to the room.
    void broadcastReadUpdate(const QString &roomId, const QString &messageId, const QStringList &readBy,
                             std::optional<qint64> createdAt = std::nullopt);
    // A participant's profile changed (from the profile listener).
    void profileChanged(const QString &uid, const QString &nickname, const QString &profileImageUrl);

    // ---- Pumps ----
    void startLeavePump();
    void startFirstJoinPump();
    void enqueueLeave(const QString &roomId, const QString &uid);
    void enqueueFirstJoin(const QString &roomId);

    // ---- Read-only views for the main window and tests ----
    QList<QWebSocket *> roomConnections(const QString &roomId) const { return _roomSockets.value(roomId); }
    QStringList roomMembers(const QString &roomId) const { return _roomMembers.value(roomId); }
    QVariantList roomMessages(const QString &roomId) const { return _roomMessages.value(roomId); }
    QString connectionUid(QWebSocket *socket) const { return _socketUid.value(socket); }
    QWebSocket *latestConnectionOf(const QString &uid) const { return _uidSocket.value(uid); }
    QString currentThemeMode() const { return _currentThemeMode; }
    int pendingLeaves() const { return static_cast<int>(_leaveQueue.size()); }
    QStringList firstJoinQueue() const { return _firstJoinQueue; }

Q_SIGNALS:
    // Every diagnostics event the hub records, as it hands it to the diagnostics log.
    void diagnosticRecorded(const QString &event, const QVariantMap &fields);

private:
    struct Binding {
        QString room;
        QString uid;
    };
    struct LeaveTask {
        QString roomId;
        QString uid;
    };
    using Handler = QCoro::Task<void> (ChatIpcServer::*)(Connection, QVariantMap);

    // connection lifecycle (chat_ipc_server.cpp)
    void _onNewConnection();
    bool _admit(QWebSocket *socket);
    void _handleSocket(QWebSocket *socket);
    void _cleanupSocket(const QString &room, const QString &uid, QWebSocket *socket);
    void _bindUid(QWebSocket *socket, const QString &uid);
    void _unbindUid(QWebSocket *socket);
    void _releaseIdleGroupRoom(const QString &room);
    void _record(const QString &event, const DiagnosticFields &fields);

    // writes (chat_ipc_server_fanout.cpp)
    void _sendTo(QWebSocket *socket, const QVariantMap &frame);
    void _sendText(QWebSocket *socket, const QString &text);
    void _sendToEach(const QList<QWebSocket *> &sockets, const QString &text);
    void _sendMetaTo(QWebSocket *socket, const QString &roomId, const QVariantMap &meta);
    void _sendMetaToRoom(const QString &roomId, const QVariantMap &meta);
    void _broadcastTheme(const QString &mode);
    void _sendThemeToSocket(QWebSocket *socket);
    void _broadcastMembers(const QString &roomId);
    QCoro::Task<void> _broadcastMembersAsync(QString roomId);
    QCoro::Task<QVariantMap> _getUserMeta(QString uid);
    void _syncParticipantProfileSubscriptions();
    QCoro::Task<QVariantMap> _loadFullRoomMeta(QString roomId);
    QCoro::Task<void> _refreshAndBroadcastRoomMeta(QString roomId);
    static QVariantMap _summaryMeta(const QVariantMap &doc);

    // pumps (chat_ipc_server_pumps.cpp)
    QCoro::Task<void> _leavePumpTick();
    QCoro::Task<void> _firstJoinPumpTick();

    // dispatcher (chat_ipc_server_dispatch.cpp)
    QCoro::Task<void> _dispatch(Connection socket, QString text);
    void _reportFrameFailure(QWebSocket *socket, const QVariantMap *frame, const QString &errorType);
    static const QHash<QString, Handler> &_handlers();
    QString _userOf(QWebSocket *socket) const { return _socketUid.value(socket); }
    Binding _bindingOf(QWebSocket *socket) const { return _bindings.value(socket); }
    // The user a frame acts for: the connection's user when the key names it (or, with keyOptional, is
    // absent); "" when the key names anyone else or the connection has no user.
    QString _actingUser(QWebSocket *socket, const QVariantMap &frame, const QString &key,
                        bool keyOptional) const;
    bool _signedInAs(const QString &uid) const;
    bool _isRoomHost(const QVariantMap &roomDoc, QWebSocket *socket) const;
    QCoro::Task<bool> _checkHost(Connection socket, QString roomId);

    // rooms (chat_ipc_server_rooms.cpp)
    QCoro::Task<void> _onJoin(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onNoteReady(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onRoomEvent(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onLeaveRoom(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onRetryGroupHistory(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onLoadOlderMessages(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onMembersAck(Connection socket, QVariantMap frame);
    QCoro::Task<void> _deny(Connection socket, QString reason);
    QCoro::Task<void> _sendInitialGroupHistory(Connection socket, QString uid, QString roomId);
    QCoro::Task<void> _closeAfter(Connection socket, int delayMs);

    // messages (chat_ipc_server_send.cpp)
    QCoro::Task<void> _onSend(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onForwardMessage(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onForwardMessageMulti(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onDeleteMessage(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onMarkRead(Connection socket, QVariantMap frame);
    QCoro::Task<void> _markReadAndReply(Connection socket, QString roomId, QString uid, QStringList ids);

    // room administration (chat_ipc_server_admin.cpp)
    QCoro::Task<void> _onKickUser(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onTransferHost(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onAssignSubAdmin(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onRemoveSubAdmin(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onUnbanUser(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onClearRoom(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onUpdateRoomSettings(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onGetRoomMute(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onToggleRoomMute(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onToggleRoomPopup(Connection socket, QVariantMap frame);
    QCoro::Task<void> _memberManage(Connection socket, QVariantMap frame, QString action);
    QCoro::Task<void> _storeAndSendMeta(QString roomId, QStringList keys);

    // requests (chat_ipc_server_requests.cpp)
    QCoro::Task<void> _onRequestMembers(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onRequestRoomMeta(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onGetRoomHostInfo(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onRequestRooms(Connection socket, QVariantMap frame);
    QCoro::Task<void> _requestRoomsAndReply(Connection socket, bool forForward, QString myUid);
    QCoro::Task<void> _onRequestFriends(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onRequestPresetReceivers(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onRecallNote(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onThemeChange(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onOpenFriendSelector(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onSendNote(Connection socket, QVariantMap frame);
    QCoro::Task<void> _onOpenNoteDetail(Connection socket, QVariantMap frame);

    hub::UnwiredServices _unwired;
    hub::HubServices _services;
    hub::HubTimings _timings;
    QWebSocketServer *_server = nullptr;
    QByteArray _hubKey;

    QTimer *_leavePumpTimer = nullptr;
    QTimer *_firstJoinPumpTimer = nullptr;
    bool _leaveBusy = false;
    bool _firstJoinBusy = false;
    QList<LeaveTask> _leaveQueue;
    QStringList _firstJoinQueue;

    QHash<QWebSocket *, Binding> _bindings; // the room and uid a connection joined with
    QHash<QWebSocket *, QString> _socketUid; // the uid a connection identified with
    QHash<QWebSocket *, quint64> _identifiedAt; // order of identification, for _uidSocket hand-over
    quint64 _identifySeq = 0;
    QHash<QString, QWebSocket *> _uidSocket; // the latest connection that identified with a uid
    QHash<QString, QList<QWebSocket *>> _roomSockets;
    QHash<QString, QStringList> _roomMembers; // ordered, no duplicates
    QHash<QString, QVariantList> _roomMessages;
    QHash<QString, QSet<QString>> _roomMessageIds; // ids in _roomMessages, so a fan-out never scans the cache
    QHash<QString, QVariantMap> _roomMeta;
    QHash<QString, QVariantMap> _userMeta;
    QSet<QWebSocket *> _kickedSockets;
    QSet<QWebSocket *> _leavingSockets;
    QSet<QWebSocket *> _initialHistoryInFlight;
    QSet<QString> _membersRefreshScheduled;
    QHash<QString, QStringList> _presetReceivers;
    QHash<QString, QStringList> _presetReceiverNames;
    QString _currentThemeMode = QStringLiteral("system");
};

} // namespace quillmere::app
