#pragma once

#include "cloud/core/value.h"

#include <QByteArray>

namespace quillmere::cloud {

// Byte strings whose memcmp order is the backend's value order (compareValues), so that a database
// index over them can answer ordered and ranged queries. Numerically equal integers and doubles get
// the same key; every key is self-delimiting, so keys can be concatenated.
QByteArray indexKey(const Value &value);
// The key of a document name for ordering by __name__ (segment by segment).
QByteArray nameKey(const QString &fullName);

} // namespace quillmere::cloud
