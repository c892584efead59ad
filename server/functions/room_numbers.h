#pragma once

#include <QString>

#include <functional>

namespace quillmere::server {

class DocumentStore;

// Takes one room number from chatRoomIndex/meta ({nextNo, freeNos}) in an optimistic read-modify-write
// that is retried when another writer got there first: the smallest free number, else nextNo (which then
// grows by one); a missing index starts at 1. The same commit records who the number went to in
// chatRoomIndex/meta/numbers/{roomNo} ({uid, allocatedAt}); the room created with it claims that record
// ({roomId}) in its own commit, so a number serves one room of the user it was handed to. done gets the
// number, or 0 when the index is unusable.
void allocateRoomNumber(DocumentStore &store, const QString &uid,
                        std::function<void(qint64 roomNo, const QString &error)> done, int attemptsLeft = 20);

// The number allocateRoomNumber would hand out now, without taking it: the smallest free number, else
// nextNo, 1 when there is no index yet. 0, with the reason in error, when the index is unusable.
qint64 peekRoomNumber(DocumentStore &store, QString *error);

// chatRoomIndex/meta/numbers/{roomNo}, relative to the documents root.
QString roomNumberRecordPath(qint64 roomNo);

} // namespace quillmere::server
