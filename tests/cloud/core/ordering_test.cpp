/*
 * Checks that values sort the same way whether they are compared directly or through the bytes of
 * their index keys. The first test lists groups of equal values in ascending order and compares
 * all pairs of them, so one list defines the order across and within kinds. Others cover document
 * names by path segment, and equality between integers and doubles. The last deals with long texts
 * and bytes, where query comparison and index keys see just a prefix while compareValues() still
 * tells whole values apart.
 */
#include "cloud/core/index_key.h"
#include "cloud/core/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quillmere::cloud;

namespace {

// References need a full document name; the tests write the part after this prefix.
const QString kRoot = QStringLiteral("projects/p/databases/(default)/documents/");

Value ref(const char *path)
{
    return Value::reference(kRoot + QLatin1String(path));
}

// Comparisons promise a sign and no particular size, so results are brought to -1, 0 or 1 before
// they are checked.
int sign(int x)
{
    return (x > 0) - (x < 0);
}

// Orders two keys as a byte-wise index would: by the first differing byte, taken as unsigned, and
// if the shared length is equal, the shorter key first. Comparing lengths alone, or stopping at a
// zero byte, would misplace keys that contain zeros.
int keyOrder(const Value &a, const Value &b)
{
    const QByteArray x = indexKey(a), y = indexKey(b);
    return sign(std::memcmp(x.constData(), y.constData(), std::min(x.size(), y.size())) != 0
                    ? std::memcmp(x.constData(), y.constData(), std::min(x.size(), y.size()))
                    : int(x.size() - y.size()));
}

} // namespace

// Groups in ascending order; values inside one group are equal.
TEST(Ordering, FollowsTheBackendOrderAcrossAndWithinKinds)
{
    const double inf = std::numeric_limits<double>::infinity();
    // Integers and doubles share one number line, with NaN below -infinity. 9007199254740993 has
    // no double of its own and must fall strictly between the doubles ending in 992 and 994, so
    // converting it to double would merge two groups. Arrays compare element by element and then
    // by length. Maps compare entry by entry, so {a:1, b:0} comes before {a:2}. A new value
    // belongs at its sorted place, since the position in the list is the expected order.
    const QList<QList<Value>> groups = {
        { Value::null() },
        { Value::boolean(false) },
        { Value::boolean(true) },
        { Value::real(std::nan("")) },
        { Value::real(-inf) },
        { Value::integer(std::numeric_limits<qint64>::min()) },
        { Value::integer(-1), Value::real(-1.0) },
        { Value::real(-0.5) },
        { Value::integer(0), Value::real(0.0), Value::real(-0.0) },
        { Value::real(0.5) },
        { Value::integer(3), Value::real(3.0) },
        { Value::integer(9007199254740992LL), Value::real(9007199254740992.0) },
        { Value::integer(9007199254740993LL) },
        { Value::real(9007199254740994.0), Value::integer(9007199254740994LL) },
        { Value::integer(std::numeric_limits<qint64>::max()) },
        { Value::real(inf) },
        { Value::timestamp({ -1, 0 }) },
        { Value::timestamp({ 0, 0 }) },
        { Value::timestamp({ 0, 1000 }) },
        { Value::string(QString()) },
        { Value::string(QStringLiteral("a")) },
        { Value::string(QStringLiteral("a\u0000b")) },
        { Value::string(QStringLiteral("ab")) },
        { Value::string(QStringLiteral("b")) },
        { Value::string(QStringLiteral("\uFFFD")) },
        { Value::string(QStringLiteral("😀")) }, // above the BMP: after U+FFFD in UTF-8 order
        { Value::bytes(QByteArray()) },
        { Value::bytes(QByteArray("\x00", 1)) },
        { Value::bytes(QByteArray("\xff", 1)) },
        { ref("a/b") },
        { ref("a/b/c/d") },
        { ref("a/c") },
        { ref("a!/b") }, // segment order, not text order: "a" < "a!"
        { Value::geoPoint({ -10, 5 }) },
        { Value::geoPoint({ 10, -5 }) },
        { Value::geoPoint({ 10, 5 }) },
        { Value::array({}) },
        { Value::array({ Value::integer(1) }), Value::array({ Value::real(1.0) }) },
        { Value::array({ Value::integer(1), Value::null() }) },
        { Value::array({ Value::integer(2) }) },
        { Value::map({}) },
        { Value::map({ { QStringLiteral("a"), Value::integer(1) } }) },
        { Value::map(
            { { QStringLiteral("a"), Value::integer(1) }, { QStringLiteral("b"), Value::integer(0) } }) },
        { Value::map({ { QStringLiteral("a"), Value::integer(2) } }) },
        { Value::map({ { QStringLiteral("b"), Value::integer(0) } }) },
    };
    for (qsizetype i = 0; i < groups.size(); ++i) {
        // Starts at 0 and not at i, so each pair is compared in both directions and a group also
        // with itself, where the result must be 0.
        for (qsizetype j = 0; j < groups.size(); ++j) {
            const int expected = sign(int(i - j));
            for (const Value &a : groups[i]) {
                for (const Value &b : groups[j]) {
                    EXPECT_EQ(sign(compareValues(a, b)), expected) << "groups " << i << " and " << j;
                    // The key must give the same answer as the comparison; otherwise an index scan
                    // would return another order than sorting the values does.
                    EXPECT_EQ(keyOrder(a, b), expected) << "index keys of groups " << i << " and " << j;
                }
            }
        }
    }
}

TEST(Ordering, NameKeysOrderBySegments)
{
    // As plain text, "c/a b" and "c/a!" would come before "c/a/s/x", because space and ! are lower
    // bytes than the slash. By segments, "a" ends first, so whatever lies below c/a precedes both.
    const QStringList names
        = { kRoot + QStringLiteral("c/a"), kRoot + QStringLiteral("c/a/s/x"), kRoot + QStringLiteral("c/a b"),
            kRoot + QStringLiteral("c/a!"), kRoot + QStringLiteral("c/b") };
    // Neighbours are enough, because the names are listed in ascending order and less-than carries
    // over.
    for (qsizetype i = 0; i + 1 < names.size(); ++i) {
        EXPECT_LT(nameKey(names[i]), nameKey(names[i + 1])) << names[i].toStdString();
        EXPECT_LT(compareValues(Value::reference(names[i]), Value::reference(names[i + 1])), 0);
    }
}

TEST(Ordering, EqualityIsNumericAcrossKinds)
{
    EXPECT_TRUE(valuesEqual(Value::integer(3), Value::real(3.0)));
    EXPECT_FALSE(valuesEqual(Value::integer(3), Value::string(QStringLiteral("3"))));
    // NaN equals itself here, unlike with the == of doubles; a value could otherwise not be found
    // by its own equality.
    EXPECT_TRUE(valuesEqual(Value::real(std::nan("")), Value::real(std::nan(""))));
    // As a double, 2^53 + 1 would round to 2^53 and the two would look equal, so the comparison
    // has to be exact.
    EXPECT_FALSE(valuesEqual(Value::integer(9007199254740993LL), Value::real(9007199254740992.0)));
}

// Queries see strings and bytes through their first 1,500 bytes, cut after the last whole code point; the
// index key holds the same cut, so the key order is the order queries see while whole values still differ.
TEST(Ordering, LongStringsAndBytesCompareByTheirFirst1500Bytes)
{
    // Each m is one byte, so the names give the byte length, and what is appended starts at a
    // known byte.
    const QString m1497(1497, u'm'), m1499(1499, u'm'), m1500(1500, u'm');
    const QString hangul = m1499 + QStringLiteral("가나"); // 가 would end at byte 1502
    const QString emoji = m1497 + QStringLiteral("😀"); // four bytes, two UTF-16 units, past byte 1500
    const QByteArray q1500(1500, 'q');
    // Zero bytes take more room in the key once escaped. The limit still counts bytes of the
    // value, so the last byte here lies past it.
    const QByteArray manyNuls(1600, '\0');
    // The rows sit on both sides of the cut. The Hangul text shrinks to 1499 m, a prefix of the
    // 1500-byte text it meets, hence -1. In the array row the first elements are equal after the
    // cut, so the second ones decide: 1 before 2.
    struct Pair {
        const char *what;
        Value a, b;
        int order; // as queries see them
    } pairs[] = {
        { "shared prefix, different after it", Value::string(m1500 + QString(900000, u'Z')),
          Value::string(m1500 + u'A'), 0 },
        { "a text against its own prefix", Value::string(m1500 + u'x'), Value::string(m1500), 0 },
        { "different at the last byte inside", Value::string(m1499 + u'n'), Value::string(m1500), 1 },
        { "different early", Value::string(QStringLiteral("a") + m1500), Value::string(m1500), -1 },
        { "different where a prefix is still surely whole",
          Value::string(QString(495, u'm') + QStringLiteral("😁") + m1500),
          Value::string(QString(495, u'm') + QStringLiteral("😀") + m1500), 1 },
        { "different just past that", Value::string(QString(497, u'm') + u'a' + m1500), Value::string(m1500),
          -1 },
        { "cut before a Hangul syllable", Value::string(hangul), Value::string(m1499), 0 },
        { "Hangul against a character that fits", Value::string(hangul), Value::string(m1499 + u'a'), -1 },
        { "cut before an emoji", Value::string(emoji), Value::string(m1497), 0 },
        { "bytes with a shared prefix", Value::bytes(q1500 + "1"), Value::bytes(q1500 + "2"), 0 },
        { "bytes different inside", Value::bytes(QByteArray(1499, 'q') + "r" + q1500), Value::bytes(q1500),
          1 },
        { "NUL bytes escaped in the key", Value::bytes(manyNuls + "a"), Value::bytes(manyNuls + "b"), 0 },
        { "strings inside arrays", Value::array({ Value::string(m1500 + u'1'), Value::integer(1) }),
          Value::array({ Value::string(m1500 + u'2'), Value::integer(1) }), 0 },
        { "an array goes on past a cut element",
          Value::array({ Value::string(m1500 + u'1'), Value::integer(1) }),
          Value::array({ Value::string(m1500 + u'2'), Value::integer(2) }), -1 },
        { "strings inside maps", Value::map({ { QStringLiteral("s"), Value::string(m1500 + u'1') } }),
          Value::map({ { QStringLiteral("s"), Value::string(m1500 + u'2') } }), 0 },
        { "short texts as ever", Value::string(QStringLiteral("가")), Value::string(QStringLiteral("나")),
          -1 },
    };
    for (const Pair &p : pairs) {
        EXPECT_EQ(sign(compareQueryValues(p.a, p.b)), p.order) << p.what;
        // Swapping the sides must flip the sign, which catches a cut applied to one operand alone.
        EXPECT_EQ(sign(compareQueryValues(p.b, p.a)), -p.order) << p.what;
        EXPECT_EQ(queryValuesEqual(p.a, p.b), p.order == 0) << p.what;
        EXPECT_EQ(keyOrder(p.a, p.b), p.order) << "index keys: " << p.what;
        if (p.order == 0) {
            // If the two were equal as a whole, an order of 0 would say nothing about the cut.
            EXPECT_NE(compareValues(p.a, p.b), 0) << "whole values must still differ: " << p.what;
        }
    }

    // The cut never splits a character, and a long text's key is bounded by its prefix.
    for (const QString &text : { hangul, emoji, QString(m1500 + QString(900000, u'Z')) }) {
        const QByteArray key = indexKey(Value::string(text));
        // The last text has over 900000 characters, and its key still stays within the bound.
        EXPECT_LE(key.size(), kLongestKeyAlike);
        // Takes off one byte in front and two at the end, leaving the text itself. None of these
        // texts contains a NUL, so no escapes are left in it.
        const QByteArray body = key.mid(1, key.size() - 3);
        // A character cut in half would be replaced while decoding, and encoding it again would
        // give other bytes.
        EXPECT_EQ(QString::fromUtf8(body).toUtf8(), body) << "the cut text is valid UTF-8";
        EXPECT_TRUE(text.startsWith(QString::fromUtf8(body)));
        // The key of the whole value lies above the bound that the shortened key keeps to, so the
        // length tells them apart.
        EXPECT_GT(wholeValueKey(Value::string(text)).size(), kLongestKeyAlike);
    }
    // The result counts UTF-16 units, not bytes. Here the next syllable would need bytes 1500 to
    // 1502, so the cut stays at 1499.
    EXPECT_EQ(queryPrefixLength(hangul), 1499);
    // The emoji would end at byte 1501, so both halves of its surrogate pair are left out.
    EXPECT_EQ(queryPrefixLength(emoji), 1497);
    EXPECT_EQ(queryPrefixLength(QString(499, u'가')), 499); // 1,497 bytes: all of it
    // The whole text has 1800 bytes. 500 syllables fill the limit exactly, and the last of them
    // still counts.
    EXPECT_EQ(queryPrefixLength(QString(600, u'가')), 500); // 1,500 bytes exactly
}
