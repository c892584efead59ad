/*
 * Follows an arriving note from its cloud document to the window that shows it. A table first
 * compares field values with the JSON they become. The listener then runs against a Firestore
 * server: a second client writes notes, the listener picks by time, content and switches which
 * ones to pass on, and a recording launcher keeps their JSON instead of opening a window. Last,
 * the process launcher starts a shell script that writes down what reached it. Several checks that
 * no further window opened come after a barrier, as such an absence raises no event to wait for.
 */
#include "tests/app/alerts/alerts_fixture.h"
#include "tests/cloud/firestore/firestore_fixture.h"

#include "app/core/note_hand_over.h"
#include "app/core/notification_settings_service.h"
#include "app/core/preferences.h"
#include "app/core/spawn.h"
#include "app/data/note_json.h"
#include "app/data/paths.h"
#include "app/services/alerts/note_arrival.h"
#include "channel/method_channel.h"
#include "channel/native_methods.h"
#include "channel/private_folder.h"

#include <QDir>
#include <QFileSystemWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cmath>
#include <limits>

#include <unistd.h>

namespace quillmere::testing {

namespace {

// The pop-up's note JSON.
QByteArray noteJson(const QString &docId, const QString &docPath, const cloud::Map &fields,
                    const QString &myUid)
{
    return app::data::noteJson(docId, docPath, fields, app::data::NoteJsonProducer::Popup, myUid);
}
using cloud::Value;

// Keeps the parsed notes in the order of their launches and can be told to fail. Duplicates are
// not dropped, so a note opened twice shows up twice in ids().
class RecordingLauncher final : public app::alerts::NoteDetailLauncher {
public:
    void launch(const QByteArray &json) override
    {
        // Thrown before anything is recorded: a failed launch leaves notes as it was and does not
        // reach changed(), so a test cannot wait for it through a condition on notes.
        if (fails)
            throw std::runtime_error("no window");
        notes << QJsonDocument::fromJson(json).object();
        // The note is in the list before this call, so a condition checked because of it already
        // counts the new note.
        changed();
    }
    QStringList ids() const
    {
        QStringList out;
        for (const QJsonObject &n : notes)
            out << n.value(u"docId").toString();
        return out;
    }
    QList<QJsonObject> notes;
    bool fails = false;
};

struct JsonCase {
    const char *label;
    cloud::Map fields;
    // Handed to the encoder as the reader's uid. An empty one means nobody is signed in, and myUid
    // is then still written, as an empty text.
    QString myUid;
    // Expected keys and values of the JSON (a subset); empty when encoding must fail.
    QJsonObject expected;
};

class NoteJson : public ::testing::TestWithParam<JsonCase> { };

TEST_P(NoteJson, TheNoteGoesOverWithItsTimesInMillisecondsAndTheAddedKeys)
{
    const JsonCase &c = GetParam();
    // The empty expectation is the mark for failure, so a row that should succeed has to name at
    // least one key, or it would be tested for the exception instead.
    if (c.expected.isEmpty()) {
        EXPECT_THROW(noteJson(QStringLiteral("n1"), QStringLiteral("users/u/notes/n1"), c.fields, c.myUid),
                     std::invalid_argument);
        return;
    }
    const QJsonObject json
        = QJsonDocument::fromJson(
              noteJson(QStringLiteral("n1"), QStringLiteral("users/u/notes/n1"), c.fields, c.myUid))
              .object();
    // Keys the row does not name are not compared. A missing key reads as Undefined, which differs
    // from Null, so the row that expects "gone" to be null also proves that the key was written.
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it)
        EXPECT_EQ(json.value(it.key()), it.value()) << it.key().toStdString();
    EXPECT_EQ(json.value(u"docId").toString(), QStringLiteral("n1"));
    EXPECT_EQ(json.value(u"_refPath").toString(), QStringLiteral("users/u/notes/n1"));
}

const cloud::Timestamp kTime { 1700000000, 123456789 }; // …000123 ms and a remainder below the millisecond

// Times are cut, not rounded: kTime gives 1700000000 * 1000 + 123 = 1700000000123, and 5 s with
// 999999 ns stays 5000 although it is almost 5001. The same holds inside arrays and maps. replyUid
// is taken from fromUid when that is text and is empty otherwise. The last two rows expect no keys
// and so must throw; the infinity sits in an array, so the refusal has to reach nested values.
INSTANTIATE_TEST_SUITE_P(
    Table, NoteJson,
    ::testing::Values(
        JsonCase { "top level times",
                   { { "content", Value::string("안녕") },
                     { "createdAt", Value::timestamp(kTime) },
                     { "readAt", Value::timestamp({ 5, 999999 }) },
                     { "fromUid", Value::string("sender") } },
                   "me",
                   { { "content", "안녕" },
                     { "createdAt", 1700000000123LL },
                     { "readAt", 5000 },
                     { "myUid", "me" },
                     { "replyUid", "sender" } } },
        JsonCase {
            "nested times",
            { { "files",
                Value::array({ Value::map({ { "uploadedAt", Value::timestamp(kTime) },
                                            { "name", Value::string("a.txt") } }) }) },
              { "meta", Value::map({ { "at", Value::timestamp({ 1, 0 }) } }) } },
            "me",
            { { "files",
                QJsonArray { QJsonObject { { "uploadedAt", 1700000000123LL }, { "name", "a.txt" } } } },
              { "meta", QJsonObject { { "at", 1000 } } } } },
        JsonCase { "no sender and nobody signed in",
                   { { "content", Value::string("x") } },
                   "",
                   { { "myUid", "" }, { "replyUid", "" } } },
        JsonCase {
            "a sender that is not text", { { "fromUid", Value::integer(7) } }, "me", { { "replyUid", "" } } },
        JsonCase {
            "other values as they are",
            { { "isRead", Value::boolean(false) },
              { "expireAt", Value::integer(42) },
              { "ratio", Value::real(0.5) },
              { "gone", Value::null() } },
            "me",
            { { "isRead", false }, { "expireAt", 42 }, { "ratio", 0.5 }, { "gone", QJsonValue::Null } } },
        JsonCase { "bytes cannot go over", { { "blob", Value::bytes("\x01\x02") } }, "me", {} },
        JsonCase { "a number that is not finite cannot go over",
                   { { "x", Value::array({ Value::real(std::numeric_limits<double>::infinity()) }) } },
                   "me",
                   {} }),
    [](const auto &info) { return caseName(info.param.label); });

// The listener against a real server (its rules off: notes are written here as the note function would).
class NoteArrival : public FirestoreTest {
protected:
    // Two clients of the same user: the listener works on db while the notes are written through
    // writer, so they come to it by way of the server and not as its own client's local writes.
    // The signal is connected before any start, so the first snapshot is counted too.
    void SetUp() override
    {
        FirestoreTest::SetUp();
        db = client(QStringLiteral("alice"));
        writer = client(QStringLiteral("alice"));
        listener = std::make_unique<app::alerts::NoteArrivalListener>(*db, launcher, clock,
                                                                      [] { return QStringLiteral("alice"); });
        QObject::connect(listener.get(), &app::alerts::NoteArrivalListener::listening, [this] {
            ++snapshots;
            changed();
        });
    }
    // Waits for the write to be done, so notes written one after the other get their server times
    // in that order.
    void note(const QString &id, const cloud::MapFieldValue &fields)
    {
        await(writer->doc(app::data::paths::note(QStringLiteral("alice"), id)).set(fields));
    }
    // The server fills in createdAt, which keeps the note's time comparable with a lastLoginAt
    // that the server filled in as well.
    static cloud::MapFieldValue withContent(const QString &content)
    {
        return { { QStringLiteral("content"), content },
                 { QStringLiteral("fromUid"), QStringLiteral("bob") },
                 { QStringLiteral("createdAt"), cloud::FieldValue::serverTimestamp() } };
    }
    void start()
    {
        // Read before the start, because the signal may already come while start() is being
        // awaited. Waiting for one more than this count also works on a second start, when the
        // counter is no longer zero.
        const int before = snapshots;
        await(listener->start(QStringLiteral("alice")));
        ASSERT_TRUE(waitFor([&] { return snapshots > before; }));
    }

    std::unique_ptr<Firestore> db;
    std::unique_ptr<Firestore> writer;
    RecordingLauncher launcher;
    FakeClock clock;
    // Declared after the client, launcher and clock it was built with, so that it is destroyed
    // before them.
    std::unique_ptr<app::alerts::NoteArrivalListener> listener;
    int snapshots = 0;
};

TEST_F(NoteArrival, NotesFromBeforeTheSignInOpenNothingEachNewNoteWithContentOpensOneWindow)
{
    note(QStringLiteral("old"), withContent(QStringLiteral("before")));
    // Written after the old note, so the sign-in time is the later of the two and the old note
    // falls before the start.
    await(writer->doc(QStringLiteral("users/alice"))
              .set({ { QStringLiteral("lastLoginAt"), cloud::FieldValue::serverTimestamp() } }));
    start();
    EXPECT_TRUE(launcher.notes.isEmpty());
    ASSERT_TRUE(listener->listenStart().has_value());

    // Three at once, one empty and one without content.
    cloud::WriteBatch batch = writer->batch();
    for (const char *id : { "n1", "n2", "n3" })
        batch.set(writer->doc(app::data::paths::note(QStringLiteral("alice"), QString::fromLatin1(id))),
                  withContent(QStringLiteral("쪽지 ") + QString::fromLatin1(id)));
    batch.set(writer->doc(app::data::paths::note(QStringLiteral("alice"), QStringLiteral("empty"))),
              withContent(QString()));
    batch.set(writer->doc(app::data::paths::note(QStringLiteral("alice"), QStringLiteral("bare"))),
              { { QStringLiteral("createdAt"), cloud::FieldValue::serverTimestamp() } });
    // One commit gives the five notes the same server time and brings them in together. The
    // expected list therefore also shows that notes with equal times do not hide one another.
    await(batch.commit());
    ASSERT_TRUE(waitFor([&] { return launcher.notes.size() >= 3; }));
    // The wait above ends with the third window. The barrier gives an unwanted window for "empty"
    // or "bare" the chance to show before the exact list is compared.
    barrier(*db, *writer);
    EXPECT_EQ(launcher.ids(), (QStringList { "n1", "n2", "n3" }));
    const QJsonObject first = launcher.notes.first();
    EXPECT_EQ(first.value(u"_refPath").toString(), QStringLiteral("users/alice/notes/n1"));
    EXPECT_EQ(first.value(u"myUid").toString(), QStringLiteral("alice"));
    EXPECT_EQ(first.value(u"replyUid").toString(), QStringLiteral("bob"));
    // The server chose the time, so just its kind is checked: a number, as the encoder writes
    // times, and not an object or a text.
    EXPECT_TRUE(first.value(u"createdAt").isDouble());

    // Started again for the same user: nothing seen is opened again, the next note is.
    start();
    note(QStringLiteral("n4"), withContent(QStringLiteral("다음")));
    ASSERT_TRUE(waitFor([&] { return launcher.notes.size() >= 4; }));
    barrier(*db, *writer);
    EXPECT_EQ(launcher.ids(), (QStringList { "n1", "n2", "n3", "n4" }));

    // Stopped (the sign-out): nothing more.
    listener->stop();
    note(QStringLiteral("n5"), withContent(QStringLiteral("늦음")));
    barrier(*db, *writer);
    settle();
    EXPECT_EQ(launcher.notes.size(), 4);
}

// The two switches of the notification settings, as the program wires them: the stored "popupEnabled"
// read at each arrival, and one "playPopupSound" to the host per pop-up started.
TEST_F(NoteArrival, PopupsSwitchedOffOpenNothingAndEachPopupAsksForItsSound)
{
    QTemporaryDir dir;
    const app::Preferences preferences(dir.filePath(QStringLiteral("preferences.ini")));
    // Both ends of the same named channel live in this process, so a call made on appSide arrives
    // at the handler set on hostSide.
    channel::MethodChannel appSide(QStringLiteral("quillmere/native"), channel::Side::Application);
    channel::MethodChannel hostSide(QStringLiteral("quillmere/native"), channel::Side::Host);
    QStringList hostCalls;
    hostSide.setMethodCallHandler([&](channel::MethodCall call) -> QCoro::Task<channel::MethodResult> {
        hostCalls << call.method;
        changed();
        co_return channel::MethodResult::success();
    });
    app::alerts::StoredNotePopupSwitches switches(preferences, [&] { return &appSide; });
    listener->setSwitches(&switches);
    QStringList held;
    QObject::connect(listener.get(), &app::alerts::NoteArrivalListener::held, [&](const QString &id) {
        held << id;
        changed();
    });
    start();

    // Off: the note waits in the notes tab, no window and no sound.
    ASSERT_TRUE(preferences.setBool(app::NotificationSettingsService::kEnabledKey, false));
    note(QStringLiteral("quiet"), withContent(QStringLiteral("조용히")));
    // The held signal is the proof that the note has been dealt with. Without this wait the two
    // checks below would pass simply because the note had not arrived yet.
    ASSERT_TRUE(waitFor([&] { return held.size() == 1; }));
    EXPECT_TRUE(launcher.notes.isEmpty());
    EXPECT_TRUE(hostCalls.isEmpty());

    // On again (read at the arrival, no restart): one pop-up and one sound request.
    ASSERT_TRUE(preferences.setBool(app::NotificationSettingsService::kEnabledKey, true));
    note(QStringLiteral("loud"), withContent(QStringLiteral("알림")));
    // Waits for both results, because the window is recorded by the launcher and the sound request
    // by the channel's handler, and one may come before the other.
    ASSERT_TRUE(waitFor([&] { return launcher.notes.size() == 1 && hostCalls.size() == 1; }));
    barrier(*db, *writer);
    // "quiet" is missing here although popups are on again: a held note is not opened later.
    EXPECT_EQ(launcher.ids(), QStringList { "loud" });
    EXPECT_EQ(hostCalls, QStringList { channel::native::kPlayPopupSound });
    EXPECT_EQ(held, QStringList { "quiet" });
    // The listener belongs to the fixture and outlives this function, while switches is a local,
    // so the pointer is taken back before it goes out of scope.
    listener->setSwitches(nullptr);
}

TEST_F(NoteArrival, TheStartIsTheServersSignInTimeNotThisMachinesClock)
{
    // The record says the user signed in an hour ago (by the server's time); a note from two hours ago is
    // older, a note from half an hour ago arrived after the sign-in and still opens.
    const cloud::Timestamp now = cloud::Timestamp::now();
    // Whole seconds, the nanoseconds being dropped: ago(60) is now.seconds - 3600. This lets the
    // check at the end compare seconds exactly.
    const auto ago = [&](qint64 minutes) { return cloud::Timestamp { now.seconds - minutes * 60, 0 }; };
    await(writer->doc(QStringLiteral("users/alice")).set({ { QStringLiteral("lastLoginAt"), ago(60) } }));
    note(QStringLiteral("older"),
         { { QStringLiteral("content"), QStringLiteral("x") }, { QStringLiteral("createdAt"), ago(120) } });
    note(QStringLiteral("after"),
         { { QStringLiteral("content"), QStringLiteral("y") }, { QStringLiteral("createdAt"), ago(30) } });
    start();
    ASSERT_TRUE(waitFor([&] { return !launcher.notes.isEmpty(); }));
    barrier(*db, *writer);
    EXPECT_EQ(launcher.ids(), QStringList { QStringLiteral("after") });
    // The start was at minus 3600 s from the sign-in record and now stands at minus 1800 s, the
    // time of "after".
    EXPECT_EQ(listener->listenStart()->seconds, ago(30).seconds); // moved on to the newest note seen
}

TEST_F(NoteArrival, TwoStartsInARowReplayNothingAndListenOnce)
{
    note(QStringLiteral("old"), withContent(QStringLiteral("before")));
    await(writer->doc(QStringLiteral("users/alice"))
              .set({ { QStringLiteral("lastLoginAt"), cloud::FieldValue::serverTimestamp() } }));
    // The gate builds twice before the first start has read the server's time.
    app::spawn(qApp, listener->start(QStringLiteral("alice")));
    start();
    barrier(*db, *writer);
    settle();
    EXPECT_TRUE(launcher.notes.isEmpty());
    note(QStringLiteral("n1"), withContent(QStringLiteral("new")));
    ASSERT_TRUE(waitFor([&] { return !launcher.notes.isEmpty(); }));
    barrier(*db, *writer);
    settle();
    // Exactly one entry: had both starts led to a launch for this note, its id would be listed
    // twice.
    EXPECT_EQ(launcher.ids(), QStringList { QStringLiteral("n1") });
}

TEST_F(NoteArrival, WithoutASignInTimeTheNewestNoteIsTheStartAndAFailedLaunchDoesNotStopTheNext)
{
    note(QStringLiteral("old1"), withContent(QStringLiteral("a")));
    note(QStringLiteral("old2"), withContent(QStringLiteral("b")));
    // No users/alice record was written in this test, so there is no sign-in time, and the start
    // has to come from old2, the later of the two notes.
    start();
    EXPECT_TRUE(launcher.notes.isEmpty());
    launcher.fails = true;
    note(QStringLiteral("n1"), withContent(QStringLiteral("c")));
    // A failed launch leaves no trace to wait for. The launcher must keep failing until n1 has
    // been tried; if fails were reset too early, n1 would open and spoil the list below.
    barrier(*db, *writer);
    settle();
    launcher.fails = false;
    note(QStringLiteral("n2"), withContent(QStringLiteral("d")));
    ASSERT_TRUE(waitFor([&] { return !launcher.notes.isEmpty(); }));
    // n1 is absent as well, so a launch that failed is not tried again when the next note arrives.
    EXPECT_EQ(launcher.ids(), QStringList { QStringLiteral("n2") });
}

// The note-detail window as started for real, by a stand-in program that writes down its command line and
// the hand-over file as it found it.
class NoteDetailStart : public ::testing::Test {
protected:
    // Writes the shell script that plays the window. It puts one argument on a line in "args",
    // strips the leading @ from the fourth to get the file's path, and records that file's octal
    // mode and owner in "mode". "started" is created last, so once it exists the other two files
    // are complete.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        QFile script(dir.filePath(QStringLiteral("window")));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\n"
                     "out=$(dirname \"$0\")\n"
                     "printf '%s\\n' \"$@\" > \"$out/args\"\n"
                     "stat -c '%a %u' \"${4#@}\" > \"$out/mode\"\n"
                     ": > \"$out/started\"\n");
        // Closing writes out the buffered text, so the shell finds the whole script when it is
        // run.
        script.close();
        ASSERT_TRUE(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        // Watched from here on, so the files the script creates in the folder lead to changed()
        // and a waiting test looks again.
        watcher.addPath(dir.path());
        QObject::connect(&watcher, &QFileSystemWatcher::directoryChanged, [] { changed(); });
    }
    // A file that cannot be opened reads as empty, which then fails the comparison in the test.
    QString text(const QString &name) const
    {
        QFile file(dir.filePath(name));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // The private folder is not this test's own and may hold other hand-over files, so callers
    // compare the list before and after instead of expecting it to be empty.
    static QStringList handOverFiles()
    {
        return QDir(privateFolderPath()).entryList({ QStringLiteral("note-*") }, QDir::Files);
    }

    QTemporaryDir dir;
    QFileSystemWatcher watcher;
};

TEST_F(NoteDetailStart, TheNoteGoesInAPrivateFileNeverOnTheCommandLine)
{
    const QByteArray json = R"({"docId":"n1","content":"비밀 쪽지 7f3a"})";
    // The launcher is a temporary and is gone at the end of this statement, so the started program
    // has to run on without it.
    app::alerts::ProcessNoteDetailLauncher(dir.filePath(QStringLiteral("window"))).launch(json);
    ASSERT_TRUE(waitFor([&] { return QFile::exists(dir.filePath(QStringLiteral("started"))); }));

    const QStringList args = text(QStringLiteral("args")).split(u'\n', Qt::SkipEmptyParts);
    // Stops the test here on any other count, because args[3] is read below.
    ASSERT_EQ(args.size(), 4);
    EXPECT_EQ(args.mid(0, 3),
              (QStringList { QStringLiteral("note_detail_window"), QStringLiteral("popup"),
                             QStringLiteral("center") }));
    ASSERT_TRUE(app::NoteHandOver::isHandOver(args[3]));
    // 7f3a is the marker inside the note's content; plain ASCII, it would be found in an argument
    // whatever encoding the Korean text went through.
    for (const QString &arg : args)
        EXPECT_FALSE(arg.contains(QStringLiteral("7f3a"))) << arg.toStdString();
    // For uid 1000 the expected text is "600 1000": read and write for the owner, nothing for the
    // group or others.
    EXPECT_EQ(text(QStringLiteral("mode")).trimmed(), QStringLiteral("600 %1").arg(::getuid()))
        << "readable by this user alone";

    // The window's own reading of it: the note as written, and the file gone afterwards.
    const QString path = args[3].mid(1);
    // Compared byte for byte with what was launched. Taking the note also removes its file, so it
    // can be read this way once.
    EXPECT_EQ(app::NoteHandOver::take(path), std::optional<QByteArray>(json));
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(NoteDetailStart, AWindowThatCannotStartLeavesNoNoteBehind)
{
    // Listed before the attempt, so that just a file left by this launch can make the two lists
    // differ.
    const QStringList before = handOverFiles();
    EXPECT_THROW(app::alerts::ProcessNoteDetailLauncher(dir.filePath(QStringLiteral("missing")))
                     .launch(R"({"docId":"n2","content":"x"})"),
                 std::runtime_error);
    // QDir returns names sorted, so equal sets give equal texts, and a failure prints the names
    // themselves.
    EXPECT_EQ(handOverFiles().join(u' ').toStdString(), before.join(u' ').toStdString());
}

} // namespace

} // namespace quillmere::testing
