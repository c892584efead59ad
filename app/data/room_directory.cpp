/*
 * Lists group rooms live, answers one-time reads about names and favourites, and creates rooms.
 * Reads turn cloud documents into records or ids, while creation builds the field maps first and
 * sends them in one batch. The directory holds only the client pointer, so the client has to
 * outlive it. A host's flow needs the room number before create, which refuses a room without one.
 */
#include "app/data/room_directory.h"

#include "app/data/fields.h"
#include "app/data/paths.h"
#include "app/data/repositories.h"
#include "cloud/firestore/firestore.h"

#include <stdexcept>

namespace quillmere::app::data {

namespace {

using cloud::FieldValue;
using cloud::MapFieldValue;

// Built outside the coroutine: GCC 12 cannot hold an initializer list in a coroutine frame.
MapFieldValue roomFields(const NewGroupRoom &room)
{
    // The host is the first and only member, so a query on members finds the new room for them at
    // once. Both times are set by the server in the same commit.
    MapFieldValue fields {
        { QStringLiteral("name"), room.name },
        { QStringLiteral("roomNo"), room.roomNo },
        { QStringLiteral("isSecret"), room.isSecret },
        { QStringLiteral("members"), FieldValue::array({ cloud::Value::string(room.hostUid) }) },
        { QStringLiteral("hostUid"), room.hostUid },
        { QStringLiteral("subAdmins"), FieldValue::array({}) },
        { QStringLiteral("bannedUsers"), FieldValue::array({}) },
        { QStringLiteral("maxMembers"), room.maxMembers },
        { QStringLiteral("roomImageUrl"), room.roomImageUrl },
        { QStringLiteral("createdAt"), FieldValue::serverTimestamp() },
        { QStringLiteral("updatedAt"), FieldValue::serverTimestamp() },
    };
    // Written only when true: a room without a password has no such field, so readers must cope
    // with its absence.
    if (room.hasPassword)
        fields.insert(QStringLiteral("hasPassword"), true);
    return fields;
}

MapFieldValue claimFields(const QString &roomId)
{
    return { { QStringLiteral("roomId"), roomId } };
}

} // namespace

QString roomNumberRecordPath(qint64 roomNo)
{
    // Room number 42 gives a path ending in /numbers/42.
    return paths::roomNumberIndex() + QStringLiteral("/numbers/") + QString::number(roomNo);
}

cloud::ListenerRegistration RoomDirectory::listenRooms(LiveList<ListedRoom> listener) const
{
    const cloud::QueryReference query
        = m_db->collection(paths::chatRooms()).orderBy(QStringLiteral("roomNo"));
    return query.addSnapshotListener([listener = std::move(listener)](const cloud::QuerySnapshot &snapshot,
                                                                      const cloud::FirestoreError *error) {
        // A non-null error comes with an empty list; an empty list with a null error means there
        // are no rooms to list.
        if (error) {
            listener({}, error);
            return;
        }
        QList<ListedRoom> rooms;
        rooms.reserve(snapshot.size());
        for (const cloud::DocumentSnapshot &doc : snapshot.docs()) {
            const QVariantMap fields = plainMap(doc.data());
            rooms << ListedRoom { ChatRoom::fromMap(fields, doc.id()),
                                  flagField(fields, QStringLiteral("hasPassword")) };
        }
        listener(rooms, nullptr);
    });
}

QStringList newRoomFieldOrder()
{
    return { QStringLiteral("name"),        QStringLiteral("roomNo"),     QStringLiteral("isSecret"),
             QStringLiteral("members"),     QStringLiteral("hostUid"),    QStringLiteral("subAdmins"),
             QStringLiteral("bannedUsers"), QStringLiteral("maxMembers"), QStringLiteral("roomImageUrl"),
             QStringLiteral("hasPassword"), QStringLiteral("createdAt"),  QStringLiteral("updatedAt") };
}

QCoro::Task<bool> RoomDirectory::nameTaken(QString name) const
{
    const cloud::QueryReference query = m_db->collection(paths::chatRooms())
                                            .where(QStringLiteral("name"), QStringLiteral("=="), name)
                                            .limit(1);
    const cloud::QuerySnapshot found = co_await query.get();
    co_return found.size() > 0;
}

QCoro::Task<QSet<QString>> RoomDirectory::favoriteRoomIds(QString uid) const
{
    QSet<QString> ids;
    // The uid becomes a path segment, so one such as "a/b" yields an empty set here, where create
    // throws.
    if (!isDocumentId(uid))
        co_return ids;
    const cloud::QuerySnapshot found = co_await m_db->collection(paths::favoriteRooms(uid)).get();
    for (const cloud::DocumentSnapshot &doc : found.docs())
        ids.insert(doc.id());
    co_return ids;
}

QCoro::Task<QString> RoomDirectory::create(NewGroupRoom room) const
{
    requireDocumentIds({ &room.hostUid });
    // Also catches a room whose roomNo was left at its default of 0.
    if (room.roomNo <= 0)
        throw std::invalid_argument("a new room needs a number handed out for it");
    // The id is generated locally, before any write, so both writes below can carry it.
    const cloud::DocumentReference ref = m_db->collection(paths::chatRooms()).doc();
    const QString id = ref.id();
    cloud::WriteBatch batch = m_db->batch();
    batch.create(ref, roomFields(room));
    // An update needs an existing record: a number without one fails the whole batch, and no room
    // is left behind.
    batch.update(m_db->doc(roomNumberRecordPath(room.roomNo)), claimFields(id));
    co_await batch.commit();
    co_return id;
}

} // namespace quillmere::app::data
