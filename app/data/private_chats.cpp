#include "app/data/private_chats.h"

#include <exception>

#include "app/data/fields.h"
#include "app/data/listeners.h"
#include "app/data/paths.h"
#include "app/data/repositories.h"
#include "cloud/firestore/firestore.h"

#include <cmath>
#include <limits>
#include <memory>

namespace quillmere::app::data {

namespace {

using cloud::FieldValue;
using cloud::MapFieldValue;

// Built outside the coroutine: GCC 12 cannot hold an initializer list in a coroutine frame.
MapFieldValue newRoomFields(const QString &myUid, const QString &otherUid)
{
    const FieldValue now = FieldValue::serverTimestamp();
    MapFieldValue reads { { myUid, now } };
    MapFieldValue counts { { myUid, qint64(0) } };
    // The same id twice names one entry, the creator's.
    if (otherUid != myUid) {
        reads.insert(otherUid, FieldValue(cloud::Value::null()));
        counts.insert(otherUid, qint64(0));
    }
    return {
        { QStringLiteral("users"),
          FieldValue::array({ cloud::Value::string(myUid), cloud::Value::string(otherUid) }) },
        { QStringLiteral("createdAt"), now },
        { QStringLiteral("updatedAt"), now },
        { QStringLiteral("lastMessage"), QString() },
        { QStringLiteral("lastReadMap"), reads },
        { QStringLiteral("unreadCountMap"), counts },
    };
}

// The create-only write; false when the room was there first.
QCoro::Task<bool> commitCreate(cloud::WriteBatch batch)
{
    bool raced = false;
    // Rethrown after the handler: a bare "throw;" inside a coroutine's catch ends the process under GCC 12
    // (seen when the client closes during the commit).
    std::exception_ptr failure;
    try {
        co_await batch.commit();
    } catch (const cloud::FirestoreError &error) {
        if (error.statusCode() == cloud::StatusCode::AlreadyExists)
            raced = true;
        else
            failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return !raced;
}

} // namespace

QString generateChatRoomId(const QString &a, const QString &b)
{
    return paths::directRoomId(a, b);
}

qint64 unreadCountIn(bool exists, const QVariantMap &fields, const QString &uid)
{
    if (!exists)
        return 0;
    const QVariant entry = mapField(fields, QStringLiteral("unreadCountMap")).value(uid);
    switch (entry.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::ULongLong:
    case QMetaType::UInt:
        return entry.toLongLong();
    case QMetaType::Double: {
        const double v = std::trunc(entry.toDouble());
        // Out of range of a whole number (and NaN) reads as no count.
        if (!std::isfinite(v) || std::fabs(v) >= 9.2e18)
            return 0;
        return qint64(v);
    }
    default:
        return 0;
    }
}

QCoro::Task<QString> PrivateChatRepository::getOrCreatePrivateChat(QString myUid, QString otherUid) const
{
    requireDocumentIds({ &myUid, &otherUid });
    const QString roomId = generateChatRoomId(myUid, otherUid);
    cloud::Firestore *db = m_db;
    const cloud::DocumentReference ref = db->doc(paths::privateChat(roomId));
    const cloud::DocumentSnapshot snapshot = co_await ref.get();
    if (!snapshot.exists())
        co_await PrivateChatRepository(*db).createPrivateChat(myUid, otherUid);
    co_return roomId;
}

QCoro::Task<bool> PrivateChatRepository::createPrivateChat(QString myUid, QString otherUid) const
{
    requireDocumentIds({ &myUid, &otherUid });
    cloud::WriteBatch batch = m_db->batch();
    batch.create(m_db->doc(paths::privateChat(generateChatRoomId(myUid, otherUid))),
                 newRoomFields(myUid, otherUid));
    co_return co_await commitCreate(std::move(batch));
}

cloud::ListenerRegistration PrivateChatRepository::getUnreadCount(const QString &myUid,
                                                                  const QString &otherUid,
                                                                  std::function<void(qint64)> listener) const
{
    if (!isDocumentId(myUid) || !isDocumentId(otherUid)) {
        return refusedId<cloud::DocumentSnapshot>(
            [listener](const cloud::DocumentSnapshot &, const cloud::FirestoreError *) { listener(0); });
    }
    auto last = std::make_shared<std::optional<qint64>>();
    return m_db->doc(paths::privateChat(generateChatRoomId(myUid, otherUid)))
        .addSnapshotListener(
            [listener = std::move(listener), last, myUid](const cloud::DocumentSnapshot &snapshot,
                                                          const cloud::FirestoreError *error) {
                const qint64 count
                    = error ? 0 : unreadCountIn(snapshot.exists(), plainMap(snapshot.data()), myUid);
                if (*last == count)
                    return;
                *last = count;
                listener(count);
            });
}

cloud::ListenerRegistration
PrivateChatRepository::listenUnreadCounts(const QString &myUid,
                                          std::function<void(const QHash<QString, qint64> &)> listener) const
{
    if (!isDocumentId(myUid)) {
        return refusedId<cloud::QuerySnapshot>(
            [listener](const cloud::QuerySnapshot &, const cloud::FirestoreError *) { listener({}); });
    }
    return m_db->collection(paths::privateChats())
        .where(QStringLiteral("users"), QStringLiteral("array-contains"), FieldValue(myUid))
        .addSnapshotListener([listener = std::move(listener), myUid](const cloud::QuerySnapshot &s,
                                                                     const cloud::FirestoreError *error) {
            QHash<QString, qint64> counts;
            if (!error) {
                for (const cloud::DocumentSnapshot &doc : s.docs())
                    counts.insert(doc.id(), unreadCountIn(true, plainMap(doc.data()), myUid));
            }
            listener(counts);
        });
}

} // namespace quillmere::app::data
