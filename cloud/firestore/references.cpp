/*
 * Provides the handles callers use to address documents, collections and queries. Constructors
 * normalise and check paths; document handles turn data into a Mutation and pass it to the
 * Firestore object, while query handles gather filters, order, limits and cursors in a ListenQuery
 * handed over by get or addSnapshotListener. Builder methods change a copy and return it, so a
 * query can be shared and extended without affecting the original. The Firestore pointer is
 * borrowed and must outlive the handles' use of it. Order matters in places: limitToLast and
 * cursors check against the orderBy calls made before them.
 */
#include "cloud/firestore/references.h"

#include "cloud/firestore/error.h"
#include "cloud/firestore/firestore.h"
#include "cloud/firestore/mutation.h"

#include <QRandomGenerator>

namespace quillmere::cloud {

namespace {

[[noreturn]] void invalid(const QString &message)
{
    throw FirestoreError(StatusCode::InvalidArgument, message);
}

std::optional<FilterOp> parseOperator(const QString &op)
{
    // Built once on the first call and shared afterwards; lookups are exact, so spelling and case
    // must match.
    static const QHash<QString, FilterOp> ops {
        { QStringLiteral("=="), FilterOp::Equal },
        { QStringLiteral("!="), FilterOp::NotEqual },
        { QStringLiteral("<"), FilterOp::LessThan },
        { QStringLiteral("<="), FilterOp::LessThanOrEqual },
        { QStringLiteral(">"), FilterOp::GreaterThan },
        { QStringLiteral(">="), FilterOp::GreaterThanOrEqual },
        { QStringLiteral("array-contains"), FilterOp::ArrayContains },
        { QStringLiteral("array-contains-any"), FilterOp::ArrayContainsAny },
        { QStringLiteral("in"), FilterOp::In },
        { QStringLiteral("not-in"), FilterOp::NotIn },
    };
    auto it = ops.constFind(op);
    if (it == ops.cend())
        return std::nullopt;
    return *it;
}

FieldPath dotted(const QString &field)
{
    // Checked before splitting, because this name stands for the document's id and not for a
    // stored field.
    if (field == QLatin1String("__name__"))
        return FieldPath::documentId();
    const QStringList segments = field.split(u'.');
    for (const QString &s : segments) {
        if (s.isEmpty())
            invalid(QStringLiteral("Invalid field path: %1").arg(field));
    }
    return FieldPath(segments);
}

// Drops empty parts, so "/rooms//abc/" becomes rooms and abc, and joining them again gives the
// normal form "rooms/abc".
QStringList segmentsOf(const QString &path)
{
    QStringList out;
    for (const QString &s : path.split(u'/')) {
        if (!s.isEmpty())
            out << s;
    }
    return out;
}

} // namespace

QString newDocumentId()
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString id(20, Qt::Uninitialized);
    // bounded(62) gives 0 to 61, which covers the 62 letters and digits and leaves out the
    // string's closing zero byte. The loop fills all 20 characters, as the string starts
    // uninitialised.
    for (QChar &c : id)
        c = QLatin1Char(alphabet[QRandomGenerator::system()->bounded(62)]);
    return id;
}

// ---- DocumentReference ----

DocumentReference::DocumentReference(Firestore *db, QString path)
    : m_db(db)
    , m_path(segmentsOf(path).join(u'/'))
{
    // Collections and documents alternate, so a document path has an even count: "rooms/abc"
    // passes and "rooms" throws. An empty path has zero segments, which is even, and needs its own
    // check.
    if (segmentsOf(m_path).size() % 2 != 0 || m_path.isEmpty())
        invalid(QStringLiteral("A document path needs an even number of segments: %1").arg(path));
}

QString DocumentReference::name() const
{
    return m_db->documentsRoot() + u'/' + m_path;
}

CollectionReference DocumentReference::parent() const
{
    // Cuts the last segment: "rooms/abc" gives "rooms". The odd count that remains is what
    // CollectionReference requires.
    return CollectionReference(m_db, m_path.section(u'/', 0, -2));
}

// The path may reach deeper: "msgs/m1/replies" below "rooms/abc" makes five segments and is
// accepted, while "msgs/m1" makes four and throws.
CollectionReference DocumentReference::collection(const QString &path) const
{
    return CollectionReference(m_db, m_path + u'/' + path);
}

QCoro::Task<DocumentSnapshot> DocumentReference::get(Source source) const
{
    return m_db->getDocument(name(), source);
}

QCoro::Task<void> DocumentReference::set(const MapFieldValue &data, const SetOptions &options) const
{
    // Misuse of the data throws inside the coroutine, so the caller meets the error when awaiting
    // the task. Parsing comes before the write, so nothing is sent in that case.
    Mutation m = parseSetData(name(), data, options.merge, options.mergeFields);
    QList<Mutation> writes;
    writes << m;
    co_await m_db->write(writes);
}

QCoro::Task<void> DocumentReference::update(const MapFieldValue &dottedFields) const
{
    // Keys are dotted paths here, so "a.b" changes b inside a, whereas set() takes the same key as
    // one field name. The mutation also requires the document to exist.
    Mutation m = parseUpdateData(name(), dottedFields);
    QList<Mutation> writes;
    writes << m;
    co_await m_db->write(writes);
}

QCoro::Task<void> DocumentReference::update(const QList<std::pair<FieldPath, FieldValue>> &fields) const
{
    Mutation m = parseUpdateData(name(), fields);
    QList<Mutation> writes;
    writes << m;
    co_await m_db->write(writes);
}

QCoro::Task<void> DocumentReference::remove() const
{
    QList<Mutation> writes;
    // The mutation has no precondition, so it does not ask for the document to exist.
    writes << deleteMutation(name());
    co_await m_db->write(writes);
}

ListenerRegistration DocumentReference::addSnapshotListener(DocumentListener listener,
                                                            MetadataChanges changes) const
{
    return m_db->listenDocument(name(), std::move(listener), changes == MetadataChanges::Include);
}

// ---- QueryReference ----

QueryReference::QueryReference(Firestore *db, ListenQuery query)
    : m_db(db)
    , m_query(std::move(query))
{
}

QueryReference QueryReference::where(const QString &field, const QString &op, const FieldValue &value) const
{
    auto parsed = parseOperator(op);
    // The operator is checked before it is dereferenced below; an unknown one ends the call here.
    if (!parsed)
        invalid(QStringLiteral("Unknown query operator: %1").arg(op));
    return where(dotted(field), *parsed, value);
}

QueryReference QueryReference::where(const FieldPath &field, FilterOp op, const FieldValue &value) const
{
    // Transforms, deletes and nested FieldValue maps have no meaning as a comparison value.
    if (value.type() != FieldValue::Type::Plain)
        invalid(QStringLiteral("Queries take plain values only."));
    Value v = value.plain();
    if (field.isDocumentId()) {
        // Ids compare as references to documents of the queried collection.
        auto toRef = [this](const Value &e) {
            if (e.kind() != Value::Kind::String)
                return e;
            return Value::reference(referenceName(e.stringValue()));
        };
        if (v.isArray()) {
            Array a;
            for (const Value &e : v.arrayValue())
                a << toRef(e);
            v = Value::array(a);
        } else {
            v = toRef(v);
        }
    }
    // Checked after the id conversion, which keeps an array an array. "array-contains" is not in
    // the list because it looks for a single element.
    if ((op == FilterOp::In || op == FilterOp::NotIn || op == FilterOp::ArrayContainsAny)
        && (!v.isArray() || v.arrayValue().isEmpty()))
        invalid(QStringLiteral("'in', 'not-in' and 'array-contains-any' need a non-empty array."));
    Filter f = Filter::where(field, op, v);
    // Null and NaN get unary filters in place of a comparison: "== null" becomes IsNull and "!=
    // NaN" becomes IsNotNaN. Other operators keep the value as given.
    if (op == FilterOp::Equal && (v.isNull() || v.isNaN()))
        f = Filter::where(field, v.isNull() ? FilterOp::IsNull : FilterOp::IsNaN);
    else if (op == FilterOp::NotEqual && (v.isNull() || v.isNaN()))
        f = Filter::where(field, v.isNull() ? FilterOp::IsNotNull : FilterOp::IsNotNaN);
    return where(f);
}

QueryReference QueryReference::where(const Filter &filter) const
{
    QueryReference r = *this;
    Query &q = r.m_query.query;
    // The first filter stands alone, the second wraps both in an And, and later ones join that
    // And, so three where() calls give one flat And of three filters instead of nested pairs.
    if (!q.where)
        q.where = filter;
    else if (q.where->type == Filter::Type::And)
        q.where->filters << filter;
    else
        q.where = Filter::all({ *q.where, filter });
    return r;
}

QueryReference QueryReference::orderBy(const QString &field, bool descending) const
{
    return orderBy(dotted(field), descending);
}

QueryReference QueryReference::orderBy(const FieldPath &field, bool descending) const
{
    QueryReference r = *this;
    // Appends, so the first orderBy() call sorts first and later ones break ties.
    r.m_query.query.orderBy << OrderBy { field, descending };
    return r;
}

QueryReference QueryReference::limit(int n) const
{
    QueryReference r = *this;
    r.m_query.query.limit = n;
    // limit() and limitToLast() share one number, so the flag must be reset here; the later of the
    // two calls wins.
    r.m_query.limitToLast = false;
    return r;
}

QueryReference QueryReference::limitToLast(int n) const
{
    // Taking from the end needs a stated order, and it has to be there already: an orderBy() added
    // after this call comes too late.
    if (m_query.query.orderBy.isEmpty())
        invalid(QStringLiteral("limitToLast() needs at least one orderBy()."));
    QueryReference r = *this;
    r.m_query.query.limit = n;
    r.m_query.limitToLast = true;
    return r;
}

QString QueryReference::referenceName(const QString &idOrPath) const
{
    // A bare id names a document of the queried collection; a path is relative to the root.
    if (idOrPath.contains(u'/'))
        return m_db->documentsRoot() + u'/' + idOrPath;
    return m_query.query.parent + u'/' + m_query.query.collectionId + u'/' + idOrPath;
}

// Shared by the start and end methods. A cursor lies just before or just after the documents
// matching its values. With values 1, 2, 3 in ascending order and a cursor at 2, startAt begins at
// 2, startAfter at 3, endAt stops at 2 and endBefore at 1.
QueryReference QueryReference::withCursor(bool start, Array values, bool before) const
{
    // The loop below indexes the order by value position, so more values than order entries would
    // run past its end. Fewer are allowed and fix only the leading fields.
    if (values.size() > m_query.query.normalizedOrderBy().size())
        invalid(QStringLiteral("Too many cursor values for the query's order."));
    QueryReference r = *this;
    const QList<OrderBy> order = m_query.query.normalizedOrderBy();
    for (qsizetype i = 0; i < values.size(); ++i) {
        // A string in the document id position is turned into a reference, as where() does, so
        // cursor and filter compare alike.
        if (order[i].field.isDocumentId() && values[i].kind() == Value::Kind::String) {
            values[i] = Value::reference(referenceName(values[i].stringValue()));
        }
    }
    (start ? r.m_query.query.startAt : r.m_query.query.endAt) = Cursor { values, before };
    return r;
}

QueryReference QueryReference::startAt(const Array &values) const
{
    return withCursor(true, values, true);
}
QueryReference QueryReference::startAfter(const Array &values) const
{
    return withCursor(true, values, false);
}
QueryReference QueryReference::endAt(const Array &values) const
{
    return withCursor(false, values, false);
}
QueryReference QueryReference::endBefore(const Array &values) const
{
    return withCursor(false, values, true);
}

// Collects one value per entry of the normalised order, in the same sequence, so that withCursor
// can pair them by position.
Array QueryReference::cursorValues(const DocumentSnapshot &doc) const
{
    if (!doc.exists())
        invalid(QStringLiteral("A cursor needs a snapshot of an existing document."));
    Array values;
    for (const OrderBy &o : m_query.query.normalizedOrderBy()) {
        if (o.field.isDocumentId()) {
            values << Value::reference(doc.name());
            continue;
        }
        // Reads the raw document, because the fields shown to callers have pending server times
        // replaced by null and could not be told from a real null.
        const auto raw = doc.rawDocument() ? fieldValue(doc.rawDocument()->fields, o.field) : std::nullopt;
        // A pending time is a local placeholder that the commit will replace, so it cannot fix a
        // position in the query; a missing field gives no position either.
        if (!raw || isPendingServerTime(*raw))
            invalid(QStringLiteral("The snapshot has no usable value for %1.").arg(o.field.canonical()));
        values << *raw;
    }
    return values;
}

QueryReference QueryReference::startAt(const DocumentSnapshot &doc) const
{
    return withCursor(true, cursorValues(doc), true);
}
QueryReference QueryReference::startAfter(const DocumentSnapshot &doc) const
{
    return withCursor(true, cursorValues(doc), false);
}
QueryReference QueryReference::endAt(const DocumentSnapshot &doc) const
{
    return withCursor(false, cursorValues(doc), false);
}
QueryReference QueryReference::endBefore(const DocumentSnapshot &doc) const
{
    return withCursor(false, cursorValues(doc), true);
}

QCoro::Task<QuerySnapshot> QueryReference::get(Source source) const
{
    return m_db->getQuery(m_query, source);
}

ListenerRegistration QueryReference::addSnapshotListener(QueryListener listener,
                                                         MetadataChanges changes) const
{
    return m_db->listenQuery(m_query, std::move(listener), changes == MetadataChanges::Include);
}

ListenerRegistration QueryReference::addSnapshotListener(QueryListener listener,
                                                         QueryListenOptions options) const
{
    // The handle is const and may be reused, so keepLast is set on a copy.
    ListenQuery query = m_query;
    // A negative count is treated as 0, which keeps all documents.
    query.keepLast = std::max(0, options.keepLast);
    std::optional<QList<ViewRowPtr>> since;
    // Stays empty when no earlier snapshot is given, which differs from a snapshot that had no
    // rows.
    if (options.since)
        since = options.since->rows();
    return m_db->listenQuery(query, std::move(listener), options.metadataChanges == MetadataChanges::Include,
                             std::move(since));
}

// ---- CollectionReference ----

CollectionReference::CollectionReference(Firestore *db, QString path)
    : m_path(segmentsOf(path).join(u'/'))
{
    const QStringList segments = segmentsOf(m_path);
    // An empty path has zero segments and fails here as well, so last() below has an element to
    // return.
    if (segments.size() % 2 != 1)
        invalid(QStringLiteral("A collection path needs an odd number of segments: %1").arg(path));
    for (const QString &s : segments) {
        QString error;
        if (!isValidId(s, &error))
            invalid(error);
    }
    m_db = db;
    // "rooms/abc/msgs" gives the parent name ending in "/rooms/abc" and the collection id "msgs";
    // the single segment "rooms" sits directly under the documents root.
    m_query.query.parent = segments.size() == 1
        ? db->documentsRoot()
        : db->documentsRoot() + u'/' + segments.mid(0, segments.size() - 1).join(u'/');
    m_query.query.collectionId = segments.last();
}

std::optional<DocumentReference> CollectionReference::parent() const
{
    // A root collection has no slash in its path and so no parent document; "rooms/abc/msgs" gives
    // "rooms/abc".
    if (!m_path.contains(u'/'))
        return std::nullopt;
    return DocumentReference(m_db, m_path.section(u'/', 0, -2));
}

// The combined path must have an even count: "abc" or "abc/msgs/m1" works below "rooms", while
// "abc/msgs" throws.
DocumentReference CollectionReference::doc(const QString &path) const
{
    return DocumentReference(m_db, m_path + u'/' + path);
}

DocumentReference CollectionReference::doc() const
{
    return doc(newDocumentId());
}

QCoro::Task<DocumentReference> CollectionReference::add(const MapFieldValue &data) const
{
    // Kept in the coroutine so the id made here is both written and returned; calling doc() again
    // would give a different one.
    const DocumentReference ref = doc();
    // A fresh id is not checked anywhere else: the write must not land on a document that exists.
    Mutation m = parseSetData(ref.name(), data, false);
    m.precondition = Precondition::mustExist(false);
    QList<Mutation> writes;
    writes << m;
    Firestore *db = m_db;
    co_await db->write(writes);
    co_return ref;
}

} // namespace quillmere::cloud
