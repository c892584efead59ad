/*
 * Ties one SQLite file to a writer connection, a checkpointing connection and one connection for
 * each reader. commit() keeps a request on the store's thread, a queued call passes the kept ones
 * to CommitWriter, and the writer's callback posts the batch back, where done callbacks run before
 * committed() is emitted. Document reads take the last commit time and the data from one snapshot.
 * open() has to succeed before reads or commits, which use m_reads and m_writer unchecked, and the
 * thread needs a running event loop for answers to arrive.
 */
#include "server/store/document_store.h"

#include "server/store/commit_writer.h"
#include "server/store/document_reader.h"
#include "server/store/sqlite.h"
#include "server/store/wal_checkpointer.h"

#include <QPointer>

namespace quillmere::server {

using namespace cloud;

namespace {

// SQLite's own default threshold (about 4 MB of log with its page size).
constexpr int kCheckpointPages = 1000;

} // namespace

DocumentStore::DocumentStore(QString projectId, QString path, bool fullSync, QObject *parent)
    : QObject(parent)
    , m_projectId(std::move(projectId))
    , m_path(std::move(path))
    , m_fullSync(fullSync)
{
    qRegisterMetaType<CommitRecord>();
    qRegisterMetaType<QList<CommitRecord>>();
}

DocumentStore::~DocumentStore()
{
    // The writer goes first: its destructor still commits queued requests, which call the
    // checkpointer and post to this object.
    m_writer.reset();
    m_checkpointer.reset();
    m_reads.reset();
}

bool DocumentStore::open(QString *error)
{
    auto writeDb = std::make_unique<Database>();
    if (!writeDb->open(m_path, error))
        return false;
    // WAL with NORMAL keeps every acknowledged commit across a process crash; FULL also across power loss.
    if (!writeDb->exec("PRAGMA journal_mode=WAL", error)
        || !writeDb->exec(m_fullSync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", error)
        || !writeDb->exec("PRAGMA temp_store=MEMORY", error) || !createSchema(*writeDb, error)
        || !upgradeSchema(*writeDb, error))
        return false;
    // The schema has to exist by now, because the reader's statements name its tables.
    m_reads = openReader(error);
    if (!m_reads)
        return false;
    // WAL mode is stored in the file, but synchronous belongs to a connection and is set again
    // here.
    auto checkpointDb = std::make_unique<Database>();
    if (!checkpointDb->open(m_path, error)
        || !checkpointDb->exec(m_fullSync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", error))
        return false;
    m_checkpointer = std::make_unique<WalCheckpointer>(std::move(checkpointDb), kCheckpointPages);
    // Attached while writeDb still owns the connection; the move below leaves it null.
    m_checkpointer->attach(*writeDb);

    m_writer = std::make_unique<CommitWriter>(
        m_projectId, std::move(writeDb), [this](std::vector<CommitWriter::Request> batch) {
            // Runs on the writer thread. Sharing the batch lets the posted call be copied without
            // copying its documents.
            auto shared = std::make_shared<std::vector<CommitWriter::Request>>(std::move(batch));
            QMetaObject::invokeMethod(
                this,
                [this, shared] {
                    // Answers first: a write's latency must not include the listen fan-out.
                    QList<CommitRecord> records;
                    for (const CommitWriter::Request &r : *shared) {
                        if (r.done)
                            r.done(r.outcome);
                        // Refused requests leave no record; a successful one is passed on even if
                        // its change list is empty.
                        if (r.outcome.status.ok())
                            records << r.record;
                    }
                    if (!records.isEmpty())
                        Q_EMIT committed(records);
                },
                Qt::QueuedConnection);
        });
    m_open = true;
    return true;
}

std::unique_ptr<StoreReader> DocumentStore::openReader(QString *error)
{
    auto db = std::make_unique<Database>();
    if (!db->open(m_path, error) || !db->exec("PRAGMA query_only=1", error))
        return nullptr;
    return std::unique_ptr<StoreReader>(new StoreReader(std::move(db), m_projectId));
}

StoreReader::StoreReader(std::unique_ptr<Database> db, const QString &projectId)
    : m_db(std::move(db))
    , m_reader(std::make_unique<DocumentReader>(*m_db, projectId))
{
}

StoreReader::~StoreReader()
{
    // Statements must be finalized before their connection closes.
    m_reader.reset();
    m_db.reset();
}

std::optional<Document> StoreReader::get(const QString &fullName, Status &status, Timestamp *readTime)
{
    // The snapshot spans both reads; otherwise a commit between them could return a document newer
    // than readTime.
    ReadSnapshot snapshot(*m_db);
    if (readTime)
        *readTime = Timestamp::fromMicros(m_reader->lastCommitMicros());
    std::optional<Document> doc = m_reader->get(fullName);
    // With an OK status an empty result means the document is missing; otherwise it exists but
    // cannot be decoded.
    status = m_reader->takeFailure();
    return status.ok() ? doc : std::nullopt;
}

QList<std::optional<Document>> StoreReader::getAll(const QStringList &fullNames, Status &status,
                                                   Timestamp *readTime)
{
    ReadSnapshot snapshot(*m_db);
    if (readTime)
        *readTime = Timestamp::fromMicros(m_reader->lastCommitMicros());
    // One entry per requested name, in order, with missing documents as nullopt, so positions
    // match fullNames.
    QList<std::optional<Document>> out;
    for (const QString &name : fullNames)
        out << m_reader->get(name);
    status = m_reader->takeFailure();
    if (!status.ok())
        out.clear();
    return out;
}

QList<Document> StoreReader::runQuery(const Query &query, Status &status, Timestamp *readTime)
{
    ReadSnapshot snapshot(*m_db);
    if (readTime)
        *readTime = Timestamp::fromMicros(m_reader->lastCommitMicros());
    QList<Document> docs = m_reader->run(query);
    status = m_reader->takeFailure();
    if (!status.ok())
        docs.clear();
    return docs;
}

qint64 StoreReader::count(const Query &query, std::optional<qint64> upTo, Status &status, Timestamp *readTime)
{
    Query limited = query;
    // upTo only tightens the limit: limit 50 with upTo 10 gives 10, while limit 5 stays 5. The
    // qint32 cap keeps an upTo of 5,000,000,000 from wrapping.
    if (upTo && (!limited.limit || *limited.limit > *upTo))
        limited.limit = qint32(std::min<qint64>(*upTo, std::numeric_limits<qint32>::max()));
    limited.select = QList<FieldPath> { FieldPath::documentId() };
    return runQuery(limited, status, readTime).size();
}

QStringList StoreReader::collectionIds(const QString &parentFullName)
{
    ReadSnapshot snapshot(*m_db);
    return m_reader->collectionIds(parentFullName);
}

Timestamp StoreReader::lastCommitTime()
{
    ReadSnapshot snapshot(*m_db);
    return Timestamp::fromMicros(m_reader->lastCommitMicros());
}

void DocumentStore::commit(QList<WriteOp> writes, ReadSet reads,
                           std::function<void(const CommitOutcome &)> done, WriteCheck check)
{
    // Must run on the store's thread, which alone may touch the held list. Of three commits in one
    // pass only the first posts handOver(), which then queues all three.
    CommitWriter::Request request;
    request.writes = std::move(writes);
    request.reads = std::move(reads);
    request.done = std::move(done);
    request.check = std::move(check);
    // The requests read in one pass of the event loop go to the writer together, so they share one
    // transaction and one write of the log instead of waking the writer for the first one alone.
    if (m_writer->hold(std::move(request)))
        QMetaObject::invokeMethod(
            this, [this] { m_writer->handOver(); }, Qt::QueuedConnection);
}

} // namespace quillmere::server
