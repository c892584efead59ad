#pragma once

#include "cloud/core/document.h"
#include "cloud/firestore/mutation.h"

#include <QHash>
#include <QSet>

#include <optional>

namespace quillmere::cloud {

// The process's knowledge of the database: the last server version of every document something still
// holds (a target's result, a document target, a queued write), and the local write batches.
//
// Only the server's own copies (listen changes, reads) enter the cache, never what a commit answer
// implies. An acknowledged batch stays an overlay over the cache until the server's copy of each of its
// documents is known at or after the write (settle()); a view whose server state is already that new
// (its horizon) no longer applies it.
class LocalStore {
public:
    struct Entry {
        std::optional<Document> doc; // nullopt: known missing
        Timestamp version; // the update time, or the read time of a known absence
    };

    // ---- the cache ----

    // A server version of a document (nullopt = missing as of version). Older versions than the one held
    // are dropped. Overlays the version already contains settle. True when the entry changed.
    bool applyRemote(const QString &name, const std::optional<Document> &doc, Timestamp version);
    const Entry *entry(const QString &name) const;
    // Holders keep an entry: each target that has the document in its result, each document target,
    // each queued batch that writes it. Entries nobody holds go at the next collectGarbage().
    void hold(const QString &name);
    void release(const QString &name);
    int holds(const QString &name) const { return m_holds.value(name); }
    // Drops the entries nobody holds that were noted since the last call; the names dropped.
    QStringList collectGarbage();
    qsizetype cacheSize() const { return m_cache.size(); }
    QList<QString> cachedNames() const { return m_cache.keys(); }
    // Forgets every cached document (another account signs in); holds stay with their holders.
    void clearCache();

    // ---- the write queue ----

    struct Batch {
        int id = 0;
        QString uid; // the account that wrote it
        QList<Mutation> mutations;
        Timestamp localWriteTime;
        bool acked = false;
        Timestamp commitTime;
        // Acknowledged: document → the version at which the server holds this write. A write that changed
        // nothing keeps the document's old version, so the overlay settles with what is already known.
        QHash<QString, Timestamp> unsettled;
        QSet<QString> names() const;
    };

    int addBatch(QList<Mutation> mutations, Timestamp localWriteTime, QString uid = {});
    // The commit succeeded; every document of the batch stays overlaid until it settles.
    void acknowledge(int batchId, const QList<WriteResult> &results, Timestamp commitTime);
    // The commit failed for good: the batch goes, views show the documents without it.
    void reject(int batchId);
    // The server's copy of name is known at or after the acknowledged write of batchId (or nobody will
    // tell: a fetch gave up). The batch leaves once all of its documents settled.
    void settle(int batchId, const QString &name);
    // Takes every batch out (another account signs in): the unacknowledged ones are returned to be held
    // aside for their account; acknowledged overlays are dropped with the cache they belong to.
    QList<Batch> takeAll();
    // Puts batches held aside back at the end of the queue (their account signed in again).
    void restore(QList<Batch> batches);
    bool hasBatch(int batchId) const;
    const Batch *batch(int batchId) const;
    const QList<Batch> &batches() const { return m_queue; }
    // Every acknowledged, not yet settled (batch, document) pair.
    QList<std::pair<int, QString>> unsettled() const;

    // ---- what views show ----

    // Which acknowledged overlays a view applies: those whose version is newer than the server state the
    // view is built on (nullopt: a view that has not seen the server yet applies all of them).
    using Horizon = std::optional<Timestamp>;

    // The document as the view shows it: server version with every applying batch in order.
    std::optional<Document> localView(const QString &name, Horizon horizon) const;
    // A batch applies to the document in such a view.
    bool hasPendingWrites(const QString &name, Horizon horizon) const;
    // Names written by a batch still in the queue.
    const QHash<QString, int> &touched() const { return m_touched; }

private:
    bool applies(const Batch &b, const QString &name, Horizon horizon) const;
    void noteZero(const QString &name);
    void dropBatchAt(qsizetype index);
    void settleContained(const QString &name, Timestamp version);

    QHash<QString, Entry> m_cache;
    QHash<QString, int> m_holds;
    QSet<QString> m_maybeGarbage;
    QList<Batch> m_queue;
    QHash<QString, int> m_touched; // name → number of queued batches writing it
    int m_nextBatchId = 1;
};

} // namespace quillmere::cloud
