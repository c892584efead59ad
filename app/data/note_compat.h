/*
 * Gives the note records a second set of type names and encodes a note as compact JSON from its
 * toMap fields.
 */
#pragma once

// Until the note records carry their new names.
#include "app/data/records.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace quillmere::app::data {
using NoteDocument = Note;
using NoteImageEntry = NoteImage;
using NoteFileEntry = NoteFile;
enum class NoteJsonProducer { Received, Sent, Popup };
inline QByteArray noteJson(const NoteDocument &note, NoteJsonProducer producer, const QString &myUid)
{
    QVariantMap map = note.toMap();
    map.insert(QStringLiteral("docId"), note.id);
    // A received note with a known sender gets neither key. Otherwise a popup replies to fromUid,
    // and a sent note, or a received one without a sender, to toUid.
    if (producer != NoteJsonProducer::Received || note.fromUid.isEmpty()) {
        map.insert(QStringLiteral("myUid"), myUid);
        map.insert(QStringLiteral("replyUid"), producer == NoteJsonProducer::Popup ? note.fromUid : note.toUid);
    }
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
}
} // namespace quillmere::app::data
