/*
 * Converts values, field maps and documents to and from typed JSON, where each value is an object
 * with a single key naming its kind. encodeValue and encodeFields call each other for nested data,
 * and so do decodeValue and decodeFields. Decoding is strict and stops at the first problem,
 * returning nothing and passing a message out through the error pointer. The number, base64 and
 * timestamp helpers fix which spellings are accepted, and encoding writes forms that decoding
 * takes back.
 */
#include "cloud/core/codec.h"
#include "cloud/core/error_out.h"

#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace quillmere::cloud {

namespace {

// Accepts a JSON number or text, since NaN and the infinities have no JSON number form and travel
// as words.
std::optional<double> parseDouble(const QJsonValue &json)
{
    if (json.isDouble())
        return json.toDouble();
    if (!json.isString())
        return std::nullopt;
    const QString s = json.toString();
    if (s == QLatin1String("NaN"))
        return std::numeric_limits<double>::quiet_NaN();
    if (s == QLatin1String("Infinity"))
        return std::numeric_limits<double>::infinity();
    if (s == QLatin1String("-Infinity"))
        return -std::numeric_limits<double>::infinity();
    // Otherwise a number as JSON writes it: no other spelling of NaN or infinity, no spaces, no hex.
    static const QRegularExpression number(
        QStringLiteral("^-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?$"));
    if (!number.match(s).hasMatch())
        return std::nullopt;
    bool ok = false;
    const double d = s.toDouble(&ok);
    if (!ok)
        return std::nullopt;
    return d;
}

// Takes both the standard and the URL alphabet, with or without padding: "-_8" becomes "+/8=" and
// decodes to the bytes FB FF.
std::optional<QByteArray> parseBase64(const QString &text)
{
    QByteArray data = text.toLatin1();
    data.replace('-', '+').replace('_', '/');
    while (data.size() % 4 != 0)
        data.append('=');
    // Without the abort option Qt skips illegal characters, and damaged text would decode to wrong
    // bytes.
    auto result = QByteArray::fromBase64Encoding(data, QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return *result;
}

// Proleptic Gregorian dates and days since 1970-01-01 (the well-known era arithmetic).
struct Civil {
    qint64 year;
    int month, day;
};

// Counts in years that start on 1 March, which puts the leap day at the end of the year. For
// 1970-01-01 that gives year 1969, era 4, year of era 369, day of year 306 and day of era 135080;
// 4 * 146097 + 135080 - 719468 is 0.
qint64 daysFromCivil(qint64 y, int m, int d)
{
    y -= m <= 2;
    // Rounds down for negative years, which plain division would not: year -1 belongs to era -1 as
    // its year 399, so yoe stays within 0 to 399.
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const qint64 yoe = y - era * 400;
    // March counts as month 0 and February as 11. The fraction yields the days before a month: 0
    // for March, 31 for April, 306 for January.
    const qint64 doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const qint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, valid for negative day numbers too. Day 0 gives era 4, day of era
// 135080, year of era 369 and day of year 306, hence month index 10, which is 1 January; the year
// then goes from 1969 to 1970.
Civil civilFromDays(qint64 z)
{
    z += 719468;
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const qint64 doe = z - era * 146097;
    // Takes out the leap days before dividing. Day 1460 of an era is the leap day that closes year
    // 3: (1460 - 1) / 365 is 3, where plain 1460 / 365 would already say 4.
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const qint64 mp = (5 * doy + 2) / 153;
    const int day = int(doy - (153 * mp + 2) / 5 + 1);
    const int month = int(mp < 10 ? mp + 3 : mp - 9);
    // January and February were counted with the previous year, so they get the 1 back.
    return { yoe + era * 400 + (month <= 2), month, day };
}

// The month must be 1 to 12, as it indexes the table unchecked. 2000 is a leap year by the 400
// rule, 1900 is not.
int daysInMonth(int year, int month)
{
    static constexpr int days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// Writes the same three words that parseDouble reads back.
QJsonValue encodeDouble(double d)
{
    if (std::isnan(d))
        return QStringLiteral("NaN");
    if (std::isinf(d))
        return d > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    return d;
}

} // namespace

// "string_value" becomes "stringValue". Underscores are dropped and the next letter is raised, so
// a leading one raises the first letter; names without any are returned unchanged.
QString camelCase(const QString &name)
{
    if (!name.contains(u'_'))
        return name;
    QString out;
    bool upper = false;
    for (QChar c : name) {
        if (c == u'_') {
            upper = true;
            continue;
        }
        out += upper ? c.toUpper() : c;
        upper = false;
    }
    return out;
}

// Looks up "createTime" first and then "create_time". A null under the first name counts as
// absent, and a null result is returned as undefined, so callers have one kind of absence to test.
QJsonValue protoField(const QJsonObject &object, const char *camelName)
{
    const QLatin1String camel(camelName);
    QJsonValue v = object.value(camel);
    if (v.isUndefined() || v.isNull()) {
        QString snake;
        for (QChar c : QString(camel))
            snake += c.isUpper() ? u'_' + c.toLower() : QString(c);
        v = object.value(snake);
    }
    return v.isNull() ? QJsonValue(QJsonValue::Undefined) : v;
}

namespace {

// What no stored or sent time holds (years outside 1 to 9999, a fraction out of range), written as the
// general date formatter does.
QString formatOutOfRange(Timestamp t)
{
    const QDateTime dt = QDateTime::fromSecsSinceEpoch(t.seconds, Qt::UTC);
    QString out = dt.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    if (t.nanos != 0) {
        // Padded to nine digits before it is cut, so 5,000,000 nanoseconds become "005000000" and
        // then "005".
        QString frac = QStringLiteral("%1").arg(t.nanos, 9, 10, QLatin1Char('0'));
        if (t.nanos % 1000000 == 0)
            frac.truncate(3);
        else if (t.nanos % 1000 == 0)
            frac.truncate(6);
        out += u'.' + frac;
    }
    return out + u'Z';
}

} // namespace

QString formatTimestamp(Timestamp t)
{
    // Written digit by digit: every answer and every listen message carries timestamps, and the general
    // date formatter costs several times this.
    const qint64 days = t.seconds >= 0 ? t.seconds / 86400 : -((-t.seconds + 86399) / 86400);
    // The day number above is rounded down, so this stays within 0 to 86399 before 1970 as well:
    // second -1 is day -1 with 86399 left, 1969-12-31T23:59:59Z.
    const qint64 ofDay = t.seconds - days * 86400;
    const Civil c = civilFromDays(days);
    // The digit writer below has no room for a sign or a fifth year digit, so such times take the
    // slower way.
    if (c.year < 1 || c.year > 9999 || t.nanos < 0 || t.nanos > 999999999)
        return formatOutOfRange(t);
    // The longest result, with nine fraction digits, has 30 characters.
    char text[32];
    char *p = text;
    // Fills the field from its right end, which gives the leading zeros. Digits beyond the width
    // would be lost, so the value has to fit.
    auto digits = [&p](qint64 value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            p[i] = char('0' + value % 10);
            value /= 10;
        }
        p += width;
    };
    digits(c.year, 4);
    *p++ = '-';
    digits(c.month, 2);
    *p++ = '-';
    digits(c.day, 2);
    *p++ = 'T';
    digits(ofDay / 3600, 2);
    *p++ = ':';
    digits(ofDay / 60 % 60, 2);
    *p++ = ':';
    digits(ofDay % 60, 2);
    if (t.nanos != 0) {
        // The fewest of 3, 6 or 9 digits that are exact.
        *p++ = '.';
        // 120,000,000 is written as ".120", 1,500,000 as ".001500" and 1,500 as ".000001500".
        if (t.nanos % 1000000 == 0)
            digits(t.nanos / 1000000, 3);
        else if (t.nanos % 1000 == 0)
            digits(t.nanos / 1000, 6);
        else
            digits(t.nanos, 9);
    }
    *p++ = 'Z';
    // The buffer has no closing zero, so the length comes from the write position.
    return QString::fromLatin1(text, p - text);
}

std::optional<Timestamp> parseTimestamp(const QString &text)
{
    // yyyy-MM-ddTHH:mm:ss, an optional fraction of 1 to 9 digits, then Z or an offset ±hh:mm.
    const qsizetype size = text.size();
    const QChar *p = text.constData();
    // Returns -1 for a non-digit or when the field would run past the end, so callers can test for
    // a negative number without checking the length first.
    auto digits = [&](qsizetype at, int count) -> int {
        if (at + count > size)
            return -1;
        int v = 0;
        for (int i = 0; i < count; ++i) {
            const char16_t ch = p[at + i].unicode();
            if (ch < u'0' || ch > u'9')
                return -1;
            v = v * 10 + (ch - u'0');
        }
        return v;
    };
    // The second character is an optional alternative, used for the lower-case "t" and "z" and for
    // the sign of an offset; 0 means there is none.
    auto is = [&](qsizetype at, char16_t a, char16_t b = 0) {
        return at < size && (p[at].unicode() == a || (b && p[at].unicode() == b));
    };
    // The fields sit at fixed positions, so a short text or a one-digit month fails here instead
    // of shifting what follows.
    const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    const int hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || !is(4, u'-')
        || !is(7, u'-') || !is(10, u'T', u't') || !is(13, u':') || !is(16, u':'))
        return std::nullopt;
    qsizetype at = 19;
    qint32 nanos = 0;
    if (is(at, u'.')) {
        int count = 0;
        while (count < 10 && digits(at + 1 + count, 1) >= 0)
            nanos = nanos * 10 + digits(at + 1 + count++, 1);
        if (count == 0 || count > 9)
            return std::nullopt;
        // Scales the fraction to nanoseconds: ".5" is read as 5 and multiplied up to 500,000,000.
        for (int i = count; i < 9; ++i)
            nanos *= 10;
        at += 1 + count;
    }
    qint64 offset = 0;
    if (is(at, u'Z', u'z')) {
        ++at;
    } else if (is(at, u'+', u'-')) {
        const int oh = digits(at + 1, 2), om = digits(at + 4, 2);
        if (oh < 0 || om < 0 || !is(at + 3, u':'))
            return std::nullopt;
        if (oh > 23 || om > 59)
            return std::nullopt;
        // The sign is reversed because the offset is removed to reach UTC: 12:00+02:00 adds -7200
        // seconds and becomes 10:00Z.
        offset = (oh * 3600 + om * 60) * (p[at].unicode() == u'+' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    // Anything after the zone makes the whole text invalid.
    if (at != size)
        return std::nullopt;
    // Year 0 does not exist in the calendar used here; no leap seconds.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23
        || minute > 59 || second > 59)
        return std::nullopt;
    const qint64 seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    // An offset must not carry the instant outside years 1 to 9999.
    const qint64 utc = seconds + offset;
    if (utc < daysFromCivil(1, 1, 1) * 86400 || utc > daysFromCivil(9999, 12, 31) * 86400 + 86399)
        return std::nullopt;
    return Timestamp { utc, nanos };
}

// Reads an integer from decimal text or from a JSON number; other JSON types give nothing.
std::optional<qint64> parseInt64(const QJsonValue &json)
{
    if (json.isString()) {
        // Only the canonical decimal: an optional minus, no plus, no leading zeros, no spaces, no "-0", so
        // that one number has one text.
        const QString text = json.toString();
        const qsizetype start = text.startsWith(u'-') ? 1 : 0;
        // A 64-bit number has at most 19 digits, so longer text is turned away early, along with
        // empty text and a lone minus.
        if (text.size() == start || text.size() > start + 19)
            return std::nullopt;
        for (qsizetype i = start; i < text.size(); ++i) {
            if (text[i] < u'0' || text[i] > u'9')
                return std::nullopt;
        }
        // "0" passes, while "00", "-0" and "-05" do not.
        if (text[start] == u'0' && (text.size() > start + 1 || start == 1))
            return std::nullopt;
        bool ok = false;
        // Nineteen digits can still be too many: 9223372036854775808 is one above the maximum and
        // is caught by ok.
        const qint64 v = text.toLongLong(&ok);
        if (!ok)
            return std::nullopt;
        return v;
    }
    if (json.isDouble()) {
        const double d = json.toDouble();
        // Fractions such as 1.5 fail the first test. The limit is 2 to the power 53, up to which a
        // double holds whole numbers exactly.
        if (std::floor(d) != d || std::abs(d) > 9007199254740992.0)
            return std::nullopt;
        return json.toInteger();
    }
    return std::nullopt;
}

QJsonObject encodeValue(const Value &value)
{
    switch (value.kind()) {
    case Value::Kind::Null:
        return { { QStringLiteral("nullValue"), QJsonValue::Null } };
    case Value::Kind::Boolean:
        return { { QStringLiteral("booleanValue"), value.booleanValue() } };
    case Value::Kind::Integer:
        // Written as text, since a JSON reader that keeps numbers as doubles would round large
        // 64-bit values.
        return { { QStringLiteral("integerValue"), QString::number(value.integerValue()) } };
    case Value::Kind::Double:
        return { { QStringLiteral("doubleValue"), encodeDouble(value.doubleValue()) } };
    case Value::Kind::Timestamp:
        return { { QStringLiteral("timestampValue"), formatTimestamp(value.timestampValue()) } };
    case Value::Kind::String:
        return { { QStringLiteral("stringValue"), value.stringValue() } };
    case Value::Kind::Bytes:
        return { { QStringLiteral("bytesValue"), QString::fromLatin1(value.bytesValue().toBase64()) } };
    case Value::Kind::Reference:
        return { { QStringLiteral("referenceValue"), value.stringValue() } };
    case Value::Kind::GeoPoint: {
        const GeoPoint g = value.geoPointValue();
        return { { QStringLiteral("geoPointValue"),
                   QJsonObject { { QStringLiteral("latitude"), encodeDouble(g.latitude) },
                                 { QStringLiteral("longitude"), encodeDouble(g.longitude) } } } };
    }
    case Value::Kind::Array: {
        QJsonArray values;
        for (const Value &v : value.arrayValue())
            values.append(encodeValue(v));
        QJsonObject inner;
        // An empty array is written as an empty inner object, and decodeValue reads the missing
        // "values" as no elements. Empty maps below work the same way.
        if (!values.isEmpty())
            inner.insert(QStringLiteral("values"), values);
        return { { QStringLiteral("arrayValue"), inner } };
    }
    case Value::Kind::Map: {
        QJsonObject inner;
        if (!value.mapValue().isEmpty())
            inner.insert(QStringLiteral("fields"), encodeFields(value.mapValue()));
        return { { QStringLiteral("mapValue"), inner } };
    }
    }
    return {};
}

QJsonObject encodeFields(const Map &fields)
{
    QJsonObject out;
    for (auto it = fields.cbegin(); it != fields.cend(); ++it)
        out.insert(it.key(), encodeValue(it.value()));
    return out;
}

// Reads the single key as the kind and checks the content by the rules of that kind. Arrays and
// maps recurse, so one bad element anywhere inside fails the whole value.
std::optional<Value> decodeValue(const QJsonValue &json, QString *error)
{
    if (!json.isObject()) {
        setError(error, QStringLiteral("A value must be a JSON object."));
        return std::nullopt;
    }
    const QJsonObject obj = json.toObject();
    // An object with both "integerValue" and "stringValue" is refused with a count of 2, and an
    // empty object with 0.
    if (obj.size() != 1) {
        setError(error, QStringLiteral("A value must have exactly one kind, found %1.").arg(obj.size()));
        return std::nullopt;
    }
    // Snake case keys are accepted as well: "integer_value" is treated, and named in messages, as
    // "integerValue".
    const QString kind = camelCase(obj.begin().key());
    const QJsonValue v = obj.begin().value();
    auto bad = [&]() -> std::optional<Value> {
        setError(error, QStringLiteral("Invalid %1.").arg(kind));
        return std::nullopt;
    };
    if (kind == QLatin1String("nullValue")) {
        // Null may be spelled as JSON null, as the enum name or as the number 0.
        if (!v.isNull() && v != QJsonValue(QStringLiteral("NULL_VALUE")) && v != QJsonValue(0))
            return bad();
        return Value::null();
    }
    if (kind == QLatin1String("booleanValue")) {
        if (!v.isBool())
            return bad();
        return Value::boolean(v.toBool());
    }
    if (kind == QLatin1String("integerValue")) {
        auto i = parseInt64(v);
        if (!i)
            return bad();
        return Value::integer(*i);
    }
    if (kind == QLatin1String("doubleValue")) {
        auto d = parseDouble(v);
        if (!d)
            return bad();
        return Value::real(*d);
    }
    if (kind == QLatin1String("timestampValue")) {
        auto t = v.isString() ? parseTimestamp(v.toString()) : std::nullopt;
        if (!t)
            return bad();
        return Value::timestamp(*t);
    }
    if (kind == QLatin1String("stringValue")) {
        if (!v.isString())
            return bad();
        return Value::string(v.toString());
    }
    if (kind == QLatin1String("bytesValue")) {
        auto b = v.isString() ? parseBase64(v.toString()) : std::nullopt;
        if (!b)
            return bad();
        return Value::bytes(*b);
    }
    if (kind == QLatin1String("referenceValue")) {
        // An empty reference is refused, although an empty stringValue is fine.
        if (!v.isString() || v.toString().isEmpty())
            return bad();
        return Value::reference(v.toString());
    }
    if (kind == QLatin1String("geoPointValue")) {
        if (!v.isObject())
            return bad();
        const QJsonObject g = v.toObject();
        // A missing coordinate counts as 0, so a point with only latitude 1.5 becomes (1.5, 0).
        // One that is present but malformed fails the whole point.
        auto lat = g.contains(QLatin1String("latitude")) ? parseDouble(g.value(QLatin1String("latitude")))
                                                         : std::optional<double>(0);
        auto lng = g.contains(QLatin1String("longitude")) ? parseDouble(g.value(QLatin1String("longitude")))
                                                          : std::optional<double>(0);
        if (!lat || !lng)
            return bad();
        return Value::geoPoint({ *lat, *lng });
    }
    if (kind == QLatin1String("arrayValue")) {
        // Null stands for an empty array: toObject() then yields an empty object, "values" is
        // undefined and the loop runs zero times.
        if (!v.isObject() && !v.isNull())
            return bad();
        const QJsonValue values = v.toObject().value(QLatin1String("values"));
        if (!values.isArray() && !values.isUndefined() && !values.isNull())
            return bad();
        Array out;
        for (const QJsonValue &e : values.toArray()) {
            auto element = decodeValue(e, error);
            // The nested call has already set a more precise message, so bad() is not used here.
            if (!element)
                return std::nullopt;
            // Only direct nesting is refused: [[1]] fails, but an array holding a map that holds
            // an array passes.
            if (element->isArray()) {
                setError(error, QStringLiteral("An array cannot directly contain another array."));
                return std::nullopt;
            }
            out.append(*element);
        }
        return Value::array(std::move(out));
    }
    if (kind == QLatin1String("mapValue")) {
        if (!v.isObject() && !v.isNull())
            return bad();
        auto fields = decodeFields(v.toObject().value(QLatin1String("fields")), error);
        if (!fields)
            return std::nullopt;
        return Value::map(std::move(*fields));
    }
    setError(error, QStringLiteral("Unknown value kind: %1").arg(kind));
    return std::nullopt;
}

// Absent or null fields mean an empty map, which matches the encoders leaving empty ones out. Any
// bad entry discards the fields read so far.
std::optional<Map> decodeFields(const QJsonValue &fields, QString *error)
{
    if (fields.isUndefined() || fields.isNull())
        return Map {};
    if (!fields.isObject()) {
        setError(error, QStringLiteral("fields must be a JSON object."));
        return std::nullopt;
    }
    Map out;
    const QJsonObject obj = fields.toObject();
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (it.key().isEmpty()) {
            setError(error, QStringLiteral("A field name must not be empty."));
            return std::nullopt;
        }
        auto v = decodeValue(it.value(), error);
        if (!v)
            return std::nullopt;
        out.insert(it.key(), *v);
    }
    return out;
}

// Empty fields are left out, while both times are written even when they hold their defaults.
QJsonObject encodeDocument(const Document &doc)
{
    QJsonObject out { { QStringLiteral("name"), doc.name } };
    if (!doc.fields.isEmpty())
        out.insert(QStringLiteral("fields"), encodeFields(doc.fields));
    out.insert(QStringLiteral("createTime"), formatTimestamp(doc.createTime));
    out.insert(QStringLiteral("updateTime"), formatTimestamp(doc.updateTime));
    return out;
}

// A missing name gives an empty one rather than an error; callers that need a name have to check
// it.
std::optional<Document> decodeDocument(const QJsonObject &json, QString *error)
{
    Document doc;
    doc.name = json.value(QLatin1String("name")).toString();
    auto fields = decodeFields(json.value(QLatin1String("fields")), error);
    if (!fields)
        return std::nullopt;
    doc.fields = std::move(*fields);
    // Each key is paired with the member it fills, so both times follow one rule: absent or not
    // text keeps the default, while malformed text refuses the document.
    for (auto [key, target] : { std::pair { QLatin1String("createTime"), &doc.createTime },
                                std::pair { QLatin1String("updateTime"), &doc.updateTime } }) {
        const QJsonValue v = json.value(key);
        if (v.isString()) {
            auto t = parseTimestamp(v.toString());
            if (!t) {
                setError(error, QStringLiteral("Invalid %1.").arg(key));
                return std::nullopt;
            }
            *target = *t;
        }
    }
    return doc;
}

} // namespace quillmere::cloud
