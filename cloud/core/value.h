#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>
#include <variant>

namespace quillmere::cloud {

// A point in time as the backend keeps it: seconds since the epoch plus nanoseconds (0..999,999,999).
struct Timestamp {
    qint64 seconds = 0;
    qint32 nanos = 0;

    static Timestamp fromMicros(qint64 micros);
    static Timestamp fromMillis(qint64 millis);
    static Timestamp now();
    qint64 toMicros() const; // rounds down below the microsecond
    qint64 toMillis() const;
    Timestamp truncatedToMicros() const { return fromMicros(toMicros()); }

    friend bool operator==(const Timestamp &, const Timestamp &) = default;
    friend auto operator<=>(const Timestamp &, const Timestamp &) = default;
};

struct GeoPoint {
    double latitude = 0;
    double longitude = 0;
    friend bool operator==(const GeoPoint &, const GeoPoint &) = default;
};

class Value;
using Array = QList<Value>;
using Map = QMap<QString, Value>;

// One typed value of a document field. Immutable apart from assignment; arrays and maps are shared.
class Value {
public:
    // Declared in the backend's cross-type order.
    enum class Kind {
        Null,
        Boolean,
        Integer,
        Double,
        Timestamp,
        String,
        Bytes,
        Reference,
        GeoPoint,
        Array,
        Map
    };

    Value() = default;
    static Value null() { return {}; }
    static Value boolean(bool b);
    static Value integer(qint64 i);
    static Value real(double d);
    static Value timestamp(Timestamp t);
    static Value string(const QString &s);
    static Value bytes(const QByteArray &b);
    static Value reference(const QString &fullName); // a full document resource name
    static Value geoPoint(GeoPoint g);
    static Value array(Array values);
    static Value map(Map fields);

    Kind kind() const { return m_kind; }
    bool isNull() const { return m_kind == Kind::Null; }
    bool isNumber() const { return m_kind == Kind::Integer || m_kind == Kind::Double; }
    bool isNaN() const;
    bool isArray() const { return m_kind == Kind::Array; }
    bool isMap() const { return m_kind == Kind::Map; }

    bool booleanValue() const { return std::get_if<bool>(&m_data) ? std::get<bool>(m_data) : false; }
    qint64 integerValue() const;
    double doubleValue() const; // integers convert
    Timestamp timestampValue() const;
    QString stringValue() const; // also the name of a reference
    QByteArray bytesValue() const;
    GeoPoint geoPointValue() const;
    const Array &arrayValue() const;
    const Map &mapValue() const;

    // Rough encoded size, used for the document size limit.
    qint64 approximateSize() const;

private:
    struct Text {
        QString text;
    };
    template<typename T> static Value make(Kind kind, T data)
    {
        Value v;
        v.m_kind = kind;
        v.m_data = std::move(data);
        return v;
    }
    Kind m_kind = Kind::Null;
    std::variant<std::monostate, bool, qint64, double, Timestamp, Text, QByteArray, GeoPoint,
                 std::shared_ptr<const Array>, std::shared_ptr<const Map>>
        m_data;
};

// Total order across kinds: null < boolean < number (NaN first) < timestamp < string < bytes < reference
// < geo point < array < map. Returns <0, 0, >0.
int compareValues(const Value &a, const Value &b);
// Equality as queries see it: 3 == 3.0, NaN == NaN; kinds otherwise must match.
bool valuesEqual(const Value &a, const Value &b);
inline bool operator==(const Value &a, const Value &b)
{
    return valuesEqual(a, b);
}
// Number kinds share one order class; every other kind is its own.
int typeOrder(const Value &v);
// Code-point order of two texts (the order of their UTF-8 bytes).
int compareUtf8(QStringView a, QStringView b);

// Queries consider only the first kQueryPrefixBytes of a string's UTF-8 text, cut after the last whole
// code point that fits, and of a bytes value; strings and bytes that agree there are equal to a query.
// The stored value stays whole, and the server's index keys hold the same cut (index_key.h).
inline constexpr qsizetype kQueryPrefixBytes = 1500;
// How many UTF-16 units of text fall inside its query prefix (never half of a surrogate pair).
qsizetype queryPrefixLength(QStringView text);
// compareValues and valuesEqual as queries see values: strings and bytes, inside arrays and maps too,
// by their query prefix. Filters, orderings and cursors compare with these, on the server and the client.
int compareQueryValues(const Value &a, const Value &b);
bool queryValuesEqual(const Value &a, const Value &b);
// Keys of a map in code-point order (QMap keeps UTF-16 order, which differs above the BMP).
QStringList sortedKeys(const Map &map);

} // namespace quillmere::cloud
