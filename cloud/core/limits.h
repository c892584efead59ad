#pragma once

#include "cloud/core/value.h"

#include <QString>

namespace quillmere::cloud {

// What the hosted service accepts in a request and a document. The server refuses anything beyond them
// before it is applied, so nothing it stores is beyond what it can read back.
constexpr qsizetype kMaxFieldPathBytes = 1500;
constexpr int kMaxNestingDepth = 20; // maps and arrays inside one another below the document
constexpr qint64 kMaxDocumentBytes = 1048576 - 4;
constexpr int kMaxWritesPerCommit = 500;

// How deep maps and arrays nest in a value (0 for a plain value) or below a document's fields. Counting
// stops a level past limit, so a hostile depth costs no more than the limit.
int nestingDepth(const Value &value, int limit = kMaxNestingDepth);
int nestingDepth(const Map &fields, int limit = kMaxNestingDepth);

// A UTF-16 surrogate without its partner, which no UTF-8 text can hold.
bool hasLoneSurrogate(const QString &text);

// Why the service would refuse these fields in a document of the project: nested too deep, a reference
// that is not a document of this database, a geo point out of range, a lone surrogate in a text or a
// key. Empty when there is nothing to refuse.
QString valueProblem(const Map &fields, const QString &projectId);
QString valueProblem(const Value &value, const QString &projectId);

} // namespace quillmere::cloud
