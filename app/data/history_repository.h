#pragma once

#include "cloud/core/value.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace quillmere::cloud {
class Firestore;
} // namespace quillmere::cloud

// A user's cloud index of the group messages that reached the user's windows, and the reads of the room's
// messages that the history needs. Every read goes to the server: the index and the messages are checked
// against what the cloud holds now, never against the cache.
namespace quillmere::app::data {

// One entry of a user's history: a message and the key it sorts by ("0000001700000000000_m1").
struct HistoryReference {
    QString id;
    QString sortKey;
    friend bool operator==(const HistoryReference &, const HistoryReference &) = default;
};

// One change of the index: the entry written whole with its sort key, or deleted when there is none.
struct HistoryIndexWrite {
    QString messageId;
    std::optional<QString> sortKey;
};

// What the server holds as a message's creation time.
struct StoredMessageTime {
    enum class State { Missing, NotTimestamp, Known };
    State state = State::Missing;
    qint64 ms = 0; // with Known: epoch milliseconds
};

class GroupHistoryRepository {
public:
    explicit GroupHistoryRepository(cloud::Firestore &db)
        : m_db(&db)
    {
    }

    // The index written in one batch, in the given order.
    QCoro::Task<void> writeIndex(QString uid, QString roomId, QList<HistoryIndexWrite> writes) const;
    // Index entries by sort key, newest first, older than afterKey when it is not empty.
    QCoro::Task<QList<HistoryReference>> indexPage(QString uid, QString roomId, QString afterKey,
                                                   int limit) const;
    // The stored createdAt of one message of the room.
    QCoro::Task<StoredMessageTime> messageTime(QString roomId, QString messageId) const;
    // The room's messages with the given ids (at most 30), as stored; ids not found are left out.
    QCoro::Task<QList<std::pair<QString, cloud::Map>>> messagesById(QString roomId, QStringList ids) const;

private:
    cloud::Firestore *m_db;
};

} // namespace quillmere::app::data
