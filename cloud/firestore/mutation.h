#pragma once

#include "cloud/core/document.h"
#include "cloud/core/path.h"
#include "cloud/core/transform.h"
#include "cloud/firestore/field_value.h"

#include <QJsonObject>

#include <optional>

namespace quillmere::cloud {

struct Precondition {
    enum class Type { None, Exists, UpdateTime };
    Type type = Type::None;
    bool exists = false;
    Timestamp updateTime;

    static Precondition mustExist(bool e) { return { Type::Exists, e, {} }; }
    static Precondition atVersion(Timestamp t) { return { Type::UpdateTime, false, t }; }
    // Whether a document (or its absence) passes, as far as the local state tells.
    bool holdsFor(const std::optional<Document> &doc) const;
};

// The outcome of one write as the commit reports it.
struct WriteResult {
    std::optional<Timestamp> updateTime; // absent for deletes
    QList<Value> transformResults;
};

// One write of a batch, in the form it is committed: a set (full or masked), a delete, or a check.
struct Mutation {
    enum class Kind { Set, Delete, Verify };
    Kind kind = Kind::Set;
    QString name; // full document name
    Map fields;
    std::optional<QList<FieldPath>> mask; // set with a mask = merge / update
    QList<FieldTransform> transforms;
    Precondition precondition;

    QJsonObject toJson() const;

    // The document as this process shows it with the write applied: server times become placeholders
    // (see pendingServerTime), increments and array operations run on the local value.
    std::optional<Document> applyLocal(const std::optional<Document> &base, Timestamp localWriteTime) const;
    // The document the server holds after the write, when the base is known: transforms take the
    // server's results. Returns nullopt for "unknown" (a masked write onto a document we do not have).
    std::optional<std::optional<Document>> applyCommitted(const std::optional<Document> &base, bool baseKnown,
                                                          const WriteResult &result,
                                                          Timestamp commitTime) const;
};

// Parsers of what callers pass to set / update. Throw FirestoreError (invalid-argument) on misuse.
Mutation parseSetData(const QString &name, const MapFieldValue &data, bool merge,
                      const QList<FieldPath> &mergeFields = {});
Mutation parseUpdateData(const QString &name, const QList<std::pair<FieldPath, FieldValue>> &data);
Mutation parseUpdateData(const QString &name, const MapFieldValue &dottedData);
Mutation deleteMutation(const QString &name);

// A field holding a server time that the commit has not filled in yet. It orders after every timestamp
// (a map sorts late) and callers see it as null.
Value pendingServerTime(Timestamp localWriteTime);
bool isPendingServerTime(const Value &v);
// The fields as callers see them: pending server times as null.
Map presentFields(const Map &fields);
Value presentValue(const Value &v);

} // namespace quillmere::cloud
