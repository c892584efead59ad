// The client's offline logic: what local writes do to a document, how the cache and the write queue
// settle, and how listeners are told about changes.
#include "cloud/core/codec.h"
#include "cloud/firestore/error.h"
#include "cloud/firestore/local_store.h"
#include "cloud/firestore/mutation.h"
#include "cloud/firestore/view.h"

#include "../support/test_support.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

using namespace quillmere::cloud;
using quillmere::testing::caseName;

namespace {

// Has to stay defined above kBase, whose initialiser reaches it through doc() and name(): globals
// in one source file are initialised in the order they are written.
const QString kRoot = documentsRoot(QStringLiteral("p"));
// Puts the document directly under kRoot in "rooms", the parent and collection that the queries in
// these tests select. A name built elsewhere would drop out of their results.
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

// Both timestamps get the same value, so a test that needs a read time apart from the version
// passes it separately to applyRemote. Documents built without a version share 10, which leaves
// only their fields to tell them apart.
Document doc(const QString &id, Map fields, qint64 version = 10)
{
    return Document { name(id), std::move(fields), Timestamp { version, 0 }, Timestamp { version, 0 } };
}

// Splits at each dot with no escaping: "meta.k" becomes the two segments meta and k, so a field
// whose own name contains a dot cannot be reached this way.
FieldPath path(const char *dotted)
{
    return FieldPath(QString::fromUtf8(dotted).split(u'.'));
}

// Gives nullopt both for a missing document and for a missing field. A test that cares which of
// the two it was has to check the document itself first.
std::optional<Value> at(const std::optional<Document> &d, const char *dotted)
{
    return d ? fieldValue(d->fields, path(dotted)) : std::nullopt;
}

// ---- local application of writes ----

struct WriteCase {
    // Doubles as the gtest name through caseName. gtest wants parameter names unique within a
    // suite, so two labels must not turn into the same text.
    const char *label;
    std::optional<Document> base;
    Mutation mutation;
    // Whether a document is left after the write. It is false for the delete and for the update of
    // a missing document, and expect is empty in those cases.
    bool exists;
    // Only the fields listed here are checked; another field that changed goes unnoticed. To claim
    // that a field is gone, list it with nullopt.
    QList<std::pair<const char *, std::optional<Value>>> expect; // field → value (nullopt: absent)
};

class LocalWrite : public ::testing::TestWithParam<WriteCase> { };

// Applies one mutation straight to an optional base document, with no store or queue involved, so
// a failure here points at parsing or at applyLocal.
TEST_P(LocalWrite, ShowsTheWriteOnTheCachedVersion)
{
    const WriteCase &c = GetParam();
    const auto out = c.mutation.applyLocal(c.base, Timestamp { 100, 0 });
    ASSERT_EQ(out.has_value(), c.exists) << c.label;
    for (const auto &[field, value] : c.expect) {
        const auto got = at(out, field);
        // Must be an ASSERT: the comparison below dereferences got, which is only valid once a
        // field expected to have a value is known to have one.
        ASSERT_EQ(got.has_value(), value.has_value()) << c.label << " " << field;
        if (value) {
            EXPECT_TRUE(valuesEqual(*got, *value)) << c.label << " " << field;
        }
    }
}

// The shape serves the cases below. meta has two keys so that merging and replacing can be told
// apart: writing k alone keeps j = 2 in a merge and loses it in a replacement. tags overlaps with
// the union operand, and count is an integer that can be incremented.
const Document kBase
    = doc(QStringLiteral("a"),
          { { QStringLiteral("title"), str("x") },
            { QStringLiteral("count"), num(2) },
            { QStringLiteral("tags"), Value::array({ str("a"), str("b") }) },
            { QStringLiteral("meta"),
              Value::map({ { QStringLiteral("k"), num(1) }, { QStringLiteral("j"), num(2) } }) } });

// Some results worked out from kBase: an increment of 3 on count gives 2 + 3 = 5, while 1.5 on the
// absent field other gives 1.5 as if from zero. The union of [a, b] with [b, c] gives [a, b, c],
// keeping the old order and adding b no second time. Setting meta.k by dotted path keeps meta.j;
// passing meta as a map in an update drops it.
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
    [](const auto &info) { return caseName(info.param.label); });

// Bad input is refused while the write is being parsed, before a mutation exists that could be
// queued or shown.
TEST(LocalWriteRules, DeleteSentinelNeedsMergeOrUpdate)
{
    // Without merge, a set already drops the fields it does not name, so a delete marker has
    // nothing to act on and counts as an error.
    EXPECT_THROW(parseSetData(name("a"), { { QStringLiteral("x"), FieldValue::deleteField() } }, false),
                 FirestoreError);
    // An update has to name at least one field.
    EXPECT_THROW(parseUpdateData(name("a"), MapFieldValue {}), FirestoreError);
    // "a..b" splits into a, an empty segment and b, and an empty segment is not a valid field
    // name.
    EXPECT_THROW(parseUpdateData(name("a"), MapFieldValue { { QStringLiteral("a..b"), 1 } }), FirestoreError);
}

// A pending server time has two faces: the raw value carries the local write time and takes part
// in sorting, while presentValue gives readers null. Code that hands values to callers needs the
// second, code that orders documents the first.
TEST(LocalWriteRules, ServerTimeReadsNullAndSortsAfterEveryTimestamp)
{
    // There is no base document, so the result comes from the write alone, and the 5 given to
    // applyLocal is the time the pending value is ordered by.
    const auto pending
        = parseSetData(name("a"), { { QStringLiteral("createdAt"), FieldValue::serverTimestamp() } }, false)
              .applyLocal(std::nullopt, Timestamp { 5, 0 });
    ASSERT_TRUE(pending);
    const Value raw = *at(pending, "createdAt");
    EXPECT_TRUE(isPendingServerTime(raw));
    EXPECT_TRUE(presentValue(raw).isNull());
    EXPECT_GT(compareValues(raw, Value::timestamp(Timestamp { 4102444800, 0 })), 0);
    // Compares the pending time from 5 with one from 6. Both sort after real timestamps, so the
    // local time decides between them and the earlier write comes first.
    EXPECT_LT(compareValues(raw, pendingServerTime(Timestamp { 6, 0 })), 0)
        << "pending times keep their write order";

    // A filter on a timestamp range does not match a pending time (the types differ).
    Query q;
    q.parent = kRoot;
    q.collectionId = QStringLiteral("rooms");
    q.where = Filter::where(path("createdAt"), FilterOp::GreaterThan, Value::timestamp(Timestamp { 1, 0 }));
    // The parent and collection fit the document, which leaves the filter to refuse it. Sorting
    // after the timestamp 1 is not enough to satisfy GreaterThan, so filtering cannot rely on
    // compareValues alone.
    EXPECT_FALSE(q.matches(*pending));
}

// One ordinary field and one transform go into the same update, to show that they travel in
// separate parts of the request.
TEST(LocalWriteRules, WireFormOfWrites)
{
    const Mutation update
        = parseUpdateData(name("a"),
                          MapFieldValue { { QStringLiteral("readAt"), FieldValue::serverTimestamp() },
                                          { QStringLiteral("isRead"), true } });
    const QJsonObject json = update.toJson();
    // The precondition makes the server refuse an update of a missing document, in line with
    // applyLocal, which yields no document in that case.
    EXPECT_EQ(json.value("currentDocument").toObject().value("exists").toBool(), true);
    const QJsonArray mask = json.value("updateMask").toObject().value("fieldPaths").toArray();
    // In Firestore a field that is in the mask but has no value in the write is deleted. Listing
    // readAt there would therefore ask for a deletion next to the transform that sets it.
    ASSERT_EQ(mask.size(), 1) << "a transform is not part of the mask";
    EXPECT_EQ(mask[0].toString(), QStringLiteral("isRead"));
    const QJsonArray transforms = json.value("updateTransforms").toArray();
    ASSERT_EQ(transforms.size(), 1);
    EXPECT_EQ(transforms[0].toObject().value("setToServerValue").toString(), QStringLiteral("REQUEST_TIME"));
    EXPECT_EQ(deleteMutation(name("a")).toJson().value("delete").toString(), name("a"));
}

// ---- the cache and the write queue ----

const LocalStore::Horizon kUnsynced = std::nullopt;

// applyRemote returns whether the copy was taken. With 20 held, the copy from 10 is refused and v
// stays 2. The absence read at 30 is then kept as knowledge with a time of its own, which is why
// the document from 20 is refused afterwards instead of reappearing.
TEST(LocalStoreVersions, OlderVersionsAreDroppedAndAbsenceCountsFromItsReadTime)
{
    LocalStore store;
    EXPECT_TRUE(store.applyRemote(name("a"), doc("a", { { QStringLiteral("v"), num(2) } }, 20), { 20, 0 }));
    EXPECT_FALSE(store.applyRemote(name("a"), doc("a", { { QStringLiteral("v"), num(1) } }, 10), { 10, 0 }));
    EXPECT_TRUE(valuesEqual(*at(store.localView(name("a"), kUnsynced), "v"), num(2)));
    // A delete seen at a later read time wins; an older version after it does not bring it back.
    EXPECT_TRUE(store.applyRemote(name("a"), std::nullopt, { 30, 0 }));
    EXPECT_FALSE(store.applyRemote(name("a"), doc("a", { { QStringLiteral("v"), num(2) } }, 20), { 20, 0 }));
    EXPECT_FALSE(store.localView(name("a"), kUnsynced));
}

// What an acknowledged write shows, by the horizon of the view that looks and what the cache holds.
TEST(LocalStoreQueue, AcknowledgedWriteIsAnOverlayUntilTheServerCopyContainsIt)
{
    // Follows one write through its life: queued at 11, acknowledged with version 40, passed by a
    // server copy from 30, and settled by the copy from 40.
    LocalStore store;
    store.hold(name("a"));
    store.applyRemote(name("a"), doc("a", { { QStringLiteral("n"), num(1) } }, 10), { 10, 0 });
    // The returned number identifies the batch in the later calls to acknowledge and hasBatch.
    const int batch = store.addBatch(
        { parseUpdateData(name("a"),
                          MapFieldValue { { QStringLiteral("n"), FieldValue::increment(qint64(1)) },
                                          { QStringLiteral("at"), FieldValue::serverTimestamp() } }) },
        { 11, 0 });
    EXPECT_TRUE(store.hasPendingWrites(name("a"), kUnsynced));
    // The cached 1 plus the queued increment of 1. The sum exists only in the view, as the check
    // of the cache entry further down shows.
    EXPECT_TRUE(valuesEqual(*at(store.localView(name("a"), kUnsynced), "n"), num(2)));
    EXPECT_TRUE(isPendingServerTime(*at(store.localView(name("a"), kUnsynced), "at")));

    // The answer changes nothing in the cache: the write stays an overlay, still pending.
    store.acknowledge(batch, { WriteResult { Timestamp { 40, 0 }, { Value::timestamp({ 40, 0 }), num(5) } } },
                      { 40, 0 });
    // The cache still holds version 10, older than the write's 40. Dropping the batch now would
    // make the view fall back from the written value to the old one until the server copy arrived.
    ASSERT_TRUE(store.hasBatch(batch));
    // The server's answer of 5 for n is not copied into the cached document, which keeps the 1 it
    // was last sent.
    EXPECT_TRUE(valuesEqual(store.entry(name("a"))->doc->fields.value(QStringLiteral("n")), num(1)));
    // The horizon is how far a view has seen the server. At 39 it cannot have seen a write of
    // version 40, so the overlay still counts; at 40, in the next check, it no longer does.
    EXPECT_TRUE(store.hasPendingWrites(name("a"), LocalStore::Horizon(Timestamp { 39, 0 })));
    // A view that has seen the server at the write's version or later shows the cache only.
    EXPECT_FALSE(store.hasPendingWrites(name("a"), LocalStore::Horizon(Timestamp { 40, 0 })));
    // Shows 1 and not 2 or 5: at horizon 40 the overlay is left out, and the cache has not yet
    // received a copy newer than 10.
    EXPECT_TRUE(valuesEqual(*at(store.localView(name("a"), Timestamp { 40, 0 }), "n"), num(1)));

    // An older server copy does not settle it; the copy at the write's version does, whatever it holds.
    store.applyRemote(name("a"), doc("a", { { QStringLiteral("n"), num(3) } }, 30), { 30, 0 });
    // The copy from 30 replaces the cached one but is older than 40, so it cannot contain the
    // write and the overlay has to stay on top of it.
    EXPECT_TRUE(store.hasBatch(batch));
    store.applyRemote(name("a"),
                      doc("a", { { QStringLiteral("n"), num(5) }, { QStringLiteral("extra"), num(1) } }, 40),
                      { 40, 0 });
    // The arrival of the copy from 40 removes the batch by itself, with no call to settle. Even a
    // view with no horizon then has nothing pending and reads the server's document, including the
    // field extra that the write never mentioned.
    EXPECT_FALSE(store.hasBatch(batch));
    EXPECT_FALSE(store.hasPendingWrites(name("a"), kUnsynced));
    EXPECT_TRUE(at(store.localView(name("a"), kUnsynced), "extra").has_value());
}

// A write that changes nothing produces no new version, so waiting for a newer server copy could
// leave it pending forever. The version in the result is what tells such a write from one that
// must wait.
TEST(LocalStoreQueue, WriteThatChangedNothingSettlesWithTheVersionAlreadyHeld)
{
    struct Case {
        const char *label;
        Mutation write;
        WriteResult result;
        bool settled;
    };
    const QList<Case> cases {
        { "an update to the same value keeps the version held",
          parseUpdateData(name("a"), MapFieldValue { { QStringLiteral("n"), 1 } }),
          WriteResult { Timestamp { 10, 0 }, {} }, true },
        { "a merge that changed something waits for its new version",
          parseSetData(name("a"), { { QStringLiteral("n"), 2 } }, true),
          WriteResult { Timestamp { 40, 0 }, {} }, false },
        { "a delete waits for a copy at its commit time", deleteMutation(name("a")), WriteResult {}, false },
    };
    for (const Case &c : cases) {
        LocalStore store;
        store.hold(name("a"));
        // The version is 10 and the read time 20, so that the two can be told apart. The unchanged
        // update returns version 10 and matches the version held. The merge returns 40, which is
        // beyond both. The delete has an empty result, so the commit time 40 passed to acknowledge
        // is what its copy must reach.
        store.applyRemote(name("a"), doc("a", { { QStringLiteral("n"), num(1) } }, 10), { 20, 0 });
        const int batch = store.addBatch({ c.write }, { 11, 0 });
        store.acknowledge(batch, { c.result }, { 40, 0 });
        // Both checks have to agree: a settled write leaves the queue and stops counting as
        // pending, and an unsettled one does neither.
        EXPECT_EQ(!store.hasBatch(batch), c.settled) << c.label;
        EXPECT_EQ(store.hasPendingWrites(name("a"), kUnsynced), !c.settled) << c.label;
    }
}

// The rolled back view must be what the cached document gives with only the remaining write on
// top: v returns to the cached 1 and w is still 3. The second batch does not depend on the first
// being there, and the document stays pending because of it.
TEST(LocalStoreQueue, RejectedWriteRollsBackAndLaterWritesStillApply)
{
    LocalStore store;
    store.hold(name("a"));
    store.applyRemote(name("a"), doc("a", { { QStringLiteral("v"), num(1) } }), { 10, 0 });
    const int first = store.addBatch(
        { parseUpdateData(name("a"), MapFieldValue { { QStringLiteral("v"), 2 } }) }, { 11, 0 });
    store.addBatch({ parseUpdateData(name("a"), MapFieldValue { { QStringLiteral("w"), 3 } }) }, { 12, 0 });
    store.reject(first);
    const auto view = store.localView(name("a"), kUnsynced);
    EXPECT_TRUE(valuesEqual(*at(view, "v"), num(1)));
    EXPECT_TRUE(valuesEqual(*at(view, "w"), num(3)));
    EXPECT_TRUE(store.hasPendingWrites(name("a"), kUnsynced));
}

TEST(LocalStoreCache, EntriesLastWhileHeldByATargetOrAWrite)
{
    LocalStore store;
    // Read without a holder: gone at the next collection.
    store.applyRemote(name("read"), doc("read", {}), { 10, 0 });
    // Held by a target's result.
    store.hold(name("member"));
    // The hold was taken before the document arrived, so a name can be held while the cache has
    // nothing for it yet.
    store.applyRemote(name("member"), doc("member", {}), { 10, 0 });
    // Held by a queued write, until the write is answered and settled.
    store.applyRemote(name("written"), doc("written", {}), { 10, 0 });
    // No hold is taken for this document; the queued batch alone has to keep it in the cache.
    const int batch
        = store.addBatch({ parseSetData(name("written"), { { QStringLiteral("x"), 1 } }, false) }, { 11, 0 });
    // Returns the names it dropped. Only the document with neither a hold nor a queued write goes.
    EXPECT_EQ(store.collectGarbage(), QStringList { name("read") });
    EXPECT_TRUE(store.entry(name("member")));
    EXPECT_TRUE(store.entry(name("written")));

    // Being acknowledged is not enough to let go: the version 40 is newer than the cached 10, so
    // the batch would still wait for a server copy. The explicit settle below ends that wait for
    // this document.
    store.acknowledge(batch, { WriteResult { Timestamp { 40, 0 }, {} } }, { 40, 0 });
    store.settle(batch, name("written"));
    store.release(name("member"));
    QStringList dropped = store.collectGarbage();
    // Sorted because the order in which entries are dropped is not part of what is tested.
    dropped.sort();
    EXPECT_EQ(dropped, (QStringList { name("member"), name("written") }));
    EXPECT_EQ(store.cacheSize(), 0);
}

// ---- views ----

ListenQuery byOrder(std::optional<int> limit = std::nullopt, bool last = false)
{
    // Sorts ascending by o. Documents with equal o fall back to their names, the implicit last
    // order. limitToLast picks which end a limit keeps and has no bearing on the order of the
    // rows.
    ListenQuery q;
    q.query.parent = kRoot;
    q.query.collectionId = QStringLiteral("rooms");
    q.query.orderBy << OrderBy { path("o"), false };
    q.query.limit = limit;
    q.limitToLast = last;
    return q;
}

using Rows = QList<std::tuple<const char *, qint64, bool>>;

// The updates that turn a view into exactly these rows.
QList<TargetView::Update> updatesTo(const TargetView &view, const Rows &rows)
{
    // Describes a whole target state as updates: the wanted rows, plus a removal for whatever the
    // view reports beyond them. An empty view therefore gets additions only, and the same function
    // serves for both the before and the after state of a case.
    QList<TargetView::Update> out;
    QSet<QString> keep;
    for (const auto &[id, order, pending] : rows) {
        const QString n = name(QString::fromUtf8(id));
        keep.insert(n);
        // The version is the default 10 in both states, so a row counts as changed through its o
        // value or its pending flag, not through a new timestamp.
        out << TargetView::Update { n, doc(QString::fromUtf8(id), { { QStringLiteral("o"), num(order) } }),
                                    pending };
    }
    for (const QString &n : view.names()) {
        if (!keep.contains(n))
            out << TargetView::Update { n, std::nullopt, false };
    }
    return out;
}

// Indices follow the order in which changes are replayed: removals, then additions, then
// modifications. An old index of -1 means the row was not there before, a new index of -1 that it
// is gone.
struct DiffCase {
    const char *label;
    Rows before;
    Rows after;
    QList<std::tuple<DocumentChange::Type, const char *, int, int, bool>> expect; // ..., metadata only
};

class DocChanges : public ::testing::TestWithParam<DiffCase> { };

TEST_P(DocChanges, ReplayGivesTheIndices)
{
    const DiffCase &c = GetParam();
    TargetView view(byOrder());
    // Only builds the starting rows, so its changes are ignored; the ones compared come from the
    // second apply.
    view.apply(updatesTo(view, c.before));
    const auto changes = view.apply(updatesTo(view, c.after));
    // Has to stop the test on a mismatch, since the loop uses the index into changes to read
    // expect as well.
    ASSERT_EQ(changes.size(), c.expect.size()) << c.label;
    for (qsizetype i = 0; i < changes.size(); ++i) {
        const auto &[type, id, oldIndex, newIndex, metadataOnly] = c.expect[i];
        EXPECT_EQ(changes[i].type, type) << c.label << " #" << i;
        EXPECT_EQ(changes[i].row->doc.id(), QString::fromUtf8(id)) << c.label << " #" << i;
        EXPECT_EQ(changes[i].oldIndex, oldIndex) << c.label << " #" << i;
        EXPECT_EQ(changes[i].newIndex, newIndex) << c.label << " #" << i;
        EXPECT_EQ(changes[i].metadataOnly, metadataOnly) << c.label << " #" << i;
    }
}

using T = DocumentChange::Type;
// The first case traced: [a, b, c] loses b at 1 and is [a, c]; d enters at 1 and gives [a, d, c];
// c is then modified at 2 and stays there. For two removals from [a, b, c], a leaves at 0, after
// which c sits at 1 and not at its original 2. A move is taken out first: a leaves 0, and 2 is its
// place after [b, c].
INSTANTIATE_TEST_SUITE_P(
    Cases, DocChanges,
    ::testing::Values(
        DiffCase { "removed, then added, then modified",
                   { { "a", 1, false }, { "b", 2, false }, { "c", 3, false } },
                   { { "a", 1, false }, { "d", 2, false }, { "c", 4, false } },
                   { { T::Removed, "b", 1, -1, false },
                     { T::Added, "d", -1, 1, false },
                     { T::Modified, "c", 2, 2, false } } },
        DiffCase { "a modified document that moves gets both positions",
                   { { "a", 1, false }, { "b", 2, false }, { "c", 3, false } },
                   { { "b", 2, false }, { "c", 3, false }, { "a", 9, false } },
                   { { T::Modified, "a", 0, 2, false } } },
        DiffCase { "several additions in query order",
                   { { "b", 2, false } },
                   { { "a", 1, false }, { "b", 2, false }, { "c", 3, false } },
                   { { T::Added, "a", -1, 0, false }, { T::Added, "c", -1, 2, false } } },
        DiffCase { "removals count on the list as it shrinks",
                   { { "a", 1, false }, { "b", 2, false }, { "c", 3, false } },
                   { { "b", 2, false } },
                   { { T::Removed, "a", 0, -1, false }, { T::Removed, "c", 1, -1, false } } },
        DiffCase { "a pending flag alone is a metadata change in place",
                   { { "a", 1, true }, { "b", 2, false } },
                   { { "a", 1, false }, { "b", 2, false } },
                   { { T::Modified, "a", 0, 0, true } } },
        DiffCase { "equal data is no change at all", { { "a", 1, false } }, { { "a", 1, false } }, {} }),
    [](const auto &info) { return caseName(info.param.label); });

// A listener that has heard nothing yet needs the current rows as additions, not the changes of
// the latest apply. The updates come in as b, a, and the additions go out in query order.
TEST(DocChangesFirst, EveryDocumentIsAddedInOrder)
{
    TargetView view(byOrder());
    view.apply(updatesTo(view, { { "b", 2, false }, { "a", 1, false } }));
    const auto changes = view.everythingAdded();
    ASSERT_EQ(changes.size(), 2);
    EXPECT_EQ(changes[0].row->doc.id(), QStringLiteral("a"));
    EXPECT_EQ(changes[1].type, T::Added);
    EXPECT_EQ(changes[1].oldIndex, -1);
    EXPECT_EQ(changes[1].newIndex, 1);
}

TEST(QueryViews, LimitsTrimFromTheRightEnd)
{
    auto ids = [](const TargetView &v) {
        QStringList out;
        for (const ViewRowPtr &r : v.rows())
            out << r->doc.id();
        return out;
    };
    // The same limit of 2, once from the front and once from the back.
    TargetView first(byOrder(2)), last(byOrder(2, true));
    const Rows five {
        { "d1", 1, false }, { "d2", 2, false }, { "d3", 3, false }, { "d4", 4, false }, { "d5", 5, false }
    };
    first.apply(updatesTo(first, five));
    last.apply(updatesTo(last, five));
    EXPECT_EQ(ids(first), (QStringList { "d1", "d2" }));
    EXPECT_EQ(ids(last), (QStringList { "d4", "d5" }));
    // A write that moves a document to the front pushes the last one out of a limit.
    const auto changes = first.apply(
        { TargetView::Update { name("d5"), doc("d5", { { QStringLiteral("o"), num(0) } }), true } });
    // d5 drops from 5 to 0 and becomes the first row, leaving one place for d1. It was outside the
    // limit before, so the listener gets it as Added and not as Modified, after the removal of d2
    // that makes room.
    EXPECT_EQ(ids(first), (QStringList { "d5", "d1" }));
    ASSERT_EQ(changes.size(), 2);
    EXPECT_EQ(changes[0].type, T::Removed);
    EXPECT_EQ(changes[0].row->doc.id(), QStringLiteral("d2"));
    EXPECT_EQ(changes[1].type, T::Added);
    EXPECT_EQ(changes[1].newIndex, 0);
}

ListenQuery keepingLast(int n)
{
    // A window has no limit in its query; keepLast alone bounds it, and rows it lets go are
    // collected through takeTrimmed instead of being reported as removals.
    ListenQuery q = byOrder();
    q.keepLast = n;
    return q;
}

// Changes replayed on the names they apply to.
void replay(QList<QString> &shown, const QList<ViewChange> &changes, const std::string &where)
{
    // The changes have to be applied in the order given, because each index counts on the list
    // left by the change before it. A modification is a removal followed by an insertion, so its
    // new index counts without the old row. Reading through value() turns an index out of range
    // into a failed comparison.
    for (const ViewChange &c : changes) {
        if (c.type == T::Removed || c.type == T::Modified) {
            ASSERT_EQ(shown.value(c.oldIndex), c.row->doc.name) << where;
            shown.removeAt(c.oldIndex);
        }
        if (c.type == T::Added || c.type == T::Modified)
            shown.insert(c.newIndex, c.row->doc.name);
    }
}

QList<QString> namesOf(const QList<ViewRowPtr> &rows)
{
    QList<QString> out;
    for (const ViewRowPtr &r : rows)
        out << r->doc.name;
    return out;
}

// Random updates against a view built from scratch each time: the kept rows, and the changes replayed on
// the previous rows, must both give the freshly sorted result. A window (keepLast) holds what follows the
// newest row it pushed out, at most its size; the changes since rows raised a few steps earlier, replayed
// on those, give the rows as they are.
TEST(QueryViews, IncrementalViewMatchesAFullSortForManySeeds)
{
    // The seed fixes the whole run, so a failure can be repeated from the seed and step in its
    // message. The four queries draw from one generator in turn; changing what one of them
    // consumes also changes the data of those after it.
    for (quint32 seed = 1; seed <= 40; ++seed) {
        QRandomGenerator rng(seed);
        for (const ListenQuery &q : { byOrder(), byOrder(4), byOrder(4, true), keepingLast(4) }) {
            TargetView view(q);
            QHash<QString, Document> truth;
            QList<QString> shown;
            QList<ViewRowPtr> earlier;
            std::optional<Document> floor; // the window's: the newest document it pushed out
            for (int step = 0; step < 60; ++step) {
                QList<TargetView::Update> updates;
                const int n = 1 + int(rng.bounded(5));
                for (int k = 0; k < n; ++k) {
                    // Twelve names and only six values of o make ties, repeats within one batch
                    // and removals of absent documents frequent. When a name occurs twice in a
                    // batch, the later entry wins in truth, and the view must come to the same
                    // result.
                    const QString id = QStringLiteral("d%1").arg(rng.bounded(12));
                    if (rng.bounded(4) == 0) {
                        truth.remove(name(id));
                        updates << TargetView::Update { name(id), std::nullopt, false };
                    } else {
                        const Document d = doc(id, { { QStringLiteral("o"), num(rng.bounded(6)) } });
                        truth.insert(name(id), d);
                        // The random pending flag can change a row whose data stays the same.
                        // truth does not record it, as the comparison below is about names and
                        // their order.
                        updates << TargetView::Update { name(id), d, rng.bounded(2) == 0 };
                    }
                }
                const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
                const QList<ViewChange> changes = view.apply(updates);
                // A window's rows pushed out leave without a change: as if they had left before. Only rows
                // a listener has heard of are pushed out, the newest of them the window's new front.
                for (const QString &n : view.takeTrimmed()) {
                    // These rows must leave shown before the replay, because the indices in
                    // changes count on a list that no longer has them.
                    ASSERT_TRUE(shown.contains(n)) << where << ": " << n.toStdString() << " never heard";
                    shown.removeAll(n);
                    const Document d = truth.value(n); // as the view held it when it pushed it out
                    // The floor only moves up. Several rows can be pushed out in one step, in no
                    // assumed order, and the highest of them by query order becomes the boundary.
                    if (!floor || Query::compare(d, *floor, q.query.normalizedOrderBy()) > 0)
                        floor = d;
                }
                replay(shown, changes, where);
                Query unlimited = q.query;
                // The limit is taken off so that the full sorted list is available and can be cut
                // by hand from either end. With 7 documents and a limit of 4, limitToLast keeps
                // positions 3 to 6 and the plain limit 0 to 3.
                unlimited.limit.reset();
                QList<Document> sorted = unlimited.run(truth.values());
                if (q.query.limit && sorted.size() > *q.query.limit)
                    sorted = q.limitToLast ? sorted.mid(sorted.size() - *q.query.limit)
                                           : sorted.mid(0, *q.query.limit);
                if (q.keepLast > 0) {
                    const QList<OrderBy> order = q.query.normalizedOrderBy();
                    if (floor)
                        sorted.removeIf(
                            [&](const Document &d) { return Query::compare(d, *floor, order) <= 0; });
                    // What follows its front; back to its size at a step that brought nothing new.
                    const bool added = std::any_of(changes.cbegin(), changes.cend(),
                                                   [](const ViewChange &c) { return c.type == T::Added; });
                    // The size is checked only when no row was added, so a step with additions is
                    // not held to it. The exact content is still compared below in both cases,
                    // through the floor.
                    if (!added) {
                        ASSERT_LE(view.rows().size(), q.keepLast) << where;
                    }
                }
                // Taken again every seventh step, so changesSince has to bridge up to six steps.
                // On the step where it is taken, it must yield nothing that alters the rows.
                if (step % 7 == 0)
                    earlier = view.rows();
                QList<QString> caughtUp;
                for (const ViewRowPtr &r : std::as_const(earlier)) {
                    // Rows at or below the floor are taken out first, as was done with shown:
                    // changesSince does not report what the window has pushed out.
                    if (!floor || Query::compare(r->doc, *floor, q.query.normalizedOrderBy()) > 0)
                        caughtUp << r->doc.name;
                }
                replay(caughtUp, view.changesSince(earlier), where + " (since)");
                ASSERT_EQ(caughtUp, namesOf(view.rows())) << where << " (since)";
                QStringList expected;
                for (const Document &d : sorted)
                    expected << d.name;
                QStringList kept;
                for (const ViewRowPtr &r : view.rows())
                    kept << r->doc.name;
                // This checks the rows the view holds, and the next line the list a listener would
                // have built from the changes. Keeping them apart shows whether the view or its
                // reported changes went wrong.
                ASSERT_EQ(kept, expected) << "seed " << seed << " step " << step;
                ASSERT_EQ(QStringList(shown), expected) << "seed " << seed << " step " << step;
            }
        }
    }
}

// Asking for the last 3 rows in ascending order is the same as asking for the first 3 in
// descending order, so the wire query turns the order round and the range with it.
TEST(QueryViews, LimitToLastIsSentReversedWithSwappedCursors)
{
    ListenQuery q = byOrder(3, true);
    // The flag places a cursor just before its value, so this start includes 2 while the end below
    // excludes 8: the range is 2 <= o < 8.
    q.query.startAt = Cursor { { num(2) }, true }; // at 2
    q.query.endAt = Cursor { { num(8) }, true }; // before 8
    const Query wire = q.wireQuery();
    ASSERT_EQ(wire.orderBy.size(), 2);
    EXPECT_TRUE(wire.orderBy[0].descending);
    // Ties in o are ordered by name. If only o were reversed, a limit that cuts through a tie
    // would keep the wrong documents of it.
    EXPECT_TRUE(wire.orderBy[1].descending) << "the implicit name order is reversed too";
    ASSERT_TRUE(wire.startAt && wire.endAt);
    EXPECT_TRUE(valuesEqual(wire.startAt->values[0], num(8)));
    // Read downwards, the range starts just after 8, which leaves 8 out, and ends just after 2,
    // which takes 2 in. Swapping the cursors without flipping their flags would let 8 in and lose
    // 2.
    EXPECT_FALSE(wire.startAt->before) << "before 8 becomes after 8 in the reversed order";
    EXPECT_TRUE(valuesEqual(wire.endAt->values[0], num(2)));
    EXPECT_FALSE(wire.endAt->before) << "at 2 becomes at 2 from the other side";
    EXPECT_NE(q.canonicalKey(), byOrder(3, false).canonicalKey());
}

} // namespace
