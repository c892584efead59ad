/*
 * Converts in both directions between loosely typed QVariant data and typed values. The value
 * readers (integerOf, timeOf, textOf) decide by the stored type, and most field helpers look up a
 * key and hand the result to one of them or check the type themselves, so a missing key arrives as
 * an invalid QVariant and takes the same path as a wrong type. plainValue and plainMap call each
 * other to unfold nested documents, and storedValue recurses the other way. The functions share no
 * state.
 */
#include "app/data/fields.h"

#include <QDateTime>
#include <QJsonDocument>

#include <cmath>

namespace quillmere::app::data {

// Switches on the type instead of asking QVariant to convert, so the text "12" and the flag true
// give none rather than 12 and 1.
std::optional<qint64> integerOf(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
        return value.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        // The bound lies just under 2^53 (about 9.007e15), below which a double holds every whole
        // number exactly, so the cast loses nothing. 12.0 gives 12; 12.5, NaN, infinity and 1e16
        // give none.
        if (std::isfinite(d) && d == std::trunc(d) && std::abs(d) < 9.0e15)
            return static_cast<qint64>(d);
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

std::optional<qint64> timeOf(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QDateTime: {
        const QDateTime time = value.toDateTime();
        return time.isValid() ? std::optional<qint64>(time.toMSecsSinceEpoch()) : std::nullopt;
    }
    case QMetaType::QString: {
        const QString text = value.toString().trimmed();
        QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
        // Text that fails the format with milliseconds gets a second try without them before it
        // counts as no time.
        if (!time.isValid())
            time = QDateTime::fromString(text, Qt::ISODate);
        return time.isValid() ? std::optional<qint64>(time.toMSecsSinceEpoch()) : std::nullopt;
    }
    // Numbers are taken as epoch milliseconds already, with no scaling from seconds.
    default:
        return integerOf(value);
    }
}

QString textOf(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return {};
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // Whole doubles print as integers, so 12.0 reads "12".
    case QMetaType::Double: {
        if (const std::optional<qint64> whole = integerOf(value))
            return QString::number(*whole);
        // 17 significant digits are enough to read the same double back, at the price of long
        // forms: 0.1 gives "0.10000000000000001".
        return QString::number(value.toDouble(), 'g', 17);
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantList:
        return QString::fromUtf8(QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact));
    default:
        return value.toString();
    }
}

QString textOf(const QVariantMap &map, const QString &key)
{
    return textOf(map.value(key));
}

// Accepts only a QVariantList; a QStringList reads as empty here, though textListOf and
// textListField take both.
QVariantList listOf(const QVariantMap &map, const QString &key)
{
    const QVariant value = map.value(key);
    return value.typeId() == QMetaType::QVariantList ? value.toList() : QVariantList {};
}

// Keeps one entry per element, so positions still match the source: ["a", null, 3] gives "a", ""
// and "3", where textListField would give only "a".
QStringList textListOf(const QVariant &value)
{
    QStringList out;
    if (value.typeId() != QMetaType::QVariantList && value.typeId() != QMetaType::QStringList)
        return out;
    for (const QVariant &entry : value.toList())
        out.append(textOf(entry));
    return out;
}

// Needs both tests: a null that plainValue produced is a valid QVariant, and only isNull tells it
// from a real value.
bool isPresent(const QVariantMap &map, const QString &key)
{
    const auto it = map.constFind(key);
    return it != map.constEnd() && it->isValid() && !it->isNull();
}

QString textField(const QVariantMap &map, const QString &key, const QString &fallback)
{
    const QVariant value = map.value(key);
    return value.typeId() == QMetaType::QString ? value.toString() : fallback;
}

bool flagField(const QVariantMap &map, const QString &key)
{
    const QVariant value = map.value(key);
    return value.typeId() == QMetaType::Bool && value.toBool();
}

qint64 integerField(const QVariantMap &map, const QString &key, qint64 fallback)
{
    return integerOf(map.value(key)).value_or(fallback);
}

std::optional<qint64> timeField(const QVariantMap &map, const QString &key)
{
    return timeOf(map.value(key));
}

QStringList textListField(const QVariantMap &map, const QString &key)
{
    const QVariant value = map.value(key);
    if (value.typeId() != QMetaType::QVariantList && value.typeId() != QMetaType::QStringList)
        return {};
    QStringList out;
    for (const QVariant &item : value.toList()) {
        if (item.typeId() == QMetaType::QString)
            out << item.toString();
    }
    return out;
}

QVariantMap mapField(const QVariantMap &map, const QString &key)
{
    const QVariant value = map.value(key);
    return value.typeId() == QMetaType::QVariantMap ? value.toMap() : QVariantMap {};
}

// Not fully reversible through storedValue: a timestamp becomes a plain integer, a reference
// becomes text and a geo point becomes a map, and each would be stored back as that plain type.
QVariant plainValue(const cloud::Value &value)
{
    using Kind = cloud::Value::Kind;
    switch (value.kind()) {
    case Kind::Null:
        // A QVariant holding nullptr is valid but null, which keeps a field stored as null apart
        // from a missing one, whose QVariant is invalid.
        return QVariant::fromValue(nullptr);
    case Kind::Boolean:
        return value.booleanValue();
    case Kind::Integer:
        return value.integerValue();
    case Kind::Double:
        return value.doubleValue();
    case Kind::Timestamp:
        return value.timestampValue().toMillis();
    case Kind::String:
    case Kind::Reference:
        return value.stringValue();
    case Kind::Bytes:
        return value.bytesValue();
    case Kind::GeoPoint: {
        const cloud::GeoPoint point = value.geoPointValue();
        return QVariantMap { { QStringLiteral("latitude"), point.latitude },
                             { QStringLiteral("longitude"), point.longitude } };
    }
    case Kind::Array: {
        QVariantList list;
        for (const cloud::Value &item : value.arrayValue())
            list << plainValue(item);
        return list;
    }
    case Kind::Map:
        return plainMap(value.mapValue());
    }
    return {};
}

QVariantMap plainMap(const cloud::Map &fields)
{
    QVariantMap out;
    for (auto it = fields.begin(); it != fields.end(); ++it)
        out.insert(it.key(), plainValue(it.value()));
    return out;
}

// Chooses the document type from the QVariant's type alone, so 3.0 is stored as a double and 3 as
// an integer; integerOf reads either back as 3.
cloud::Value storedValue(const QVariant &value)
{
    switch (value.typeId()) {
    // UnknownType is the type of an invalid QVariant, so a missing value is stored as an explicit
    // null.
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        return cloud::Value::null();
    case QMetaType::Bool:
        return cloud::Value::boolean(value.toBool());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return cloud::Value::integer(value.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return cloud::Value::real(value.toDouble());
    case QMetaType::QDateTime:
        return cloud::Value::timestamp(cloud::Timestamp::fromMillis(value.toDateTime().toMSecsSinceEpoch()));
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        cloud::Array items;
        for (const QVariant &item : value.toList())
            items << storedValue(item);
        return cloud::Value::array(items);
    }
    case QMetaType::QVariantMap: {
        cloud::Map fields;
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            fields.insert(it.key(), storedValue(it.value()));
        return cloud::Value::map(fields);
    }
    // Text arrives here too. A null QString still has the text type and is stored as empty text,
    // not as null.
    default:
        return cloud::Value::string(value.toString());
    }
}

} // namespace quillmere::app::data
