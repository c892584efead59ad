/*
 * Turns the JSON form of a structured query into a Query, evaluates it over documents in memory,
 * and writes it back as JSON. Query::fromJson() fills the Query step by step while a Parser bound
 * to it checks filters and cursors against what is already set, so collection, filter and
 * orderings must be read before the cursors. Query::run() then takes candidates through matching,
 * cursor bounds, sorting, offset, limit and projection. Sorting and cursors share
 * normalizedOrderBy(), and both read values through queryFieldValue(), which keeps page boundaries
 * consistent with the result order.
 */
#include "cloud/core/query.h"
#include "cloud/core/error_out.h"

#include "cloud/core/codec.h"

#include <QJsonArray>

#include <algorithm>

namespace quillmere::cloud {

namespace {

// One operator with its two wire spellings, the enum name and the enum number. The unary flag is
// part of the key because the two groups number independently: 3 is GREATER_THAN in a field filter
// but IS_NULL in a unary one.
struct OpName {
    FilterOp op;
    const char *name;
    int number;
    bool unary;
};

// Searched in both directions, by parseOp() when reading and by opName() when writing and in error
// texts. An operator without a row here could not be parsed and would be written with an empty
// name.
constexpr OpName kOps[] = {
    { FilterOp::LessThan, "LESS_THAN", 1, false },
    { FilterOp::LessThanOrEqual, "LESS_THAN_OR_EQUAL", 2, false },
    { FilterOp::GreaterThan, "GREATER_THAN", 3, false },
    { FilterOp::GreaterThanOrEqual, "GREATER_THAN_OR_EQUAL", 4, false },
    { FilterOp::Equal, "EQUAL", 5, false },
    { FilterOp::NotEqual, "NOT_EQUAL", 6, false },
    { FilterOp::ArrayContains, "ARRAY_CONTAINS", 7, false },
    { FilterOp::In, "IN", 8, false },
    { FilterOp::ArrayContainsAny, "ARRAY_CONTAINS_ANY", 9, false },
    { FilterOp::NotIn, "NOT_IN", 10, false },
    { FilterOp::IsNaN, "IS_NAN", 2, true },
    { FilterOp::IsNull, "IS_NULL", 3, true },
    { FilterOp::IsNotNaN, "IS_NOT_NAN", 4, true },
    { FilterOp::IsNotNull, "IS_NOT_NULL", 5, true },
};

// Relies on the declaration order of FilterOp: the four unary operators stand last, starting with
// IsNaN. A binary operator added after IsNaN would be serialised as a unaryFilter and lose its
// value.
bool isUnary(FilterOp op)
{
    return op >= FilterOp::IsNaN;
}

// Accepts the name or the number, so "EQUAL" and 5 give the same operator in a field filter. A
// fractional number such as 1.5 matches nothing, because toInt() then yields 0 and no row has that
// number.
std::optional<FilterOp> parseOp(const QJsonValue &json, bool unary)
{
    for (const OpName &o : kOps) {
        if (o.unary != unary)
            continue;
        if ((json.isString() && json.toString() == QLatin1String(o.name))
            || (json.isDouble() && json.toInt() == o.number))
            return o.op;
    }
    return std::nullopt;
}

QString opName(FilterOp op)
{
    for (const OpName &o : kOps) {
        if (o.op == op)
            return QLatin1String(o.name);
    }
    return {};
}

// Serves array-contains, in and not-in with the roles swapped: the list is the document's array
// for the first and the filter's array for the other two.
bool containsEqual(const Array &values, const Value &v)
{
    return std::any_of(values.cbegin(), values.cend(),
                       [&](const Value &e) { return queryValuesEqual(e, v); });
}

// Guards the equality and range operators. compareQueryValues() also has to order values of
// different types for sorting, and without this test a range filter would match values merely
// because their type sorts lower or higher.
bool sameOrderClass(const Value &a, const Value &b)
{
    return typeOrder(a) == typeOrder(b);
}

// A json value that is not an object becomes an empty object, so it ends in the same "needs a
// fieldPath" error as a missing or non-string path.
std::optional<FieldPath> parseFieldReference(const QJsonValue &json, QString *error)
{
    const QJsonValue path = protoField(json.toObject(), "fieldPath");
    if (!path.isString()) {
        setError(error, QStringLiteral("A field reference needs a fieldPath."));
        return std::nullopt;
    }
    return FieldPath::parse(path.toString(), error);
}

QJsonObject fieldReference(const FieldPath &path)
{
    return { { QStringLiteral("fieldPath"), path.canonical() } };
}

// Reads a count between 0 and 2147483647, given directly or wrapped in an object as { "value": 5
// }. The range is tested on the 64-bit result before the cast, so a larger number is refused and
// not truncated.
std::optional<qint32> parseInt32(const QJsonValue &json)
{
    QJsonValue v = json;
    if (v.isObject())
        v = v.toObject().value(QLatin1String("value"));
    auto i = parseInt64(v);
    if (!i || *i < 0 || *i > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return static_cast<qint32>(*i);
}

// Holds a reference to the Query under construction, not a copy, because the checks on __name__
// values depend on its parent, collectionId and allDescendants. Those three must be set before
// filter() or cursor() is called, and the Query must outlive the Parser.
class Parser {
public:
    Parser(Query &q, QString *error)
        : m_q(q)
        , m_error(error)
    {
    }

    // Returns false so that a bool check can report and leave in one statement; the functions
    // returning an optional call it and then return nullopt themselves.
    bool fail(const QString &text)
    {
        setError(m_error, text);
        return false;
    }

    QString collectionName() const { return m_q.parent + u'/' + m_q.collectionId; }

    // __name__ may only be compared with references to documents of the queried collection.
    bool checkNameValue(const Value &v)
    {
        if (v.kind() != Value::Kind::Reference)
            return fail(QStringLiteral("A __name__ filter or cursor needs a referenceValue."));
        const QString name = v.stringValue();
        // A collection group has no single collection prefix to compare with, so being below the
        // parent is the condition here. The slash keeps a parent ending in "a" from accepting
        // names below a sibling "ab".
        if (m_q.allDescendants) {
            if (!name.startsWith(m_q.parent + u'/'))
                return fail(QStringLiteral("Reference %1 is outside the queried parent.").arg(name));
            return true;
        }
        // The rest after the prefix must be exactly one non-empty segment. For the collection
        // "users", ".../users/u1" passes, while ".../users/" and ".../users/u1/posts/p1" are
        // refused.
        const QString prefix = collectionName() + u'/';
        if (!name.startsWith(prefix) || name.mid(prefix.size()).contains(u'/')
            || name.size() == prefix.size())
            return fail(QStringLiteral("Reference %1 is not a document of %2.").arg(name, collectionName()));
        return true;
    }

    // Dispatches on the single key of the filter object and recurses through composite(). The
    // depth bounds that recursion on nested input: the outermost filter has depth 0, so depth 32
    // is still accepted and 33 fails.
    std::optional<Filter> filter(const QJsonValue &json, int depth)
    {
        if (depth > 32) {
            fail(QStringLiteral("Filters are nested too deeply."));
            return std::nullopt;
        }
        const QJsonObject obj = json.toObject();
        if (!json.isObject() || obj.size() != 1) {
            fail(QStringLiteral(
                "A filter must hold exactly one of fieldFilter, compositeFilter, unaryFilter."));
            return std::nullopt;
        }
        const QString kind = camelCase(obj.begin().key());
        const QJsonObject body = obj.begin().value().toObject();
        if (kind == QLatin1String("compositeFilter"))
            return composite(body, depth);
        if (kind == QLatin1String("unaryFilter"))
            return unary(body);
        if (kind == QLatin1String("fieldFilter"))
            return field(body);
        fail(QStringLiteral("Unknown filter kind: %1").arg(kind));
        return std::nullopt;
    }

    // Parses the children one level deeper and gives up at the first that fails, leaving the error
    // that child set. An empty list is refused here, although Filter::all() and Filter::any() can
    // build a composite without children.
    std::optional<Filter> composite(const QJsonObject &body, int depth)
    {
        const QJsonValue op = body.value(QLatin1String("op"));
        Filter f;
        if (op == QJsonValue(QStringLiteral("AND")) || op == QJsonValue(1))
            f.type = Filter::Type::And;
        else if (op == QJsonValue(QStringLiteral("OR")) || op == QJsonValue(2))
            f.type = Filter::Type::Or;
        else {
            fail(QStringLiteral("A composite filter needs op AND or OR."));
            return std::nullopt;
        }
        const QJsonArray filters = body.value(QLatin1String("filters")).toArray();
        if (filters.isEmpty()) {
            fail(QStringLiteral("A composite filter needs at least one filter."));
            return std::nullopt;
        }
        for (const QJsonValue &sub : filters) {
            auto parsed = filter(sub, depth + 1);
            if (!parsed)
                return std::nullopt;
            f.filters << *parsed;
        }
        return f;
    }

    std::optional<Filter> unary(const QJsonObject &body)
    {
        auto op = parseOp(body.value(QLatin1String("op")), true);
        if (!op) {
            fail(QStringLiteral("Unknown unary filter operator."));
            return std::nullopt;
        }
        auto path = parseFieldReference(body.value(QLatin1String("field")), m_error);
        if (!path)
            return std::nullopt;
        return Filter::where(*path, *op);
    }

    // Builds a comparison filter in an order that matters: null and NaN are rewritten to unary
    // tests first, then list sizes are checked, then __name__ operands. The list check must come
    // before the __name__ loop, which would otherwise accept a non-array or empty operand without
    // looking at a single value.
    std::optional<Filter> field(const QJsonObject &body)
    {
        auto op = parseOp(body.value(QLatin1String("op")), false);
        if (!op) {
            fail(QStringLiteral("Unknown field filter operator."));
            return std::nullopt;
        }
        auto path = parseFieldReference(body.value(QLatin1String("field")), m_error);
        if (!path)
            return std::nullopt;
        auto value = decodeValue(body.value(QLatin1String("value")), m_error);
        if (!value)
            return std::nullopt;
        // Equality with null or NaN is the unary test the SDKs send anyway.
        if (*op == FilterOp::Equal && (value->isNull() || value->isNaN()))
            return Filter::where(*path, value->isNull() ? FilterOp::IsNull : FilterOp::IsNaN);
        // The negated tests still count as inequalities in collectInequalityFields(), just as
        // NotEqual does, so this rewrite leaves the normalised order unchanged.
        if (*op == FilterOp::NotEqual && (value->isNull() || value->isNaN()))
            return Filter::where(*path, value->isNull() ? FilterOp::IsNotNull : FilterOp::IsNotNaN);
        if (*op == FilterOp::In || *op == FilterOp::ArrayContainsAny || *op == FilterOp::NotIn) {
            const qsizetype n = value->arrayValue().size();
            if (!value->isArray() || n == 0) {
                fail(QStringLiteral("%1 needs a non-empty arrayValue.").arg(opName(*op)));
                return std::nullopt;
            }
            // Not-in has its own, lower limit: 10 values, against 30 for in and
            // array-contains-any. A list of exactly the maximum size passes.
            const int max = *op == FilterOp::NotIn ? kMaxNotInValues : kMaxDisjunctionValues;
            if (n > max) {
                fail(QStringLiteral("%1 takes at most %2 values.").arg(opName(*op)).arg(max));
                return std::nullopt;
            }
        }
        // A document name is a single reference and not an array, so the array operators make no
        // sense on it. For in and not-in the references are the list elements, and each one is
        // checked by itself.
        if (path->isDocumentId()) {
            if (*op == FilterOp::ArrayContains || *op == FilterOp::ArrayContainsAny) {
                fail(QStringLiteral("__name__ cannot be used with %1.").arg(opName(*op)));
                return std::nullopt;
            }
            if (*op == FilterOp::In || *op == FilterOp::NotIn) {
                for (const Value &e : value->arrayValue()) {
                    if (!checkNameValue(e))
                        return std::nullopt;
                }
            } else if (!checkNameValue(*value)) {
                return std::nullopt;
            }
        }
        return Filter::where(*path, *op, *value);
    }

    // Expects the normalised order, since cursor values are matched to orderings by position. A
    // query with no orderBy and no inequality is ordered by __name__ alone, so its cursor may hold
    // one value, which must be a document reference.
    std::optional<Cursor> cursor(const QJsonValue &json, const QList<OrderBy> &order)
    {
        const QJsonObject obj = json.toObject();
        Cursor c;
        c.before = obj.value(QLatin1String("before")).toBool(false);
        for (const QJsonValue &v : obj.value(QLatin1String("values")).toArray()) {
            auto value = decodeValue(v, m_error);
            if (!value)
                return std::nullopt;
            c.values << *value;
        }
        // Fewer values than orderings are fine and make a prefix cursor. This test also keeps
        // order[i] in the loop below within range.
        if (c.values.size() > order.size()) {
            fail(QStringLiteral("A cursor has more values than the query has orderings."));
            return std::nullopt;
        }
        for (qsizetype i = 0; i < c.values.size(); ++i) {
            if (order[i].field.isDocumentId() && !checkNameValue(c.values[i]))
                return std::nullopt;
        }
        return c;
    }

private:
    Query &m_q;
    QString *m_error;
};

// Negative when the cursor value sorts before the document's value. In a descending order the sign
// flips: cursor 10 against field 7 compares greater, which becomes negative, so the cursor comes
// first. A missing field counts as lower than the cursor value, in line with Query::compare().
int compareAt(const Document &doc, const Value &cursorValue, const OrderBy &order)
{
    const auto v = queryFieldValue(doc, order.field);
    int c = v ? compareQueryValues(cursorValue, *v) : 1;
    return order.descending ? -c : c;
}

// Position of a cursor against a document under the normalised order; <0 when the cursor comes first.
int compareCursor(const Cursor &cursor, const QList<OrderBy> &order, const Document &doc)
{
    for (qsizetype i = 0; i < cursor.values.size() && i < order.size(); ++i) {
        if (int c = compareAt(doc, cursor.values[i], order[i]))
            return c;
    }
    // Reached when the given values all tie, so a prefix cursor is equal to a whole group of
    // documents. With order a, __name__ and the single value 5, each document with a = 5 gives 0,
    // and the cursor's before flag then takes in or leaves out the group as one.
    return 0;
}

} // namespace

// The value may be left out for the unary operators, since matches() and filterToJson() do not
// read it for them.
Filter Filter::where(FieldPath field, FilterOp op, Value value)
{
    Filter f;
    f.type = Type::Field;
    f.field = std::move(field);
    f.op = op;
    f.value = std::move(value);
    return f;
}

Filter Filter::all(QList<Filter> filters)
{
    Filter f;
    f.type = Type::And;
    f.filters = std::move(filters);
    return f;
}

Filter Filter::any(QList<Filter> filters)
{
    Filter f;
    f.type = Type::Or;
    f.filters = std::move(filters);
    return f;
}

// Evaluates the tree recursively and stops at the first child that decides the result. With no
// children, And matches every document and Or matches none, as std::all_of and std::any_of define
// for an empty range.
bool Filter::matches(const Document &doc) const
{
    if (type == Type::And)
        return std::all_of(filters.cbegin(), filters.cend(), [&](const Filter &f) { return f.matches(doc); });
    if (type == Type::Or)
        return std::any_of(filters.cbegin(), filters.cend(), [&](const Filter &f) { return f.matches(doc); });

    const auto v = queryFieldValue(doc, field);
    if (!v)
        return false; // every operator, != and not-in included, skips documents without the field
    switch (op) {
    case FilterOp::IsNull:
        return v->isNull();
    case FilterOp::IsNaN:
        return v->isNaN();
    case FilterOp::IsNotNull:
        return !v->isNull();
    case FilterOp::IsNotNaN:
        // Null is excluded as well, so this is narrower than the negation of IsNaN: a null field
        // satisfies neither test.
        return !v->isNull() && !v->isNaN();
    case FilterOp::Equal:
        // The class test comes first in this and the range cases, so a value of another order
        // class matches neither < nor > and not even both joined by Or.
        return sameOrderClass(*v, value) && compareQueryValues(*v, value) == 0;
    case FilterOp::NotEqual:
        // A null field does not satisfy != whatever the operand is; the same holds for not-in
        // below.
        return !v->isNull() && !queryValuesEqual(*v, value);
    case FilterOp::LessThan:
        return sameOrderClass(*v, value) && compareQueryValues(*v, value) < 0;
    case FilterOp::LessThanOrEqual:
        return sameOrderClass(*v, value) && compareQueryValues(*v, value) <= 0;
    case FilterOp::GreaterThan:
        return sameOrderClass(*v, value) && compareQueryValues(*v, value) > 0;
    case FilterOp::GreaterThanOrEqual:
        return sameOrderClass(*v, value) && compareQueryValues(*v, value) >= 0;
    case FilterOp::ArrayContains:
        return v->isArray() && containsEqual(v->arrayValue(), value);
    case FilterOp::ArrayContainsAny:
        return v->isArray()
            && std::any_of(value.arrayValue().cbegin(), value.arrayValue().cend(),
                           [&](const Value &e) { return containsEqual(v->arrayValue(), e); });
    case FilterOp::In:
        // The field is compared as a whole with the list elements. An array field therefore
        // matches if the list contains an equal array, not if the two share an element; that is
        // array-contains-any.
        return containsEqual(value.arrayValue(), *v);
    case FilterOp::NotIn:
        // A null inside the list makes the filter match nothing at all, even fields that differ
        // from the other values.
        return !v->isNull() && !containsEqual(value.arrayValue(), Value::null())
            && !containsEqual(value.arrayValue(), *v);
    }
    return false;
}

// Walks And and Or alike and appends to out without clearing it, so one list can gather several
// filters. Duplicates are dropped: a > 1 and a < 5 add a once, which keeps normalizedOrderBy()
// from ordering by it twice.
void Filter::collectInequalityFields(QList<FieldPath> &out) const
{
    if (type != Type::Field) {
        for (const Filter &f : filters)
            f.collectInequalityFields(out);
        return;
    }
    switch (op) {
    case FilterOp::LessThan:
    case FilterOp::LessThanOrEqual:
    case FilterOp::GreaterThan:
    case FilterOp::GreaterThanOrEqual:
    case FilterOp::NotEqual:
    case FilterOp::NotIn:
    case FilterOp::IsNotNaN:
    case FilterOp::IsNotNull:
        if (!out.contains(field))
            out << field;
        break;
    default:
        break;
    }
}

// Presents the document name as an ordinary value, so filters, orderings and cursors on __name__
// need no special case of their own. For __name__ the result is never empty.
std::optional<Value> queryFieldValue(const Document &doc, const FieldPath &path)
{
    if (path.isDocumentId())
        return Value::reference(doc.name);
    return fieldValue(doc.fields, path);
}

// For example, orderBy b descending with filters on c != 2 and a > 1 gives b, a, c, __name__, all
// descending. With no orderBy the appended orderings are ascending. Ending in __name__ breaks ties
// between documents with equal fields, so that paging has a definite position.
QList<OrderBy> Query::normalizedOrderBy() const
{
    QList<OrderBy> order = orderBy;
    const bool lastDescending = order.isEmpty() ? false : order.last().descending;
    // Captures order by reference and so also sees entries appended below. An inequality on
    // __name__ itself is therefore not followed by a second __name__ ordering.
    auto has = [&](const FieldPath &f) {
        return std::any_of(order.cbegin(), order.cend(), [&](const OrderBy &o) { return o.field == f; });
    };
    if (where) {
        QList<FieldPath> inequalities;
        where->collectInequalityFields(inequalities);
        std::sort(inequalities.begin(), inequalities.end());
        for (const FieldPath &f : inequalities) {
            if (!has(f))
                order << OrderBy { f, lastDescending };
        }
    }
    if (!has(FieldPath::documentId()))
        order << OrderBy { FieldPath::documentId(), lastDescending };
    return order;
}

// Compares the segments below the parent in place. The size test must come first, because
// at(parent.size()) needs a character there, and the slash test keeps a parent that is a mere text
// prefix of another name from matching.
bool Query::inScope(const QString &documentName) const
{
    // Without building strings: the listen side asks this for every target a change reaches.
    if (documentName.size() <= parent.size() || !documentName.startsWith(parent)
        || documentName.at(parent.size()) != u'/')
        return false;
    const QStringView rest = QStringView(documentName).mid(parent.size() + 1);
    // Collections and documents alternate, so a document name has an even number of segments below
    // the parent. An odd number names a collection and is refused.
    const qsizetype segments = rest.count(u'/') + 1;
    if (segments < 2 || segments % 2 != 0)
        return false;
    if (!allDescendants)
        return segments == 2 && rest.left(rest.indexOf(u'/')) == collectionId;
    // Cuts out the segment before the document id. In "users/u1/posts/p1" the last slash is at 14
    // and the one before at 8, so mid(9, 5) is "posts". In "posts/p1" there is no earlier slash,
    // before is -1 and the cut starts at 0.
    const qsizetype last = rest.lastIndexOf(u'/');
    const qsizetype before = last > 0 ? rest.lastIndexOf(u'/', last - 1) : -1;
    return rest.mid(before + 1, last - before - 1) == collectionId;
}

bool Query::matches(const Document &doc) const
{
    if (!inScope(doc.name))
        return false;
    if (where && !where->matches(doc))
        return false;
    // Checks the orderings as given, not the normalised ones. A document that lacks a field named
    // in orderBy is left out of the result even if the filter accepts it.
    for (const OrderBy &o : orderBy) {
        if (!queryFieldValue(doc, o.field))
            return false;
    }
    return true;
}

int Query::compare(const Document &a, const Document &b) const
{
    return compare(a, b, normalizedOrderBy());
}

// The first ordering that differs decides. A missing field sorts before a present one, and two
// missing fields tie and leave the decision to the next ordering. This can happen for appended
// orderings: under a > 1 or b > 2, a document without b can still match through a.
int Query::compare(const Document &a, const Document &b, const QList<OrderBy> &normalizedOrder)
{
    for (const OrderBy &o : normalizedOrder) {
        const auto va = queryFieldValue(a, o.field), vb = queryFieldValue(b, o.field);
        int c = (va && vb) ? compareQueryValues(*va, *vb) : (va ? 1 : (vb ? -1 : 0));
        if (c != 0)
            return o.descending ? -c : c;
    }
    return 0;
}

// A position equal to the cursor gives 0, which is kept with before = true and skipped with before
// = false. Without a startAt there is no lower bound.
bool Query::afterStart(const Document &doc) const
{
    if (!startAt)
        return true;
    const int c = compareCursor(*startAt, normalizedOrderBy(), doc);
    return startAt->before ? c <= 0 : c < 0;
}

// Mirrors afterStart() with the flag reversed in effect: before = true drops documents equal to
// the cursor, before = false keeps them.
bool Query::beforeEnd(const Document &doc) const
{
    if (!endAt)
        return true;
    const int c = compareCursor(*endAt, normalizedOrderBy(), doc);
    return endAt->before ? c > 0 : c >= 0;
}

// An empty selection means the whole document, the same as no selection. Otherwise the copy keeps
// everything but the fields, including the name, and its field map is replaced by the masked one.
Document Query::project(const Document &doc) const
{
    if (!select || select->isEmpty())
        return doc;
    Document out = doc;
    out.fields = projectFields(doc.fields, *select);
    return out;
}

// Takes the candidates by value so that matches can be moved out of the list. Offset and limit
// count sorted matches: offset 2 and limit 3 return those at indexes 2, 3 and 4.
QList<Document> Query::run(QList<Document> candidates) const
{
    QList<Document> matching;
    for (Document &d : candidates) {
        if (matches(d) && afterStart(d) && beforeEnd(d))
            matching << std::move(d);
    }
    // Computed once for the whole sort; the two-argument compare() would rebuild the order at each
    // comparison.
    const QList<OrderBy> order = normalizedOrderBy();
    std::stable_sort(matching.begin(), matching.end(),
                     [&](const Document &a, const Document &b) { return compare(a, b, order) < 0; });
    QList<Document> out;
    for (qsizetype i = offset; i < matching.size(); ++i) {
        // Tested before appending, so a limit of 0 gives an empty result, while an unset limit
        // returns everything after the offset.
        if (limit && out.size() >= *limit)
            break;
        // Projection has to wait until after the sort, because the selection may drop fields that
        // the ordering reads.
        out << project(matching[i]);
    }
    return out;
}

// Stops at the first problem and returns nullopt, so a caller does not see a partly filled Query.
// The parent is taken as given and is not part of the JSON.
std::optional<Query> Query::fromJson(const QJsonObject &json, const QString &parent, QString *error)
{
    Query q;
    q.parent = parent;
    Parser parser(q, error);

    const QJsonArray from = json.value(QLatin1String("from")).toArray();
    if (from.size() != 1) {
        setError(error, QStringLiteral("A query needs exactly one collection in from."));
        return std::nullopt;
    }
    const QJsonObject selector = from.first().toObject();
    q.collectionId = protoField(selector, "collectionId").toString();
    q.allDescendants = protoField(selector, "allDescendants").toBool(false);
    if (!isValidId(q.collectionId, error))
        return std::nullopt;

    // An explicit null is treated like a missing where. By this point collectionId and
    // allDescendants are set, which the __name__ checks inside filter() need.
    if (json.contains(QLatin1String("where")) && !json.value(QLatin1String("where")).isNull()) {
        auto f = parser.filter(json.value(QLatin1String("where")), 0);
        if (!f)
            return std::nullopt;
        q.where = *f;
    }
    for (const QJsonValue &o : protoField(json, "orderBy").toArray()) {
        const QJsonObject obj = o.toObject();
        auto path = parseFieldReference(obj.value(QLatin1String("field")), error);
        if (!path)
            return std::nullopt;
        // A missing, null or unspecified direction means ascending. As with the operators, names
        // and numbers are both accepted: "DESCENDING" and 2 are the same.
        const QJsonValue dir = obj.value(QLatin1String("direction"));
        OrderBy order { *path, false };
        if (dir == QJsonValue(QStringLiteral("DESCENDING")) || dir == QJsonValue(2))
            order.descending = true;
        else if (!(dir.isUndefined() || dir.isNull() || dir == QJsonValue(QStringLiteral("ASCENDING"))
                   || dir == QJsonValue(1) || dir == QJsonValue(QStringLiteral("DIRECTION_UNSPECIFIED"))
                   || dir == QJsonValue(0))) {
            setError(error, QStringLiteral("Unknown order direction."));
            return std::nullopt;
        }
        q.orderBy << order;
    }
    // Must follow the parsing of where and orderBy, since both feed the normalised order. Computed
    // earlier, it would lack orderings, and valid cursors would be refused or checked against the
    // wrong field.
    const QList<OrderBy> order = q.normalizedOrderBy();
    // Runs the same steps for both cursors; target points at the matching member of q, so the
    // assignment at the end of the loop stores straight into the query.
    for (auto [key, target] : { std::pair { "startAt", &q.startAt }, std::pair { "endAt", &q.endAt } }) {
        const QJsonValue v = protoField(json, key);
        if (v.isUndefined() || v.isNull())
            continue;
        if (!v.isObject()) {
            setError(error, QStringLiteral("%1 must be an object.").arg(QLatin1String(key)));
            return std::nullopt;
        }
        auto c = parser.cursor(v, order);
        if (!c)
            return std::nullopt;
        *target = *c;
    }
    if (json.contains(QLatin1String("offset"))) {
        auto n = parseInt32(json.value(QLatin1String("offset")));
        if (!n) {
            setError(error, QStringLiteral("offset must be a non-negative int32."));
            return std::nullopt;
        }
        q.offset = *n;
    }
    if (json.contains(QLatin1String("limit")) && !json.value(QLatin1String("limit")).isNull()) {
        auto n = parseInt32(json.value(QLatin1String("limit")));
        if (!n) {
            setError(error, QStringLiteral("limit must be a non-negative int32."));
            return std::nullopt;
        }
        q.limit = *n;
    }
    if (json.contains(QLatin1String("select"))) {
        QList<FieldPath> fields;
        for (const QJsonValue &f :
             json.value(QLatin1String("select")).toObject().value(QLatin1String("fields")).toArray()) {
            auto path = parseFieldReference(f, error);
            if (!path)
                return std::nullopt;
            fields << *path;
        }
        // Set even when the list is empty, so toJson() writes the select back; project() then
        // returns whole documents.
        q.select = fields;
    }
    return q;
}

namespace {

// Recurses in the shape that Parser::filter() reads, using operator names and not numbers. The
// unary test must precede the general case, because a unary filter has no operand to encode.
QJsonObject filterToJson(const Filter &f)
{
    if (f.type != Filter::Type::Field) {
        QJsonArray subs;
        for (const Filter &s : f.filters)
            subs.append(filterToJson(s));
        return { { QStringLiteral("compositeFilter"),
                   QJsonObject {
                       { QStringLiteral("op"),
                         f.type == Filter::Type::And ? QStringLiteral("AND") : QStringLiteral("OR") },
                       { QStringLiteral("filters"), subs } } } };
    }
    if (isUnary(f.op)) {
        return { { QStringLiteral("unaryFilter"),
                   QJsonObject { { QStringLiteral("op"), opName(f.op) },
                                 { QStringLiteral("field"), fieldReference(f.field) } } } };
    }
    return { { QStringLiteral("fieldFilter"),
               QJsonObject { { QStringLiteral("field"), fieldReference(f.field) },
                             { QStringLiteral("op"), opName(f.op) },
                             { QStringLiteral("value"), encodeValue(f.value) } } } };
}

// Leaves out before when it is false, which is what Parser::cursor() assumes for a missing flag.
QJsonObject cursorToJson(const Cursor &c)
{
    QJsonArray values;
    for (const Value &v : c.values)
        values.append(encodeValue(v));
    QJsonObject out { { QStringLiteral("values"), values } };
    if (c.before)
        out.insert(QStringLiteral("before"), true);
    return out;
}

} // namespace

// Writes what fromJson() reads, omitting members that hold their defaults. The parent is not
// included, so a caller has to keep it and pass it to fromJson() again.
QJsonObject Query::toJson() const
{
    QJsonObject selector { { QStringLiteral("collectionId"), collectionId } };
    if (allDescendants)
        selector.insert(QStringLiteral("allDescendants"), true);
    QJsonObject out { { QStringLiteral("from"), QJsonArray { selector } } };
    if (where)
        out.insert(QStringLiteral("where"), filterToJson(*where));
    if (!orderBy.isEmpty()) {
        QJsonArray order;
        // Writes the orderings as given. The appended ones are derived again from the filter when
        // the query is parsed, so cursor values keep their positions.
        for (const OrderBy &o : orderBy) {
            order.append(QJsonObject {
                { QStringLiteral("field"), fieldReference(o.field) },
                { QStringLiteral("direction"),
                  o.descending ? QStringLiteral("DESCENDING") : QStringLiteral("ASCENDING") } });
        }
        out.insert(QStringLiteral("orderBy"), order);
    }
    if (startAt)
        out.insert(QStringLiteral("startAt"), cursorToJson(*startAt));
    if (endAt)
        out.insert(QStringLiteral("endAt"), cursorToJson(*endAt));
    if (offset > 0)
        out.insert(QStringLiteral("offset"), offset);
    // Tests whether a limit is set, not whether it is positive: a limit of 0 has to be written,
    // because leaving it out would mean no limit.
    if (limit)
        out.insert(QStringLiteral("limit"), *limit);
    if (select) {
        QJsonArray fields;
        for (const FieldPath &f : *select)
            fields.append(fieldReference(f));
        out.insert(QStringLiteral("select"), QJsonObject { { QStringLiteral("fields"), fields } });
    }
    return out;
}

} // namespace quillmere::cloud
