#pragma once

#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <QCoroTask>

#include <optional>

// What the hub needs from the signed-in account, the cloud, room presence and the local history journal.
// The hub's registries, frames and decisions live in ChatIpcServer; everything that reaches beyond the
// process goes through this interface, so it can be filled in piece by piece.
//
// Every default fails with a HubError of kind "HubUnavailable" (or reports nobody signed in), so a frame
// whose work is not wired yet gets the reply its failure path gives instead of leaving a window waiting.
namespace quillmere::app::hub {

class HubBackend {
public:
    virtual ~HubBackend();

    // The uid of the account signed in to the main window; empty when nobody is signed in.
    virtual QString signedInUid() const;
    // The main window's current theme: "light", "dark" or "system".
    virtual QString currentThemeMode() const;

    // One cloud document by path ("chatRooms/r1", "privateChats/dm_a_b", "users/u/room_settings/r1",
    // "sent_notes/n1"), times as epoch milliseconds; none when it does not exist.
    virtual QCoro::Task<std::optional<QVariantMap>> readDocument(QString path);

    // Room presence of this device in a group room; fails when the room is missing, full or bans the user.
    virtual QCoro::Task<void> joinPresence(QString roomId, QString uid);

    // The local group history journal.
    virtual QCoro::Task<void> openHistory(QString uid, QString roomId);
    virtual QCoro::Task<void> flushHistory(QString uid, QString roomId);
    virtual void recordHistory(const QString &uid, const QString &roomId, const QVariantMap &message);
    virtual void releaseHistory(const QString &roomId);
    // One page of a user's group history, oldest first, at most 300, older than beforeKey when given.
    virtual QCoro::Task<QVariantList> groupPage(QString uid, QString roomId, QString beforeKey);

    // The room's messages listener: completes after its first server snapshot, fails when it cannot start.
    virtual QCoro::Task<void> attachMessageListener(QString roomId);
    // The room document listener of a group room (members and meta).
    virtual void attachRoomMembersListener(const QString &roomId);
    // Drops the listeners, generation and seen ids of an idle group room.
    virtual void releaseRoomListeners(const QString &roomId);
    // Changes whenever the room's messages listener is replaced (restart, release), so that work begun under
    // one listener can tell that it is stale.
    virtual quint64 listenerGeneration(const QString &roomId) const;
    // Messages listeners and room document listeners still held, for the release record.
    virtual int messageListenerCount() const;
    virtual int roomDocumentListenerCount() const;
    // Keeps one profile listener per participant of the rooms that have windows.
    virtual void syncProfileSubscriptions(const QStringList &uids);
    virtual void startReceiveWatch(const QString &roomId, const QString &uid);
    virtual void stopReceiveWatch(const QString &roomId);

    // A page of a one-to-one room's stored messages older than beforeCreatedAt, oldest first.
    virtual QCoro::Task<QVariantList> directOlderMessages(QString roomId, qint64 beforeCreatedAt, int limit);

    // Cloud writes asked for by windows.
    virtual QCoro::Task<void> bumpUnreadCounter(QString roomId, QString senderUid);
    virtual QCoro::Task<void> softDeleteMessage(QString roomId, QString messageId, QString uid);
    virtual QCoro::Task<void> markRoomRead(QString roomId, QString uid, QStringList messageIds);
    virtual QCoro::Task<void> kickFromRoom(QString roomId, QString targetUid);
    virtual QCoro::Task<void> transferHost(QString roomId, QString targetUid);
    virtual QCoro::Task<void> assignSubAdmin(QString roomId, QString targetUid);
    virtual QCoro::Task<void> removeSubAdmin(QString roomId, QString targetUid);
    virtual QCoro::Task<void> unbanUser(QString roomId, QString targetUid);
    virtual QCoro::Task<void> updateRoomSettings(QString roomId, QVariantMap settings);
    virtual QCoro::Task<void> writeRoomSetting(QString uid, QString roomId, QString field, bool value);
    virtual QCoro::Task<void> recallNote(QString noteId, QString toUid);

    // Starts this program detached as a note-detail window with the note's JSON text.
    virtual QCoro::Task<void> startNoteDetailWindow(QString noteJson);
};

} // namespace quillmere::app::hub
