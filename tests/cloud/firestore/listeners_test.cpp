// Listeners against a real server: what a user of the client sees for local and remote writes,
// through reconnects, offline periods and server restarts.
#include "firestore_fixture.h"

using namespace quillmere::testing;
using namespace quillmere::cloud;

namespace {

// ---- own writes: pending first, then the server's version ----

struct OwnWriteCase {
    const char *label;
    bool serverTime;
    MetadataChanges metadata;
    // The whole log from the first snapshot on, compared line for line, so a missing snapshot
    // fails the case just as an extra one does.
    QStringList expect;
};

class OwnWrite : public FirestoreTest, public ::testing::WithParamInterface<OwnWriteCase> { };

TEST_P(OwnWrite, ShowsAtOnceThenConfirmed)
{
    const OwnWriteCase &c = GetParam();
    // The second client takes no part in the write under test; it exists only to send the
    // barrier's marker.
    auto db = client(), other = client(QStringLiteral("bob"));
    QueryLog log;
    log.listen(db->collection(QStringLiteral("rooms/r/messages")).orderBy(QStringLiteral("createdAt")),
               c.metadata);
    // The empty first snapshot has to be in before the write, because the code below takes
    // snapshots[1] for the one the write causes.
    ASSERT_TRUE(log.waitFor(1));

    MapFieldValue data { { QStringLiteral("text"), "hi" } };
    // Both variants fill createdAt because the query orders by it, and a Firestore query leaves
    // out documents that lack the field it orders by.
    data.insert(QStringLiteral("createdAt"),
                c.serverTime ? FieldValue::serverTimestamp() : FieldValue(Timestamp { 1, 0 }));
    bool done = false;
    // A coroutine lambda reaches its captures through the closure object, not through its own
    // frame. The closure therefore has to be a named local that outlives the suspended write;
    // calling a temporary lambda would leave the captures dangling after the first suspension. The
    // other coroutine lambdas in these tests are named for the same reason.
    auto body = [&]() -> QCoro::Task<void> {
        co_await db->doc(QStringLiteral("rooms/r/messages/m1")).set(data);
        done = true;
        changed();
    };
    // The task is started but not awaited, so the test gets control back while the commit is still
    // under way and can look at the pending stage.
    auto write = body();
    // Never from inside the call; the local write is in the listener (from the event loop) before the
    // commit answers.
    EXPECT_EQ(log.lines.size(), 1);
    ASSERT_TRUE(log.waitFor(2));
    EXPECT_FALSE(done);
    const DocumentSnapshot pending = log.snapshots[1].docs().value(0);
    EXPECT_TRUE(pending.metadata().hasPendingWrites);
    // A pending server time has to be present with a null value, which is different from being
    // absent; the assertion also guards the dereference after it.
    if (c.serverTime) {
        ASSERT_TRUE(pending.get(QStringLiteral("createdAt")));
        EXPECT_TRUE(pending.get(QStringLiteral("createdAt"))->isNull())
            << "a server time reads null until it is known";
    }
    ASSERT_TRUE(waitFor([&] { return done; }, 15000));
    // With plain fields and no metadata changes the confirmation adds no line, so there is nothing
    // in the log to wait for. The barrier gives any surplus snapshot time to arrive before the
    // exact comparison.
    barrier(*db, *other);
    EXPECT_EQ(log.lines, c.expect) << c.label;
    const DocumentSnapshot last = log.snapshots.last().docs().value(0);
    if (c.serverTime && c.metadata == MetadataChanges::Include) {
        EXPECT_EQ(last.get(QStringLiteral("createdAt"))->kind(), Value::Kind::Timestamp);
    }
}

// In "added m1 -1>0" the old index is -1 because m1 was not in the previous list, and the new
// index is 0. The confirming snapshot then reads "modified m1 0>0" with the star gone: the
// position is the same, only the state or the filled-in time differs.
INSTANTIATE_TEST_SUITE_P(
    Cases, OwnWrite,
    ::testing::Values(
        OwnWriteCase { "plain fields, metadata changes: the confirmation is its own snapshot",
                       false,
                       MetadataChanges::Include,
                       { "server []", "server pending [m1*] added m1 -1>0", "server [m1] modified m1 0>0" } },
        OwnWriteCase { "plain fields, no metadata changes: only the data snapshot",
                       false,
                       MetadataChanges::Exclude,
                       { "server []", "server pending [m1*] added m1 -1>0" } },
        OwnWriteCase { "server time: the filled-in time is a data change either way",
                       true,
                       MetadataChanges::Exclude,
                       { "server []", "server pending [m1*] added m1 -1>0", "server [m1] modified m1 0>0" } },
        OwnWriteCase {
            "server time with metadata changes",
            true,
            MetadataChanges::Include,
            { "server []", "server pending [m1*] added m1 -1>0", "server [m1] modified m1 0>0" } }),
    [](const auto &info) {
        // GoogleTest allows no spaces or punctuation in these names and needs them to be unique,
        // so they come from the two flags rather than the label. The four cases cover the four
        // combinations, for example ServerTimeDataOnly.
        return std::string(info.param.serverTime ? "ServerTime" : "Plain")
            + (info.param.metadata == MetadataChanges::Include ? "WithMetadata" : "DataOnly");
    });

// ---- other clients' writes ----

struct RemoteStep {
    const char *what;
    // Run with the other client, never the listening one, so the change can reach the listener
    // only through the server.
    std::function<QCoro::Task<void>(Firestore &)> write;
    const char *expect; // the snapshot it causes
};

struct RemoteCase {
    const char *label;
    // A function rather than a finished query, because the parameters are built before any test
    // has a client; the test calls it with its own.
    std::function<QueryReference(Firestore &)> query;
    QList<RemoteStep> steps;
};

class RemoteWrites : public FirestoreTest, public ::testing::WithParamInterface<RemoteCase> { };

// The map is taken by value so that it lives in the coroutine frame; a reference to the caller's
// temporary would dangle once the task suspends. The path is kept as a bare pointer, so callers
// have to pass something that outlives the write, as string literals do.
QCoro::Task<void> put(Firestore &db, const char *path, MapFieldValue data)
{
    co_await db.doc(QLatin1String(path)).set(data);
}

TEST_P(RemoteWrites, ArriveInOrderWithTheirChanges)
{
    const RemoteCase &c = GetParam();
    auto db = client(), other = client(QStringLiteral("bob"));
    QueryLog log;
    log.listen(c.query(*db));
    ASSERT_TRUE(log.waitFor(1));
    // The start is empty because GoogleTest builds a new fixture for each test, and with it a
    // server on its own temporary data directory.
    EXPECT_EQ(log.lines.value(0), QStringLiteral("server []"));
    for (const RemoteStep &step : c.steps) {
        // Each step may add exactly one line. The wait shows that at least one arrives, and the
        // count after the barrier shows that no second one follows. A failure stops the case,
        // since later steps build on the state this one leaves.
        const qsizetype before = log.lines.size();
        await(step.write(*other));
        ASSERT_TRUE(log.waitFor(before + 1)) << c.label << ": " << step.what;
        barrier(*db, *other);
        ASSERT_EQ(log.lines.size(), before + 1) << c.label << ": " << step.what << "\n"
                                                << log.lines.join(u'\n').toStdString();
        EXPECT_EQ(log.lines.last(), QLatin1String(step.expect)) << c.label << ": " << step.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteWrites,
    ::testing::Values(
        RemoteCase {
            "add, change, delete",
            [](Firestore &db) {
                return db.collection(QStringLiteral("notes")).orderBy(QStringLiteral("at"));
            },
            { { "add n1",
                [](Firestore &db) {
                    return put(db, "notes/n1", { { "at", 1 } });
                },
                "server [n1] added n1 -1>0" },
              { "add n2",
                [](Firestore &db) {
                    return put(db, "notes/n2", { { "at", 2 } });
                },
                "server [n1, n2] added n2 -1>1" },
              { "move n1 last",
                [](Firestore &db) {
                    // Going from 1 to 3 takes n1 past n2, which stands at 2. A move is reported as
                    // one modified change with two different indexes, not as a removal and an
                    // addition.
                    return put(db, "notes/n1", { { "at", 3 } });
                },
                "server [n2, n1] modified n1 0>1" },
              { "delete n2", [](Firestore &db) { return db.doc(QStringLiteral("notes/n2")).remove(); },
                "server [n1] removed n2 0>-1" } } },
        RemoteCase { "a document leaving the query",
                     [](Firestore &db) {
                         return db.collection(QStringLiteral("notes"))
                             .where(QStringLiteral("to"), QStringLiteral("=="), "me");
                     },
                     { { "add",
                         [](Firestore &db) {
                             return put(db, "notes/a", { { "to", "me" } });
                         },
                         "server [a] added a -1>0" },
                       { "readdress",
                         [](Firestore &db) {
                             // The document still exists after this write but no longer matches
                             // the filter, so the listener sees it as removed.
                             return put(db, "notes/a", { { "to", "you" } });
                         },
                         "server [] removed a 0>-1" },
                       { "back",
                         [](Firestore &db) {
                             // For the query this is a new arrival, so it is reported as added
                             // although the document was there all along.
                             return put(db, "notes/a", { { "to", "me" }, { "x", 1 } });
                         },
                         "server [a] added a -1>0" } } },
        RemoteCase {
            "a limit pushes the oldest out and refills after a delete",
            [](Firestore &db) {
                // The two highest values of "at" are kept, still in ascending order. Once m3 is
                // deleted, m1 fits again: "removed m3 1>-1" leaves [m2], then "added m1 -1>0" puts
                // m1 in front and gives [m1, m2].
                return db.collection(QStringLiteral("msgs")).orderBy(QStringLiteral("at")).limitToLast(2);
            },
            { { "m1",
                [](Firestore &db) {
                    return put(db, "msgs/m1", { { "at", 1 } });
                },
                "server [m1] added m1 -1>0" },
              { "m2",
                [](Firestore &db) {
                    return put(db, "msgs/m2", { { "at", 2 } });
                },
                "server [m1, m2] added m2 -1>1" },
              { "m3",
                [](Firestore &db) {
                    // Indexes count in the list as the earlier changes of the same snapshot left
                    // it. Removing m1 at 0 turns [m1, m2] into [m2], so m3 goes in at 1 and not at
                    // 2.
                    return put(db, "msgs/m3", { { "at", 3 } });
                },
                "server [m2, m3] removed m1 0>-1, added m3 -1>1" },
              { "delete m3", [](Firestore &db) { return db.doc(QStringLiteral("msgs/m3")).remove(); },
                "server [m1, m2] removed m3 1>-1, added m1 -1>0" } } },
        RemoteCase { "array-contains and in filters",
                     [](Firestore &db) {
                         return db.collection(QStringLiteral("chats"))
                             .where(QStringLiteral("users"), QStringLiteral("array-contains"), "u1")
                             .where(QStringLiteral("kind"), QStringLiteral("in"),
                                    FieldValue::array({ Value::string("dm"), Value::string("group") }));
                     },
                     { { "match",
                         [](Firestore &db) {
                             return put(db, "chats/c1",
                                        { { "users", FieldValue::array({ Value::string("u1") }) },
                                          { "kind", "dm" } });
                         },
                         "server [c1] added c1 -1>0" },
                       { "the member's room changes kind",
                         [](Firestore &db) {
                             // The new kind is also in the list of the "in" filter, so the
                             // document never leaves the result and the change is modified, not
                             // removed and added.
                             return put(db, "chats/c1",
                                        { { "users", FieldValue::array({ Value::string("u1") }) },
                                          { "kind", "group" } });
                         },
                         "server [c1] modified c1 0>0" } } }),
    [](const auto &info) { return caseName(info.param.label); });

// ---- several changes in one commit ----

TEST_F(FirestoreTest, MixedChangesOfOneCommitComeAsOneSnapshot)
{
    auto db = client(), other = client(QStringLiteral("bob"));
    // The values 10, 20, 30 and 40 leave gaps for the batch to insert into. They are written
    // before the listener starts, so its first snapshot reports all four as added.
    for (int i = 1; i <= 4; ++i)
        await(other->doc(QStringLiteral("list/d%1").arg(i)).set({ { QStringLiteral("o"), i * 10 } }));
    QueryLog log;
    log.listen(db->collection(QStringLiteral("list")).orderBy(QStringLiteral("o")));
    ASSERT_TRUE(log.waitFor(1));
    EXPECT_EQ(
        log.lines[0],
        QStringLiteral("server [d1, d2, d3, d4] added d1 -1>0, added d2 -1>1, added d3 -1>2, added d4 -1>3"));

    // Nothing is sent until commit(). The updates change only the fields they name, so d1 gains x
    // and keeps its order value of 10.
    WriteBatch batch = other->batch();
    batch.remove(other->doc(QStringLiteral("list/d2")));
    batch.set(other->doc(QStringLiteral("list/d5")), { { QStringLiteral("o"), 25 } });
    batch.update(other->doc(QStringLiteral("list/d4")), { { QStringLiteral("o"), 5 } });
    batch.update(other->doc(QStringLiteral("list/d1")), { { QStringLiteral("x"), true } });
    await(batch.commit());
    ASSERT_TRUE(log.waitFor(2));
    barrier(*db, *other);
    EXPECT_EQ(log.lines.size(), 2) << "one commit, one snapshot";
    // Applied in turn to [d1, d2, d3, d4]: removing d2 at 1 gives [d1, d3, d4]; adding d5 (25) at
    // 1 gives [d1, d5, d3, d4]; d4, now 5, moves from 3 to 0 and gives [d4, d1, d5, d3]. By then
    // d1 stands at 1, hence 1>1 although it was first at the start.
    EXPECT_EQ(
        log.lines.last(),
        QStringLiteral(
            "server [d4, d1, d5, d3] removed d2 1>-1, added d5 -1>1, modified d4 3>0, modified d1 1>1"));
}

// ---- document listeners ----

TEST_F(FirestoreTest, DocumentListenerSeesCreateChangeAndDelete)
{
    auto db = client(), other = client(QStringLiteral("bob"));
    QStringList events;
    auto reg = db->doc(QStringLiteral("users/u1"))
                   .addSnapshotListener([&](const DocumentSnapshot &s, const FirestoreError *) {
                       const auto nick = s.get(QStringLiteral("nickname"));
                       // A document that does not exist still produces an event, with "-" for the
                       // absent nickname. The cache suffix makes the final comparison fail if an
                       // event was not confirmed by the server.
                       events << QStringLiteral("%1 %2%3").arg(
                           s.exists() ? QStringLiteral("exists") : QStringLiteral("missing"),
                           nick ? nick->stringValue() : QStringLiteral("-"),
                           s.metadata().fromCache ? QStringLiteral(" cache") : QString());
                       changed();
                   });
    ASSERT_TRUE(waitFor([&] { return events.size() == 1; }, 15000));
    // Each write waits for its event before the next one goes out; sent back to back, two changes
    // could reach the listener as a single snapshot.
    await(other->doc(QStringLiteral("users/u1")).set({ { QStringLiteral("nickname"), "kim" } }));
    ASSERT_TRUE(waitFor([&] { return events.size() == 2; }, 15000));
    await(other->doc(QStringLiteral("users/u1")).update({ { QStringLiteral("nickname"), "lee" } }));
    ASSERT_TRUE(waitFor([&] { return events.size() == 3; }, 15000));
    await(other->doc(QStringLiteral("users/u1")).remove());
    ASSERT_TRUE(waitFor([&] { return events.size() == 4; }, 15000));
    EXPECT_EQ(events, (QStringList { "missing -", "exists kim", "exists lee", "missing -" }));
}

TEST_F(FirestoreTest, IdenticalListenersShareOneTargetAndOutliveEachOther)
{
    auto db = client(), other = client(QStringLiteral("bob"));
    auto q = db->collection(QStringLiteral("rooms")).orderBy(QStringLiteral("n"));
    QueryLog first, second;
    first.listen(q);
    // Built afresh instead of reusing q, so the two listeners hold equal queries that come from
    // separate objects.
    second.listen(db->collection(QStringLiteral("rooms")).orderBy(QStringLiteral("n")));
    ASSERT_TRUE(first.waitFor(1) && second.waitFor(1));
    first.registration.remove();
    await(other->doc(QStringLiteral("rooms/a")).set({ { QStringLiteral("n"), 1 } }));
    // The second listener's snapshot is the sign that the write has reached db, which makes the
    // unchanged line count of the first one meaningful.
    ASSERT_TRUE(second.waitFor(2));
    EXPECT_EQ(first.lines.size(), 1) << "a removed listener gets nothing more";
    EXPECT_EQ(second.lines.last(), QStringLiteral("server [a] added a -1>0"));
}

// ---- failures ----

TEST_F(FirestoreTest, RejectedWriteIsRolledBackAndReported)
{
    auto db = client();
    QueryLog log;
    log.listen(db->collection(QStringLiteral("files")), MetadataChanges::Include);
    ASSERT_TRUE(log.waitFor(1));
    // That is 1,126,400 one-byte characters, against the 1,048,576 bytes Firestore allows a
    // document.
    const QString huge(1100 * 1024, QLatin1Char('x')); // over the document size limit
    QString code;
    const MapFieldValue body { { QStringLiteral("body"), huge } };
    // The error has to be caught inside the coroutine: nobody awaits the task, so an uncaught one
    // would leave code empty and the wait below would run out.
    auto body1 = [&]() -> QCoro::Task<void> {
        try {
            co_await db->doc(QStringLiteral("files/big")).set(body);
        } catch (const FirestoreError &e) {
            code = e.code();
            changed();
        }
    };
    auto running1 = body1();
    ASSERT_TRUE(waitFor([&] { return !code.isEmpty(); }, 15000));
    EXPECT_EQ(code, QStringLiteral("invalid-argument"));
    // The reported error and the snapshot that takes the document back are waited for separately,
    // so the test does not depend on which comes first. The three lines are the empty start, the
    // pending write and the rollback.
    ASSERT_TRUE(log.waitFor(3));
    EXPECT_EQ(log.lines.mid(1),
              (QStringList { "server pending [big*] added big -1>0", "server [] removed big 0>-1" }));
}

TEST_F(FirestoreTest, ListenerErrorCarriesTheCode)
{
    auto db = client();
    Array many;
    // Firestore accepts at most 30 values in an "in" filter, so 40 make the query invalid.
    for (int i = 0; i < 40; ++i)
        many << Value::integer(i);
    QueryLog log;
    log.listen(db->collection(QStringLiteral("rooms"))
                   .where(QStringLiteral("n"), QStringLiteral("in"), FieldValue::array(many)));
    ASSERT_TRUE(waitFor([&] { return !log.error.isEmpty(); }, 15000));
    EXPECT_EQ(log.error, QStringLiteral("invalid-argument"));
}

// ---- offline and back ----

TEST_F(FirestoreTest, OfflineWritesQueueAndListenersReportTheCache)
{
    auto db = client(), other = client(QStringLiteral("bob"));
    await(other->doc(QStringLiteral("notes/a")).set({ { QStringLiteral("n"), 1 } }));
    QueryLog log;
    log.listen(db->collection(QStringLiteral("notes")).orderBy(QStringLiteral("n")),
               MetadataChanges::Include);
    ASSERT_TRUE(log.waitFor(1));
    EXPECT_EQ(log.lines[0], QStringLiteral("server [a] added a -1>0"));

    await(db->disableNetwork());
    // Going offline changes no document. The snapshot comes only because metadata changes are
    // included, and it lists no changes after the brackets.
    ASSERT_TRUE(log.waitFor(2));
    EXPECT_EQ(log.lines[1], QStringLiteral("cache [a]"));
    bool written = false;
    const MapFieldValue b { { QStringLiteral("n"), 2 } };
    // Awaiting this write here would run into the guard time, since it cannot finish while the
    // network is off. It stays suspended until enableNetwork() lets the queue go out.
    auto body2 = [&]() -> QCoro::Task<void> {
        co_await db->doc(QStringLiteral("notes/b")).set(b);
        written = true;
        changed();
    };
    auto running2 = body2();
    ASSERT_TRUE(log.waitFor(3));
    EXPECT_EQ(log.lines[2], QStringLiteral("cache pending [a, b*] added b -1>1"));
    // The other client is still online, so c exists on the server while db cannot know of it; that
    // is why c is absent from the cached read that follows.
    await(other->doc(QStringLiteral("notes/c")).set({ { QStringLiteral("n"), 3 } }));
    // Reads while offline come from the cache, with the queued write in them.
    const QuerySnapshot cached
        = await(db->collection(QStringLiteral("notes")).orderBy(QStringLiteral("n")).get());
    // A single read has no earlier snapshot to compare with, so each document counts as added,
    // even a, which the listener has long known.
    EXPECT_EQ(describe(cached), QStringLiteral("cache pending [a, b*] added a -1>0, added b -1>1"));
    QString serverCode;
    auto body3 = [&]() -> QCoro::Task<void> {
        try {
            co_await db->doc(QStringLiteral("notes/a")).get(Source::Server);
        } catch (const FirestoreError &e) {
            serverCode = e.code();
            changed();
        }
    };
    auto running3 = body3();
    // A read that insists on the server has to fail promptly while offline rather than wait for
    // the network, hence the shorter guard time.
    ASSERT_TRUE(waitFor([&] { return !serverCode.isEmpty(); }, 5000));
    EXPECT_EQ(serverCode, QStringLiteral("unavailable"));
    EXPECT_FALSE(written);

    await(db->enableNetwork());
    ASSERT_TRUE(waitFor([&] { return written; }, 15000));
    // The confirmation of b and the arrival of c may come in either order or together, so only the
    // final list is fixed. The prefix also rules out a pending state, which would read "server
    // pending [" and carry a star on b.
    ASSERT_TRUE(waitFor(
        [&] {
            return log.lines.last() == QStringLiteral("server [a, b, c] added c -1>2")
                || log.lines.last().startsWith(QStringLiteral("server [a, b, c]"));
        },
        15000))
        << log.lines.join(u'\n').toStdString();
    const QuerySnapshot last = log.snapshots.last();
    EXPECT_FALSE(last.metadata().fromCache);
    EXPECT_FALSE(last.metadata().hasPendingWrites);
}

// ---- reconnects and restarts ----

TEST_F(FirestoreTest, ServerRestartLosesNothingAndRepeatsNothing)
{
    auto db = client(), other = client(QStringLiteral("bob"));
    QueryLog log;
    log.listen(db->collection(QStringLiteral("msgs")).orderBy(QStringLiteral("at")));
    ASSERT_TRUE(log.waitFor(1));
    await(other->doc(QStringLiteral("msgs/m1")).set({ { QStringLiteral("at"), 1 } }));
    ASSERT_TRUE(log.waitFor(2));

    server.stop();
    // The client has to notice the lost connection first. Otherwise the later wait for an open
    // stream could be satisfied by the old one.
    ASSERT_TRUE(waitFor([&] { return !db->isStreamOpen(); }, 15000));
    ASSERT_TRUE(server.start());
    // Written while the listener is still away, and right after it comes back.
    await(other->doc(QStringLiteral("msgs/m2")).set({ { QStringLiteral("at"), 2 } }));
    await(other->doc(QStringLiteral("msgs/m1")).remove());
    ASSERT_TRUE(waitFor([&] { return db->isStreamOpen(); }, 15000));
    await(other->doc(QStringLiteral("msgs/m3")).set({ { QStringLiteral("at"), 3 } }));
    // The size is tested first, so last() is never called on an empty list. Size 2 ending in m3
    // means that m1 is gone and that both m2 and m3 have arrived.
    ASSERT_TRUE(waitFor(
        [&] {
            return log.snapshots.last().size() == 2
                && log.snapshots.last().docs().last().id() == QLatin1String("m3");
        },
        15000))
        << log.lines.join(u'\n').toStdString();
    barrier(*db, *other);

    // Every document added once, removed once; the final list is the server's.
    QMap<QString, int> added, removed;
    // How the changes are grouped into snapshots depends on when the stream comes back, so the
    // test adds them up over the whole log instead of comparing lines. A replay of the initial
    // state would show up as a second addition of a document.
    for (const QuerySnapshot &s : log.snapshots) {
        for (const DocumentChange &c : s.docChanges()) {
            if (c.type == DocumentChange::Type::Added)
                ++added[c.document.id()];
            if (c.type == DocumentChange::Type::Removed)
                ++removed[c.document.id()];
        }
    }
    EXPECT_EQ(added, (QMap<QString, int> { { "m1", 1 }, { "m2", 1 }, { "m3", 1 } }))
        << log.lines.join(u'\n').toStdString();
    EXPECT_EQ(removed, (QMap<QString, int> { { "m1", 1 } }));
    // Splitting at spaces and keeping parts 0 to 2 gives "server", "[m2," and "m3]", which drops
    // the list of changes that varies with the grouping.
    EXPECT_EQ(describe(log.snapshots.last()).section(u' ', 0, 2), QStringLiteral("server [m2, m3]"));
}

TEST_F(FirestoreTest, ResumeAfterAReconnectReplaysOnlyWhatWasMissed)
{
    auto db = client(), other = client(QStringLiteral("bob"));
    QueryLog log;
    log.listen(db->collection(QStringLiteral("feed")).orderBy(QStringLiteral("at")),
               MetadataChanges::Include);
    ASSERT_TRUE(log.waitFor(1));
    for (int i = 1; i <= 3; ++i)
        await(other->doc(QStringLiteral("feed/f%1").arg(i)).set({ { QStringLiteral("at"), i } }));
    ASSERT_TRUE(waitFor([&] { return log.snapshots.last().size() == 3; }, 15000));
    await(db->disableNetwork());
    await(other->doc(QStringLiteral("feed/f2")).update({ { QStringLiteral("at"), 9 } }));
    await(other->doc(QStringLiteral("feed/f4")).set({ { QStringLiteral("at"), 4 } }));
    // Counted while still offline, so mid(before) holds only what the reconnect brings. The wait
    // below needs the line count as well, or an older snapshot from the server could satisfy it.
    const qsizetype before = log.lines.size();
    await(db->enableNetwork());
    ASSERT_TRUE(waitFor(
        [&] { return !log.snapshots.last().metadata().fromCache && log.lines.size() > before; }, 15000));
    barrier(*db, *other);
    // f4 (4) is added to [f1, f2, f3] while f2 still stands at its old place, so it goes in at 3.
    // Then f2, now 9, moves from 1 to 3, which leaves [f1, f3, f4, f2]. The unchanged f1 and f3
    // are not reported again.
    EXPECT_EQ(log.lines.mid(before),
              (QStringList { "server [f1, f3, f4, f2] added f4 -1>3, modified f2 1>3" }))
        << log.lines.join(u'\n').toStdString();
}

// ---- transactions ----

TEST_F(FirestoreTest, ConcurrentTransactionsBothLand)
{
    auto a = client(), b = client(QStringLiteral("bob"));
    await(a->doc(QStringLiteral("counters/c")).set({ { QStringLiteral("n"), 0 } }));
    int attempts = 0;
    auto bump = [&attempts](Firestore &db) -> QCoro::Task<void> {
        // The function may run more than once, so it reads the counter afresh each time and
        // computes the new value from that read. The attempts of both clients go into the same
        // counter.
        co_await db.runTransaction([&db, &attempts](Transaction &tx) -> QCoro::Task<void> {
            ++attempts;
            const DocumentSnapshot s = co_await tx.get(db.doc(QStringLiteral("counters/c")));
            tx.update(db.doc(QStringLiteral("counters/c")),
                      { { QStringLiteral("n"), s.get(QStringLiteral("n"))->integerValue() + 1 } });
        });
    };
    bool aDone = false, bDone = false;
    auto runA = [&]() -> QCoro::Task<void> {
        co_await bump(*a);
        aDone = true;
        changed();
    };
    auto runB = [&]() -> QCoro::Task<void> {
        co_await bump(*b);
        bDone = true;
        changed();
    };
    auto taskA = runA(), taskB = runB();
    ASSERT_TRUE(waitFor([&] { return aDone && bDone; }, 30000));
    // Read from the server, so that the result does not rest on what a's own cache holds.
    const DocumentSnapshot s = await(a->doc(QStringLiteral("counters/c")).get(Source::Server));
    EXPECT_EQ(s.get(QStringLiteral("n"))->integerValue(), 2);
    // Two attempts are enough if the transactions do not collide; each conflict adds another, so
    // only the lower bound is fixed.
    EXPECT_GE(attempts, 2);
}

TEST_F(FirestoreTest, TransactionThatAlwaysConflictsGivesUpAfterFiveAttempts)
{
    auto a = client(), b = client(QStringLiteral("bob"));
    await(a->doc(QStringLiteral("counters/c")).set({ { QStringLiteral("n"), 0 } }));
    int attempts = 0;
    QString code;
    auto body4 = [&]() -> QCoro::Task<void> {
        try {
            co_await a->runTransaction([&](Transaction &tx) -> QCoro::Task<void> {
                ++attempts;
                const DocumentSnapshot s = co_await tx.get(a->doc(QStringLiteral("counters/c")));
                // Someone else changes the document between our read and our commit, every time.
                const MapFieldValue bump { { QStringLiteral("n"), FieldValue::increment(qint64(100)) } };
                // Awaited before the function returns, so b's change is already committed when a
                // tries to commit and the version a has read is out of date.
                co_await b->doc(QStringLiteral("counters/c")).update(bump);
                tx.update(a->doc(QStringLiteral("counters/c")),
                          { { QStringLiteral("n"), s.get(QStringLiteral("n"))->integerValue() + 1 } });
            });
        } catch (const FirestoreError &e) {
            code = e.code();
            changed();
        }
    };
    auto running4 = body4();
    ASSERT_TRUE(waitFor([&] { return !code.isEmpty(); }, 60000));
    EXPECT_EQ(code, QStringLiteral("aborted"));
    EXPECT_EQ(attempts, 5);
    const DocumentSnapshot s = await(a->doc(QStringLiteral("counters/c")).get(Source::Server));
    // Five attempts with an increment of 100 each make 500. A write of a's that landed would show:
    // the first one, for instance, would have set the counter to 0 + 1 = 1.
    EXPECT_EQ(s.get(QStringLiteral("n"))->integerValue(), 500) << "none of our writes landed";
}

TEST_F(FirestoreTest, TransactionFunctionErrorIsNotRetried)
{
    auto db = client();
    int attempts = 0;
    bool caught = false;
    auto body5 = [&]() -> QCoro::Task<void> {
        try {
            co_await db->runTransaction([&](Transaction &tx) -> QCoro::Task<void> {
                ++attempts;
                co_await tx.get(db->doc(QStringLiteral("rooms/x")));
                throw std::runtime_error("The room is full");
            });
        } catch (const std::runtime_error &e) {
            // Comparing the text shows that the function's own exception comes through unchanged.
            // Any other runtime_error would leave caught false and let the wait run out.
            caught = QLatin1String(e.what()) == QLatin1String("The room is full");
            changed();
        }
    };
    auto running5 = body5();
    ASSERT_TRUE(waitFor([&] { return caught; }, 15000));
    EXPECT_EQ(attempts, 1);
}

// ---- polling ----

TEST_F(FirestoreTest, PollingListenersSeeTheSameChanges)
{
    auto db = client(QStringLiteral("alice"), FirestoreSettings::Listen::Polling),
         other = client(QStringLiteral("bob"));
    EXPECT_TRUE(db->isPolling());
    QueryLog log;
    log.listen(db->collection(QStringLiteral("notes")).orderBy(QStringLiteral("n")));
    ASSERT_TRUE(log.waitFor(1));
    await(other->doc(QStringLiteral("notes/a")).set({ { QStringLiteral("n"), 1 } }));
    // The addition has to be seen before the delete is sent; if both fell between two polls, the
    // listener could miss the document altogether.
    ASSERT_TRUE(log.waitFor(2));
    await(other->doc(QStringLiteral("notes/a")).remove());
    ASSERT_TRUE(log.waitFor(3));
    EXPECT_EQ(log.lines,
              (QStringList { "server []", "server [a] added a -1>0", "server [] removed a 0>-1" }));
}

// ---- a held stream ----

TEST_F(FirestoreTest, HeldStreamConnectsOnlyWhenReleasedAndThenCatchesUp)
{
    auto db = client(), watcher = client(QStringLiteral("bob")), writer = client(QStringLiteral("carol"));
    // The hold has to be in place before the first listener is added, since that is what would
    // otherwise open the stream.
    db->holdListenStream(true);
    QueryLog held, open;
    held.listen(db->collection(QStringLiteral("notes")));
    open.listen(watcher->collection(QStringLiteral("notes")));
    // The prefix accepts only a confirmed state: a cached list starts with "cache", and a pending
    // document would carry a star after its id.
    const auto confirmed = [](const QueryLog &log) {
        return !log.lines.isEmpty() && log.lines.last().startsWith(QStringLiteral("server [a]"));
    };
    await(writer->doc(QStringLiteral("notes/a")).set({ { QStringLiteral("n"), 1 } }));
    // Once the other client's stream has confirmed the write, a stream of db's would have delivered it.
    ASSERT_TRUE(waitFor([&] { return confirmed(open); })) << open.lines.join(u'\n').toStdString();
    EXPECT_FALSE(db->isStreamOpen());
    // Looking for "[a" in the whole log also catches the document in a cached or pending snapshot,
    // not just in a confirmed one.
    EXPECT_FALSE(held.lines.join(u'\n').contains(QStringLiteral("[a")))
        << held.lines.join(u'\n').toStdString();

    db->holdListenStream(false);
    ASSERT_TRUE(waitFor([&] { return confirmed(held); })) << held.lines.join(u'\n').toStdString();
    EXPECT_TRUE(db->isStreamOpen());
}

} // namespace
