/*
 * Writes requests to an SQLite document store on one thread, many to a transaction. Callers
 * collect them with hold() and queue them with handOver(); run() takes batches, applyBatch() gives
 * each request a savepoint, a commit time and a sequence number, and the deliver callback gets the
 * batch once its transaction has ended. Within a request, reads are checked first, then writes
 * applied, then the request's own check is asked. Documents and their index rows change together.
 * hold() and handOver() share a list without a lock, so they must be called from one thread.
 * upgradeSchema() separately rewrites old index keys.
 */
#include "server/store/commit_writer.h"

#include "cloud/core/codec.h"
#include "cloud/core/index_key.h"
#include "cloud/core/limits.h"

#include <QDateTime>
#include <QJsonDocument>

#include <set>
#include <tuple>

namespace quillmere::server {

using namespace cloud;

namespace {

// Bounds how many requests share a transaction. No request in a batch is answered before the whole
// batch is done, so a larger number makes the first one wait longer.
constexpr size_t kMaxBatch = 512;

using IndexRow = std::tuple<QString, qint64, QByteArray>; // path, kind, key
using KeyOf = QByteArray (*)(const Value &);

// OR IGNORE makes inserting a row that is already there a success. The writer and the schema
// upgrade share both statements, so their rows cannot drift apart in form.
const char *const kIndexInsertSql
    = "INSERT OR IGNORE INTO field_index(parent, path, kind, value, name_key, name)"
      " VALUES(?1, ?2, ?3, ?4, ?5, ?6)";
const char *const kIndexDeleteSql = "DELETE FROM field_index WHERE parent = ?1 AND path = ?2 AND kind = ?3"
                                    " AND value = ?4 AND name_key = ?5";

// The schema version a data folder is at, in the meta table. 1: index keys hold the query prefix of
// strings and bytes only.
const QString kSchemaVersionKey = QStringLiteral("schema_version");
// A further upgrade step needs a higher number here and its own "at < n" test in upgradeSchema().
constexpr qint64 kSchemaVersion = 1;

// Kind 0 rows hold a field's whole value, kind 1 rows one element of an array. {a: {b: [1, 2]}}
// gives a kind 0 row for a, a kind 0 row for a.b and two kind 1 rows for a.b. Maps inside arrays
// are not descended into. The set merges duplicates, so [1, 1] gives a single element row.
void collectRows(const Map &fields, const FieldPath &prefix, KeyOf keyOf, std::set<IndexRow> &rows)
{
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        const FieldPath path = prefix.child(it.key());
        const QString canonical = path.canonical();
        rows.insert({ canonical, 0, keyOf(it.value()) });
        if (it->isArray()) {
            for (const Value &e : it->arrayValue())
                rows.insert({ canonical, 1, keyOf(e) });
        } else if (it->isMap()) {
            collectRows(it->mapValue(), path, keyOf, rows);
        }
    }
}

std::set<IndexRow> rowsOf(const std::optional<Document> &doc)
{
    // No document gives an empty set, so a create inserts all its rows and a delete removes them
    // all through the same comparison.
    std::set<IndexRow> rows;
    if (doc)
        collectRows(doc->fields, FieldPath(), indexKey, rows);
    return rows;
}

// Only the index rows that differ are touched, so a small update of a big document stays cheap.
bool replaceIndexRows(Statement &insert, Statement &remove, const QString &parent, const QByteArray &nameKey,
                      const QString &name, const std::set<IndexRow> &old, const std::set<IndexRow> &now)
{
    // With old rows A, B and new rows B, C, only A is deleted and only C inserted. A failure does
    // not stop the loops; the caller learns of it from the result and rolls back.
    bool ok = true;
    for (const IndexRow &row : old) {
        if (now.count(row))
            continue;
        remove.reset();
        remove.bind(1, parent).bind(2, std::get<0>(row)).bind(3, std::get<1>(row)).bind(4, std::get<2>(row));
        remove.bind(5, nameKey);
        remove.step();
        ok = ok && !remove.failed();
    }
    for (const IndexRow &row : now) {
        if (old.count(row))
            continue;
        insert.reset();
        insert.bind(1, parent).bind(2, std::get<0>(row)).bind(3, std::get<1>(row)).bind(4, std::get<2>(row));
        insert.bind(5, nameKey).bind(6, name);
        insert.step();
        ok = ok && !insert.failed();
    }
    return ok;
}

// Rows written before keys were cut hold whole strings and bytes; each is longer than any key written
// alike then and now, so only the documents with such a row get new ones: their rows as they were
// written go, their rows as they are now written come.
bool cutLongIndexKeys(Database &db, QString *error)
{
    auto fail = [&] {
        if (error)
            *error = db.lastError();
        return false;
    };
    QStringList names;
    {
        // The names are gathered and this statement is closed before any row changes, so the loop
        // below does not modify the table while a query is still walking it.
        Statement longRows(db.handle(), "SELECT DISTINCT name FROM field_index WHERE length(value) > ?1");
        longRows.bind(1, qint64(kLongestKeyAlike));
        while (longRows.step())
            names << longRows.text(0);
        if (longRows.failed())
            return fail();
    }
    Statement read(db.handle(), "SELECT parent, name_key, fields FROM documents WHERE name = ?1");
    Statement insert(db.handle(), kIndexInsertSql), remove(db.handle(), kIndexDeleteSql);
    for (const QString &name : names) {
        read.reset();
        read.bind(1, name);
        if (!read.step()) {
            if (read.failed())
                return fail();
            continue; // rows of no document: no query reaches anything through them
        }
        const QString parent = read.text(0);
        const QByteArray nameKey = read.blob(1);
        const QJsonDocument json = QJsonDocument::fromJson(read.blob(2));
        const std::optional<Map> fields = json.isObject() ? decodeFields(json.object()) : std::nullopt;
        // The columns have to be taken out before this reset, which ends the row they came from.
        read.reset();
        if (!fields) {
            // Its reads fail as they did; its rows stay as they were.
            qCritical("store: the stored document %s cannot be read to rewrite its index", qPrintable(name));
            continue;
        }
        // The old rows are worked out again from the document with the earlier key function, not
        // read from the table. Rows that come out the same with both functions are left alone.
        std::set<IndexRow> old, now;
        collectRows(*fields, FieldPath(), wholeValueKey, old);
        collectRows(*fields, FieldPath(), indexKey, now);
        if (!replaceIndexRows(insert, remove, parent, nameKey, name, old, now))
            return fail();
    }
    return true;
}

// The backend keeps microseconds; digits below are dropped.
Value truncated(const Value &v)
{
    // Timestamps can sit at any depth, so arrays and maps are rebuilt around their truncated
    // contents. A fraction of 123456789 nanoseconds becomes 123456000.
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
    // The clock has millisecond steps, so commits within the same millisecond get the same value
    // here; applyBatch() sets them apart.
    return QDateTime::currentMSecsSinceEpoch() * 1000;
}

} // namespace

// The reader and the prepared statements are built from *m_db, so m_db must be declared before
// them in the class: members are initialized in declaration order, whatever this list says.
CommitWriter::CommitWriter(const QString &projectId, std::unique_ptr<Database> db, Deliver deliver)
    : m_db(std::move(db))
    , m_reader(*m_db, projectId)
    , m_deliver(std::move(deliver))
    , m_upsert(m_db->handle(),
               "INSERT INTO documents(name, parent, collection, name_key, fields, create_us, update_us)"
               " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(name) DO UPDATE SET fields = excluded.fields,"
               " create_us = excluded.create_us, update_us = excluded.update_us")
    , m_remove(m_db->handle(), "DELETE FROM documents WHERE name = ?1")
    , m_indexInsert(m_db->handle(), kIndexInsertSql)
    , m_indexDelete(m_db->handle(), kIndexDeleteSql)
    , m_meta(m_db->handle(),
             "INSERT INTO meta(key, value) VALUES(?1, ?2)"
             " ON CONFLICT(key) DO UPDATE SET value = excluded.value")
{
    // Both counters go on from what the database holds, so times and sequence numbers keep rising
    // after a restart.
    m_lastMicros = m_reader.lastCommitMicros();
    m_lastSequence = m_reader.lastSequence();
    // Started last, because run() uses the other members at once.
    m_thread = std::thread(&CommitWriter::run, this);
}

CommitWriter::~CommitWriter()
{
    // Requests still held are queued first, and run() leaves only when the queue is empty, so all
    // of them are applied and delivered before join() returns. The deliver callback must therefore
    // still work during destruction.
    handOver();
    {
        // Set under the lock so that the change cannot fall between the writer's test of its
        // condition and its going to sleep, where the wake-up would be lost.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

bool CommitWriter::hold(Request request)
{
    m_held.push_back(std::move(request));
    // True only for the first request since the last handOver(), so a caller can arrange a single
    // handOver() for the whole group.
    return m_held.size() == 1;
}

void CommitWriter::handOver()
{
    if (m_held.empty())
        return;
    {
        // The group enters under one lock, so the writer cannot wake to part of it and split it,
        // apart from the batch limit.
        std::lock_guard lock(m_mutex);
        for (Request &r : m_held)
            m_queue.push_back(std::move(r));
    }
    m_held.clear();
    m_wake.notify_one();
}

void CommitWriter::run()
{
    for (;;) {
        std::vector<Request> batch;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            // The wait ends with an empty queue only when stopping, so waiting work is finished
            // before the thread exits.
            if (m_queue.empty())
                return;
            // With 600 requests waiting, this pass takes 512 and the next finds the other 88.
            while (!m_queue.empty() && batch.size() < kMaxBatch) {
                batch.push_back(std::move(m_queue.front()));
                m_queue.pop_front();
            }
        }
        // Runs without the lock, so handOver() does not wait for the disk.
        applyBatch(batch);
        m_deliver(std::move(batch));
    }
}

void CommitWriter::applyBatch(std::vector<Request> &batch)
{
    // Also overwrites the outcomes of requests that had succeeded in their savepoints, since
    // nothing of the batch was kept.
    auto failAll = [&](const QString &message) {
        for (Request &r : batch) {
            r.outcome = CommitOutcome { Status { StatusCode::Unavailable, message }, {}, 0, {} };
            r.record = {};
        }
    };
    // IMMEDIATE takes the write lock now, so a busy database shows before any request has run, not
    // halfway through the batch.
    if (!m_db->run("BEGIN IMMEDIATE")) {
        failAll(QStringLiteral("The database is not available: ") + m_db->lastError());
        return;
    }
    // The counters advance in local copies and reach the members only after COMMIT, so a batch
    // that fails uses up no time or number.
    qint64 micros = m_lastMicros;
    qint64 sequence = m_lastSequence;
    for (Request &r : batch) {
        // Commit times strictly rise even when the clock stands still or is set back: with the
        // last time 5000 and the clock at 4000, this request gets 5001.
        const qint64 t = std::max(nowMicros(), micros + 1);
        // One savepoint per request lets a failing one undo just its own writes. Requests later in
        // the batch see what the successful ones before them wrote.
        m_db->run("SAVEPOINT request");
        r.record = {};
        r.outcome = {};
        const Status status = apply(r, t);
        if (status.ok()) {
            m_db->run("RELEASE request");
            micros = t;
            ++sequence;
            r.outcome.commitTime = Timestamp::fromMicros(t);
            r.outcome.sequence = sequence;
            r.record.sequence = sequence;
            r.record.commitTime = r.outcome.commitTime;
        } else {
            // ROLLBACK TO undoes the writes but leaves the savepoint open; the RELEASE after it
            // closes it.
            m_db->run("ROLLBACK TO request");
            m_db->run("RELEASE request");
            r.outcome = CommitOutcome { status, {}, 0, {} };
            r.record = {};
        }
    }
    // The counters are saved in the same transaction as the documents, so after a crash they still
    // match each other.
    m_meta.reset();
    m_meta.bind(1, QStringLiteral("last_commit_us")).bind(2, micros);
    m_meta.step();
    m_meta.reset();
    m_meta.bind(1, QStringLiteral("last_sequence")).bind(2, sequence);
    m_meta.step();
    if (!m_db->run("COMMIT")) {
        m_db->run("ROLLBACK");
        failAll(QStringLiteral("The commit could not be written: ") + m_db->lastError());
        return;
    }
    m_lastMicros = micros;
    m_lastSequence = sequence;
}

Status CommitWriter::checkReads(const ReadSet &reads)
{
    const Status aborted { StatusCode::Aborted,
                           QStringLiteral("Too much contention on these documents. Please try again.") };
    // Any difference from the version the client read aborts the request. This runs inside the
    // write transaction, so nothing can change between the check and the writes.
    for (auto it = reads.documents.cbegin(); it != reads.documents.cend(); ++it) {
        if (m_reader.updateMicros(it.key()) != it.value())
            return aborted;
    }
    for (const ReadSet::QueryRead &q : reads.queries) {
        QList<QPair<QString, qint64>> now;
        // The query is run again in full and names, update times and order are compared, so a
        // document that newly matches is noticed as well as a changed or vanished one.
        for (const Document &d : m_reader.run(q.query))
            now << qMakePair(d.name, d.updateTime.toMicros());
        // Asked before the comparison, because a failed read would look like a changed result and
        // be reported as contention.
        if (Status failure = m_reader.takeFailure(); !failure.ok())
            return failure;
        if (now != q.results)
            return aborted;
    }
    return {};
}

namespace {

// The state around a request inside its savepoint: "after" reads what the request wrote, "before" what
// the changed documents held when it started.
class SavepointLookup : public StateLookup {
public:
    // Keeps references only, so it must not outlive the reader or the change map; checkWrites()
    // uses it as a local.
    SavepointLookup(DocumentReader &reader, const QHash<QString, DocumentChange> &changes)
        : m_reader(reader)
        , m_changes(changes)
    {
    }
    std::optional<Document> before(const QString &fullName) const override
    {
        // A document without an entry was not changed by this request, so what the reader returns
        // now is also its state before.
        if (auto it = m_changes.constFind(fullName); it != m_changes.cend())
            return it->before;
        return m_reader.get(fullName);
    }
    std::optional<Document> after(const QString &fullName) const override { return m_reader.get(fullName); }

private:
    DocumentReader &m_reader;
    const QHash<QString, DocumentChange> &m_changes;
};

} // namespace

Status CommitWriter::checkWrites(const Request &request, const QHash<QString, DocumentChange> &changes)
{
    const SavepointLookup lookup(m_reader, changes);
    QList<WrittenDocument> written;
    // Maps a name to its place in written, so a document written several times in a request is put
    // to the check once.
    QHash<QString, qsizetype> seen;
    for (const WriteOp &write : request.writes) {
        const bool verify = write.kind == WriteOp::Kind::Verify;
        if (auto it = seen.constFind(write.name); it != seen.cend()) {
            // A Verify together with an Update on the same document gives verifyOnly false; it
            // stays true only when all its writes are Verify.
            written[*it].verifyOnly = written[*it].verifyOnly && verify;
            continue;
        }
        seen.insert(write.name, written.size());
        // The request's own changes say both states; a write that changed nothing left the stored one.
        if (auto it = changes.constFind(write.name); it != changes.cend()) {
            written << WrittenDocument { write.name, it->before, it->after, verify };
        } else {
            const std::optional<Document> stored = m_reader.get(write.name);
            written << WrittenDocument { write.name, stored, stored, verify };
        }
    }
    // The writes are already in the database when the check is asked; a refusal makes applyBatch()
    // roll the savepoint back.
    return request.check(written, lookup);
}

Status CommitWriter::apply(Request &request, qint64 commitMicros)
{
    // Must come before the writes: afterwards the request's own changes would alter the update
    // times and make it abort itself.
    if (Status s = checkReads(request.reads); !s.ok())
        return s;
    QHash<QString, DocumentChange> changes;
    // Remembers the order of first changes, because a QHash has no order of its own to report them
    // in.
    QStringList order;
    for (const WriteOp &write : request.writes) {
        WriteResult result;
        if (Status s = applyWrite(write, commitMicros, result, changes, order); !s.ok())
            return s;
        request.outcome.results << result;
    }
    if (request.check) {
        if (Status s = checkWrites(request, changes); !s.ok())
            return s;
    }
    for (const QString &name : order) {
        const DocumentChange &c = changes[name];
        // A document created and then deleted within the request has neither state, so it is not
        // reported as a change.
        if (c.before || c.after)
            request.record.changes << c;
    }
    return {};
}

Status CommitWriter::applyWrite(const WriteOp &write, qint64 commitMicros, WriteResult &result,
                                QHash<QString, DocumentChange> &changes, QStringList &changeOrder)
{
    // Reads what earlier writes of this request left, so a second write to the same document is
    // tested against the first one's result.
    const std::optional<Document> current = m_reader.get(write.name);
    // A write on top of a document that cannot be read would replace what is left of it.
    if (Status failure = m_reader.takeFailure(); !failure.ok())
        return failure;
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
    // The first change to a document keeps its "before"; later ones replace only "after". Updates
    // 1 to 2 and 2 to 3 in a request become one change, 1 to 3.
    auto record = [&](const std::optional<Document> &after) {
        auto it = changes.find(write.name);
        if (it == changes.end()) {
            changes.insert(write.name, DocumentChange { write.name, current, after });
            changeOrder << write.name;
        } else {
            it->after = after;
        }
    };

    // A Verify has done its work once the precondition above has passed.
    if (write.kind == WriteOp::Kind::Verify)
        return {};
    if (write.kind == WriteOp::Kind::Delete) {
        // Deleting a document that does not exist succeeds and records no change.
        if (current) {
            if (!storeDocument(current, std::nullopt))
                return { StatusCode::Internal, QStringLiteral("The document could not be deleted.") };
            record(std::nullopt);
        }
        return {};
    }

    // Starts from the stored fields, so that a masked update or a write made of transforms alone
    // keeps what it does not name.
    Map fields = current ? current->fields : Map {};
    if (write.kind == WriteOp::Kind::Update) {
        if (write.mask) {
            for (const FieldPath &path : *write.mask) {
                // A path in the mask without a value in the write deletes the field. Stored {a: 1,
                // b: 2} with mask a, b and fields {a: 5} ends as {a: 5}. Without a mask the
                // write's fields replace everything.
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
        // Transforms run in order on the fields as updated so far, so one on the same path sees
        // the result of the one before.
        const Value next = t.apply(fieldValue(fields, t.path), commitTime);
        setFieldValue(fields, t.path, next);
        result.transformResults << t.result(next);
    }
    // Done before the size check, the comparison and the encoding, so that all three see the value
    // as it will be stored.
    fields = truncated(Value::map(fields)).mapValue();

    // Transforms and masks can build what no single field held; nothing deeper than can be read back is
    // stored.
    if (nestingDepth(fields) > kMaxNestingDepth) {
        return { StatusCode::InvalidArgument,
                 QStringLiteral("Document '%1' would nest maps and arrays more than %2 levels deep.")
                     .arg(write.name)
                     .arg(kMaxNestingDepth) };
    }
    // An existing document keeps its creation time; only the update time moves to this commit.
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
    // Written out once: the same text decides whether anything changed and is what gets stored.
    const QByteArray json = encodeFieldsJson(fields);
    // A write that changes nothing stores and records nothing, so it causes no change report and
    // does not abort others who read this version.
    if (current && encodeFieldsJson(current->fields) == json) {
        result.updateTime = current->updateTime; // nothing changed: the version stays
        result.document = current;
        return {};
    }
    // A failure may leave part of the rows written; the error status returned here makes
    // applyBatch() undo them with the savepoint.
    if (!storeDocument(current, after, json))
        return { StatusCode::Internal, QStringLiteral("The document could not be written.") };
    result.updateTime = commitTime;
    result.document = after;
    record(after);
    return {};
}

bool CommitWriter::storeDocument(const std::optional<Document> &before, const std::optional<Document> &after,
                                 const QByteArray &afterJson)
{
    // At least one of before and after must be set, since before is dereferenced when after is
    // empty.
    const QString name = m_reader.relative(after ? after->name : before->name);
    // "users/u1/posts/p1" gives the parent "users/u1/posts", whose last section, "posts", is bound
    // as the collection.
    const QString parent = name.section(u'/', 0, -2);
    const QByteArray key = nameKey(name);
    bool ok = true;
    if (after) {
        m_upsert.reset();
        m_upsert.bind(1, name).bind(2, parent).bind(3, parent.section(u'/', -1)).bind(4, key);
        m_upsert.bind(5, afterJson);
        m_upsert.bind(6, after->createTime.toMicros()).bind(7, after->updateTime.toMicros());
        m_upsert.step();
        ok = !m_upsert.failed();
    } else {
        m_remove.reset();
        m_remove.bind(1, name);
        m_remove.step();
        ok = !m_remove.failed();
    }
    // The index is brought up to date even when the statement above failed; either failure makes
    // the result false.
    return replaceIndexRows(m_indexInsert, m_indexDelete, parent, key, name, rowsOf(before), rowsOf(after))
        && ok;
}

bool upgradeSchema(Database &db, QString *error)
{
    // All steps and the new version number share one transaction, so an interrupted upgrade leaves
    // the old state and starts afresh next time.
    if (!db.exec("BEGIN IMMEDIATE", error))
        return false;
    Statement version(db.handle(), "SELECT value FROM meta WHERE key = ?1");
    version.bind(1, kSchemaVersionKey);
    // A folder without this row counts as version 0. A failed read also gives 0 here, which is why
    // ok is taken from version.failed() before anything acts on it.
    const qint64 at = version.step() ? version.integer(0) : 0;
    bool ok = !version.failed();
    // Ends the read before the table is written and the transaction is committed.
    version.reset();
    if (ok && at < 1)
        ok = cutLongIndexKeys(db, error);
    if (ok && at < kSchemaVersion) {
        Statement mark(db.handle(),
                       "INSERT INTO meta(key, value) VALUES(?1, ?2)"
                       " ON CONFLICT(key) DO UPDATE SET value = excluded.value");
        mark.bind(1, kSchemaVersionKey).bind(2, kSchemaVersion);
        mark.step();
        ok = !mark.failed();
    }
    if (ok)
        return db.exec("COMMIT", error);
    // Filled in only when still empty, so a message set by an earlier step is kept. It is read
    // before the ROLLBACK, which could replace the database's last error.
    if (error && error->isEmpty())
        *error = db.lastError();
    db.exec("ROLLBACK");
    return false;
}

} // namespace quillmere::server
