// The client's offline logic: what local writes do to a document, how the cache and the write queue
// settle, and how listeners are told about changes.
#include "cloud/core/codec.h"
#include "cloud/firestore/error.h"
#include "cloud/firestore/local_store.h"
#include "cloud/firestore/mutation.h"
#include "cloud/firestore/view.h"

#include <gtest/gtest.h>

using namespace quillmere::cloud;

namespace {

const QString kRoot = documentsRoot(QStringLiteral("p"));
QString name(const QString &id)
{
    return kRoot + QStringLiteral("/rooms/") + id;
}
Value str(const char *s)
{
    return Value::string(QString::fromUtf8(s));
}
Value num(qint64 i)
{
    return Value::integer(i);
}

Document doc(const QString &id, Map fields, qint64 version = 10)
{
    return Document { name(id), std::move(fields), Timestamp { version, 0 }, Timestamp { version, 0 } };
}

FieldPath path(const char *dotted)
{
    return FieldPath(QString::fromUtf8(dotted).split(u'.'));
}

std::optional<Value> at(const std::optional<Document> &d, const char *dotted)
{
    return d ? fieldValue(d->fields, path(dotted)) : std::nullopt;
}

// ---- local application of writes ----

struct WriteCase {
    const char *label;
    std::optional<Document> base;
    Mutation mutation;
    bool exists;
    QList<std::pair<const char *, std::optional<Value>>> expect; // field → value (nullopt: absent)
};

class LocalWrite : public ::testing::TestWithParam<WriteCase> { };

TEST_P(LocalWrite, ShowsTheWriteOnTheCachedVersion)
{
    const WriteCase &c = GetParam();
    const auto out = c.mutation.applyLocal(c.base, Timestamp { 100, 0 });
    ASSERT_EQ(out.has_value(), c.exists) << c.label;
    for (const auto &[field, value] : c.expect) {
        const auto got = at(out, field);
        ASSERT_EQ(got.has_value(), value.has_value()) << c.label << " " << field;
        if (value) {
            EXPECT_TRUE(valuesEqual(*got, *value)) << c.label << " " << field;
        }
    }
}

const Document kBase
    = doc(QStringLiteral("a"),
          { { QStringLiteral("title"), str("x") },
            { QStringLiteral("count"), num(2) },
            { QStringLiteral("tags"), Value::array({ str("a"), str("b") }) },
            { QStringLiteral("meta"),
              Value::map({ { QStringLiteral("k"), num(1) }, { QStringLiteral("j"), num(2) } }) } });

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalWrite,
    ::testing::Values(
        WriteCase { "set replaces every field",
                    kBase,
                    parseSetData(name("a"), { { QStringLiteral("title"), "y" } }, false),
                    true,
                    { { "title", str("y") }, { "count", std::nullopt } } },
        WriteCase { "merge keeps other fields and deletes the named one",
                    kBase,
                    parseSetData(name("a"),
                                 { { QStringLiteral("title"), "y" },
                                   { QStringLiteral("count"), FieldValue::deleteField() },
                                   { QStringLiteral("meta"), MapFieldValue { { QStringLiteral("k"), 5 } } } },
                                 true),
                    true,
                    { { "title", str("y") },
                      { "count", std::nullopt },
                      { "meta.k", num(5) },
                      { "meta.j", num(2) } } },
        WriteCase { "merge onto a missing document creates it",
                    std::nullopt,
                    parseSetData(name("a"), { { QStringLiteral("title"), "y" } }, true),
                    true,
                    { { "title", str("y") } } },
        WriteCase { "update with a dotted path changes one nested field",
                    kBase,
                    parseUpdateData(name("a"), MapFieldValue { { QStringLiteral("meta.k"), 9 } }),
                    true,
                    { { "meta.k", num(9) }, { "meta.j", num(2) }, { "title", str("x") } } },
        WriteCase { "update with a map replaces the map whole",
                    kBase,
                    parseUpdateData(name("a"),
                                    MapFieldValue { { QStringLiteral("meta"),
                                                      MapFieldValue { { QStringLiteral("k"), 9 } } } }),
                    true,
                    { { "meta.k", num(9) }, { "meta.j", std::nullopt } } },
        WriteCase { "update of a missing document changes nothing",
                    std::nullopt,
                    parseUpdateData(name("a"), MapFieldValue { { QStringLiteral("title"), "y" } }),
                    false,
                    {} },
        WriteCase {
            "increment adds to the local number",
            kBase,
            parseUpdateData(name("a"),
                            MapFieldValue { { QStringLiteral("count"), FieldValue::increment(qint64(3)) } }),
            true,
            { { "count", num(5) } } },
        WriteCase { "increment of a missing field starts from the operand",
                    kBase,
                    parseUpdateData(
                        name("a"), MapFieldValue { { QStringLiteral("other"), FieldValue::increment(1.5) } }),
                    true,
                    { { "other", Value::real(1.5) } } },
        WriteCase { "array union adds what is missing",
                    kBase,
                    parseUpdateData(name("a"),
                                    MapFieldValue { { QStringLiteral("tags"),
                                                      FieldValue::arrayUnion({ str("b"), str("c") }) } }),
                    true,
                    { { "tags", Value::array({ str("a"), str("b"), str("c") }) } } },
        WriteCase { "array remove drops every equal element",
                    kBase,
                    parseUpdateData(name("a"),
                                    MapFieldValue {
                                        { QStringLiteral("tags"), FieldValue::arrayRemove({ str("a") }) } }),
                    true,
                    { { "tags", Value::array({ str("b") }) } } },
        WriteCase { "delete removes the document", kBase, deleteMutation(name("a")), false, {} }),
    [](const auto &info) {
        std::string s = info.param.label;
        for (char &ch : s)
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return s;
    });

TEST(LocalWriteRules, DeleteSentinelNeedsMergeOrUpdate)
{
    EXPECT_THROW(parseSetData(name("a"), { { QStringLiteral("x"), FieldValue::deleteField() } }, false),
                 FirestoreError);
    EXPECT_THROW(parseUpdateData(name("a"), MapFieldValue {}), FirestoreError);
    EXPECT_THROW(parseUpdateData(name("a"), MapFieldValue { { QStringLiteral("a..b"), 1 } }), FirestoreError);
}

TEST(LocalWriteRules, ServerTimeReadsNullAndSortsAfterEveryTimestamp)
{
    const auto pending
        = parseSetData(name("a"), { { QStringLiteral("createdAt"), FieldValue::serverTimestamp() } }, false)
              .applyLocal(std::nullopt, Timestamp { 5, 0 });
    ASSERT_TRUE(pending);
    const Value raw = *at(pending, "createdAt");
    EXPECT_TRUE(isPendingServerTime(raw));
    EXPECT_TRUE(presentValue(raw).isNull());
    EXPECT_GT(compareValues(raw, Value::timestamp(Timestamp { 4102444800, 0 })), 0);
    EXPECT_LT(compareValues(raw, pendingServerTime(Timestamp { 6, 0 })), 0)
        << "pending times keep their write order";

    // A filter on a timestamp range does not match a pending time (the types differ).
    Query q;
    q.parent = kRoot;
    q.collectionId = QStringLiteral("rooms");
    q.where = Filter::where(path("createdAt"), FilterOp::GreaterThan, Value::timestamp(Timestamp { 1, 0 }));
    EXPECT_FALSE(q.matches(*pending));
}

TEST(LocalWriteRules, WireFormOfWrites)
{
    const Mutation update
        = parseUpdateData(name("a"),
                          MapFieldValue { { QStringLiteral("readAt"), FieldValue::serverTimestamp() },
                                          { QStringLiteral("isRead"), true } });
    const QJsonObject json = update.toJson();
    EXPECT_EQ(json.value("currentDocument").toObject().value("exists").toBool(), true);
    const QJsonArray mask = json.value("updateMask").toObject().value("fieldPaths").toArray();
    ASSERT_EQ(mask.size(), 1) << "a transform is not part of the mask";
    EXPECT_EQ(mask[0].toString(), QStringLiteral("isRead"));
    const QJsonArray transforms = json.value("updateTransforms").toArray();
    ASSERT_EQ(transforms.size(), 1);
    EXPECT_EQ(transforms[0].toObject().value("setToServerValue").toString(), QStringLiteral("REQUEST_TIME"));
    EXPECT_EQ(deleteMutation(name("a")).toJson().value("delete").toString(), name("a"));
}

// ---- the cache and the write queue ----

TEST(LocalStoreVersions, OlderVersionsAreDroppedAndCommitAnswersGiveWayToTheStream)
{
    LocalStore store;
    EXPECT_TRUE(store.applyRemote(name("a"), doc("a", { { QStringLiteral("v"), num(2) } }, 20), { 20, 0 }));
    EXPECT_FALSE(store.applyRemote(name("a"), doc("a", { { QStringLiteral("v"), num(1) } }, 10), { 10, 0 }));
    EXPECT_TRUE(valuesEqual(*at(store.localView(name("a")), "v"), num(2)));
    // A delete seen at a later read time wins; an older version after it does not bring it back.
    EXPECT_TRUE(store.applyRemote(name("a"), std::nullopt, { 30, 0 }));
    EXPECT_FALSE(store.applyRemote(name("a"), doc("a", { { QStringLiteral("v"), num(2) } }, 20), { 20, 0 }));
    EXPECT_FALSE(store.localView(name("a")));
}

TEST(LocalStoreQueue, AcknowledgedWriteBecomesTheServerVersion)
{
    LocalStore store;
    store.applyRemote(name("a"), doc("a", { { QStringLiteral("n"), num(1) } }, 10), { 10, 0 });
    const int batch = store.addBatch(
        { parseUpdateData(name("a"),
                          MapFieldValue { { QStringLiteral("n"), FieldValue::increment(qint64(1)) },
                                          { QStringLiteral("at"), FieldValue::serverTimestamp() } }) },
        { 11, 0 });
    EXPECT_TRUE(store.hasPendingWrites(name("a")));
    EXPECT_TRUE(valuesEqual(*at(store.localView(name("a")), "n"), num(2)));
    EXPECT_TRUE(isPendingServerTime(*at(store.localView(name("a")), "at")));

    // The server saw n = 4 (another client incremented meanwhile) and filled in the time; results
    // follow the transforms in field order (at, then n).
    const QStringList unknown = store.acknowledge(
        batch, { WriteResult { Timestamp { 40, 0 }, { Value::timestamp(Timestamp { 40, 0 }), num(5) } } },
        { 40, 0 });
    EXPECT_TRUE(unknown.isEmpty());
    EXPECT_FALSE(store.hasPendingWrites(name("a")));
    EXPECT_FALSE(store.hasBatch(batch));
    EXPECT_TRUE(valuesEqual(*at(store.localView(name("a")), "n"), num(5)));
    EXPECT_TRUE(valuesEqual(*at(store.localView(name("a")), "at"), Value::timestamp(Timestamp { 40, 0 })));
    // The stream's copy of the same version replaces the derived one (it may carry more fields).
    Document streamed = doc("a",
                            { { QStringLiteral("n"), num(5) },
                              { QStringLiteral("at"), Value::timestamp(Timestamp { 40, 0 }) },
                              { QStringLiteral("extra"), num(1) } },
                            40);
    EXPECT_TRUE(store.applyRemote(name("a"), streamed, { 40, 0 }));
    EXPECT_TRUE(at(store.localView(name("a")), "extra").has_value());
}

TEST(LocalStoreQueue, MergeOntoUnknownDocumentWaitsForTheServerVersion)
{
    LocalStore store;
    const int batch
        = store.addBatch({ parseSetData(name("b"), { { QStringLiteral("x"), 1 } }, true) }, { 1, 0 });
    const QStringList unknown
        = store.acknowledge(batch, { WriteResult { Timestamp { 50, 0 }, {} } }, { 50, 0 });
    ASSERT_EQ(unknown, QStringList { name("b") });
    EXPECT_TRUE(store.hasPendingWrites(name("b"))) << "still shown as pending until the server copy arrives";
    EXPECT_TRUE(store.localView(name("b")).has_value());
    store.applyRemote(name("b"),
                      doc("b", { { QStringLiteral("x"), num(1) }, { QStringLiteral("y"), num(2) } }, 45),
                      { 45, 0 });
    EXPECT_TRUE(store.hasPendingWrites(name("b"))) << "a version before the commit does not settle it";
    store.applyRemote(name("b"),
                      doc("b", { { QStringLiteral("x"), num(1) }, { QStringLiteral("y"), num(2) } }, 50),
                      { 50, 0 });
    EXPECT_FALSE(store.hasPendingWrites(name("b")));
    EXPECT_FALSE(store.hasBatch(batch));
}

TEST(LocalStoreQueue, RejectedWriteRollsBackAndLaterWritesStillApply)
{
    LocalStore store;
    store.applyRemote(name("a"), doc("a", { { QStringLiteral("v"), num(1) } }), { 10, 0 });
    const int first = store.addBatch(
        { parseUpdateData(name("a"), MapFieldValue { { QStringLiteral("v"), 2 } }) }, { 11, 0 });
    store.addBatch({ parseUpdateData(name("a"), MapFieldValue { { QStringLiteral("w"), 3 } }) }, { 12, 0 });
    store.reject(first);
    const auto view = store.localView(name("a"));
    EXPECT_TRUE(valuesEqual(*at(view, "v"), num(1)));
    EXPECT_TRUE(valuesEqual(*at(view, "w"), num(3)));
    EXPECT_TRUE(store.hasPendingWrites(name("a")));
}

// ---- listener changes ----

ListenQuery byOrder(std::optional<int> limit = std::nullopt, bool last = false)
{
    ListenQuery q;
    q.query.parent = kRoot;
    q.query.collectionId = QStringLiteral("rooms");
    q.query.orderBy << OrderBy { path("o"), false };
    q.query.limit = limit;
    q.limitToLast = last;
    return q;
}

ViewState state(std::initializer_list<std::tuple<const char *, qint64, bool>> docs, bool fromCache = false)
{
    ViewState s;
    s.fromCache = fromCache;
    for (const auto &[id, order, pending] : docs)
        s.docs << ViewDoc { doc(QString::fromUtf8(id), { { QStringLiteral("o"), num(order) } }), pending };
    return s;
}

struct DiffCase {
    const char *label;
    ViewState before;
    ViewState after;
    bool includeMetadata;
    QList<std::tuple<DocumentChange::Type, const char *, int, int>> expect;
};

class DocChanges : public ::testing::TestWithParam<DiffCase> { };

TEST_P(DocChanges, ReplayGivesTheIndices)
{
    const DiffCase &c = GetParam();
    const auto changes = diffViews(nullptr, byOrder(), &c.before, c.after, c.includeMetadata);
    ASSERT_EQ(changes.size(), c.expect.size()) << c.label;
    for (qsizetype i = 0; i < changes.size(); ++i) {
        const auto &[type, id, oldIndex, newIndex] = c.expect[i];
        EXPECT_EQ(changes[i].type, type) << c.label << " #" << i;
        EXPECT_EQ(changes[i].document.id(), QString::fromUtf8(id)) << c.label << " #" << i;
        EXPECT_EQ(changes[i].oldIndex, oldIndex) << c.label << " #" << i;
        EXPECT_EQ(changes[i].newIndex, newIndex) << c.label << " #" << i;
    }
}

using T = DocumentChange::Type;
INSTANTIATE_TEST_SUITE_P(
    Cases, DocChanges,
    ::testing::Values(
        DiffCase { "removed, then added, then modified",
                   state({ { "a", 1, false }, { "b", 2, false }, { "c", 3, false } }),
                   state({ { "a", 1, false }, { "d", 2, false }, { "c", 4, false } }),
                   false,
                   { { T::Removed, "b", 1, -1 }, { T::Added, "d", -1, 1 }, { T::Modified, "c", 2, 2 } } },
        DiffCase { "a modified document that moves gets both positions",
                   state({ { "a", 1, false }, { "b", 2, false }, { "c", 3, false } }),
                   state({ { "b", 2, false }, { "c", 3, false }, { "a", 9, false } }),
                   false,
                   { { T::Modified, "a", 0, 2 } } },
        DiffCase { "several additions in query order",
                   state({ { "b", 2, false } }),
                   state({ { "a", 1, false }, { "b", 2, false }, { "c", 3, false } }),
                   false,
                   { { T::Added, "a", -1, 0 }, { T::Added, "c", -1, 2 } } },
        DiffCase { "removals count on the list as it shrinks",
                   state({ { "a", 1, false }, { "b", 2, false }, { "c", 3, false } }),
                   state({ { "b", 2, false } }),
                   false,
                   { { T::Removed, "a", 0, -1 }, { T::Removed, "c", 1, -1 } } },
        DiffCase { "a pending flag alone is no change without metadata",
                   state({ { "a", 1, true } }),
                   state({ { "a", 1, false } }),
                   false,
                   {} },
        DiffCase { "a pending flag alone is a modification with metadata",
                   state({ { "a", 1, true } }),
                   state({ { "a", 1, false } }),
                   true,
                   { { T::Modified, "a", 0, 0 } } }),
    [](const auto &info) {
        std::string s = info.param.label;
        for (char &ch : s)
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return s;
    });

TEST(DocChangesFirst, EveryDocumentIsAddedInOrder)
{
    const ViewState s = state({ { "a", 1, false }, { "b", 2, false } });
    const auto changes = diffViews(nullptr, byOrder(), nullptr, s, false);
    ASSERT_EQ(changes.size(), 2);
    EXPECT_EQ(changes[1].type, T::Added);
    EXPECT_EQ(changes[1].oldIndex, -1);
    EXPECT_EQ(changes[1].newIndex, 1);
}

TEST(QueryViews, LimitsTrimFromTheRightEnd)
{
    LocalStore store;
    QSet<QString> names;
    for (int i = 1; i <= 5; ++i) {
        const QString id = QStringLiteral("d%1").arg(i);
        store.applyRemote(name(id), doc(id, { { QStringLiteral("o"), num(i) } }), { 10, 0 });
        names.insert(name(id));
    }
    auto ids = [&](const ListenQuery &q) {
        QStringList out;
        for (const ViewDoc &d : computeQueryView(q, store, names, {}))
            out << d.doc.id();
        return out;
    };
    EXPECT_EQ(ids(byOrder(2)), (QStringList { "d1", "d2" }));
    EXPECT_EQ(ids(byOrder(2, true)), (QStringList { "d4", "d5" }));
    // A pending write that moves a document to the front pushes the last one out of a limit.
    store.addBatch({ parseUpdateData(name("d5"), MapFieldValue { { QStringLiteral("o"), 0 } }) }, { 11, 0 });
    EXPECT_EQ(ids(byOrder(2)), (QStringList { "d5", "d1" }));
}

TEST(QueryViews, LimitToLastIsSentReversedWithSwappedCursors)
{
    ListenQuery q = byOrder(3, true);
    q.query.startAt = Cursor { { num(2) }, true }; // at 2
    q.query.endAt = Cursor { { num(8) }, true }; // before 8
    const Query wire = q.wireQuery();
    ASSERT_EQ(wire.orderBy.size(), 2);
    EXPECT_TRUE(wire.orderBy[0].descending);
    EXPECT_TRUE(wire.orderBy[1].descending) << "the implicit name order is reversed too";
    ASSERT_TRUE(wire.startAt && wire.endAt);
    EXPECT_TRUE(valuesEqual(wire.startAt->values[0], num(8)));
    EXPECT_FALSE(wire.startAt->before) << "before 8 becomes after 8 in the reversed order";
    EXPECT_TRUE(valuesEqual(wire.endAt->values[0], num(2)));
    EXPECT_FALSE(wire.endAt->before) << "at 2 becomes at 2 from the other side";
    EXPECT_NE(q.canonicalKey(), byOrder(3, false).canonicalKey());
}

} // namespace
