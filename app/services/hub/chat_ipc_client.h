#pragma once

#include "app/services/hub/message_merge.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <QCoroTask>

#include <functional>
#include <optional>

class QTimer;
class QWebSocket;

namespace quillmere::app {

// One participant as the hub lists it. The views apply their own defaults for a missing nickname or picture.
struct ChatMemberLite {
    QString uid;
    std::optional<QString> avatarUrl;
    std::optional<QString> nickname;

    static ChatMemberLite fromMap(const QVariantMap &map);
    bool operator==(const ChatMemberLite &) const = default;
};

// The client end of the local hub connection, used by every window: it joins one room, sends the hub's
// request frames and keeps what the hub reports about that room (messages, members, meta). Everything runs
// on the UI thread. The owner calls dispose() when done; destroying the client without it does the same
// stop and closes the connection without waiting.
class ChatIpcClient : public QObject {
    Q_OBJECT
public:
    struct Timings {
        int sendConfirmMs = 40000; // a send not acknowledged by then is reported as not confirmed
        int leaveAckMs = 2000;
        int firstMembersMs = 150; // after the join
        int moreMembersMs[2] = { 250, 600 }; // after the first member request
        int connectMs = 10000; // the hub does not answer the handshake
    };

    ChatIpcClient(QString myUid, QString roomId, QObject *parent = nullptr);
    ~ChatIpcClient() override;

    // Who is signed in to the cloud account in this process, for a client started without a uid.
    void setSignedInUidSource(std::function<QString()> source);
    // Where a theme pushed by the hub goes besides themeReceived (the process-wide theme mode).
    void setThemeSink(std::function<void(const QString &mode)> sink);
    // The hub's address is 127.0.0.1 on this port: by default $QUILLMERE_HUB_PORT (as the main window's
    // process hands it to the windows it starts) or 34567, as it was when the client was made.
    void setHubPort(quint16 port) { m_port = port; }
    quint16 hubPort() const { return m_port; }

    const QString myUid;
    const QString roomId;
    QString effectiveUid() const;

    void setTimings(const Timings &timings) { m_timings = timings; }

    // Opens the connection, joins the room and asks for its members. Completes when that is done or failed;
    // a failure (hub unreachable, refused, no uid to join with) is reported through connectFailed and an
    // onEvent "connect_failed" {roomId, reason} instead of leaving the window waiting.
    QCoro::Task<void> connect();
    bool isConnected() const;
    bool hasJoined() const { return m_joined; }
    bool isDisposed() const { return m_disposed; }

    // Sends one frame; never throws. Text, picture and file sends get a request id (the frame's own
    // "requestId" when it has one, see nextRequestId) and a confirmation timer.
    void _sendJson(const QVariantMap &frame);
    // A request id no other send of this process has, for a window that follows its send.
    QString nextRequestId() { return _nextRequestId(); }
    // Writes a join straight to the connection: re-binds it to another room or user.
    void joinRoom(const QString &roomId, const QString &uid);

    void requestMembers();
    void requestRoomMeta(const QString &roomId);
    void requestRoomHostInfo(const QString &roomId);
    void requestRoomMute(const QString &roomId);
    void toggleRoomMute(const QString &roomId);
    void toggleRoomPopup(const QString &roomId);
    void requestOlderMessages(const QString &roomId, qint64 beforeCreatedAt,
                              const std::optional<QString> &beforeMessageId,
                              const std::optional<QString> &beforeHistoryKey);
    void requestMyRooms();
    void sendForwardMessage(const QVariantMap &payload);
    void deleteMessage(const QString &messageId);
    void kickUser(const QString &targetUid);
    void clearRoom(const QString &roomId);
    void unbanUser(const QString &targetUid);
    void removeSubAdmin(const QString &targetUid);
    void updateRoomSettings(const QVariantMap &payload);
    void markRead();
    // Tells the hub the window leaves; completes on its acknowledgement or after the leave time-out.
    QCoro::Task<void> leaveRoom();
    // Stops everything: no frame is sent, dispatched or reported afterwards. A second call does nothing.
    QCoro::Task<void> dispose();

    QVariantList messages() const { return m_state.messages; }
    // Text sends still waiting for their acknowledgement.
    int pendingSends() const { return static_cast<int>(m_unconfirmedSends.size()); }
    QList<ChatMemberLite> members() const { return m_members; }

    // Frames the client does not consume itself, every "send_ack", and its own "send_not_confirmed"
    // {roomId, uncertain, requestId, reason} and "connect_failed".
    std::function<void(const QVariantMap &)> onEvent;

Q_SIGNALS:
    void joined();
    void connectFailed(const QString &reason);
    void messagesChanged(const QVariantList &messages);
    void membersChanged(const QList<ChatMemberLite> &members);
    void roomMetaReceived(const QVariantMap &meta);
    void roomHostInfoReceived(const QVariantMap &host);
    void roomMuteReceived(const QVariantMap &state);
    // A ban at join ("join_denied" with "banned") and this user's force_close for this room.
    void kicked(const QVariantMap &frame);
    void olderMessagesReceived(const QVariantMap &frame);
    void roomListReceived(const QVariantList &rooms);
    void themeReceived(const QString &mode);
    void leaveAcknowledged();

private:
    // What dispose() and the destructor share: nothing is sent, dispatched or reported afterwards. Hands back
    // the connection for the caller to close.
    QPointer<QWebSocket> _stop();
    void _connectionEnded(QWebSocket *socket);
    void _reportConnectFailure(const QString &reason);
    QString _nextRequestId();
    // `reason`: "timeout", "not_written", "not_connected", or the hub's reason for its send_failed.
    void _sendNotConfirmed(const QString &requestId, bool uncertain, const QString &reason);
    void _handleRawMessage(const QString &text);
    void _handleMessageOnUiThread(const QVariantMap &frame);
    void _applyTheme(const QString &mode);
    void _setMembers(const QList<ChatMemberLite> &members);
    void _emitMessages();
    void _passToEvent(const QVariantMap &frame);

    Timings m_timings;
    quint16 m_port;
    std::function<QString()> m_signedInUid;
    std::function<void(const QString &)> m_themeSink;
    QPointer<QWebSocket> m_socket;
    bool m_disposed = false;
    bool m_joined = false;
    bool m_leavePending = false;
    qint64 m_requestSeq = 0;
    QHash<QString, QTimer *> m_unconfirmedSends;
    hub::MessageListState m_state;
    QList<ChatMemberLite> m_members;
};

} // namespace quillmere::app
