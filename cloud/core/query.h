#pragma once

#include "cloud/core/document.h"
#include "cloud/core/path.h"
#include "cloud/core/value.h"

#include <QJsonObject>

#include <optional>

namespace quillmere::cloud {

enum class FilterOp {
    LessThan,
    LessThanOrEqual,
    GreaterThan,
    GreaterThanOrEqual,
    Equal,
    NotEqual,
    ArrayContains,
    In,
    ArrayContainsAny,
    NotIn,
    IsNaN,
    IsNull,
    IsNotNaN,
    IsNotNull,
};

struct Filter {
    enum class Type { Field, And, Or };
    Type type = Type::Field;
    FieldPath field;
    FilterOp op = FilterOp::Equal;
    Value value; // unused by the unary operators
    QList<Filter> filters; // And / Or

    static Filter where(FieldPath field, FilterOp op, Value value = {});
    static Filter all(QList<Filter> filters);
    static Filter any(QList<Filter> filters);

    bool matches(const Document &doc) const;
    // Fields that the backend treats as inequalities (<, <=, >, >=, !=, not-in), in first-use order.
    void collectInequalityFields(QList<FieldPath> &out) const;
};

struct OrderBy {
    FieldPath field;
    bool descending = false;
    friend bool operator==(const OrderBy &, const OrderBy &) = default;
};

// Values follow the (normalised) order and may be a prefix of it.
// startAt: before = true starts at the position, false after it.
// endAt:   before = true ends before the position, false at it.
struct Cursor {
    Array values;
    bool before = false;
};

// A structured query over one collection (or every collection with that id below parent).
struct Query {
    QString parent; // full name of the documents root or of a document
    QString collectionId;
    bool allDescendants = false;
    std::optional<Filter> where;
    QList<OrderBy> orderBy; // as given
    std::optional<Cursor> startAt;
    std::optional<Cursor> endAt;
    qint32 offset = 0;
    std::optional<qint32> limit;
    std::optional<QList<FieldPath>> select;

    // The order actually applied: the given one, missing inequality fields (in field order), then
    // __name__, each appended in the direction of the last given order.
    QList<OrderBy> normalizedOrderBy() const;
    // The document lies in the queried collection (or collection group).
    bool inScope(const QString &documentName) const;
    // In scope, passes the filters and has every ordered field.
    bool matches(const Document &doc) const;
    // Order of two matching documents under normalizedOrderBy(); <0 when a comes first.
    int compare(const Document &a, const Document &b) const;
    // The same under an order already normalized, for callers that compare many times.
    static int compare(const Document &a, const Document &b, const QList<OrderBy> &normalizedOrder);
    bool afterStart(const Document &doc) const;
    bool beforeEnd(const Document &doc) const;
    // The whole pipeline over a set of candidates: match, order, cursors, offset, limit, select.
    QList<Document> run(QList<Document> candidates) const;
    // Applies the field selection to one result.
    Document project(const Document &doc) const;

    // Parses a structuredQuery; parent is the full name of the URL's parent. Errors say what is wrong.
    static std::optional<Query> fromJson(const QJsonObject &structuredQuery, const QString &parent,
                                         QString *error = nullptr);
    QJsonObject toJson() const;
};

// The value a query sees at a path: the document's fields, or its name as a reference for __name__.
std::optional<Value> queryFieldValue(const Document &doc, const FieldPath &path);

inline constexpr int kMaxDisjunctionValues = 30;
inline constexpr int kMaxNotInValues = 10;

} // namespace quillmere::cloud
