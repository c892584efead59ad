/*
 * Turns stored references into normalised object paths and lets those paths decide what is deleted
 * with a room or copied for a forward. Both jobs resolve a reference with storagePathOf and then
 * ask isRoomObject whether the room owns it; deletion goes on only for the room's own objects,
 * copying only for others. Clearing checks the caller's role, then repeats passes of page, objects
 * and message batch until a page comes back empty, and marks the room cleared last. The coroutines
 * copy members into locals before suspending, but the storage objects behind the pointers must
 * outlive the work.
 */
#include "app/services/messages/room_storage.h"

#include "app/data/paths.h"
#include "app/services/messages/chat_clock.h"
#include "cloud/storage/storage.h"

#include <QDebug>
#include <QUrl>
#include <QVariantMap>

#include <memory>
#include <stdexcept>
#include <vector>

namespace quillmere::app::messages {

namespace {

// A room's failure text as the window shows it.
class ClearingRefused : public std::runtime_error {
public:
    // The text is stored as UTF-8, so whoever shows what() has to read it back as UTF-8.
    explicit ClearingRefused(const QString &text)
        : std::runtime_error(text.toStdString())
    {
    }
};

// The references of one clearing pass, shared by the deletions that work through them.
struct PassObjects {
    QString roomId;
    QStringList references;
    // Index of the first reference not yet taken; it only grows, and the pass is used up once it
    // equals the list's size.
    qsizetype next = 0;
};

// Deletes the pass's objects one after another until none is left to take; never fails, as
// deleteStorageSmart does not.
QCoro::Task<void> deletePassObjects(const RoomStorage *storage, std::shared_ptr<PassObjects> work)
{
    while (work->next < work->references.size()) {
        // Taking the reference and advancing the index happen with no suspension between them, so
        // tasks on one thread never get the same object. With 8 references and 6 tasks that all
        // suspend, indexes 0 to 5 go out at once and 6 and 7 go to whichever tasks finish first.
        const QString reference = work->references.at(work->next++);
        co_await storage->deleteStorageSmart(reference, work->roomId);
    }
}

bool holdsRole(const QVariant &subAdmins, const QString &uid)
{
    // In the map form only a real boolean true grants the role: a uid that maps to false, 1 or the
    // text "true" does not hold it.
    if (subAdmins.typeId() == QMetaType::QVariantMap) {
        const QVariant entry = subAdmins.toMap().value(uid);
        return entry.typeId() == QMetaType::Bool && entry.toBool();
    }
    if (subAdmins.typeId() == QMetaType::QVariantList || subAdmins.typeId() == QMetaType::QStringList) {
        for (const QVariant &e : subAdmins.toList()) {
            if (e.typeId() == QMetaType::QString && e.toString() == uid)
                return true;
        }
    }
    return false;
}

} // namespace

std::optional<QString> storagePathOf(const cloud::Storage &storage, const QString &reference)
{
    if (reference.isEmpty() || reference.endsWith(u'/'))
        return std::nullopt;
    QString path;
    // The prefix alone decides, so a plain path that begins with "http" is also read as a URL, and
    // refused if it does not resolve.
    if (reference.startsWith(QLatin1String("http"))) {
        try {
            const cloud::StorageReference ref = storage.refFromURL(reference);
            // Only a link of this storage's own base and bucket, naming the object as the storage does.
            const QString given = QUrl(reference)
                                      .adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment)
                                      .toString(QUrl::FullyEncoded);
            // The link is rebuilt from the parsed reference and compared in encoded form. Query
            // and fragment are removed first, so a download token does not count as a difference.
            if (ref.bucket() != storage.ref().bucket()
                || given != QUrl(ref.objectUrl()).toString(QUrl::FullyEncoded))
                return std::nullopt;
            path = ref.fullPath();
        } catch (const std::exception &) {
            return std::nullopt;
        }
    } else {
        path = reference;
    }
    // Skipping empty parts makes spellings of one path equal: "/chat_images//r1/5.jpg" becomes
    // "chat_images/r1/5.jpg", the form isRoomObject expects.
    const QStringList segments = path.split(u'/', Qt::SkipEmptyParts);
    for (const QString &segment : segments) {
        if (segment == u"." || segment == u"..")
            return std::nullopt;
    }
    if (segments.isEmpty())
        return std::nullopt;
    return segments.join(u'/');
}

bool isRoomObject(const QString &path, const QString &roomId)
{
    // Empty parts are kept here so that they can be refused. "chat_images/r1" has too few segments
    // and "chat_images/r1/" has an empty third one, so neither folder form passes as an object.
    const QStringList segments = path.split(u'/');
    return segments.size() >= 3 && data::paths::isRoomId(roomId)
        && (segments[0] == u"chat_images" || segments[0] == u"chat_files") && segments[1] == roomId
        && !segments.contains(QString());
}

RoomStorage::RoomStorage(cloud::Storage &storage, ChatClock &clock)
    : m_storage(&storage)
    , m_clock(&clock)
{
}

QCoro::Task<void> RoomStorage::deleteStorageSmart(QString reference, QString roomId) const
{
    if (reference.isEmpty())
        co_return;
    const std::optional<QString> path = storagePathOf(*m_storage, reference);
    if (!path || !isRoomObject(*path, roomId)) {
        qDebug().noquote() << "스토리지 삭제 건너뜀 (이 방의 객체가 아님):" << reference;
        co_return;
    }
    // A failure ends here, so one object that cannot be removed does not stop the clearing pass
    // that awaits this call.
    try {
        const cloud::StorageReference ref = m_storage->ref(*path);
        co_await ref.remove();
    } catch (const std::exception &error) {
        qDebug().noquote() << "스토리지 삭제 실패: " << error.what();
    }
}

QCoro::Task<QString> RoomStorage::copyIntoRoom(QString reference, QString targetRoomId, bool picture,
                                               QString fileName) const
{
    const std::optional<QString> path = storagePathOf(*m_storage, reference);
    // A reference already inside the target room comes back unchanged, so no second copy is made
    // there.
    if (!path || isRoomObject(*path, targetRoomId))
        co_return reference;
    cloud::Storage *storage = m_storage;
    ChatClock *clock = m_clock;
    const cloud::StorageReference source = storage->ref(*path);
    const QByteArray bytes = co_await source.getData();
    const qint64 now = clock->nowMs();
    // Without a given name the last path segment serves: "chat_files/r1/17_plan.pdf" gives
    // "17_plan.pdf". Pictures are named from the room and time alone.
    if (fileName.isEmpty())
        fileName = path->section(u'/', -1);
    const cloud::StorageReference copy
        = storage->ref(picture ? data::paths::chatImage(targetRoomId, now)
                               : data::paths::chatFile(targetRoomId, now, fileName));
    co_await copy.putData(bytes);
    co_return co_await copy.getDownloadURL();
}

RoomClearing::RoomClearing(const data::RoomRepository &rooms, const data::MessageRepository &messages,
                           const RoomStorage &storage)
    : m_rooms(rooms)
    , m_messages(messages)
    , m_storage(&storage)
{
}

QCoro::Task<void> RoomClearing::onClearRoom(QString roomId, QString uid) const
{
    const data::RoomRepository rooms = m_rooms;
    const data::MessageRepository messages = m_messages;
    const RoomStorage *storage = m_storage;
    const std::function<void(int)> observer = m_passObserver;
    const std::optional<QVariantMap> room = co_await rooms.groupRoomFields(roomId);
    if (!room)
        throw ClearingRefused(QStringLiteral("방이 존재하지 않습니다"));
    const QVariant host = room->value(QStringLiteral("hostUid"));
    // The type check keeps a missing or non-text host field from matching through its empty string
    // conversion.
    const bool isHost = !uid.isEmpty() && host.typeId() == QMetaType::QString && host.toString() == uid;
    if (!isHost && !holdsRole(room->value(QStringLiteral("subAdmins")), uid))
        throw ClearingRefused(QStringLiteral("권한이 없습니다 (방장/부방장만 가능)"));
    for (;;) {
        // No cursor is kept: each batch removes the page it was built from, so the same query then
        // yields the next messages. 650 messages give pages of 300, 300 and 50, and a fourth,
        // empty page ends the loop.
        const QList<data::StoredAttachment> page = co_await messages.attachmentPage(roomId, kPass);
        if (page.isEmpty())
            break;
        QStringList ids;
        auto work = std::make_shared<PassObjects>();
        work->roomId = roomId;
        for (const data::StoredAttachment &message : page) {
            for (const QString &reference : { message.imageUrl, message.fileUrl }) {
                if (!reference.isEmpty())
                    work->references << reference;
            }
            // The id is taken even when the message has no references, since its document must go
            // with the batch too.
            ids << message.id;
        }
        // The pass's objects go a few at a time, all of them before its batch.
        std::vector<QCoro::Task<void>> deleting;
        // Each task starts running when it is called, so this loop already has the deletions under
        // way; a short list starts fewer tasks.
        for (int i = 0; i < kDeletesInFlight && i < work->references.size(); ++i)
            deleting.push_back(deletePassObjects(storage, work));
        for (QCoro::Task<void> &task : deleting)
            co_await std::move(task);
        // The messages hold the references by which their objects are found. Deleting them last
        // means a run broken off earlier finds the same objects again; if this call throws, the
        // room is not marked cleared.
        co_await messages.deleteMessages(roomId, ids);
        qDebug() << "chat: clearing room=" << roomId << "deleted=" << ids.size();
        if (observer)
            observer(int(ids.size()));
    }
    co_await rooms.markCleared(roomId);
}

} // namespace quillmere::app::messages
