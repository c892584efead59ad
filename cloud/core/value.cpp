/*
 * Builds, reads, measures and orders typed document values. The factories set the kind and the
 * stored data together; the readers look at the stored data and give a zero or empty default when
 * it is of another type. All ordering and equality goes through one recursive compare, which ranks
 * by type first and then by content, either over whole values or over query prefixes only. Since
 * equality is defined as a comparison result of 0, a change to the order also changes which values
 * count as equal.
 */
#include "cloud/core/value.h"

#include <QDateTime>

#include <algorithm>
#include <cstring>

#include <cmath>

namespace quillmere::cloud {

namespace {

// arrayValue returns a reference, so the fallback for other kinds must be an object that outlives
// the call; emptyMap does the same for mapValue.
const Array &emptyArray()
{
    static const Array empty;
    return empty;
}

const Map &emptyMap()
{
    static const Map empty;
    return empty;
}

template<typename T> int threeWay(const T &a, const T &b)
{
    // Needs only operator<. A NaN would come out equal to everything, so callers must sort NaN out
    // first.
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Integer against double without losing precision above 2^53.
int compareIntDouble(qint64 i, double d)
{
    // NaN ranks below every number, so the integer is the greater one.
    if (std::isnan(d))
        return 1;
    // This bound is 2^63, one past the largest qint64. Both range checks must precede the cast
    // below, which is undefined for a double outside the integer range. The lower bound, -2^63,
    // itself fits and passes through.
    if (d >= 9223372036854775808.0)
        return -1;
    if (d < -9223372036854775808.0)
        return 1;
    // Comparing with the floor keeps the test in exact integers; only on a tie does the fraction
    // matter. 3 against 3.5 ties at 3, and 3 < 3.5 gives -1; -3 against -3.5 has floor -4, so it
    // gives 1.
    const double floor = std::floor(d);
    const auto whole = static_cast<qint64>(floor);
    if (i != whole)
        return threeWay(i, whole);
    return floor < d ? -1 : 0;
}

int compareNumbers(const Value &a, const Value &b)
{
    if (a.kind() == Value::Kind::Integer && b.kind() == Value::Kind::Integer)
        return threeWay(a.integerValue(), b.integerValue());
    if (a.kind() == Value::Kind::Integer)
        return compareIntDouble(a.integerValue(), b.doubleValue());
    // The helper takes the integer first, so the sides are swapped and the sign turned back.
    if (b.kind() == Value::Kind::Integer)
        return -compareIntDouble(b.integerValue(), a.doubleValue());
    const double x = a.doubleValue(), y = b.doubleValue();
    // Two NaNs are equal and one NaN is the smaller side, which keeps this a total order that
    // sorting can rely on.
    if (std::isnan(x) || std::isnan(y))
        return std::isnan(x) ? (std::isnan(y) ? 0 : -1) : 1;
    return threeWay(x, y);
}

QStringList segmentsOf(const QString &name)
{
    return name.split(u'/');
}

} // namespace

Timestamp Timestamp::fromMicros(qint64 micros)
{
    qint64 s = micros / 1000000;
    qint64 r = micros % 1000000;
    // C++ division rounds toward zero, so a time before the epoch leaves a negative remainder.
    // Borrowing a second keeps nanos non-negative: -1 microsecond becomes -1 second plus
    // 999,999,000 nanoseconds.
    if (r < 0) {
        r += 1000000;
        --s;
    }
    return { s, static_cast<qint32>(r * 1000) };
}

Timestamp Timestamp::fromMillis(qint64 millis)
{
    // Goes through fromMicros so that times before the epoch get the same borrow.
    return fromMicros(millis * 1000);
}

Timestamp Timestamp::now()
{
    return fromMillis(QDateTime::currentMSecsSinceEpoch());
}

qint64 Timestamp::toMicros() const
{
    // Rounds down even before the epoch because nanos is never negative there: -1 second plus
    // 999,999,999 nanoseconds gives -1,000,000 + 999,999 = -1.
    return seconds * 1000000 + nanos / 1000;
}
qint64 Timestamp::toMillis() const
{
    return seconds * 1000 + nanos / 1000000;
}

Value Value::boolean(bool b)
{
    return make(Kind::Boolean, b);
}
Value Value::integer(qint64 i)
{
    return make(Kind::Integer, i);
}
Value Value::real(double d)
{
    return make(Kind::Double, d);
}
Value Value::timestamp(Timestamp t)
{
    return make(Kind::Timestamp, t);
}
Value Value::string(const QString &s)
{
    return make(Kind::String, Text { s });
}
Value Value::bytes(const QByteArray &b)
{
    return make(Kind::Bytes, b);
}
Value Value::reference(const QString &fullName)
{
    // Stored as the same type as a string, so stringValue reads both and only the kind tells them
    // apart.
    return make(Kind::Reference, Text { fullName });
}
Value Value::geoPoint(GeoPoint g)
{
    return make(Kind::GeoPoint, g);
}
Value Value::array(Array values)
{
    // Copies of the value share this one array. That holds up only because the array is const: no
    // copy can change it under another.
    return make(Kind::Array, std::make_shared<const Array>(std::move(values)));
}
Value Value::map(Map fields)
{
    return make(Kind::Map, std::make_shared<const Map>(std::move(fields)));
}

bool Value::isNaN() const
{
    // The kind is tested first because std::get throws when the variant holds another type.
    return m_kind == Kind::Double && std::isnan(std::get<double>(m_data));
}

qint64 Value::integerValue() const
{
    if (auto i = std::get_if<qint64>(&m_data))
        return *i;
    if (auto d = std::get_if<double>(&m_data))
        return static_cast<qint64>(*d);
    return 0;
}

double Value::doubleValue() const
{
    if (auto d = std::get_if<double>(&m_data))
        return *d;
    if (auto i = std::get_if<qint64>(&m_data))
        return static_cast<double>(*i);
    return 0;
}

Timestamp Value::timestampValue() const
{
    auto t = std::get_if<Timestamp>(&m_data);
    return t ? *t : Timestamp {};
}

QString Value::stringValue() const
{
    auto t = std::get_if<Text>(&m_data);
    return t ? t->text : QString();
}

QByteArray Value::bytesValue() const
{
    auto b = std::get_if<QByteArray>(&m_data);
    return b ? *b : QByteArray();
}

GeoPoint Value::geoPointValue() const
{
    auto g = std::get_if<GeoPoint>(&m_data);
    return g ? *g : GeoPoint {};
}

// The reference points into shared storage, so it is valid only while some value still holds that
// array. Don't keep it from a temporary value.
const Array &Value::arrayValue() const
{
    auto a = std::get_if<std::shared_ptr<const Array>>(&m_data);
    return a ? **a : emptyArray();
}

const Map &Value::mapValue() const
{
    auto m = std::get_if<std::shared_ptr<const Map>>(&m_data);
    return m ? **m : emptyMap();
}

namespace {

// The length of a text in UTF-8, counted without converting it: documents near the size limit hold
// strings of most of a megabyte, and a converted copy of each is a large allocation for a count.
qint64 utf8Length(QStringView text)
{
    qint64 n = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < 0x80) {
            n += 1;
        } else if (c < 0x800) {
            // Here c is a whole code point below 0x800, which UTF-8 writes in two bytes.
            n += 2;
        } else if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            n += 4;
            // Skips the low half, which the four bytes already cover.
            ++i;
        } else if (QChar::isSurrogate(c)) {
            n += 1; // a lone surrogate becomes '?'
        } else {
            n += 3;
        }
    }
    return n;
}

} // namespace

qint64 Value::approximateSize() const
{
    switch (m_kind) {
    case Kind::Null:
    case Kind::Boolean:
        return 1;
    case Kind::Integer:
    case Kind::Double:
        return 8;
    case Kind::Timestamp:
    case Kind::GeoPoint:
        return 16;
    case Kind::String:
    case Kind::Reference:
        // The extra 1 is charged per text, so an empty string still counts 1.
        return utf8Length(stringValue()) + 1;
    case Kind::Bytes:
        return bytesValue().size();
    case Kind::Array: {
        qint64 n = 0;
        for (const Value &v : arrayValue())
            n += v.approximateSize();
        return n;
    }
    case Kind::Map: {
        qint64 n = 0;
        // Each entry costs its key's UTF-8 length plus 1 plus its value: a map with key "ab" and
        // an integer counts 2 + 1 + 8 = 11. Nested maps and arrays add up recursively; an empty
        // one counts 0.
        for (auto it = mapValue().cbegin(); it != mapValue().cend(); ++it)
            n += utf8Length(it.key()) + 1 + it.value().approximateSize();
        return n;
    }
    }
    return 0;
}

int typeOrder(const Value &v)
{
    switch (v.kind()) {
    case Value::Kind::Null:
        return 0;
    case Value::Kind::Boolean:
        return 1;
    case Value::Kind::Integer:
    case Value::Kind::Double:
        return 2;
    case Value::Kind::Timestamp:
        return 3;
    case Value::Kind::String:
        return 4;
    case Value::Kind::Bytes:
        return 5;
    case Value::Kind::Reference:
        return 6;
    case Value::Kind::GeoPoint:
        return 7;
    case Value::Kind::Array:
        return 8;
    case Value::Kind::Map:
        return 9;
    }
    return 0;
}

int compareUtf8(QStringView a, QStringView b)
{
    // Only the first differing unit matters; if there is none, the shorter text sorts first.
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        char16_t x = a[i].unicode(), y = b[i].unicode();
        if (x == y)
            continue;
        // Surrogates (D800..DFFF) stand for code points above FFFF, so they must sort after E000..FFFF.
        auto fix = [](char16_t c) -> int { return c >= 0xE000 ? c - 0x800 : (c >= 0xD800 ? c + 0x2000 : c); };
        // The shift swaps the two blocks: E000 becomes D800 and FFFF becomes F7FF, while D800
        // becomes F800 and DFFF becomes FFFF. Units below D800 stay as they are.
        return fix(x) < fix(y) ? -1 : 1;
    }
    return threeWay(a.size(), b.size());
}

QStringList sortedKeys(const Map &map)
{
    QStringList keys = map.keys();
    std::sort(keys.begin(), keys.end(),
              [](const QString &x, const QString &y) { return compareUtf8(x, y) < 0; });
    return keys;
}

qsizetype queryPrefixLength(QStringView text)
{
    // A UTF-16 unit is at most three UTF-8 bytes (a surrogate pair is four for two units).
    if (text.size() * 3 <= kQueryPrefixBytes)
        return text.size();
    qsizetype bytes = 0, i = 0;
    while (i < text.size()) {
        const char16_t c = text[i].unicode();
        qsizetype units = 1, length = 3; // a lone surrogate becomes U+FFFD
        if (c < 0x80)
            length = 1;
        else if (c < 0x800)
            length = 2;
        else if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            units = 2;
            length = 4;
        }
        // Stops before a code point that would cross the limit, so it is never split: after 1,499
        // ASCII letters a two-byte letter would reach 1,501, and the result is 1,499.
        if (bytes + length > kQueryPrefixBytes)
            break;
        bytes += length;
        i += units;
    }
    return i;
}

namespace {

// prefixOnly: strings and bytes by their query prefix, at every depth.
int compare(const Value &a, const Value &b, bool prefixOnly)
{
    const int ta = typeOrder(a), tb = typeOrder(b);
    // Different types are settled here without looking at the content, so below this point both
    // sides have the same kind, except that an integer may meet a double.
    if (ta != tb)
        return threeWay(ta, tb);
    switch (a.kind()) {
    case Value::Kind::Null:
        return 0;
    case Value::Kind::Boolean:
        return threeWay(a.booleanValue(), b.booleanValue());
    case Value::Kind::Integer:
    case Value::Kind::Double:
        return compareNumbers(a, b);
    case Value::Kind::Timestamp:
        return threeWay(a.timestampValue(), b.timestampValue());
    case Value::Kind::String: {
        const QString x = a.stringValue(), y = b.stringValue();
        if (!prefixOnly)
            return compareUtf8(x, y);
        // A first difference well inside both prefixes decides alone, without measuring where they end:
        // every unit up to it and its surrogate partner lies within the first 1,500 bytes.
        const qsizetype n = std::min(x.size(), y.size());
        qsizetype same = 0;
        while (same < n && x[same] == y[same])
            ++same;
        // Holds up to 496 equal units, as (496 + 4) * 3 = 1,500. The equal start is skipped, and
        // when one text is the start of the other, the empty rest sorts first.
        if ((same + 4) * 3 <= kQueryPrefixBytes)
            return compareUtf8(QStringView(x).mid(same), QStringView(y).mid(same));
        // Texts that differ only past the cut compare equal here.
        return compareUtf8(QStringView(x).left(queryPrefixLength(x)),
                           QStringView(y).left(queryPrefixLength(y)));
    }
    case Value::Kind::Bytes: {
        const QByteArray x = a.bytesValue(), y = b.bytesValue();
        const qsizetype nx = prefixOnly ? std::min(x.size(), kQueryPrefixBytes) : x.size();
        const qsizetype ny = prefixOnly ? std::min(y.size(), kQueryPrefixBytes) : y.size();
        // memcmp compares bytes as unsigned, and only over the shorter length; the lengths break a
        // tie.
        const int c = std::memcmp(x.constData(), y.constData(), std::min(nx, ny));
        return c != 0 ? (c < 0 ? -1 : 1) : threeWay(nx, ny);
    }
    case Value::Kind::Reference: {
        // Compared by segment because a slash is not the lowest character: as whole strings
        // "a-b/x" would sort before "a/x", since '-' is below '/'. By segment "a" is shorter than
        // "a-b" and comes first.
        const QStringList x = segmentsOf(a.stringValue()), y = segmentsOf(b.stringValue());
        for (qsizetype i = 0; i < std::min(x.size(), y.size()); ++i) {
            if (int c = compareUtf8(x[i], y[i]))
                return c;
        }
        return threeWay(x.size(), y.size());
    }
    case Value::Kind::GeoPoint: {
        const GeoPoint x = a.geoPointValue(), y = b.geoPointValue();
        // Goes through compareNumbers, not a plain <, so a NaN coordinate still has a definite
        // place.
        if (int c = compareNumbers(Value::real(x.latitude), Value::real(y.latitude)))
            return c;
        return compareNumbers(Value::real(x.longitude), Value::real(y.longitude));
    }
    case Value::Kind::Array: {
        const Array &x = a.arrayValue(), &y = b.arrayValue();
        for (qsizetype i = 0; i < std::min(x.size(), y.size()); ++i) {
            // The first unequal element decides, whatever the lengths: [2] sorts after [1, 5],
            // while [1] sorts before [1, 5].
            if (int c = compare(x[i], y[i], prefixOnly))
                return c;
        }
        return threeWay(x.size(), y.size());
    }
    case Value::Kind::Map: {
        const Map &x = a.mapValue(), &y = b.mapValue();
        // Both maps are walked in code-point key order, and at each position the key is compared
        // before its value. {a: 1, b: 2} sorts before {a: 2} because a's value decides first; {a:
        // 1} sorts before {a: 1, b: 0} by size.
        const QStringList kx = sortedKeys(x), ky = sortedKeys(y);
        for (qsizetype i = 0; i < std::min(kx.size(), ky.size()); ++i) {
            if (int c = compareUtf8(kx[i], ky[i]))
                return c;
            if (int c = compare(x.value(kx[i]), y.value(ky[i]), prefixOnly))
                return c;
        }
        return threeWay(kx.size(), ky.size());
    }
    }
    return 0;
}

} // namespace

int compareValues(const Value &a, const Value &b)
{
    return compare(a, b, false);
}

int compareQueryValues(const Value &a, const Value &b)
{
    return compare(a, b, true);
}

bool queryValuesEqual(const Value &a, const Value &b)
{
    return compare(a, b, true) == 0;
}

bool valuesEqual(const Value &a, const Value &b)
{
    return compareValues(a, b) == 0;
}

} // namespace quillmere::cloud
