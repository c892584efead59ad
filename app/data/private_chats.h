#pragma once

#include "cloud/firestore/references.h"

#include <QCoroTask>
#include <QHash>
#include <QString>
#include <QVariantMap>

#include <functional>

namespace quillmere::cloud {
class Firestore;
} // namespace quillmere::cloud

// One-to-one rooms as the screens that open them see them: the room of a pair of users, made on first use,
// and the signed-in user's unread count in it. Every screen that opens a one-to-one room (the friends tab,
// the friend's profile, the chat window) goes through here, so a room is always made with the same fields.
namespace quillmere::app::data {

// "dm_" + the smaller id + "_" + the larger, in plain string order (UTF-16 code units, a prefix first);
// the same id twice gives "dm_" + a + "_" + a.
QString generateChatRoomId(const QString &a, const QString &b);

class PrivateChatRepository {
public:
    explicit PrivateChatRepository(cloud::Firestore &db)
        : m_db(&db)
    {
    }

    // The room id of the pair. When privateChats/{id} does not exist yet, it is created with users
    // [myUid, otherUid] (in this order), createdAt and updatedAt server time, an empty lastMessage,
    // lastReadMap {myUid: server time, otherUid: null} and unreadCountMap {myUid: 0, otherUid: 0}. The
    // write only creates: a room someone made meanwhile ("already exists") counts as success and keeps its
    // counters, read times and users. Ids that cannot name a document throw std::invalid_argument; other
    // failures end with the database's error.
    QCoro::Task<QString> getOrCreatePrivateChat(QString myUid, QString otherUid) const;
    // The create-only write of getOrCreatePrivateChat without its read: true when this call made the room,
    // false when it was there already (left as it is).
    QCoro::Task<bool> createPrivateChat(QString myUid, QString otherUid) const;

    // myUid's unread count in the pair's room, live: 0 while the room does not exist, its entry in
    // unreadCountMap otherwise (a whole number as it is, any other number truncated toward zero, anything
    // else or no entry 0). A count equal to the last one passed on is not passed again; a listener error
    // passes 0.
    cloud::ListenerRegistration getUnreadCount(const QString &myUid, const QString &otherUid,
                                               std::function<void(qint64)> listener) const;

    // The same counts for every one-to-one room of myUid at once (one query, users array-contains myUid):
    // room id → myUid's count, by the mapping above. A listener error passes an empty map.
    cloud::ListenerRegistration
    listenUnreadCounts(const QString &myUid,
                       std::function<void(const QHash<QString, qint64> &)> listener) const;

private:
    cloud::Firestore *m_db;
};

// The unread count a room document's fields give for uid (see getUnreadCount); exists false: 0.
qint64 unreadCountIn(bool exists, const QVariantMap &fields, const QString &uid);

} // namespace quillmere::app::data
