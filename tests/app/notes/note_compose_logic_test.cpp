/*
 * Checks the rules the note composer applies between its window and the network, without opening a
 * window or a connection. Receivers are followed from the opening arguments or a later preset to
 * the chips. Attachments go from file paths through the count and size limits to a notice, and
 * then to storage names and icons. A filled draft ends either as the bytes of a send request or as
 * a file that must read back equal. Most tests walk a table of cases, and the attachment tests
 * share a temporary folder of real files, since sizes and folders are looked up on disk.
 */
#include "app/data/fields.h"
#include "app/features/notes/compose/note_attachments.h"
#include "app/features/notes/compose/note_draft.h"
#include "app/features/notes/compose/note_receivers.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace quillmere::app::notes;

namespace {

// Gives one comparable line such as "a=가;b=나". The third member of a receiver is left out, so a
// wrong flag does not show in these comparisons.
QString describe(const QList<NoteReceiver> &list)
{
    QStringList out;
    for (const NoteReceiver &r : list)
        out << r.uid + QLatin1Char('=') + r.name;
    return out.join(QLatin1Char(';'));
}

// Keeps two openings apart: null means the argument was absent, while an empty text becomes a list
// holding one empty entry.
std::optional<QStringList> one(const char *entry)
{
    if (!entry)
        return std::nullopt;
    return QStringList { QString::fromUtf8(entry) };
}

} // namespace

// A name belongs to a uid by its place in the raw list, counted before anything is dropped. In
// "me,a,a,,b" with "x, y, z, w, v", a stands at index 1 and takes y, and b at index 4 takes v,
// because the own uid, the repeat and the empty entry still use up their places. When the counts
// differ, each uid serves as its own name.
TEST(NoteReceivers, TheOpeningArgumentsGiveTheChips)
{
    struct Case {
        const char *label;
        const char *uids; // null: opened without receivers
        const char *names;
        QString expected;
    } cases[] = {
        { "no receivers", nullptr, nullptr, "" },
        { "one receiver and its name", "a", "가", "a=가" },
        { "a nickname holding a comma names its one receiver whole", "a", "김, 이", "a=김, 이" },
        { "three uids, names as many", " a , b ,c", "가, 나, 다", "a=가;b=나;c=다" },
        // Two names for three uids cannot be matched up: no receiver takes a name that may be another's.
        { "three uids, two names", " a , b ,c", "가, 나", "a=a;b=b;c=c" },
        { "the own uid is left out, a repeat is listed once", "me,a,a,,b", "x, y, z, w, v", "a=y;b=v" },
        { "no names", "a,b", nullptr, "a=a;b=b" },
        { "an empty receiver text", "", "가", "" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(describe(receiversFromArguments(one(c.uids), one(c.names), QStringLiteral("me"))),
                  c.expected);
    }
}

// The returned flag is true only if receivers were added, which needs an empty list. With chips
// present the preset can still supply names, matched by uid and not by position: the preset lists
// b before a, yet a gets 가. The chip b keeps 비, since its flag says it already has a name. Unlike
// the opening arguments, a preset may hold the own uid.
TEST(NoteReceivers, APresetFillsAnEmptyComposerAndOnlyNamesChipsThatHaveNone)
{
    struct Case {
        const char *label;
        QList<NoteReceiver> current;
        QStringList receivers;
        QStringList names;
        bool added;
        QString expected;
    } cases[] = {
        { "two receivers, one entry joining two names", {}, { "a", "b" }, { "가, 나" }, true, "a=가;b=나" },
        { "two receivers, one entry joining three names",
          {},
          { "a", "b" },
          { "가, 나, 다" },
          true,
          "a=a;b=b" },
        { "names by position", {}, { "a", "b" }, { "가", "나" }, true, "a=가;b=나" },
        { "no names", {}, { "a", "me" }, {}, true, "a=a;me=me" },
        { "an empty list adds nothing", {}, {}, {}, false, "" },
        { "a receiver already there: nothing is added",
          { { "x", "엑스", false } },
          { "a" },
          { "가" },
          false,
          "x=엑스" },
        { "a chip named by its uid takes the preset's name for it",
          { { "a", "a", true }, { "b", "비", false } },
          { "b", "a" },
          { "나", "가" },
          false,
          "a=가;b=비" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The call edits the list in place, so it works on a copy and the const case stays as
        // written.
        QList<NoteReceiver> current = c.current;
        EXPECT_EQ(applyPresetReceivers(current, c.receivers, c.names), c.added);
        EXPECT_EQ(describe(current), c.expected);
    }
}

// Each test gets its own folder, which is deleted with the fixture, so files of one test never
// count in another.
class Attachments : public ::testing::Test {
protected:
    QString make(const QString &name, qint64 bytes)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // Sets the length without writing content. Only the name and the size matter to the
        // sorting, so even the 12 MB files cost little.
        EXPECT_TRUE(file.resize(bytes));
        return path;
    }
    QTemporaryDir dir;
};

TEST_F(Attachments, DroppedFilesAreSortedByExtensionWithinTheCountsAndSizes)
{
    // 12,000,000 bytes is over the picture limit whether 10 MB is read as 10,000,000 or as
    // 10,485,760.
    constexpr qint64 kTwelveMb = 12 * 1000 * 1000;
    QStringList seven;
    for (int i = 1; i <= 7; ++i)
        seven << make(QStringLiteral("p%1.PNG").arg(i), 10);
    // The name ends like a picture's, so only a look at the disk can tell that it is a folder.
    QDir(dir.path()).mkdir(QStringLiteral("folder.png"));
    struct Case {
        const char *label;
        QStringList paths;
        // These counts use up room before the first path is looked at: 4 pictures leave room for 1
        // of the 5, and 2 files leave room for 1 of the 3.
        int images, files; // already attached
        QStringList expectedImages; // file names
        QStringList expectedFiles;
        QString notice;
    } cases[] = {
        { "seven pictures: the first five",
          seven,
          0,
          0,
          { "p1.PNG", "p2.PNG", "p3.PNG", "p4.PNG", "p5.PNG" },
          {},
          kImageLimitNotice },
        { "a 12 MB picture is left out, a 12 MB PDF is attached",
          { make("big.jpg", kTwelveMb), make("big.pdf", kTwelveMb) },
          0,
          0,
          {},
          { "big.pdf" },
          QStringLiteral("10MB가 넘는 이미지는 첨부할 수 없습니다") },
        { "a name without a dot is a file", { make("README", 3) }, 0, 0, {}, { "README" }, {} },
        { "a folder, an empty path and a vanished file are skipped",
          { dir.filePath("folder.png"), QString(), dir.filePath("gone.txt") },
          0,
          0,
          {},
          {},
          {} },
        { "files beyond three",
          { make("a.txt", 1), make("b.txt", 1) },
          0,
          2,
          {},
          { "a.txt" },
          kFileLimitNotice },
        { "pictures beside those attached",
          { make("x.webp", 1), make("y.gif", 1) },
          4,
          0,
          { "x.webp" },
          {},
          kImageLimitNotice },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Nothing is attached here; the outcome only says what may be added and what was refused,
        // and attachNotice turns the refusals into text. Skipped folders and vanished files give
        // no notice.
        const AttachOutcome out = sortDroppedFiles(c.paths, c.images, c.files);
        QStringList images, files;
        for (const NoteImage &i : out.images)
            images << QFileInfo(i.path).fileName();
        for (const NoteFile &f : out.files) {
            files << f.name;
            EXPECT_EQ(f.size, QFileInfo(f.path).size());
        }
        EXPECT_EQ(images, c.expectedImages);
        EXPECT_EQ(files, c.expectedFiles);
        EXPECT_EQ(attachNotice(out), c.notice);
    }
}

// With 3 pictures attached, 2 of the 4 picked ones fit under the limit of 5, and they are the
// first two in the order picked.
TEST_F(Attachments, PickedPicturesTakeWhatRoomIsLeftAndSayWhatWasLeftOut)
{
    const QStringList four { make("1.jpg", 1), make("2.jpg", 1), make("3.jpg", 1), make("4.jpg", 1) };
    const AttachOutcome out = pickedImages(four, 3);
    ASSERT_EQ(out.images.size(), 2);
    EXPECT_EQ(out.images.at(1).path, four.at(1));
    EXPECT_EQ(attachNotice(out), kImageLimitNotice);
    // A picked picture over the limit is refused when it is attached, not silently dropped at the send.
    const AttachOutcome big = pickedImages({ make("15mb.png", 15 * 1000 * 1000) }, 0);
    EXPECT_TRUE(big.images.isEmpty());
    EXPECT_FALSE(attachNotice(big).isEmpty());
}

// Separators and control characters become underscores, and so does a pair of dots:
// "../../etc/passwd" turns into "_", "_", "_", "_", "etc", "_", "passwd". Percent signs, colons
// and question marks stay. A long name is cut before its extension, so 150 letters and ".pdf" come
// out as 96 letters and ".pdf", 100 characters in all.
TEST(NoteStorageNames, ANameBecomesOneSafeSegmentWithARandomPart)
{
    struct Case {
        QString name;
        QString segment;
    } cases[] = {
        { "report:final?.txt", "report:final?.txt" },
        { "note_files%2Fuid%2F1_a.txt", "note_files%2Fuid%2F1_a.txt" },
        { "../../etc/passwd", "____etc_passwd" },
        { "..", "_" },
        { ".", "file" },
        { "", "file" },
        { "a\nb\tc\x7f.txt", "a_b_c_.txt" },
        { "dir\\file.txt", "dir_file.txt" },
        { QString(150, QLatin1Char('x')) + ".pdf", QString(96, QLatin1Char('x')) + ".pdf" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(storageSegment(c.name), c.segment);
        // The path reads folder, uid, then the time, a random part and the segment joined by
        // underscores. The test pins both ends and leaves the random middle open.
        const QString path
            = noteStoragePath(QStringLiteral("note_files"), QStringLiteral("alice"), 1700, c.name);
        EXPECT_TRUE(path.startsWith(QStringLiteral("note_files/alice/1700_")));
        EXPECT_TRUE(path.endsWith(QLatin1Char('_') + c.segment));
        // Exactly two slashes show that the name added no folder level of its own.
        EXPECT_EQ(path.count(QLatin1Char('/')), 2);
        EXPECT_FALSE(path.contains(QStringLiteral("..")));
    }
    // Equal arguments must still give different paths, or two files of one name sent in the same
    // millisecond would share one place.
    EXPECT_NE(noteStoragePath("note_images", "u", 1, "a.png"),
              noteStoragePath("note_images", "u", 1, "a.png"));
}

TEST(NoteFileIcons, TheIconFollowsTheExtensionInAnyCase)
{
    EXPECT_EQ(fileIconFor("a.PDF"), "assets/icons/file_pdf.svg");
    EXPECT_EQ(fileIconFor("a.docx"), "assets/icons/file_text.svg");
    EXPECT_EQ(fileIconFor("a.xls"), "assets/icons/file_table.svg");
    EXPECT_EQ(fileIconFor("a.rar"), "assets/icons/archive.svg");
    EXPECT_EQ(fileIconFor("a.webp"), "assets/icons/photo.svg");
    EXPECT_EQ(fileIconFor("zip"), "assets/icons/archive.svg"); // no dot: the whole name
    // The icon table is separate from the picture rule: sortDroppedFiles counts a gif as a
    // picture, yet here it gets the general document icon.
    EXPECT_EQ(fileIconFor("a.gif"), "assets/icons/document.svg");
}

TEST(NoteRequest, TheRequestKeepsItsKeyOrderAndLeavesTheSenderOut)
{
    NoteDraft draft;
    draft.fromUid = "me";
    // The sender sits between the two others, so leaving "me" out must keep b before a.
    draft.receivers = { { "b", "비", false }, { "me", "나", false }, { "a", "에이", false } };
    draft.content = "안녕 \"따옴표\"";
    draft.htmlContent = "<b>안녕</b>";
    draft.images = { { "/tmp/x.png", "http://s/x", "note_images/me/1_r_x.png" } };
    draft.files
        = { { "report.final.pdf", 42, "/tmp/r.pdf", "http://s/r", "note_files/me/1_r_report.final.pdf" },
            { "README", 7, "/tmp/README", "http://s/m", "note_files/me/2_r_README" } };
    struct Case {
        const char *label;
        bool secret;
        int seconds;
        // The time passed as now is 1000. A normal note adds three days, 3 * 24 * 3600 * 1000 =
        // 259200000 ms, and ignores its 60 seconds; a secret one adds its seconds times 1000.
        qint64 expireAt;
    } cases[] = {
        { "a normal note lives three days", false, 60, 1000 + 259200000LL },
        { "a secret note of one minute", true, 60, 1000 + 60000 },
        { "a secret note of ten seconds", true, 10, 1000 + 10000 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        draft.isSecret = c.secret;
        draft.secretSeconds = c.seconds;
        const QByteArray body = sendBulkNoteRequest(draft, 1000);
        const QJsonObject json = QJsonDocument::fromJson(body).object();
        EXPECT_EQ(json.value("expireAt").toInteger(), c.expireAt);
        EXPECT_EQ(json.value("isSecret").toBool(), c.secret);
        EXPECT_EQ(json.value("toUids").toArray(), (QJsonArray { "b", "a" }));
        // Keys in their order.
        const QList<QByteArray> keys { "\"toUids\"",   "\"fromUid\"",  "\"content\"",   "\"htmlContent\"",
                                       "\"isSecret\"", "\"expireAt\"", "\"imageUrls\"", "\"files\"" };
        // Starting at -1 lets the first key stand at any offset, while a missing key, found at -1,
        // fails the comparison. The opening quote in each key keeps "content" from matching inside
        // "htmlContent".
        qsizetype at = -1;
        for (const QByteArray &key : keys) {
            const qsizetype next = body.indexOf(key);
            EXPECT_GT(next, at) << key.constData();
            at = next;
        }
        const QJsonArray files = json.value("files").toArray();
        ASSERT_EQ(files.size(), 2);
        // The extension is what follows the last dot, so "report.final.pdf" gives "pdf", and a
        // name without a dot gives itself.
        EXPECT_EQ(files.at(0).toObject().value("ext").toString(), "pdf");
        EXPECT_EQ(files.at(1).toObject().value("ext").toString(), "README");
        EXPECT_EQ(files.at(0).toObject().value("size").toInteger(), 42);
        EXPECT_EQ(files.at(0).toObject().value("path").toString(), "note_files/me/1_r_report.final.pdf");
        // Compared as raw bytes, because a parsed QJsonObject sorts its keys and would hide their
        // order.
        EXPECT_TRUE(body.contains("{\"name\":\"report.final.pdf\",\"url\":\"http://s/r\",\"path\":"));
        EXPECT_TRUE(body.contains("[{\"url\":\"http://s/x\",\"path\":\"note_images/me/1_r_x.png\"}]"));
        EXPECT_EQ(json.value("content").toString(), "안녕 \"따옴표\"");
    }
}

TEST(NoteDrafts, ADraftIsAPrivateFileOfItsUserAndReadsBackWhole)
{
    QTemporaryDir dir;
    // The "drafts" folder does not exist yet, so the first save has to create it.
    NoteDraftStore store(dir.filePath("drafts"));
    NoteDraft draft;
    draft.fromUid = "alice";
    draft.receivers = { { "bob", "밥", false }, { "carol", "carol", true } };
    draft.content = "줄\n바꿈";
    draft.htmlContent = "<p>줄<br>바꿈</p>";
    draft.isSecret = true;
    draft.secretSeconds = 30;
    draft.images = { { "/p/a.png", "http://u", "note_images/alice/1_x_a.png" } };
    // An attachment with no address or storage path must come back with both still empty.
    draft.files = { { "r.pdf", 9, "/p/r.pdf", "", "" } };
    ASSERT_TRUE(store.save(draft));
    struct stat st { };
    ASSERT_EQ(::stat(QFile::encodeName(store.pathFor("alice")).constData(), &st), 0);
    // The mask drops the file type bits that st_mode also carries; what is left must be read and
    // write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Compares the whole draft, including the receivers' flags, which describe leaves out.
    EXPECT_EQ(store.load("alice"), draft);
    EXPECT_EQ(store.load("bob"), std::nullopt);
    // A name that is not one user's never becomes a path.
    for (const char *uid : { "", "../alice", "a/b", ".hidden" })
        EXPECT_TRUE(store.pathFor(uid).isEmpty()) << uid;
    store.remove("alice");
    EXPECT_EQ(store.load("alice"), std::nullopt);
}
