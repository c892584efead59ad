/*
 * Translates between plain Qt values and Firestore's typed JSON, in which a value is an object
 * whose key names its kind. Encoding and decoding recurse through maps and lists, with the field
 * functions handling each level of names. A document can be read, changed and written back because
 * kinds the decoder does not know are wrapped whole in a RawValue, which the encoder puts out
 * unchanged. A Qt type without a matching kind raises StateError instead of being left out.
 */
#include "app/services/presence/rest_value_codec.h"

#include "cloud/core/codec.h"

#include <QDateTime>
#include <QJsonArray>

#include <cmath>
#include <limits>

namespace quillmere::app::presence {

namespace {

const QString kNull = QStringLiteral("nullValue");
const QString kString = QStringLiteral("stringValue");
const QString kBoolean = QStringLiteral("booleanValue");
const QString kInteger = QStringLiteral("integerValue");
const QString kDouble = QStringLiteral("doubleValue");
const QString kTimestamp = QStringLiteral("timestampValue");
const QString kMap = QStringLiteral("mapValue");
const QString kArray = QStringLiteral("arrayValue");

QJsonObject typed(const QString &kind, const QJsonValue &payload)
{
    return QJsonObject { { kind, payload } };
}

// JSON has no NaN or infinities; the REST interface spells them as texts.
QJsonValue doubleJson(double d)
{
    if (std::isnan(d))
        return QStringLiteral("NaN");
    if (std::isinf(d))
        return d > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    return d;
}

// The reverse of doubleJson: a JSON number is taken directly, the three special spellings are
// matched by name, and other text must parse as a number. An absent payload reads as empty text
// and throws.
double doubleOf(const QJsonValue &json)
{
    if (json.isDouble())
        return json.toDouble();
    const QString text = json.toString();
    if (text == QLatin1String("NaN"))
        return std::nan("");
    if (text == QLatin1String("Infinity"))
        return std::numeric_limits<double>::infinity();
    if (text == QLatin1String("-Infinity"))
        return -std::numeric_limits<double>::infinity();
    bool ok = false;
    const double d = text.toDouble(&ok);
    if (!ok)
        throw StateError(QStringLiteral("Presence value unreadable: doubleValue ") + text);
    return d;
}

QJsonArray encodeList(const QVariantList &list)
{
    QJsonArray values;
    for (const QVariant &v : list)
        values.append(encodeValue(v));
    return values;
}

} // namespace

QString formatPresenceTimestamp(cloud::Timestamp t)
{
    const qint64 micros = t.toMicros();
    qint64 seconds = micros / 1000000;
    qint64 fraction = micros % 1000000;
    // Division rounds toward zero, so times before 1970 leave a negative remainder. Borrowing a
    // second corrects it: -1 microsecond becomes second -1 with fraction 999999, printed as
    // 1969-12-31T23:59:59.999999Z.
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    QString out
        = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    // Zero padding keeps each group three digits wide: a fraction of 5000 gives .005, and 120005
    // gives .120 followed by 005.
    out += QStringLiteral(".%1").arg(fraction / 1000, 3, 10, QLatin1Char('0'));
    if (fraction % 1000 != 0)
        out += QStringLiteral("%1").arg(fraction % 1000, 3, 10, QLatin1Char('0'));
    return out + u'Z';
}

QJsonObject encodeValue(const QVariant &value)
{
    const int type = value.metaType().id();
    // An invalid QVariant is what decodeValue returns for null, so null survives the round trip.
    if (!value.isValid() || type == QMetaType::Nullptr)
        return typed(kNull, QJsonValue::Null);
    // RawValue and Timestamp get their type ids at run time, so they are compared here and cannot
    // be labels of the switch below.
    if (type == qMetaTypeId<RawValue>())
        return value.value<RawValue>().typed;
    if (type == qMetaTypeId<cloud::Timestamp>())
        return typed(kTimestamp, formatPresenceTimestamp(value.value<cloud::Timestamp>()));
    switch (type) {
    case QMetaType::QString:
        return typed(kString, value.toString());
    case QMetaType::Bool:
        return typed(kBoolean, value.toBool());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        // Integers travel as text because a JSON double holds them exactly only up to 2^53.
        return typed(kInteger, QString::number(value.toLongLong()));
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        // Firestore integers are signed 64-bit. 9223372036854775807 still passes; one more would
        // turn negative, so it leaves the switch and reaches the throw at the end.
        if (value.toULongLong() > quint64(std::numeric_limits<qint64>::max()))
            break;
        return typed(kInteger, QString::number(value.toLongLong()));
    case QMetaType::Double:
    case QMetaType::Float:
        return typed(kDouble, doubleJson(value.toDouble()));
    case QMetaType::QDateTime:
        return typed(
            kTimestamp,
            formatPresenceTimestamp(cloud::Timestamp::fromMillis(value.toDateTime().toMSecsSinceEpoch())));
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        QJsonObject inner;
        inner.insert(QStringLiteral("fields"), encodeFields(map));
        return typed(kMap, inner);
    }
    case QMetaType::QVariantHash: {
        const QVariantHash hash = value.toHash();
        // The copy into a QVariantMap lets the map case above do the encoding.
        QVariantMap map;
        for (auto it = hash.cbegin(); it != hash.cend(); ++it)
            map.insert(it.key(), it.value());
        return encodeValue(map);
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        return typed(kArray, QJsonObject { { QStringLiteral("values"), encodeList(value.toList()) } });
    default:
        break;
    }
    throw StateError(QStringLiteral("Unsupported presence field type: ") + QLatin1String(value.typeName()));
}

QJsonObject encodeFields(const QVariantMap &fields)
{
    QJsonObject out;
    for (auto it = fields.cbegin(); it != fields.cend(); ++it)
        out.insert(it.key(), encodeValue(it.value()));
    return out;
}

// The caller's order is not kept in the JSON object and matters only for the update mask. A key
// given twice keeps its last value.
QJsonObject encodeFields(const FieldList &fields)
{
    QJsonObject out;
    for (const auto &[key, value] : fields)
        out.insert(key, encodeValue(value));
    return out;
}

QVariant decodeValue(const QJsonValue &json)
{
    if (!json.isObject())
        throw StateError(QStringLiteral("Presence value unreadable: not a typed value"));
    const QJsonObject o = json.toObject();
    if (o.contains(kNull))
        return {};
    if (o.contains(kString))
        return o.value(kString).toString();
    if (o.contains(kBoolean))
        return o.value(kBoolean).toBool();
    if (o.contains(kInteger)) {
        const auto n = cloud::parseInt64(o.value(kInteger));
        // Reading a bad number as 0 would let a later write store that 0 in the document, so
        // decoding stops here.
        if (!n)
            throw StateError(QStringLiteral("Presence value unreadable: integerValue"));
        return QVariant::fromValue(qint64(*n));
    }
    if (o.contains(kDouble))
        return doubleOf(o.value(kDouble));
    if (o.contains(kTimestamp)) {
        const QString text = o.value(kTimestamp).toString();
        const auto t = cloud::parseTimestamp(text);
        if (!t)
            throw StateError(QStringLiteral("Presence value unreadable: timestampValue ") + text);
        // Cut to microseconds, the finest step formatPresenceTimestamp writes, so a decoded time
        // equals the one read back after a write.
        return timestampValue(t->truncatedToMicros());
    }
    // An empty map or list may arrive without its inner fields or values key; the Qt conversions
    // then give an empty container, not an error.
    if (o.contains(kMap))
        return decodeFields(o.value(kMap).toObject().value(QLatin1String("fields")).toObject());
    if (o.contains(kArray)) {
        QVariantList list;
        for (const QJsonValue &v : o.value(kArray).toObject().value(QLatin1String("values")).toArray())
            list.append(decodeValue(v));
        return list;
    }
    return QVariant::fromValue(RawValue { o });
}

QVariantMap decodeFields(const QJsonObject &fields)
{
    QVariantMap out;
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        out.insert(it.key(), decodeValue(it.value()));
    return out;
}

} // namespace quillmere::app::presence
