#pragma once

#include "app/data/records.h"

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <QCoroTask>

#include <functional>
#include <optional>

// What the hub is given: everything that reaches beyond its own registries (the cloud, room presence, the
// local history journal, the main window). Each area is one small interface; the composition root owns the
// implementations and hands them to the hub's constructor in a HubServices, every area but the directory
// given. (Hubs of tests and benchmarks fill the areas they do without from hub_unwired.h.)
//
// Documents are maps with times as epoch milliseconds; messages and room meta are the typed records of
// app/data. A read that finds nothing gives none. Methods that run asynchronously take their arguments by
// value.
namespace quillmere::app::hub {

// The room documents: group rooms, one-to-one rooms, each user's own room switches, and the host's
// administration of a group room.
class RoomStore {
public:
    virtual ~RoomStore() = default;

    virtual QCoro::Task<std::optional<QVariantMap>> groupRoom(QString roomId) = 0;
    virtual QCoro::Task<std::optional<QVariantMap>> directRoom(QString roomId) = 0;
    // The user's switches for one room ("mute", "popupMuted").
    virtual QCoro::Task<std::optional<QVariantMap>> roomSettings(QString uid, QString roomId) = 0;
    virtual QCoro::Task<void> writeRoomSetting(QString uid, QString roomId, QString field, bool value) = 0;
    // The host's profile {uid, nickname, profileImageUrl}; none when the room has no host to show.
    virtual QCoro::Task<std::optional<QVariantMap>> roomHost(QString roomId) = 0;

    virtual QCoro::Task<void> kick(QString roomId, QString targetUid) = 0;
    virtual QCoro::Task<void> transferHost(QString roomId, QString targetUid) = 0;
    virtual QCoro::Task<void> assignSubAdmin(QString roomId, QString targetUid) = 0;
    virtual QCoro::Task<void> removeSubAdmin(QString roomId, QString targetUid) = 0;
    virtual QCoro::Task<void> unban(QString roomId, QString targetUid) = 0;
    // The host's settings: isSecret, and maxMembers and name when given, with the update time; a password
    // an older version stored in the room document goes with them.
    virtual QCoro::Task<void> updateSettings(QString roomId, QVariantMap settings) = 0;
    // The room's password through the cloud's password function, which keeps only a hash of the trimmed
    // text and lets only the host set it; an empty text removes it. Yields whether the room now has one.
    virtual QCoro::Task<bool> setPassword(QString roomId, QString password) = 0;
};

// What the hub's room cache holds of a message a read mark names: its sender and readers as the room's
// listener last reported them. Readers are only ever added, so a reader listed here has read it.
struct KnownReaders {
    QString senderUid;
    QStringList readBy;
};
using KnownMessages = QHash<QString, KnownReaders>; // message id → what is known of it

// The stored messages of rooms and the writes windows ask for.
class MessageStore {
public:
    virtual ~MessageStore() = default;

    // Stores a message the hub built from a window's send or forward; the room's listener fans it out.
    virtual QCoro::Task<void> sendMessage(QString roomId, QVariantMap message) = 0;
    // Deletes the room's conversation for everyone, asked for by byUid; fails with a text for the window.
    virtual QCoro::Task<void> clearRoom(QString roomId, QString byUid) = 0;
    virtual QCoro::Task<void> softDelete(QString roomId, QString messageId, QString uid) = 0;
    // One pass of uid's read marks; the messages in `known` are not read from the cloud again.
    virtual QCoro::Task<void> markRead(QString roomId, QString uid, QStringList messageIds,
                                       KnownMessages known)
        = 0;
    // A page of a one-to-one room's messages older than beforeCreatedAt, oldest first. With beforeId (the
    // oldest message the window shows) the page starts after that message's stored (createdAt, id), so
    // messages of the same millisecond are not skipped.
    virtual QCoro::Task<QList<data::ChatMessage>> olderDirectMessages(QString roomId, qint64 beforeCreatedAt,
                                                                      QString beforeId, int limit)
        = 0;
};

// What the hub offers the listeners it is given (RoomListeners::bind): its rooms and the frames it sends
// to their windows.
class ListenerHost {
public:
    virtual ~ListenerHost() = default;

    virtual bool hasConnections(const QString &roomId) const = 0;
    // The rooms that have windows, "main" and "note" left out, in the hub's order.
    virtual QStringList openRooms() const = 0;
    // A message to the room's windows (cached, journaled; see FanOut::broadcastMessage).
    virtual void broadcastMessage(const QString &roomId, data::ChatMessage &message) = 0;
    virtual void sendEvent(const QString &roomId, const QVariantMap &event) = 0;
    // A new message of a group room that has windows, for the main window's alerts.
    virtual void incomingGroupMessage(const QString &roomId, const data::ChatMessage &message) = 0;
    // Edits the first cached message with the id, if any.
    virtual void editCachedMessage(const QString &roomId, const QString &messageId,
                                   const std::function<void(data::ChatMessage &)> &edit)
        = 0;
    // A message removed from the room leaves its cache: a window that joins later is not shown it.
    virtual void forgetCachedMessage(const QString &roomId, const QString &messageId) = 0;
    virtual QStringList members(const QString &roomId) const = 0;
    virtual void setMembers(const QString &roomId, const QStringList &members) = 0;
    // Builds and sends the room's "members" frame.
    virtual QCoro::Task<void> broadcastMembers(QString roomId) = 0;
    virtual std::optional<data::RoomMeta> roomMeta(const QString &roomId) const = 0;
    virtual void cacheRoomMeta(const QString &roomId, const data::RoomMeta &meta) = 0;
    // "room_meta" with roomId to each window, each with its own myUid.
    virtual void sendMetaToRoom(const QString &roomId, const data::RoomMeta &meta) = 0;
    // {nickname, profileImageUrl} of a participant, cached.
    virtual QCoro::Task<QVariantMap> userMeta(QString uid) = 0;
    // A participant's profile document changed.
    virtual void profileChanged(const QString &uid, const QString &nickname, const QString &profileImageUrl)
        = 0;
};

// The cloud listeners the hub keeps for rooms that have windows.
class RoomListeners {
public:
    virtual ~RoomListeners() = default;

    // The hub hands itself over when it is built and takes itself back (nullptr) when it goes.
    virtual void bind(ListenerHost *) { }
    // Where the room's REST receive watch starts: the creation time of the newest committed message the
    // listener saw; none before the room's first listener.
    virtual std::optional<QDateTime> receiveWatermark(const QString &) const { return std::nullopt; }
    // A committed message the receive watch found: delivered unless the listener already did; a group room
    // whose listener missed it gets its listener restarted.
    virtual void deliverRecovered(const QString &, data::ChatMessage) { }

    // The room's messages listener: completes after its first server snapshot, fails when it cannot start.
    virtual QCoro::Task<void> attachMessages(QString roomId) = 0;
    // The room's newest `count` messages, newest first, as its live listener last heard them from the
    // server; none unless that listener is current and is known to hold every one of them.
    virtual std::optional<QList<data::ChatMessage>> newestHeard(const QString &, int) const
    {
        return std::nullopt;
    }
    // The room document listener of a group room (members and meta).
    virtual void attachRoomDocument(const QString &roomId) = 0;
    // Drops the listeners, generation and seen ids of an idle group room.
    virtual void detachRoom(const QString &roomId) = 0;
    // Changes whenever the room's messages listener is replaced, so work begun under one can tell it is
    // stale.
    virtual quint64 generation(const QString &roomId) const = 0;
    // Listeners still held, for the release record.
    virtual int messageListenerCount() const = 0;
    virtual int roomDocumentListenerCount() const = 0;
    // Keeps one profile listener per participant of the rooms that have windows.
    virtual void syncProfiles(const QStringList &uids) = 0;
    virtual void startReceiveWatch(const QString &roomId, const QString &uid) = 0;
    virtual void stopReceiveWatch(const QString &roomId) = 0;
};

// The REST receive watches of rooms (polling safety nets of the listeners), started and stopped by the
// room listeners.
class ReceiveWatches {
public:
    virtual ~ReceiveWatches() = default;

    // Starts the room's watch unless it has one, no watermark, or the user has no window there.
    virtual void start(const QString &roomId, const QString &uid) = 0;
    virtual void stop(const QString &roomId) = 0;
    // Which watch the room has: 0 for none; a new watch of the room has a new number.
    virtual quint64 watchOf(const QString &roomId) const = 0;
    // The room's watch exists and polls (its user is signed in and has a window there).
    virtual bool isActive(const QString &roomId) const = 0;
};

// This device's presence in group rooms.
class RoomPresence {
public:
    virtual ~RoomPresence() = default;

    // Fails when the room is missing, full or bans the user.
    virtual QCoro::Task<void> join(QString roomId, QString uid) = 0;
    virtual QCoro::Task<void> leave(QString roomId, QString uid) = 0;
};

// The local journal of group room history.
class HistoryJournal {
public:
    virtual ~HistoryJournal() = default;

    virtual QCoro::Task<void> open(QString uid, QString roomId) = 0;
    virtual QCoro::Task<void> flush(QString uid, QString roomId) = 0;
    virtual void record(const QString &uid, const QString &roomId, const data::ChatMessage &message) = 0;
    // Drops what the journal holds in memory for an idle room.
    virtual void forgetRoom(const QString &roomId) = 0;
    // One page of a user's history of the room, oldest first, at most 300, older than beforeKey when given.
    virtual QCoro::Task<QList<data::ChatMessage>> page(QString uid, QString roomId, QString beforeKey) = 0;
};

// People and room lists the windows ask the main window for.
class Directory {
public:
    virtual ~Directory() = default;

    // {nickname, profileImageUrl}; none when the user has no profile.
    virtual QCoro::Task<std::optional<QVariantMap>> userProfile(QString uid) = 0;
    // {friends, lastDocId, hasMore}
    virtual QCoro::Task<std::optional<QVariantMap>> friends(QString uid, std::optional<QString> lastDocId,
                                                            int limit)
        = 0;
    virtual QCoro::Task<std::optional<QVariantList>> rooms(QString myUid) = 0;
    virtual QCoro::Task<std::optional<QVariantList>> forwardTargets(QString myUid) = 0;
};

// Notes between users.
class NoteStore {
public:
    virtual ~NoteStore() = default;

    virtual QCoro::Task<std::optional<QVariantMap>> sentNote(QString noteId) = 0;
    virtual QCoro::Task<void> sendNote(QVariantMap note) = 0;
    // Deletes the sent note and the receiver's copy (the one the sent note names) in one batch, then its
    // stored files; raises when the copies stay.
    virtual QCoro::Task<void> recall(QString noteId, QString toUid) = 0;
};

// The main window: who is signed in, its theme, and what it does when windows open, close or ask.
class MainWindowActions {
public:
    virtual ~MainWindowActions() = default;

    // The account signed in to the main window; empty when nobody is.
    virtual QString signedInUid() const = 0;
    // "light", "dark" or "system".
    virtual QString themeMode() const = 0;
    virtual void themeChanged(const QString &mode) = 0;
    // Every "room_open", "room_close" and "room_focus" as received, and a "room_close" when a window bound
    // to a room goes away.
    virtual void roomEvent(const QVariantMap &event) = 0;
    // Prepares a room when a window joins it (a group room: its first window).
    virtual QCoro::Task<void> prepareRoom(QString roomId) = 0;
    // The hub released an idle group room.
    virtual void roomReleased(const QString &roomId) = 0;
    // A new message arrived in a group room that has windows.
    virtual void incomingGroupMessage(const QString &, const data::ChatMessage &) { }
    virtual void openFriendSelector(const QString &uid) = 0;
    // Starts a note-detail window with the note's JSON text.
    virtual QCoro::Task<void> openNoteDetail(QString noteJson) = 0;
};

// The areas handed to the hub. The hub does not own them; each must outlive it.
struct HubServices {
    RoomStore *rooms = nullptr;
    MessageStore *messages = nullptr;
    RoomListeners *listeners = nullptr;
    RoomPresence *presence = nullptr;
    HistoryJournal *history = nullptr;
    Directory *directory = nullptr; // none: nobody and no room is known (profiles are anonymous)
    NoteStore *notes = nullptr;
    MainWindowActions *mainWindow = nullptr;
};

} // namespace quillmere::app::hub
