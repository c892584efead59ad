/*
 * Checks how values become bytes and back, and how the two ends of a named channel call each
 * other. The channel tests make a host end and an application end with the same name, put a
 * handler on the host and invoke methods from the application end. Answers travel through the
 * event loop, so a helper runs it until the result is there, and the fixture first makes sure that
 * the one shared application object exists. Failures come back as results to inspect, not as
 * exceptions.
 */
#include "channel/method_channel.h"
#include "channel/standard_codec.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>

#include <QCoroTask>
#include <QCoroTimer>

#include <gtest/gtest.h>

using namespace quillmere::channel;

namespace {

// QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so these sit
// at namespace scope and not inside app().
int argc = 1;
char arg0[] = "test_channel";
char *argv[] = { arg0, nullptr };

// The object is created on the first call and kept until the program ends, since a process may
// have only one.
QCoreApplication &app()
{
    static QCoreApplication instance(argc, argv);
    return instance;
}

// Blocks the test but keeps events running; without them neither the handler nor its answer would
// be delivered.
MethodResult call(MethodChannel &channel, const QString &method, const QVariant &args = {})
{
    return QCoro::waitFor(channel.invokeMethod(method, args));
}

} // namespace

class MethodChannelTest : public ::testing::Test {
protected:
    void SetUp() override { app(); }
};

TEST(StandardCodec, RoundTripsEveryKind)
{
    QVariantMap nested { { QStringLiteral("한글"), QStringLiteral("값") },
                         { QStringLiteral("n"), QVariant() } };
    // The large integer is -(2^53 + 1), which a double cannot hold, so a detour through floating
    // point would change it. The byte array is given its length because it starts with a zero
    // byte.
    const QVariantList cases {
        QVariant(),
        true,
        false,
        qlonglong(-9007199254740993LL),
        1.5,
        QStringLiteral("퀼미어"),
        QByteArray("\x00\x01\xff", 3),
        QVariantList { 1, QStringLiteral("a"), QVariantList {} },
        nested,
    };
    for (const QVariant &value : cases) {
        auto bytes = StandardCodec::encode(value);
        ASSERT_TRUE(bytes.has_value()) << value.typeName();
        auto back = StandardCodec::decode(*bytes);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, value) << value.typeName();
    }
}

TEST(StandardCodec, RefusesOtherKindsAndBadBytes)
{
    EXPECT_FALSE(StandardCodec::encode(QDateTime::currentDateTime()).has_value());
    // One unsupported value inside a list makes the whole list fail; it is not skipped or replaced
    // by null.
    EXPECT_FALSE(StandardCodec::encode(QVariantList { 1, QDateTime::currentDateTime() }).has_value());
    // The largest unsigned 64-bit value does not fit a signed one, so it is refused and not
    // wrapped to -1.
    EXPECT_FALSE(StandardCodec::encode(QVariant::fromValue(qulonglong(~0ULL))).has_value());

    auto bytes = *StandardCodec::encode(QVariantMap { { QStringLiteral("k"), QStringLiteral("long text") } });
    // Every shorter piece is tried, including the empty one, so a length that points past the end
    // must be noticed wherever the cut falls.
    for (qsizetype cut = 0; cut < bytes.size(); ++cut)
        EXPECT_FALSE(StandardCodec::decode(bytes.left(cut)).has_value()) << cut;
    // Bytes left over after a complete value are an error too.
    EXPECT_FALSE(StandardCodec::decode(bytes + QByteArray(1, '\0')).has_value());
    EXPECT_FALSE(StandardCodec::decode(QByteArray(1, char(99))).has_value());
}

TEST_F(MethodChannelTest, CallsReachTheOtherSideWithCopiedValues)
{
    MethodChannel host(QStringLiteral("t/basic"), Side::Host);
    MethodChannel appSide(QStringLiteral("t/basic"), Side::Application);
    QStringList seen;
    host.setSyncMethodCallHandler([&](const MethodCall &c) {
        seen << c.method;
        if (c.method == QLatin1String("echo"))
            return MethodResult::success(c.arguments);
        if (c.method == QLatin1String("fail"))
            return MethodResult::error(QStringLiteral("bad_args"), QStringLiteral("Arguments must be Map"));
        return MethodResult::notImplemented();
    });

    const QVariantMap args { { QStringLiteral("roomId"), QStringLiteral("dm_a_b") },
                             { QStringLiteral("n"), 3 } };
    auto echo = call(appSide, QStringLiteral("echo"), args);
    ASSERT_TRUE(echo.isSuccess());
    EXPECT_EQ(echo.value().toMap().value(QStringLiteral("roomId")).toString(), QStringLiteral("dm_a_b"));
    // The number is read as a 64-bit integer, so the test does not depend on the integer type it
    // arrives in.
    EXPECT_EQ(echo.value().toMap().value(QStringLiteral("n")).toLongLong(), 3);

    auto fail = call(appSide, QStringLiteral("fail"));
    ASSERT_TRUE(fail.isError());
    EXPECT_EQ(fail.errorCode(), QStringLiteral("bad_args"));
    EXPECT_EQ(fail.errorMessage(), QStringLiteral("Arguments must be Map"));

    // An unknown method still reaches the handler, which itself answers that it is not
    // implemented; that is why "other" is in the list below.
    EXPECT_TRUE(call(appSide, QStringLiteral("other")).isNotImplemented());
    EXPECT_EQ(seen,
              (QStringList { QStringLiteral("echo"), QStringLiteral("fail"), QStringLiteral("other") }));

    // The calls run on the application's own side only: the caller's side handler is never used.
    EXPECT_TRUE(call(host, QStringLiteral("echo")).isNotImplemented());
}

TEST_F(MethodChannelTest, DeliveryGoesThroughTheEventLoop)
{
    MethodChannel host(QStringLiteral("t/loop"), Side::Host);
    MethodChannel appSide(QStringLiteral("t/loop"), Side::Application);
    bool handled = false;
    host.setSyncMethodCallHandler([&](const MethodCall &) {
        handled = true;
        return MethodResult::success();
    });
    auto task = appSide.invokeMethod(QStringLiteral("x"));
    // The call has been made but no events have run, so the handler must not have started. It runs
    // during the wait on the next line.
    EXPECT_FALSE(handled) << "the handler ran inside the caller's frame";
    EXPECT_TRUE(QCoro::waitFor(std::move(task)).isSuccess());
    EXPECT_TRUE(handled);
}

TEST_F(MethodChannelTest, AsyncHandlersUnsupportedValuesAndMissingPeers)
{
    MethodChannel host(QStringLiteral("t/async"), Side::Host);
    MethodChannel appSide(QStringLiteral("t/async"), Side::Application);
    // The call is taken by value, so it lives in the coroutine's own frame and stays usable after
    // a suspension.
    host.setMethodCallHandler([](MethodCall c) -> QCoro::Task<MethodResult> {
        if (c.method == QLatin1String("throw"))
            throw std::runtime_error("boom");
        if (c.method == QLatin1String("badResult"))
            co_return MethodResult::success(QDateTime::currentDateTime());
        // The wait of 5 ms really suspends the handler, so the answer is sent after the handler
        // first returned to the event loop.
        QTimer timer;
        timer.start(5);
        co_await timer;
        co_return MethodResult::success(QStringLiteral("later"));
    });
    EXPECT_EQ(call(appSide, QStringLiteral("wait")).value().toString(), QStringLiteral("later"));
    EXPECT_EQ(call(appSide, QStringLiteral("throw")).errorCode(), QStringLiteral("handler_failed"));
    EXPECT_EQ(call(appSide, QStringLiteral("badResult")).errorCode(), QStringLiteral("bad_result"));
    // The handler would answer "later" to this method, but a date cannot be encoded, so the caller
    // gets the error instead.
    EXPECT_EQ(call(appSide, QStringLiteral("wait"), QDateTime::currentDateTime()).errorCode(),
              QStringLiteral("bad_args"));

    // With no end on the other side the call finishes at once as not implemented and does not wait
    // for one to appear.
    MethodChannel lonely(QStringLiteral("t/nobody"), Side::Application);
    EXPECT_TRUE(call(lonely, QStringLiteral("x")).isNotImplemented());
}
