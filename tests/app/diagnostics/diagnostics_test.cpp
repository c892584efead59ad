/*
 * Tests the diagnostics log, from the text of one line up to what a process leaves on disk when it
 * fails. The DiagnosticsLog tests that touch files each work in their own temporary folder. Most
 * ChatDiagnostics and Spawn tests share the one log of the process and depend on order: the first
 * starts it and ends by deleting its folder, so later ones assert that a log file is set and make
 * the folder again. GoogleTest runs a suite's tests together, so all ChatDiagnostics tests come
 * before the Spawn tests; running a later test on its own fails at that assertion.
 */
#include "app/core/chat_diagnostics.h"
#include "app/core/spawn.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

using namespace quillmere::app;

namespace {

// Points to the temporary folder owned by `main`, which sets it before any test runs.
QTemporaryDir *dataHome = nullptr;

// A file that can't be opened reads as empty, so callers that need to tell the two apart must
// check for existence.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Splitting "a\nb\n" gives "a", "b" and an empty tail; the tail is dropped, leaving two lines. An
// empty or missing file gives no lines, and a last line without its newline still counts.
QList<QByteArray> linesOf(const QString &path)
{
    QList<QByteArray> lines = readAll(path).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Returns void because ASSERT_TRUE needs that. A failure ends only this helper, not the calling
// test. The data reaches the disk when `f` is closed on leaving the function.
void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// 2026-01-02T03:04:05.678 UTC
constexpr qint64 kSomeMs = 1767323045678;

} // namespace

TEST(DiagnosticsLine, FormatsKeysInOrderWithTypedValues)
{
    struct Case {
        const char *name;
        // Microseconds since 1970, hence kSomeMs * 1000 in the cases.
        qint64 micros;
        QString event;
        DiagnosticFields fields;
        QByteArray expected;
    };
    // The fraction has three digits when the microseconds are a whole number of milliseconds and
    // six otherwise: .678 becomes .678009 with 9 more. In the replacement case pid 42 turns into 7
    // and event "a" into "b" at their usual places, while id, though given first, follows them.
    const QList<Case> cases = {
        { "no fields, whole milliseconds",
          kSomeMs * 1000,
          QStringLiteral("process_start"),
          {},
          R"({"time":"2026-01-02T03:04:05.678Z","pid":42,"event":"process_start"})" },
        { "microseconds give six digits",
          kSomeMs * 1000 + 9,
          QStringLiteral("x"),
          {},
          R"({"time":"2026-01-02T03:04:05.678009Z","pid":42,"event":"x"})" },
        { "fields keep the caller's order",
          kSomeMs * 1000,
          QStringLiteral("chat_rest_ok"),
          { { QStringLiteral("room"), QStringLiteral("r1") },
            { QStringLiteral("count"), 3 },
            { QStringLiteral("collection"), QStringLiteral("messages") },
            { QStringLiteral("ms"), 12 } },
          R"({"time":"2026-01-02T03:04:05.678Z","pid":42,"event":"chat_rest_ok","room":"r1","count":3,)"
          R"("collection":"messages","ms":12})" },
        { "a field named like a leading key replaces it in place",
          kSomeMs * 1000,
          QStringLiteral("a"),
          { { QStringLiteral("id"), QStringLiteral("m") },
            { QStringLiteral("event"), QStringLiteral("b") },
            { QStringLiteral("pid"), 7 } },
          R"({"time":"2026-01-02T03:04:05.678Z","pid":7,"event":"b","id":"m"})" },
        { "booleans, null, doubles and escaped text",
          kSomeMs * 1000,
          QStringLiteral("v"),
          { { QStringLiteral("ok"), true },
            { QStringLiteral("none"), QVariant() },
            { QStringLiteral("half"), 0.5 },
            { QStringLiteral("text"), QStringLiteral("방 \"1\"\n") } },
          "{\"time\":\"2026-01-02T03:04:05.678Z\",\"pid\":42,\"event\":\"v\",\"ok\":true,\"none\":null,"
          "\"half\":0.5,\"text\":\"\xeb\xb0\xa9 \\\"1\\\"\\n\"}" },
        { "secrets never reach the file",
          kSomeMs * 1000,
          QStringLiteral("s"),
          { { QStringLiteral("password"), QStringLiteral("hunter2") },
            { QStringLiteral("idToken"), QStringLiteral("eyJ") },
            { QStringLiteral("room"), QStringLiteral("r") } },
          R"({"time":"2026-01-02T03:04:05.678Z","pid":42,"event":"s","password":"***","idToken":"***","room":"r"})" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray line = DiagnosticsLog::formatLine(c.micros, 42, c.event, c.fields);
        // The newline is part of the formatted line; it is what keeps records apart in the file.
        ASSERT_TRUE(line.endsWith('\n'));
        // Compared as std::string so that a failure prints readable text.
        EXPECT_EQ(line.chopped(1).toStdString(), c.expected.toStdString());
        // Checks separately that the line parses, so a mistake in an expected string can't let
        // broken JSON pass.
        EXPECT_TRUE(QJsonDocument::fromJson(line).isObject());
    }
}

// The time of a line reads as Qt writes the same instant in UTC, across the edges of days, months, leap
// years and centuries, and before 1970.
TEST(DiagnosticsLog, TimesReadAsQtWritesThem)
{
    // Computes the expected text through Qt. Integer division rounds towards zero, so negative
    // values that are not whole milliseconds need one less. For -1 this gives ms = -1 and rest =
    // 999, which reads 1969-12-31T23:59:59.999999Z; for -1001 it gives -2 and 999.
    const auto reference = [](qint64 micros) -> QString {
        const qint64 ms = micros >= 0 || micros % 1000 == 0 ? micros / 1000 : micros / 1000 - 1;
        const qint64 rest = micros - ms * 1000;
        QString text = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC)
                           .toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
        // Qt's format stops at milliseconds, so the remaining microseconds are added as three
        // padded digits, or left out when zero.
        if (rest)
            text += QStringLiteral("%1").arg(rest, 3, 10, QLatin1Char('0'));
        return text + u'Z';
    };
    // Just around the millisecond before 1970, where rounding towards zero and rounding down
    // differ.
    QList<qint64> instants { -1, -999, -1000, -1001 };
    // 2000 is a leap year because 400 divides it; 2100 is not, so 28 February there is followed by
    // 1 March. Ten days, three times and five offsets give 150 instants, besides the four above.
    for (const char *day : { "1970-01-01", "1969-12-31", "2000-02-29", "2100-02-28", "2100-03-01",
                             "2024-12-31", "2026-12-17", "1900-01-01", "9999-12-31", "0001-01-01" }) {
        for (const char *time : { "00:00:00", "12:34:56", "23:59:59" }) {
            const qint64 ms = QDateTime(QDate::fromString(QLatin1String(day), Qt::ISODate),
                                        QTime::fromString(QLatin1String(time), Qt::ISODate), Qt::UTC)
                                  .toMSecsSinceEpoch();
            for (const qint64 offset : { 0, 1, 999, 1000, 999999 })
                instants << ms * 1000 + offset;
        }
    }
    for (const qint64 micros : instants) {
        SCOPED_TRACE(micros);
        EXPECT_EQ(DiagnosticsLog::isoTime(micros).toStdString(), reference(micros).toStdString());
    }
}

// `append` only queues: the lines reach the file once the event loop runs.
TEST(DiagnosticsLog, WritesLaterOnTheEventLoopInCallOrder)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("chat_1_2.log"));
    DiagnosticsLog log(path, 2);
    for (int i = 0; i < 50; ++i)
        log.append(QStringLiteral("e"), { { QStringLiteral("i"), i } });
    // Nothing touches the disk inside the call.
    EXPECT_FALSE(QFileInfo::exists(path));
    // `qWaitFor` runs the event loop while it waits, which is what lets the queued lines be
    // written.
    ASSERT_TRUE(QTest::qWaitFor([&] { return linesOf(path).size() == 50; }, 5000));
    const auto lines = linesOf(path);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(QJsonDocument::fromJson(lines.at(i)).object().value(QStringLiteral("i")).toInt(), i);
}

TEST(DiagnosticsLog, MovesAFileOverFourMebibytesAsideBeforeTheNextLine)
{
    // Either each line written on its own or both in one pass of the queue: same files afterwards.
    for (const bool oneBatch : { false, true }) {
        SCOPED_TRACE(oneBatch ? "one batch" : "separate writes");
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("chat_1_2.log"));
        const QString previous = DiagnosticsLog::previousPath(path);
        writeFile(previous, "old previous\n");
        // Starts at exactly the limit. Only a file above it is moved, so "first" still goes here
        // and takes it over, and "second" then finds it too large.
        writeFile(path, QByteArray(DiagnosticsLog::kRotateBytes, 'x'));

        DiagnosticsLog log(path, 2);
        // In the one-batch round both lines wait in the queue until a single flush, so the size
        // has to be checked before each line and not once per flush.
        log.append(QStringLiteral("first"), {});
        if (!oneBatch) {
            log.flush();
            // Exactly at the limit: the line still goes to this file.
            EXPECT_GT(QFileInfo(path).size(), DiagnosticsLog::kRotateBytes);
            EXPECT_EQ(readAll(previous), QByteArray("old previous\n"));
        }
        log.append(QStringLiteral("second"), {});
        log.flush();

        // The moved file: the old content and the line that crossed the limit.
        const QByteArray moved = readAll(previous);
        EXPECT_EQ(moved.left(DiagnosticsLog::kRotateBytes), QByteArray(DiagnosticsLog::kRotateBytes, 'x'));
        const QByteArray crossing = moved.mid(DiagnosticsLog::kRotateBytes);
        EXPECT_EQ(crossing.count('\n'), 1);
        EXPECT_TRUE(crossing.contains("\"event\":\"first\""));
        const auto current = linesOf(path);
        ASSERT_EQ(current.size(), 1);
        EXPECT_TRUE(current.first().contains("\"event\":\"second\""));
    }
}

TEST(DiagnosticsLog, KeepsTheNineteenNewestOlderLogs)
{
    QTemporaryDir dir;
    const QDateTime base = QDateTime::currentDateTimeUtc().addDays(-1);
    QStringList byAge; // oldest first
    // Since 7 and 25 share no factor, (i * 7) % 25 takes each value from 0 to 24 once, in mixed
    // order: 0, 7, 14, 21, 3 and so on. Names therefore don't follow age, and pruning by name
    // would delete the wrong files.
    for (int i = 0; i < 25; ++i) {
        const QString path = dir.filePath(QStringLiteral("chat_%1_9.log").arg(1000 + (i * 7) % 25));
        writeFile(path, "x\n");
        // These keep the time of writing, newer than that of their main files, so pruning must not
        // judge them by their own age.
        writeFile(DiagnosticsLog::previousPath(path), "p\n");
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // The files are one minute apart and all in the past, so coarse file times can't make two
        // look equally old.
        ASSERT_TRUE(f.setFileTime(base.addSecs(i * 60), QFileDevice::FileModificationTime));
        byAge << path;
    }
    // Not a log by name, so pruning must leave it alone.
    writeFile(dir.filePath(QStringLiteral("notes.txt")), "keep\n");

    DiagnosticsLog::pruneOlderLogs(dir.path());

    for (int i = 0; i < 25; ++i) {
        SCOPED_TRACE(byAge.at(i).toStdString());
        // 25 logs less the 19 kept leaves the 6 oldest, i = 0 to 5, to delete. Each moved file
        // shares the fate of its log.
        const bool kept = i >= 6;
        EXPECT_EQ(QFileInfo::exists(byAge.at(i)), kept);
        EXPECT_EQ(QFileInfo::exists(DiagnosticsLog::previousPath(byAge.at(i))), kept);
    }
    EXPECT_TRUE(QFileInfo::exists(dir.filePath(QStringLiteral("notes.txt"))));
}

TEST(DiagnosticsLog, AMissingFolderLosesOnlyTheLinesWrittenMeanwhile)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("logs"));
    const QString path = folder + QStringLiteral("/chat_1_2.log");
    DiagnosticsLog log(path, 2);
    log.append(QStringLiteral("lost"), {});
    // The failed write also empties the queue: "lost" is not tried again, as the single line at
    // the end shows.
    EXPECT_NO_THROW(log.flush());
    // The log does not create its folder; that is left to whoever sets it up.
    EXPECT_FALSE(QFileInfo::exists(folder));

    ASSERT_TRUE(QDir().mkpath(folder));
    // The same log object works again as soon as the folder exists, with no reopening by the
    // caller.
    log.append(QStringLiteral("kept"), {});
    log.flush();
    const auto lines = linesOf(path);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("\"event\":\"kept\""));
}

// Other threads use `writeNow` while the thread that made the log uses `append` and `flush`, all
// on one file.
TEST(DiagnosticsLog, WritesFromOtherThreadsAndTheOwnThreadNeverLoseOrMixLines)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("threads.log"));
    constexpr int kThreads = 4;
    constexpr int kEach = 300;
    {
        DiagnosticsLog log(path, 42);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kEach; ++i)
                    log.writeNow(QStringLiteral("other"),
                                 { { QStringLiteral("t"), t }, { QStringLiteral("i"), i } });
            });
        }
        for (int i = 0; i < kEach; ++i) {
            log.append(QStringLiteral("own"), { { QStringLiteral("i"), i } });
            if (i % 3 == 0)
                log.flush();
        }
        // The threads hold a reference to `log`, so they must end before it is destroyed.
        for (auto &thread : threads)
            thread.join();
    }
    const auto lines = linesOf(path);
    // 4 * 300 lines from the threads and 300 of its own: 1500.
    ASSERT_EQ(lines.size(), kThreads * kEach + kEach);
    int own = 0;
    for (const QByteArray &line : lines) {
        // Two lines mixed together would not parse and would give an empty object.
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        ASSERT_FALSE(object.isEmpty()) << line.constData();
        own += object.value(QStringLiteral("event")).toString() == QStringLiteral("own");
    }
    EXPECT_EQ(own, kEach);
}

// The process-wide log: one per process, so one test walks through its life.
TEST(ChatDiagnostics, StartsOnceInTheDataFolderAndSurvivesABlockedFolder)
{
    const QString folder = ChatDiagnostics::logFolder();
    ASSERT_EQ(folder, dataHome->path() + QStringLiteral("/Orvane/logs"));

    // Before start: nothing is written and nothing fails.
    EXPECT_NO_THROW(ChatDiagnostics::record(QStringLiteral("early")));

    // A file where the folder should be: no log, no error.
    writeFile(dataHome->filePath(QStringLiteral("Orvane")), "not a folder");
    EXPECT_NO_THROW(ChatDiagnostics::start(QStringLiteral("main")));
    EXPECT_TRUE(ChatDiagnostics::currentLogFile().isEmpty());
    EXPECT_NO_THROW(ChatDiagnostics::record(QStringLiteral("lost")));
    ChatDiagnostics::flush();
    // The failed start must not count as the one start: once the file is gone, the next call has
    // to succeed.
    ASSERT_TRUE(QFile::remove(dataHome->filePath(QStringLiteral("Orvane"))));

    // 25 older logs: the 6 oldest go at start.
    ASSERT_TRUE(QDir().mkpath(folder));
    const QDateTime base = QDateTime::currentDateTimeUtc().addDays(-2);
    for (int i = 0; i < 25; ++i) {
        const QString path = folder + QStringLiteral("/chat_%1_1.log").arg(i);
        writeFile(path, "x\n");
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // One second apart, so chat_0 is the oldest and the six with the lowest numbers have to
        // go.
        ASSERT_TRUE(f.setFileTime(base.addSecs(i), QFileDevice::FileModificationTime));
    }

    ChatDiagnostics::start(QStringLiteral("settings"));
    // The role checked below is still "settings", and there is only one process_start line.
    ChatDiagnostics::start(QStringLiteral("chat_window")); // does nothing
    const QString file = ChatDiagnostics::currentLogFile();
    ASSERT_FALSE(file.isEmpty());
    EXPECT_TRUE(QFileInfo(file).fileName().startsWith(QStringLiteral("chat_")));
    EXPECT_TRUE(QFileInfo(file).fileName().endsWith(
        QStringLiteral("_%1.log").arg(QCoreApplication::applicationPid())));
    // The 19 that stay are older logs; the file of this process is not counted among them.
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(QFileInfo::exists(folder + QStringLiteral("/chat_%1_1.log").arg(i)), i >= 6) << i;

    ChatDiagnostics::record(
        QStringLiteral("message_save_started"),
        { { QStringLiteral("room"), QStringLiteral("r") }, { QStringLiteral("id"), QStringLiteral("m") } });
    ChatDiagnostics::flush();
    const auto lines = linesOf(file);
    // `start` wrote the first line itself and `record` the second. What was recorded before or
    // during the blocked start is not kept for later.
    ASSERT_EQ(lines.size(), 2);
    const QJsonObject first = QJsonDocument::fromJson(lines.at(0)).object();
    EXPECT_EQ(first.value(QStringLiteral("event")).toString(), QStringLiteral("process_start"));
    EXPECT_EQ(first.value(QStringLiteral("role")).toString(), QStringLiteral("settings"));
    EXPECT_EQ(first.value(QStringLiteral("pid")).toInteger(), QCoreApplication::applicationPid());
    EXPECT_TRUE(lines.at(1).contains(R"("event":"message_save_started","room":"r","id":"m")"));

    // The folder goes away under a running process: lines are lost quietly.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    EXPECT_NO_THROW(ChatDiagnostics::record(QStringLiteral("gone")));
    EXPECT_NO_THROW(ChatDiagnostics::flush());
    // Neither `record` nor `flush` brings the folder or the file back.
    EXPECT_FALSE(QFileInfo::exists(file));
}

TEST(ChatDiagnostics, RecordsViewErrorsAndPassesThemOn)
{
    ASSERT_FALSE(ChatDiagnostics::currentLogFile().isEmpty()) << "runs after the start test";
    // The start test deleted this folder, and the log does not make it again by itself.
    ASSERT_TRUE(QDir().mkpath(ChatDiagnostics::logFolder()));
    QList<QString> seen;
    // The handler collects the type and hands the error on to `recordViewError`, which writes the
    // line checked at the end.
    ChatDiagnostics::setViewErrorHandler([&](const ViewError &e) {
        seen << e.type;
        ChatDiagnostics::recordViewError(e);
    });
    qWarning("QPainter::begin: Paint device returned engine == 0, type: 1");
    // Has no class prefix such as "QPainter::", so it must not reach the handler; `seen` holds one
    // entry.
    qWarning("an ordinary debug line");
    // The handler refers to the local `seen`, so it is taken out before the test returns.
    ChatDiagnostics::setViewErrorHandler({});
    ChatDiagnostics::flush();
    EXPECT_EQ(seen, QList<QString> { QStringLiteral("QPainter") });
    const auto lines = linesOf(ChatDiagnostics::currentLogFile());
    ASSERT_FALSE(lines.isEmpty());
    const QJsonObject last = QJsonDocument::fromJson(lines.last()).object();
    EXPECT_EQ(last.value(QStringLiteral("event")).toString(), QStringLiteral("vantle_error"));
    EXPECT_EQ(last.value(QStringLiteral("type")).toString(), QStringLiteral("QPainter"));
}

TEST(ChatDiagnostics, RecordsAnUncaughtErrorBeforeTheProcessEnds)
{
    const QString file = ChatDiagnostics::currentLogFile();
    ASSERT_FALSE(file.isEmpty()) << "runs after the start test";
    ASSERT_TRUE(QDir().mkpath(ChatDiagnostics::logFolder()));
    // Escaping a worker thread: nothing catches it and the process ends at once.
    EXPECT_DEATH(std::thread([] { throw std::logic_error("escaped"); }).join(), "");
    // EXPECT_DEATH runs its statement in a child process. The child writes its last line to the
    // same file, and this process, which lives on, reads it here.
    const auto lines = linesOf(file);
    ASSERT_FALSE(lines.isEmpty());
    const QJsonObject last = QJsonDocument::fromJson(lines.last()).object();
    EXPECT_EQ(last.value(QStringLiteral("event")).toString(), QStringLiteral("async_error"));
    EXPECT_EQ(last.value(QStringLiteral("type")).toString(), QStringLiteral("std::logic_error"));
    EXPECT_FALSE(last.value(QStringLiteral("stack")).toString().isEmpty());
}

// Detached coroutines: what escapes them is recorded, and the completion runs only for a living context.
namespace {

// The sleep makes the coroutine suspend, so `spawn` returns and the caller reaches `loop.exec()`
// first. A `quit` before `exec` would have no effect and the loop would never end.
QCoro::Task<int> answerLater(QEventLoop *loop, bool fail)
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    loop->quit(); // the caller's loop ends after this frame and its waiter are done
    if (fail)
        throw std::runtime_error("detached boom");
    co_return 42;
}

// The same steps for a task without a value, with another exception type so that the two log lines
// can be told apart.
QCoro::Task<> failLater(QEventLoop *loop)
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    loop->quit();
    throw std::out_of_range("void boom");
}

} // namespace

TEST(Spawn, AnExceptionOfADetachedTaskLeavesAnAsyncErrorLine)
{
    const QString file = ChatDiagnostics::currentLogFile();
    ASSERT_FALSE(file.isEmpty()) << "runs after the start test";
    ASSERT_TRUE(QDir().mkpath(ChatDiagnostics::logFolder()));

    // `voidTask` picks the coroutine, and with it the form of the completion: one that takes the
    // value or one that takes nothing.
    struct Case {
        const char *name;
        bool fail;
        bool voidTask;
        QString type;
        QString message;
    } cases[] = {
        { "a task with a value throws", true, false, QStringLiteral("std::runtime_error"),
          QStringLiteral("detached boom") },
        { "a void task throws", true, true, QStringLiteral("std::out_of_range"),
          QStringLiteral("void boom") },
        { "a task that succeeds", false, false, {}, {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier tests wrote to this file too, so the case counts the lines it adds and does not
        // expect a total.
        const qsizetype before = linesOf(file).size();
        QObject context;
        QEventLoop loop;
        // -1 means the completion never ran; a finished void task would set 0 and a finished task
        // with a value 42.
        int doneWith = -1;
        if (c.voidTask)
            spawn(&context, failLater(&loop), [&] { doneWith = 0; });
        else
            spawn(&context, answerLater(&loop, c.fail), [&](int value) { doneWith = value; });
        loop.exec();
        ChatDiagnostics::flush();
        const auto lines = linesOf(file);
        if (!c.fail) {
            EXPECT_EQ(doneWith, 42);
            // Success leaves no trace in the log.
            EXPECT_EQ(lines.size(), before);
            continue;
        }
        EXPECT_EQ(doneWith, -1) << "no completion after a failure";
        ASSERT_EQ(lines.size(), before + 1);
        const QJsonObject last = QJsonDocument::fromJson(lines.last()).object();
        EXPECT_EQ(last.value(QStringLiteral("event")).toString(), QStringLiteral("async_error"));
        EXPECT_EQ(last.value(QStringLiteral("type")).toString(), c.type);
        // For an exception caught from a detached task, the "stack" field holds its `what()` text.
        EXPECT_EQ(last.value(QStringLiteral("stack")).toString(), c.message);
    }
}

// `spawn` ties only the completion to the context. The task itself runs on after the context is
// gone.
TEST(Spawn, TheCompletionDoesNotRunWhenItsContextIsGone)
{
    QEventLoop loop;
    bool done = false;
    auto context = std::make_unique<QObject>();
    spawn(context.get(), answerLater(&loop, false), [&](int) { done = true; });
    // The task is suspended in its sleep at this point, so the context goes before any result
    // exists.
    context.reset();
    // Returns because the coroutine still wakes up and quits the loop, which shows that it was not
    // cancelled.
    loop.exec();
    EXPECT_FALSE(done);
}

TEST(ChatDiagnostics, NamesTheTypeOfAnEscapedError)
{
    const auto error = std::make_exception_ptr(std::runtime_error("boom"));
    EXPECT_EQ(ChatDiagnostics::typeNameOf(error), QStringLiteral("std::runtime_error"));
    // Anything can be thrown, so the name must also work for a type that does not derive from
    // std::exception.
    EXPECT_EQ(ChatDiagnostics::typeNameOf(std::make_exception_ptr(42)), QStringLiteral("int"));
}

int main(int argc, char **argv)
{
    // Lives until `main` returns, so it outlasts all tests, and is then deleted with the logs in
    // it.
    QTemporaryDir data;
    // Set before the application object and any test, so that Qt's data location, and with it the
    // log folder, lies in the temporary folder and not in the user's own.
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    dataHome = &data;
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
