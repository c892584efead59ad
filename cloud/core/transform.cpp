/*
 * Parses one field transform from JSON, computes the field's new value from the stored one, and
 * writes the transform back out. fromJson checks the operand's type before it returns, and apply
 * relies on that: it picks its branch by kind and reads the operand as a number or an array
 * without checking again. A stored value of the wrong type is treated like a missing one, not as
 * an error. Equality and order come from the value comparison functions, so 3 and 3.0 count as
 * equal.
 */
#include "cloud/core/transform.h"
#include "cloud/core/error_out.h"

#include "cloud/core/codec.h"

#include <QJsonArray>

#include <cmath>
#include <limits>

namespace quillmere::cloud {

namespace {

Value saturatingAdd(qint64 a, qint64 b)
{
    qint64 out;
    // Two numbers can overflow only when their signs agree, so the sign of b alone tells which end
    // was passed: the maximum plus 1 stays at the maximum, the minimum plus -1 at the minimum.
    if (__builtin_add_overflow(a, b, &out))
        return Value::integer(b > 0 ? std::numeric_limits<qint64>::max()
                                    : std::numeric_limits<qint64>::min());
    return Value::integer(out);
}

// Linear scan by valuesEqual, so an array that holds 3 also holds 3.0, and one NaN matches
// another.
bool arrayHolds(const Array &values, const Value &v)
{
    for (const Value &e : values) {
        if (valuesEqual(e, v))
            return true;
    }
    return false;
}

} // namespace

Value FieldTransform::apply(const std::optional<Value> &current, Timestamp requestTime) const
{
    // False for a missing field as well as for a string, map or other non-number; the three
    // numeric kinds then store the operand as it is.
    const bool numeric = current && current->isNumber();
    switch (kind) {
    case Kind::ServerTime:
        return Value::timestamp(requestTime);
    case Kind::Increment:
        if (!numeric)
            return operand;
        // The result stays an integer only when both sides are integers. 2 plus 1.0 is stored as
        // the double 3.0, and the double path does not saturate at the integer limits.
        if (current->kind() == Value::Kind::Integer && operand.kind() == Value::Kind::Integer)
            return saturatingAdd(current->integerValue(), operand.integerValue());
        return Value::real(current->doubleValue() + operand.doubleValue());
    case Kind::Maximum:
    case Kind::Minimum: {
        if (!numeric)
            return operand;
        // Must come before the comparison, which ranks NaN below every number: a maximum would
        // otherwise drop a NaN and keep the other side.
        if (current->isNaN() || operand.isNaN())
            return Value::real(std::numeric_limits<double>::quiet_NaN());
        // With 3 stored and 3.0 as operand the comparison gives 0, so the field stays the integer
        // 3.
        const int c = compareValues(operand, *current);
        const bool takeOperand = kind == Kind::Maximum ? c > 0 : c < 0;
        return takeOperand ? operand : *current; // equal values keep the stored one
    }
    case Kind::AppendMissing: {
        // A copy, so appending leaves the stored array untouched. Anything but an array starts
        // from empty.
        Array out = current && current->isArray() ? current->arrayValue() : Array {};
        for (const Value &e : operand.arrayValue()) {
            // Checks against the growing result, so repeats inside the operand collapse too: [1]
            // with [2, 2] gives [1, 2]. Duplicates already stored are kept.
            if (!arrayHolds(out, e))
                out << e;
        }
        return Value::array(out);
    }
    case Kind::RemoveAll: {
        Array out;
        if (current && current->isArray()) {
            for (const Value &e : current->arrayValue()) {
                // Drops every occurrence: [1, 2, 1] without [1] gives [2]. A missing or non-array
                // field becomes an empty array.
                if (!arrayHolds(operand.arrayValue(), e))
                    out << e;
            }
        }
        return Value::array(out);
    }
    }
    return operand;
}

Value FieldTransform::result(const Value &newValue) const
{
    if (kind == Kind::AppendMissing || kind == Kind::RemoveAll)
        return Value::null();
    return newValue;
}

std::optional<FieldTransform> FieldTransform::fromJson(const QJsonObject &json, QString *error)
{
    FieldTransform t;
    auto path = FieldPath::parse(protoField(json, "fieldPath").toString(), error);
    if (!path)
        return std::nullopt;
    if (path->isDocumentId()) {
        setError(error, QStringLiteral("__name__ cannot be transformed."));
        return std::nullopt;
    }
    t.path = *path;
    // One member is the field path and the other the transformation, so a bare path or two
    // transformations at once are refused here. The loop below can therefore stop at its first
    // match.
    if (json.size() != 2) {
        setError(error, QStringLiteral("A field transform needs exactly one transformation."));
        return std::nullopt;
    }
    static const std::pair<const char *, Kind> kinds[] = {
        { "setToServerValue", Kind::ServerTime },
        { "increment", Kind::Increment },
        { "maximum", Kind::Maximum },
        { "minimum", Kind::Minimum },
        { "appendMissingElements", Kind::AppendMissing },
        { "removeAllFromArray", Kind::RemoveAll },
    };
    for (const auto &[key, kind] : kinds) {
        const QJsonValue v = protoField(json, key);
        if (v.isUndefined())
            continue;
        t.kind = kind;
        if (kind == Kind::ServerTime) {
            // Both the enum's name and the number 1 are accepted; toJson writes the name.
            if (v != QJsonValue(QStringLiteral("REQUEST_TIME")) && v != QJsonValue(1)) {
                setError(error, QStringLiteral("setToServerValue must be REQUEST_TIME."));
                return std::nullopt;
            }
            return t;
        }
        if (kind == Kind::AppendMissing || kind == Kind::RemoveAll) {
            // The JSON holds the bare array body, so it is wrapped as an arrayValue to go through
            // the common decoder. toJson takes the same wrapper off again.
            auto array = decodeValue(QJsonObject { { QStringLiteral("arrayValue"), v } }, error);
            if (!array)
                return std::nullopt;
            t.operand = *array;
            return t;
        }
        auto operand = decodeValue(v, error);
        if (!operand)
            return std::nullopt;
        // Refused here because apply would read any other kind as 0 through doubleValue.
        if (!operand->isNumber()) {
            setError(error, QStringLiteral("%1 needs an integer or double operand.").arg(QLatin1String(key)));
            return std::nullopt;
        }
        t.operand = *operand;
        return t;
    }
    setError(error, QStringLiteral("Unknown field transform."));
    return std::nullopt;
}

QJsonObject FieldTransform::toJson() const
{
    QJsonObject out { { QStringLiteral("fieldPath"), path.canonical() } };
    switch (kind) {
    case Kind::ServerTime:
        out.insert(QStringLiteral("setToServerValue"), QStringLiteral("REQUEST_TIME"));
        break;
    case Kind::Increment:
        out.insert(QStringLiteral("increment"), encodeValue(operand));
        break;
    case Kind::Maximum:
        out.insert(QStringLiteral("maximum"), encodeValue(operand));
        break;
    case Kind::Minimum:
        out.insert(QStringLiteral("minimum"), encodeValue(operand));
        break;
    case Kind::AppendMissing:
        out.insert(QStringLiteral("appendMissingElements"),
                   encodeValue(operand).value(QLatin1String("arrayValue")));
        break;
    case Kind::RemoveAll:
        out.insert(QStringLiteral("removeAllFromArray"),
                   encodeValue(operand).value(QLatin1String("arrayValue")));
        break;
    }
    return out;
}

} // namespace quillmere::cloud
