// Starting other programs detached, and the empty mobile services' flags.

#include "app/services/mobile/mobile_routes.h"

#include "tests/cloud/support/test_support.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileSystemWatcher>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quillmere::app;
using quillmere::testing::changed;
using quillmere::testing::waitFor;

namespace {

// Turns the outcome of a start into text: empty for success, otherwise the error's message. The
// parameters are taken by value, so the coroutine keeps its own copies while it is suspended.
QCoro::Task<QString> startError(QString program, QStringList arguments)
{
    try {
        co_await MobileRoutes::start(program, arguments);
    } catch (const ProgramStartError &error) {
        co_return QString::fromUtf8(error.what());
    }
    co_return QString();
}

} // namespace

TEST(MobileRoutes, StartsWithItsArgumentsAsTheyAreAndFailsForAMissingProgram)
{
    QTemporaryDir dir;
    // The shell receives this path as $0 and the three arguments after it as "$@"; printf repeats
    // its format for each. The text goes to a .part file that is then renamed, so once this path
    // exists its content is complete.
    const QString out = dir.filePath(QStringLiteral("args"));
    // The directory is watched because the file itself does not exist yet.
    QFileSystemWatcher watcher({ dir.path() });
    QObject::connect(&watcher, &QFileSystemWatcher::directoryChanged, [] { changed(); });
    // Each argument on its own line, written whole at the end.
    const QString error = QCoro::waitFor(
        startError(QStringLiteral("/bin/sh"),
                   { QStringLiteral("-c"),
                     QStringLiteral("printf '%s\\n' \"$@\" > \"$0.part\" && mv \"$0.part\" \"$0\""), out,
                     QStringLiteral("a b"), QStringLiteral("$(touch x); &"), QStringLiteral("노트") }));
    EXPECT_EQ(error, QString());
    // An empty error only says that the program started, so its output has to be waited for.
    ASSERT_TRUE(waitFor([&] { return QFile::exists(out); }, 15000));
    QFile f(out);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Had a shell evaluated the second argument, its line would read "; &".
    EXPECT_EQ(QString::fromUtf8(f.readAll()), QStringLiteral("a b\n$(touch x); &\n노트\n"));
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("x"))));

    EXPECT_FALSE(QCoro::waitFor(startError(dir.filePath(QStringLiteral("missing")), {})).isEmpty());
    EXPECT_FALSE(QCoro::waitFor(startError(QString(), {})).isEmpty());
}

TEST(MobileShells, LifecycleFlags)
{
    // These objects are shared by the whole process, so the starting values have to be checked
    // before any state change.
    EXPECT_TRUE(AndroidPushService::instance().isForeground());
    EXPECT_TRUE(MobileUserPresence::instance().isForeground());
    EXPECT_FALSE(MobileUserPresence::instance().isActive());
    AndroidPushService::instance().didChangeAppLifecycleState(AppLifecycleState::Paused);
    MobileUserPresence::instance().didChangeAppLifecycleState(AppLifecycleState::Hidden);
    EXPECT_FALSE(AndroidPushService::instance().isForeground());
    EXPECT_FALSE(MobileUserPresence::instance().isForeground());
    // Only the push service is resumed; the presence object stays in the background.
    AndroidPushService::instance().didChangeAppLifecycleState(AppLifecycleState::Resumed);
    EXPECT_TRUE(AndroidPushService::instance().isForeground());
}

// The coroutine waits and the directory watcher need this application's event loop.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
