// The wire form of frames: what encodeFrame writes is read back as the same map by any JSON reader.
#include "app/services/hub/hub_protocol.h"
#include "cloud/firestore/error.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace quillmere::app::hub;

namespace {

// Checks the text form of hub frames and the verdict on failed sends. A table of maps goes through
// encodeFrame, and the parsed result is compared with what Qt makes of the same map. A second test
// swaps a frame's type and decodes it again. The last one runs cloud status codes and hub error
// kinds through isFinalSendFailure and sendFailureReason. The tests share no state, so they can
// run in whatever order.
struct EncodeCase {
    // Becomes the suffix of the test's name, so it has to be unique in the table and made of
    // letters and digits.
    const char *name;
    QVariantMap frame;
};

class Encode : public ::testing::TestWithParam<EncodeCase> { };

TEST_P(Encode, ReadsBackAsTheSameFrameWithTypeFirst)
{
    const QVariantMap &frame = GetParam().frame;
    const QString text = encodeFrame(frame);
    QJsonParseError error {};
    const QJsonDocument read = QJsonDocument::fromJson(text.toUtf8(), &error);
    // Stops here on a parse error: the failed document's object is empty, which would pass for a
    // match in the Empty case.
    ASSERT_EQ(error.error, QJsonParseError::NoError) << text.toStdString();
    // What Qt's own writer makes of the same map is the reference.
    const QVariantMap expected
        = QJsonDocument::fromJson(
              QJsonDocument(QJsonObject::fromVariantMap(frame)).toJson(QJsonDocument::Compact))
              .object()
              .toVariantMap();
    // Maps are compared and not texts, because Qt's writer sorts keys and would put "a" before
    // "type". Both sides came through the same reader, so numbers carry the same variant types.
    EXPECT_EQ(read.object().toVariantMap(), expected) << text.toStdString();
    // The Empty, Numbers and TextThatNeedsEscapes frames have no type, so there is no prefix to
    // expect of them.
    if (frame.contains(QStringLiteral("type"))) {
        EXPECT_TRUE(text.startsWith(QStringLiteral("{\"type\":"))) << text.toStdString();
    }
}

// Numbers holds the edges: 1 << 53 is 9007199254740992, up to which a double represents every
// whole number exactly, and infinity has no JSON number, so encodeFrame must write the null that
// Qt writes.
INSTANTIATE_TEST_SUITE_P(
    Frames, Encode,
    ::testing::Values(
        EncodeCase { "Empty", {} },
        EncodeCase { "TypeOnly", { { QStringLiteral("type"), QStringLiteral("theme") } } },
        EncodeCase { "TypeSortsAfterOtherKeys",
                     { { QStringLiteral("type"), QStringLiteral("send") }, { QStringLiteral("a"), 1 } } },
        EncodeCase { "Numbers",
                     { { QStringLiteral("int"), -7 },
                       { QStringLiteral("long"), qint64(1) << 53 },
                       { QStringLiteral("real"), 0.1 },
                       { QStringLiteral("whole"), 10.0 },
                       { QStringLiteral("infinite"), qInf() } } },
        EncodeCase { "TextThatNeedsEscapes",
                     { { QStringLiteral("text"),
                         QStringLiteral("quote \" backslash \\ newline \n tab \t bell \x07 한국어 😀") } } },
        EncodeCase {
            "NullFlagsAndNesting",
            { { QStringLiteral("type"), QStringLiteral("members") },
              { QStringLiteral("none"), QVariant::fromValue(nullptr) },
              { QStringLiteral("invalid"), QVariant() },
              { QStringLiteral("flag"), true },
              { QStringLiteral("list"),
                QVariantList { 1, QStringLiteral("a"), QVariantMap { { QStringLiteral("k"), false } },
                               QVariantList {} } },
              { QStringLiteral("names"), QStringList { QStringLiteral("x"), QStringLiteral("y") } } } }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(EncodeAs, ReplacesTheType)
{
    // The map iterates as id, then type, so the expected text shows both that "text" was replaced
    // and that the type moved ahead of id.
    const QVariantMap message { { QStringLiteral("type"), QStringLiteral("text") },
                                { QStringLiteral("id"), 1 } };
    const QString text = encodeFrameAs(QStringLiteral("message"), message);
    EXPECT_EQ(text, QStringLiteral("{\"type\":\"message\",\"id\":1}"));
    EXPECT_EQ(decodeFrame(text).value(QStringLiteral("type")), QVariant(QStringLiteral("message")));
}

} // namespace

namespace {

// Every answer a failed send can end with, and what the window is told of it: final (it stored nothing
// for certain) or uncertain (its write may still land).
TEST(SendFailure, OnlyARefusalIsFinal)
{
    using quillmere::cloud::FirestoreError;
    using quillmere::cloud::StatusCode;
    struct Row {
        StatusCode code;
        bool final;
    };
    // Five codes are final and the other eleven leave the outcome open. Unauthenticated counts as
    // open although PermissionDenied is final.
    const Row cloudAnswers[] = {
        { StatusCode::NotFound, true },           { StatusCode::PermissionDenied, true },
        { StatusCode::InvalidArgument, true },    { StatusCode::FailedPrecondition, true },
        { StatusCode::AlreadyExists, true },      { StatusCode::Cancelled, false },
        { StatusCode::Unknown, false },           { StatusCode::DeadlineExceeded, false },
        { StatusCode::ResourceExhausted, false }, { StatusCode::Aborted, false },
        { StatusCode::OutOfRange, false },        { StatusCode::Unimplemented, false },
        { StatusCode::Internal, false },          { StatusCode::Unavailable, false },
        { StatusCode::DataLoss, false },          { StatusCode::Unauthenticated, false },
    };
    for (const Row &row : cloudAnswers) {
        // The message "answer" is no code's name, so a reason taken from the message instead of
        // the code would fail the row.
        const FirestoreError error(row.code, QStringLiteral("answer"));
        SCOPED_TRACE(FirestoreError::codeName(row.code).toStdString());
        EXPECT_EQ(isFinalSendFailure(error), row.final);
        EXPECT_EQ(sendFailureReason(error), FirestoreError::codeName(row.code));
    }
    struct HubRow {
        const char *kind;
        bool final;
    };
    // Hub errors are told apart by their kind text: five kinds are final, while a timeout, a
    // closed connection and a send still pending are not.
    const HubRow hubAnswers[] = {
        { "EmptyText", true },         { "FileMissing", true },       { "UnknownKind", true },
        { "StateError", true },        { "HubUnavailable", true },    { "TimeoutException", false },
        { "ConnectionClosed", false }, { "SendStillPending", false },
    };
    for (const HubRow &row : hubAnswers) {
        SCOPED_TRACE(row.kind);
        const HubError error(QString::fromLatin1(row.kind), QStringLiteral("hub"));
        EXPECT_EQ(isFinalSendFailure(error), row.final);
        EXPECT_EQ(sendFailureReason(error), QString::fromLatin1(row.kind));
    }
    // An error of no known kind says nothing of the write.
    EXPECT_FALSE(isFinalSendFailure(std::runtime_error("?")));
    // An exception that is neither a FirestoreError nor a HubError gets this fixed reason, and its
    // own text "?" is not passed on.
    EXPECT_EQ(sendFailureReason(std::runtime_error("?")), QStringLiteral("Exception"));
}

} // namespace
