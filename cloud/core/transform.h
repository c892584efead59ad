#pragma once

#include "cloud/core/path.h"
#include "cloud/core/value.h"

#include <QJsonObject>

#include <optional>

namespace quillmere::cloud {

// A field transform of a write: server time, increment, maximum, minimum, array union, array remove.
struct FieldTransform {
    enum class Kind { ServerTime, Increment, Maximum, Minimum, AppendMissing, RemoveAll };
    FieldPath path;
    Kind kind = Kind::ServerTime;
    Value operand; // a number, or an array for the two array kinds

    // The field's new value given its current one (none when missing) and the commit time.
    Value apply(const std::optional<Value> &current, Timestamp requestTime) const;
    // What the commit reports for this transform: the time, the new number, or null for arrays.
    Value result(const Value &newValue) const;

    static std::optional<FieldTransform> fromJson(const QJsonObject &json, QString *error = nullptr);
    QJsonObject toJson() const;
};

} // namespace quillmere::cloud
