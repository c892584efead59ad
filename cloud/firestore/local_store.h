#pragma once

#include "cloud/core/document.h"
#include "cloud/firestore/mutation.h"

#include <QHash>
#include <QSet>

#include <optional>

namespace quillmere::cloud {

// The process's knowledge of the database: the last server version of every document seen (from
// listen changes, reads and commit answers) and the local write batches not yet reflected in it.
class LocalStore {
public:
    struct Entry {
        std::optional<Document> doc; // nullopt: known missing
        Timestamp version;
        bool fromAck = false; // derived from our own commit's answer, not yet seen from a read or the stream
    };

    // A server version of a document (nullopt = missing as of version). Older versions than the one
    // held are dropped; an equal one replaces a version derived from a commit answer. True when the
    // entry changed.
    bool applyRemote(const QString &name, const std::optional<Document> &doc, Timestamp version);
    const Entry *entry(const QString &name) const;
    void forget(const QString &name) { m_cache.remove(name); }

    int addBatch(QList<Mutation> mutations, Timestamp localWriteTime);
    // The commit succeeded. Returns the names whose server state the answer does not tell (a merge
    // onto a document not held here); the batch keeps applying to those until a version at or after
    // the commit arrives.
    QStringList acknowledge(int batchId, const QList<WriteResult> &results, Timestamp commitTime);
    void reject(int batchId);
    bool hasBatch(int batchId) const;
    struct Batch {
        int id = 0;
        QList<Mutation> mutations;
        Timestamp localWriteTime;
        bool acked = false;
        Timestamp commitTime;
        QSet<QString> waiting; // acked, server state still unknown
    };
    const QList<Batch> &batches() const { return m_queue; }

    // The document as this process shows it: server version with every queued write applied in order.
    std::optional<Document> localView(const QString &name, bool useCache = true) const;
    bool hasPendingWrites(const QString &name) const;
    // Names touched by a queued batch.
    QSet<QString> pendingNames() const;
    // Names whose held version came from a commit answer.
    const QSet<QString> &ackedNames() const { return m_acked; }
    // Every held document (for reads from the cache).
    QList<QString> cachedNames() const { return m_cache.keys(); }

private:
    void settle(const QString &name, Timestamp version);

    QHash<QString, Entry> m_cache;
    QList<Batch> m_queue;
    QSet<QString> m_acked;
    int m_nextBatchId = 1;
};

} // namespace quillmere::cloud
