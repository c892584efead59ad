#pragma once

#include "cloud/core/value.h"

#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QVariant>
#include <QVariantMap>

#include <stdexcept>
#include <utility>

// Plain values (QVariant: null, text, boolean, integer, real, cloud::Timestamp, map, list) to and from the
// typed values of the documents REST interface, for the room document's read-modify-write.
namespace quillmere::app::presence {

// A failure with a fixed English text; callers show or log the text as it is.
class StateError : public std::runtime_error {
public:
    explicit StateError(const QString &message)
        : std::runtime_error(message.toStdString())
    {
    }
    QString message() const { return QString::fromStdString(what()); }
};

// A typed value the codec does not decode (references, geo points, bytes, kinds added later), kept exactly
// as read so that writing the document back reproduces it.
struct RawValue {
    QJsonObject typed;
    friend bool operator==(const RawValue &, const RawValue &) = default;
};

// Top-level fields of a write, in the caller's order: the order of the update mask.
using FieldList = QList<std::pair<QString, QVariant>>;

// Plain → typed. Throws StateError "Unsupported presence field type: <type>" for anything else.
QJsonObject encodeValue(const QVariant &value);
QJsonObject encodeFields(const QVariantMap &fields);
QJsonObject encodeFields(const FieldList &fields);

// Typed → plain, lossless for every kind encodeValue writes; other kinds come back as RawValue. Throws
// StateError for a value that is not an object or a payload that cannot be read.
QVariant decodeValue(const QJsonValue &typed);
QVariantMap decodeFields(const QJsonObject &fields);

// UTC, milliseconds always, microseconds when they are not zero: "2024-05-01T10:00:00.120Z",
// "2024-05-01T10:00:00.123456Z". Nanoseconds below the microsecond are dropped.
QString formatPresenceTimestamp(cloud::Timestamp t);

// A plain timestamp value, for callers building field maps.
inline QVariant timestampValue(cloud::Timestamp t)
{
    return QVariant::fromValue(t);
}

} // namespace quillmere::app::presence

Q_DECLARE_METATYPE(quillmere::cloud::Timestamp)
Q_DECLARE_METATYPE(quillmere::app::presence::RawValue)
