/*
 * Marks notes read, deletes them singly or by day, and recalls sent notes together with their
 * stored files. The day operations turn a DayRange into a createdAt query; the deletes then remove
 * the hits in batches, while recallDay passes each hit to recall. Within a recall the documents go
 * first and the storage objects after them, through deleteStoredFile. The storage getter is called
 * anew for each file, so its answer may change during the object's life.
 */
#include "app/data/note_actions.h"

#include "app/data/fields.h"
#include "app/data/paths.h"
#include "app/data/repositories.h"
#include "cloud/firestore/firestore.h"
#include "cloud/storage/storage.h"

#include <QDebug>
#include <QUrl>

#include <exception>

namespace quillmere::app::data {

namespace {

const QString kCreatedAt = QStringLiteral("createdAt");

// An empty fromUid leaves out the sender filter, which suits a collection that already belongs to
// one user. The range is half open, so a note stamped exactly at the next midnight falls into the
// next day alone, and a note whose createdAt is not a timestamp matches no day. In Firestore the
// sender filter combined with the range needs a composite index.
cloud::QueryReference dayQuery(cloud::Firestore &db, const QString &collection, const QString &fromUid,
                               DayRange day)
{
    cloud::QueryReference query = db.collection(collection);
    if (!fromUid.isEmpty())
        query = query.where(QStringLiteral("fromUid"), QStringLiteral("=="), cloud::FieldValue(fromUid));
    return query
        .where(kCreatedAt, QStringLiteral(">="), cloud::FieldValue(cloud::Timestamp::fromMillis(day.startMs)))
        .where(kCreatedAt, QStringLiteral("<"), cloud::FieldValue(cloud::Timestamp::fromMillis(day.endMs)));
}

} // namespace

// In UTC, 1970-01-02 gives startMs 86400000 and endMs 172800000. The end is the start of the next
// date rather than the start plus 24 hours, so consecutive days meet without gap or overlap.
DayRange dayRange(QDate date, const QTimeZone &zone)
{
    // startOfDay also finds the first moment of a day whose midnight a clock change skips.
    return { date.startOfDay(zone).toMSecsSinceEpoch(),
             date.addDays(1).startOfDay(zone).toMSecsSinceEpoch() };
}

// The zone decides the day: 0 ms is "1970-01-01" in UTC but "1969-12-31" in a zone behind it. Use
// the zone given to dayRange, or a note's key and its range can disagree.
QString dateKeyOf(qint64 ms, const QTimeZone &zone)
{
    return QDateTime::fromMSecsSinceEpoch(ms, zone).date().toString(QStringLiteral("yyyy-MM-dd"));
}

QDate dateOfKey(const QString &key)
{
    return QDate::fromString(key, QStringLiteral("yyyy-MM-dd"));
}

QStringList storedUrlsOf(const NoteDocument &note)
{
    QStringList urls;
    for (const NoteImageEntry &image : note.imageUrls)
        if (!image.url.isEmpty())
            urls << image.url;
    for (const NoteFileEntry &file : note.files)
        if (!file.url.isEmpty())
            urls << file.url;
    return urls;
}

NoteActions::NoteActions(cloud::Firestore &db, std::function<cloud::Storage *()> storage)
    : m_db(&db)
    , m_storage(std::move(storage))
{
}

static cloud::MapFieldValue readFields()
{
    return { { QStringLiteral("isRead"), true },
             { QStringLiteral("readAt"), cloud::FieldValue::serverTimestamp() } };
}

// Touches the receiver's copy alone; markSentRead is a separate write, so one copy can be marked
// while the other fails. Both use update, which raises when the document is gone.
QCoro::Task<void> NoteActions::markReceivedRead(QString uid, QString noteId) const
{
    requireDocumentIds({ &uid, &noteId });
    co_await m_db->doc(paths::note(uid, noteId)).update(readFields());
}

QCoro::Task<void> NoteActions::markSentRead(QString noteId) const
{
    requireDocumentIds({ &noteId });
    co_await m_db->doc(paths::sentNote(noteId)).update(readFields());
}

QCoro::Task<void> NoteActions::deleteReceived(QString uid, QString noteId) const
{
    requireDocumentIds({ &uid, &noteId });
    co_await m_db->doc(paths::note(uid, noteId)).remove();
}

QCoro::Task<void> NoteActions::deleteSent(QString noteId) const
{
    requireDocumentIds({ &noteId });
    co_await m_db->doc(paths::sentNote(noteId)).remove();
}

QCoro::Task<int> NoteActions::deleteReceivedDay(QString uid, DayRange day) const
{
    requireDocumentIds({ &uid });
    // The path already limits the query to this user's notes, hence no sender filter.
    co_return co_await deleteQueryResults(paths::notes(uid), QString(), day);
}

QCoro::Task<int> NoteActions::deleteSentDay(QString uid, DayRange day) const
{
    // More than the form of the id depends on this check: sent_notes holds the notes of all
    // senders, and an empty uid would switch off the filter in dayQuery.
    requireDocumentIds({ &uid });
    co_return co_await deleteQueryResults(paths::sentNotes(), uid, day);
}

QCoro::Task<int> NoteActions::deleteQueryResults(QString collection, QString fromUid, DayRange day) const
{
    cloud::Firestore *db = m_db;
    const cloud::QuerySnapshot found
        = co_await dayQuery(*db, collection, fromUid, day).get(cloud::Source::Server);
    const QList<cloud::DocumentSnapshot> docs = found.docs();
    int deleted = 0;
    // For 1200 notes the batches cover 0 to 499, 500 to 999 and 1000 to 1199. The count grows only
    // after a commit, and a day without notes runs no batch and yields 0.
    for (qsizetype from = 0; from < docs.size(); from += kBatchWrites) {
        cloud::WriteBatch batch = db->batch();
        const qsizetype to = std::min<qsizetype>(docs.size(), from + kBatchWrites);
        for (qsizetype i = from; i < to; ++i)
            batch.remove(docs.at(i).reference());
        co_await batch.commit();
        deleted += int(to - from);
    }
    co_return deleted;
}

QCoro::Task<NoteActions::Recall> NoteActions::recall(QString uid, QString noteId) const
{
    requireDocumentIds({ &uid, &noteId });
    cloud::Firestore *db = m_db;
    const cloud::DocumentSnapshot sent = co_await db->doc(paths::sentNote(noteId)).get(cloud::Source::Server);
    if (!sent.exists())
        co_return Recall::NotFound;
    // The receiver's uid and the file addresses are taken from the sender copy now, because they
    // are gone with it once the batch commits.
    const NoteDocument note = NoteDocument::fromMap(plainMap(sent.data()), noteId);
    if (note.fromUid != uid)
        co_return Recall::NotFound;
    cloud::WriteBatch batch = db->batch();
    batch.remove(db->doc(paths::sentNote(noteId)));
    // The receiver's copy is the one the sender copy names; a copy without a valid receiver has none.
    if (isDocumentId(note.toUid))
        batch.remove(db->doc(paths::note(note.toUid, noteId)));
    co_await batch.commit();
    // Only now the pictures and files: a failed batch leaves the note whole.
    for (const QString &url : storedUrlsOf(note))
        co_await deleteStoredFile(url);
    co_return Recall::Recalled;
}

QCoro::Task<NoteActions::DayRecall> NoteActions::recallDay(QString uid, DayRange day) const
{
    requireDocumentIds({ &uid });
    const cloud::QuerySnapshot found
        = co_await dayQuery(*m_db, paths::sentNotes(), uid, day).get(cloud::Source::Server);
    DayRecall result;
    // Counted before the recalls, so found minus recalled is the number that raised or had
    // vanished since the query: 5 found with one failure and one NotFound leaves recalled at 3.
    result.found = int(found.size());
    for (const cloud::DocumentSnapshot &doc : found.docs()) {
        try {
            if (co_await recall(uid, doc.id()) == Recall::Recalled)
                ++result.recalled;
        } catch (const std::exception &error) {
            qDebug().noquote() << QStringLiteral("전체 회수 중 실패: ") + doc.id() + u'\n'
                    + QString::fromUtf8(error.what());
        }
    }
    co_return result;
}

QCoro::Task<void> NoteActions::deleteStoredFile(QString url) const
{
    // The try covers the storage getter and the parsing of the address too. recall relies on this:
    // its documents are already deleted here, and an exception would make a finished recall look
    // failed and skip the remaining files.
    try {
        cloud::Storage *storage = m_storage ? m_storage() : nullptr;
        if (!storage)
            throw std::runtime_error("no file storage");
        const cloud::StorageReference ref = storage->refFromURL(url);
        // Only an address of this storage names one of its objects; any other host or bucket is refused.
        const QUrl own(storage->ref(ref.fullPath()).objectUrl());
        // The given address is compared with one rebuilt from the parsed object path. Paths are
        // compared decoded, so "a%2Fb" equals "a/b", and the query part is left out of the
        // comparison, so differing parameters do not matter.
        const QUrl given(url);
        if (ref.bucket() != storage->ref().bucket() || given.scheme() != own.scheme()
            || given.host() != own.host() || given.port() != own.port()
            || given.path(QUrl::FullyDecoded) != own.path(QUrl::FullyDecoded))
            throw std::runtime_error("not an address of this storage");
        co_await ref.remove();
    } catch (const std::exception &error) {
        qDebug().noquote() << QStringLiteral("스토리지 삭제 실패: ") + url + u'\n'
                + QString::fromUtf8(error.what());
    }
}

} // namespace quillmere::app::data
