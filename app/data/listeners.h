#pragma once

#include "cloud/firestore/error.h"
#include "cloud/firestore/references.h"

#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <memory>
#include <optional>

namespace quillmere::cloud {
class Firestore;
}

// The live document listeners of the hub: a room's messages in creation order, a group room's document and
// a user's profile document. An interface, so the hub's timing rules can be driven by hand in tests; the
// cloud form is the program's.
namespace quillmere::app::data {

// The refusal of an id that cannot name a document, delivered like any listener error: later, and only
// while the returned registration lives.
template<typename Snapshot, typename Listener> cloud::ListenerRegistration refusedId(Listener listener)
{
    auto live = std::make_shared<bool>(true);
    QTimer::singleShot(0, [live, listener = std::move(listener)] {
        if (!*live)
            return;
        const cloud::FirestoreError error(cloud::StatusCode::InvalidArgument,
                                          QStringLiteral("The id does not name a document"));
        listener(Snapshot {}, &error);
    });
    return cloud::ListenerRegistration([live] { *live = false; });
}

// Which part of a room's messages a listener follows, and what the listener it replaces had heard.
struct MessageFeed {
    std::optional<cloud::Timestamp> from; // from this creation time on (inclusive); none: the whole room
    int keepNewest = 0; // the listener keeps only the newest this many (0: all it follows)
    std::optional<cloud::QuerySnapshot> since; // its first snapshot tells only what differs from this
};

class RoomFeeds {
public:
    virtual ~RoomFeeds();

    // The room's messages ordered by createdAt, with metadata-only changes (pending writes confirmed,
    // cache to server) reported as snapshots too.
    virtual cloud::ListenerRegistration messages(const QString &roomId, cloud::QueryListener listener) = 0;
    // The same as the feed says (this process's own pending writes, which have no server time yet, are
    // not in a feed with a start). Without a cloud of its own, the whole list.
    virtual cloud::ListenerRegistration messagesFrom(const QString &roomId, const MessageFeed &feed,
                                                     cloud::QueryListener listener)
    {
        Q_UNUSED(feed);
        return messages(roomId, std::move(listener));
    }
    // The creation time of the room's count-th newest message (of the oldest when it has fewer); none for
    // a room without messages, or without a cloud of its own.
    virtual QCoro::Task<std::optional<cloud::Timestamp>> startOfNewest(QString roomId, int count);
    // chatRooms/{roomId}.
    virtual cloud::ListenerRegistration groupRoom(const QString &roomId, cloud::DocumentListener listener)
        = 0;
    // users/{uid}.
    virtual cloud::ListenerRegistration user(const QString &uid, cloud::DocumentListener listener) = 0;
};

// Over the process's documents client. An id that cannot name one document gets an "invalid-argument"
// error from the event loop instead of a listener.
class CloudRoomFeeds final : public RoomFeeds {
public:
    explicit CloudRoomFeeds(cloud::Firestore &db)
        : m_db(&db)
    {
    }

    cloud::ListenerRegistration messages(const QString &roomId, cloud::QueryListener listener) override;
    cloud::ListenerRegistration messagesFrom(const QString &roomId, const MessageFeed &feed,
                                             cloud::QueryListener listener) override;
    QCoro::Task<std::optional<cloud::Timestamp>> startOfNewest(QString roomId, int count) override;
    cloud::ListenerRegistration groupRoom(const QString &roomId, cloud::DocumentListener listener) override;
    cloud::ListenerRegistration user(const QString &uid, cloud::DocumentListener listener) override;

private:
    cloud::Firestore *m_db;
};

} // namespace quillmere::app::data
