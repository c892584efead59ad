/*
 * Encodes notes to JSON text, parses that text back and compares single keys. A note enters either
 * as typed cloud values handed straight to noteJson or as a NoteDocument built from a plain map,
 * and both routes must end in the same text. The later cases run the plain-map encoder and the
 * decoder on their own, then check how the record reads timestamp maps and file extensions. Each
 * test builds its own input and shares no state with the others.
 */
#include "app/data/note_json.h"
#include "app/data/records.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace quillmere;
using namespace quillmere::app::data;
using cloud::Value;

namespace {

// Broken text or a top level that is no object gives an empty object here, so a bad encoding shows
// up as failed key checks in the caller.
QJsonObject objectOf(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

} // namespace

TEST(NoteJson, TimesBecomeMillisecondsAtAnyDepthAndNullStaysApartFromMissing)
{
    // The nanosecond parts are picked so that rounding would show. 999999999 ns must be cut to 999
    // ms instead of carrying into the next second, and { 1, 1999999 } is 1000 + 1 = 1001, where
    // rounding would give 1002.
    const cloud::Map fields {
        { "createdAt", Value::timestamp({ 1700000000, 999999999 }) },
        { "readAt", Value::null() },
        { "files",
          Value::array({ Value::map(
              { { "name", Value::string("a.pdf") }, { "at", Value::timestamp({ 1, 1999999 }) } }) }) },
        { "meta", Value::map({ { "deep", Value::array({ Value::timestamp({ 2, 0 }) }) } }) },
    };
    const QJsonObject json
        = objectOf(noteJson("n1", "users/bob/notes/n1", fields, NoteJsonProducer::Received, "bob"));
    EXPECT_EQ(json.value("createdAt").toInteger(), 1700000000999LL);
    // A missing key reads as Undefined, for which isNull is false, so the two checks together hold
    // only for a key written with null.
    ASSERT_TRUE(json.contains("readAt"));
    EXPECT_TRUE(json.value("readAt").isNull());
    EXPECT_EQ(json.value("files").toArray().at(0).toObject().value("at").toInteger(), 1001);
    EXPECT_EQ(json.value("meta").toObject().value("deep").toArray().at(0).toInteger(), 2000);

    // A note never read has no readAt at all, and the JSON keeps it missing.
    const QJsonObject unread
        = objectOf(noteJson("n1", "users/bob/notes/n1", { { "content", Value::string("x") } },
                            NoteJsonProducer::Received, "bob"));
    EXPECT_FALSE(unread.contains("readAt"));

    // A record read from the plain map gives the same text as the document itself.
    const NoteDocument record = NoteDocument::fromMap(convertTimestamps(fields), "n1", "users/bob/notes/n1");
    // Comparing the whole text also catches a difference in number format or key set that the
    // single-key checks above would let through.
    EXPECT_EQ(noteJson(record, NoteJsonProducer::Received, "bob"),
              noteJson("n1", "users/bob/notes/n1", fields, NoteJsonProducer::Received, "bob"));
}

TEST(NoteJson, EachProducerAddsItsKeys)
{
    // The dash marks a key left out because the empty string is a case of its own: a sender stored
    // as "" and a missing one must give the same keys.
    struct Case {
        const char *label;
        NoteJsonProducer producer;
        QString fromUid; // "-" for missing
        QString toUid; // "-" for missing
        QString kind;
        std::optional<QString> myUid; // none: the key is absent
        std::optional<QString> replyUid;
    } cases[] = {
        { "received from a sender", NoteJsonProducer::Received, "alice", "bob", "received", {}, {} },
        { "received without a sender", NoteJsonProducer::Received, "", "bob", "received", "me", "bob" },
        { "received, sender missing", NoteJsonProducer::Received, "-", "bob", "received", "me", "bob" },
        { "sent", NoteJsonProducer::Sent, "me", "bob", "sent", "me", "bob" },
        { "sent without toUid", NoteJsonProducer::Sent, "me", "-", "sent", "me", "" },
        { "pop-up", NoteJsonProducer::Popup, "alice", "me", "popup", "me", "alice" },
    };
    // With sender "alice" a received note gets neither uid key. With no sender it gets myUid "me"
    // and takes replyUid from toUid, "bob". A sent note also replies to toUid, a pop-up to
    // fromUid.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        cloud::Map fields { { "content", Value::string("안녕") } };
        if (c.fromUid != "-")
            fields.insert("fromUid", Value::string(c.fromUid));
        if (c.toUid != "-")
            fields.insert("toUid", Value::string(c.toUid));
        const QJsonObject json = objectOf(noteJson("n9", "sent_notes/n9", fields, c.producer, "me"));
        EXPECT_EQ(noteJsonKind(c.producer), c.kind);
        EXPECT_EQ(json.value("docId").toString(), "n9");
        EXPECT_EQ(json.value("_refPath").toString(), "sent_notes/n9");
        EXPECT_EQ(json.value("content").toString(), "안녕");
        // Presence is compared apart from the text, since an absent key also reads as "" and would
        // pass for the empty replyUid expected of the sent note without toUid.
        EXPECT_EQ(json.contains("myUid"), c.myUid.has_value());
        EXPECT_EQ(json.contains("replyUid"), c.replyUid.has_value());
        if (c.myUid) {
            EXPECT_EQ(json.value("myUid").toString(), *c.myUid);
        }
        if (c.replyUid) {
            EXPECT_EQ(json.value("replyUid").toString(), *c.replyUid);
        }
    }
}

TEST(NoteJson, TheEncoderTurnsDateTimesIntoMillisecondsAndRefusesWhatJsonCannotCarry)
{
    const QVariantMap withTime {
        { "createdAt", 5 },
        { "nested",
          QVariantList {
              QVariantMap { { "at", QDateTime::fromMSecsSinceEpoch(1700000000123LL, Qt::UTC) } } } }
    };
    // The plain 5 stays as it is, while the date-time inside a map inside a list is converted, so
    // the encoder has to walk the whole tree.
    EXPECT_EQ(encodeNoteJson(withTime), QByteArray(R"({"createdAt":5,"nested":[{"at":1700000000123}]})"));

    // JSON has no form for raw bytes or NaN. The encoder throws, so the loss can't go unnoticed as
    // a null or an altered value.
    EXPECT_THROW(encodeNoteJson({ { "b", QByteArray("x") } }), std::invalid_argument);
    EXPECT_THROW(encodeNoteJson({ { "d", std::numeric_limits<double>::quiet_NaN() } }),
                 std::invalid_argument);
    EXPECT_THROW(noteJson("n", "sent_notes/n", { { "b", Value::bytes("x") } }, NoteJsonProducer::Sent, "me"),
                 std::invalid_argument);
}

TEST(NoteJson, DecodingGivesTheMapOrTheEmptyNoteWithTheReason)
{
    struct Case {
        const char *label;
        QByteArray text;
        bool decodes;
    } cases[] = {
        { "an object", R"({"docId":"n","content":"줄\n바꿈 \"따옴표\" \\"})", true },
        { "a list", "[1,2]", false },
        { "a text", R"("x")", false },
        { "broken", "{\"docId\":", false },
        { "empty", "", false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Starting from a non-empty text proves that a successful decode clears the caller's
        // error.
        QString error = "unset";
        const QVariantMap note = decodeNoteJson(c.text, &error);
        EXPECT_EQ(!note.isEmpty(), c.decodes);
        EXPECT_EQ(error.isEmpty(), c.decodes);
        if (c.decodes) {
            EXPECT_EQ(note.value("content").toString(), QString::fromUtf8("줄\n바꿈 \"따옴표\" \\"));
        }
    }
}

TEST(NoteRecords, TimestampMapsReadAsMillisecondsAndExtIsTheTextAfterTheLastDot)
{
    const NoteDocument note = NoteDocument::fromMap(
        { { "createdAt", QVariantMap { { "seconds", 1700000000 }, { "nanoseconds", 999999999 } } },
          { "readAt", QVariantMap { { "_seconds", 3 }, { "_nanoseconds", 0 } } } },
        "n", "users/u/notes/n");
    // 1700000000 * 1000 plus 999999999 / 1000000, cut to 999. The underscored spelling of the keys
    // is read the same way, 3 s as 3000.
    EXPECT_EQ(note.createdAt, 1700000000999LL);
    EXPECT_EQ(note.readAt, 3000);
    EXPECT_EQ(note.path, "users/u/notes/n");

    // A name without a dot comes back whole, and a name ending in a dot gives an empty extension.
    const struct {
        QString name;
        QString ext;
    } exts[]
        = { { "report.final.pdf", "pdf" }, { "README", "README" }, { ".bashrc", "bashrc" }, { "a.", "" } };
    for (const auto &e : exts)
        EXPECT_EQ(NoteFileEntry::extOf(e.name), e.ext) << e.name.toStdString();
}
