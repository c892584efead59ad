/*
 * Tests how a window process reads its start arguments, where note popups are placed, how the
 * debug log is kept and how a hanging teardown is cut off. Arguments pass from raw bytes to
 * strings, then to role fields, and from there to the window's spec or the shared host state.
 * DebugLogTest points the log at a temporary folder with a small cap, and its tests compare the
 * files on disk after each append. The process end is tried in forked children, since it ends the
 * process it runs in.
 */
#include "host/debug_log.h"
#include "host/host_entry.h"
#include "host/host_state.h"
#include "host/host_window.h"
#include "host/process_end.h"
#include "host/role.h"

#include "../support/role_table.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quillmere::host;

// Goes from arguments to role fields to window spec without creating a window. The rows come from
// a shared table, so a new role is covered once it has a row there.
TEST(WindowRoles, ArgumentsPickTheRowOfTheWindowTable)
{
    for (const auto &row : quillmere::host::testing::roleRows()) {
        SCOPED_TRACE(row.name);
        const WindowSpec spec = windowSpecFor(readRoleFields(row.arguments));
        EXPECT_EQ(spec.size, row.size);
        EXPECT_EQ(spec.title, row.title);
        EXPECT_EQ(spec.identityClass, row.identityClass);
        EXPECT_EQ(spec.roleName, row.role);
        EXPECT_EQ(spec.showAtCreation, row.shownAtCreation);
    }
}

TEST(WindowRoles, NoteDetailKindAndPopupCorner)
{
    struct Case {
        QStringList arguments;
        QString kind;
        PopupPosition position;
    };
    // A corner is read only when there are four arguments, and then its spelling must match
    // exactly: "TopLeft" and an empty corner both fall back to BottomRight. With fewer, the second
    // argument is taken as the kind whatever it holds, even a note's JSON, and the corner stays
    // Center.
    const QList<Case> cases {
        { { "note_detail_window", "popup", "topLeft", "{}" }, "popup", TopLeft },
        { { "note_detail_window", "popup", "topRight", "{}" }, "popup", TopRight },
        { { "note_detail_window", "popup", "center", "{}" }, "popup", Center },
        { { "note_detail_window", "popup", "bottomLeft", "{}" }, "popup", BottomLeft },
        { { "note_detail_window", "popup", "bottomRight", "{}" }, "popup", BottomRight },
        { { "note_detail_window", "popup", "TopLeft", "{}" }, "popup", BottomRight },
        { { "note_detail_window", "popup", "", "{}" }, "popup", BottomRight },
        // With three arguments the third is the note, not a corner.
        { { "note_detail_window", "sent", "{\"a\":1}" }, "sent", Center },
        { { "note_detail_window", "{\"a\":1}" }, "{\"a\":1}", Center },
        { { "note_detail_window" }, "received", Center },
        // Other roles start from the centre; the application pushes its setting at start.
        { { "chat_window", "room", "title", "token" }, "received", Center },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        // Each call has to replace the earlier state in full: the last two rows expect "received"
        // after rows that set other kinds.
        initHostState(QStringLiteral("/bin/quillmere"), c.arguments);
        EXPECT_EQ(hostState().fields.noteKind, c.kind);
        EXPECT_EQ(hostState().popupPosition, c.position);
        EXPECT_EQ(hostState().arguments, c.arguments);
    }
}

// An argument that is not valid UTF-8 becomes empty as a whole, "ab" included, but keeps its
// place, so those after it do not shift. The program name is left out, and "-platform" stays
// because the list is read before Qt can take its own options from it.
TEST(WindowRoles, RawArgumentsAreDecodedAsStrictUtf8)
{
    char program[] = "quillmere";
    char korean[] = "\xed\x95\x9c\xea\xb8\x80"; // 한글
    char invalid[] = "ab\xff\xfe";
    // The first two bytes of a three-byte character.
    char truncated[] = "\xed\x95";
    char empty[] = "";
    char option[] = "-platform";
    char *argv[] = { program, korean, invalid, truncated, empty, option, nullptr };
    const QStringList arguments = readCommandLineArguments(6, argv);
    EXPECT_EQ(arguments,
              (QStringList { QStringLiteral("한글"), QString(), QString(), QString(),
                             QStringLiteral("-platform") }));
    EXPECT_TRUE(readCommandLineArguments(1, argv).isEmpty());
}

TEST(NotePopup, CornerAndStackingInTheWorkArea)
{
    // Work area with a taskbar on the left (x from 200) and one at the top (y from 30).
    const QRect area(200, 30, 1720, 1010); // right edge 1920, bottom edge 1040
    const QSize size(700, 550);
    struct Case {
        PopupPosition position;
        int others;
        QPoint expected;
    };
    // Note popups touch the edges, and the step is the height plus 10, so 560. BottomRight starts
    // at 1920 - 700 = 1220 and 1040 - 550 = 490; with one other open y is 490 - 560 = -70. Nothing
    // is clamped to the work area. Top corners stack downwards, the others upwards.
    const QList<Case> cases {
        { TopLeft, 0, { 200, 30 } },
        { TopLeft, 2, { 200, 30 + 2 * 560 } },
        { TopRight, 0, { 1220, 30 } },
        { TopRight, 2, { 1220, 30 + 2 * 560 } },
        { Center, 0, { (200 + 1920 - 700) / 2, (30 + 1040 - 550) / 2 } },
        { Center, 2, { (200 + 1920 - 700) / 2, (30 + 1040 - 550) / 2 - 2 * 560 } },
        { BottomLeft, 0, { 200, 490 } },
        { BottomLeft, 2, { 200, 490 - 2 * 560 } },
        { BottomRight, 0, { 1220, 490 } },
        { BottomRight, 1, { 1220, 490 - 560 } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "position " << int(c.position) << " others " << c.others);
        EXPECT_EQ(HostWindow::notePopupPosition(area, size, c.position, c.others), c.expected);
    }
}

// The leading :: is needed, as quillmere::host has a testing namespace of its own and the using
// directive would make the plain name ambiguous. The "logs" folder is not made here, so the first
// append has to create it.
class DebugLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_path = m_dir.filePath(QStringLiteral("logs/host_log.txt"));
        setDebugLogLocationForTests(m_path, 64);
    }
    void TearDown() override { setDebugLogLocationForTests({}, 0); }
    // A missing file and an empty one both give an empty array; a test that must tell them apart
    // checks for the file itself.
    QByteArray contents(const QString &file) const
    {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QTemporaryDir m_dir;
    QString m_path;
};

TEST_F(DebugLogTest, EachLineIsTheTextAndOneLineFeedInAPrivateFile)
{
    appendDebugLog(QStringLiteral("OnCreate 진입"));
    appendDebugLog(QStringLiteral("second"));
    // The log is UTF-8: the six escaped bytes are the two Korean letters of the first line.
    EXPECT_EQ(contents(m_path), QByteArray("OnCreate \xec\xa7\x84\xec\x9e\x85\nsecond\n"));
    struct stat info { };
    ASSERT_EQ(::stat(QFile::encodeName(m_path).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(m_path).absolutePath()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The size is checked before a line is written. The second line finds 41 bytes, under the cap of
// 64, and goes in; "fresh" finds 82, so the file becomes ".1" and a new one is started.
TEST_F(DebugLogTest, AFullLogIsMovedAsideOnce)
{
    const QString line = QString(40, QLatin1Char('x'));
    appendDebugLog(line); // 41 bytes
    appendDebugLog(line); // 82 bytes, over the cap after this line
    appendDebugLog(QStringLiteral("fresh"));
    EXPECT_EQ(contents(m_path), QByteArray("fresh\n"));
    EXPECT_EQ(contents(m_path + QStringLiteral(".1")), (line + QLatin1Char('\n')).toUtf8().repeated(2));
}

TEST_F(DebugLogTest, ALinkInPlaceOfTheLogIsNotFollowed)
{
    const QString target = m_dir.filePath(QStringLiteral("elsewhere.txt"));
    QFile(target).open(QIODevice::WriteOnly);
    // The link has to be in place before the first append, so the folder is made here and not by
    // the log.
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(m_path).constData()), 0);
    appendDebugLog(QStringLiteral("secret"));
    EXPECT_TRUE(contents(target).isEmpty());
}

TEST_F(DebugLogTest, TheFolderMustBeOursAndClosed)
{
    const QString folder = QFileInfo(m_path).absolutePath();
    const QByteArray native = QFile::encodeName(folder);

    // Our own folder left open to everyone is closed before the first line goes in.
    ASSERT_EQ(::mkdir(native.constData(), 0777), 0);
    // mkdir's mode is cut by the umask; chmod sets the full 0777 that this test starts from.
    ASSERT_EQ(::chmod(native.constData(), 0777), 0);
    appendDebugLog(QStringLiteral("first"));
    EXPECT_EQ(contents(m_path), QByteArray("first\n"));
    struct stat info { };
    ASSERT_EQ(::stat(native.constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A link in place of the folder is not followed.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    const QString elsewhere = m_dir.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), native.constData()), 0);
    appendDebugLog(QStringLiteral("through the link"));
    // The log's path leads into this folder through the link, so a file here would mean that the
    // link was followed.
    EXPECT_TRUE(QDir(elsewhere).isEmpty());
}

// The folder is open to all, so a write would succeed; it is the owner that makes the log refuse
// it. No file is created and the mode is not changed. Without the right to change owners the test
// is skipped.
TEST_F(DebugLogTest, AFolderAnotherUserMadeFirstIsRefused)
{
    const QString folder = QFileInfo(m_path).absolutePath();
    const QByteArray native = QFile::encodeName(folder);
    ASSERT_EQ(::mkdir(native.constData(), 0777), 0);
    ASSERT_EQ(::chmod(native.constData(), 0777), 0);
    // Handing the folder to another user needs the right to change owners.
    if (::chown(native.constData(), 65534, 65534) != 0)
        GTEST_SKIP() << "cannot give the folder to another user here";
    appendDebugLog(QStringLiteral("for their eyes"));
    EXPECT_FALSE(QFileInfo::exists(m_path));
    struct stat info { };
    ASSERT_EQ(::stat(native.constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0777u) << "someone else's folder is left as it is";
}

TEST_F(DebugLogTest, LinesFromSeveralThreadsStayWholeAcrossMovesAside)
{
    // 1200 lines of 26 to 28 bytes come to about 33 KB, so a cap of 4096 makes the file move aside
    // several times while the threads write.
    setDebugLogLocationForTests(m_path, 4096);
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                appendDebugLog(QStringLiteral("thread %1 line %2 포커스").arg(t).arg(i));
        });
    }
    for (auto &thread : threads)
        thread.join();
    // Only the newest file and the one moved aside remain; every line in them is whole.
    const QByteArray all = contents(m_path + QStringLiteral(".1")) + contents(m_path);
    const QList<QByteArray> lines = all.split('\n');
    ASSERT_GT(lines.size(), 1);
    EXPECT_TRUE(lines.last().isEmpty());
    for (qsizetype i = 0; i + 1 < lines.size(); ++i)
        EXPECT_TRUE(QString::fromUtf8(lines.at(i))
                        .contains(QRegularExpression(QStringLiteral("^thread [0-3] line \\d+ 포커스$"))))
            << lines.at(i).constData();
    // The line that crosses the cap is still written, so the file can exceed it by up to one line;
    // 64 leaves room for that.
    EXPECT_LE(QFileInfo(m_path).size(), 4096 + 64);
}

TEST(ProcessEnd, ATeardownThatHangsEndsWithTheCodeAndOneThatEndsKeepsItsOwn)
{
    const struct {
        const char *what;
        bool hangs;
        int code;
    } rows[] = {
        { "a teardown waiting for ever", true, 7 },
        { "a teardown that ends by itself", false, 3 },
    };
    for (const auto &row : rows) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Ended by the alarm's signal instead, should the guard not end it.
            alarm(20);
            // endWithin returns at once and leaves a deadline running. The hanging child is ended
            // by it after 50 ms with code 7; the other exits with 3 long before its 20 seconds are
            // up.
            endWithin(std::chrono::milliseconds(row.hangs ? 50 : 20000), 7);
            if (row.hangs)
                for (;;)
                    pause();
            // _exit skips exit handlers and stream flushing, so the child does not repeat the test
            // program's own end or its buffered output.
            _exit(3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child killed by the alarm has not exited normally, so this check tells it from one
        // that the guard ended. The exit code means something only after it.
        ASSERT_TRUE(WIFEXITED(status)) << row.what;
        EXPECT_EQ(WEXITSTATUS(status), row.code) << row.what;
    }
}
