#pragma once

#include "cloud/core/document.h"
#include "cloud/core/path.h"
#include "cloud/core/query.h"
#include "cloud/core/status.h"
#include "cloud/core/transform.h"

#include <QHash>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace quillmere::server {

class Database;
class DocumentReader;
class CommitWriter;
class WalCheckpointer;

struct Precondition {
    enum class Kind { None, Exists, UpdateTime };
    Kind kind = Kind::None;
    bool exists = false;
    qint64 updateMicros = 0;
};

// One write of a commit, already validated; names are full resource names.
struct WriteOp {
    enum class Kind { Update, Delete, Transform, Verify };
    Kind kind = Kind::Update;
    QString name;
    cloud::Map fields; // Update
    std::optional<QList<cloud::FieldPath>> mask; // Update: only these paths change
    QList<cloud::FieldTransform> transforms; // Update and Transform, applied after the fields
    Precondition precondition;
};

struct WriteResult {
    std::optional<cloud::Timestamp> updateTime; // none for deletes
    QList<cloud::Value> transformResults;
    std::optional<cloud::Document> document; // the stored document after an update or transform
};

// What an optimistic transaction read; the commit is refused (ABORTED) when any of it changed since.
struct ReadSet {
    QHash<QString, qint64> documents; // full name → update time in µs, 0 = read as missing
    struct QueryRead {
        cloud::Query query;
        QList<QPair<QString, qint64>> results; // names and update times, in result order
    };
    QList<QueryRead> queries;
    bool isEmpty() const { return documents.isEmpty() && queries.isEmpty(); }
};

struct CommitOutcome {
    cloud::Status status;
    cloud::Timestamp commitTime;
    qint64 sequence = 0;
    QList<WriteResult> results;
};

// A document before and after one commit; before or after is missing for a create or a delete.
struct DocumentChange {
    QString name;
    std::optional<cloud::Document> before;
    std::optional<cloud::Document> after;
};

// One document a request writes (or only verifies), as it was before the request and as the request
// leaves it; before or after is missing when the document did not or does not exist.
struct WrittenDocument {
    QString name;
    std::optional<cloud::Document> before;
    std::optional<cloud::Document> after;
    bool verifyOnly = false; // only read by a verify write
};

// Other documents a write check may consult, by full name, before and after the request.
class StateLookup {
public:
    virtual ~StateLookup() = default;
    virtual std::optional<cloud::Document> before(const QString &fullName) const = 0;
    virtual std::optional<cloud::Document> after(const QString &fullName) const = 0;
};

// Decides whether a request may leave its documents as it would; runs on the writer thread with the
// request applied inside its savepoint, so a refusal undoes it like a failed precondition.
using WriteCheck = std::function<cloud::Status(const QList<WrittenDocument> &, const StateLookup &)>;

struct CommitRecord {
    qint64 sequence = 0; // position in the change log, gapless and increasing across restarts
    cloud::Timestamp commitTime;
    QList<DocumentChange> changes; // empty when the commit changed nothing
};

// Reads over a database connection of their own. Each read runs in its own snapshot; readTime receives the
// time of the last commit it sees. A stored document that cannot be decoded fails the whole read: status is
// then INTERNAL and the result empty. One thread at a time uses a reader: the store keeps one for its own
// thread and opens more for others.
class StoreReader {
public:
    ~StoreReader();
    StoreReader(const StoreReader &) = delete;
    StoreReader &operator=(const StoreReader &) = delete;

    std::optional<cloud::Document> get(const QString &fullName, cloud::Status &status,
                                       cloud::Timestamp *readTime = nullptr);
    QList<std::optional<cloud::Document>> getAll(const QStringList &fullNames, cloud::Status &status,
                                                 cloud::Timestamp *readTime = nullptr);
    QList<cloud::Document> runQuery(const cloud::Query &query, cloud::Status &status,
                                    cloud::Timestamp *readTime = nullptr);
    qint64 count(const cloud::Query &query, std::optional<qint64> upTo, cloud::Status &status,
                 cloud::Timestamp *readTime = nullptr);
    // Ids of the collections directly below a document (or the root), sorted.
    QStringList collectionIds(const QString &parentFullName);
    cloud::Timestamp lastCommitTime();

private:
    friend class DocumentStore;
    StoreReader(std::unique_ptr<Database> db, const QString &projectId);

    std::unique_ptr<Database> m_db;
    std::unique_ptr<DocumentReader> m_reader;
};

// The documents database: reads on its own thread (and on readers it opens for others), writes through one
// writer thread that commits whatever is queued as one SQLite transaction (each request all-or-nothing
// inside it) and answers only after the commit is durable.
class DocumentStore : public QObject {
    Q_OBJECT
public:
    DocumentStore(QString projectId, QString path, bool fullSync, QObject *parent = nullptr);
    ~DocumentStore() override; // finishes what is queued, then stops the writer

    bool open(QString *error = nullptr);
    bool isOpen() const { return m_open; }
    const QString &projectId() const { return m_projectId; }

    // The reads of the store's own thread; see StoreReader.
    std::optional<cloud::Document> get(const QString &fullName, cloud::Status &status,
                                       cloud::Timestamp *readTime = nullptr)
    {
        return m_reads->get(fullName, status, readTime);
    }
    QList<std::optional<cloud::Document>> getAll(const QStringList &fullNames, cloud::Status &status,
                                                 cloud::Timestamp *readTime = nullptr)
    {
        return m_reads->getAll(fullNames, status, readTime);
    }
    QList<cloud::Document> runQuery(const cloud::Query &query, cloud::Status &status,
                                    cloud::Timestamp *readTime = nullptr)
    {
        return m_reads->runQuery(query, status, readTime);
    }
    qint64 count(const cloud::Query &query, std::optional<qint64> upTo, cloud::Status &status,
                 cloud::Timestamp *readTime = nullptr)
    {
        return m_reads->count(query, upTo, status, readTime);
    }
    QStringList collectionIds(const QString &parentFullName)
    {
        return m_reads->collectionIds(parentFullName);
    }
    cloud::Timestamp lastCommitTime() { return m_reads->lastCommitTime(); }
    StoreReader &reader() { return *m_reads; }
    // A reader on a connection of its own, for another thread; null (and error says why) when the database
    // does not open.
    std::unique_ptr<StoreReader> openReader(QString *error = nullptr);

    // Queues one atomic request; done runs on this object's thread once it is durable or refused. A
    // check, when given, may refuse the request after it was applied and before it is kept.
    void commit(QList<WriteOp> writes, ReadSet reads, std::function<void(const CommitOutcome &)> done,
                WriteCheck check = {});

Q_SIGNALS:
    // After each group commit, in commit order; the listen stream feeds on this.
    void committed(const QList<quillmere::server::CommitRecord> &commits);

private:
    QString m_projectId;
    QString m_path;
    bool m_fullSync;
    bool m_open = false;
    std::unique_ptr<StoreReader> m_reads;
    std::unique_ptr<WalCheckpointer> m_checkpointer; // outlives the writer, whose commits call it
    std::unique_ptr<CommitWriter> m_writer;
};

} // namespace quillmere::server

Q_DECLARE_METATYPE(quillmere::server::CommitRecord)
