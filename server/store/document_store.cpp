#include "server/store/document_store.h"

#include "server/store/commit_writer.h"
#include "server/store/document_reader.h"
#include "server/store/sqlite.h"

#include <QPointer>

namespace quillmere::server {

using namespace cloud;

DocumentStore::DocumentStore(QString projectId, QString path, bool fullSync, QObject *parent)
    : QObject(parent)
    , projectId_(std::move(projectId))
    , path_(std::move(path))
    , fullSync_(fullSync)
{
    qRegisterMetaType<CommitRecord>();
    qRegisterMetaType<QList<CommitRecord>>();
}

DocumentStore::~DocumentStore()
{
    writer_.reset();
    reader_.reset();
    readDb_.reset();
}

bool DocumentStore::open(QString *error)
{
    auto writeDb = std::make_unique<Database>();
    if (!writeDb->open(path_, error))
        return false;
    // WAL with NORMAL keeps every acknowledged commit across a process crash; FULL also across power loss.
    if (!writeDb->exec("PRAGMA journal_mode=WAL", error)
        || !writeDb->exec(fullSync_ ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", error)
        || !writeDb->exec("PRAGMA temp_store=MEMORY", error) || !createSchema(*writeDb, error))
        return false;
    readDb_ = std::make_unique<Database>();
    if (!readDb_->open(path_, error) || !readDb_->exec("PRAGMA query_only=1", error))
        return false;
    reader_ = std::make_unique<DocumentReader>(*readDb_, projectId_);

    writer_ = std::make_unique<CommitWriter>(
        projectId_, std::move(writeDb), [this](std::vector<CommitWriter::Request> batch) {
            auto shared = std::make_shared<std::vector<CommitWriter::Request>>(std::move(batch));
            QMetaObject::invokeMethod(
                this,
                [this, shared] {
                    QList<CommitRecord> records;
                    for (const CommitWriter::Request &r : *shared) {
                        if (r.outcome.status.ok())
                            records << r.record;
                    }
                    if (!records.isEmpty())
                        emit committed(records);
                    for (const CommitWriter::Request &r : *shared) {
                        if (r.done)
                            r.done(r.outcome);
                    }
                },
                Qt::QueuedConnection);
        });
    open_ = true;
    return true;
}

std::optional<Document> DocumentStore::get(const QString &fullName, Timestamp *readTime)
{
    ReadSnapshot snapshot(*readDb_);
    if (readTime)
        *readTime = Timestamp::fromMicros(reader_->lastCommitMicros());
    return reader_->get(fullName);
}

QList<std::optional<Document>> DocumentStore::getAll(const QStringList &fullNames, Timestamp *readTime)
{
    ReadSnapshot snapshot(*readDb_);
    if (readTime)
        *readTime = Timestamp::fromMicros(reader_->lastCommitMicros());
    QList<std::optional<Document>> out;
    for (const QString &name : fullNames)
        out << reader_->get(name);
    return out;
}

QList<Document> DocumentStore::runQuery(const Query &query, Timestamp *readTime)
{
    ReadSnapshot snapshot(*readDb_);
    if (readTime)
        *readTime = Timestamp::fromMicros(reader_->lastCommitMicros());
    return reader_->run(query);
}

qint64 DocumentStore::count(const Query &query, std::optional<qint64> upTo, Timestamp *readTime)
{
    Query limited = query;
    if (upTo && (!limited.limit || *limited.limit > *upTo))
        limited.limit = qint32(std::min<qint64>(*upTo, std::numeric_limits<qint32>::max()));
    limited.select = QList<FieldPath> { FieldPath::documentId() };
    return runQuery(limited, readTime).size();
}

QStringList DocumentStore::collectionIds(const QString &parentFullName)
{
    ReadSnapshot snapshot(*readDb_);
    return reader_->collectionIds(parentFullName);
}

Timestamp DocumentStore::lastCommitTime()
{
    ReadSnapshot snapshot(*readDb_);
    return Timestamp::fromMicros(reader_->lastCommitMicros());
}

void DocumentStore::commit(QList<WriteOp> writes, ReadSet reads,
                           std::function<void(const CommitOutcome &)> done)
{
    CommitWriter::Request request;
    request.writes = std::move(writes);
    request.reads = std::move(reads);
    request.done = std::move(done);
    writer_->enqueue(std::move(request));
}

} // namespace quillmere::server
