/*
 * Passes a note between processes through a file in the private runtime folder: write() stores the
 * JSON and returns "@" plus the file's path, and take() hands the bytes back once and removes the
 * file. The fixture makes sure of the folder before a test and restores its mode afterwards. One
 * test feeds the argument through parseWindowLaunch with take() plugged in as the environment's
 * hook. The last walks a table of paths that take() has to refuse while leaving what lies there
 * untouched.
 */
#include "app/core/note_hand_over.h"
#include "app/core/window_roles.h"
#include "channel/private_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace quillmere::app;

namespace {

// Returns the path so that a case can plant a file and name it in one expression; an empty string
// means the file did not open. The mode is set by chmod because the one QFile creates a file with
// depends on the umask.
QString writeRaw(const QString &path, const QByteArray &data, mode_t mode)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    f.write(data);
    f.close();
    ::chmod(QFile::encodeName(path).constData(), mode);
    return path;
}

class NoteHandOverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = quillmere::ensurePrivateFolder();
        ASSERT_FALSE(folder.isEmpty());
        // The tests plant files in this folder and change its mode, so it has to be the one under
        // the runtime directory of this process.
        ASSERT_EQ(folder, qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/quillmere"));
    }
    void TearDown() override { ::chmod(QFile::encodeName(folder).constData(), 0700); }
    QString folder;
};

} // namespace

TEST_F(NoteHandOverTest, IsReadOnceThenGone)
{
    const QByteArray json = R"({"docId":"n1","content":"긴 쪽지"})";
    const auto argument = NoteHandOver::write(json);
    ASSERT_TRUE(argument.has_value());
    ASSERT_TRUE(argument->startsWith(QLatin1Char('@')));
    const QString path = argument->mid(1);
    EXPECT_EQ(QFileInfo(path).absolutePath(), folder);
    struct stat st { };
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
    // file made as 0644 or with a special bit would fail here.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    EXPECT_EQ(NoteHandOver::take(path), std::optional<QByteArray>(json));
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(NoteHandOver::take(path), std::nullopt);
}

TEST_F(NoteHandOverTest, ReachesTheNoteDetailWindow)
{
    const auto argument = NoteHandOver::write(R"({"docId":"n9"})");
    ASSERT_TRUE(argument.has_value());
    LaunchEnvironment env;
    env.takeHandOver = [](const QString &path) { return NoteHandOver::take(path); };
    const WindowLaunch launch
        = parseWindowLaunch({ "note_detail_window", "popup", "topRight", *argument }, env);
    EXPECT_EQ(launch.noteDetail.note.value(QStringLiteral("docId")).toString(), QStringLiteral("n9"));
    // The file is gone after parsing, which shows that the launch consumed the note and did not
    // just look at it.
    EXPECT_FALSE(QFileInfo::exists(argument->mid(1)));
}

TEST_F(NoteHandOverTest, RefusesAnythingButAPrivateFileInThePrivateFolder)
{
    QTemporaryDir elsewhere;
    struct Case {
        const char *name;
        // Runs inside the loop, so nothing is planted before its own case is due.
        std::function<QString()> prepare; // returns the path to take
        bool lockFolder = false; // the folder itself is open to others
    };
    const QList<Case> cases = {
        { "outside the folder",
          [&]() -> QString { return writeRaw(elsewhere.filePath(QStringLiteral("n.json")), "{}", 0600); } },
        { "climbing out of the folder",
          [&]() -> QString {
              // The file is private, so its place is the reason to refuse it. With the folder at
              // /tmp/a/runtime/quillmere and the file at /tmp/b/up.json, the path becomes
              // /tmp/a/runtime/quillmere/../../../b/up.json: it begins with the folder's name but
              // ends outside it.
              writeRaw(elsewhere.filePath(QStringLiteral("up.json")), "{}", 0600);
              return folder + QStringLiteral("/../")
                  + QDir(qEnvironmentVariable("XDG_RUNTIME_DIR"))
                        .relativeFilePath(elsewhere.filePath(QStringLiteral("up.json")));
          } },
        { "readable by others",
          [&]() -> QString { return writeRaw(folder + QStringLiteral("/open.json"), "{}", 0644); } },
        { "readable by the group",
          [&]() -> QString { return writeRaw(folder + QStringLiteral("/group.json"), "{}", 0640); } },
        { "a link to a file elsewhere",
          [&]() -> QString {
              // The target is 0600, so a check that follows the link would see a private file.
              const QString target = writeRaw(elsewhere.filePath(QStringLiteral("t.json")), "{}", 0600);
              const QString link = folder + QStringLiteral("/link.json");
              QFile::link(target, link);
              return link;
          } },
        { "a second name of a file elsewhere",
          [&]() -> QString {
              // A hard link is no symlink and shares the target's 0600 mode; a link count of two
              // is what sets it apart from an ordinary file.
              const QString target = writeRaw(elsewhere.filePath(QStringLiteral("h.json")), "{}", 0600);
              const QString link = folder + QStringLiteral("/hard.json");
              ::link(QFile::encodeName(target).constData(), QFile::encodeName(link).constData());
              return link;
          } },
        { "a folder",
          [&]() -> QString {
              QDir().mkpath(folder + QStringLiteral("/sub.json"));
              return folder + QStringLiteral("/sub.json");
          } },
        { "a relative path",
          [&]() -> QString {
              // The file does exist in the folder, but the bare name resolves against the working
              // directory.
              writeRaw(folder + QStringLiteral("/rel.json"), "{}", 0600);
              return QStringLiteral("rel.json");
          } },
        { "a private file in a folder others can enter",
          [&]() -> QString { return writeRaw(folder + QStringLiteral("/shared.json"), "{}", 0600); }, true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = c.prepare();
        ASSERT_FALSE(path.isEmpty());
        if (c.lockFolder)
            ::chmod(QFile::encodeName(folder).constData(), 0755);
        // exists() follows links and is false for a dangling one, so the link itself is asked
        // about too.
        const bool existed = QFileInfo(path).exists() || QFileInfo(path).isSymLink();
        EXPECT_EQ(NoteHandOver::take(path), std::nullopt);
        ::chmod(QFile::encodeName(folder).constData(), 0700);
        // Refused files are left alone.
        EXPECT_EQ(QFileInfo(path).exists() || QFileInfo(path).isSymLink(), existed);
    }
    // The loop compares the path it passed in, which for the two link cases is the link; the files
    // behind them are checked here.
    EXPECT_TRUE(QFileInfo::exists(elsewhere.filePath(QStringLiteral("t.json"))));
    EXPECT_TRUE(QFileInfo::exists(elsewhere.filePath(QStringLiteral("h.json"))));
}
