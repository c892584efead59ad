#pragma once

#include "app/data/message_repository.h"
#include "app/data/repositories.h"

#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

namespace quillmere::cloud {
class Storage;
}

namespace quillmere::app::messages {

class ChatClock;

// The object path a message's picture or file reference names in this project's storage: a download URL
// of its own bucket (exactly as the storage hands them out), or a plain path; normalised. None for a
// foreign URL, a URL of another bucket, a text that ends in "/" or holds a "." or ".." segment.
std::optional<QString> storagePathOf(const cloud::Storage &storage, const QString &reference);
// Whether the normalised path names one object in the room's own folders (chat_images/{roomId}/… or
// chat_files/{roomId}/…).
bool isRoomObject(const QString &path, const QString &roomId);

// The pictures and files of rooms as stored objects: their deletion when a room is cleared, and the copy
// a forward makes into its target room.
class RoomStorage {
public:
    RoomStorage(cloud::Storage &storage, ChatClock &clock);

    // Deletes the object the reference names when it is one of the room's own; another room's object, a
    // profile picture, a folder or a foreign URL is skipped with a debug line. Never fails: a failed
    // delete is written to the debug output.
    QCoro::Task<void> deleteStorageSmart(QString reference, QString roomId) const;

    // What a forward into targetRoomId stores for a picture (or a file named fileName): a reference to an
    // object of this project's storage outside the target room's folders is copied into them first, named
    // as an upload there, and the copy's download URL comes back; any other reference comes back as it is.
    // Fails when the copy fails.
    QCoro::Task<QString> copyIntoRoom(QString reference, QString targetRoomId, bool picture,
                                      QString fileName) const;

private:
    cloud::Storage *m_storage;
    ChatClock *m_clock;
};

// A group room cleared by its host or a sub-admin: every message deleted in passes of 300, each pass's own
// pictures and files first (a few deletions at once, all of them ended before the pass's batch), then the
// room's last message cleared. Fails with a text for the window.
class RoomClearing {
public:
    static constexpr int kPass = 300;
    // The storage deletions of a pass that run at once (as many as the network manager opens connections
    // to one host).
    static constexpr int kDeletesInFlight = 6;

    RoomClearing(const data::RoomRepository &rooms, const data::MessageRepository &messages,
                 const RoomStorage &storage);

    QCoro::Task<void> onClearRoom(QString roomId, QString uid) const;
    // Told the number of messages each pass deleted, after its batch.
    void setPassObserver(std::function<void(int deleted)> observer) { m_passObserver = std::move(observer); }

private:
    data::RoomRepository m_rooms;
    data::MessageRepository m_messages;
    const RoomStorage *m_storage;
    std::function<void(int)> m_passObserver;
};

} // namespace quillmere::app::messages
