/*
 * Runs the cloud storage client against a real local server that a fixture starts anew for each
 * test, with a freshly signed-up user whose ID token goes with the client's requests. Client calls
 * are coroutines: QCoro::waitFor turns them into blocking calls where success is expected, and
 * codeOf turns an expected failure into its error code. The tests cover upload, metadata and
 * download URLs, then listing and deleting folders, then object names that look like file system
 * paths. Some steps use plain HTTP instead of the client, to see the server's raw answers or to
 * act without a sign-in.
 */
#include "cloud/storage/storage.h"

#include "../../server/auth/account_test_support.h"

#include <QCoroTask>
#include <QDirIterator>

using namespace quillmere::testing;
using namespace quillmere::cloud;

namespace {

// Errors are caught inside a coroutine: one escaping into QCoro::waitFor would never end its loop.
template<typename T> QCoro::Task<QString> codeTask(QCoro::Task<T> task)
{
    try {
        // The result is dropped, since only the outcome matters here. Only StorageError becomes a
        // code; an exception of another type still leaves the coroutine.
        co_await task;
    } catch (const StorageError &error) {
        co_return error.code();
    }
    // Success gives a null string, so a test expects QString() where a call should go through.
    co_return QString();
}
// Takes the task as an rvalue and moves it on, so a call is passed in directly and its task is
// used once.
template<typename T> QString codeOf(QCoro::Task<T> &&task)
{
    return QCoro::waitFor(codeTask(std::move(task)));
}

// Members are destroyed in reverse order, so the client goes before the server it talks to; keep
// `cloud` declared first.
class StorageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here ends SetUp, and GoogleTest then skips the test body, so no test
        // meets a null `storage`.
        ASSERT_TRUE(cloud.start());
        user = cloud.signUp(QStringLiteral("files@example.com"));
        const QString token = user.idToken;
        // The token is captured by value because the provider outlives SetUp. It stays the same
        // for the whole test.
        storage = std::make_unique<Storage>(
            StorageOptions { cloud.storageBase(), cloud.bucket(),
                             [token]() -> QCoro::Task<QString> { co_return QString(token); } });
    }

    // The low limit lets small buffers test both sides of it: 3000 bytes fit, 5000 are refused.
    AccountServer cloud { "[storage]\nmaxObjectBytes=4096\n" };
    SignedIn user;
    std::unique_ptr<Storage> storage;
};

TEST_F(StorageTest, UploadReportsProgressAndItsDownloadUrlNeedsNoBearer)
{
    const QByteArray bytes(3000, 'x');
    // Starting at -1 lets a first report of 0 bytes pass, and shows afterwards whether any report
    // came.
    qint64 lastSent = -1, lastTotal = -1;
    // The space and the Korean letters make the name go through URL encoding on upload and again
    // in the download URL.
    const StorageReference ref = storage->ref(QStringLiteral("note_files/") + user.uid
                                              + QStringLiteral("/1700000000000_보고서 v2.txt"));
    const StorageMetadata meta = QCoro::waitFor(ref.putData(bytes, {}, [&](qint64 sent, qint64 total) {
        EXPECT_GE(sent, lastSent);
        lastSent = sent;
        lastTotal = total;
    }));
    EXPECT_EQ(meta.size, bytes.size());
    EXPECT_EQ(meta.fullPath, ref.fullPath());
    EXPECT_GT(lastTotal, 0);
    EXPECT_EQ(lastSent, lastTotal);

    const QString url = QCoro::waitFor(ref.getDownloadURL());
    const StorageReference back = storage->refFromURL(url);
    EXPECT_EQ(back.fullPath(), ref.fullPath());
    EXPECT_EQ(back.bucket(), cloud.bucket());
    EXPECT_EQ(QCoro::waitFor(back.getData()), bytes);
    EXPECT_EQ(
        storage->refFromURL(QStringLiteral("gs://") + cloud.bucket() + QStringLiteral("/a/b.png")).fullPath(),
        QStringLiteral("a/b.png"));
    EXPECT_THROW(storage->refFromURL(QStringLiteral("https://example.com/picture.png")), StorageError);

    // Metadata rides along in a multipart upload.
    const StorageReference image
        = storage->ref(QStringLiteral("note_images/") + user.uid + QStringLiteral("/1_a.png"));
    const StorageMetadata typed = QCoro::waitFor(image.putData(
        "png", { QStringLiteral("image/png"), { { QStringLiteral("k"), QStringLiteral("v") } } }));
    EXPECT_EQ(typed.contentType, QStringLiteral("image/png"));
    EXPECT_EQ(typed.customMetadata.value(QStringLiteral("k")), QStringLiteral("v"));
    EXPECT_EQ(QCoro::waitFor(image.getData()), QByteArray("png"));

    // The folder is the user's own, as in the uploads above, so what differs is the size: 5000
    // bytes against 4096.
    EXPECT_EQ(codeOf(storage->ref(QStringLiteral("note_files/") + user.uid + QStringLiteral("/big.bin"))
                         .putData(QByteArray(5000, 'y'))),
              QStringLiteral("quota-exceeded"));

    // The download URL opens the bytes without any sign-in.
    TestHttpClient anonymous;
    const HttpAnswer download = anonymous.get(url);
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, bytes);
    QString wrong = url;
    // The last four characters of the URL are replaced, which keeps its length and leaves the
    // object's path alone.
    wrong.chop(4);
    EXPECT_EQ(anonymous.get(wrong + QStringLiteral("0000")).status, 403) << "a guessed token opens nothing";
}

TEST_F(StorageTest, AFolderIsListedAndDeletedItemByItem)
{
    // The user is the host of both rooms, so it may add to their folders and clear them.
    TestHttpClient service;
    service.token = cloud.mint(QStringLiteral("service"), serviceClaims());
    for (const char *room : { "r1", "r2" }) {
        // The raw strings close around the uid, giving typed Firestore values: hostUid as a string
        // and members as an array holding that one string.
        const QByteArray body = R"({"fields":{"hostUid":{"stringValue":")" + user.uid.toUtf8()
            + R"("},"members":{"arrayValue":{"values":[{"stringValue":")" + user.uid.toUtf8() + R"("}]}}}})";
        ASSERT_EQ(service
                      .request("PATCH",
                               cloud.server->docUrl(QStringLiteral("chatRooms/") + QLatin1String(room)), body)
                      .status,
                  200);
    }
    const QStringList names { QStringLiteral("chat_files/r1/1_a.txt"),
                              QStringLiteral("chat_files/r1/2_b.txt"),
                              QStringLiteral("chat_files/r1/sub/3_c.txt"),
                              QStringLiteral("chat_files/r2/4_d.txt") };
    // Each object holds its own name as content, so a later read shows which object it came from.
    for (const QString &name : names)
        QCoro::waitFor(storage->ref(name).putData(name.toUtf8()));

    // Listing goes one level deep: 3_c.txt does not appear itself, only its folder does, as a
    // prefix.
    const ListResult top = QCoro::waitFor(storage->ref(QStringLiteral("chat_files/r1")).listAll());
    QStringList items, prefixes;
    for (const StorageReference &r : top.items)
        items << r.fullPath();
    for (const StorageReference &r : top.prefixes)
        prefixes << r.fullPath();
    EXPECT_EQ(
        items,
        (QStringList { QStringLiteral("chat_files/r1/1_a.txt"), QStringLiteral("chat_files/r1/2_b.txt") }));
    EXPECT_EQ(prefixes, QStringList { QStringLiteral("chat_files/r1/sub") });

    // Listing pages stay whole: a page size of one still yields every entry once.
    TestHttpClient http;
    http.token = user.idToken;
    QStringList paged;
    QString pageToken;
    // The first request sends an empty page token. The loop ends at the first answer without a
    // next one, and a failed page leaves the test through the ASSERT instead of looping.
    do {
        const HttpAnswer page
            = http.get(cloud.storageBase() + QStringLiteral("/b/") + cloud.bucket()
                       + QStringLiteral("/o?prefix=chat_files%2Fr1%2F&delimiter=%2F&maxResults=1&pageToken=")
                       + pageToken);
        ASSERT_EQ(page.status, 200);
        for (const QJsonValue &v : page.object().value(u"items").toArray())
            paged << v.toObject().value(u"name").toString();
        for (const QJsonValue &v : page.object().value(u"prefixes").toArray())
            paged << v.toString();
        pageToken = page.object().value(u"nextPageToken").toString();
    } while (!pageToken.isEmpty());
    // The raw answer keeps the delimiter at the end of a prefix, "sub/", while the client's
    // reference above reads "sub".
    EXPECT_EQ(paged,
              (QStringList { QStringLiteral("chat_files/r1/1_a.txt"), QStringLiteral("chat_files/r1/2_b.txt"),
                             QStringLiteral("chat_files/r1/sub/") }));

    // Delete the folder the way room clearing does: its items, then each sub-folder.
    std::function<void(const StorageReference &)> removeFolder = [&](const StorageReference &folder) {
        // The whole list is fetched before the first removal, so deleting cannot shift pages still
        // to be read.
        const ListResult list = QCoro::waitFor(folder.listAll());
        for (const StorageReference &item : list.items)
            EXPECT_EQ(codeOf(item.remove()), QString());
        for (const StorageReference &sub : list.prefixes)
            removeFolder(sub);
    };
    removeFolder(storage->ref(QStringLiteral("chat_files/r1")));
    // Both lists must be empty: a folder is only the shared start of object names and goes with
    // its last object.
    EXPECT_TRUE(QCoro::waitFor(storage->ref(QStringLiteral("chat_files/r1")).listAll()).items.isEmpty());
    EXPECT_TRUE(QCoro::waitFor(storage->ref(QStringLiteral("chat_files/r1")).listAll()).prefixes.isEmpty());
    EXPECT_EQ(QCoro::waitFor(storage->ref(QStringLiteral("chat_files/r2/4_d.txt")).getData()),
              QByteArray("chat_files/r2/4_d.txt"));
    // Removing an object twice is an error, not a silent success.
    EXPECT_EQ(codeOf(storage->ref(QStringLiteral("chat_files/r1/1_a.txt")).remove()),
              QStringLiteral("object-not-found"));
    EXPECT_EQ(codeOf(storage->ref(QStringLiteral("chat_files/r1/1_a.txt")).getDownloadURL()),
              QStringLiteral("object-not-found"));
}

TEST_F(StorageTest, ObjectNamesNeverBecomePaths)
{
    const QDir data(cloud.server->dataDir());
    const QByteArray bytes("escape attempt");
    // Names inside the user's own folder, so the access rules let them through to the store.
    const QString own = QStringLiteral("note_files/") + user.uid + u'/';
    // Joined to the folder, the first name is note_files/<uid>/../../escaped.txt, which as a path
    // would climb out of both folders; the second only yields a double slash.
    for (const QString &name : { QStringLiteral("../../escaped.txt"), QStringLiteral("/etc/quillmere-escape"),
                                 QStringLiteral("a/../../../escaped2.txt") }) {
        const StorageReference ref = storage->ref(own + name);
        // Such names are accepted as they are, not refused or rewritten: the same name must give
        // the bytes back.
        EXPECT_EQ(codeOf(ref.putData(bytes)), QString()) << qPrintable(name);
        EXPECT_EQ(QCoro::waitFor(ref.getData()), bytes) << qPrintable(name);
    }
    EXPECT_FALSE(QFileInfo::exists(data.absoluteFilePath(QStringLiteral("../escaped.txt"))));
    EXPECT_FALSE(QFileInfo::exists(data.absoluteFilePath(QStringLiteral("../../escaped.txt"))));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/etc/quillmere-escape")));
    // Every stored byte sits in the blob folder under a name of the server's choosing.
    QDirIterator it(data.filePath(QStringLiteral("storage/blobs")), QDir::Files);
    int blobs = 0;
    while (it.hasNext()) {
        it.next();
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(it.fileName()).hasMatch())
            << qPrintable(it.fileName());
        ++blobs;
    }
    // Three uploads of equal bytes make three blobs, so content is not shared between names. The
    // count also keeps the loop from passing on an empty folder.
    EXPECT_EQ(blobs, 3);
}

} // namespace
