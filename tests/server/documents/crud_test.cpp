/*
 * Checks the document routes from creation to deletion, along with the ways a request can be
 * refused. The tables send one request per row and compare the HTTP status with the error name in
 * the body. Tests of refused requests then read the store with a valid client, since an error
 * answer alone would not prove that nothing was written. Within a test the steps build on each
 * other, so update times and documents from earlier requests feed the later ones.
 */
#include "documents_fixture.h"

using namespace quillmere::testing;

// Sends six kinds of bad credentials through six requests each, and expects the same 401 from all
// 36.
TEST_F(DocumentsTest, RequestsWithoutAValidTokenAreRefusedAndTouchNothing)
{
    // Builds tokens for the same project and user but from a separate key file, so the key is what
    // sets them apart from accepted ones. The port in the file name keeps servers running side by
    // side from sharing that file.
    quillmere::server::TokenService foreign(server.project(),
                                            server.dataDir() + QStringLiteral("/../foreign-")
                                                + QString::number(server.port()) + QStringLiteral(".key"));
    ASSERT_TRUE(foreign.open());
    // An empty byte array means that no Authorization header is sent at all, which is a different
    // case from a header that says Bearer with nothing after it.
    const std::pair<const char *, QByteArray> credentials[] = {
        { "no header", QByteArray() },
        { "empty bearer", "Bearer " },
        { "garbage", "Bearer abc.def.ghi" },
        { "other scheme", "Basic " + http.token.toLatin1() },
        { "expired", "Bearer " + tokens->mint(QStringLiteral("tester"), {}, -5).toLatin1() },
        { "another server's key", "Bearer " + foreign.mint(QStringLiteral("tester")).toLatin1() },
    };
    const QByteArray writeBody
        = text(R"({"writes":[{"update":{"name":"$ROOT/rooms/r1","fields":{"a":{"integerValue":"1"}}}}]})");
    for (const auto &[what, header] : credentials) {
        // A fresh client is used with the header passed explicitly, so the fixture's valid token
        // plays no part in these requests.
        TestHttpClient anonymous;
        QList<QPair<QByteArray, QByteArray>> headers;
        if (!header.isEmpty())
            headers << qMakePair(QByteArray("Authorization"), header);
        // The last request has a body that is not JSON. It must still get 401 and not 400, which
        // shows that credentials are checked before the body is parsed.
        const HttpAnswer answers[] = {
            anonymous.request("GET", server.docUrl(QStringLiteral("rooms/r1")), {}, headers),
            anonymous.request("PATCH", server.docUrl(QStringLiteral("rooms/r1")), text(R"({"fields":{}})"),
                              headers),
            anonymous.request("DELETE", server.docUrl(QStringLiteral("rooms/r1")), {}, headers),
            anonymous.request("POST", api(QStringLiteral(":commit")), writeBody, headers),
            anonymous.request("POST", api(QStringLiteral(":runQuery")),
                              text(R"({"structuredQuery":{"from":[{"collectionId":"rooms"}]}})"), headers),
            anonymous.request("POST", api(QStringLiteral(":commit")), "not json", headers),
        };
        for (const HttpAnswer &a : answers) {
            EXPECT_EQ(a.status, 401) << what;
            EXPECT_EQ(a.errorStatus(), QLatin1String("UNAUTHENTICATED")) << what;
        }
    }
    // Reads with the valid client: neither the refused patches nor the refused commits created the
    // document.
    EXPECT_EQ(getDoc(QStringLiteral("rooms/r1")).status, 404);
}

// Follows one document through its whole life. Each step relies on the state left by the one
// before, so steps cannot be reordered or removed on their own.
TEST_F(DocumentsTest, CreateGetPatchDelete)
{
    const HttpAnswer created
        = http.request("POST", server.docUrl(QStringLiteral("rooms")) + QStringLiteral("?documentId=r1"),
                       text(R"({"fields":{"title":{"stringValue":"방"},"n":{"integerValue":"1"},
                                                     "m":{"mapValue":{"fields":{"x":{"integerValue":"1"},"y":{"integerValue":"2"}}}}}})"));
    ASSERT_EQ(created.status, 200) << created.body.toStdString();
    EXPECT_EQ(created.object().value(QLatin1String("name")).toString(),
              server.name(QStringLiteral("rooms/r1")));
    // On creation both times come from the same write, so they must be equal.
    EXPECT_EQ(created.object().value(QLatin1String("createTime")),
              created.object().value(QLatin1String("updateTime")));

    // The path m.y selects inside a map: the answer keeps m but only with y in it, and leaves out
    // x and the unlisted n. The expected text has m before title because QJsonObject sorts its
    // keys.
    const HttpAnswer masked = http.get(server.docUrl(QStringLiteral("rooms/r1"))
                                       + QStringLiteral("?mask.fieldPaths=title&mask.fieldPaths=m.y"));
    EXPECT_EQ(
        QJsonDocument(fieldsOf(masked)).toJson(QJsonDocument::Compact),
        QByteArray(
            R"({"m":{"mapValue":{"fields":{"y":{"integerValue":"2"}}}},"title":{"stringValue":"방"}})"));

    // Listed and absent → deleted; listed map → replaced whole; unlisted → kept.
    const HttpAnswer patched = patch(
        QStringLiteral("rooms/r1?updateMask.fieldPaths=n&updateMask.fieldPaths=m"),
        R"({"fields":{"m":{"mapValue":{"fields":{"z":{"booleanValue":true}}}},"ignored":{"nullValue":null}}})");
    ASSERT_EQ(patched.status, 200) << patched.body.toStdString();
    // Traced through the mask of n and m: n is listed but not sent, so it goes; m loses x and y
    // and holds only z; title is not listed and stays. The field named ignored was sent without
    // being listed, so it is not stored.
    EXPECT_EQ(
        QJsonDocument(fieldsOf(patched)).toJson(QJsonDocument::Compact),
        QByteArray(
            R"({"m":{"mapValue":{"fields":{"z":{"booleanValue":true}}}},"title":{"stringValue":"방"}})"));
    EXPECT_GT(timeOf(patched), timeOf(created));

    // Without a mask the document is replaced.
    const HttpAnswer replaced
        = patch(QStringLiteral("rooms/r1"), R"({"fields":{"only":{"integerValue":"7"}}})");
    EXPECT_EQ(fieldsOf(replaced).keys(), QStringList { QStringLiteral("only") });
    // Reads again to show that the stored document was replaced, not only the one in the answer.
    EXPECT_EQ(fieldsOf(getDoc(QStringLiteral("rooms/r1"))).keys(), QStringList { QStringLiteral("only") });

    EXPECT_EQ(http.request("DELETE", server.docUrl(QStringLiteral("rooms/r1"))).body, "{}");
    const HttpAnswer gone = getDoc(QStringLiteral("rooms/r1"));
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.errorStatus(), QLatin1String("NOT_FOUND"));
    EXPECT_EQ(http.request("DELETE", server.docUrl(QStringLiteral("rooms/r1"))).status,
              200); // missing: still fine

    // Recreated: a new createTime.
    const HttpAnswer again = patch(QStringLiteral("rooms/r1"), R"({"fields":{}})");
    // A patch without a precondition creates a missing document. Its createTime starts anew and is
    // not carried over from the deleted one.
    EXPECT_GT(timeOf(again, "createTime"), timeOf(created, "createTime"));
    // A document without fields leaves the key out entirely, so clients must treat an absent key
    // as an empty document.
    EXPECT_FALSE(again.object().contains(QLatin1String("fields")));
}

// Without a documentId the server picks the id, so two equal requests create two documents.
TEST_F(DocumentsTest, CreateAssignsIdsAndRefusesExisting)
{
    const HttpAnswer a
        = http.request("POST", server.docUrl(QStringLiteral("rooms")), text(R"({"fields":{}})"));
    const HttpAnswer b
        = http.request("POST", server.docUrl(QStringLiteral("rooms")), text(R"({"fields":{}})"));
    // The id is the last segment of the resource name, after the final slash.
    const QString idA = a.object().value(QLatin1String("name")).toString().section(u'/', -1);
    const QString idB = b.object().value(QLatin1String("name")).toString().section(u'/', -1);
    EXPECT_EQ(idA.size(), 20);
    EXPECT_NE(idA, idB);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9]{20}$")).match(idA).hasMatch());

    // Posts again with the id the server has just assigned. Create must refuse it, unlike a patch,
    // which would overwrite the document.
    const HttpAnswer twice
        = http.request("POST", server.docUrl(QStringLiteral("rooms")) + QStringLiteral("?documentId=") + idA,
                       text(R"({"fields":{"x":{"integerValue":"1"}}})"));
    EXPECT_EQ(twice.status, 409);
    EXPECT_EQ(twice.errorStatus(), QLatin1String("ALREADY_EXISTS"));
    // The document is still empty, so field x from the refused request was neither stored nor
    // merged in.
    EXPECT_TRUE(fieldsOf(getDoc(QStringLiteral("rooms/") + idA)).isEmpty());
}

// Writes two versions of rooms/r1 to obtain one stale and one current update time, then tries
// preconditions that must fail and finally some that must hold.
TEST_F(DocumentsTest, PreconditionsRefuseAndWriteNothing)
{
    const HttpAnswer v1 = patch(QStringLiteral("rooms/r1"), R"({"fields":{"v":{"integerValue":"1"}}})");
    const QString t1 = updateTimeOf(v1);
    const HttpAnswer v2 = patch(QStringLiteral("rooms/r1"), R"({"fields":{"v":{"integerValue":"2"}}})");
    const QString t2 = updateTimeOf(v2);
    // If both times were equal, the stale rows below would carry the current time and their
    // requests would succeed.
    ASSERT_NE(t1, t2);
    // Timestamps contain colons, so they are percent-encoded for the query string: 10:00:00
    // becomes 10%3A00%3A00.
    const QString enc1 = QString::fromLatin1(QUrl::toPercentEncoding(t1));
    const QString enc2 = QString::fromLatin1(QUrl::toPercentEncoding(t2));

    // A wrong update time gives 400 even when the document is missing, while exists=true on a
    // missing document gives 404 and exists=false on a present one gives 409. A malformed or
    // doubled precondition is also 400, so only the error name separates it from a failed one.
    struct Row {
        const char *what;
        QByteArray method;
        QString target;
        int status;
        const char *errorStatus;
    } rows[] = {
        { "stale update time", "PATCH", QStringLiteral("rooms/r1?currentDocument.updateTime=") + enc1, 400,
          "FAILED_PRECONDITION" },
        { "stale delete", "DELETE", QStringLiteral("rooms/r1?currentDocument.updateTime=") + enc1, 400,
          "FAILED_PRECONDITION" },
        { "update time of a missing document", "PATCH",
          QStringLiteral("rooms/none?currentDocument.updateTime=") + enc2, 400, "FAILED_PRECONDITION" },
        { "update of a missing document", "PATCH", QStringLiteral("rooms/none?currentDocument.exists=true"),
          404, "NOT_FOUND" },
        { "delete of a missing document", "DELETE", QStringLiteral("rooms/none?currentDocument.exists=true"),
          404, "NOT_FOUND" },
        { "create over an existing one", "PATCH", QStringLiteral("rooms/r1?currentDocument.exists=false"),
          409, "ALREADY_EXISTS" },
        { "update time below the microsecond", "PATCH",
          QStringLiteral("rooms/r1?currentDocument.updateTime=2024-05-01T10:00:00.123456789Z"), 400,
          "INVALID_ARGUMENT" },
        { "both preconditions", "PATCH",
          QStringLiteral("rooms/r1?currentDocument.exists=true&currentDocument.updateTime=") + enc2, 400,
          "INVALID_ARGUMENT" },
    };
    for (const Row &row : rows) {
        // The rows all send v as 99, a value used nowhere else in the test, so any request that
        // slipped through would show in the final read.
        const HttpAnswer a = http.request(row.method, server.docUrl(row.target),
                                          text(R"({"fields":{"v":{"integerValue":"99"}}})"));
        EXPECT_EQ(a.status, row.status) << row.what << " " << a.body.toStdString();
        EXPECT_EQ(a.errorStatus(), QLatin1String(row.errorStatus)) << row.what;
    }
    const HttpAnswer now = getDoc(QStringLiteral("rooms/r1"));
    EXPECT_EQ(
        fieldsOf(now).value(QLatin1String("v")).toObject().value(QLatin1String("integerValue")).toString(),
        QLatin1String("2"));
    // The update time is checked besides the value, because a refused request must not touch the
    // version either.
    EXPECT_EQ(updateTimeOf(now), t2);
    // Some rows patch rooms/none, and a patch can create a document, so this confirms that the
    // failed preconditions prevented that.
    EXPECT_EQ(getDoc(QStringLiteral("rooms/none")).status, 404);

    // The current version passes, exactly as the server wrote it.
    const HttpAnswer ok
        = patch(QStringLiteral("rooms/r1?updateMask.fieldPaths=v&currentDocument.updateTime=") + enc2,
                R"({"fields":{"v":{"integerValue":"3"}}})");
    EXPECT_EQ(ok.status, 200) << ok.body.toStdString();
    // The patch above moved the document past t2, so the delete has to use the time from that
    // answer; enc2 would now be stale.
    EXPECT_EQ(http.request("DELETE",
                           server.docUrl(QStringLiteral("rooms/r1?currentDocument.updateTime=")
                                         + QString::fromLatin1(QUrl::toPercentEncoding(updateTimeOf(ok)))))
                  .status,
              200);
}

// Runs malformed, oversized and misdirected requests through one table, then checks that the store
// is empty and the server still answers.
TEST_F(DocumentsTest, BadInputGetsTheHostedErrorAndWritesNothing)
{
    // 1100 * 1024 is 1,126,400 bytes of text, above the limit of 1 MiB, which is 1,048,576 bytes.
    const QByteArray big = "{\"fields\":{\"s\":{\"stringValue\":\"" + QByteArray(1100 * 1024, 'x') + "\"}}}";
    // Builds 501 deletes, one more than allowed. Deleting a missing document is fine by itself, so
    // the count is what gets the batch refused.
    QByteArray manyWrites = "{\"writes\":[";
    for (int i = 0; i < 501; ++i)
        manyWrites += (i ? "," : "") + text(R"({"delete":"$ROOT/rooms/x"})");
    manyWrites += "]}";
    // Rows hold a full URL, since some of them leave the project or the database. A foreign
    // project gives 404 when it is in the URL but 400 when it is in a document name inside the
    // body.
    struct Row {
        const char *what;
        QByteArray method;
        QString url;
        QByteArray body;
        int status;
    } rows[] = {
        { "malformed JSON", "PATCH", server.docUrl(QStringLiteral("rooms/r1")), "{\"fields\":", 400 },
        { "JSON that is not an object", "POST", api(QStringLiteral(":commit")), "[1,2]", 400 },
        { "unknown value kind", "PATCH", server.docUrl(QStringLiteral("rooms/r1")),
          text(R"({"fields":{"a":{"blobValue":"x"}}})"), 400 },
        { "integer that is not a number", "PATCH", server.docUrl(QStringLiteral("rooms/r1")),
          text(R"({"fields":{"a":{"integerValue":"1e3"}}})"), 400 },
        { "reserved field name", "PATCH", server.docUrl(QStringLiteral("rooms/r1")),
          text(R"({"fields":{"__x__":{"nullValue":null}}})"), 400 },
        { "id '..' in a write", "POST", api(QStringLiteral(":commit")),
          text(R"({"writes":[{"update":{"name":"$ROOT/rooms/..","fields":{}}}]})"), 400 },
        { "id '.' in a write", "POST", api(QStringLiteral(":commit")),
          text(R"({"writes":[{"delete":"$ROOT/rooms/./x"}]})"), 400 },
        { "document id '..'", "POST", server.docUrl(QStringLiteral("rooms?documentId=..")),
          text(R"({"fields":{}})"), 400 },
        { "id with '/' in a write", "POST", api(QStringLiteral(":commit")),
          text(R"({"writes":[{"update":{"name":"$ROOT/rooms/a//b","fields":{}}}]})"), 400 },
        { "document id with '/'", "POST", server.docUrl(QStringLiteral("rooms?documentId=a%2Fb")),
          text(R"({"fields":{}})"), 400 },
        { "name outside the project", "POST", api(QStringLiteral(":commit")),
          R"({"writes":[{"update":{"name":"projects/other/databases/(default)/documents/rooms/r1","fields":{}}}]})",
          400 },
        { "collection name as a document", "POST", api(QStringLiteral(":commit")),
          text(R"({"writes":[{"delete":"$ROOT/rooms"}]})"), 400 },
        { "two operations in one write", "POST", api(QStringLiteral(":commit")),
          text(R"({"writes":[{"delete":"$ROOT/rooms/r1","verify":"$ROOT/rooms/r1"}]})"), 400 },
        { "unknown transform", "POST", api(QStringLiteral(":commit")),
          text(
              R"({"writes":[{"transform":{"document":"$ROOT/rooms/r1","fieldTransforms":[{"fieldPath":"a","double":{}}]}}]})"),
          400 },
        { "increment by a string", "POST", api(QStringLiteral(":commit")),
          text(
              R"({"writes":[{"transform":{"document":"$ROOT/rooms/r1","fieldTransforms":[{"fieldPath":"a","increment":{"stringValue":"1"}}]}}]})"),
          400 },
        { "bad update mask path", "PATCH",
          server.docUrl(QStringLiteral("rooms/r1?updateMask.fieldPaths=a..b")), text(R"({"fields":{}})"),
          400 },
        { "document over 1 MiB", "PATCH", server.docUrl(QStringLiteral("rooms/r1")), big, 400 },
        { "more than 500 writes", "POST", api(QStringLiteral(":commit")), manyWrites, 400 },
        { "another project in the URL",
          "GET",
          server.base() + QStringLiteral("/v1/projects/other/databases/(default)/documents/rooms/r1"),
          {},
          404 },
        { "another database",
          "GET",
          server.base()
              + QStringLiteral("/v1/projects/%1/databases/db2/documents/rooms/r1").arg(server.project()),
          {},
          404 },
        { "unknown method", "POST", api(QStringLiteral(":explode")), "{}", 404 },
        { "bad structured query", "POST", api(QStringLiteral(":runQuery")),
          R"({"structuredQuery":{"from":[]}})", 400 },
        { "unknown transaction", "POST", api(QStringLiteral(":commit")),
          R"({"writes":[],"transaction":"AAAA"})", 400 },
    };
    for (const Row &row : rows) {
        const HttpAnswer a = http.request(row.method, row.url, row.body);
        // Cuts the body to 300 bytes to keep a failure message readable.
        EXPECT_EQ(a.status, row.status) << row.what << " " << a.body.left(300).toStdString();
        const QJsonObject error = a.object().value(QLatin1String("error")).toObject();
        // The error object repeats the HTTP status as its code. If the object is absent, the code
        // reads as 0 and the row fails, so every refusal must come in this format.
        EXPECT_EQ(error.value(QLatin1String("code")).toInt(), row.status) << row.what;
        EXPECT_FALSE(error.value(QLatin1String("status")).toString().isEmpty()) << row.what;
        EXPECT_FALSE(error.value(QLatin1String("message")).toString().isEmpty()) << row.what;
    }
    EXPECT_EQ(getDoc(QStringLiteral("rooms/r1")).status, 404);
    // A plain request after all the bad ones shows that none of them brought the server down.
    EXPECT_EQ(http.get(server.base() + QStringLiteral("/healthz")).status, 200);
    // Looks beyond rooms/r1: with no documents at all, the answer leaves out collectionIds, so a
    // stray write into any top-level collection would be noticed.
    const HttpAnswer ids = http.request("POST", api(QStringLiteral(":listCollectionIds")), "{}");
    EXPECT_FALSE(ids.object().contains(QLatin1String("collectionIds"))) << ids.body.toStdString();
}
