#pragma once

#include "cloud/core/path.h"
#include "cloud/core/value.h"

#include <QMap>

#include <memory>

namespace quillmere::cloud {

class FieldValue;
using MapFieldValue = QMap<QString, FieldValue>;

// What a caller writes into a field: a plain value, a map of further inputs, or one of the special
// operations the backend applies at commit time (server timestamp, increment, array union / remove, delete).
class FieldValue {
public:
    enum class Type { Plain, Map, Delete, ServerTimestamp, Increment, ArrayUnion, ArrayRemove };

    FieldValue() = default; // null
    FieldValue(const Value &value) // NOLINT: plain values convert
        : m_plain(value)
    {
    }
    FieldValue(std::nullptr_t) { }
    FieldValue(const QString &s)
        : m_plain(Value::string(s))
    {
    }
    FieldValue(const char *s)
        : m_plain(Value::string(QString::fromUtf8(s)))
    {
    }
    FieldValue(bool b)
        : m_plain(Value::boolean(b))
    {
    }
    FieldValue(int i)
        : m_plain(Value::integer(i))
    {
    }
    FieldValue(qint64 i)
        : m_plain(Value::integer(i))
    {
    }
    FieldValue(double d)
        : m_plain(Value::real(d))
    {
    }
    FieldValue(Timestamp t)
        : m_plain(Value::timestamp(t))
    {
    }
    FieldValue(const MapFieldValue &fields);

    static FieldValue deleteField() { return special(Type::Delete, {}); }
    static FieldValue serverTimestamp() { return special(Type::ServerTimestamp, {}); }
    static FieldValue increment(qint64 by) { return special(Type::Increment, Value::integer(by)); }
    static FieldValue increment(double by) { return special(Type::Increment, Value::real(by)); }
    static FieldValue arrayUnion(const Array &elements)
    {
        return special(Type::ArrayUnion, Value::array(elements));
    }
    static FieldValue arrayRemove(const Array &elements)
    {
        return special(Type::ArrayRemove, Value::array(elements));
    }
    static FieldValue array(const Array &elements) { return Value::array(elements); }

    Type type() const { return m_type; }
    const Value &plain() const { return m_plain; } // plain value, or the operand of an operation
    const MapFieldValue &mapFields() const;

private:
    static FieldValue special(Type type, Value operand)
    {
        FieldValue f;
        f.m_type = type;
        f.m_plain = std::move(operand);
        return f;
    }
    Type m_type = Type::Plain;
    Value m_plain;
    std::shared_ptr<const MapFieldValue> m_map;
};

} // namespace quillmere::cloud
