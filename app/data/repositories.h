#pragma once

#include "app/data/records.h"

#include <QCoroTask>
#include <QString>

#include <initializer_list>
#include <optional>

namespace quillmere::cloud {
class Firestore;
class DocumentSnapshot;
} // namespace quillmere::cloud

// The application's reads and writes of the cloud documents, by record. Each repository works over the
// process's documents client and keeps nothing else; an id that could not name a document of its own (a
// "/" in it, empty, "." or "..") finds nothing on a read and fails a write, so no caller's text reaches
// another document.
namespace quillmere::app::data {

class RoomRepository {
public:
    explicit RoomRepository(cloud::Firestore &db)
        : m_db(&db)
    {
    }

    QCoro::Task<std::optional<ChatRoom>> groupRoom(QString roomId) const;
    QCoro::Task<std::optional<DirectRoom>> directRoom(QString roomId) const;

    // None when the user never switched anything in the room.
    QCoro::Task<std::optional<RoomSettings>> roomSettings(QString uid, QString roomId) const;
    // Merges one switch ("mute" or "popupMuted") and the time of the change; the other switch stays.
    QCoro::Task<void> setRoomSetting(QString uid, QString roomId, QString field, bool value) const;

private:
    cloud::Firestore *m_db;
};

class UserRepository {
public:
    explicit UserRepository(cloud::Firestore &db)
        : m_db(&db)
    {
    }

    QCoro::Task<std::optional<UserProfile>> profile(QString uid) const;

private:
    cloud::Firestore *m_db;
};

class NoteRepository {
public:
    explicit NoteRepository(cloud::Firestore &db)
        : m_db(&db)
    {
    }

    // The sender's copy.
    QCoro::Task<std::optional<Note>> sentNote(QString noteId) const;
    // Deletes the sender's copy and the receiver's copy in one batch; the stored files stay.
    QCoro::Task<void> recall(QString noteId, QString toUid) const;

private:
    cloud::Firestore *m_db;
};

// Ids a repository accepts as one path segment.
bool isDocumentId(const QString &id);
// Throws std::invalid_argument for the first that is not one: a write must not reach another document.
void requireDocumentIds(std::initializer_list<const QString *> ids);

} // namespace quillmere::app::data
