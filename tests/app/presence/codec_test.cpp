/*
 * Checks two ways of reading typed JSON values, in which a key such as stringValue names the kind.
 * The codec's encodeValue() and decodeValue() must mirror each other, keep kinds without a plain
 * form as RawValue and throw StateError on what they cannot handle.
 * ForwardTargetSource::decodeValue() reads the same JSON but gives a null or a simpler value
 * instead. Most checks are tables of named cases, and where a value is decoded its type is
 * compared along with its content.
 */
#include "app/services/presence/forward_target_source.h"
#include "app/services/presence/rest_value_codec.h"

#include <QJsonDocument>
#include <QPoint>

#include <gtest/gtest.h>

#include <cmath>

using namespace quillmere::app::presence;
using quillmere::cloud::Timestamp;

namespace {

// Text that is not a JSON object gives an empty object instead of an error.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// QJsonObject keeps its keys sorted, so equal objects give equal text whatever order they were
// built in.
std::string text(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

std::string describe(const QVariant &v)
{
    return text(encodeValue(v));
}

// 2024-05-01T10:00:00Z
constexpr qint64 kMay = 1714557600;

// Kinds the codec has no plain type for; they pass through it unchanged inside a RawValue.
const QJsonObject kReference
    = json(R"({"referenceValue":"projects/p/databases/(default)/documents/users/u1"})");
const QJsonObject kGeo = json(R"({"geoPointValue":{"latitude":37.5,"longitude":127.25}})");
const QJsonObject kBytes = json(R"({"bytesValue":"AAEC/w=="})");

// typed is a std::string and no literal because some expected forms come from text() at run time.
struct RoundTrip {
    const char *name;
    QVariant plain;
    std::string typed;
};

} // namespace

// Plain → typed gives exactly the REST form; typed → plain gives the value back, for every kind written.
TEST(PresenceCodec, RoundTripsEveryKindItWrites)
{
    // Puts raw values deep inside maps and in a list next to a plain integer, so the recursion has
    // to leave them alone at each level.
    const QVariantMap nested {
        { QStringLiteral("devices"),
          QVariantMap {
              { QStringLiteral("d1"),
                QVariantMap { { QStringLiteral("uid"), QStringLiteral("u1") },
                              { QStringLiteral("ref"), QVariant::fromValue(RawValue { kReference }) } } } } },
        { QStringLiteral("places"), QVariantList { QVariant::fromValue(RawValue { kGeo }), qint64(7) } }
    };
    // Timestamps are {seconds, nanoseconds}, written with three fraction digits, or six when
    // microseconds need them: 120000000 gives .120 and 1000 gives .000001. Before 1970 the
    // nanoseconds still count forward, so {-1, 500000000} is half a second before the epoch.
    // Integers are written as text, since a JSON number held as a double could not carry
    // 9223372036854775807 exactly.
    const RoundTrip cases[] = {
        { "null", QVariant(), R"({"nullValue":null})" },
        { "text", QStringLiteral("방 이름"), R"({"stringValue":"방 이름"})" },
        { "empty text", QString(""), R"({"stringValue":""})" },
        { "true", true, R"({"booleanValue":true})" },
        { "false", false, R"({"booleanValue":false})" },
        { "largest integer", QVariant::fromValue(std::numeric_limits<qint64>::max()),
          R"({"integerValue":"9223372036854775807"})" },
        { "negative integer", QVariant::fromValue(qint64(-42)), R"({"integerValue":"-42"})" },
        { "real", 1.5, R"({"doubleValue":1.5})" },
        { "integral real stays real", 3.0, R"({"doubleValue":3})" },
        { "infinity", std::numeric_limits<double>::infinity(), R"({"doubleValue":"Infinity"})" },
        { "timestamp, whole second", timestampValue({ kMay, 0 }),
          R"({"timestampValue":"2024-05-01T10:00:00.000Z"})" },
        { "timestamp, milliseconds", timestampValue({ kMay, 120000000 }),
          R"({"timestampValue":"2024-05-01T10:00:00.120Z"})" },
        { "timestamp, microseconds", timestampValue({ kMay, 123456000 }),
          R"({"timestampValue":"2024-05-01T10:00:00.123456Z"})" },
        { "timestamp, one microsecond", timestampValue({ kMay, 1000 }),
          R"({"timestampValue":"2024-05-01T10:00:00.000001Z"})" },
        { "timestamp before 1970", timestampValue({ -1, 500000000 }),
          R"({"timestampValue":"1969-12-31T23:59:59.500Z"})" },
        { "empty map", QVariantMap {}, R"({"mapValue":{"fields":{}}})" },
        { "empty list", QVariantList {}, R"({"arrayValue":{"values":[]}})" },
        { "raw reference", QVariant::fromValue(RawValue { kReference }), text(kReference) },
        { "raw bytes", QVariant::fromValue(RawValue { kBytes }), text(kBytes) },
        { "nested maps, lists and raw values", nested,
          R"({"mapValue":{"fields":{"devices":{"mapValue":{"fields":{"d1":{"mapValue":{"fields":{"ref":{"referenceValue":"projects/p/databases/(default)/documents/users/u1"},"uid":{"stringValue":"u1"}}}}}}},"places":{"arrayValue":{"values":[{"geoPointValue":{"latitude":37.5,"longitude":127.25}},{"integerValue":"7"}]}}}}})" },
    };
    for (const RoundTrip &c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject encoded = encodeValue(c.plain);
        // The expected text is parsed and written again, which sorts its keys and evens out its
        // spacing before the comparison.
        EXPECT_EQ(text(encoded), text(json(c.typed.c_str())));
        const QVariant decoded = decodeValue(encoded);
        EXPECT_EQ(decoded.metaType(), c.plain.metaType()) << decoded.typeName();
        EXPECT_EQ(describe(decoded), text(encoded));
    }
    EXPECT_TRUE(std::isnan(decodeValue(encodeValue(std::nan(""))).toDouble()));
}

// What the server may send that the codec never writes: other number forms, other timestamp precisions and
// offsets, empty containers without their keys, unknown kinds.
TEST(PresenceCodec, DecodesEveryFormTheServerSends)
{
    struct Case {
        const char *name;
        const char *typed;
        QVariant plain;
    };
    // 19:00:00.5 at +09:00 is 10:00:00.5 UTC, hence kMay with 500000000 nanoseconds; 123456789
    // nanoseconds are cut to 123456000.
    const Case cases[] = {
        { "integer as a JSON number", R"({"integerValue":12})", QVariant::fromValue(qint64(12)) },
        { "double sent as an integral number", R"({"doubleValue":3})", 3.0 },
        { "double as a text", R"({"doubleValue":"-Infinity"})", -std::numeric_limits<double>::infinity() },
        { "timestamp without fraction", R"({"timestampValue":"2024-05-01T10:00:00Z"})",
          timestampValue({ kMay, 0 }) },
        { "nanoseconds beyond the microsecond are lost",
          R"({"timestampValue":"2024-05-01T10:00:00.123456789Z"})", timestampValue({ kMay, 123456000 }) },
        { "offset", R"({"timestampValue":"2024-05-01T19:00:00.5+09:00"})",
          timestampValue({ kMay, 500000000 }) },
        { "map without fields", R"({"mapValue":{}})", QVariantMap {} },
        { "array without values", R"({"arrayValue":{}})", QVariantList {} },
        { "a kind from a later version stays raw", R"({"vectorValue":{"x":1}})",
          QVariant::fromValue(RawValue { json(R"({"vectorValue":{"x":1}})") }) },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QVariant decoded = decodeValue(json(c.typed));
        // Compared separately because QVariant treats numbers of different types as equal, so 3 in
        // place of 3.0 would pass the comparison of values below.
        EXPECT_EQ(decoded.metaType(), c.plain.metaType()) << decoded.typeName();
        EXPECT_EQ(decoded, c.plain) << describe(decoded);
    }
}

TEST(PresenceCodec, RefusesWhatItCannotWriteOrRead)
{
    struct Case {
        const char *name;
        std::function<void()> call;
        const char *message;
    };
    // Bytes are decoded to a RawValue, so a QByteArray has no written form and is refused. The
    // point inside the list gives the same message as the one on its own: the error comes up from
    // the nested value without naming its place.
    const Case cases[] = {
        { "a point", [] { encodeValue(QPoint(1, 2)); }, "Unsupported presence field type: QPoint" },
        { "bytes are written only as raw values", [] { encodeValue(QByteArray("x")); },
          "Unsupported presence field type: QByteArray" },
        { "inside a list",
          [] {
              encodeFields(QVariantMap { { QStringLiteral("a"), QVariantList { QPoint() } } });
          },
          "Unsupported presence field type: QPoint" },
        { "an integer that is no integer", [] { decodeValue(json(R"({"integerValue":"12a"})")); },
          "Presence value unreadable: integerValue" },
        { "a timestamp that is no timestamp", [] { decodeValue(json(R"({"timestampValue":"yesterday"})")); },
          "Presence value unreadable: timestampValue yesterday" },
        { "a value that is no object", [] { decodeValue(QJsonValue(3)); },
          "Presence value unreadable: not a typed value" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            // Not fatal, so the remaining cases still run. An exception of another type is not
            // caught here and ends the test.
            ADD_FAILURE() << "no error";
        } catch (const StateError &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// A field list keeps the caller's order, which is the order of the update mask.
TEST(PresenceCodec, FieldListKeepsEveryField)
{
    const FieldList fields { { QStringLiteral("presenceVersion"), qint64(1) },
                             { QStringLiteral("members"), QStringList { QStringLiteral("u1") } } };
    // members comes first in the expected text although it is second in the list, because
    // QJsonObject sorts its keys.
    EXPECT_EQ(
        text(encodeFields(fields)),
        R"({"members":{"arrayValue":{"values":[{"stringValue":"u1"}]}},"presenceVersion":{"integerValue":"1"}})");
}

// The read decoder of query results keeps nothing raw and never fails on an odd value.
TEST(ForwardTargetDecoder, ReadsLenientlyAndKeepsNothingRaw)
{
    struct Case {
        const char *name;
        // A QJsonValue and no text, so that a case can hold something that is not an object.
        QJsonValue typed;
        QVariant plain;
    };
    // Differs from the codec: 3 under doubleValue becomes the integer 3, where the codec keeps
    // 3.0, while 2.5 stays a real. With both keys present, arrayValue wins over mapValue. Geo
    // points, bytes and unreadable doubles become null, and a geo point inside a map leaves its
    // key with a null value.
    const Case cases[] = {
        { "not an object", QJsonValue(QStringLiteral("x")), QVariant() },
        { "null", json(R"({"nullValue":null})"), QVariant() },
        { "text", json(R"({"stringValue":"hi"})"), QStringLiteral("hi") },
        { "integer", json(R"({"integerValue":"5"})"), QVariant::fromValue(qint64(5)) },
        { "integral double reads as an integer", json(R"({"doubleValue":3})"),
          QVariant::fromValue(qint64(3)) },
        { "integral double text reads as an integer", json(R"({"doubleValue":"3"})"),
          QVariant::fromValue(qint64(3)) },
        { "fractional double", json(R"({"doubleValue":2.5})"), 2.5 },
        { "unreadable double", json(R"({"doubleValue":"many"})"), QVariant() },
        { "timestamp", json(R"({"timestampValue":"2024-05-01T10:00:00.123456789Z"})"),
          timestampValue({ kMay, 123456000 }) },
        { "reference gives its name", kReference,
          QStringLiteral("projects/p/databases/(default)/documents/users/u1") },
        { "geo point gives none", kGeo, QVariant() },
        { "bytes give none", kBytes, QVariant() },
        { "array before map", json(R"({"arrayValue":{"values":[{"stringValue":"a"}]},"mapValue":{}})"),
          QVariantList { QStringLiteral("a") } },
        { "nested", json(R"({"mapValue":{"fields":{"g":{"geoPointValue":{}},"r":{"referenceValue":"n"}}}})"),
          QVariantMap { { QStringLiteral("g"), QVariant() }, { QStringLiteral("r"), QStringLiteral("n") } } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QVariant decoded = ForwardTargetSource::decodeValue(c.typed);
        // Tells the integer 3 from the real 3.0, which QVariant's own comparison would treat as
        // equal.
        EXPECT_EQ(decoded.metaType(), c.plain.metaType()) << decoded.typeName();
        EXPECT_EQ(decoded, c.plain);
    }
}
