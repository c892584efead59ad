/*
 * Runs the document server's read side against one small chat data set: structured queries, batch
 * reads, counts, collection listing and paged listing. Each test first commits kSeed to its own
 * newly started server, so a test that updates or deletes documents cannot disturb another.
 * Requests are JSON texts sent through the fixture, and answers are mostly reduced to the last
 * segment of each document name, in order. The seed gives m2 and m3 the same createdAt, leaves
 * that field out of pending, and puts x1 in a second room, so tie-breaking, missing fields and
 * parent scoping all show in the expected lists.
 */
#include "documents_fixture.h"

using namespace quillmere::testing;

namespace {

// Messages of one room as the hub writes them: createdAt timestamps with a tie, readBy arrays.
const char *kSeed = R"({"writes":[
  {"update":{"name":"$ROOT/chatRooms/r1/messages/m1","fields":{"createdAt":{"timestampValue":"2024-05-01T10:00:00Z"},"readBy":{"arrayValue":{"values":[{"stringValue":"u1"}]}},"n":{"integerValue":"1"}}}},
  {"update":{"name":"$ROOT/chatRooms/r1/messages/m2","fields":{"createdAt":{"timestampValue":"2024-05-01T10:00:01.5Z"},"readBy":{"arrayValue":{"values":[{"stringValue":"u2"}]}},"n":{"integerValue":"2"}}}},
  {"update":{"name":"$ROOT/chatRooms/r1/messages/m3","fields":{"createdAt":{"timestampValue":"2024-05-01T10:00:01.5Z"},"readBy":{"arrayValue":{"values":[{"stringValue":"u1"},{"stringValue":"u2"}]}},"n":{"integerValue":"3"}}}},
  {"update":{"name":"$ROOT/chatRooms/r1/messages/m4","fields":{"createdAt":{"timestampValue":"2024-05-01T10:00:03Z"},"n":{"integerValue":"4"}}}},
  {"update":{"name":"$ROOT/chatRooms/r1/messages/pending","fields":{"n":{"integerValue":"5"}}}},
  {"update":{"name":"$ROOT/chatRooms/r2/messages/x1","fields":{"createdAt":{"timestampValue":"2024-05-01T09:00:00Z"},"n":{"integerValue":"6"}}}},
  {"update":{"name":"$ROOT/chatRooms/r1","fields":{"members":{"arrayValue":{"values":[{"stringValue":"u1"}]}}}}},
  {"update":{"name":"$ROOT/chatRooms/r2","fields":{"members":{"arrayValue":{"values":[{"stringValue":"u2"}]}}}}}
]})";

// A bare object member without braces, to be spliced after the "from" member of a query. Ordering
// by __name__ second settles the tie between m2 and m3 and lets a cursor point at one exact
// message.
const char *kByCreated
    = R"("orderBy":[{"field":{"fieldPath":"createdAt"},"direction":"ASCENDING"},{"field":{"fieldPath":"__name__"},"direction":"ASCENDING"}])";

} // namespace

// Sends a table of queries below chatRooms/r1, then two queries from the documents root. All of
// them only read, so the rows share one seed and their order does not matter.
TEST_F(DocumentsTest, RunQueryAnswersEachFeature)
{
    ASSERT_EQ(commit(kSeed).status, 200);
    // A referenceValue in a cursor takes the full resource name, not the relative path.
    const QString m2 = server.name(QStringLiteral("chatRooms/r1/messages/m2"));
    // Each query is the inner structuredQuery object, and expected is compared in order. A cursor
    // with only the time 10:00:01.500 and before true keeps both tied messages, giving m2, m3, m4;
    // adding m2's name with before false resumes inside the tie, giving m3, m4. The descending row
    // names no second key, yet expects m3 before m2, so the name tie-break follows the direction
    // of the last order. Without any order, names decide: offset 3 skips m1, m2 and m3.
    struct Row {
        const char *what;
        QByteArray query;
        QStringList expected;
    } rows[] = {
        { "creation order, documents without createdAt left out",
          QByteArray(R"({"from":[{"collectionId":"messages"}],)") + kByCreated + "}",
          { "m1", "m2", "m3", "m4" } },
        { "start at a watermark, inclusive",
          QByteArray(R"({"from":[{"collectionId":"messages"}],)") + kByCreated
              + R"(,"startAt":{"values":[{"timestampValue":"2024-05-01T10:00:01.500Z"}],"before":true},"limit":100})",
          { "m2", "m3", "m4" } },
        { "start after a delivered message",
          QByteArray(R"({"from":[{"collectionId":"messages"}],)") + kByCreated
              + R"(,"startAt":{"values":[{"timestampValue":"2024-05-01T10:00:01.500Z"},{"referenceValue":")"
              + m2.toUtf8() + R"("}],"before":false}})",
          { "m3", "m4" } },
        { "limit",
          QByteArray(R"({"from":[{"collectionId":"messages"}],)") + kByCreated + R"(,"limit":2})",
          { "m1", "m2" } },
        { "descending",
          R"({"from":[{"collectionId":"messages"}],"orderBy":[{"field":{"fieldPath":"createdAt"},"direction":"DESCENDING"}],"limit":3})",
          { "m4", "m3", "m2" } },
        { "array-contains",
          R"({"from":[{"collectionId":"messages"}],"where":{"fieldFilter":{"field":{"fieldPath":"readBy"},"op":"ARRAY_CONTAINS","value":{"stringValue":"u2"}}}})",
          { "m2", "m3" } },
        { "range",
          R"({"from":[{"collectionId":"messages"}],"where":{"fieldFilter":{"field":{"fieldPath":"n"},"op":"GREATER_THAN","value":{"integerValue":"2"}}}})",
          { "m3", "m4", "pending" } },
        { "offset", R"({"from":[{"collectionId":"messages"}],"offset":3})", { "m4", "pending" } },
    };
    // The parent is room r1, so x1 of room r2 must not appear, even in the range row, where its n
    // of 6 would match.
    for (const Row &row : rows) {
        // The temporary byte arrays live until the end of the full expression, so the pointers
        // from constData stay valid throughout the call.
        const HttpAnswer a
            = runQuery(QByteArray("{\"structuredQuery\":" + text(row.query.constData()) + "}").constData(),
                       QStringLiteral("chatRooms/r1"));
        ASSERT_EQ(a.status, 200) << row.what << " " << a.body.toStdString();
        EXPECT_EQ(ids(a), row.expected) << row.what;
    }

    // Top-level collection with array-contains and a limit, as the forward list asks for it.
    const HttpAnswer rooms = runQuery(
        R"({"structuredQuery":{"from":[{"collectionId":"chatRooms"}],"where":{"fieldFilter":{"field":{"fieldPath":"members"},"op":"ARRAY_CONTAINS","value":{"stringValue":"u1"}}},"limit":50}})");
    // Only r1 lists u1 among its members; r2 holds u2.
    EXPECT_EQ(ids(rooms), QStringList { QStringLiteral("r1") });

    // Nothing found: one element with only a read time.
    const HttpAnswer none = runQuery(R"({"structuredQuery":{"from":[{"collectionId":"nothing"}]}})");
    // Fatal on purpose, because first() below needs a non-empty array.
    ASSERT_EQ(none.array().size(), 1);
    EXPECT_TRUE(none.array().first().toObject().contains(QLatin1String("readTime")));
    EXPECT_FALSE(none.array().first().toObject().contains(QLatin1String("document")));
}

// Checks that ordered and array-contains queries reflect a later commit that changes, strips and
// deletes documents already seeded.
TEST_F(DocumentsTest, QueriesFollowUpdatesAndDeletes)
{
    ASSERT_EQ(commit(kSeed).status, 200);
    // m1 moves to the end, m4 loses its createdAt, m3 is deleted.
    ASSERT_EQ(commit(R"({"writes":[
      {"update":{"name":"$ROOT/chatRooms/r1/messages/m1","fields":{"createdAt":{"timestampValue":"2024-05-01T11:00:00Z"}}},"updateMask":{"fieldPaths":["createdAt"]}},
      {"update":{"name":"$ROOT/chatRooms/r1/messages/m4","fields":{}},"updateMask":{"fieldPaths":["createdAt"]}},
      {"delete":"$ROOT/chatRooms/r1/messages/m3"}]})")
                  .status,
              200);
    const HttpAnswer a
        = runQuery(QByteArray("{\"structuredQuery\":"
                              + text(QByteArray(QByteArray(R"({"from":[{"collectionId":"messages"}],)")
                                                + kByCreated + "}")
                                         .constData())
                              + "}")
                       .constData(),
                   QStringLiteral("chatRooms/r1"));
    // m2 keeps 10:00:01.5 and m1 now has 11:00:00, so m1 comes last. The mask of m4 names
    // createdAt while its fields are empty, which removes the field and takes the document out of
    // this order.
    EXPECT_EQ(ids(a), (QStringList { "m2", "m1" }));
    const HttpAnswer byArray = runQuery(
        R"({"structuredQuery":{"from":[{"collectionId":"messages"}],"where":{"fieldFilter":{"field":{"fieldPath":"readBy"},"op":"ARRAY_CONTAINS","value":{"stringValue":"u1"}}}}})",
        QStringLiteral("chatRooms/r1"));
    // The seed has u1 in m1 and m3. The update of m1 was masked to createdAt, so its readBy
    // survived, while m3 is gone.
    EXPECT_EQ(ids(byArray), QStringList { QStringLiteral("m1") });
}

// Covers the reads that answer with something other than a query's document list, all on the
// unchanged seed.
TEST_F(DocumentsTest, BatchGetCountAndCollectionIds)
{
    ASSERT_EQ(commit(kSeed).status, 200);
    // Asks for r1 twice and for zz, which the seed never creates.
    const HttpAnswer batch
        = http.post(api(QStringLiteral(":batchGet")),
                    QJsonObject { { QStringLiteral("documents"),
                                    QJsonArray { server.name(QStringLiteral("chatRooms/r1")),
                                                 server.name(QStringLiteral("chatRooms/zz")),
                                                 server.name(QStringLiteral("chatRooms/r1")) } } });
    ASSERT_EQ(batch.status, 200) << batch.body.toStdString();
    ASSERT_EQ(batch.array().size(), 2); // duplicates elided
    int found = 0, missing = 0;
    for (const QJsonValue &e : batch.array()) {
        found += e.toObject().contains(QLatin1String("found"));
        // A found element has no "missing" member, so its value reads as an empty string and adds
        // nothing.
        missing += e.toObject().value(QLatin1String("missing")).toString()
            == server.name(QStringLiteral("chatRooms/zz"));
        EXPECT_TRUE(e.toObject().contains(QLatin1String("readTime")));
    }
    EXPECT_EQ(found, 1);
    EXPECT_EQ(missing, 1);

    // Both aggregations run over the same query, and each alias becomes a key of aggregateFields.
    const QByteArray countBody
        = text(R"({"structuredAggregationQuery":{"structuredQuery":{"from":[{"collectionId":"messages"}]},
        "aggregations":[{"alias":"total","count":{}},{"alias":"capped","count":{"upTo":"2"}}]}})");
    const HttpAnswer count = http.request(
        "POST", server.docUrl(QStringLiteral("chatRooms/r1")) + QStringLiteral(":runAggregationQuery"),
        countBody);
    ASSERT_EQ(count.status, 200) << count.body.toStdString();
    const QJsonObject fields = count.array()
                                   .first()
                                   .toObject()
                                   .value(QLatin1String("result"))
                                   .toObject()
                                   .value(QLatin1String("aggregateFields"))
                                   .toObject();
    // Five messages lie under r1; pending counts too, since the query does not order by createdAt.
    // The capped count stops at 2. Integers arrive as JSON strings, hence the text comparison.
    EXPECT_EQ(fields.value(QLatin1String("total")).toObject().value(QLatin1String("integerValue")).toString(),
              QLatin1String("5"));
    EXPECT_EQ(
        fields.value(QLatin1String("capped")).toObject().value(QLatin1String("integerValue")).toString(),
        QLatin1String("2"));

    // Only collections directly below the parent are listed: messages is absent at the root and
    // appears under the room document.
    const HttpAnswer top = http.request("POST", api(QStringLiteral(":listCollectionIds")), "{}");
    EXPECT_EQ(top.object().value(QLatin1String("collectionIds")).toArray(),
              QJsonArray { QStringLiteral("chatRooms") });
    const HttpAnswer below = http.request(
        "POST", server.docUrl(QStringLiteral("chatRooms/r1")) + QStringLiteral(":listCollectionIds"), "{}");
    EXPECT_EQ(below.object().value(QLatin1String("collectionIds")).toArray(),
              QJsonArray { QStringLiteral("messages") });
}

// Follows page tokens until none is returned; five documents at two per page come as m1, m2, then
// m3, m4, then pending.
TEST_F(DocumentsTest, ListPagesThroughACollection)
{
    ASSERT_EQ(commit(kSeed).status, 200);
    QStringList seen;
    QString token;
    do {
        QString url = server.docUrl(QStringLiteral("chatRooms/r1/messages?pageSize=2"));
        if (!token.isEmpty())
            url += QStringLiteral("&pageToken=") + token;
        const HttpAnswer page = http.get(url);
        ASSERT_EQ(page.status, 200) << page.body.toStdString();
        for (const QJsonValue &d : page.object().value(QLatin1String("documents")).toArray())
            seen << d.toObject().value(QLatin1String("name")).toString().section(u'/', -1);
        // An absent token reads as an empty string and ends the loop. The bound of 20 ids stops it
        // if pages keep repeating, and the comparison below then fails.
        token = page.object().value(QLatin1String("nextPageToken")).toString();
    } while (!token.isEmpty() && seen.size() < 20);
    // The listing goes by name, so pending is included despite having no createdAt.
    EXPECT_EQ(seen, (QStringList { "m1", "m2", "m3", "m4", "pending" }));
}
