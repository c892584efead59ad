#include "cloud/core/index_key.h"
#include "cloud/core/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quillmere::cloud;

namespace {

const QString kRoot = QStringLiteral("projects/p/databases/(default)/documents/");

Value ref(const char *path)
{
    return Value::reference(kRoot + QLatin1String(path));
}

int sign(int x)
{
    return (x > 0) - (x < 0);
}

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
        for (qsizetype j = 0; j < groups.size(); ++j) {
            const int expected = sign(int(i - j));
            for (const Value &a : groups[i]) {
                for (const Value &b : groups[j]) {
                    EXPECT_EQ(sign(compareValues(a, b)), expected) << "groups " << i << " and " << j;
                    EXPECT_EQ(keyOrder(a, b), expected) << "index keys of groups " << i << " and " << j;
                }
            }
        }
    }
}

TEST(Ordering, NameKeysOrderBySegments)
{
    const QStringList names
        = { kRoot + QStringLiteral("c/a"), kRoot + QStringLiteral("c/a/s/x"), kRoot + QStringLiteral("c/a b"),
            kRoot + QStringLiteral("c/a!"), kRoot + QStringLiteral("c/b") };
    for (qsizetype i = 0; i + 1 < names.size(); ++i) {
        EXPECT_LT(nameKey(names[i]), nameKey(names[i + 1])) << names[i].toStdString();
        EXPECT_LT(compareValues(Value::reference(names[i]), Value::reference(names[i + 1])), 0);
    }
}

TEST(Ordering, EqualityIsNumericAcrossKinds)
{
    EXPECT_TRUE(valuesEqual(Value::integer(3), Value::real(3.0)));
    EXPECT_FALSE(valuesEqual(Value::integer(3), Value::string(QStringLiteral("3"))));
    EXPECT_TRUE(valuesEqual(Value::real(std::nan("")), Value::real(std::nan(""))));
    EXPECT_FALSE(valuesEqual(Value::integer(9007199254740993LL), Value::real(9007199254740992.0)));
}
