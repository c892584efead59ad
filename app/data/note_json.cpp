/*
 * Converts notes to compact JSON and parses such JSON back into a map. Stored cloud fields first
 * become plain variants in convertTimestamps, noteJsonMap then adds the identity and reply keys,
 * and encodeNoteJson writes the result through jsonOf. A NoteDocument joins the same path at
 * noteJsonMap. Encoding throws std::invalid_argument for a value it cannot represent, while
 * decoding reports failure through its error pointer. The functions keep no state between calls.
 */
#include "app/data/note_json.h"

#include "app/data/fields.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace quillmere::app::data {

namespace {

// Stricter than Qt's own variant conversion, which would write a time as ISO text and NaN as null:
// here a time becomes a number and NaN raises. Lists and maps recurse, so one unsupported value at
// any depth fails the whole encoding and no partial JSON comes out.
QJsonValue jsonOf(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        return QJsonValue::Null;
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return value.toLongLong();
    case QMetaType::ULongLong:
    case QMetaType::ULong:
        // 9223372036854775807 still passes; one more would turn negative in toLongLong.
        if (value.toULongLong() > quint64(std::numeric_limits<qint64>::max()))
            throw std::invalid_argument("a number this large cannot be encoded");
        return value.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float:
        if (!std::isfinite(value.toDouble()))
            throw std::invalid_argument("a number that is not finite cannot be encoded");
        return value.toDouble();
    case QMetaType::QString:
        return value.toString();
    case QMetaType::QDateTime: {
        const QDateTime time = value.toDateTime();
        if (!time.isValid())
            throw std::invalid_argument("an invalid time cannot be encoded");
        // One second after the epoch becomes 1000. The JSON keeps no sign that this was a time, so
        // decodeNoteJson returns a plain number.
        return time.toMSecsSinceEpoch();
    }
    case QMetaType::QStringList: {
        QJsonArray list;
        for (const QString &item : value.toStringList())
            list.append(item);
        return list;
    }
    case QMetaType::QVariantList: {
        QJsonArray list;
        for (const QVariant &item : value.toList())
            list.append(jsonOf(item));
        return list;
    }
    case QMetaType::QVariantMap: {
        QJsonObject object;
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            object.insert(it.key(), jsonOf(it.value()));
        return object;
    }
    default:
        throw std::invalid_argument(std::string("a value of type ") + value.typeName()
                                    + " cannot be encoded");
    }
}

} // namespace

// The switch has no default, which lets a compiler warn when a new producer is not handled; the
// last return serves only values outside the enumerators.
QString noteJsonKind(NoteJsonProducer producer)
{
    switch (producer) {
    case NoteJsonProducer::Received:
        return QStringLiteral("received");
    case NoteJsonProducer::Sent:
        return QStringLiteral("sent");
    case NoteJsonProducer::Popup:
        return QStringLiteral("popup");
    }
    return QStringLiteral("received");
}

// Containers are walked here instead of being left to plainValue, so that bytes and non-finite
// numbers are refused inside nested arrays and maps as well.
QVariant convertTimestamps(const cloud::Value &value)
{
    using Kind = cloud::Value::Kind;
    switch (value.kind()) {
    case Kind::Bytes:
        throw std::invalid_argument("bytes cannot be encoded");
    case Kind::Double:
        if (!std::isfinite(value.doubleValue()))
            throw std::invalid_argument("a number that is not finite cannot be encoded");
        return value.doubleValue();
    case Kind::Array: {
        QVariantList list;
        for (const cloud::Value &item : value.arrayValue())
            list << convertTimestamps(item);
        return list;
    }
    case Kind::Map:
        return convertTimestamps(value.mapValue());
    default:
        return plainValue(value);
    }
}

QVariantMap convertTimestamps(const cloud::Map &fields)
{
    QVariantMap out;
    for (auto it = fields.begin(); it != fields.end(); ++it)
        out.insert(it.key(), convertTimestamps(it.value()));
    return out;
}

QVariantMap noteJsonMap(const QString &docId, const QString &docPath, const QVariantMap &fields,
                        NoteJsonProducer producer, const QString &myUid)
{
    // insert replaces, so a stored field named docId or _refPath gives way to the real id and
    // path. The two uids below are read from the untouched input.
    QVariantMap note = fields;
    note.insert(QStringLiteral("docId"), docId);
    note.insert(QStringLiteral("_refPath"), docPath);
    const QString fromUid = textField(fields, QStringLiteral("fromUid"));
    const QString toUid = textField(fields, QStringLiteral("toUid"));
    // For a note from "a" to "b", Sent sets replyUid to "b" and Popup sets it to "a". Received
    // adds neither myUid nor replyUid while a sender is known, so a reader of that JSON has to
    // cope without them.
    switch (producer) {
    case NoteJsonProducer::Received:
        if (fromUid.isEmpty()) {
            note.insert(QStringLiteral("myUid"), myUid);
            note.insert(QStringLiteral("replyUid"), toUid);
        }
        break;
    case NoteJsonProducer::Sent:
        note.insert(QStringLiteral("myUid"), myUid);
        note.insert(QStringLiteral("replyUid"), toUid);
        break;
    case NoteJsonProducer::Popup:
        note.insert(QStringLiteral("myUid"), myUid);
        note.insert(QStringLiteral("replyUid"), fromUid);
        break;
    }
    return note;
}

QByteArray encodeNoteJson(const QVariantMap &map)
{
    // A map always comes back from jsonOf as an object, so toObject loses nothing. QJsonObject
    // keeps its keys sorted, so equal maps give equal bytes.
    return QJsonDocument(jsonOf(QVariant(map)).toObject()).toJson(QJsonDocument::Compact);
}

QByteArray noteJson(const QString &docId, const QString &docPath, const cloud::Map &fields,
                    NoteJsonProducer producer, const QString &myUid)
{
    return encodeNoteJson(noteJsonMap(docId, docPath, convertTimestamps(fields), producer, myUid));
}

QByteArray noteJson(const NoteDocument &note, NoteJsonProducer producer, const QString &myUid)
{
    // The stored fields win whenever there are any; toMap is the fallback for a note without them.
    // Neither passes through convertTimestamps, so here the checks in jsonOf are the ones that
    // apply.
    QVariantMap fields = note.stored.isEmpty() ? note.toMap() : note.stored;
    return encodeNoteJson(noteJsonMap(note.id, note.path, fields, producer, myUid));
}

// An empty map alone does not mean failure, since "{}" gives one too: pass error and test whether
// it is empty. Text such as "[1]" parses but is refused because its top level is not an object.
QVariantMap decodeNoteJson(const QByteArray &text, QString *error)
{
    QJsonParseError parse;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parse);
    if (parse.error != QJsonParseError::NoError) {
        if (error)
            *error = parse.errorString();
        return {};
    }
    if (!document.isObject()) {
        if (error)
            *error = QStringLiteral("not a JSON object");
        return {};
    }
    if (error)
        error->clear();
    return document.object().toVariantMap();
}

} // namespace quillmere::app::data
