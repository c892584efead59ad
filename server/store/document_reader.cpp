/*
 * Answers document reads and queries from the documents and field_index tables. run() takes the
 * first route that fits: documents named by id, a small set found through an equality filter, or
 * an ordered range scan; collection-group queries read by collection id instead. SQL only narrows
 * the candidates and the Query object checks them again, so a key range may be too wide but must
 * not be too narrow. A row that cannot be decoded is noted in m_unreadable while reading goes on,
 * so a caller has to ask takeFailure() before it uses a result.
 */
#include "server/store/document_reader.h"

#include "cloud/core/codec.h"
#include "cloud/core/index_key.h"

#include <QJsonDocument>

namespace quillmere::server {

using namespace cloud;

namespace {

// Above every key: keys start with a type tag of at most 0x90, and UTF-8 never holds 0xFF.
const QByteArray kTop("\xFF\xFF", 2);
// Candidates are read through an equality index entry only when there are at most this many.
constexpr int kEqualitySetCap = 2000;

const char *kDocColumns = "d.name, d.fields, d.create_us, d.update_us";

// The AND-ed field filters at the top of a where clause.
void topLevelFilters(const Filter &f, QList<const Filter *> &out)
{
    if (f.type == Filter::Type::Field)
        out << &f;
    else if (f.type == Filter::Type::And) {
        for (const Filter &sub : f.filters)
            topLevelFilters(sub, out);
    }
}

QByteArray classStart(const Value &v)
{
    switch (typeOrder(v)) {
    case 2:
        return QByteArray("\x20", 1); // NaN sorts first among numbers
    default:
        return indexKey(v).left(1);
    }
}

// Exclusive: the first tag after the value's type class.
QByteArray classEnd(const Value &v)
{
    const QByteArray key = indexKey(v);
    char tag = key.at(0);
    // Numbers use two tags, 0x20 for NaN and 0x21 for the rest, so the class of 5 and of NaN alike
    // ends at 0x22.
    if (typeOrder(v) == 2)
        tag = 0x21;
    return QByteArray(1, char(tag + 1));
}

// Just above key itself: keys are prefix-free, so nothing else falls between.
QByteArray after(const QByteArray &key)
{
    return key + '\xFF';
}

// Starts as the whole key space. Both methods only narrow it, so bounds from cursors and filters
// intersect in any order; contradictory ones leave low at or above high.
struct Range {
    QByteArray low; // inclusive
    QByteArray high = kTop; // exclusive
    void atLeast(const QByteArray &k) { low = std::max(low, k); }
    void below(const QByteArray &k) { high = std::min(high, k); }
};

} // namespace

QByteArray encodeFieldsJson(const Map &fields)
{
    return QJsonDocument(encodeFields(fields)).toJson(QJsonDocument::Compact);
}

// IF NOT EXISTS makes this repeatable, but leaves an existing table's columns alone. field_index
// has no rowid, so its rows lie in primary key order and a scan of one parent, path and kind comes
// out sorted by value, then name_key.
bool createSchema(Database &db, QString *error)
{
    return db.exec(
        "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;"
        "CREATE TABLE IF NOT EXISTS documents("
        "  name TEXT PRIMARY KEY, parent TEXT NOT NULL, collection TEXT NOT NULL,"
        "  name_key BLOB NOT NULL, fields TEXT NOT NULL,"
        "  create_us INTEGER NOT NULL, update_us INTEGER NOT NULL);"
        "CREATE UNIQUE INDEX IF NOT EXISTS documents_by_parent ON documents(parent, name_key);"
        "CREATE INDEX IF NOT EXISTS documents_by_group ON documents(collection, name_key);"
        "CREATE TABLE IF NOT EXISTS field_index("
        "  parent TEXT NOT NULL, path TEXT NOT NULL, kind INTEGER NOT NULL, value BLOB NOT NULL,"
        "  name_key BLOB NOT NULL, name TEXT NOT NULL,"
        "  PRIMARY KEY(parent, path, kind, value, name_key)) WITHOUT ROWID;",
        error);
}

// The prefix includes the slash because relative() cuts by length and does not compare, so names
// passed in must belong to this project. db has to outlive the reader.
DocumentReader::DocumentReader(Database &db, const QString &projectId)
    : m_db(db)
    , m_rootPrefix(documentsRoot(projectId) + u'/')
    , m_getDoc(db.handle(), "SELECT name, fields, create_us, update_us FROM documents WHERE name = ?1")
    , m_getVersion(db.handle(), "SELECT update_us FROM documents WHERE name = ?1")
    , m_meta(db.handle(), "SELECT value FROM meta WHERE key = ?1")
{
}

Status DocumentReader::takeFailure()
{
    if (m_unreadable.isEmpty())
        return {};
    const Status failure { StatusCode::Internal,
                           QStringLiteral("The stored document %1 cannot be read.").arg(m_unreadable) };
    // Cleared so that one bad document fails the read that met it and not the next one.
    m_unreadable.clear();
    return failure;
}

Document DocumentReader::rowToDocument(Statement &stmt)
{
    Document doc;
    doc.name = full(stmt.text(0));
    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(stmt.blob(1), &error);
    std::optional<Map> fields;
    if (error.error == QJsonParseError::NoError && json.isObject())
        fields = decodeFields(json.object());
    // The document goes on with empty fields so a scan can finish. Even if a filter then drops it,
    // m_unreadable still fails the read.
    if (!fields) {
        qCritical("store: the stored document %s cannot be read", qPrintable(doc.name));
        if (m_unreadable.isEmpty())
            m_unreadable = doc.name;
    }
    doc.fields = fields.value_or(Map {});
    doc.createTime = Timestamp::fromMicros(stmt.integer(2));
    doc.updateTime = Timestamp::fromMicros(stmt.integer(3));
    return doc;
}

std::optional<Document> DocumentReader::get(const QString &fullName)
{
    m_getDoc.reset();
    m_getDoc.bind(1, relative(fullName));
    if (!m_getDoc.step())
        return std::nullopt;
    Document doc = rowToDocument(m_getDoc);
    // Decoding comes before the reset, which ends access to the row's columns. A statement left on
    // a row would also keep its read transaction open.
    m_getDoc.reset();
    return doc;
}

qint64 DocumentReader::updateMicros(const QString &fullName)
{
    m_getVersion.reset();
    m_getVersion.bind(1, relative(fullName));
    const qint64 v = m_getVersion.step() ? m_getVersion.integer(0) : 0;
    m_getVersion.reset();
    return v;
}

qint64 DocumentReader::metaValue(const QString &key)
{
    m_meta.reset();
    m_meta.bind(1, key);
    const qint64 v = m_meta.step() ? m_meta.integer(0) : 0;
    m_meta.reset();
    return v;
}

qint64 DocumentReader::lastCommitMicros()
{
    return metaValue(QStringLiteral("last_commit_us"));
}

qint64 DocumentReader::lastSequence()
{
    return metaValue(QStringLiteral("last_sequence"));
}

QList<Document> DocumentReader::byNames(const QStringList &fullNames)
{
    QList<Document> out;
    for (const QString &name : fullNames) {
        if (auto d = get(name))
            out << *d;
    }
    return out;
}

QList<Document> DocumentReader::run(const Query &query)
{
    // orderedScan() tests the limit after adding a document, so a limit of 0 would return one.
    if (query.limit && *query.limit == 0)
        return {};
    if (query.allDescendants)
        return collectionGroup(query);
    // The slash is added before cutting, which serves both cases: the root becomes an empty
    // string, giving "notes", and document notes/a becomes "notes/a/", giving "notes/a/items".
    const QString parentRel = relative(query.parent + u'/') + query.collectionId;

    QList<const Filter *> filters;
    if (query.where)
        topLevelFilters(*query.where, filters);
    // Document ids named outright: read just those.
    for (const Filter *f : filters) {
        if (!f->field.isDocumentId() || (f->op != FilterOp::Equal && f->op != FilterOp::In))
            continue;
        QStringList names;
        for (const Value &v : f->op == FilterOp::In ? f->value.arrayValue() : Array { f->value })
            names << v.stringValue();
        // An id filter on [a, b, a] must return a once. The remaining conditions, order and limit
        // are left to query.run().
        names.removeDuplicates();
        return query.run(byNames(names));
    }
    if (auto docs = smallEqualitySet(query, parentRel))
        return query.run(*docs);
    return orderedScan(query, parentRel);
}

std::optional<QList<Document>> DocumentReader::smallEqualitySet(const Query &query, const QString &parentRel)
{
    // Takes the first filter with few enough index entries, not the smallest one. An empty list is
    // a full answer, while nullopt sends run() on to orderedScan().
    QList<const Filter *> filters;
    if (query.where)
        topLevelFilters(*query.where, filters);
    Statement lookup(m_db.handle(),
                     "SELECT name FROM field_index WHERE parent = ?1 AND path = ?2 AND kind = ?3 "
                     "AND value = ?4 LIMIT ?5");
    for (const Filter *f : filters) {
        if (f->field.isDocumentId())
            continue;
        Array values;
        int kind = 0;
        switch (f->op) {
        case FilterOp::Equal:
            values = { f->value };
            break;
        case FilterOp::IsNull:
            values = { Value::null() };
            break;
        case FilterOp::In:
            values = f->value.arrayValue();
            break;
        case FilterOp::ArrayContains:
            values = { f->value };
            kind = 1;
            break;
        case FilterOp::ArrayContainsAny:
            values = f->value.arrayValue();
            kind = 1;
            break;
        default:
            continue;
        }
        QStringList names;
        bool small = true;
        for (const Value &v : values) {
            lookup.reset();
            lookup.bind(1, parentRel)
                .bind(2, f->field.canonical())
                .bind(3, qint64(kind))
                .bind(4, indexKey(v));
            // The limit is what remains of the cap plus one: after 1,500 names the next lookup may
            // return 501, and reaching 2,001 proves the set too big. Entries count before
            // duplicates are removed.
            lookup.bind(5, qint64(kEqualitySetCap + 1 - names.size()));
            while (lookup.step())
                names << full(lookup.text(0));
            if (names.size() > kEqualitySetCap) {
                small = false;
                break;
            }
        }
        if (!small)
            continue;
        // A document holding two of the wanted array elements is found twice. Long values with
        // equal truncated keys can add false hits, which query.run() drops.
        names.removeDuplicates();
        return byNames(names);
    }
    return std::nullopt;
}

QList<Document> DocumentReader::orderedScan(const Query &query, const QString &parentRel)
{
    const QList<OrderBy> order = query.normalizedOrderBy();
    const OrderBy &first = order.first();
    const bool byName = first.field.isDocumentId();
    // With only the first field and the name tie-break, index order is the result order: stop early.
    const bool streaming = order.size() == 1
        || (order.size() == 2 && order[1].field.isDocumentId() && order[1].descending == first.descending);

    Range range;
    auto keyOf = [&](const Value &v) { return byName ? nameKey(relative(v.stringValue())) : indexKey(v); };
    auto cursorBound = [&](const std::optional<Cursor> &c, bool isStart) {
        if (!c || c->values.isEmpty())
            return;
        if (byName && c->values.first().kind() != Value::Kind::Reference)
            return;
        // Only the first cursor value sets a bound, and its key stays in range: for a start at
        // (30, b), afterStart() drops the rows with 30 that precede b. Descending swaps the ends,
        // so a start at 30 caps the range just above that key.
        const QByteArray k = keyOf(c->values.first());
        // Ascending: a start cursor raises the low end, an end cursor lowers the high end.
        if (isStart != first.descending)
            range.atLeast(k);
        else
            range.below(after(k));
    };
    cursorBound(query.startAt, true);
    cursorBound(query.endAt, false);
    if (!byName && query.where) {
        QList<const Filter *> filters;
        topLevelFilters(*query.where, filters);
        for (const Filter *f : filters) {
            if (!(f->field == first.field))
                continue;
            const QByteArray k = indexKey(f->value);
            switch (f->op) {
            case FilterOp::Equal:
                range.atLeast(k);
                range.below(after(k));
                break;
            case FilterOp::GreaterThan:
            case FilterOp::GreaterThanOrEqual:
                // The equal key stays in range even for >, since texts that differ only after
                // 1,500 bytes share a key; matches() drops true equals. For x > 5 the range runs
                // from the key of 5 up to 0x22.
                range.atLeast(k);
                range.below(classEnd(f->value));
                break;
            case FilterOp::LessThan:
            case FilterOp::LessThanOrEqual:
                range.atLeast(classStart(f->value));
                range.below(after(k));
                break;
            default:
                break;
            }
        }
    }
    if (range.low >= range.high)
        return {};

    const char *dir = first.descending ? "DESC" : "ASC";
    QByteArray sql;
    if (byName) {
        sql = QByteArray("SELECT ") + kDocColumns
            + " FROM documents d WHERE d.parent = ?1 AND d.name_key >= ?2 AND d.name_key < ?3 ORDER BY "
              "d.name_key "
            + dir;
    } else {
        // CROSS JOIN makes SQLite keep field_index as the outer loop, so rows arrive in index
        // order without a sort and the loop can stop early. Documents without the field have no
        // entry and do not appear.
        sql = QByteArray("SELECT ") + kDocColumns
            + " FROM field_index i CROSS JOIN documents d ON d.name = i.name"
              " WHERE i.parent = ?1 AND i.path = ?4 AND i.kind = 0 AND i.value >= ?2 AND i.value < ?3"
              " ORDER BY i.value "
            + dir + ", i.name_key " + dir;
    }
    Statement scan(m_db.handle(), sql.constData());
    scan.bind(1, parentRel).bind(2, range.low).bind(3, range.high);
    if (!byName)
        scan.bind(4, first.field.canonical());

    QList<Document> out;
    qint64 skipped = 0;
    while (scan.step()) {
        Document doc = rowToDocument(scan);
        if (!query.matches(doc) || !query.afterStart(doc))
            continue;
        if (!query.beforeEnd(doc)) {
            // In streaming order each later row is past the end too. Otherwise a later row may
            // still lie before it.
            if (streaming)
                break;
            continue;
        }
        if (!streaming) {
            // Kept whole, because query.run() still needs the fields to sort by, and applies
            // offset and limit after sorting.
            out << std::move(doc);
            continue;
        }
        if (skipped < query.offset) {
            ++skipped;
            continue;
        }
        out << query.project(doc);
        if (query.limit && out.size() >= *query.limit)
            break;
    }
    // A streamed list is finished; a second pass through query.run() would apply the offset twice
    // and see projected documents.
    return streaming ? out : query.run(out);
}

QList<Document> DocumentReader::collectionGroup(const Query &query)
{
    Statement scan(m_db.handle(),
                   "SELECT name, fields, create_us, update_us FROM documents WHERE collection = ?1");
    scan.bind(1, query.collectionId);
    QList<Document> candidates;
    while (scan.step()) {
        Document doc = rowToDocument(scan);
        if (query.inScope(doc.name))
            candidates << std::move(doc);
    }
    return query.run(candidates);
}

QStringList DocumentReader::collectionIds(const QString &parentFullName)
{
    QString prefix = relative(parentFullName + u'/');
    Statement scan(m_db.handle(), "SELECT DISTINCT parent FROM documents WHERE parent >= ?1 AND parent < ?2");
    scan.bind(1, prefix).bind(2, prefix + QString::fromUcs4(U"\U0010FFFF"));
    QStringList ids;
    while (scan.step()) {
        // The range also covers deeper paths: below notes/a, both notes/a/items and
        // notes/a/items/x/tags yield "items", hence the contains() test.
        const QString id = scan.text(0).mid(prefix.size()).section(u'/', 0, 0);
        if (!id.isEmpty() && !ids.contains(id))
            ids << id;
    }
    std::sort(ids.begin(), ids.end(),
              [](const QString &a, const QString &b) { return compareUtf8(a, b) < 0; });
    return ids;
}

} // namespace quillmere::server
