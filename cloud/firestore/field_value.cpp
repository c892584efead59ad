#include "cloud/firestore/field_value.h"

namespace quillmere::cloud {

FieldValue::FieldValue(const MapFieldValue &fields)
    : type_(Type::Map)
    , map_(std::make_shared<const MapFieldValue>(fields))
{
}

const MapFieldValue &FieldValue::mapFields() const
{
    static const MapFieldValue empty;
    return map_ ? *map_ : empty;
}

} // namespace quillmere::cloud
