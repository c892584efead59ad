#pragma once

#include "server/store/document_reader.h"
#include "server/store/document_store.h"
#include "server/store/sqlite.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmere::server {

// Brings a data folder's tables written by an earlier version to the current schema, in one transaction;
// a folder already there is left as it is.
bool upgradeSchema(Database &db, QString *error);

// The one writer: a thread with its own connection that applies queued requests in order. Whatever is
// queued when it wakes up goes into one SQLite transaction; each request is a savepoint, so a failing
// precondition undoes only that request. Answers are handed back after COMMIT.
class CommitWriter {
public:
    struct Request {
        QList<WriteOp> writes;
        ReadSet reads;
        std::function<void(const CommitOutcome &)> done;
        WriteCheck check;
        CommitOutcome outcome;
        CommitRecord record;
    };
    using Deliver = std::function<void(std::vector<Request> batch)>;

    CommitWriter(const QString &projectId, std::unique_ptr<Database> db, Deliver deliver);
    ~CommitWriter(); // drains the queue, then joins

    // On the owner's thread: keeps the request until handOver() queues all kept ones at once. True for
    // the first one kept, whose owner then arranges the hand-over.
    bool hold(Request request);
    void handOver();

private:
    void run();
    void applyBatch(std::vector<Request> &batch);
    cloud::Status apply(Request &request, qint64 commitMicros);
    cloud::Status applyWrite(const WriteOp &write, qint64 commitMicros, WriteResult &result,
                             QHash<QString, DocumentChange> &changes, QStringList &changeOrder);
    cloud::Status checkReads(const ReadSet &reads);
    cloud::Status checkWrites(const Request &request, const QHash<QString, DocumentChange> &changes);
    // afterJson: the after state's fields as stored (unused for a delete).
    bool storeDocument(const std::optional<cloud::Document> &before,
                       const std::optional<cloud::Document> &after, const QByteArray &afterJson = {});

    std::unique_ptr<Database> m_db;
    DocumentReader m_reader;
    Deliver m_deliver;
    qint64 m_lastMicros = 0;
    qint64 m_lastSequence = 0;

    Statement m_upsert;
    Statement m_remove;
    Statement m_indexInsert;
    Statement m_indexDelete;
    Statement m_meta;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Request> m_queue;
    std::vector<Request> m_held; // the owner's thread only
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace quillmere::server
