#pragma once

#include "app/services/hub/hub_protocol.h"
#include "app/services/hub/hub_services.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <QCoroTask>

#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;
class QTimer;
class QWebSocket;
class QWebSocketServer;

namespace quillmere::app::hub {

class AdminHandlers;
class Dispatcher;
class FanOut;
class HubListenerHost;
class HubPumps;
class MessageHandlers;
class RequestHandlers;
class RoomHandlers;
struct HubContext;
using PeerId = quint64;

// The hub of the main window's process: a WebSocket server on the loopback interface that every other window
// joins. It keeps a registry of the windows' connections and of the rooms they are in, dispatches the frames
// windows send to handlers per area, and fans messages and events out to rooms. Everything beyond its own
// registry (the cloud, presence, the history journal, the main window) it reaches through the services it is
// built with (hub_services.h). Everything runs on the UI thread.
//
// The composition root builds it and calls start(); tests and benchmarks build their own with fakes.
class HubServer : public QObject {
    Q_OBJECT
public:
    // Every area but the directory is required (the program wires them all, HubWiring); a missing one is
    // a std::invalid_argument. The services must outlive the hub.
    explicit HubServer(HubServices services, QObject *parent = nullptr);
    ~HubServer() override;

    // ---- Server ----
    // Binds 127.0.0.1 on the port (default: $QUILLMERE_HUB_PORT, else 34567; 0 picks a free one), creates
    // and publishes the hub key. A second call does nothing. Fails with a HubError "BindFailed" when the
    // port cannot be bound.
    QCoro::Task<void> start(std::optional<quint16> port = std::nullopt);
    bool isListening() const;
    quint16 port() const;
    QByteArray hubKey() const { return m_hubKey; }

    // Shortened by tests; set before start().
    void setTimings(const HubTimings &timings);
    void setLimits(const HubLimits &limits);

    // ---- For the main window ----
    // Whether a window of the user is open in the room and neither leaving nor kicked.
    bool hasLocalRoomConnection(const QString &roomId, const QString &uid) const;
    // The receivers a note window of the user is opened with, until it asks for them.
    void setPendingNoteReceivers(const QString &uid, const QStringList &receivers,
                                 const QStringList &receiverNames);
    // Sends the map to the latest connection of map["toUid"]; a write failure reaches the caller.
    void sendToNoteWindow(const QVariantMap &frame);

    // ---- Fan-out and caches ----
    // A message to the room's windows; a chat message is cached and, in a group room, journaled with its
    // historySortKey. An upload placeholder is sent only.
    void broadcastMessage(const QString &roomId, data::ChatMessage message);
    // An event (or an upload placeholder's frame) to the room's windows, sent only.
    void sendEvent(const QString &roomId, const QVariantMap &event);
    std::optional<data::RoomMeta> roomMeta(const QString &roomId) const;
    // Caches the meta and sends it to the room's windows.
    void setRoomMeta(const QString &roomId, const data::RoomMeta &meta);
    void setHistory(const QString &roomId, const QList<data::ChatMessage> &messages);
    // The room's newest messages, newest first, when its live listener holds them all (RoomListeners).
    std::optional<QList<data::ChatMessage>> newestHeard(const QString &roomId, int count) const;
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

    // ---- Read-only views ----
    QList<QWebSocket *> roomConnections(const QString &roomId) const;
    QStringList roomMembers(const QString &roomId) const;
    QList<data::ChatMessage> roomMessages(const QString &roomId) const;
    QString connectionUid(QWebSocket *socket) const;
    QWebSocket *latestConnectionOf(const QString &uid) const;
    QString currentThemeMode() const;
    int pendingLeaves() const;
    QStringList firstJoinQueue() const;

Q_SIGNALS:
    // Every diagnostics event the hub records, as it hands it to the diagnostics log.
    void diagnosticRecorded(const QString &event, const QVariantMap &fields);

private:
    void onNewConnection();
    // A TCP connection accepted and not yet admitted: held until its handshake, its deadline or the cap.
    void holdHandshake(QTcpSocket *socket);
    void dropHandshake(quint16 peerPort);
    QTcpSocket *takeHandshake(quint16 peerPort);
    bool admit(QWebSocket *socket);
    void handleSocket(QWebSocket *socket);
    void teardown(PeerId peer);
    void leaveRoomOnTeardown(const QString &roomId, const QString &uid, bool presenceReleased);
    void releaseIdleGroupRoom(const QString &roomId);

    std::unique_ptr<HubContext> m_ctx;
    std::unique_ptr<FanOut> m_fanout;
    std::unique_ptr<HubPumps> m_pumps;
    std::unique_ptr<RoomHandlers> m_rooms;
    std::unique_ptr<MessageHandlers> m_messages;
    std::unique_ptr<AdminHandlers> m_admin;
    std::unique_ptr<RequestHandlers> m_requests;
    std::unique_ptr<Dispatcher> m_dispatcher;
    std::unique_ptr<HubListenerHost> m_listenerHost;
    QWebSocketServer *m_server = nullptr;
    QTcpServer *m_listener = nullptr;
    // Accepted TCP sockets that have not been admitted yet, by peer port.
    struct Handshake {
        QPointer<QTcpSocket> socket;
        quint64 order = 0; // accepted as the order-th connection
        QPointer<QTimer> deadline;
    };
    QHash<quint16, Handshake> m_handshaking;
    quint64 m_accepted = 0;
    QByteArray m_hubKey;
};

} // namespace quillmere::app::hub
