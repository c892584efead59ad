/*
 * Keeps local writes in order, sends them one batch at a time, and holds their overlays until the
 * server's copy is known. A write enters the local store and m_writes, pump() commits the head,
 * and onCommitted() leaves what is still unsettled to the listen stream or, after a grace period,
 * to a read back. Callers await WriteWaiter objects, which finish through the event loop. The
 * generation counter makes a commit from an older pump end without touching the queue. On an
 * account change the queue and the store's batches move aside and back together; transactions
 * bypass the queue but end in the same onCommitted().
 */
#include "cloud/firestore/write_queue.h"

#include "cloud/firestore/firestore_p.h"

#include <QPointer>
#include <QRandomGenerator>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

namespace quillmere::cloud {

namespace {

// How long an acknowledged write may wait for the listen stream to confirm it before it is read back.
constexpr int kSettleGraceMs = 1000;
constexpr int kSettleAttempts = 5;

bool retryableInTransaction(StatusCode code)
{
    return code == StatusCode::Aborted || code == StatusCode::FailedPrecondition
        || code == StatusCode::AlreadyExists || FirestoreError::isTransient(code);
}

// Verify mutations change no document, so no local view has to be told of them; a document mutated
// twice counts once.
QSet<QString> namesOf(const QList<Mutation> &ms)
{
    QSet<QString> names;
    for (const Mutation &m : ms) {
        if (m.kind != Mutation::Kind::Verify)
            names.insert(m.name);
    }
    return names;
}

// The waiter is taken by value: the coroutine's frame then keeps it alive after the queue has
// dropped its own entry.
QCoro::Task<void> awaitWaiter(std::shared_ptr<WriteWaiter> waiter)
{
    // A finished waiter does not emit again, so awaiting its signal then would never return.
    if (!waiter->done)
        co_await qCoro(waiter.get(), &WriteWaiter::finished);
    if (!waiter->status.ok())
        throw FirestoreError(waiter->status);
}

} // namespace

void WriteWaiter::finishLater(Status s)
{
    QMetaObject::invokeMethod(
        this,
        [this, s] {
            // The first outcome wins. The test sits inside the queued call because two outcomes
            // may be posted before the event loop runs either.
            if (done)
                return;
            status = s;
            done = true;
            Q_EMIT finished();
        },
        Qt::QueuedConnection);
}

WriteQueue::WriteQueue(Firestore::Private &d)
    : m_d(d)
{
    m_writeRetry.setSingleShot(true);
    QObject::connect(&m_writeRetry, &QTimer::timeout, m_d.m_q, [this] { pump(); });
}

QCoro::Task<void> WriteQueue::write(QList<Mutation> mutations)
{
    if (mutations.isEmpty())
        co_return;
    auto waiter = std::make_shared<WriteWaiter>();
    const int batchId = m_d.m_store.addBatch(mutations, Timestamp::now(), m_d.m_uid);
    m_writes << PendingWrite { batchId, m_d.m_uid, mutations, waiter };
    // The request first: the network call starts on a turn of the event loop, and the local views'
    // listeners, told on a turn of their own, would otherwise run before it.
    pump();
    m_d.m_targets.markDirty(namesOf(mutations));
    co_await awaitWaiter(waiter);
}

// Covers the batches queued now, not later ones: with 4, 5 and 6 queued, upTo is 6 and a batch 7
// does not prolong the wait. A rejected batch ends it as well as a committed one.
QCoro::Task<void> WriteQueue::waitForPendingWrites()
{
    if (m_writes.isEmpty())
        co_return;
    auto waiter = std::make_shared<WriteWaiter>();
    m_pendingWaiters << PendingWaiter { m_writes.last().batchId, waiter };
    co_await awaitWaiter(waiter);
}

void WriteQueue::pump()
{
    if (m_writing || !m_d.m_networkEnabled || m_writes.isEmpty() || m_d.m_closing)
        return;
    // Set before the coroutine starts, since its body runs at once up to the first suspension.
    m_writing = true;
    // The lambda captures nothing: parameters are copied into the coroutine's frame, while
    // captures would die with the lambda at the end of this statement.
    [](WriteQueue *self, std::shared_ptr<bool> alive, int generation) -> QCoro::Task<void> {
        Firestore::Private &d = self->m_d;
        const PendingWrite w = self->m_writes.first();
        try {
            CommitResult r = co_await d.m_rest.commit(w.mutations, {}, d.callOptions(w.uid));
            // The network went off and on, or another account signed in (its handler took the write
            // aside): a newer pump owns the queue now.
            if (!*alive || generation != self->m_pumpGeneration)
                co_return;
            self->m_writing = false;
            self->m_writeBackoffMs = 0;
            // Removed before onCommitted(), whose checkWaiters() would otherwise still find this
            // batch queued.
            self->m_writes.removeFirst();
            self->onCommitted(w.batchId, r);
            w.waiter->finishLater(Status {});
        } catch (const FirestoreError &e) {
            if (!*alive || generation != self->m_pumpGeneration)
                co_return;
            self->m_writing = false;
            // Time-outs, aborted calls and the other passing failures: the same write again, in order.
            if (FirestoreError::isTransient(e.statusCode())
                && e.statusCode() != StatusCode::Unauthenticated) {
                // The write stays at the head, so the order holds. The delay runs 100, 200, 400,
                // 800, 1600, 3200 and then 5000 ms, until a commit succeeds.
                self->m_writeBackoffMs
                    = self->m_writeBackoffMs == 0 ? 100 : std::min(self->m_writeBackoffMs * 2, 5000);
                if (d.m_networkEnabled)
                    self->m_writeRetry.start(self->m_writeBackoffMs);
                // Leaves without the pump() below, which would send the write again with no delay.
                co_return;
            }
            // A lasting failure, Unauthenticated included, drops this batch and its overlay; the
            // batches behind it still go out.
            self->m_writes.removeFirst();
            d.m_store.reject(w.batchId);
            d.m_targets.markDirty(namesOf(w.mutations));
            self->checkWaiters();
            d.m_targets.collectGarbage();
            w.waiter->finishLater(Status { e.statusCode(), e.message() });
        }
        self->pump();
    }(this, m_d.m_alive, m_pumpGeneration);
}

// Does not abort the request itself; it only makes its outcome count for nothing. The batch stays
// in m_writes, so the next pump() sends it again.
void WriteQueue::resetPump()
{
    ++m_pumpGeneration;
    m_writing = false;
    m_writeRetry.stop();
}

void WriteQueue::onCommitted(int batchId, const CommitResult &r)
{
    LocalStore &store = m_d.m_store;
    ListenTargets &targets = m_d.m_targets;
    // Copied before acknowledge(), after which the batch may be gone; hence also the second lookup
    // below.
    QSet<QString> names;
    if (const LocalStore::Batch *b = store.batch(batchId))
        names = b->names();
    store.acknowledge(batchId, r.writeResults, r.commitTime);
    targets.markDirty(names);
    targets.settleCovered();
    if (const LocalStore::Batch *b = store.batch(batchId)) {
        targets.markDirty(b->names());
        // The stream tells nothing about a write that changed nothing it shows: read it back.
        QTimer::singleShot(kSettleGraceMs, m_d.m_q, [this, alive = m_d.m_alive, batchId] {
            if (*alive)
                fetchToSettle(batchId);
        });
    }
    checkWaiters();
    targets.collectGarbage();
}

void WriteQueue::fetchToSettle(int batchId)
{
    const LocalStore::Batch *b = m_d.m_store.batch(batchId);
    if (!b)
        return;
    // Copied because the batch may be settled and removed while the coroutine is suspended.
    const QStringList names = b->unsettled.keys();
    [](WriteQueue *self, std::shared_ptr<bool> alive, int batchId, QStringList names) -> QCoro::Task<void> {
        Firestore::Private &d = self->m_d;
        for (int attempt = 0; attempt < kSettleAttempts; ++attempt) {
            const RestOutcome<BatchGetResult> read
                = co_await d.m_fallbacks.guarded(d.m_rest.batchGet(names, {}, d.callOptions(d.m_uid)));
            if (read.stale())
                co_return;
            if (read.value) {
                d.m_targets.applyRead(read.value->documents, read.value->readTime, false);
                break;
            }
            const int generation = d.m_accountGeneration;
            // Waits 200, 400, 800, 1600 and 3200 ms after the failed reads, the last one included.
            co_await QCoro::sleepFor(std::chrono::milliseconds(200 << attempt));
            // The alive flag is tested first, as d must not be touched once the client is gone.
            if (!*alive || generation != d.m_accountGeneration)
                co_return;
        }
        // Read after the commit (or given up): the overlay no longer holds these documents.
        for (const QString &n : names) {
            d.m_store.settle(batchId, n);
            d.m_targets.markDirty(n);
        }
        self->checkWaiters();
        d.m_targets.collectGarbage();
    }(this, m_d.m_alive, batchId, names);
}

void WriteQueue::checkWaiters()
{
    for (qsizetype i = 0; i < m_pendingWaiters.size();) {
        const int upTo = m_pendingWaiters[i].upTo;
        const bool waiting = std::any_of(m_writes.cbegin(), m_writes.cend(),
                                         [upTo](const PendingWrite &w) { return w.batchId <= upTo; });
        if (waiting) {
            ++i;
            continue;
        }
        // takeAt() moves the next waiter into slot i, so the index stays where it is.
        m_pendingWaiters.takeAt(i).waiter->finishLater(Status {});
    }
}

// ---- accounts ----

void WriteQueue::holdAside(const QString &uid)
{
    // First, so that an answer to the old account's commit cannot remove the head of the next
    // account's queue.
    resetPump();
    HeldWrites held { m_d.m_store.takeAll(), std::exchange(m_writes, {}) };
    // With no write queued, the batches taken from the store are dropped: the server has already
    // accepted them.
    if (!held.writes.isEmpty())
        m_held.insert(uid, held);
    for (const PendingWaiter &w : std::exchange(m_pendingWaiters, {}))
        w.waiter->finishLater(
            Status { StatusCode::Cancelled, QStringLiteral("The signed-in account changed.") });
}

// Replaces m_writes, so the previous account's queue must have been held aside before. Sends
// nothing itself; pump() has to follow.
void WriteQueue::restore(const QString &uid)
{
    auto it = m_held.find(uid);
    if (it == m_held.end())
        return;
    HeldWrites back = std::move(*it);
    m_held.erase(it);
    m_d.m_store.restore(std::move(back.batches));
    m_writes = std::move(back.writes);
}

void WriteQueue::closeAll()
{
    const Status closed = Firestore::Private::closedStatus();
    for (const auto &w : std::as_const(m_writes))
        w.waiter->finishLater(closed);
    for (const auto &held : std::as_const(m_held)) {
        for (const auto &w : held.writes)
            w.waiter->finishLater(closed);
    }
    for (const auto &w : std::as_const(m_pendingWaiters))
        w.waiter->finishLater(closed);
}

// ---- transactions ----

QCoro::Task<void> WriteQueue::runTransaction(std::function<QCoro::Task<void>(Transaction &)> fn,
                                             int maxAttempts)
{
    // Every retry runs fn again from the start, so it must bear being repeated. A maxAttempts
    // below 1 still gives one attempt, as the limit is tested after it.
    Firestore::Private &d = m_d;
    if (!d.m_networkEnabled)
        throw FirestoreError(StatusCode::Unavailable,
                             QStringLiteral("Transactions need the network, and it is turned off."));
    Firestore *db = d.m_q;
    QPointer<Firestore> guard(db);
    const QString uid = d.m_uid;
    const CallOptions options = d.callOptions(uid);
    RestClient &rest = d.m_rest;
    QByteArray previous;
    int delayMs = 100;
    for (int attempt = 1;; ++attempt) {
        const bool last = attempt >= maxAttempts;
        QByteArray id;
        // Keeps the error beyond the catch block, where co_await is not allowed, so that the
        // rollback and the delay can be awaited.
        std::optional<FirestoreError> failure;
        try {
            id = co_await rest.beginTransaction(previous, options);
            Transaction tx(db, id, options);
            co_await fn(tx);
            if (!guard)
                throw FirestoreError(Firestore::Private::closedStatus());
            if (tx.writes().isEmpty()) {
                co_await rest.rollback(id, options);
                co_return;
            }
            CommitResult r = co_await rest.commit(tx.writes(), id, options);
            // The commit went through, but its overlay must not land in another account's store.
            if (!guard || uid != d.m_uid)
                co_return;
            // Added only after the commit and never put in m_writes, so pump() does not send it a
            // second time.
            const int batch = d.m_store.addBatch(tx.writes(), Timestamp::now(), uid);
            onCommitted(batch, r);
            co_return;
        } catch (const FirestoreError &e) {
            failure = e;
        } catch (...) {
            // Not ours to retry: abandon the transaction and hand the failure on.
            if (!id.isEmpty() && guard)
                rest.rollback(id, options);
            throw;
        }
        if (!guard)
            throw *failure;
        // The id is empty when beginTransaction() itself failed. A failing rollback is ignored, so
        // the caller gets the original error.
        if (!id.isEmpty()) {
            try {
                co_await rest.rollback(id, options);
            } catch (const FirestoreError &) {
            }
        }
        if (last || !retryableInTransaction(failure->statusCode()))
            throw *failure;
        previous = id;
        // Contention backs off with jitter so that competing clients do not collide again.
        const int jitter = int(QRandomGenerator::global()->bounded(delayMs / 2 + 1));
        // A delayMs of 100 gives a jitter of 0 to 50, so a sleep of 100 to 150 ms.
        co_await QCoro::sleepFor(std::chrono::milliseconds(delayMs + jitter));
        delayMs = std::min(delayMs * 3 / 2, 2000);
        if (!guard)
            throw *failure;
    }
}

} // namespace quillmere::cloud
