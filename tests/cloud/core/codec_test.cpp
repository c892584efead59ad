/*
 * Checks the codec between JSON wire values and Value, Timestamp and Document, mostly through
 * tables of literal inputs. Values are decoded and encoded again, then compared as compact JSON,
 * so a row states the accepted form and, where it differs, the one written back. Malformed rows
 * must fail and also leave an error text. Timestamps are tested apart from values, in both
 * directions and at the limits of years 1 and 9999. The last test ties approximateSize() to the
 * UTF-8 length of texts.
 */
#include "cloud/core/codec.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <cmath>

using namespace quillmere::cloud;

namespace {

// Text that is not valid JSON gives an empty object here, without an error. A typo in a table row
// therefore looks like {}, which decodeValue refuses.
QJsonObject parse(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// QJsonObject keeps its keys sorted, so two objects with equal content give equal text whatever
// order their keys were written in.
QString compact(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

} // namespace

// Each row: the wire form, and the form the codec writes back (same when empty).
struct RoundTrip {
    const char *wire;
    // Use an empty string, not null, for "same": the test reads the first character to decide.
    const char *written;
};

TEST(Codec, DecodesAndReencodesEveryKind)
{
    // Integers travel as strings because a JSON number read as a double is exact only up to 2^53.
    // Timestamps come back in UTC with 0, 3, 6 or 9 fraction digits: .1 becomes .100, and
    // 19:00:00.5+09:00 becomes 10:00:00.500Z. Bytes may arrive in the URL-safe alphabet or without
    // padding, and leave in the standard one with it.
    const RoundTrip rows[] = {
        { R"({"nullValue":null})", "" },
        { R"({"nullValue":"NULL_VALUE"})", R"({"nullValue":null})" },
        { R"({"booleanValue":true})", "" },
        { R"({"integerValue":"9223372036854775807"})", "" },
        { R"({"integerValue":"-9223372036854775808"})", "" },
        { R"({"integerValue":42})", R"({"integerValue":"42"})" },
        { R"({"doubleValue":1.5})", "" },
        { R"({"doubleValue":3})", "" },
        { R"({"doubleValue":"NaN"})", "" },
        { R"({"doubleValue":"-Infinity"})", "" },
        { R"({"doubleValue":"2.25"})", R"({"doubleValue":2.25})" },
        { R"({"timestampValue":"2024-05-01T10:00:00Z"})", "" },
        { R"({"timestampValue":"2024-05-01T10:00:00.120Z"})", "" },
        { R"({"timestampValue":"2024-05-01T10:00:00.123456Z"})", "" },
        { R"({"timestampValue":"2024-05-01T10:00:00.123456789Z"})", "" },
        { R"({"timestampValue":"2024-05-01T10:00:00.1Z"})",
          R"({"timestampValue":"2024-05-01T10:00:00.100Z"})" },
        { R"({"timestampValue":"2024-05-01T19:00:00.5+09:00"})",
          R"({"timestampValue":"2024-05-01T10:00:00.500Z"})" },
        { R"({"stringValue":"퀼미어 😀"})", "" },
        { R"({"bytesValue":"AAH/"})", "" },
        { R"({"bytesValue":"AAH_"})", R"({"bytesValue":"AAH/"})" },
        { R"({"bytesValue":"AA"})", R"({"bytesValue":"AA=="})" },
        { R"({"referenceValue":"projects/p/databases/(default)/documents/a/b"})", "" },
        { R"({"geoPointValue":{"latitude":37.5,"longitude":127}})", "" },
        { R"({"arrayValue":{}})", "" },
        { R"({"arrayValue":{"values":[{"integerValue":"1"},{"stringValue":"x"}]}})", "" },
        { R"({"mapValue":{}})", "" },
        { R"({"mapValue":{"fields":{"a":{"mapValue":{"fields":{"b":{"nullValue":null}}}}}}})", "" },
    };
    for (const RoundTrip &row : rows) {
        QString error;
        auto value = decodeValue(parse(row.wire), &error);
        // ASSERT, because the value is dereferenced below; the codec's error text goes into the
        // failure message.
        ASSERT_TRUE(value) << row.wire << " " << error.toStdString();
        const QString expected = QString::fromUtf8(*row.written ? row.written : row.wire);
        // The expected text takes the same way through parse() and compact(), so spacing and key
        // order in a row do not matter.
        EXPECT_EQ(compact(encodeValue(*value)), compact(parse(expected.toUtf8().constData()))) << row.wire;
    }
}

// Checks the decoded kind and the exact number, which comparing JSON text in the round trip would
// not show.
TEST(Codec, KeepsKindsApart)
{
    // The key decides the kind, not the JSON form: 3 as a double stays a double.
    EXPECT_EQ(decodeValue(parse(R"({"doubleValue":3})"))->kind(), Value::Kind::Double);
    EXPECT_EQ(decodeValue(parse(R"({"integerValue":"3"})"))->kind(), Value::Kind::Integer);
    // This is 2^53 + 1. Passing through a double would round it to 9007199254740992.
    EXPECT_EQ(decodeValue(parse(R"({"integerValue":"9007199254740993"})"))->integerValue(),
              9007199254740993LL);
    // NaN is unequal to itself, so isnan() is needed in place of a comparison.
    EXPECT_TRUE(std::isnan(decodeValue(parse(R"({"doubleValue":"NaN"})"))->doubleValue()));
    const Timestamp t
        = decodeValue(parse(R"({"timestampValue":"1969-12-31T23:59:59.999999999Z"})"))->timestampValue();
    // Seconds round down and nanos count forward from there: one nanosecond before 1970 is -1 s
    // plus 999999999 ns, so nanos stay non-negative for early dates as well.
    EXPECT_EQ(t.seconds, -1);
    EXPECT_EQ(t.nanos, 999999999);
}

TEST(Codec, RejectsMalformedValues)
{
    // A value needs exactly one known key, so {} and an object with two kinds both fail.
    // 99999999999999999999 is beyond 64 bits, ten fraction digits are one too many, and an array
    // may not directly hold another array. Errors inside arrays and maps make the outer value
    // fail.
    const char *rows[] = {
        R"({})",
        R"({"stringValue":"a","integerValue":"1"})",
        R"({"fancyValue":1})",
        R"({"integerValue":"12x"})",
        R"({"integerValue":"99999999999999999999"})",
        R"({"integerValue":1.5})",
        R"({"booleanValue":"true"})",
        R"({"doubleValue":"fast"})",
        R"({"timestampValue":"2024-13-01T00:00:00Z"})",
        R"({"timestampValue":"2024-05-01 10:00:00"})",
        R"({"timestampValue":"2024-05-01T10:00:00.1234567890Z"})",
        R"({"bytesValue":"**"})",
        R"({"stringValue":5})",
        R"({"arrayValue":{"values":[{"arrayValue":{}}]}})",
        R"({"arrayValue":{"values":[{"bogus":1}]}})",
        R"({"mapValue":{"fields":{"a":{"integerValue":"x"}}}})",
        R"({"mapValue":{"fields":{"":{"nullValue":null}}}})",
        R"({"referenceValue":""})",
    };
    for (const char *row : rows) {
        QString error;
        EXPECT_FALSE(decodeValue(parse(row), &error)) << row;
        // A refusal must come with a reason, also when the fault lies in a nested value.
        EXPECT_FALSE(error.isEmpty()) << row;
    }
    // A JSON value that is no object is refused too, here without an error pointer, which callers
    // may leave out.
    EXPECT_FALSE(decodeValue(QJsonValue(5)));
}

TEST(Codec, FormatsTimestampsWithFewestExactDigits)
{
    // The fraction takes the shortest of 0, 3, 6 or 9 digits that loses nothing: 100000000 ns is
    // .100, 123400000 ns needs six digits and gives .123400, and 1 ns needs nine.
    struct Row {
        Timestamp t;
        const char *text;
    } rows[] = {
        { { 0, 0 }, "1970-01-01T00:00:00Z" },
        { { 1714557600, 100000000 }, "2024-05-01T10:00:00.100Z" },
        { { 1714557600, 123400000 }, "2024-05-01T10:00:00.123400Z" },
        { { 1714557600, 1000 }, "2024-05-01T10:00:00.000001Z" },
        { { 1714557600, 1 }, "2024-05-01T10:00:00.000000001Z" },
        { { 1709164800, 0 }, "2024-02-29T00:00:00Z" }, // a leap day
        { { 951868799, 0 }, "2000-02-29T23:59:59Z" }, // a century that leaps
        { { 4107542400, 0 }, "2100-03-01T00:00:00Z" }, // one that does not
        { { -1, 500000000 }, "1969-12-31T23:59:59.500Z" },
        { { -62135596800, 0 }, "0001-01-01T00:00:00Z" },
        { { 253402300799, 999999999 }, "9999-12-31T23:59:59.999999999Z" },
    };
    for (const Row &row : rows) {
        EXPECT_EQ(formatTimestamp(row.t), QLatin1String(row.text));
        // Parsing the text must give back the same instant, so the table tests both directions
        // with the same rows.
        EXPECT_EQ(parseTimestamp(QLatin1String(row.text)), row.t) << row.text;
    }
    // One microsecond before 1970 is second -1 plus 999999 microseconds, hence 999999000 ns.
    EXPECT_EQ(Timestamp::fromMicros(-1), (Timestamp { -1, 999999000 }));
    // Cuts and does not round: 1999 ns becomes 1000, not 2000.
    EXPECT_EQ((Timestamp { 5, 1999 }).truncatedToMicros(), (Timestamp { 5, 1000 }));
}

// What the wire may carry besides our own form: offsets, lower-case letters, any fraction length, and the
// dates and times that do not exist.
TEST(Codec, ParsesTimestampsOfEveryAllowedFormAndRefusesImpossibleOnes)
{
    // An offset is taken off to reach UTC: 05:30:00.25 at -04:30 is 10:00:00.25, and 19:00 at
    // +09:00 is 10:00. A short fraction is filled up on the right, so .5 is 500000000 ns. Refused
    // are a second of 60, an hour of 24, an offset without its colon, a trailing space and a
    // full-width digit, which Unicode also counts as a digit.
    struct Row {
        const char *text;
        std::optional<Timestamp> t;
    } rows[] = {
        { "1969-12-31T23:59:59.5Z", Timestamp { -1, 500000000 } },
        { "0001-01-01T00:00:00Z", Timestamp { -62135596800, 0 } },
        { "9999-12-31T23:59:59.999999999Z", Timestamp { 253402300799, 999999999 } },
        { "2024-02-29t12:00:00z", Timestamp { 1709208000, 0 } },
        { "2024-05-01T19:00:00+09:00", Timestamp { 1714557600, 0 } },
        { "2024-05-01T05:30:00.25-04:30", Timestamp { 1714557600, 250000000 } },
        { "2023-02-29T00:00:00Z", std::nullopt },
        { "1900-02-29T00:00:00Z", std::nullopt },
        { "0000-01-01T00:00:00Z", std::nullopt },
        { "2024-04-31T00:00:00Z", std::nullopt },
        { "2024-13-01T00:00:00Z", std::nullopt },
        { "2024-05-01T24:00:00Z", std::nullopt },
        { "2024-05-01T10:60:00Z", std::nullopt },
        { "2024-05-01T10:00:60Z", std::nullopt },
        { "2024-05-01T10:00:00", std::nullopt },
        { "2024-05-01T10:00:00.Z", std::nullopt },
        { "2024-05-01 10:00:00Z", std::nullopt },
        { "2024-05-01T10:00:00Z ", std::nullopt },
        { "2024-05-01T10:00:00+0900", std::nullopt },
        { "24-05-01T10:00:00Z", std::nullopt },
        { "２024-05-01T10:00:00Z", std::nullopt },
        { "", std::nullopt },
    };
    for (const Row &row : rows)
        EXPECT_EQ(parseTimestamp(QString::fromUtf8(row.text)), row.t) << row.text;
}

TEST(Codec, DocumentOmitsEmptyFields)
{
    // The update time has 5000 ns, which is 5 microseconds and so shows six fraction digits in the
    // JSON.
    Document doc {
        QStringLiteral("projects/p/databases/(default)/documents/a/b"), {}, { 1, 0 }, { 2, 5000 }
    };
    const QJsonObject json = encodeDocument(doc);
    // An empty map leaves the key out altogether, and decodeDocument() below has to accept a
    // document without it.
    EXPECT_FALSE(json.contains(QLatin1String("fields")));
    EXPECT_EQ(json.value(QLatin1String("updateTime")).toString(),
              QLatin1String("1970-01-01T00:00:02.000005Z"));
    auto back = decodeDocument(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->updateTime, doc.updateTime);
    // One field that cannot be decoded makes the whole document fail; it is not dropped silently.
    EXPECT_FALSE(decodeDocument(parse(R"({"fields":{"a":{"wrong":1}}})")));
}

// The size limit of documents counts their texts in UTF-8 bytes, as they go over the wire.
TEST(Codec, SizeOfTextsIsTheirUtf8Length)
{
    // The broken surrogates cannot be encoded as they stand, so the size has to agree with
    // whatever toUtf8() puts in their place. The last text has 300000 characters of three bytes
    // each, 900000 bytes in all.
    const QString texts[] = {
        QString(),
        QStringLiteral("plain ascii"),
        QStringLiteral("é and ß"), // two bytes each
        QStringLiteral("안녕하세요"), // three bytes each
        QStringLiteral("🙂 and 𝄞"), // surrogate pairs: four bytes each
        QString(QChar(0xD83D)) + u'x', // a lone high surrogate
        u'x' + QString(QChar(0xDE42)), // a lone low surrogate
        QString(QChar(0xDE42)) + QString(QChar(0xD83D)), // a pair in the wrong order
        QString(300000, QChar(0xAC00)),
    };
    for (const QString &text : texts) {
        // A string counts its bytes plus one: "plain ascii" has 11 bytes and gives 12.
        EXPECT_EQ(Value::string(text).approximateSize(), text.toUtf8().size() + 1) << text.toStdString();
        const Map fields { { text, Value::integer(1) } };
        // A map adds, for its one entry, the name as a string and 8 for the integer: 11 + 1 + 8 =
        // 20 for the same text.
        EXPECT_EQ(Value::map(fields).approximateSize(), text.toUtf8().size() + 1 + 8) << text.toStdString();
    }
}
