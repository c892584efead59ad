#pragma once

#include "app/data/records.h"
#include "cloud/core/value.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>

// The note JSON: one note document as the text a note-detail window is handed. It holds the document's
// fields with every time, at any depth, as epoch milliseconds, docId and _refPath always, and myUid and
// replyUid as the producer adds them. Every producer goes through the one encoder below, so the same note
// gives the same text wherever it is opened from.
namespace quillmere::app::data {

// Who opens the note, which decides the kind argument and the keys added.
enum class NoteJsonProducer {
    Received, // the notes tab, a received note: myUid and replyUid = toUid only when it has no sender
    Sent, // the notes tab, a sent note: myUid, replyUid = toUid ("" when missing)
    Popup, // the pop-up of a newly arrived note: myUid, replyUid = fromUid
};

// The kind argument of the note-detail window: "received", "sent" or "popup".
QString noteJsonKind(NoteJsonProducer producer);

// A document value as a plain value with every timestamp, at any depth, as its epoch milliseconds
// (seconds × 1000 + nanoseconds ÷ 1,000,000; the part below a millisecond is dropped); maps and lists are
// converted element by element, nulls stay null. Throws std::invalid_argument for what JSON cannot carry
// (bytes, a number that is not finite).
QVariant convertTimestamps(const cloud::Value &value);
QVariantMap convertTimestamps(const cloud::Map &fields);

// The map the note JSON is made of: `fields` (plain values) with the producer's keys added.
QVariantMap noteJsonMap(const QString &docId, const QString &docPath, const QVariantMap &fields,
                        NoteJsonProducer producer, const QString &myUid);

// Encodes a note map as compact JSON. A date-time met at any depth becomes its epoch milliseconds; bytes,
// a number that is not finite, or a value of any other kind throws std::invalid_argument.
QByteArray encodeNoteJson(const QVariantMap &map);

// The note JSON of a stored document.
QByteArray noteJson(const QString &docId, const QString &docPath, const cloud::Map &fields,
                    NoteJsonProducer producer, const QString &myUid);
// The note JSON of a note record: its fields as read (toMap() for a record made in code), its id and path.
QByteArray noteJson(const NoteDocument &note, NoteJsonProducer producer, const QString &myUid);

// Reads a note JSON text; anything but a JSON object gives the empty map and, when `error` is given, what
// was wrong with it.
QVariantMap decodeNoteJson(const QByteArray &text, QString *error = nullptr);

} // namespace quillmere::app::data
