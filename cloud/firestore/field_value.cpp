/*
 * Holds a map field value as a shared, read-only copy, and reads as empty when no map is set.
 */
#include "cloud/firestore/field_value.h"

namespace quillmere::cloud {

FieldValue::FieldValue(const MapFieldValue &fields)
    : m_type(Type::Map)
    , m_map(std::make_shared<const MapFieldValue>(fields))
{
}

const MapFieldValue &FieldValue::mapFields() const
{
    static const MapFieldValue empty;
    return m_map ? *m_map : empty;
}

} // namespace quillmere::cloud
