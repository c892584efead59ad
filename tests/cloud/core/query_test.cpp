/*
 * Runs queries written as JSON against a small list of documents in memory and compares the ids
 * that come back, in order. A helper adds the collection to a fragment of query text and parses
 * it, and the query then runs over a fresh fixture. The feature table also writes each query back
 * to JSON, parses that and runs it again. The other tests cover the implied order, field
 * selection, scope, refused input and snake_case keys.
 */
#include "cloud/core/codec.h"
#include "cloud/core/query.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <cmath>

using namespace quillmere::cloud;

namespace {

const QString kRoot = documentsRoot(QStringLiteral("p"));

QString name(const QString &relative)
{
    return kRoot + u'/' + relative;
}

Document doc(const char *relative, Map fields)
{
    return Document { name(QLatin1String(relative)), std::move(fields), { 1, 0 }, { 1, 0 } };
}

Value str(const char *s)
{
    return Value::string(QLatin1String(s));
}

Value strings(std::initializer_list<const char *> items)
{
    // An empty list still gives an array value, so m3 has a tags field with nothing in it, whereas
    // m4 and m5 have no tags field.
    Array a;
    for (const char *s : items)
        a << str(s);
    return Value::array(a);
}

// A small collection with the awkward cases: ties, a missing field, NaN, null, mixed kinds, and
// documents outside the queried collection.
QList<Document> fixture()
{
    const QString c = QStringLiteral("createdAt"), r = QStringLiteral("room"), t = QStringLiteral("tags"),
                  s = QStringLiteral("score");
    // m2 and m3 tie at createdAt 20, and m5 has no createdAt. Score 5 is an integer in m1 and a
    // double in m6, for comparisons across number kinds. The last two documents have room a, so
    // they would show up in the room filters if a query left its collection.
    return {
        doc("messages/m1",
            { { c, Value::integer(10) },
              { r, str("a") },
              { t, strings({ "x", "y" }) },
              { s, Value::integer(5) } }),
        doc("messages/m2",
            { { c, Value::integer(20) }, { r, str("b") }, { t, strings({ "y" }) }, { s, Value::real(2.5) } }),
        doc("messages/m3",
            { { c, Value::integer(20) },
              { r, str("a") },
              { t, strings({}) },
              { s, Value::real(std::nan("")) } }),
        doc("messages/m4", { { c, Value::integer(30) }, { r, Value::null() }, { s, Value::integer(7) } }),
        doc("messages/m5", { { r, str("a") }, { s, str("high") } }),
        doc("messages/m6",
            { { c, Value::integer(15) }, { r, str("c") }, { t, strings({ "z" }) }, { s, Value::real(5.0) } }),
        doc("other/o1", { { c, Value::integer(1) }, { r, str("a") } }),
        doc("messages/m1/replies/r1", { { c, Value::integer(1) }, { r, str("a") } }),
    };
}

QString ref(const char *id)
{
    return QStringLiteral(R"({"referenceValue":"%1"})")
        .arg(name(QStringLiteral("messages/") + QLatin1String(id)));
}

std::optional<Query> parseQuery(const QString &body, QString *error = nullptr)
{
    // The comma is added only when there is a body, since JSON allows none before the closing
    // brace. Both markers are filled in one call, so a percent sign inside the body is not taken
    // for a marker.
    const QString json = QStringLiteral(R"({"from":[{"collectionId":"messages"}]%1%2})")
                             .arg(body.isEmpty() ? QString() : QStringLiteral(","), body);
    QJsonParseError parseError;
    const QJsonDocument parsed = QJsonDocument::fromJson(json.toUtf8(), &parseError);
    // Broken JSON would give an empty object, which is refused as a query as well, so without this
    // check a typo in a row could pass for a rightly refused query.
    EXPECT_EQ(parseError.error, QJsonParseError::NoError) << json.toStdString();
    return Query::fromJson(parsed.object(), kRoot, error);
}

QStringList ids(const QList<Document> &docs)
{
    QStringList out;
    for (const Document &d : docs)
        out << d.id();
    return out;
}

// These are fragments without outer braces, so a row can append further members after a comma
// before the whole is placed inside the query object.
const char *kByCreated = R"("orderBy":[{"field":{"fieldPath":"createdAt"}}])";
const char *kByCreatedDesc = R"("orderBy":[{"field":{"fieldPath":"createdAt"},"direction":"DESCENDING"}])";

QString where(const char *field, const char *op, const QString &value)
{
    // The value goes in without quotes, so it has to be a complete JSON value such as
    // {"integerValue":"4"}.
    return QStringLiteral(R"("where":{"fieldFilter":{"field":{"fieldPath":"%1"},"op":"%2","value":%3}})")
        .arg(QLatin1String(field), QLatin1String(op), value);
}

QString unary(const char *field, const char *op)
{
    return QStringLiteral(R"("where":{"unaryFilter":{"field":{"fieldPath":"%1"},"op":"%2"}})")
        .arg(QLatin1String(field), QLatin1String(op));
}

} // namespace

// The body is what follows the from clause. The expected ids are in result order, so the right set
// in the wrong order fails.
struct QueryRow {
    const char *what;
    QString body;
    QStringList expected;
};

// A range filter also sorts by its field, with ties by name. Score above 4 gives m1 and m6 at 5,
// then m4 at 7, and leaves out m5, whose score is a string. Score up to 5 starts with m3, because
// NaN sorts below the other numbers and counts as less.
TEST(Query, RunsEachFeature)
{
    // Ascending, the order is m1 (10), m6 (15), m2 and m3 (20), m4 (30). A cursor at 20 alone
    // covers both ties: starting before it gives m2 first, starting after it leaves m4. Adding a
    // reference to m2 splits the tie, so starting after that position gives m3, then m4.
    const QString byCreated = QLatin1String(kByCreated);
    // The name follows the direction of the last order, so m3 comes before m2 here, and starting
    // after 20 and m3 leaves m2, m6, m1.
    const QString byCreatedDesc = QLatin1String(kByCreatedDesc);
    // Filters that only test equality leave the order to the name, so an id list of m4, m2 still
    // gives m2, m4. A missing field fails not-equal and is-not-null too. Strings sort after
    // numbers, which puts m5 last under is-not-NaN. Offset is taken before limit: skipping m1 and
    // keeping two gives m6, m2. A limit of 0 means no documents, not no limit.
    const QueryRow rows[] = {
        { "no order: by name", QString(), { "m1", "m2", "m3", "m4", "m5", "m6" } },
        { "orderBy drops documents without the field, ties by name",
          byCreated,
          { "m1", "m6", "m2", "m3", "m4" } },
        { "descending ties by name descending", byCreatedDesc, { "m4", "m3", "m2", "m6", "m1" } },
        { "equal", where("room", "EQUAL", QStringLiteral(R"({"stringValue":"a"})")), { "m1", "m3", "m5" } },
        { "not equal skips null and missing, orders by the field",
          where("room", "NOT_EQUAL", QStringLiteral(R"({"stringValue":"a"})")),
          { "m2", "m6" } },
        { "range is type-bounded",
          where("score", "GREATER_THAN", QStringLiteral(R"({"integerValue":"4"})")),
          { "m1", "m6", "m4" } },
        { "less or equal",
          where("score", "LESS_THAN_OR_EQUAL", QStringLiteral(R"({"doubleValue":5})")),
          { "m3", "m2", "m1", "m6" } },
        { "equal is numeric across kinds",
          where("score", "EQUAL", QStringLiteral(R"({"doubleValue":5})")),
          { "m1", "m6" } },
        { "array-contains",
          where("tags", "ARRAY_CONTAINS", QStringLiteral(R"({"stringValue":"y"})")),
          { "m1", "m2" } },
        { "array-contains-any",
          where("tags", "ARRAY_CONTAINS_ANY",
                QStringLiteral(R"({"arrayValue":{"values":[{"stringValue":"x"},{"stringValue":"z"}]}})")),
          { "m1", "m6" } },
        { "in",
          where("room", "IN",
                QStringLiteral(R"({"arrayValue":{"values":[{"stringValue":"b"},{"stringValue":"c"}]}})")),
          { "m2", "m6" } },
        { "not-in skips null",
          where("room", "NOT_IN", QStringLiteral(R"({"arrayValue":{"values":[{"stringValue":"a"}]}})")),
          { "m2", "m6" } },
        { "not-in with null in the list matches nothing",
          where("room", "NOT_IN", QStringLiteral(R"({"arrayValue":{"values":[{"nullValue":null}]}})")),
          {} },
        { "is NaN", unary("score", "IS_NAN"), { "m3" } },
        { "is null", unary("room", "IS_NULL"), { "m4" } },
        { "equal null is the null test",
          where("room", "EQUAL", QStringLiteral(R"({"nullValue":null})")),
          { "m4" } },
        { "is not null", unary("room", "IS_NOT_NULL"), { "m1", "m3", "m5", "m2", "m6" } },
        { "is not NaN skips NaN and null", unary("score", "IS_NOT_NAN"), { "m2", "m1", "m6", "m4", "m5" } },
        { "or",
          QStringLiteral(R"("where":{"compositeFilter":{"op":"OR","filters":[
            {"fieldFilter":{"field":{"fieldPath":"room"},"op":"EQUAL","value":{"stringValue":"b"}}},
            {"fieldFilter":{"field":{"fieldPath":"score"},"op":"EQUAL","value":{"integerValue":"7"}}}]}})"),
          { "m2", "m4" } },
        { "and with a range orders by the range field",
          QStringLiteral(R"("where":{"compositeFilter":{"op":"AND","filters":[
            {"fieldFilter":{"field":{"fieldPath":"room"},"op":"EQUAL","value":{"stringValue":"a"}}},
            {"fieldFilter":{"field":{"fieldPath":"createdAt"},"op":"GREATER_THAN_OR_EQUAL","value":{"integerValue":"10"}}}]}})"),
          { "m1", "m3" } },
        { "startAt before: at the position",
          byCreated + QStringLiteral(R"(,"startAt":{"values":[{"integerValue":"20"}],"before":true})"),
          { "m2", "m3", "m4" } },
        { "startAt without before: after the position",
          byCreated + QStringLiteral(R"(,"startAt":{"values":[{"integerValue":"20"}]})"),
          { "m4" } },
        { "startAt after a value and a reference",
          byCreated + QStringLiteral(R"(,"startAt":{"values":[{"integerValue":"20"},%1]})").arg(ref("m2")),
          { "m3", "m4" } },
        { "endAt before: before the position",
          byCreated + QStringLiteral(R"(,"endAt":{"values":[{"integerValue":"20"}],"before":true})"),
          { "m1", "m6" } },
        { "endAt without before: at the position",
          byCreated + QStringLiteral(R"(,"endAt":{"values":[{"integerValue":"20"},%1]})").arg(ref("m2")),
          { "m1", "m6", "m2" } },
        { "descending cursor with a reference",
          byCreatedDesc
              + QStringLiteral(R"(,"startAt":{"values":[{"integerValue":"20"},%1]})").arg(ref("m3")),
          { "m2", "m6", "m1" } },
        { "cursor by reference alone",
          QStringLiteral(
              R"("orderBy":[{"field":{"fieldPath":"__name__"},"direction":"DESCENDING"}],"startAt":{"values":[%1],"before":true})")
              .arg(ref("m3")),
          { "m3", "m2", "m1" } },
        { "limit", byCreated + QStringLiteral(R"(,"limit":2)"), { "m1", "m6" } },
        { "offset then limit", byCreated + QStringLiteral(R"(,"offset":1,"limit":2)"), { "m6", "m2" } },
        { "limit 0", byCreated + QStringLiteral(R"(,"limit":0)"), {} },
        { "in on document ids",
          where("__name__", "IN",
                QStringLiteral(R"({"arrayValue":{"values":[%1,%2]}})").arg(ref("m4"), ref("m2"))),
          { "m2", "m4" } },
        { "document id range", where("__name__", "GREATER_THAN", ref("m4")), { "m5", "m6" } },
    };
    for (const QueryRow &row : rows) {
        QString error;
        auto query = parseQuery(row.body, &error);
        ASSERT_TRUE(query) << row.what << ": " << error.toStdString();
        EXPECT_EQ(ids(query->run(fixture())), row.expected) << row.what;
        // The client sends the same query in its own words: the written form must mean the same.
        auto again = Query::fromJson(query->toJson(), kRoot, &error);
        ASSERT_TRUE(again) << row.what << ": " << error.toStdString();
        EXPECT_EQ(ids(again->run(fixture())), row.expected) << row.what << " (written back)";
    }
}

TEST(Query, NormalisesTheOrder)
{
    // The explicit order on x comes first. The inequality fields follow by name, b before z
    // although the filters list z first, and not-equal counts as an inequality. The document name
    // closes the list. The added entries take the direction of the last explicit order, here
    // descending.
    auto q = parseQuery(QStringLiteral(R"("where":{"compositeFilter":{"op":"AND","filters":[
        {"fieldFilter":{"field":{"fieldPath":"z"},"op":"LESS_THAN","value":{"integerValue":"1"}}},
        {"fieldFilter":{"field":{"fieldPath":"b"},"op":"NOT_EQUAL","value":{"integerValue":"1"}}}]}},
        "orderBy":[{"field":{"fieldPath":"x"},"direction":"DESCENDING"}])"));
    ASSERT_TRUE(q);
    QStringList order;
    for (const OrderBy &o : q->normalizedOrderBy())
        order << o.field.canonical() + (o.descending ? QStringLiteral(" desc") : QString());
    // The extra parentheses are needed because the preprocessor would split the braced list at its
    // commas and see too many macro arguments.
    EXPECT_EQ(order, (QStringList { "x desc", "b desc", "z desc", "__name__ desc" }));
}

TEST(Query, SelectKeepsOnlyTheListedFields)
{
    // The limit leaves m1, which has four fields, so the check fails if the projection is skipped
    // or applied to the wrong document.
    auto q = parseQuery(QStringLiteral(R"("select":{"fields":[{"fieldPath":"room"}]},"limit":1)"));
    ASSERT_TRUE(q);
    const QList<Document> out = q->run(fixture());
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(out[0].fields.keys(), QStringList { QStringLiteral("room") });
}

TEST(Query, CollectionGroupReachesNestedCollections)
{
    // The replies collection lies below messages/m1 and not directly below the root, so r1 is
    // reached through allDescendants.
    QJsonObject json
        = QJsonDocument::fromJson(R"({"from":[{"collectionId":"replies","allDescendants":true}]})").object();
    auto q = Query::fromJson(json, kRoot);
    ASSERT_TRUE(q);
    EXPECT_EQ(ids(q->run(fixture())), QStringList { QStringLiteral("r1") });
}

TEST(Query, ScopeIsTheCollectionOrTheGroupBelowTheParent)
{
    Query direct;
    direct.parent = name(QStringLiteral("rooms/a"));
    direct.collectionId = QStringLiteral("msgs");
    Query group = direct;
    group.allDescendants = true;
    // A direct query takes exactly one segment, the id, after rooms/a/msgs. The group takes any
    // depth below the parent, but the collection right above the document must be msgs:
    // msgs/m1/msgs/m2 passes, while msgs/m1/other/m2 fails although a msgs collection is on its
    // way.
    const struct {
        const char *relative;
        bool inDirect;
        bool inGroup;
    } rows[] = {
        { "rooms/a/msgs/m1", true, true },
        { "rooms/a/msgs/m1/msgs/m2", false, true }, // a nested collection of the same id
        { "rooms/a/msgs/m1/other/m2", false, false },
        { "rooms/a/other/m1", false, false },
        { "rooms/a/msgs", false, false }, // the collection itself
        { "rooms/ab/msgs/m1", false, false }, // a parent that only starts alike
        { "rooms/b/msgs/m1", false, false },
        { "rooms/a//m1", false, false }, // an empty segment is no collection id
        { "rooms/a/msgsx/m1", false, false },
        { "rooms/a/msg/m1", false, false },
    };
    for (const auto &row : rows) {
        const QString n = name(QLatin1String(row.relative));
        EXPECT_EQ(direct.inScope(n), row.inDirect) << row.relative;
        EXPECT_EQ(group.inScope(n), row.inGroup) << row.relative;
    }
    EXPECT_FALSE(direct.inScope(direct.parent));
}

TEST(Query, RejectsInvalidQueries)
{
    // Both lists are one longer than the operator allows: 0 to 10 makes eleven values for not-in,
    // and 0 to 30 makes thirty-one for in. The first value gets no comma before it.
    QString many;
    for (int i = 0; i < 11; ++i)
        many += QStringLiteral(R"(%1{"integerValue":"%2"})").arg(i ? QStringLiteral(",") : QString()).arg(i);
    QString thirtyOne;
    for (int i = 0; i < 31; ++i)
        thirtyOne
            += QStringLiteral(R"(%1{"integerValue":"%2"})").arg(i ? QStringLiteral(",") : QString()).arg(i);
    // Apart from the fault it is named for, a row should stay valid, or it may be refused for
    // another reason. The long cursor has no orderBy, so the order consists of the document name
    // alone and a second cursor value has nothing to match.
    const std::pair<const char *, QString> rows[] = {
        { "in without values", where("room", "IN", QStringLiteral(R"({"arrayValue":{}})")) },
        { "in with a scalar", where("room", "IN", QStringLiteral(R"({"stringValue":"a"})")) },
        { "not-in over ten",
          where("room", "NOT_IN", QStringLiteral(R"({"arrayValue":{"values":[%1]}})").arg(many)) },
        { "in over thirty",
          where("room", "IN", QStringLiteral(R"({"arrayValue":{"values":[%1]}})").arg(thirtyOne)) },
        { "unknown operator", where("room", "LIKE", QStringLiteral(R"({"stringValue":"a"})")) },
        { "unknown value kind", where("room", "EQUAL", QStringLiteral(R"({"blob":"a"})")) },
        { "bad field path", where("a..b", "EQUAL", QStringLiteral(R"({"stringValue":"a"})")) },
        { "document id with a string",
          where("__name__", "EQUAL", QStringLiteral(R"({"stringValue":"m1"})")) },
        { "document id of another collection",
          where("__name__", "EQUAL",
                QStringLiteral(R"({"referenceValue":"%1"})").arg(name(QStringLiteral("other/o1")))) },
        { "document id array-contains", where("__name__", "ARRAY_CONTAINS", ref("m1")) },
        { "empty composite", QStringLiteral(R"("where":{"compositeFilter":{"op":"AND","filters":[]}})") },
        { "two filter kinds", QStringLiteral(R"("where":{"unaryFilter":{},"fieldFilter":{}})") },
        { "cursor longer than the order", QStringLiteral(R"("startAt":{"values":[%1,%1]})").arg(ref("m1")) },
        { "cursor name outside the collection",
          QStringLiteral(R"("startAt":{"values":[{"referenceValue":"%1"}]})")
              .arg(name(QStringLiteral("other/o1"))) },
        { "negative limit", QStringLiteral(R"("limit":-1)") },
        { "text limit", QStringLiteral(R"("limit":"ten")") },
        { "bad direction",
          QStringLiteral(R"("orderBy":[{"field":{"fieldPath":"a"},"direction":"SIDEWAYS"}])") },
    };
    for (const auto &[what, body] : rows) {
        QString error;
        EXPECT_FALSE(parseQuery(body, &error)) << what;
        EXPECT_FALSE(error.isEmpty()) << what;
    }
    // These go to fromJson directly because parseQuery puts in a valid from clause of its own. A
    // query needs exactly one collection, whose id has no slash.
    for (const char *from : { R"({})", R"({"from":[]})", R"({"from":[{"collectionId":"a/b"}]})",
                              R"({"from":[{"collectionId":"a"},{"collectionId":"b"}]})" }) {
        EXPECT_FALSE(Query::fromJson(QJsonDocument::fromJson(from).object(), kRoot)) << from;
    }
}

TEST(Query, AcceptsSnakeCaseNames)
{
    // Each renamed key affects the result. Room a leaves m1, m3 and m5, the order drops m5 for
    // lack of createdAt, and the cursor at 20 drops m1 at 10. If the filter were ignored, m2 and
    // m4 would remain as well.
    const QJsonObject json = QJsonDocument::fromJson(R"({"from":[{"collection_id":"messages"}],
        "where":{"field_filter":{"field":{"field_path":"room"},"op":"EQUAL","value":{"string_value":"a"}}},
        "order_by":[{"field":{"field_path":"createdAt"}}],
        "start_at":{"values":[{"integer_value":"20"}],"before":true}})")
                                 .object();
    QString error;
    auto q = Query::fromJson(json, kRoot, &error);
    ASSERT_TRUE(q) << error.toStdString();
    EXPECT_EQ(ids(q->run(fixture())), QStringList { QStringLiteral("m3") });
}
