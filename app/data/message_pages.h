#pragma once

#include "app/data/records.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace quillmere::cloud {
class DocumentSnapshot;
class Firestore;
} // namespace quillmere::cloud

// Pages of a room's stored messages (chatRooms/{id}/messages or privateChats/{id}/messages), read by the
// main window when a room is prepared and by the hub for a window's older page, as ChatMessage records
// (createdAt none when the stored one is not a server time).
namespace quillmere::app::data {

// A stored message as these pages give it (createdAt none unless the stored one is a server time).
ChatMessage storedMessage(const cloud::DocumentSnapshot &doc);

class MessagePages {
public:
    explicit MessagePages(cloud::Firestore &db)
        : m_db(&db)
    {
    }

    // The room's newest messages by createdAt, newest first, at most `limit`.
    QCoro::Task<QList<ChatMessage>> newest(QString roomId, int limit) const;

    // Up to `limit` messages older than the cursor, oldest first; a createdAt that is not a time reads as
    // null. The cursor is beforeCreatedAt, or, when beforeId names a stored message with a time, that
    // message's stored (createdAt, id): messages of the same millisecond as it are then not skipped.
    QCoro::Task<QList<ChatMessage>> olderThan(QString roomId, qint64 beforeCreatedAt, QString beforeId,
                                              int limit) const;

private:
    cloud::Firestore *m_db;
};

} // namespace quillmere::app::data
