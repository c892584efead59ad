#pragma once

#include "app/data/repositories.h"

#include <QCoroTask>
#include <QSet>
#include <QString>
#include <QVariant>

#include <optional>

namespace quillmere::cloud {
class Firestore;
}

namespace quillmere::app::data {

// A group room as its creator writes it: the fields of a new chatRooms document.
struct NewGroupRoom {
    QString hostUid;
    QString name;
    qint64 roomNo = 0; // handed to the host by the room-number function
    bool isSecret = false;
    bool hasPassword = false; // the password itself goes to the password function, never here
    qint64 maxMembers = 10;
    QString roomImageUrl;
};

// A group room as the chats tab lists it: the record and whether the cloud keeps a password for it.
struct ListedRoom {
    ChatRoom room;
    bool hasPassword = false;
};

// chatRoomIndex/meta/numbers/{roomNo}: the record of a number the room-number function handed out.
QString roomNumberRecordPath(qint64 roomNo);

// The field names of a new room's document, in the order they are written.
QStringList newRoomFieldOrder();

// The group rooms as the chats tab and the creation sheet see them: names in use, the user's favourite
// rooms, and a new room.
class RoomDirectory {
public:
    explicit RoomDirectory(cloud::Firestore &db)
        : m_db(&db)
    {
    }

    // Every group room by roomNo (a room without one is not listed).
    cloud::ListenerRegistration listenRooms(LiveList<ListedRoom> listener) const;
    // Whether a group room of exactly this name exists (one result at most is read).
    QCoro::Task<bool> nameTaken(QString name) const;
    // The ids under users/{uid}/favoriteRooms, read once.
    QCoro::Task<QSet<QString>> favoriteRoomIds(QString uid) const;
    // Writes the room under a new id and claims its number for it in the same commit (the number's record
    // chatRoomIndex/meta/numbers/{roomNo} takes the room's id), so the number and the room stand or fall
    // together. Yields the new id.
    QCoro::Task<QString> create(NewGroupRoom room) const;

private:
    cloud::Firestore *m_db;
};

} // namespace quillmere::app::data
