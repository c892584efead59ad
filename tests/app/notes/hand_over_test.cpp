// A note reaches a note-detail window's process byte for byte: encoded once, handed over as a private
// file, read by a real child started with the producer's arguments.
#include "app/core/note_hand_over.h"
#include "app/data/note_json.h"

#include "tests/app/main/test_home.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::app;

// Two checks on one child run: the raw bytes it took from the file, and the note it decoded from
// them.
TEST(NoteHandOverChild, QuotesBackslashesLineBreaksAndKoreanArriveUnchanged)
{
    TestHome home;
    // The text holds what a command line or a second JSON encoding tends to change: both quoting
    // characters, a bare LF next to a CRLF, a tab, and an emoji outside the 16-bit range.
    const QString content = QStringLiteral("따옴표 \" 역슬래시 \\ 줄\n바꿈\r\n탭\t끝 \\\" </script> 😀");
    // 999999999 nanoseconds make 999 whole milliseconds, so the note must read 1700000000999;
    // rounding up would give 1700000001000.
    const cloud::Map fields { { "content", cloud::Value::string(content) },
                              { "fromUid", cloud::Value::string("alice") },
                              { "createdAt", cloud::Value::timestamp({ 1700000000, 999999999 }) } };
    const QByteArray json
        = data::noteJson("n1", "users/bob/notes/n1", fields, data::NoteJsonProducer::Popup, "bob");
    // The argument is one leading character followed by the path of the file, which is why the
    // last check drops its first character.
    const std::optional<QString> argument = NoteHandOver::write(json);
    ASSERT_TRUE(argument.has_value());

    QProcess child;
    child.start(qEnvironmentVariable("QUILLMERE_BUILD_DIR") + QStringLiteral("/bin/note_hand_over_child"),
                { QStringLiteral("note_detail_window"), data::noteJsonKind(data::NoteJsonProducer::Popup),
                  QStringLiteral("center"), *argument });
    ASSERT_TRUE(child.waitForFinished(30000));
    ASSERT_EQ(child.exitCode(), 0) << child.readAllStandardError().constData();
    const QByteArray out = child.readAllStandardOutput();
    // The search starts at the expected length, so a line break inside the JSON cannot pass for
    // the separator. Output of another length moves the split or gives -1.
    const qsizetype split = out.indexOf('\n', json.size());
    ASSERT_EQ(split, json.size());
    EXPECT_EQ(out.left(split), json);
    const QJsonObject note = QJsonDocument::fromJson(out.mid(split + 1)).object();
    EXPECT_EQ(note.value("content").toString(), content);
    EXPECT_EQ(note.value("createdAt").toInteger(), 1700000000999LL);
    EXPECT_EQ(note.value("replyUid").toString(), QStringLiteral("alice"));
    EXPECT_EQ(note.value("_popupPosition").toString(), QStringLiteral("center"));
    // Read once: the file is gone.
    EXPECT_FALSE(QFileInfo::exists(argument->mid(1)));
}
