#include "server/store/commit_writer.h"

#include "cloud/core/codec.h"
#include "cloud/core/index_key.h"

#include <QDateTime>

#include <set>
#include <tuple>

namespace quillmere::server {

using namespace cloud;

namespace {

constexpr size_t kMaxBatch = 512;
constexpr qint64 kMaxDocumentBytes = 1048576 - 4;

using IndexRow = std::tuple<QString, qint64, QByteArray>; // path, kind, key

void collectRows(const Map &fields, const FieldPath &prefix, std::set<IndexRow> &rows)
{
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        const FieldPath path = prefix.child(it.key());
        const QString canonical = path.canonical();
        rows.insert({ canonical, 0, indexKey(it.value()) });
        if (it->isArray()) {
            for (const Value &e : it->arrayValue())
                rows.insert({ canonical, 1, indexKey(e) });
        } else if (it->isMap()) {
            collectRows(it->mapValue(), path, rows);
        }
    }
}

std::set<IndexRow> rowsOf(const std::optional<Document> &doc)
{
    std::set<IndexRow> rows;
    if (doc)
        collectRows(doc->fields, FieldPath(), rows);
    return rows;
}

// The backend keeps microseconds; digits below are dropped.
Value truncated(const Value &v)
{
    switch (v.kind()) {
    case Value::Kind::Timestamp:
        return Value::timestamp(v.timestampValue().truncatedToMicros());
    case Value::Kind::Array: {
        Array out;
        for (const Value &e : v.arrayValue())
            out << truncated(e);
        return Value::array(out);
    }
    case Value::Kind::Map: {
        Map out;
        for (auto it = v.mapValue().cbegin(); it != v.mapValue().cend(); ++it)
            out.insert(it.key(), truncated(it.value()));
        return Value::map(out);
    }
    default:
        return v;
    }
}

qint64 nowMicros()
{
    return QDateTime::currentMSecsSinceEpoch() * 1000;
}

} // namespace

CommitWriter::CommitWriter(const QString &projectId, std::unique_ptr<Database> db, Deliver deliver)
    : db_(std::move(db))
    , reader_(*db_, projectId)
    , deliver_(std::move(deliver))
    , upsert_(db_->handle(),
              "INSERT INTO documents(name, parent, collection, name_key, fields, create_us, update_us)"
              " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(name) DO UPDATE SET fields = excluded.fields,"
              " create_us = excluded.create_us, update_us = excluded.update_us")
    , remove_(db_->handle(), "DELETE FROM documents WHERE name = ?1")
    , indexInsert_(db_->handle(),
                   "INSERT OR IGNORE INTO field_index(parent, path, kind, value, name_key, name)"
                   " VALUES(?1, ?2, ?3, ?4, ?5, ?6)")
    , indexDelete_(db_->handle(),
                   "DELETE FROM field_index WHERE parent = ?1 AND path = ?2 AND kind = ?3"
                   " AND value = ?4 AND name_key = ?5")
    , meta_(db_->handle(),
            "INSERT INTO meta(key, value) VALUES(?1, ?2)"
            " ON CONFLICT(key) DO UPDATE SET value = excluded.value")
{
    lastMicros_ = reader_.lastCommitMicros();
    lastSequence_ = reader_.lastSequence();
    thread_ = std::thread(&CommitWriter::run, this);
}

CommitWriter::~CommitWriter()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void CommitWriter::enqueue(Request request)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(request));
    }
    wake_.notify_one();
}

void CommitWriter::run()
{
    for (;;) {
        std::vector<Request> batch;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            while (!queue_.empty() && batch.size() < kMaxBatch) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        applyBatch(batch);
        deliver_(std::move(batch));
    }
}

void CommitWriter::applyBatch(std::vector<Request> &batch)
{
    auto failAll = [&](const QString &message) {
        for (Request &r : batch) {
            r.outcome = CommitOutcome { Status { StatusCode::Unavailable, message }, {}, 0, {} };
            r.record = {};
        }
    };
    if (!db_->exec("BEGIN IMMEDIATE")) {
        failAll(QStringLiteral("The database is not available: ") + db_->lastError());
        return;
    }
    qint64 micros = lastMicros_;
    qint64 sequence = lastSequence_;
    for (Request &r : batch) {
        const qint64 t = std::max(nowMicros(), micros + 1);
        db_->exec("SAVEPOINT request");
        r.record = {};
        r.outcome = {};
        const Status status = apply(r, t);
        if (status.ok()) {
            db_->exec("RELEASE request");
            micros = t;
            ++sequence;
            r.outcome.commitTime = Timestamp::fromMicros(t);
            r.outcome.sequence = sequence;
            r.record.sequence = sequence;
            r.record.commitTime = r.outcome.commitTime;
        } else {
            db_->exec("ROLLBACK TO request");
            db_->exec("RELEASE request");
            r.outcome = CommitOutcome { status, {}, 0, {} };
            r.record = {};
        }
    }
    meta_.reset();
    meta_.bind(1, QStringLiteral("last_commit_us")).bind(2, micros);
    meta_.step();
    meta_.reset();
    meta_.bind(1, QStringLiteral("last_sequence")).bind(2, sequence);
    meta_.step();
    if (!db_->exec("COMMIT")) {
        db_->exec("ROLLBACK");
        failAll(QStringLiteral("The commit could not be written: ") + db_->lastError());
        return;
    }
    lastMicros_ = micros;
    lastSequence_ = sequence;
}

Status CommitWriter::checkReads(const ReadSet &reads)
{
    const Status aborted { StatusCode::Aborted,
                           QStringLiteral("Too much contention on these documents. Please try again.") };
    for (auto it = reads.documents.cbegin(); it != reads.documents.cend(); ++it) {
        if (reader_.updateMicros(it.key()) != it.value())
            return aborted;
    }
    for (const ReadSet::QueryRead &q : reads.queries) {
        QList<QPair<QString, qint64>> now;
        for (const Document &d : reader_.run(q.query))
            now << qMakePair(d.name, d.updateTime.toMicros());
        if (now != q.results)
            return aborted;
    }
    return {};
}

Status CommitWriter::apply(Request &request, qint64 commitMicros)
{
    if (Status s = checkReads(request.reads); !s.ok())
        return s;
    QHash<QString, DocumentChange> changes;
    QStringList order;
    for (const WriteOp &write : request.writes) {
        WriteResult result;
        if (Status s = applyWrite(write, commitMicros, result, changes, order); !s.ok())
            return s;
        request.outcome.results << result;
    }
    for (const QString &name : order) {
        const DocumentChange &c = changes[name];
        if (c.before || c.after)
            request.record.changes << c;
    }
    return {};
}

Status CommitWriter::applyWrite(const WriteOp &write, qint64 commitMicros, WriteResult &result,
                                QHash<QString, DocumentChange> &changes, QStringList &changeOrder)
{
    const std::optional<Document> current = reader_.get(write.name);
    switch (write.precondition.kind) {
    case Precondition::Kind::None:
        break;
    case Precondition::Kind::Exists:
        if (write.precondition.exists && !current)
            return { StatusCode::NotFound, QStringLiteral("No document to update: ") + write.name };
        if (!write.precondition.exists && current)
            return { StatusCode::AlreadyExists, QStringLiteral("Document already exists: ") + write.name };
        break;
    case Precondition::Kind::UpdateTime:
        if (!current || current->updateTime.toMicros() != write.precondition.updateMicros) {
            return { StatusCode::FailedPrecondition,
                     QStringLiteral("the stored version (%1) does not match the required base version (%2)")
                         .arg(current ? current->updateTime.toMicros() : 0)
                         .arg(write.precondition.updateMicros) };
        }
        break;
    }
    auto record = [&](const std::optional<Document> &after) {
        auto it = changes.find(write.name);
        if (it == changes.end()) {
            changes.insert(write.name, DocumentChange { write.name, current, after });
            changeOrder << write.name;
        } else {
            it->after = after;
        }
    };

    if (write.kind == WriteOp::Kind::Verify)
        return {};
    if (write.kind == WriteOp::Kind::Delete) {
        if (current) {
            if (!storeDocument(current, std::nullopt))
                return { StatusCode::Internal, QStringLiteral("The document could not be deleted.") };
            record(std::nullopt);
        }
        return {};
    }

    Map fields = current ? current->fields : Map {};
    if (write.kind == WriteOp::Kind::Update) {
        if (write.mask) {
            for (const FieldPath &path : *write.mask) {
                if (auto v = fieldValue(write.fields, path))
                    setFieldValue(fields, path, *v);
                else
                    removeFieldValue(fields, path);
            }
        } else {
            fields = write.fields;
        }
    }
    const Timestamp commitTime = Timestamp::fromMicros(commitMicros);
    for (const FieldTransform &t : write.transforms) {
        const Value next = t.apply(fieldValue(fields, t.path), commitTime);
        setFieldValue(fields, t.path, next);
        result.transformResults << t.result(next);
    }
    fields = truncated(Value::map(fields)).mapValue();

    Document after { write.name, fields, current ? current->createTime : commitTime, commitTime };
    const qint64 size = write.name.toUtf8().size() + 16 + Value::map(fields).approximateSize();
    if (size > kMaxDocumentBytes) {
        return { StatusCode::InvalidArgument,
                 QStringLiteral(
                     "Document '%1' cannot be written because its size (%2 bytes) exceeds the maximum "
                     "allowed size of 1,048,576 bytes.")
                     .arg(write.name)
                     .arg(size) };
    }
    if (current && encodeFieldsJson(current->fields) == encodeFieldsJson(fields)) {
        result.updateTime = current->updateTime; // nothing changed: the version stays
        result.document = current;
        return {};
    }
    if (!storeDocument(current, after))
        return { StatusCode::Internal, QStringLiteral("The document could not be written.") };
    result.updateTime = commitTime;
    result.document = after;
    record(after);
    return {};
}

bool CommitWriter::storeDocument(const std::optional<Document> &before, const std::optional<Document> &after)
{
    const QString name = reader_.relative(after ? after->name : before->name);
    const QString parent = name.section(u'/', 0, -2);
    const QByteArray key = nameKey(name);
    bool ok = true;
    if (after) {
        upsert_.reset();
        upsert_.bind(1, name).bind(2, parent).bind(3, parent.section(u'/', -1)).bind(4, key);
        upsert_.bind(5, encodeFieldsJson(after->fields));
        upsert_.bind(6, after->createTime.toMicros()).bind(7, after->updateTime.toMicros());
        upsert_.step();
        ok = !upsert_.failed();
    } else {
        remove_.reset();
        remove_.bind(1, name);
        remove_.step();
        ok = !remove_.failed();
    }
    // Only the index rows that differ are touched, so a small update of a big document stays cheap.
    const std::set<IndexRow> old = rowsOf(before), now = rowsOf(after);
    for (const IndexRow &row : old) {
        if (now.count(row))
            continue;
        indexDelete_.reset();
        indexDelete_.bind(1, parent)
            .bind(2, std::get<0>(row))
            .bind(3, std::get<1>(row))
            .bind(4, std::get<2>(row));
        indexDelete_.bind(5, key);
        indexDelete_.step();
        ok = ok && !indexDelete_.failed();
    }
    for (const IndexRow &row : now) {
        if (old.count(row))
            continue;
        indexInsert_.reset();
        indexInsert_.bind(1, parent)
            .bind(2, std::get<0>(row))
            .bind(3, std::get<1>(row))
            .bind(4, std::get<2>(row));
        indexInsert_.bind(5, key).bind(6, name);
        indexInsert_.step();
        ok = ok && !indexInsert_.failed();
    }
    return ok;
}

} // namespace quillmere::server
