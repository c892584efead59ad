#pragma once

#include "app/data/records.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <QCoroTask>

#include <functional>
#include <optional>

class QWebSocket;

namespace quillmere::app::hub {

// The client end of the local hub connection, used by every window: it joins one room, writes the hub's
// request frames and hands on what the hub reports about that room, each kind of frame as its own signal.
// It keeps no conversation and follows no send: a chat window's timeline does both. Everything runs on the
// UI thread. The owner calls dispose() when done; destroying the client without it does the same stop and
// closes the connection without waiting.
class HubClient : public QObject {
    Q_OBJECT
public:
    struct Timings {
        int leaveAckMs = 2000;
        int firstMembersMs = 150; // after the join
        int moreMembersMs[2] = { 250, 600 }; // after the first member request
        int connectMs = 10000; // the hub does not answer the handshake
        // How long the connect waits, at most, for the hub's answer to the handshake before it returns (0: it
        // does not). Only a window in a process of its own may wait: the main window's hub answers on the
        // main window's own thread.
        int handshakeWaitMs = 0;
    };
    // What became of a frame handed to send().
    enum class Sent {
        Written, // handed to the connection
        NotWritten, // the write failed: the connection is closed, the hub may or may not have it
        NotConnected, // no open connection: dropped, nothing is queued
    };

    HubClient(QString myUid, QString roomId, QObject *parent = nullptr);
    ~HubClient() override;

    // Who is signed in to the cloud account in this process, for a client started without a uid.
    void setSignedInUidSource(std::function<QString()> source);
    // Where a theme pushed by the hub goes besides themeReceived (the process-wide theme mode).
    void setThemeSink(std::function<void(const QString &mode)> sink);
    // The hub's address is 127.0.0.1 on this port: by default $QUILLMERE_HUB_PORT (as the main window's
    // process hands it to the windows it starts) or 34567, as it was when the client was made.
    void setHubPort(quint16 port) { m_port = port; }
    quint16 hubPort() const { return m_port; }
    void setTimings(const Timings &timings) { m_timings = timings; }

    // The uid the window was started for (may be empty) and the room it serves ("main", "note", a room).
    const QString &myUid() const { return m_myUid; }
    const QString &roomId() const { return m_roomId; }
    // myUid trimmed, else the signed-in account's uid, else empty.
    QString effectiveUid() const;

    // Opens the connection, joins the room and asks for its members. Completes when that is done or failed;
    // a failure (hub unreachable, refused, no uid to join with) is reported through connectFailed and a
    // frameReceived "connect_failed" {roomId, reason} instead of leaving the window waiting.
    QCoro::Task<void> connect();
    bool isConnected() const;
    bool hasJoined() const { return m_joined; }
    bool isDisposed() const { return m_disposed; }

    // Writes one frame as it is; never throws. A disposed client writes nothing (NotConnected).
    Sent send(const QVariantMap &frame);
    // A request id no other send of this process has: the process id, the time in microseconds and a
    // number counted up per id.
    QString nextRequestId();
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
    // A forward_message; with a request id the hub answers it as it answers a send (sendAcknowledged once
    // it is stored, sendFailed otherwise).
    Sent sendForwardMessage(const QVariantMap &payload, const QString &requestId = {});
    void deleteMessage(const QString &messageId);
    void kickUser(const QString &targetUid);
    void transferHost(const QString &targetUid);
    void assignSubAdmin(const QString &targetUid);
    void clearRoom(const QString &roomId);
    void unbanUser(const QString &targetUid);
    void removeSubAdmin(const QString &targetUid);
    void updateRoomSettings(const QVariantMap &payload);
    // A read mark of these messages (the window picks them: others' messages I have not read). Nothing is
    // sent without ids, except in a one-to-one room, where the empty mark resets the room's unread state.
    void markRead(const QStringList &messageIds);
    // Tells the hub the window leaves; completes on its acknowledgement or after the leave time-out.
    QCoro::Task<void> leaveRoom();
    // Stops everything: no frame is sent, dispatched or reported afterwards. A second call does nothing.
    QCoro::Task<void> dispose();

    QList<data::ChatMemberLite> members() const { return m_members; }

Q_SIGNALS:
    void joined();
    // dispose() or the destructor: nothing more is sent or reported.
    void disposed();
    void connectFailed(const QString &reason);
    void membersChanged(const QList<quillmere::app::data::ChatMemberLite> &members);
    // The room's conversation, frame by frame: a live message (the frame itself), a history's messages, a
    // read update, a deletion (this room's), a removal, and an older page (the frame).
    void messageReceived(const QVariantMap &frame);
    void historyReceived(const QVariantList &messages);
    void readUpdateReceived(const QString &id, const QStringList &readBy, std::optional<qint64> createdAt);
    void messageDeleted(const QString &id);
    void messageRemoved(const QString &id);
    void olderMessagesReceived(const QVariantMap &frame);
    // A file's upload as the main window runs it ("file": uploading, then with its URL, or withdrawn with
    // "uploadFailed"), under the id its stored message will have.
    void uploadReceived(const QVariantMap &frame);
    // The hub's answers to a send, by its request id. A failure is uncertain unless the hub says the send
    // certainly stored nothing (an answer without the mark, from an older hub, is uncertain).
    void sendAcknowledged(const QString &requestId);
    void sendFailed(const QString &requestId, const QString &reason, bool uncertain);
    void roomMetaReceived(const QVariantMap &meta);
    void roomHostInfoReceived(const QVariantMap &host);
    void roomMuteReceived(const QVariantMap &state);
    // A ban at join ("join_denied" with "banned") and this user's force_close for this room.
    void kicked(const QVariantMap &frame);
    void roomListReceived(const QVariantList &rooms);
    void themeReceived(const QString &mode);
    void leaveAcknowledged();
    // Every frame the client has no signal of its own for (read mark answers, notes, the room's join
    // refusals for presence or messages, flash_taskbar, ...), and its own "connect_failed".
    void frameReceived(const QVariantMap &frame);

private:
    using Handler = void (HubClient::*)(const QVariantMap &frame);
    // Frame type → handler; a type not listed goes out as frameReceived.
    static const QHash<QString, Handler> &handlers();

    // What dispose() and the destructor share: nothing is sent, dispatched or reported afterwards. Hands back
    // the connection for the caller to close.
    QPointer<QWebSocket> stop();
    void connectionEnded(QWebSocket *socket);
    void reportConnectFailure(const QString &reason);
    void handleText(const QString &text);
    void dispatch(const QVariantMap &frame);

    void onSendAck(const QVariantMap &frame);
    void onSendFailed(const QVariantMap &frame);
    void onFlashTaskbar(const QVariantMap &frame);
    void onLeaveAck(const QVariantMap &frame);
    void onJoinDenied(const QVariantMap &frame);
    void onForceClose(const QVariantMap &frame);
    void onMembers(const QVariantMap &frame);
    void onMuteState(const QVariantMap &frame);
    void onTheme(const QVariantMap &frame);
    void onRoomsList(const QVariantMap &frame);
    void onRoomHostInfo(const QVariantMap &frame);
    void onRoomMeta(const QVariantMap &frame);
    void onHistory(const QVariantMap &frame);
    void onMessage(const QVariantMap &frame);
    void onReadUpdated(const QVariantMap &frame);
    void onMessageDeleted(const QVariantMap &frame);
    void onMessageRemoved(const QVariantMap &frame);
    void onOlderMessages(const QVariantMap &frame);
    void onUpload(const QVariantMap &frame);

    const QString m_myUid;
    const QString m_roomId;
    Timings m_timings;
    quint16 m_port;
    std::function<QString()> m_signedInUid;
    std::function<void(const QString &)> m_themeSink;
    QPointer<QWebSocket> m_socket;
    bool m_disposed = false;
    bool m_joined = false;
    // A connect() is making the connection: another returns at once.
    bool m_connecting = false;
    bool m_leavePending = false;
    qint64 m_requestSeq = 0;
    QList<data::ChatMemberLite> m_members;
};

} // namespace quillmere::app::hub
