// Chat attachments: names, the download registry, the downloader against the real cloud server's storage
// and against a server of the test's own, and what the file card's buttons do.

#include "app/features/chat/download_registry.h"
#include "app/features/chat/files/attachment_open.h"
#include "app/features/chat/files/chat_file_download.h"
#include "app/features/chat/files/chat_file_downloads.h"
#include "app/platform/desktop/desktop_shell.h"

#include "cloud/storage/storage.h"
#include "tests/app/files/test_http_server.h"
#include "tests/cloud/support/test_support.h"
#include "tests/server/auth/account_test_support.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::app;
using quillmere::testing::changed;
using quillmere::testing::RawHttpServer;
using quillmere::testing::waitFor;

namespace {

// The fixed time behind the exact names expected below: it becomes the prefix "20240305_141502_",
// which is 16 bytes long.
const QDateTime kNow(QDate(2024, 3, 5), QTime(14, 15, 2));

// The array starts uninitialized, which is fine because the loop writes every byte. Random content
// makes a cut, shifted or swapped file show up when the bytes are compared.
QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &b : bytes)
        b = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// A file that cannot be opened reads as empty, so comparing with non-empty bytes also fails when
// the file is missing.
QByteArray contentOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// ASSERT_TRUE needs a function returning void, and on failure it leaves this helper, not the
// calling test. The bytes are flushed when the QFile goes out of scope.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Hidden and system files are listed too, so a leftover part file cannot go unnoticed. Subfolders
// are left out, and the names come sorted.
QStringList filesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// Runs a download to its end.
ChatFileDownloadResult downloadNow(ChatFileDownloader &downloader, const QString &name, const QString &url,
                                   QList<QPair<qint64, qint64>> *reports = nullptr)
{
    // Stays empty until the coroutine ends, which keeps "not finished yet" apart from "finished
    // with an error".
    std::optional<ChatFileDownloadResult> result;
    auto run = [&]() -> QCoro::Task<> {
        ChatFileDownloader::Progress progress = [reports](qint64 received, qint64 total) {
            if (reports)
                reports->append({ received, total });
        };
        QUrl address(url);
        result = co_await downloader.download(name, std::move(address), std::move(progress));
        // Comes after the result is set, so the condition below already holds when it is looked at
        // again.
        changed();
    };
    // QCoro starts the coroutine at once, and it lives on although the returned task is dropped.
    // It uses this function's locals by reference, so the wait below must last until it has ended.
    run();
    EXPECT_TRUE(waitFor([&] { return result.has_value(); }, 30000));
    // After a timeout there is no result; the failed expectation is recorded and the caller gets a
    // default one instead of reading an empty optional.
    return result.value_or(ChatFileDownloadResult {});
}

// Starts a card's download; `done` counts up when it ended.
QCoro::Task<> downloadInBackground(ChatFileDownloads &files, QString name, QString id, QString url, int *done)
{
    // The strings are parameters by value, so the coroutine owns them after the caller's
    // temporaries are gone. `files` and `done` are not copied and must outlive the download.
    co_await files.downloadFile(name, id, url);
    ++*done;
    changed();
}

// A desktop that writes down what it was asked to open.
class RecordingShell : public DesktopShell {
public:
    bool openFile(const QString &path) override
    {
        opened << path;
        return true;
    }
    bool showInFolder(const QString &path) override
    {
        shown << path;
        return true;
    }
    // Kept per object here, unlike static lists, because the tests create the shell themselves and
    // hand it over by pointer.
    QStringList opened;
    QStringList shown;
};

} // namespace

TEST(DownloadFileName, CharactersAndLength)
{
    struct Case {
        const char *label;
        QString name;
        QString expected; // empty: checked by the length rules below
    };
    // U+AC00 takes three bytes in UTF-8, so 100 of them are 300 bytes. With the 16-byte time
    // prefix and ".pdf" the full name would be 320 bytes, over the limit of 255.
    const QString korean300 = QString(100, QChar(0xAC00)) + QStringLiteral(".pdf"); // 300 bytes + ".pdf"
    // Each forbidden character becomes one "_" of its own. Dots stay, so "../../.bashrc" turns
    // into the plain name ".._.._.bashrc", with no separator left to climb by. The
    // control-character literal is split because "\x01d" would be read as a single hex escape.
    const Case cases[] = {
        { "the example", QStringLiteral("report:final.pdf"),
          QStringLiteral("20240305_141502_report_final.pdf") },
        { "the nine characters", QStringLiteral("a<b>c:d\"e/f\\g|h?i*j.txt"),
          QStringLiteral("20240305_141502_a_b_c_d_e_f_g_h_i_j.txt") },
        { "control characters",
          QStringLiteral("a\tb\nc\x01"
                         "d\x7f.txt"),
          QStringLiteral("20240305_141502_a_b_c_d_.txt") },
        { "a path that climbs", QStringLiteral("../../.bashrc"),
          QStringLiteral("20240305_141502_.._.._.bashrc") },
        { "Korean kept", QStringLiteral("보고서 v2.hwp"), QStringLiteral("20240305_141502_보고서 v2.hwp") },
        { "300 bytes of Korean", korean300, {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString built = buildDownloadFileName(c.name, kNow);
        if (!c.expected.isEmpty()) {
            EXPECT_EQ(built, c.expected);
            continue;
        }
        EXPECT_LE(built.toUtf8().size(), 255);
        // Guards against cutting far too much. The best fit keeps 78 Korean characters: 16 + 234 +
        // 4 = 254 bytes, since one more would make 257.
        EXPECT_GT(built.toUtf8().size(), 240);
        EXPECT_TRUE(built.startsWith(QStringLiteral("20240305_141502_")));
        EXPECT_TRUE(built.endsWith(QStringLiteral(".pdf")));
        // Cut at a whole character: the UTF-8 text reads back unchanged.
        EXPECT_EQ(QString::fromUtf8(built.toUtf8()), built);
    }
    // A numbered name still fits, its extension last.
    const QString numbered
        = fitFileName(buildDownloadFileName(korean300, kNow), QStringLiteral(" (12)"), 250);
    // " (12)" and ".pdf" take 9 of the 250 bytes, leaving 241 for the rest. A name already cut to
    // fit 255 bytes therefore has to be shortened once more, and the number goes in front of the
    // extension.
    EXPECT_LE(numbered.toUtf8().size(), 250);
    EXPECT_TRUE(numbered.endsWith(QStringLiteral(" (12).pdf")));
}

TEST(DownloadRegistry, LoadsOnlyObjectsOfExistingFiles)
{
    QTemporaryDir dir;
    const QString kept = dir.filePath(QStringLiteral("kept.txt"));
    writeFile(kept, "x");
    struct Case {
        const char *label;
        std::optional<QByteArray> content; // none: no file
        QHash<QString, QString> expected;
        bool error;
    };
    // The path is pasted between quotes as it is, so it must hold no character that JSON would
    // need escaped.
    const QByteArray keptJson = QJsonValue(kept).toVariant().toString().toUtf8();
    // Only broken JSON reports an error; no file, blanks and a list simply count as an empty
    // registry. In the last case m1 and m2 are dropped for not being text and m3 because its file
    // does not exist, while m4 stays.
    const Case cases[] = {
        { "a missing file", std::nullopt, {}, false },
        { "blanks", QByteArray(" \n\t "), {}, false },
        { "a list", QByteArray("[\"m1\", \"m2\"]"), {}, false },
        { "bad JSON", QByteArray("{\"m1\": "), {}, true },
        { "a non-text value, a gone file and a kept one",
          "{\"m1\": 5, \"m2\": {\"p\": 1}, \"m3\": \"/nowhere/gone.txt\", \"m4\": \"" + keptJson + "\"}",
          { { QStringLiteral("m4"), kept } },
          false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString path = dir.filePath(QStringLiteral("download_registry.json"));
        // All cases share one path, so what the case before wrote is removed first. Without this,
        // "a missing file" would depend on its place in the table.
        QFile::remove(path);
        if (c.content)
            writeFile(path, *c.content);
        QString error;
        const auto loaded = loadDownloadRegistry(path, &error);
        // A load that gives no value and one that gives an empty map compare alike here; the error
        // text on the next line tells bad content from an empty registry.
        EXPECT_EQ(loaded.value_or(QHash<QString, QString> {}), c.expected);
        EXPECT_EQ(!error.isEmpty(), c.error) << error.toStdString();
    }
}

TEST(DownloadRegistry, SavesOfTwoWindowsAreMerged)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("download_registry.json"));
    // Both windows loaded the empty registry; each saves only what it knows.
    ASSERT_TRUE(saveDownloadRegistry(path, { { QStringLiteral("a1"), QStringLiteral("/d/a1.txt") } }));
    const auto second = saveDownloadRegistry(path, { { QStringLiteral("b1"), QStringLiteral("/d/b1.txt") } });
    // The returned map is the merged registry: it holds a1 although this call passed only b1, so
    // the save must have read the file first. Nothing here creates /d/a1.txt, which shows that
    // saving does not drop entries of absent files as loading does.
    ASSERT_TRUE(second);
    EXPECT_EQ(second->value(QStringLiteral("a1")), QStringLiteral("/d/a1.txt"));
    // The first window forgets its entry; the second window's stays.
    ASSERT_TRUE(saveDownloadRegistry(path, {}, { QStringLiteral("a1") }));
    // Read as plain JSON on purpose: loadDownloadRegistry() would leave out b1, because no such
    // file exists.
    const QJsonObject onDisk = QJsonDocument::fromJson(contentOf(path)).object();
    EXPECT_EQ(onDisk, QJsonObject({ { QStringLiteral("b1"), QStringLiteral("/d/b1.txt") } }));
    // Written compactly, and whole: nothing but the registry (and its lock) is left in the folder.
    EXPECT_EQ(contentOf(path), QByteArray("{\"b1\":\"/d/b1.txt\"}"));
    for (const QString &name : filesIn(dir.path()))
        EXPECT_TRUE(name.startsWith(QStringLiteral("download_registry.json"))) << name.toStdString();
    EXPECT_FALSE(QFile::exists(path + QStringLiteral(".lock")));
    // A registry that is not an object is replaced.
    writeFile(path, "[1]");
    const auto over = saveDownloadRegistry(path, { { QStringLiteral("c"), QStringLiteral("/d/c") } });
    ASSERT_TRUE(over);
    // The list content gives nothing to merge, so the new entry stands alone.
    EXPECT_EQ(over->size(), 1);
}

// One server with two signed-up accounts serves the whole suite, while the storage client, network
// manager and download folder are new for every test. With the clock fixed, names can therefore
// collide only inside a single test.
class StorageDownloads : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        cloud = new quillmere::testing::AccountServer;
        ASSERT_TRUE(cloud->start());
        sender = cloud->signUp(QStringLiteral("sender@example.com"));
        receiver = cloud->signUp(QStringLiteral("receiver@example.com"));
    }
    static void TearDownTestSuite()
    {
        delete cloud;
        cloud = nullptr;
    }

    // Puts bytes into the direct room of the two users as a chat file; returns its download address.
    QString sendFile(const QString &name, const QByteArray &bytes)
    {
        // Copied out so that the token callback holds its own string for as long as the storage
        // client lives.
        const QString token = sender.idToken;
        // Made by the first upload of a test and reused by its later ones.
        if (!storage)
            storage = std::make_unique<cloud::Storage>(
                cloud::StorageOptions { cloud->storageBase(), cloud->bucket(),
                                        [token]() -> QCoro::Task<QString> { co_return token; } });
        // The smaller uid goes first, so the room id is the same whichever of the two sends: uids
        // "a" and "b" give "dm_a_b" both ways.
        const bool senderFirst = sender.uid < receiver.uid;
        const QString room = QStringLiteral("dm_") + (senderFirst ? sender.uid : receiver.uid) + u'_'
            + (senderFirst ? receiver.uid : sender.uid);
        // The running number keeps objects apart when one name is sent twice: the first report.pdf
        // may become "1_report.pdf" and the next "2_report.pdf".
        const cloud::StorageReference ref
            = storage->ref(QStringLiteral("chat_files/%1/%2_%3").arg(room).arg(++counter).arg(name));
        // The upload has to finish before the next line asks for the address of the object.
        QCoro::waitFor(ref.putData(bytes));
        return QCoro::waitFor(ref.getDownloadURL());
    }

    static inline quillmere::testing::AccountServer *cloud = nullptr;
    static inline quillmere::testing::SignedIn sender;
    static inline quillmere::testing::SignedIn receiver;
    // Static like the server, whose objects also stay from one test to the next, so a path is not
    // used again.
    static inline int counter = 0;
    std::unique_ptr<cloud::Storage> storage;
    QNetworkAccessManager network;
    QTemporaryDir folder;
    // Replaces just the clock and leaves the other options at their defaults. Every download then
    // gets the same time prefix, which makes exact names and same-second collisions testable.
    ChatFileDownloadOptions fixedClock()
    {
        ChatFileDownloadOptions options;
        options.now = [] { return kNow; };
        return options;
    }
};

TEST_F(StorageDownloads, AFileSentToARoomDownloadsWithTheSameBytes)
{
    const QByteArray bytes = randomBytes(700 * 1024);
    const QString url = sendFile(QStringLiteral("사진 모음.zip"), bytes);
    ChatFileDownloader downloader(&network, folder.path(), fixedClock());
    QList<QPair<qint64, qint64>> reports;
    const ChatFileDownloadResult result
        = downloadNow(downloader, QStringLiteral("사진 모음.zip"), url, &reports);
    ASSERT_TRUE(result.ok()) << result.error.toStdString();
    EXPECT_EQ(result.path, QDir(folder.path()).filePath(QStringLiteral("20240305_141502_사진 모음.zip")));
    EXPECT_EQ(contentOf(result.path), bytes);
    // The finished file is the sole one in the folder, so no part file stays behind.
    EXPECT_EQ(filesIn(folder.path()), QStringList { QStringLiteral("20240305_141502_사진 모음.zip") });
    ASSERT_FALSE(reports.isEmpty());
    // The last report must name the full size twice, received and total: 700 * 1024 = 716800
    // bytes.
    EXPECT_EQ(reports.last(), qMakePair(qint64(bytes.size()), qint64(bytes.size())));
    // A downloaded file must not come out executable for its owner or for others.
    EXPECT_FALSE(QFileInfo(result.path).permissions() & (QFileDevice::ExeOwner | QFileDevice::ExeOther));
}

TEST_F(StorageDownloads, SameSecondDownloadsOfOneNameGiveTwoFilesAndTwoEntries)
{
    const QByteArray first = randomBytes(200 * 1024);
    const QByteArray second = randomBytes(200 * 1024);
    const QString firstUrl = sendFile(QStringLiteral("report.pdf"), first);
    const QString secondUrl = sendFile(QStringLiteral("report.pdf"), second);
    ChatFileDownloader downloader(&network, folder.path(), fixedClock());
    RecordingShell shell;
    const QString registry = folder.filePath(QStringLiteral("registry/download_registry.json"));
    // The test creates the registry's folder itself, before anything is saved there.
    QDir().mkpath(QFileInfo(registry).path());
    ChatFileDownloads files(&downloader, &shell, registry);
    int done = 0;
    // The call returns as soon as the download first has to wait, so the second one starts while
    // this one is still under way. Both want the same name in the same second.
    downloadInBackground(files, QStringLiteral("report.pdf"), QStringLiteral("m1"), firstUrl, &done);
    downloadInBackground(files, QStringLiteral("report.pdf"), QStringLiteral("m2"), secondUrl, &done);
    // Checked before any events run: the downloading state is set during the call itself, not when
    // the first bytes come.
    EXPECT_TRUE(files.cardState(QStringLiteral("m1")).downloading);
    EXPECT_TRUE(files.cardState(QStringLiteral("m2")).downloading);
    ASSERT_TRUE(waitFor([&] { return done == 2; }, 30000));
    const QString p1 = files.registry().value(QStringLiteral("m1"));
    const QString p2 = files.registry().value(QStringLiteral("m2"));
    EXPECT_NE(p1, p2);
    EXPECT_EQ(contentOf(p1), first);
    EXPECT_EQ(contentOf(p2), second);
    // The download started first keeps the plain name and the second gets " (2)" before the
    // extension. Neither may write over the other.
    EXPECT_EQ(QStringList({ QFileInfo(p1).fileName(), QFileInfo(p2).fileName() }),
              QStringList({ QStringLiteral("20240305_141502_report.pdf"),
                            QStringLiteral("20240305_141502_report (2).pdf") }));
    const auto onDisk = loadDownloadRegistry(registry);
    ASSERT_TRUE(onDisk);
    // Loading leaves out entries whose file is gone, so equality also shows that both saved files
    // exist at the registered paths.
    EXPECT_EQ(*onDisk, files.registry());
}

TEST_F(StorageDownloads, AnExistingFileOfTheTargetNameIsUntouched)
{
    const QString url = sendFile(QStringLiteral("notes.txt"), "from the room");
    const QString existing = folder.filePath(QStringLiteral("20240305_141502_notes.txt"));
    writeFile(existing, "my own notes");
    // A leftover part file of that name is not taken over either.
    writeFile(folder.filePath(QStringLiteral("20240305_141502_notes (2).txt.part")), "leftover");
    ChatFileDownloader downloader(&network, folder.path(), fixedClock());
    const ChatFileDownloadResult result = downloadNow(downloader, QStringLiteral("notes.txt"), url);
    ASSERT_TRUE(result.ok()) << result.error.toStdString();
    EXPECT_EQ(contentOf(existing), QByteArray("my own notes"));
    // The plain name is taken by the user's file and " (2)" by the leftover part file, so " (3)"
    // is the first one free.
    EXPECT_EQ(QFileInfo(result.path).fileName(), QStringLiteral("20240305_141502_notes (3).txt"));
    EXPECT_EQ(contentOf(result.path), QByteArray("from the room"));
}

TEST_F(StorageDownloads, AnObjectTheRoomDoesNotHaveLeavesNoFileAndNoEntry)
{
    // An object the room never had (as after its deletion), by an address of the same shape.
    QString url = sendFile(QStringLiteral("kept.txt"), "still here");
    // Only the file name changes; room folder and number stay as they were in the real address.
    url.replace(QStringLiteral("kept.txt"), QStringLiteral("gone.txt"));
    ChatFileDownloader downloader(&network, folder.path(), fixedClock());
    RecordingShell shell;
    ChatFileDownloads files(&downloader, &shell, folder.filePath(QStringLiteral("download_registry.json")));
    QStringList notices;
    QObject::connect(&files, &ChatFileDownloads::notice, [&](const QString &text) { notices << text; });
    QCoro::waitFor(files.downloadFile(QStringLiteral("gone.txt"), QStringLiteral("m1"), url));
    // The registry path lies in this same folder, so the empty list shows that neither a part file
    // nor a registry was written.
    EXPECT_EQ(filesIn(folder.path()), QStringList());
    EXPECT_TRUE(files.registry().isEmpty());
    // downloadFile() hands back no result, so the failure reaches the user through this one
    // notice.
    EXPECT_EQ(notices, QStringList { QStringLiteral("파일 다운로드에 실패했습니다.") });
    EXPECT_FALSE(files.cardState(QStringLiteral("m1")).downloading);
}

// What storage never does, from a server of the test's own.
TEST(RawDownloads, AnswersThatMustNotCountAsDownloaded)
{
    RawHttpServer server;
    const QByteArray body = randomBytes(64 * 1024);
    // With no length given, closing the connection is what marks the end of the body, so this
    // counts as a complete answer.
    server.route("/nolength", [body](QTcpSocket *s) {
        s->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n");
        s->write(body);
        s->disconnectFromHost();
    });
    server.route("/short", [body](QTcpSocket *s) {
        // Promises 131072 bytes but closes after 65536, so the download can tell that half is
        // missing.
        s->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                 + QByteArray::number(body.size() * 2) + "\r\nConnection: close\r\n\r\n");
        s->write(body);
        s->disconnectFromHost();
    });
    server.route("/tofile", [](QTcpSocket *s) {
        RawHttpServer::answer(s, 302, "text/plain", "", "Location: file:///etc/passwd\r\n");
    });
    server.route("/error",
                 [](QTcpSocket *s) { RawHttpServer::answer(s, 500, "text/html", "<h1>broken</h1>"); });
    server.route("/big", [body](QTcpSocket *s) { RawHttpServer::answer(s, 200, "application/zip", body); });

    struct Case {
        const char *label;
        QString url;
        // 1 << 30 is 1 GiB, far above the 65536-byte body, so the cap matters just in the case
        // that sets it to 1000.
        qint64 maxBytes;
        bool ok;
    };
    const Case cases[] = {
        { "no length", server.url("/nolength"), 1 << 30, true },
        { "a body cut short", server.url("/short"), 1 << 30, false },
        { "a redirect to file:", server.url("/tofile"), 1 << 30, false },
        { "an error page", server.url("/error"), 1 << 30, false },
        { "larger than the cap", server.url("/big"), 1000, false },
        { "a file: address", QStringLiteral("file:///etc/passwd"), 1 << 30, false },
        { "an ftp: address", QStringLiteral("ftp://127.0.0.1/x"), 1 << 30, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A new network manager and folder for each case, so the file counts below cannot include
        // what an earlier case left.
        QNetworkAccessManager network;
        QTemporaryDir folder;
        ChatFileDownloadOptions options;
        options.maxBytes = c.maxBytes;
        ChatFileDownloader downloader(&network, folder.path(), options);
        QList<QPair<qint64, qint64>> reports;
        const ChatFileDownloadResult result
            = downloadNow(downloader, QStringLiteral("a.bin"), c.url, &reports);
        EXPECT_EQ(result.ok(), c.ok) << result.error.toStdString();
        if (c.ok) {
            EXPECT_EQ(contentOf(result.path), body);
            // Without a length the bar stays at 0 % until the end.
            EXPECT_TRUE(reports.isEmpty());
            EXPECT_EQ(filesIn(folder.path()).size(), 1);
        } else {
            EXPECT_FALSE(result.error.isEmpty());
            // The listing includes hidden files, so a refused or broken download must also have
            // removed its part file.
            EXPECT_EQ(filesIn(folder.path()), QStringList());
        }
    }
}

// The card's moves over a finished download.
TEST(FileCard, MovesWithTheDownloadAndOpensTheFileAlone)
{
    RawHttpServer server;
    int answered = 0;
    QList<QTcpSocket *> held;
    // The first answer waits until the test lets it go, so the card can be pressed while it runs.
    server.route("/file", [&](QTcpSocket *s) {
        // Nothing is answered here. The socket is kept so that the test decides when the download
        // can go on.
        held << s;
        changed();
    });
    QNetworkAccessManager network;
    QTemporaryDir folder;
    // No options are given, so the real clock names the file and the checks below compare just the
    // end of the name.
    ChatFileDownloader downloader(&network, folder.path());
    RecordingShell shell;
    const QString registry = folder.filePath(QStringLiteral("reg/download_registry.json"));
    QDir().mkpath(QFileInfo(registry).path());
    ChatFileDownloads files(&downloader, &shell, registry);
    // A shell would treat &, ; and $( ) specially, but none of them is among the characters
    // replaced in file names. The name must survive unchanged and reach the desktop as part of one
    // path.
    const QString name = QStringLiteral("a & b; $(x).txt");
    const QString id = QStringLiteral("m1");
    bool finished = false;
    auto run = [&]() -> QCoro::Task<> {
        QString url = server.url("/file");
        co_await files.downloadFile(name, id, std::move(url));
        finished = true;
        changed();
    };
    run();
    ASSERT_TRUE(waitFor([&] { return held.size() == 1; }));
    // The request has arrived but has no answer yet, so the card must still show its download.
    EXPECT_TRUE(files.cardState(id).downloading);
    // Pressed again while the bar shows: nothing new starts.
    QCoro::waitFor(files.downloadFile(name, id, server.url("/file")));
    // The second press returned while the first download was still waiting, and no further request
    // was made.
    EXPECT_EQ(server.hits("/file"), 1);
    RawHttpServer::answer(held.first(), 200, "text/plain", "contents");
    ++answered;
    ASSERT_TRUE(waitFor([&] { return finished; }));
    ASSERT_TRUE(files.cardState(id).downloaded);
    const QString path = files.registry().value(id);
    EXPECT_TRUE(QFileInfo(path).fileName().endsWith(name));

    files.openFile(id);
    files.openFolder(id);
    EXPECT_EQ(shell.opened, QStringList { path });
    EXPECT_EQ(shell.shown, QStringList { path });

    // Once the file is gone the card offers "다운로드" again, and an open forgets the entry on disk too.
    ASSERT_TRUE(QFile::remove(path));
    // The state follows the file on disk: the entry is still registered at this point, yet the
    // card no longer counts as downloaded.
    EXPECT_FALSE(files.cardState(id).downloaded);
    files.openFile(id);
    // The size stays at 1 from the earlier open, so the vanished path was not passed to the
    // desktop.
    EXPECT_EQ(shell.opened.size(), 1);
    EXPECT_FALSE(files.registry().contains(id));
    EXPECT_EQ(QJsonDocument::fromJson(contentOf(registry)).object(), QJsonObject());

    // Without a downloads folder: the notice, and nothing starts.
    ChatFileDownloader homeless(&network, QString());
    ChatFileDownloads noFolder(&homeless, &shell, registry);
    QStringList notices;
    QObject::connect(&noFolder, &ChatFileDownloads::notice, [&](const QString &text) { notices << text; });
    QCoro::waitFor(noFolder.downloadFile(name, id, server.url("/file")));
    EXPECT_EQ(notices, QStringList { QStringLiteral("사용자 폴더를 찾을 수 없습니다.") });
    // Still the one request from the first download: the missing folder is noticed before the
    // network is used.
    EXPECT_EQ(server.hits("/file"), 1);
    EXPECT_EQ(answered, 1);
}

// A QCoreApplication is enough, as no widgets are shown, and the waits need its event loop. The
// test below main() runs too, because TEST registers itself during static initialization, before
// main() starts.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// A note's attachment: saved under the chat downloads' name and opened; nothing saved on a failure; a file
// that would run as a program only shown in its folder.
TEST(NoteAttachmentOpen, SavesOpensAndRefuses)
{
    QTemporaryDir dir;
    RawHttpServer http;
    http.route("/report",
               [](QTcpSocket *s) { RawHttpServer::answer(s, 200, "application/pdf", "%PDF-1.4"); });
    http.route("/missing", [](QTcpSocket *s) { RawHttpServer::answer(s, 404, "text/plain", "no"); });
    // Both the content type and the name run.txt claim plain text, so it is the leading "#!" that
    // must give the script away.
    http.route("/script",
               [](QTcpSocket *s) { RawHttpServer::answer(s, 200, "text/plain", "#!/bin/sh\necho hi\n"); });
    // The length is given as 6 because the bytes are binary data, not text. The literal is split
    // after "\x7f" since the E that follows is a hex digit and would be read into the escape.
    http.route("/elf", [](QTcpSocket *s) {
        RawHttpServer::answer(s, 200, "application/octet-stream",
                              QByteArray("\x7f"
                                         "ELF\x02\x01",
                                         6));
    });
    QNetworkAccessManager network;
    // `savedAs` is the name without its time prefix, which is added when the result is compared.
    // The two flags are never both true: a saved file is either opened or just shown in its
    // folder.
    struct Case {
        const char *label;
        QString url;
        QString name;
        QString savedAs; // empty: nothing is saved
        bool opened;
        bool shown;
    } cases[] = {
        { "a 200 is written and opened", http.url("/report"), "report:final?.txt", "report_final_.txt", true,
          false },
        { "a 404 leaves nothing", http.url("/missing"), "a.pdf", "", false, false },
        { "file: is refused", QUrl::fromLocalFile(dir.filePath("x.txt")).toString(), "x.txt", "", false,
          false },
        { "a script is only shown in its folder", http.url("/script"), "run.txt", "run.txt", false, true },
        { "an executable is only shown in its folder", http.url("/elf"), "tool", "tool", false, true },
        { "no name: the URL's last segment, decoded", http.url("/report"), "", "report", true, false },
        { "a name of dots", http.url("/report"), "..", "file_1700", true, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The label becomes a folder name with spaces and colons turned into "_", so each case
        // lists its own files. The test does not create the folder, so a case that saves something
        // relies on openFile() to do so.
        const QString folder = dir.filePath(QString::fromLatin1(c.label).replace(' ', '_').replace(':', '_'));
        RecordingShell shell;
        app::OpenFileOptions options;
        options.network = &network;
        options.shell = &shell;
        options.folder = folder;
        // One fixed time serves two purposes: the prefix of the saved name, and the fallback
        // "file_1700" when the given name consists of dots.
        options.nowMs = [] { return qint64(1700); };
        const app::OpenFileResult result = QCoro::waitFor(app::openFile(c.url, c.name, options));
        const QStringList files = QDir(folder).entryList(QDir::Files);
        // A failed or refused attachment must leave an error text, no file and no call to open
        // anything.
        if (c.savedAs.isEmpty()) {
            EXPECT_TRUE(files.isEmpty()) << files.join(", ").toStdString();
            EXPECT_TRUE(shell.opened.isEmpty());
            EXPECT_FALSE(result.error.isEmpty());
            continue;
        }
        // Built from the same 1700 ms as the option above, so the expected prefix matches in
        // whatever time zone the test runs.
        const QString saved = app::buildDownloadFileName(c.savedAs, QDateTime::fromMSecsSinceEpoch(1700));
        EXPECT_EQ(files, QStringList { saved });
        // The shell is new for each case, so the counts can be just 0 or 1.
        EXPECT_EQ(shell.opened.size(), c.opened ? 1 : 0);
        EXPECT_EQ(shell.shown.size(), c.shown ? 1 : 0);
        EXPECT_FALSE(QFileInfo(QDir(folder).filePath(saved)).isExecutable());
    }
    // An encoded storage path as the last segment: its "/" become "_".
    EXPECT_EQ(app::attachmentFileName("http://h/v0/b/x/o/note_files%2Fu1%2F17_a.txt?alt=media", "", 5),
              "note_files_u1_17_a.txt");
    // An address ending in "/" has no last segment to use, so the name falls back to "file_" and
    // the time passed in, here 5.
    EXPECT_EQ(app::attachmentFileName("http://h/dir/", "", 5), "file_5");
}
