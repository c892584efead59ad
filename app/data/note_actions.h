#pragma once

#include "app/data/note_json.h"

#include <QCoroTask>
#include <QDate>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <functional>

namespace quillmere::cloud {
class Firestore;
class Storage;
} // namespace quillmere::cloud

namespace quillmere::app::data {

// One local calendar day in epoch milliseconds: [its local midnight, the next local midnight). A day with a
// clock change is 23 or 25 hours long, so it never reaches into the next day.
struct DayRange {
    qint64 startMs = 0;
    qint64 endMs = 0;
    bool contains(qint64 ms) const { return ms >= startMs && ms < endMs; }
};
DayRange dayRange(QDate date, const QTimeZone &zone = QTimeZone::systemTimeZone());
// "yyyy-MM-dd" of the local date of `ms`, and back (an invalid date for anything else).
QString dateKeyOf(qint64 ms, const QTimeZone &zone = QTimeZone::systemTimeZone());
QDate dateOfKey(const QString &key);

// The picture and file addresses of a note, in its order, empty ones dropped.
QStringList storedUrlsOf(const NoteDocument &note);

// Marks notes read, deletes notes and recalls sent ones. A recall takes both copies in one batch (the
// receiver's copy named by the stored toUid, never by what a caller says) and only then the stored pictures
// and files, each failure of those written to the debug output: a note counts as recalled once its batch
// committed, and its files never go while its copies stay. A day's deletes go in batches of at most 500
// writes, the cloud's limit.
class NoteActions {
public:
    static constexpr int kBatchWrites = 500;

    // `storage` gives the file storage when there is one (none: the files stay, which is logged).
    NoteActions(cloud::Firestore &db, std::function<cloud::Storage *()> storage);

    // The receiver opened the note: isRead and readAt (server time) on the receiver's copy, then the same on
    // the sender's copy.
    QCoro::Task<void> markReceivedRead(QString uid, QString noteId) const;
    QCoro::Task<void> markSentRead(QString noteId) const;

    // The receiver's copy users/{uid}/notes/{id}, or the sender's copy sent_notes/{id}; one document each.
    QCoro::Task<void> deleteReceived(QString uid, QString noteId) const;
    QCoro::Task<void> deleteSent(QString noteId) const;
    // Every note of the day in that list (the received ones of `uid`, or the ones `uid` sent); yields how
    // many were deleted. A failed batch raises; the batches committed before it stay deleted.
    QCoro::Task<int> deleteReceivedDay(QString uid, DayRange day) const;
    QCoro::Task<int> deleteSentDay(QString uid, DayRange day) const;

    enum class Recall { Recalled, NotFound };
    // Recalls the note `uid` sent: NotFound when its sender copy is gone or is not `uid`'s. Raises when the
    // batch failed (nothing was deleted then).
    QCoro::Task<Recall> recall(QString uid, QString noteId) const;
    struct DayRecall {
        int found = 0;
        int recalled = 0;
    };
    // Every note of the day `uid` sent, one after the other; a failure is logged and the next one goes on.
    QCoro::Task<DayRecall> recallDay(QString uid, DayRange day) const;

    // Deletes the object a download address of this storage names; never raises (a failure is logged).
    QCoro::Task<void> deleteStoredFile(QString url) const;

private:
    QCoro::Task<int> deleteQueryResults(QString collection, QString fromUid, DayRange day) const;

    cloud::Firestore *m_db;
    std::function<cloud::Storage *()> m_storage;
};

} // namespace quillmere::app::data
