#pragma once

#include <QString>

#include <functional>

namespace quillmere::server {

class DocumentStore;

// Takes one room number from chatRoomIndex/meta ({nextNo, freeNos}) in an optimistic read-modify-write
// that is retried when another writer got there first: the smallest free number, else nextNo (which then
// grows by one); a missing index starts at 1. done gets the number, or 0 when the index is unusable.
void allocateRoomNumber(DocumentStore &store, std::function<void(qint64 roomNo, const QString &error)> done,
                        int attemptsLeft = 20);

} // namespace quillmere::server
