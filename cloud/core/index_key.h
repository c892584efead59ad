#pragma once

#include "cloud/core/value.h"

#include <QByteArray>

namespace quillmere::cloud {

// Byte strings whose memcmp order is the order queries see (compareQueryValues), so that a database
// index over them can answer ordered and ranged queries. Numerically equal integers and doubles get
// the same key, and so do strings or bytes that share their query prefix: a string's key holds only
// that prefix, so a long text costs at most its prefix in the index. Every key is self-delimiting, so
// keys can be concatenated.
QByteArray indexKey(const Value &value);
// The key with strings and bytes whole, as index rows were written before keys held only the prefix;
// only for finding those rows again.
QByteArray wholeValueKey(const Value &value);
// Where wholeValueKey and indexKey differ, the whole key holds a text or bytes of more than
// kQueryPrefixBytes and is longer than this; keys up to this length are written alike by both.
inline constexpr qsizetype kLongestKeyAlike = 1 + kQueryPrefixBytes + 2;
// The key of a document name for ordering by __name__ (segment by segment).
QByteArray nameKey(const QString &fullName);

} // namespace quillmere::cloud
