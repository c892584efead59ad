/*
 * Drives the commit endpoint over HTTP and checks what one request stores, reports and refuses.
 * The batch tests show that writes succeed or fail together and build on each other, the transform
 * table pins down number and array rules, and the timing tests tie update times to the commit
 * time. The transaction tests take a token from one request, read with it, change data outside it
 * and then commit. Most checks read the document again after the commit, so they compare stored
 * state as well as the answer.
 */
#include "documents_fixture.h"

#include <QSet>

using namespace quillmere::testing;

namespace {

// Results stand in the order of the writes, so index i belongs to write i of the request. Qt
// returns an undefined value for an absent key or an index past the end, which turns into an empty
// object here instead of a crash, so callers check the status first.
QJsonObject writeResult(const HttpAnswer &a, int i)
{
    return a.object().value(QLatin1String("writeResults")).toArray().at(i).toObject();
}

// Returns one field's typed value as compact JSON, so a comparison covers the value kind as well
// as the number: {"integerValue":"8"} and {"doubleValue":8} differ. A field or document that is
// absent gives "{}".
QString fieldText(const HttpAnswer &doc, const char *field)
{
    return QString::fromUtf8(
        QJsonDocument(
            doc.object().value(QLatin1String("fields")).toObject().value(QLatin1String(field)).toObject())
            .toJson(QJsonDocument::Compact));
}

} // namespace

// The first batch fails on its last write, because rooms/b does not exist and the precondition
// demands that it does. The second batch contains only acceptable writes and shows the normal
// result.
TEST_F(DocumentsTest, ABatchWithOneFailingWriteWritesNothing)
{
    const HttpAnswer failed = commit(R"({"writes":[
        {"update":{"name":"$ROOT/rooms/a","fields":{"x":{"integerValue":"1"}}}},
        {"delete":"$ROOT/rooms/existing"},
        {"update":{"name":"$ROOT/rooms/b","fields":{}},"currentDocument":{"exists":true}}]})");
    EXPECT_EQ(failed.status, 404) << failed.body.toStdString();
    EXPECT_EQ(failed.errorStatus(), QLatin1String("NOT_FOUND"));
    // The write to rooms/a was valid and came first in the batch, so a 404 here shows that it was
    // not stored ahead of the failure.
    EXPECT_EQ(getDoc(QStringLiteral("rooms/a")).status, 404);

    // Two writes name the same document. The second has a mask of only y, so it must start from
    // the result of the first: x stays and y is added. Deleting a missing document without a
    // precondition does not fail the batch.
    const HttpAnswer ok = commit(R"({"writes":[
        {"update":{"name":"$ROOT/rooms/a","fields":{"x":{"integerValue":"1"}}}},
        {"update":{"name":"$ROOT/rooms/a","fields":{"y":{"integerValue":"2"}}},"updateMask":{"fieldPaths":["y"]}},
        {"delete":"$ROOT/rooms/missing"}]})");
    ASSERT_EQ(ok.status, 200) << ok.body.toStdString();
    EXPECT_EQ(fieldsOf(getDoc(QStringLiteral("rooms/a"))).keys(), (QStringList { "x", "y" }));
    EXPECT_TRUE(writeResult(ok, 2).isEmpty()); // a delete reports no update time
    EXPECT_EQ(writeResult(ok, 0).value(QLatin1String("updateTime")),
              ok.object().value(QLatin1String("commitTime")));
}

// Each row gets a document of its own, sets field f to a starting value, applies one transform and
// compares both the reported result and the stored field.
TEST_F(DocumentsTest, TransformsApplyInOrderAndReportResults)
{
    // Saturation example: 9223372036854775800 is 7 below the largest 64-bit integer, so adding 100
    // stops at 9223372036854775807 instead of wrapping. Array transforms compare by numeric value:
    // 1.0 is not appended beside 1, and removing 1 also removes 1.0. An operand of the wrong kind,
    // such as a string under an increment, is replaced as if the field were missing.
    struct Row {
        const char *what;
        const char *initial; // typed value of field f, or empty for missing
        const char *transform; // the transform's body without fieldPath
        const char *stored;
        // Numeric transforms report the new value of the field, while the array transforms report
        // null, so this differs from the stored text in the array rows.
        const char *result;
    } rows[] = {
        { "increment integer", R"({"integerValue":"5"})", R"("increment":{"integerValue":"3"})",
          R"({"integerValue":"8"})", R"({"integerValue":"8"})" },
        { "increment by a double", R"({"integerValue":"5"})", R"("increment":{"doubleValue":0.5})",
          R"({"doubleValue":5.5})", R"({"doubleValue":5.5})" },
        { "increment of a missing field", "", R"("increment":{"integerValue":"3"})",
          R"({"integerValue":"3"})", R"({"integerValue":"3"})" },
        { "increment of a string", R"({"stringValue":"x"})", R"("increment":{"integerValue":"3"})",
          R"({"integerValue":"3"})", R"({"integerValue":"3"})" },
        { "increment saturates", R"({"integerValue":"9223372036854775800"})",
          R"("increment":{"integerValue":"100"})", R"({"integerValue":"9223372036854775807"})",
          R"({"integerValue":"9223372036854775807"})" },
        { "maximum takes the larger", R"({"integerValue":"5"})", R"("maximum":{"doubleValue":7.5})",
          R"({"doubleValue":7.5})", R"({"doubleValue":7.5})" },
        { "maximum keeps an equal stored value", R"({"integerValue":"5"})", R"("maximum":{"doubleValue":5})",
          R"({"integerValue":"5"})", R"({"integerValue":"5"})" },
        { "minimum takes the smaller", R"({"integerValue":"5"})", R"("minimum":{"integerValue":"-2"})",
          R"({"integerValue":"-2"})", R"({"integerValue":"-2"})" },
        { "minimum of a missing field", "", R"("minimum":{"integerValue":"4"})", R"({"integerValue":"4"})",
          R"({"integerValue":"4"})" },
        { "append missing elements",
          R"({"arrayValue":{"values":[{"integerValue":"1"},{"stringValue":"a"}]}})",
          R"("appendMissingElements":{"values":[{"doubleValue":1},{"stringValue":"b"},{"stringValue":"b"}]})",
          R"({"arrayValue":{"values":[{"integerValue":"1"},{"stringValue":"a"},{"stringValue":"b"}]}})",
          R"({"nullValue":null})" },
        { "append to a non-array", R"({"integerValue":"1"})",
          R"("appendMissingElements":{"values":[{"integerValue":"2"}]})",
          R"({"arrayValue":{"values":[{"integerValue":"2"}]}})", R"({"nullValue":null})" },
        { "remove all",
          R"({"arrayValue":{"values":[{"integerValue":"1"},{"stringValue":"a"},{"doubleValue":1}]}})",
          R"("removeAllFromArray":{"values":[{"integerValue":"1"}]})",
          R"({"arrayValue":{"values":[{"stringValue":"a"}]}})", R"({"nullValue":null})" },
        { "remove from a missing field", "", R"("removeAllFromArray":{"values":[{"integerValue":"1"}]})",
          R"({"arrayValue":{}})", R"({"nullValue":null})" },
    };
    // Numbers the documents t0, t1 and so on, which keeps a row from seeing a value left by an
    // earlier one.
    int n = 0;
    for (const Row &row : rows) {
        const QString id = QStringLiteral("t%1").arg(n++);
        // An empty initial string produces "{}" for the fields, so the document exists but f does
        // not. That separates a missing field from a missing document.
        const QByteArray initial
            = *row.initial ? QByteArray(R"({"f":)") + row.initial + "}" : QByteArray("{}");
        ASSERT_EQ(patch(QStringLiteral("rooms/") + id,
                        QByteArray(QByteArray(R"({"fields":)") + initial + "}").constData())
                      .status,
                  200);
        // Only the leading piece holds $ROOT, so only that piece goes through text(). The closing
        // "}]}}]}" ends, in order, the field transform, its list, the transform, the write, the
        // write list and the body.
        const QByteArray body = text(R"({"writes":[{"transform":{"document":"$ROOT/rooms/)") + id.toUtf8()
            + R"(","fieldTransforms":[{"fieldPath":"f",)" + row.transform + "}]}}]}";
        const HttpAnswer a = http.request("POST", api(QStringLiteral(":commit")), body);
        ASSERT_EQ(a.status, 200) << row.what << " " << a.body.toStdString();
        const QJsonArray results = writeResult(a, 0).value(QLatin1String("transformResults")).toArray();
        ASSERT_EQ(results.size(), 1) << row.what;
        // Compares bytes rather than numbers, so a result of the right size but the wrong kind,
        // such as a double 8 for an integer 8, fails the row.
        EXPECT_EQ(QJsonDocument(results[0].toObject()).toJson(QJsonDocument::Compact), QByteArray(row.result))
            << row.what;
        EXPECT_EQ(fieldText(getDoc(QStringLiteral("rooms/") + id), "f"), QLatin1String(row.stored))
            << row.what;
    }
}

// One write combines an update with two server-time transforms, one of them on a nested path. Both
// results, the stored createdAt and the document's update time must be the very same text as
// commitTime.
TEST_F(DocumentsTest, ServerTimeIsTheCommitTimeForEveryField)
{
    const HttpAnswer a
        = commit(R"({"writes":[{"update":{"name":"$ROOT/rooms/r1","fields":{"title":{"stringValue":"x"}}},
        "updateTransforms":[{"fieldPath":"createdAt","setToServerValue":"REQUEST_TIME"},
                            {"fieldPath":"meta.touched","setToServerValue":"REQUEST_TIME"}]}]})");
    ASSERT_EQ(a.status, 200) << a.body.toStdString();
    const QString commitTime = a.object().value(QLatin1String("commitTime")).toString();
    const QJsonArray results = writeResult(a, 0).value(QLatin1String("transformResults")).toArray();
    // The plain title field adds no entry: results exist only for the two transforms. Checking the
    // size first also keeps the loop below from passing on an empty list.
    ASSERT_EQ(results.size(), 2);
    for (const QJsonValue &r : results)
        EXPECT_EQ(r.toObject().value(QLatin1String("timestampValue")).toString(), commitTime);
    const HttpAnswer doc = getDoc(QStringLiteral("rooms/r1"));
    EXPECT_EQ(fieldText(doc, "createdAt"), QStringLiteral(R"({"timestampValue":"%1"})").arg(commitTime));
    EXPECT_EQ(updateTimeOf(doc), commitTime);
}

// Clients can use an update time as a precondition, so a patch that stores identical fields must
// leave it alone; otherwise it would make a version stale although its content is the same.
TEST_F(DocumentsTest, AWriteThatChangesNothingKeepsTheUpdateTime)
{
    const HttpAnswer first = patch(QStringLiteral("rooms/r1"), R"({"fields":{"a":{"integerValue":"1"}}})");
    const HttpAnswer same = patch(QStringLiteral("rooms/r1"), R"({"fields":{"a":{"integerValue":"1"}}})");
    EXPECT_EQ(updateTimeOf(same), updateTimeOf(first));
    // 1 and 1.0 are different values to store, even though queries treat them as equal.
    const HttpAnswer asDouble = patch(QStringLiteral("rooms/r1"), R"({"fields":{"a":{"doubleValue":1}}})");
    EXPECT_GT(timeOf(asDouble), timeOf(first));
}

// Digits beyond the microsecond are cut off, not rounded: .123456789 becomes .123456, where
// rounding would give .123457.
TEST_F(DocumentsTest, TimestampsAreKeptToTheMicrosecond)
{
    patch(QStringLiteral("rooms/r1"),
          R"({"fields":{"t":{"timestampValue":"2024-05-01T10:00:00.123456789Z"}}})");
    EXPECT_EQ(fieldText(getDoc(QStringLiteral("rooms/r1")), "t"),
              QLatin1String(R"({"timestampValue":"2024-05-01T10:00:00.123456Z"})"));
}

// Posts 64 increments of one counter before waiting for any answer. Distinct commit times show
// that no two commits shared one, and a final count of 64 shows that no increment was lost or
// applied twice.
TEST_F(DocumentsTest, CommitTimesIncreaseStrictlyUnderConcurrentLoad)
{
    QNetworkAccessManager manager;
    QList<QNetworkReply *> replies;
    for (int i = 0; i < 64; ++i) {
        QNetworkRequest req { QUrl(api(QStringLiteral(":commit"))) };
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        // These requests go straight through the network manager to overlap, so the content type
        // and bearer token have to be set by hand.
        req.setRawHeader("Authorization", "Bearer " + http.token.toLatin1());
        const QByteArray body = text(
            R"({"writes":[{"transform":{"document":"$ROOT/counters/c","fieldTransforms":[{"fieldPath":"n","increment":{"integerValue":"1"}}]}}]})");
        replies << manager.post(req, body);
    }
    QSet<QString> times;
    for (QNetworkReply *r : replies) {
        // Waiting for one reply runs the event loop for the others too, so a later reply may
        // already be done. Its finished signal would not come again, and waiting for it would last
        // until the timeout.
        if (!r->isFinished()) {
            QEventLoop loop;
            QObject::connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            // Limits the wait to 30 seconds per reply. If no response headers have arrived by
            // then, the status attribute is unset and reads as 0, which fails the assertion below.
            // The loop is the timer's context object, so a late timer cannot reach a destroyed
            // loop.
            QTimer::singleShot(30000, &loop, &QEventLoop::quit);
            loop.exec();
        }
        ASSERT_EQ(r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        times.insert(
            QJsonDocument::fromJson(r->readAll()).object().value(QLatin1String("commitTime")).toString());
        r->deleteLater();
    }
    EXPECT_EQ(times.size(), 64);
    EXPECT_EQ(fieldText(getDoc(QStringLiteral("counters/c")), "n"),
              QLatin1String(R"({"integerValue":"64"})"));
}

// Four rounds share rooms/r1, and each commit attempt writes a different number to n, so the
// stored value tells which attempt got through. A conflict comes from what the transaction read,
// not just from what it writes.
TEST_F(DocumentsTest, ATransactionWhoseReadChangedIsAborted)
{
    patch(QStringLiteral("rooms/r1"), R"({"fields":{"n":{"integerValue":"1"}}})");
    auto begin = [&] {
        return http.post(api(QStringLiteral(":beginTransaction")), "{}")
            .object()
            .value(QLatin1String("transaction"))
            .toString();
    };
    auto commitIn = [&](const QString &tx, int n) {
        return http.request(
            "POST", api(QStringLiteral(":commit")),
            text(R"({"writes":[{"update":{"name":"$ROOT/rooms/r1","fields":{"n":{"integerValue":")")
                + QByteArray::number(n) + R"("}}}}],"transaction":")" + tx.toLatin1() + "\"}");
    };

    // Read, someone else writes, commit: refused and nothing of it written.
    QString tx = begin();
    ASSERT_FALSE(tx.isEmpty());
    // This read ties rooms/r1 to the transaction; the patch that follows carries no token and so
    // counts as someone else's write. The token is percent-encoded so that reserved characters
    // survive the query string.
    EXPECT_EQ(http.get(server.docUrl(QStringLiteral("rooms/r1?transaction="))
                       + QString::fromLatin1(QUrl::toPercentEncoding(tx)))
                  .status,
              200);
    patch(QStringLiteral("rooms/r1"), R"({"fields":{"n":{"integerValue":"50"}}})");
    HttpAnswer aborted = commitIn(tx, 2);
    EXPECT_EQ(aborted.status, 409) << aborted.body.toStdString();
    EXPECT_EQ(aborted.errorStatus(), QLatin1String("ABORTED"));
    EXPECT_EQ(fieldText(getDoc(QStringLiteral("rooms/r1")), "n"), QLatin1String(R"({"integerValue":"50"})"));
    // The abort ended the transaction, so a second try with its token is an invalid argument
    // rather than another conflict. A client has to begin again.
    EXPECT_EQ(commitIn(tx, 3).errorStatus(), QLatin1String("INVALID_ARGUMENT")); // used up

    // A document read as missing and then created by someone else.
    tx = begin();
    http.post(api(QStringLiteral(":batchGet")),
              QJsonObject {
                  { QStringLiteral("documents"), QJsonArray { server.name(QStringLiteral("rooms/new")) } },
                  { QStringLiteral("transaction"), tx } });
    patch(QStringLiteral("rooms/new"), R"({"fields":{}})");
    // The commit writes rooms/r1, which did not change in this round. The conflict comes only from
    // rooms/new, so an absent document counts as something that was read.
    EXPECT_EQ(commitIn(tx, 4).errorStatus(), QLatin1String("ABORTED"));

    // A query whose result gained a document.
    const HttpAnswer q = http.request(
        "POST", api(QStringLiteral(":runQuery")),
        text(R"({"structuredQuery":{"from":[{"collectionId":"rooms"}]},"newTransaction":{}})"));
    // The query opened the transaction itself, and its token is taken from the first element of
    // the streamed array. The rooms/another document created next was not in the result, yet it
    // would match the query now.
    tx = q.array().first().toObject().value(QLatin1String("transaction")).toString();
    ASSERT_FALSE(tx.isEmpty()) << q.body.toStdString();
    patch(QStringLiteral("rooms/another"), R"({"fields":{}})");
    EXPECT_EQ(commitIn(tx, 5).errorStatus(), QLatin1String("ABORTED"));

    // Nothing changed in between: the commit goes through.
    tx = begin();
    http.get(server.docUrl(QStringLiteral("rooms/r1?transaction="))
             + QString::fromLatin1(QUrl::toPercentEncoding(tx)));
    const HttpAnswer ok = commitIn(tx, 6);
    EXPECT_EQ(ok.status, 200) << ok.body.toStdString();
    // The value goes from 50 to 6, as the attempts with 2, 3, 4 and 5 were all refused.
    EXPECT_EQ(fieldText(getDoc(QStringLiteral("rooms/r1")), "n"), QLatin1String(R"({"integerValue":"6"})"));
}

// The order matters: the other user's rollback comes first, and the owner's succeeds afterwards,
// which shows that the refused attempt did not end the transaction.
TEST_F(DocumentsTest, TransactionsBelongToTheirUserAndEndOnRollback)
{
    const QString tx = http.post(api(QStringLiteral(":beginTransaction")), "{}")
                           .object()
                           .value(QLatin1String("transaction"))
                           .toString();
    TestHttpClient other;
    other.token = tokens->mint(QStringLiteral("someone-else"));
    const QByteArray body = R"({"transaction":")" + tx.toLatin1() + "\"}";
    EXPECT_EQ(other.request("POST", api(QStringLiteral(":rollback")), body).errorStatus(),
              QLatin1String("INVALID_ARGUMENT"));
    EXPECT_EQ(http.request("POST", api(QStringLiteral(":rollback")), body).body, "{}");
    // Reuses the token after the rollback, which must have ended the transaction for its owner as
    // well.
    EXPECT_EQ(http.request("POST", api(QStringLiteral(":commit")), body).errorStatus(),
              QLatin1String("INVALID_ARGUMENT"));

    const QString ro = http.post(api(QStringLiteral(":beginTransaction")), R"({"options":{"readOnly":{}}})")
                           .object()
                           .value(QLatin1String("transaction"))
                           .toString();
    // Deleting a missing document is normally accepted, so the refusal here comes from the
    // transaction being read-only.
    const HttpAnswer write = http.request("POST", api(QStringLiteral(":commit")),
                                          text(R"({"writes":[{"delete":"$ROOT/rooms/r1"}],"transaction":")")
                                              + ro.toLatin1() + "\"}");
    EXPECT_EQ(write.errorStatus(), QLatin1String("INVALID_ARGUMENT"));
}
