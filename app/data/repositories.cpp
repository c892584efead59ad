#include "app/data/repositories.h"

#include "app/data/fields.h"
#include "app/data/paths.h"
#include "cloud/core/path.h"
#include "cloud/firestore/firestore.h"

#include <stdexcept>

namespace quillmere::app::data {

namespace {

// The document's fields, none when it does not exist. Awaits only locals: the repository may be gone when
// the read completes.
QCoro::Task<std::optional<QVariantMap>> readDocument(cloud::DocumentReference ref)
{
    const cloud::DocumentSnapshot snapshot = co_await ref.get();
    if (!snapshot.exists())
        co_return std::nullopt;
    co_return plainMap(snapshot.data());
}

} // namespace

bool isDocumentId(const QString &id)
{
    return cloud::isValidId(id);
}

void requireDocumentIds(std::initializer_list<const QString *> ids)
{
    for (const QString *id : ids) {
        if (!isDocumentId(*id))
            throw std::invalid_argument("Not a document id: " + id->toStdString());
    }
}

QCoro::Task<std::optional<ChatRoom>> RoomRepository::groupRoom(QString roomId) const
{
    if (!isDocumentId(roomId))
        co_return std::nullopt;
    const auto fields = co_await readDocument(m_db->doc(paths::chatRoom(roomId)));
    if (!fields)
        co_return std::nullopt;
    co_return ChatRoom::fromMap(*fields, roomId);
}

QCoro::Task<std::optional<DirectRoom>> RoomRepository::directRoom(QString roomId) const
{
    if (!isDocumentId(roomId))
        co_return std::nullopt;
    const auto fields = co_await readDocument(m_db->doc(paths::privateChat(roomId)));
    if (!fields)
        co_return std::nullopt;
    co_return DirectRoom::fromMap(*fields, roomId);
}

QCoro::Task<std::optional<RoomSettings>> RoomRepository::roomSettings(QString uid, QString roomId) const
{
    if (!isDocumentId(uid) || !isDocumentId(roomId))
        co_return std::nullopt;
    const auto fields = co_await readDocument(m_db->doc(paths::roomSettings(uid, roomId)));
    if (!fields)
        co_return std::nullopt;
    co_return RoomSettings::fromMap(*fields);
}

QCoro::Task<void> RoomRepository::setRoomSetting(QString uid, QString roomId, QString field, bool value) const
{
    requireDocumentIds({ &uid, &roomId });
    if (field != QStringLiteral("mute") && field != QStringLiteral("popupMuted"))
        throw std::invalid_argument("Not a room setting: " + field.toStdString());
    const cloud::DocumentReference ref = m_db->doc(paths::roomSettings(uid, roomId));
    const cloud::MapFieldValue fields { { field, cloud::FieldValue(value) },
                                        { QStringLiteral("updatedAt"),
                                          cloud::FieldValue::serverTimestamp() } };
    co_await ref.set(fields, cloud::SetOptions::mergeAll());
}

QCoro::Task<std::optional<UserProfile>> UserRepository::profile(QString uid) const
{
    if (!isDocumentId(uid))
        co_return std::nullopt;
    const auto fields = co_await readDocument(m_db->doc(paths::user(uid)));
    if (!fields)
        co_return std::nullopt;
    co_return UserProfile::fromMap(*fields, uid);
}

QCoro::Task<std::optional<Note>> NoteRepository::sentNote(QString noteId) const
{
    if (!isDocumentId(noteId))
        co_return std::nullopt;
    const auto fields = co_await readDocument(m_db->doc(paths::sentNote(noteId)));
    if (!fields)
        co_return std::nullopt;
    co_return Note::fromMap(*fields, noteId);
}

QCoro::Task<void> NoteRepository::recall(QString noteId, QString toUid) const
{
    requireDocumentIds({ &noteId, &toUid });
    cloud::WriteBatch batch = m_db->batch();
    batch.remove(m_db->doc(paths::sentNote(noteId)));
    batch.remove(m_db->doc(paths::note(toUid, noteId)));
    co_await batch.commit();
}

} // namespace quillmere::app::data
