#pragma once

#include "server/store/document_reader.h"
#include "server/store/document_store.h"
#include "server/store/sqlite.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quillmere::server {

// The one writer: a thread with its own connection that applies queued requests in order. Whatever is
// queued when it wakes up goes into one SQLite transaction; each request is a savepoint, so a failing
// precondition undoes only that request. Answers are handed back after COMMIT.
class CommitWriter {
public:
    struct Request {
        QList<WriteOp> writes;
        ReadSet reads;
        std::function<void(const CommitOutcome &)> done;
        CommitOutcome outcome;
        CommitRecord record;
    };
    using Deliver = std::function<void(std::vector<Request> batch)>;

    CommitWriter(const QString &projectId, std::unique_ptr<Database> db, Deliver deliver);
    ~CommitWriter(); // drains the queue, then joins

    void enqueue(Request request);

private:
    void run();
    void applyBatch(std::vector<Request> &batch);
    cloud::Status apply(Request &request, qint64 commitMicros);
    cloud::Status applyWrite(const WriteOp &write, qint64 commitMicros, WriteResult &result,
                             QHash<QString, DocumentChange> &changes, QStringList &changeOrder);
    cloud::Status checkReads(const ReadSet &reads);
    bool storeDocument(const std::optional<cloud::Document> &before,
                       const std::optional<cloud::Document> &after);

    std::unique_ptr<Database> db_;
    DocumentReader reader_;
    Deliver deliver_;
    qint64 lastMicros_ = 0;
    qint64 lastSequence_ = 0;

    Statement upsert_;
    Statement remove_;
    Statement indexInsert_;
    Statement indexDelete_;
    Statement meta_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Request> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace quillmere::server
