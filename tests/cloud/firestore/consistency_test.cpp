// What this process wrote never outlives the server's truth: deleted or departed documents stay gone,
// views end equal to the server's answer, pending flags follow the server's confirmation, and the cache
// keeps only what something holds.
#include "firestore_fixture.h"

#include <QRandomGenerator>

using namespace quillmere::testing;
using namespace quillmere::cloud;

namespace {

QString describeDoc(const DocumentSnapshot &s)
{
    // Gives lines such as "server missing" or "cache exists pending". The last part brings its own
    // leading space, so a confirmed document leaves none at the end.
    return QStringLiteral("%1%2%3").arg(
        s.metadata().fromCache ? QStringLiteral("cache ") : QStringLiteral("server "),
        s.exists() ? QStringLiteral("exists") : QStringLiteral("missing"),
        s.metadata().hasPendingWrites ? QStringLiteral(" pending") : QString());
}

// The callback keeps this object's address, so the object must stay where it is while its listener
// is active. Each snapshot adds one entry to both lists, while an error adds none.
struct DocLog {
    QStringList lines;
    QList<DocumentSnapshot> snapshots;
    ListenerRegistration registration;
    void listen(const DocumentReference &ref, MetadataChanges m = MetadataChanges::Exclude)
    {
        registration = ref.addSnapshotListener(
            [this](const DocumentSnapshot &s, const FirestoreError *e) {
                if (!e) {
                    snapshots << s;
                    lines << describeDoc(s);
                }
                changed();
            },
            m);
    }
    bool waitFor(qsizetype n)
    {
        // The count is the total since the start, not since the last wait. The full name is needed
        // because this member hides the free function.
        return quillmere::testing::waitFor([&] { return lines.size() >= n; });
    }
};

// ---- phantoms ----

struct Phantom {
    const char *label;
    // Runs the story with this process's client and another one; what this process saw at the end.
    std::function<QStringList(FirestoreTest &, Firestore &, Firestore &)> story;
    // The whole log is compared, so one stale snapshot in between fails the case even if the last
    // line is right.
    QStringList expect;
};

class Phantoms : public FirestoreTest, public ::testing::WithParamInterface<Phantom> { };

TEST_P(Phantoms, OwnWritesDoNotOutliveTheServer)
{
    auto db = client(), other = client(QStringLiteral("bob"));
    EXPECT_EQ(GetParam().story(*this, *db, *other), GetParam().expect) << GetParam().label;
}

QueryReference byN(Firestore &db)
{
    return db.collection(QStringLiteral("p")).orderBy(QStringLiteral("n"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Phantoms,
    ::testing::Values(
        Phantom { "own write deleted elsewhere, then a new query listener",
                  [](FirestoreTest &, Firestore &db, Firestore &other) {
                      await(db.doc(QStringLiteral("p/d")).set({ { QStringLiteral("n"), 1 } }));
                      // No listener is active here, so nothing has told this client of the delete
                      // when the next listener starts. Its own confirmed write is the newest it
                      // knows of the document.
                      await(other.doc(QStringLiteral("p/d")).remove());
                      QueryLog log;
                      log.listen(byN(db));
                      EXPECT_TRUE(log.waitFor(1));
                      // The log is read after this and not straight after waitFor(1), which is
                      // content with the first line and would not show an unwanted second one.
                      barrier(db, other);
                      return log.lines;
                  },
                  { "server []" } },
        Phantom { "own write deleted elsewhere, then a new document listener",
                  [](FirestoreTest &, Firestore &db, Firestore &other) {
                      await(db.doc(QStringLiteral("p/d")).set({ { QStringLiteral("n"), 1 } }));
                      await(other.doc(QStringLiteral("p/d")).remove());
                      DocLog log;
                      log.listen(db.doc(QStringLiteral("p/d")));
                      EXPECT_TRUE(log.waitFor(1));
                      barrier(db, other);
                      return log.lines;
                  },
                  { "server missing" } },
        Phantom { "listen, send, remove the listener, deleted elsewhere, listen again",
                  [](FirestoreTest &, Firestore &db, Firestore &other) {
                      QueryLog first;
                      first.listen(byN(db), MetadataChanges::Include);
                      EXPECT_TRUE(first.waitFor(1));
                      await(db.doc(QStringLiteral("p/d")).set({ { QStringLiteral("n"), 1 } }));
                      barrier(db, other);
                      // The listener has to go before the delete. Otherwise it would report the
                      // delete itself, and the second listener would no longer start from outdated
                      // knowledge.
                      first.registration.remove();
                      await(other.doc(QStringLiteral("p/d")).remove());
                      QueryLog second;
                      second.listen(byN(db));
                      EXPECT_TRUE(second.waitFor(1));
                      barrier(db, other);
                      // Keeps the first two words of the line, so "server [d] added d -1>0" would
                      // become "server [d]". How the last change was reported does not matter
                      // here, only that the document was there and came from the server.
                      return QStringList { first.lines.last().section(u' ', 0, 1) } + second.lines;
                  },
                  { "server [d]", "server []" } },
        Phantom { "a document that left a query, then updated here",
                  [](FirestoreTest &, Firestore &db, Firestore &other) {
                      QueryLog log;
                      log.listen(db.collection(QStringLiteral("p"))
                                     .where(QStringLiteral("to"), QStringLiteral("=="), "me"));
                      EXPECT_TRUE(log.waitFor(1));
                      await(other.doc(QStringLiteral("p/d"))
                                .set({ { QStringLiteral("to"), "me" }, { QStringLiteral("n"), 1 } }));
                      EXPECT_TRUE(log.waitFor(2));
                      // This takes the document out of the filter, and the log shows it moving
                      // from index 0 to -1, which means not in the list.
                      await(other.doc(QStringLiteral("p/d")).update({ { QStringLiteral("to"), "you" } }));
                      EXPECT_TRUE(log.waitFor(3));
                      // The update leaves the field "to" alone. Applied to an old copy that still
                      // says "me", it would bring the document back into the view as a fourth
                      // line, and three are expected.
                      await(db.doc(QStringLiteral("p/d")).update({ { QStringLiteral("n"), 2 } }));
                      barrier(db, other);
                      return log.lines;
                  },
                  { "server []", "server [d] added d -1>0", "server [] removed d 0>-1" } },
        Phantom { "a server read after a delete elsewhere, with and without a listener on the document",
                  [](FirestoreTest &, Firestore &db, Firestore &other) {
                      QStringList seen;
                      for (const char *path : { "p/plain", "p/listened" }) {
                          DocLog log;
                          if (QLatin1String(path) == QLatin1String("p/listened"))
                              log.listen(db.doc(QLatin1String(path)));
                          await(db.doc(QLatin1String(path)).set({ { QStringLiteral("n"), 1 } }));
                          await(other.doc(QLatin1String(path)).remove());
                          // Both the write and the delete are finished by now, so the read must
                          // report the document as missing, whatever this client remembers of its
                          // own write.
                          seen << describeDoc(await(db.doc(QLatin1String(path)).get(Source::Server)));
                      }
                      return seen;
                  },
                  { "server missing", "server missing" } }),
    [](const auto &info) { return caseName(info.param.label); });

// ---- random interleavings ----

// Local writes (not awaited, so they overlap) and another client's writes in a seeded order; at the end
// every listener's view is the server's answer, confirmed and complete.
TEST_F(FirestoreTest, InterleavedLocalAndRemoteWritesEndAsTheServersAnswer)
{
    auto db = client(), other = client(QStringLiteral("bob"));
    struct Shape {
        const char *label;
        std::function<QueryReference(CollectionReference)> make;
    };
    // The two limited shapes are the harder ones: when a document leaves the window of three,
    // another one has to move in that the listener may not have been showing.
    const QList<Shape> shapes {
        { "ordered", [](CollectionReference c) { return c.orderBy(QStringLiteral("n")); } },
        { "filtered",
          [](CollectionReference c) {
              return c.where(QStringLiteral("g"), QStringLiteral("=="), "a").orderBy(QStringLiteral("n"));
          } },
        { "limit", [](CollectionReference c) { return c.orderBy(QStringLiteral("n")).limit(3); } },
        { "limitToLast",
          [](CollectionReference c) { return c.orderBy(QStringLiteral("n")).limitToLast(3); } },
    };
    auto view = [](const QuerySnapshot &s) {
        QStringList out;
        // Writes a document as "d3=7", with a star while it is pending, so comparing two views
        // covers the order, the values and the pending flags at once.
        for (const DocumentSnapshot &d : s.docs())
            out << d.id() + u'=' + QString::number(d.get(QStringLiteral("n"))->integerValue())
                    + (d.metadata().hasPendingWrites ? QStringLiteral("*") : QString());
        return out;
    };
    // Each seed has a collection of its own, so no run sees documents of an earlier one, and the
    // seed in a failure message is enough to repeat the same choice of writes.
    for (quint32 seed = 1; seed <= 40; ++seed) {
        QRandomGenerator rng(seed);
        const QString collection = QStringLiteral("mix%1").arg(seed);
        std::vector<QueryLog> logs(shapes.size()); // never moved: the listeners point at them
        for (qsizetype i = 0; i < shapes.size(); ++i)
            logs[size_t(i)].listen(shapes[i].make(db->collection(collection)), MetadataChanges::Include);
        for (QueryLog &log : logs)
            ASSERT_TRUE(log.waitFor(1)) << "seed " << seed;
        std::vector<QCoro::Task<QString>> mine;
        for (int step = 0; step < 24; ++step) {
            Firestore &who = rng.bounded(2) == 0 ? *db : *other;
            // Six ids for 24 steps make the two clients hit the same documents often.
            const DocumentReference ref = who.doc(collection + QStringLiteral("/d%1").arg(rng.bounded(6)));
            // Both values are drawn even when the step turns out to be a delete. Braced lists are
            // evaluated from left to right, so a seed gives the same draws on each run.
            const MapFieldValue data { { QStringLiteral("n"), qint64(rng.bounded(10)) },
                                       { QStringLiteral("g"), rng.bounded(2) == 0 ? "a" : "b" } };
            // The lambda has no co_await or co_return, so it is a plain function that hands on the
            // task it got, and its references need not outlive the call. Of four equally likely
            // draws, one deletes, one updates and two set.
            QCoro::Task<void> write = [&]() -> QCoro::Task<void> {
                switch (rng.bounded(4)) {
                case 0:
                    return ref.remove();
                case 1:
                    // Sends n alone, so g keeps its value and the document stays on its side of
                    // the filter.
                    return ref.update(
                        MapFieldValue { { QStringLiteral("n"), data.value(QStringLiteral("n")) } });
                default:
                    return ref.set(data);
                }
            }();
            // Own writes are collected without waiting, which lets several be pending together.
            // The other client's write is run to its outcome before the next step.
            if (&who == db.get())
                mine.push_back(
                    outcomeCode(std::move(write))); // an update of a missing document may fail; fine
            else
                outcomeOf(std::move(write));
        }
        // The views are compared only after every own write has finished and both clients have
        // passed the barrier. An earlier look could catch a state that is still on its way.
        for (auto &task : mine)
            await(std::move(task));
        await(db->waitForPendingWrites());
        barrier(*db, *other);
        for (qsizetype i = 0; i < shapes.size(); ++i) {
            // The other client asks the server, so the expected answer does not come from the
            // client whose view is being judged.
            const QuerySnapshot truth
                = await(shapes[i].make(other->collection(collection)).get(Source::Server));
            ASSERT_FALSE(logs[size_t(i)].snapshots.isEmpty());
            const QuerySnapshot &last = logs[size_t(i)].snapshots.last();
            EXPECT_EQ(view(last), view(truth)) << "seed " << seed << ", " << shapes[i].label << "\n"
                                               << logs[size_t(i)].lines.join(u'\n').toStdString();
            // Equal contents are not enough: a view from the cache could match by chance and still
            // not be confirmed.
            EXPECT_FALSE(last.metadata().fromCache) << "seed " << seed << ", " << shapes[i].label;
            EXPECT_FALSE(last.metadata().hasPendingWrites) << "seed " << seed << ", " << shapes[i].label;
        }
    }
}

// ---- pending flags ----

struct PendingCase {
    const char *label;
    bool own; // written by this process, else by another client
    bool query; // a query listener, else a document listener
    // The per-document flag of each snapshot after the first, and the kind of the last change.
    QStringList expect;
};

class PendingFlags : public FirestoreTest, public ::testing::WithParamInterface<PendingCase> { };

TEST_P(PendingFlags, FollowTheServersConfirmation)
{
    const PendingCase &c = GetParam();
    auto db = client(), other = client(QStringLiteral("bob"));
    const DocumentReference ref = db->doc(QStringLiteral("flags/f"));
    QStringList seen;
    // Counts each callback, also those for an empty result or a missing document, which add
    // nothing to the list of seen states. The wait for the first snapshot needs this number,
    // because that snapshot has no document.
    int calls = 0;
    auto note = [&seen](bool docPending, bool snapshotPending, const QString &change) {
        seen << QStringLiteral("%1/%2 %3")
                    .arg(docPending ? QStringLiteral("pending") : QStringLiteral("confirmed"),
                         snapshotPending ? QStringLiteral("pending") : QStringLiteral("confirmed"), change);
        changed();
    };
    ListenerRegistration reg;
    if (c.query) {
        reg = db->collection(QStringLiteral("flags"))
                  .addSnapshotListener(
                      [&](const QuerySnapshot &s, const FirestoreError *) {
                          ++calls;
                          changed();
                          if (s.empty())
                              return;
                          // Indexed by the number of the change type, so the names must stand in
                          // the order of that enum.
                          static const char *kinds[] = { "added", "modified", "removed" };
                          // Falls back to a default change if the snapshot lists none, where
                          // indexing would go out of range.
                          const DocumentChange change = s.docChanges().value(0);
                          // The flag of the document and that of the whole snapshot are noted
                          // separately, since one could clear without the other.
                          note(s.docs().first().metadata().hasPendingWrites, s.metadata().hasPendingWrites,
                               QLatin1String(kinds[int(change.type)]));
                      },
                      MetadataChanges::Include);
    } else {
        reg = ref.addSnapshotListener(
            [&](const DocumentSnapshot &s, const FirestoreError *) {
                ++calls;
                changed();
                // A document snapshot has a single flag and no change kind, so the flag is given
                // twice and a dash fills the last place, which keeps the format the same for both
                // listeners.
                if (s.exists())
                    note(s.metadata().hasPendingWrites, s.metadata().hasPendingWrites, QStringLiteral("-"));
            },
            MetadataChanges::Include);
    }
    // The write must not start earlier, or the first snapshot could already contain the document
    // and the expected sequence would shift.
    ASSERT_TRUE(waitFor([&] { return calls >= 1; })) << "the first snapshot, from the server";
    // The listener is on this process's client in all cases, and only the writer changes. An own
    // write is seen twice, pending and then confirmed, while another client's write arrives
    // confirmed and is seen once.
    Firestore &writer = c.own ? *db : *other;
    await(writer.doc(QStringLiteral("flags/f")).set({ { QStringLiteral("x"), 1 } }));
    barrier(*db, *other);
    EXPECT_EQ(seen, c.expect) << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PendingFlags,
    ::testing::Values(
        PendingCase { "own write, query listener",
                      true,
                      true,
                      { "pending/pending added", "confirmed/confirmed modified" } },
        PendingCase {
            "own write, document listener", true, false, { "pending/pending -", "confirmed/confirmed -" } },
        PendingCase {
            "another client's write, query listener", false, true, { "confirmed/confirmed added" } },
        PendingCase {
            "another client's write, document listener", false, false, { "confirmed/confirmed -" } }),
    [](const auto &info) {
        // Test names may hold only letters, digits and underscores, which the labels do not keep
        // to. The two flags differ in each case, so names such as OwnQuery are unique.
        return std::string(info.param.own ? "Own" : "Other") + (info.param.query ? "Query" : "Document");
    });

// A write the server has nothing to tell about (it changed nothing) still stops being pending.
TEST_F(FirestoreTest, WritesThatChangeNothingSettle)
{
    auto db = client(), other = client(QStringLiteral("bob"));
    // Written by the other client and awaited, so the first two cases start from a stored x of 1
    // that this client did not write.
    await(other->doc(QStringLiteral("same/s")).set({ { QStringLiteral("x"), 1 } }));
    struct Case {
        const char *label;
        const char *path;
        std::function<QCoro::Task<void>(DocumentReference)> write;
    };
    const QList<Case> cases {
        { "an update to the value it has", "same/s",
          [](DocumentReference r) {
              return r.update(MapFieldValue { { QStringLiteral("x"), 1 } });
          } },
        { "a merge of the same field", "same/s",
          [](DocumentReference r) {
              return r.set({ { QStringLiteral("x"), 1 } }, SetOptions::mergeAll());
          } },
        { "a delete of a missing document", "same/none", [](DocumentReference r) { return r.remove(); } },
    };
    for (const Case &c : cases) {
        DocLog log;
        log.listen(db->doc(QLatin1String(c.path)), MetadataChanges::Include);
        ASSERT_TRUE(log.waitFor(1)) << c.label;
        // The snapshot already there is not pending, so without this count the wait below would
        // succeed at once and prove nothing. It has to see a newer snapshot that is confirmed.
        const qsizetype before = log.lines.size();
        await(c.write(db->doc(QLatin1String(c.path))));
        ASSERT_TRUE(waitFor([&] {
            return log.lines.size() > before && !log.snapshots.last().metadata().hasPendingWrites;
        })) << c.label
            << "\n"
            << log.lines.join(u'\n').toStdString();
    }
}

// ---- the cache ----

TEST_F(FirestoreTest, CacheKeepsOnlyWhatAListenerOrAWriteHolds)
{
    auto db = client(), other = client(QStringLiteral("bob"));
    for (int i = 0; i < 5; ++i)
        await(other->doc(QStringLiteral("held/h%1").arg(i)).set({ { QStringLiteral("n"), i } }));
    const DocumentReference h0 = db->doc(QStringLiteral("held/h0"));
    // Reads from the cache alone. The outcome is an empty string if the document is there and
    // "unavailable" if it is not.
    auto cached = [](const DocumentReference &ref) { return outcomeOf(ref.get(Source::Cache)); };

    QueryLog log;
    log.listen(db->collection(QStringLiteral("held")));
    ASSERT_TRUE(log.waitFor(1));
    EXPECT_EQ(log.snapshots.last().size(), 5);
    EXPECT_EQ(cached(h0), QString()) << "held by the listener";

    await(db->disableNetwork());
    const DocumentReference h1 = db->doc(QStringLiteral("held/h1"));
    // With the network off the write stays queued, so the task is kept and awaited only after the
    // network is back. Awaiting it here would not finish.
    auto write = h1.update({ { QStringLiteral("n"), 10 } });
    // From here on h1 has just the queued write to hold it, and h0 has nothing. The two reads
    // below must therefore differ, although both documents came in through the same listener.
    log.registration.remove();
    EXPECT_EQ(cached(h0), QStringLiteral("unavailable")) << "nobody holds it any more";
    EXPECT_EQ(cached(h1), QString()) << "the queued write holds it";
    await(db->enableNetwork());
    await(std::move(write));
    EXPECT_EQ(cached(h1), QStringLiteral("unavailable"))
        << "written, and no listener to confirm it: nothing holds it";
}

// ---- pending writes and the network ----

TEST_F(FirestoreTest, WaitingForPendingWritesAndTransactionsOffline)
{
    auto db = client();
    await(db->waitForPendingWrites()); // nothing queued: done at once
    await(db->disableNetwork());
    auto write = db->doc(QStringLiteral("w/a")).set({ { QStringLiteral("n"), 1 } });
    bool waited = false;
    // The coroutine reaches its captures through the lambda object, so the lambda has a name and
    // lives as long as the test. Called as a temporary, it would be gone before the coroutine
    // resumes.
    auto wait = [&]() -> QCoro::Task<void> {
        co_await db->waitForPendingWrites();
        waited = true;
        changed();
    };
    auto waiting = wait();
    auto tx = db->runTransaction([](Transaction &) -> QCoro::Task<void> { co_return; });
    // Checked before anything is awaited, so the failure cannot have come from a later step. The
    // transaction body is empty, which leaves the missing network as the cause.
    EXPECT_TRUE(tx.isReady()) << "a transaction without network fails at once";
    EXPECT_EQ(outcomeOf(std::move(tx)), QStringLiteral("unavailable"));
    // The write is still queued, so the wait must not have ended, not even because of the failed
    // transaction.
    EXPECT_FALSE(waited);
    await(db->enableNetwork());
    ASSERT_TRUE(waitFor([&] { return waited; }));
    // The wait may end only once the queued write is done, so its task must be ready without being
    // awaited.
    EXPECT_TRUE(write.isReady());
}

} // namespace
