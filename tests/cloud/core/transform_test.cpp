/*
 * Applies field transforms, read from JSON, to a current value and compares the outcome as JSON
 * text. Each row runs twice, the second time with the transform written to JSON and parsed again,
 * so both forms must act alike. The current value may be absent, and the request time is passed
 * in, which keeps the results fixed.
 */
#include "cloud/core/codec.h"
#include "cloud/core/transform.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <cmath>

using namespace quillmere::cloud;

namespace {

std::optional<Value> typed(const char *json)
{
    // Empty text stands for a field the document does not have, which differs from a field holding
    // null.
    if (!*json)
        return std::nullopt;
    return decodeValue(QJsonDocument::fromJson(QByteArray(json)).object());
}

QByteArray text(const Value &v)
{
    // Comparing text keeps the number kinds apart: integer 5 and double 5 are equal as values but
    // are written differently.
    return QJsonDocument(encodeValue(v)).toJson(QJsonDocument::Compact);
}

} // namespace

// The local view of a pending write applies transforms the same way the server does.
TEST(Transform, AppliesEachKind)
{
    // In the overflow row the sum would be -9223372036854775810, two below the smallest 64-bit
    // integer, so it stops at that bound. Equal zeros keep the stored integer. In the union, 2
    // equals 2.0 and NaN equals NaN, so null is all that gets appended.
    struct Row {
        const char *what;
        const char *transform;
        const char *current;
        const char *expected;
    } rows[] = {
        { "increment ints", R"({"fieldPath":"f","increment":{"integerValue":"2"}})",
          R"({"integerValue":"3"})", R"({"integerValue":"5"})" },
        { "increment mixed", R"({"fieldPath":"f","increment":{"integerValue":"2"}})",
          R"({"doubleValue":0.5})", R"({"doubleValue":2.5})" },
        { "increment missing", R"({"fieldPath":"f","increment":{"doubleValue":1.5}})", "",
          R"({"doubleValue":1.5})" },
        { "increment negative overflow", R"({"fieldPath":"f","increment":{"integerValue":"-10"}})",
          R"({"integerValue":"-9223372036854775800"})", R"({"integerValue":"-9223372036854775808"})" },
        { "maximum of NaN", R"({"fieldPath":"f","maximum":{"integerValue":"1"}})", R"({"doubleValue":"NaN"})",
          R"({"doubleValue":"NaN"})" },
        { "maximum keeps stored zero", R"({"fieldPath":"f","maximum":{"doubleValue":-0.0}})",
          R"({"integerValue":"0"})", R"({"integerValue":"0"})" },
        { "minimum over a string", R"({"fieldPath":"f","minimum":{"integerValue":"1"}})",
          R"({"stringValue":"a"})", R"({"integerValue":"1"})" },
        { "union keeps order and skips equals",
          R"({"fieldPath":"f","appendMissingElements":{"values":[{"nullValue":null},{"integerValue":"2"},{"doubleValue":"NaN"}]}})",
          R"({"arrayValue":{"values":[{"doubleValue":2},{"doubleValue":"NaN"}]}})",
          R"({"arrayValue":{"values":[{"doubleValue":2},{"doubleValue":"NaN"},{"nullValue":null}]}})" },
        { "remove every equal element",
          R"({"fieldPath":"f","removeAllFromArray":{"values":[{"integerValue":"2"}]}})",
          R"({"arrayValue":{"values":[{"integerValue":"2"},{"stringValue":"2"},{"doubleValue":2}]}})",
          R"({"arrayValue":{"values":[{"stringValue":"2"}]}})" },
        { "server time", R"({"fieldPath":"f","setToServerValue":"REQUEST_TIME"})", "",
          R"({"timestampValue":"2024-05-01T10:00:00.000123Z"})" },
    };
    // The second number is nanoseconds: 123000 of them are the .000123 in the expected text.
    const Timestamp now { 1714557600, 123000 };
    for (const Row &row : rows) {
        QString error;
        auto t
            = FieldTransform::fromJson(QJsonDocument::fromJson(QByteArray(row.transform)).object(), &error);
        ASSERT_TRUE(t) << row.what << " " << error.toStdString();
        EXPECT_EQ(text(t->apply(typed(row.current), now)), QByteArray(row.expected)) << row.what;
        auto back = FieldTransform::fromJson(t->toJson());
        ASSERT_TRUE(back) << row.what;
        EXPECT_EQ(text(back->apply(typed(row.current), now)), QByteArray(row.expected))
            << row.what << " (written back)";
    }
    // A transform needs exactly one kind with a fitting operand, and a non-empty path other than
    // the document name.
    for (const char *bad :
         { R"({"fieldPath":"f"})", R"({"fieldPath":"f","increment":{"stringValue":"1"}})",
           R"({"fieldPath":"f","setToServerValue":"LATER"})",
           R"({"fieldPath":"f","increment":{"integerValue":"1"},"maximum":{"integerValue":"1"}})",
           R"({"fieldPath":"__name__","increment":{"integerValue":"1"}})",
           R"({"fieldPath":"","increment":{"integerValue":"1"}})" }) {
        EXPECT_FALSE(FieldTransform::fromJson(QJsonDocument::fromJson(QByteArray(bad)).object())) << bad;
    }
}
