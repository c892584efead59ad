#pragma once

#include "app/services/hub/hub_context.h"

#include <QHash>
#include <QVariantMap>

#include <memory>

#include <QCoroTask>

// The handlers of the frames windows send, one class per area. Each handler takes the peer that sent the
// frame and the frame (a plain function where it waits for nothing); a failure it throws is reported by the
// dispatcher. After every suspension a handler
// checks that the hub still lives and looks its peer up again: the window may have gone meanwhile.
namespace quillmere::app::hub {

class FanOut;
class HubPumps;

// Joining, room events, leaving and history pages of a room.
class RoomHandlers {
public:
    explicit RoomHandlers(HubContext &context);

    QCoro::Task<void> onJoin(PeerId peer, QVariantMap frame);
    QCoro::Task<void> onNoteReady(PeerId peer, QVariantMap frame);
    void onRoomEvent(PeerId peer, const QVariantMap &frame);
    QCoro::Task<void> onLeaveRoom(PeerId peer, QVariantMap frame);
    void onRetryGroupHistory(PeerId peer, const QVariantMap &frame);
    QCoro::Task<void> onLoadOlderMessages(PeerId peer, QVariantMap frame);
    void onMembersAck(PeerId peer, const QVariantMap &frame);

private:
    struct Admission {
        bool admitted = false; // the join goes on
        bool presenceHeld = false; // the device's presence in the room was registered
    };
    // The group part of a join: ban check, presence, journal.
    QCoro::Task<Admission> joinGroupRoom(PeerId peer, QString room, QString uid);
    // The peer while it is open and still bound to the room and user of the join; null otherwise.
    Peer *stillJoining(PeerId peer, const QString &room, const QString &uid);
    // A join that ends before its peer was registered releases what it started.
    void abandonJoin(PeerId peer, const QString &room, const QString &uid, bool presenceHeld);
    void bind(Peer &peer, const QString &room, const QString &uid);
    // A one-to-one room's cached messages, then the theme.
    void sendRoomState(PeerId peer, const QString &room);
    QCoro::Task<void> sendMembersAndMeta(PeerId peer, QString room);
    QCoro::Task<void> deny(PeerId peer, QString reason);
    QCoro::Task<void> closeAfter(PeerId peer, int delayMs);
    QCoro::Task<void> sendInitialGroupHistory(PeerId peer, QString uid, QString roomId);

    HubContext &m_ctx;
};

// Sends, forwards, deletes and read marks asked for by chat windows.
class MessageHandlers {
public:
    explicit MessageHandlers(HubContext &context);

    QCoro::Task<void> onSend(PeerId peer, QVariantMap frame);
    QCoro::Task<void> onForwardMessage(PeerId peer, QVariantMap frame);
    QCoro::Task<void> onForwardMessageMulti(PeerId peer, QVariantMap frame);
    QCoro::Task<void> onDeleteMessage(PeerId peer, QVariantMap frame);
    void onMarkRead(PeerId peer, const QVariantMap &frame);

private:
    struct ReadMarkRun;
    struct SentDocument;

    QCoro::Task<void> markReadAndReply(PeerId peer, QString roomId, QString uid, QStringList ids);
    // Every id given so far for the room and user handled: at most one run of passes per room and user is
    // in flight, and ids that arrive meanwhile join it.
    QCoro::Task<void> markRoomRead(QString roomId, QString uid, QStringList ids);
    QCoro::Task<void> runReadMarks(QString key, QString roomId, QString uid);
    // The sender and readers of those of ids the room's cache holds.
    KnownMessages knownReaders(const QString &roomId, const QStringList &ids) const;
    // The sender's nickname and picture as the user record has them.
    QCoro::Task<QVariantMap> senderProfile(QString uid);
    // A forward into a group room needs a member who is not banned; fails otherwise.
    QCoro::Task<void> requireForwardTarget(QString roomId, QString uid);
    QCoro::Task<void> forwardTo(QString target, QVariantMap message, QString sender);

    HubContext &m_ctx;
    QHash<QString, std::shared_ptr<ReadMarkRun>> m_readMarks; // by the JSON of [room, user]
    // The document of each send by room, sender and request id: a send repeated under its request id (sent
    // again after a failure that may have landed) writes that document again instead of a second message,
    // or waits for the first try while that is under way. The oldest are forgotten past a bound.
    QHash<QString, std::shared_ptr<SentDocument>> m_sendDocuments;
    QList<QString> m_sendDocumentOrder;
};

// Room administration by the host, and each user's own room switches.
class AdminHandlers {
public:
    explicit AdminHandlers(HubContext &context);

    QCoro::Task<void> onKickUser(PeerId peer, QVariantMap frame);
    QCoro::Task<void> onTransferHost(PeerId peer, QVariantMap frame);
    QCoro::Task<void> onAssignSubAdmin(PeerId peer, QVariantMap frame);
    QCoro::Task<void> onRemoveSubAdmin(PeerId peer, QVariantMap frame);
    QCoro::Task<void> onUnbanUser(PeerId peer, QVariantMap frame);
    QCoro::Task<void> onClearRoom(PeerId peer, QVariantMap frame);
    QCoro::Task<void> onUpdateRoomSettings(PeerId peer, QVariantMap frame);
    QCoro::Task<void> onGetRoomMute(PeerId peer, QVariantMap frame);
    QCoro::Task<void> onToggleRoomMute(PeerId peer, QVariantMap frame);
    QCoro::Task<void> onToggleRoomPopup(PeerId peer, QVariantMap frame);

private:
    // Whether the peer's user hosts the group room, by its stored document.
    QCoro::Task<bool> checkHost(PeerId peer, QString roomId);
    QCoro::Task<void> memberManage(PeerId peer, QVariantMap frame, QString action);
    QCoro::Task<void> storeAndSendMeta(QString roomId, QStringList keys);
    // Closes a kicked connection that is still open after the kick's grace time.
    void closeKickedLater(PeerId peer);

    HubContext &m_ctx;
};

// Requests windows make of the main window: members, meta, host, rooms, friends, notes and the theme.
class RequestHandlers {
public:
    explicit RequestHandlers(HubContext &context);

    QCoro::Task<void> onRequestMembers(PeerId peer, QVariantMap frame);
    QCoro::Task<void> onRequestRoomMeta(PeerId peer, QVariantMap frame);
    QCoro::Task<void> onGetRoomHostInfo(PeerId peer, QVariantMap frame);
    void onRequestRooms(PeerId peer, const QVariantMap &frame);
    QCoro::Task<void> onRequestFriends(PeerId peer, QVariantMap frame);
    void onRequestPresetReceivers(PeerId peer, const QVariantMap &frame);
    QCoro::Task<void> onRecallNote(PeerId peer, QVariantMap frame);
    void onThemeChange(PeerId peer, const QVariantMap &frame);
    void onOpenFriendSelector(PeerId peer, const QVariantMap &frame);
    QCoro::Task<void> onSendNote(PeerId peer, QVariantMap frame);
    QCoro::Task<void> onOpenNoteDetail(PeerId peer, QVariantMap frame);

private:
    QCoro::Task<void> requestRoomsAndReply(PeerId peer, bool forForward, QString myUid);

    HubContext &m_ctx;
};

} // namespace quillmere::app::hub
