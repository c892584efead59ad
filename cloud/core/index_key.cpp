/*
 * Turns values and document names into byte strings that can be compared with memcmp. A value
 * starts with a tag that fixes the order of the kinds, followed by a payload whose bytes sort as
 * the values do. Arrays and maps recurse through append, which hands the whole flag down, so
 * nested strings and bytes are cut or kept like outer ones. A changed tag or layout would no
 * longer match index rows written before.
 */
#include "cloud/core/index_key.h"

#include <QtEndian>

#include <cmath>
#include <cstring>
#include <limits>

namespace quillmere::cloud {

namespace {

// The order of these bytes is the order across kinds. memcmp compares them as unsigned, so the two
// tags written with - 256 to fit a signed char still sort last. kEnd is below the other tags, so
// [1] sorts before [1, 2].
enum Tag : char {
    kEnd = 0x00,
    kNull = 0x05,
    kBoolean = 0x10,
    kNaN = 0x20,
    kNumber = 0x21,
    kTimestamp = 0x30,
    kString = 0x40,
    kBytes = 0x50,
    kReference = 0x60,
    kGeoPoint = 0x70,
    kArray = 0x80 - 256,
    kMap = 0x90 - 256,
};

void appendU64(QByteArray &out, quint64 v)
{
    char buf[8];
    qToBigEndian(v, buf);
    out.append(buf, 8);
}

void appendSigned(QByteArray &out, qint64 v)
{
    // Flipping the sign bit puts negatives below positives in unsigned order: -1 becomes 7F FF ..
    // FF and 0 becomes 80 00 .. 00.
    appendU64(out, static_cast<quint64>(v) ^ (quint64(1) << 63));
}

void appendDouble(QByteArray &out, double d)
{
    if (d == 0)
        d = 0; // -0 sorts with 0
    quint64 bits;
    std::memcpy(&bits, &d, 8);
    // A negative double has all bits inverted, so a larger magnitude sorts lower; others only get
    // the sign bit set. 1.0 goes from 3FF0.. to BFF0.., -1.0 from BFF0.. to 400F..
    bits = (bits & (quint64(1) << 63)) ? ~bits : bits | (quint64(1) << 63);
    appendU64(out, bits);
}

// 0x00 inside the text is escaped as 00 FF; the text ends with 00 01, which sorts below any content.
void appendEscaped(QByteArray &out, const QByteArray &bytes)
{
    for (char c : bytes) {
        out.append(c);
        if (c == 0)
            out.append(char(0xFF));
    }
    out.append('\0');
    out.append('\x01');
}

void appendNumber(QByteArray &out, const Value &v)
{
    if (v.isNaN()) {
        out.append(kNaN);
        return;
    }
    out.append(kNumber);
    if (v.kind() == Value::Kind::Double) {
        appendDouble(out, v.doubleValue());
        // The distance of a double is 0, which gives 3.0 and the integer 3 the same key.
        appendSigned(out, 0);
        return;
    }
    // The nearest double first, then the exact distance from it, so large integers keep their order.
    const qint64 i = v.integerValue();
    const double d = static_cast<double>(i);
    // d == 2^63 does not fit an int64; the distance is then i - 2^63, never positive.
    const qint64 rest = d >= 9223372036854775808.0 ? (i - std::numeric_limits<qint64>::max()) - 1
                                                   : i - static_cast<qint64>(d);
    // 2^53 + 1 rounds to 2^53 and gets distance 1, so it sorts just after 2^53 with distance 0.
    appendDouble(out, d);
    appendSigned(out, rest);
}

// whole: strings and bytes uncut, as keys were written before they held only the query prefix.
void append(QByteArray &out, const Value &v, bool whole)
{
    switch (v.kind()) {
    case Value::Kind::Null:
        out.append(kNull);
        break;
    case Value::Kind::Boolean:
        out.append(kBoolean);
        out.append(v.booleanValue() ? '\x01' : '\0');
        break;
    case Value::Kind::Integer:
    case Value::Kind::Double:
        appendNumber(out, v);
        break;
    case Value::Kind::Timestamp:
        out.append(kTimestamp);
        appendSigned(out, v.timestampValue().seconds);
        appendSigned(out, v.timestampValue().nanos);
        break;
    case Value::Kind::String: {
        out.append(kString);
        const QString text = v.stringValue();
        appendEscaped(out, QStringView(text).left(whole ? text.size() : queryPrefixLength(text)).toUtf8());
        break;
    }
    case Value::Kind::Bytes:
        out.append(kBytes);
        appendEscaped(out, whole ? v.bytesValue() : v.bytesValue().left(kQueryPrefixBytes));
        break;
    case Value::Kind::Reference:
        out.append(kReference);
        out.append(nameKey(v.stringValue()));
        break;
    case Value::Kind::GeoPoint:
        out.append(kGeoPoint);
        appendDouble(out, v.geoPointValue().latitude);
        appendDouble(out, v.geoPointValue().longitude);
        break;
    case Value::Kind::Array:
        out.append(kArray);
        for (const Value &e : v.arrayValue())
            append(out, e, whole);
        out.append(kEnd);
        break;
    case Value::Kind::Map: {
        out.append(kMap);
        const Map &m = v.mapValue();
        for (const QString &key : sortedKeys(m)) {
            appendEscaped(out, key.toUtf8());
            append(out, m.value(key), whole);
        }
        out.append(kEnd);
        break;
    }
    }
}

} // namespace

QByteArray indexKey(const Value &value)
{
    QByteArray out;
    append(out, value, false);
    return out;
}

QByteArray wholeValueKey(const Value &value)
{
    QByteArray out;
    append(out, value, true);
    return out;
}

QByteArray nameKey(const QString &fullName)
{
    QByteArray out;
    for (const QString &segment : fullName.split(u'/'))
        appendEscaped(out, segment.toUtf8());
    // 00 00 sorts below the start of any further segment, even an empty one (00 01), so a name
    // comes before the names beneath it.
    out.append('\0');
    out.append('\0');
    return out;
}

} // namespace quillmere::cloud
