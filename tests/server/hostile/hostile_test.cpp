// Requests an attacker would send, each against the real server: the answer it must get, then proof that
// the server still serves and that the documents the request aimed at are as they were.
#include "server/store/sqlite.h"

#include <QDateTime>

#include "../documents/documents_fixture.h"

#include <functional>

using namespace quillmere::testing;

namespace {

// Sends malformed, oversized or out-of-range requests to a running server and checks the exact
// refusal. The helpers at the top build JSON bodies as plain text, so a test can form shapes that
// a client library would not produce. Most tests list rows that the fixture sends one by one;
// after each row it asks for the health page and compares a seeded document with its first
// reading. Accepted requests therefore write to other documents. The later tests cover open
// transactions, a stored row that cannot be decoded, and uploads, and use the same check
// afterwards.
QString dottedPath(int segments)
{
    QString path;
    // One letter per segment and a dot between them make 2n - 1 characters: 3 segments give
    // "a.a.a", and a million give 1,999,999.
    path.reserve(segments * 2);
    for (int i = 0; i < segments; ++i)
        path += i == 0 ? QStringLiteral("a") : QStringLiteral(".a");
    return path;
}

// {"k": {"mapValue": {"fields": {"k": ... {"leaf": 1} }}}} with `levels` maps.
QByteArray nestedMaps(int levels)
{
    // Both halves grow together: each level opens three objects on the left and closes three on
    // the right. The result is the value of a "fields" key and not a whole document, and with 0
    // levels it is just the leaf.
    QByteArray open, close;
    for (int i = 0; i < levels; ++i) {
        open += R"({"k":{"mapValue":{"fields":)";
        close += "}}}";
    }
    return open + R"({"leaf":{"integerValue":"1"}})" + close;
}

// Takes the writes as finished JSON, separated by commas if there are several. The $ROOT in their
// names is still unresolved here; run() passes each body through text() before sending it.
QByteArray commitOf(const QByteArray &writes)
{
    return R"({"writes":[)" + writes + "]}";
}

// Incrementing a path of n segments in a document without those fields builds n - 1 nested maps
// with the number in the innermost one. A short request can thus ask for a very deep document.
QByteArray incrementAt(const QString &path, const QByteArray &document = "hostile/target")
{
    return commitOf(R"({"transform":{"document":"$ROOT/)" + document
                    + R"(","fieldTransforms":[{"fieldPath":")" + path.toUtf8()
                    + R"(","increment":{"integerValue":"1"}}]}})");
}

// The mask and the fields are given separately, so a test can name a path in the mask that the
// fields do not contain. The path goes into the JSON unescaped and must hold no quotes or
// backslashes.
QByteArray maskedUpdate(const QString &document, const QString &maskPath, const QByteArray &fields)
{
    return commitOf(R"({"update":{"name":"$ROOT/)" + document.toUtf8() + R"(","fields":)" + fields
                    + R"(},"updateMask":{"fieldPaths":[")" + maskPath.toUtf8() + R"("]}})");
}

struct HostileRow {
    const char *what;
    QByteArray method;
    QString suffix; // after the documents root: ":commit", "/hostile/x", ...
    // A function and not a finished body, so the large bodies are built one at a time as their row
    // is sent, and times relative to now are taken at that moment.
    std::function<QByteArray()> body;
    int status;
    const char *errorStatus; // expected error.status, or nullptr for a success
};

// Seeds one document before each test and keeps what the server returned for it. A row that is
// expected to succeed must write to some other document, or the comparison after it fails.
class HostileRequests : public DocumentsTest {
protected:
    static constexpr const char *kSeed
        = R"({"fields":{"a":{"integerValue":"1"},"nested":{"mapValue":{"fields":{"b":{"stringValue":"x"}}}}}})";

    void SetUp() override
    {
        // The base fixture goes first, since the seeding below already needs its server and
        // client.
        DocumentsTest::SetUp();
        ASSERT_EQ(patch(QStringLiteral("hostile/target"), kSeed).status, 200);
        // Read back from the server instead of parsed from kSeed, so later comparisons are between
        // two answers of the same form.
        seeded = fieldsOf(getDoc(QStringLiteral("hostile/target")));
    }

    // A refusal alone does not show that nothing was written, so the target's fields are compared
    // as well. The label tells which row did the damage.
    void expectStillServing(const char *what)
    {
        EXPECT_EQ(http.get(server.base() + QStringLiteral("/healthz")).status, 200) << what;
        const HttpAnswer target = getDoc(QStringLiteral("hostile/target"));
        EXPECT_EQ(target.status, 200) << what;
        EXPECT_EQ(fieldsOf(target), seeded) << what << ": the target document changed";
    }

    void run(const QList<HostileRow> &rows)
    {
        for (const HostileRow &row : rows) {
            const HttpAnswer answer = http.request(row.method, api(row.suffix), text(row.body().constData()));
            // Only the first 300 bytes of the answer are printed, which keeps a failure readable
            // if the server echoes a huge body.
            EXPECT_EQ(answer.status, row.status) << row.what << ": " << answer.body.left(300).constData();
            // Rows expected to succeed carry nullptr, as their answers have no error status to
            // compare.
            if (row.errorStatus) {
                EXPECT_EQ(answer.errorStatus(), QLatin1String(row.errorStatus)) << row.what;
            }
            expectStillServing(row.what);
        }
    }

    QJsonObject seeded;
};

TEST_F(HostileRequests, LimitsOfPathsDepthAndSizeAreKeptAtParseTime)
{
    // Two characters for "p." and 1,496 times q. All are ASCII, so characters and bytes count the
    // same.
    const QString maxPath = QStringLiteral("p.") + QString(1498 - 2, u'q'); // 1,498 bytes
    // Length and depth are tried apart. The path of 400 segments is only 799 bytes long, less than
    // the 1,498 accepted further down, so its depth must be what gets it refused. The path of
    // 1,501 bytes is a single segment, so there it is the length.
    run({
        { "increment on a path of 20,000 segments", "POST", QStringLiteral(":commit"),
          []() -> QByteArray { return incrementAt(dottedPath(20000)); }, 400, "INVALID_ARGUMENT" },
        { "update mask of a million segments", "POST", QStringLiteral(":commit"),
          []() -> QByteArray {
              return maskedUpdate(QStringLiteral("hostile/target"), dottedPath(1000000), "{}");
          },
          400, "INVALID_ARGUMENT" },
        { "increment on a path of 400 segments (short enough, too deep)", "POST", QStringLiteral(":commit"),
          []() -> QByteArray { return incrementAt(dottedPath(400)); }, 400, "INVALID_ARGUMENT" },
        { "maps nested 21 deep", "POST", QStringLiteral(":commit"),
          []() -> QByteArray {
              // One level more than the 20 that are accepted below, so the two rows together pin
              // down the limit.
              return commitOf(R"({"update":{"name":"$ROOT/hostile/target","fields":)" + nestedMaps(21)
                              + "}}");
          },
          400, "INVALID_ARGUMENT" },
        { "an array union that would nest 21 deep only once applied", "POST", QStringLiteral(":commit"),
          []() -> QByteArray {
              // The depth adds up only in the finished document: 18 nested maps, 1 for the map
              // that is the array element, 1 for the array and 1 for the map x that holds y, which
              // makes 21. The value as sent is below the limit, so checking it alone would let
              // this through.
              return commitOf(
                  R"({"transform":{"document":"$ROOT/hostile/target","fieldTransforms":[)"
                  R"({"fieldPath":"x.y","appendMissingElements":{"values":[{"mapValue":{"fields":)"
                  + nestedMaps(18) + "}}]}}]}}");
          },
          400, "INVALID_ARGUMENT" },
        { "501 writes in one commit", "POST", QStringLiteral(":commit"),
          []() -> QByteArray {
              QByteArrayList writes;
              // Counts from 0 to 500, which gives 501 writes. Each names a different document, so
              // repeated names play no part in the refusal.
              for (int i = 0; i < 501; ++i)
                  writes << R"({"delete":"$ROOT/hostile/w)" + QByteArray::number(i) + "\"}";
              return commitOf(writes.join(','));
          },
          400, "INVALID_ARGUMENT" },
        { "a field path of 1,501 bytes", "POST", QStringLiteral(":commit"),
          []() -> QByteArray {
              return maskedUpdate(QStringLiteral("hostile/target"), QString(1501, u'z'), "{}");
          },
          400, "INVALID_ARGUMENT" },
        { "a document over 1 MiB", "POST", QStringLiteral(":commit"),
          []() -> QByteArray {
              // The string alone is exactly 1 MiB, so the field name and the rest of the document
              // push the total over.
              return commitOf(R"({"update":{"name":"$ROOT/hostile/target","fields":{"s":{"stringValue":")"
                              + QByteArray(1048576, 's') + R"("}}}})");
          },
          400, "INVALID_ARGUMENT" },
        // Within the limits the same shapes are taken.
        { "maps nested 20 deep", "POST", QStringLiteral(":commit"),
          []() -> QByteArray {
              return commitOf(R"({"update":{"name":"$ROOT/hostile/deep","fields":)" + nestedMaps(20) + "}}");
          },
          200, nullptr },
        { "an increment that builds 20 maps", "POST", QStringLiteral(":commit"),
          []() -> QByteArray { return incrementAt(dottedPath(21), "hostile/built"); }, 200, nullptr },
        { "a string of 900 KB", "POST", QStringLiteral(":commit"),
          []() -> QByteArray {
              // 921,600 bytes, which leaves room below 1,048,576 for the names and the rest of the
              // document.
              return commitOf(R"({"update":{"name":"$ROOT/hostile/long","fields":{"s":{"stringValue":")"
                              + QByteArray(900 * 1024, 'l') + R"("}}}})");
          },
          200, nullptr },
        { "a field path of 1,498 bytes", "POST", QStringLiteral(":commit"),
          [maxPath]() -> QByteArray {
              // The mask holds the dotted path while the fields hold the same place as nested
              // maps: p at the top and, inside it, a key of 1,496 letters. mid(2) cuts off the
              // "p." to get that key.
              return maskedUpdate(QStringLiteral("hostile/wide"), maxPath,
                                  R"({"p":{"mapValue":{"fields":{")" + maxPath.mid(2).toUtf8()
                                      + R"(":{"integerValue":"7"}}}}})");
          },
          200, nullptr },
    });
    // What was taken reads back whole.
    EXPECT_EQ(QJsonDocument(fieldsOf(getDoc(QStringLiteral("hostile/deep")))).toJson(QJsonDocument::Compact),
              nestedMaps(20));
    // Compares the length instead of the text, so a failure does not print 900 KB.
    EXPECT_EQ(fieldsOf(getDoc(QStringLiteral("hostile/long")))
                  .value(u"s")
                  .toObject()
                  .value(u"stringValue")
                  .toString()
                  .size(),
              900 * 1024);
    EXPECT_EQ(fieldsOf(getDoc(QStringLiteral("hostile/wide")))
                  .value(u"p")
                  .toObject()
                  .value(u"mapValue")
                  .toObject()
                  .value(u"fields")
                  .toObject()
                  .value(maxPath.mid(2))
                  .toObject()
                  .value(u"integerValue")
                  .toString(),
              QStringLiteral("7"));
    // The path had 21 segments, so 20 steps down through the maps reach the one that holds the
    // number. A missing level turns into an empty object and ends as an empty string, which fails
    // the comparison. The value is 1 because an increment of a field that is not there starts from
    // nothing.
    QJsonObject level = fieldsOf(getDoc(QStringLiteral("hostile/built")));
    for (int i = 0; i < 20; ++i)
        level = level.value(u"a").toObject().value(u"mapValue").toObject().value(u"fields").toObject();
    EXPECT_EQ(level.value(u"a").toObject().value(u"integerValue").toString(), QStringLiteral("1"));
}

// There is no update mask, so an accepted write would replace the whole target and the check after
// the row would notice it.
QByteArray updateTarget(const QByteArray &fields)
{
    return commitOf(R"({"update":{"name":"$ROOT/hostile/target","fields":)" + fields + "}}");
}

TEST_F(HostileRequests, ValuesTheHostedServiceRefusesAreRefused)
{
    run({
        { "a reference into another project", "POST", QStringLiteral(":commit"),
          []() -> QByteArray {
              // The path is well formed and differs from a usable one only in its project.
              return updateTarget(
                  R"({"r":{"referenceValue":"projects/other/databases/(default)/documents/users/u1"}})");
          },
          400, "INVALID_ARGUMENT" },
        { "a reference with a .. segment", "POST", QStringLiteral(":commit"),
          []() -> QByteArray { return updateTarget(R"({"r":{"referenceValue":"$ROOT/users/../admin/x"}})"); },
          400, "INVALID_ARGUMENT" },
        { "a reference to a collection", "POST", QStringLiteral(":commit"),
          []() -> QByteArray { return updateTarget(R"({"r":{"referenceValue":"$ROOT/users"}})"); }, 400,
          "INVALID_ARGUMENT" },
        { "a latitude out of range", "POST", QStringLiteral(":commit"),
          []() -> QByteArray {
              // Just past the limit of 90. The limits themselves are allowed: the last row stores
              // -90 and 180.
              return updateTarget(R"({"g":{"geoPointValue":{"latitude":91,"longitude":0}}})");
          },
          400, "INVALID_ARGUMENT" },
        { "a longitude out of range inside an array", "POST", QStringLiteral(":commit"),
          []() -> QByteArray {
              // Puts the bad value inside an array, so a check that looks only at top-level fields
              // would miss it.
              return updateTarget(
                  R"({"a":{"arrayValue":{"values":[{"geoPointValue":{"latitude":0,"longitude":-180.5}}]}}})");
          },
          400, "INVALID_ARGUMENT" },
        { "a lone surrogate in a string", "POST", QStringLiteral(":commit"),
          []() -> QByteArray { return updateTarget(R"({"s":{"stringValue":"a\ud800b"}})"); }, 400,
          "INVALID_ARGUMENT" },
        { "a lone surrogate in a field name", "POST", QStringLiteral(":commit"),
          []() -> QByteArray { return updateTarget(R"({"k\udc00":{"integerValue":"1"}})"); }, 400,
          "INVALID_ARGUMENT" },
        { "a read time in the future", "POST", QStringLiteral(":runQuery"),
          []() -> QByteArray {
              // A whole day ahead, so a small difference between clocks cannot bring the time back
              // into range.
              return QByteArray(R"({"structuredQuery":{"from":[{"collectionId":"hostile"}]},"readTime":")")
                  + QDateTime::currentDateTimeUtc().addDays(1).toString(Qt::ISODate).toUtf8() + "\"}";
          },
          400, "INVALID_ARGUMENT" },
        { "a read-only transaction in the future", "POST", QStringLiteral(":beginTransaction"),
          []() -> QByteArray {
              return QByteArray(R"({"options":{"readOnly":{"readTime":")")
                  + QDateTime::currentDateTimeUtc().addDays(1).toString(Qt::ISODate).toUtf8() + "\"}}}";
          },
          400, "INVALID_ARGUMENT" },
        // The same kinds in range are stored.
        { "a reference, a geo point and paired surrogates in range", "POST", QStringLiteral(":commit"),
          []() -> QByteArray {
              return commitOf(R"({"update":{"name":"$ROOT/hostile/fine","fields":{)"
                              R"("r":{"referenceValue":"$ROOT/users/u1"},)"
                              R"("g":{"geoPointValue":{"latitude":-90,"longitude":180}},)"
                              R"("s":{"stringValue":"\ud83d\ude00"}}}})");
          },
          200, nullptr },
    });
}

// One user opening transactions without end takes only its own share of the table.
TEST_F(HostileRequests, OneUserCannotTakeEveryOpenTransaction)
{
    int opened = 0;
    HttpAnswer last;
    // The loop goes well past the expected 100 but stops at the first refusal, so "last" holds
    // that answer and the test still ends if no limit applies.
    for (int i = 0; i < 150; ++i) {
        // No transaction is committed or rolled back, so each one keeps its place in this user's
        // share.
        last = http.request("POST", api(QStringLiteral(":beginTransaction")), "{}");
        if (last.status != 200)
            break;
        ++opened;
    }
    EXPECT_EQ(opened, 100);
    EXPECT_EQ(last.status, 429);
    EXPECT_EQ(last.errorStatus(), QLatin1String("RESOURCE_EXHAUSTED"));
    TestHttpClient other;
    // A token for a different user. Its success while the first user is still at the limit shows
    // that the count is kept per user.
    other.token = tokens->mint(QStringLiteral("someone-else"));
    EXPECT_EQ(other.request("POST", api(QStringLiteral(":beginTransaction")), "{}").status, 200);
    expectStillServing("after the transactions");
}

// A row that does not decode (left by an older build, or a damaged file) fails every request that meets
// it; a masked patch must not write the rest of the document away.
TEST_F(HostileRequests, AStoredDocumentThatCannotBeReadFailsItsRequests)
{
    ASSERT_EQ(patch(QStringLiteral("hostile/broken"), kSeed).status, 200);
    // The server is stopped before the test opens its database file, so the row is not changed
    // underneath a running process.
    ASSERT_EQ(server.stop(), 0);
    // Well-formed JSON, but 400 maps deep where a commit may hold 20. No request could store it,
    // so it is written straight into the table.
    QByteArray deep;
    for (int i = 0; i < 400; ++i)
        deep += R"({"k":{"mapValue":{"fields":)";
    deep += "{}";
    for (int i = 0; i < 400; ++i)
        deep += "}}}";
    const QString file = server.dataDir() + QStringLiteral("/documents.sqlite3");
    {
        // The inner block ends the statement and closes the database before the server opens the
        // same file again.
        quillmere::server::Database db;
        QString error;
        ASSERT_TRUE(db.open(file, &error)) << error.toStdString();
        quillmere::server::Statement update(db.handle(), "UPDATE documents SET fields = ?1 WHERE name = ?2");
        update.bind(1, deep).bind(2, QStringLiteral("hostile/broken"));
        update.step();
        // An update that matched no row would not count as failed, but the read after the restart
        // would then get 200 instead of 500.
        ASSERT_FALSE(update.failed());
    }
    ASSERT_TRUE(server.start());

    const HttpAnswer read = getDoc(QStringLiteral("hostile/broken"));
    EXPECT_EQ(read.status, 500);
    EXPECT_EQ(read.errorStatus(), QLatin1String("INTERNAL"));
    // The mask names only field a, so the server has to keep the other stored fields, which it
    // cannot read. Taking them as empty would answer 200 and lose them.
    const HttpAnswer masked = patch(QStringLiteral("hostile/broken?updateMask.fieldPaths=a"),
                                    R"({"fields":{"a":{"integerValue":"2"}}})");
    EXPECT_EQ(masked.status, 500);
    EXPECT_EQ(masked.errorStatus(), QLatin1String("INTERNAL"));
    // The broken row shares its collection with the readable target. The query fails as a whole
    // instead of leaving the row out, while the target can still be fetched by itself.
    const HttpAnswer query = runQuery(R"({"structuredQuery":{"from":[{"collectionId":"hostile"}]}})");
    EXPECT_EQ(query.status, 500);
    expectStillServing("after the unreadable document");

    ASSERT_EQ(server.stop(), 0);
    quillmere::server::Database db;
    QString error;
    ASSERT_TRUE(db.open(file, &error));
    quillmere::server::Statement select(db.handle(), "SELECT fields FROM documents WHERE name = ?1");
    select.bind(1, QStringLiteral("hostile/broken"));
    ASSERT_TRUE(select.step());
    // Compares the raw bytes in the table, because reading through the server can only give the
    // error again.
    EXPECT_EQ(select.blob(0), deep) << "the masked patch replaced the stored row";
}

// Uploads that try to write response headers, to be served as a page of this origin, or to use a protocol
// the server does not speak. Each refused upload leaves nothing stored under its name.
TEST_F(HostileRequests, UploadsCannotWriteHeadersServePagesOrUseUnknownProtocols)
{
    const QString objects
        = server.base() + QStringLiteral("/v0/b/") + server.project() + QStringLiteral(".local/o");
    // Metadata comes first and the content second. The boundary B is written out here and must
    // match the one in multipartHeaders.
    auto multipart = [](const QByteArray &metadata) -> QByteArray {
        return "--B\r\nContent-Type: application/json; charset=utf-8\r\n\r\n" + metadata
            + "\r\n--B\r\nContent-Type: text/plain\r\n\r\nbytes\r\n--B--";
    };
    const QList<QPair<QByteArray, QByteArray>> multipartHeaders {
        { "X-Goog-Upload-Protocol", "multipart" }, { "Content-Type", "multipart/related; boundary=B" }
    };
    struct UploadRow {
        const char *what;
        QString name;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        int status;
    };
    // In the raw strings \r\n and \n are JSON escapes, so the request carries no real line break.
    // It appears only once the server has parsed the metadata, and the value has to be checked
    // after that.
    const QList<UploadRow> rows {
        { "a line break in contentDisposition", QStringLiteral("x/cookie.txt"), multipartHeaders,
          multipart(R"({"contentDisposition":"inline\r\nSet-Cookie: session=stolen"})"), 400 },
        { "a line break in custom metadata", QStringLiteral("x/custom.txt"), multipartHeaders,
          multipart(R"({"metadata":{"k":"v\nLocation: http://127.0.0.1:1/"}})"), 400 },
        { "the resumable protocol's start request",
          QStringLiteral("x/resumable.bin"),
          { { "X-Goog-Upload-Protocol", "resumable" },
            { "X-Goog-Upload-Command", "start" },
            { "X-Goog-Upload-Header-Content-Length", "10" } },
          R"({"name":"x/resumable.bin"})",
          400 },
        { "an upload type the server does not know", QStringLiteral("x/typed.bin"), {}, "bytes", 400 },
    };
    for (const UploadRow &row : rows) {
        // This row is picked out by its object name, so renaming it in the table means changing it
        // here too.
        const QString query
            = row.name == u"x/typed.bin" ? QStringLiteral("&uploadType=resumable") : QString();
        const HttpAnswer answer = http.request(
            "POST", objects + QStringLiteral("?name=") + QUrl::toPercentEncoding(row.name) + query, row.body,
            row.headers);
        EXPECT_EQ(answer.status, row.status) << row.what << ": " << answer.body.constData();
        // Asks for the object under the same encoded name, where x/cookie.txt becomes
        // x%2Fcookie.txt, so a 404 means the refused upload left nothing behind.
        EXPECT_EQ(http.get(objects + u'/' + QUrl::toPercentEncoding(row.name)).status, 404)
            << row.what << ": something was stored";
        expectStillServing(row.what);
    }

    // Stored metadata cannot be given a line break later either.
    const QString plain = objects + QStringLiteral("/x%2Fplain.txt");
    // This plain upload has to succeed, so that the refused PATCH below is about the line break
    // and not about a missing object.
    ASSERT_EQ(http.request("POST", objects + QStringLiteral("?name=x%2Fplain.txt"), "plain",
                           { { "Content-Type", "text/plain" } })
                  .status,
              200);
    EXPECT_EQ(http.request("PATCH", plain, R"({"contentDisposition":"inline\r\nSet-Cookie: a=b"})").status,
              400);

    // A page uploaded by anyone is handed out as a file to save, by its download link too.
    const HttpAnswer page = http.request("POST", objects + QStringLiteral("?name=x%2Fpage.html"),
                                         "<script>alert(1)</script>", { { "Content-Type", "text/html" } });
    ASSERT_EQ(page.status, 200);
    // The tokens come as a list separated by commas, and any one of them opens the link, so the
    // first is enough.
    const QString token = page.object().value(u"downloadTokens").toString().section(u',', 0, 0);
    TestHttpClient anonymous;
    // The client is not signed in, so the token in the link is what grants the download. With
    // alt=media the answer is the content and not its metadata.
    const HttpAnswer served
        = anonymous.get(objects + QStringLiteral("/x%2Fpage.html?alt=media&token=") + token);
    EXPECT_EQ(served.status, 200);
    // Header names are compared without regard to case, as HTTP requires. A missing header gives
    // an empty value, which fails the two checks that expect one and passes the one for
    // Set-Cookie.
    auto header = [&served](const QByteArray &name) {
        for (const auto &[key, value] : served.headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        }
        return QByteArray();
    };
    // "attachment" has a browser save the page instead of showing it, and "nosniff" keeps it from
    // guessing another type from the content. Together they keep the script from running under
    // this origin.
    EXPECT_TRUE(header("Content-Disposition").startsWith("attachment"));
    EXPECT_EQ(header("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(header("Set-Cookie").isEmpty());
}

} // namespace
