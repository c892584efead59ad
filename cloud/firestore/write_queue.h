#pragma once

#include "cloud/core/status.h"
#include "cloud/firestore/firestore.h"
#include "cloud/firestore/local_store.h"

#include <QHash>
#include <QObject>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace quillmere::cloud {

// Completion of one queued write batch (or of a wait for them). Finished from the event loop, so the
// waiting caller never runs inside the client's own code.
class WriteWaiter : public QObject {
    Q_OBJECT
public:
    Status status;
    bool done = false;
    void finishLater(Status s);
Q_SIGNALS:
    void finished();
};

// The local writes of the signed-in account, sent one batch at a time and in order; the batches of
// other accounts wait aside until their account signs in again. Runs transactions too: their commits
// land in the same overlays as the queue's.
class WriteQueue {
public:
    explicit WriteQueue(Firestore::Private &d);

    QCoro::Task<void> write(QList<Mutation> mutations);
    QCoro::Task<void> waitForPendingWrites();
    QCoro::Task<void> runTransaction(std::function<QCoro::Task<void>(Transaction &)> fn, int maxAttempts);

    // Sends the next batch when nothing is in flight and the network is on.
    void pump();
    // Whatever commit is in flight no longer owns the queue (it was aborted, or belongs to another account).
    void resetPump();
    // Waits for the writes up to a batch end once none of those batches is queued.
    void checkWaiters();

    // The queue of the account signing out is held aside, its waits cancelled.
    void holdAside(const QString &uid);
    // The queue held aside for uid, if any, comes back.
    void restore(const QString &uid);
    // The client closes: every write and wait ends as cancelled.
    void closeAll();

private:
    struct PendingWrite {
        int batchId = 0;
        QString uid;
        QList<Mutation> mutations;
        std::shared_ptr<WriteWaiter> waiter;
    };
    struct HeldWrites {
        QList<LocalStore::Batch> batches;
        QList<PendingWrite> writes;
    };
    struct PendingWaiter {
        int upTo = 0;
        std::shared_ptr<WriteWaiter> waiter;
    };

    // The commit of a batch answered: its documents stay overlaid until the server's copy is known.
    void onCommitted(int batchId, const CommitResult &r);
    // Reads the batch's documents back when the stream did not confirm them in time.
    void fetchToSettle(int batchId);

    Firestore::Private &m_d;
    QList<PendingWrite> m_writes; // the current account's writes not yet answered, in order
    QHash<QString, HeldWrites> m_held; // other accounts' writes, until they sign in again
    QList<PendingWaiter> m_pendingWaiters;
    bool m_writing = false;
    int m_pumpGeneration = 0; // a commit in flight from an older pump is stale: its outcome is ignored
    QTimer m_writeRetry;
    int m_writeBackoffMs = 0;
};

} // namespace quillmere::cloud
