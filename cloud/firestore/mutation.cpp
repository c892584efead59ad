/*
 * Turns caller data for set, update and delete into Mutation values, encodes them as JSON, and
 * works out the document a write leaves behind. The parsers run a DataWalker over the data, which
 * sorts it into plain fields, mask paths and transforms; toJson, applyLocal and applyCommitted
 * read those same parts. A mask path without a value in fields means removal, and an absent mask
 * means the whole document is replaced, so parsers and appliers must agree on both. Fields are
 * applied before transforms, since a transform works on the value the field write left.
 */
#include "cloud/firestore/mutation.h"

#include "cloud/core/codec.h"
#include "cloud/firestore/error.h"

#include <QJsonArray>

namespace quillmere::cloud {

namespace {

// The single key of the placeholder map; pendingServerTime writes it and isPendingServerTime looks
// for it.
const QString kPendingKey = QStringLiteral("__pending_server_time__");

[[noreturn]] void invalid(const QString &message)
{
    throw FirestoreError(StatusCode::InvalidArgument, message);
}

// The local value of a transform: server times stay a placeholder until the commit fills them in.
Value applyTransformLocally(const FieldTransform &t, const std::optional<Value> &previous,
                            Timestamp writeTime)
{
    if (t.kind == FieldTransform::Kind::ServerTime)
        return pendingServerTime(writeTime);
    return t.apply(previous, writeTime);
}

// Works on its own copy of base and touches only the masked paths. With base {a:1, b:2, c:3},
// fields {a:5} and mask [a, b], the result is {a:5, c:3}: b is masked but has no value, so it is
// removed.
Map applyMask(Map base, const Map &fields, const QList<FieldPath> &mask)
{
    for (const FieldPath &p : mask) {
        if (auto v = fieldValue(fields, p))
            setFieldValue(base, p, *v);
        else
            removeFieldValue(base, p);
    }
    return base;
}

QJsonObject preconditionJson(const Precondition &p)
{
    if (p.type == Precondition::Type::Exists)
        return { { QStringLiteral("exists"), p.exists } };
    return { { QStringLiteral("updateTime"), formatTimestamp(p.updateTime) } };
}

// Walks caller data into fields, mask leaves and transforms.
struct DataWalker {
    Map fields;
    QList<FieldPath> leaves;
    QList<FieldTransform> transforms;
    // Set by the parser before walking; a delete marker makes sense only where a mask can carry
    // the removal.
    bool allowDelete = false;

    // Recurses through maps, extending the path by one key per level. Data {a: {b: 1, c: {}}}
    // gives the leaves a.b and a.c, never a itself, so a merge leaves the other keys under a
    // alone.
    void walk(const FieldPath &path, const FieldValue &v)
    {
        switch (v.type()) {
        case FieldValue::Type::Plain:
            setFieldValue(fields, path, v.plain());
            leaves << path;
            break;
        case FieldValue::Type::Map:
            // An empty map has no children to record it, so it becomes a leaf with a value of its
            // own; otherwise it would vanish from the write.
            if (v.mapFields().isEmpty()) {
                setFieldValue(fields, path, Value::map({}));
                leaves << path;
            }
            for (auto it = v.mapFields().cbegin(); it != v.mapFields().cend(); ++it) {
                if (it.key().isEmpty())
                    invalid(QStringLiteral("Field names must not be empty."));
                walk(path.child(it.key()), it.value());
            }
            break;
        case FieldValue::Type::Delete:
            if (!allowDelete)
                invalid(QStringLiteral(
                    "FieldValue.delete() can only be used with update() or set() with merge."));
            // The leaf goes in without a value in fields, which is how applyMask recognises a
            // removal.
            leaves << path;
            break;
        case FieldValue::Type::ServerTimestamp:
            // Transform paths stay out of leaves: a masked path without a value would be removed
            // before the transform could read it.
            transforms << FieldTransform { path, FieldTransform::Kind::ServerTime, {} };
            break;
        case FieldValue::Type::Increment:
            transforms << FieldTransform { path, FieldTransform::Kind::Increment, v.plain() };
            break;
        case FieldValue::Type::ArrayUnion:
            transforms << FieldTransform { path, FieldTransform::Kind::AppendMissing, v.plain() };
            break;
        case FieldValue::Type::ArrayRemove:
            transforms << FieldTransform { path, FieldTransform::Kind::RemoveAll, v.plain() };
            break;
        }
    }
};

bool coveredBy(const FieldPath &p, const QList<FieldPath> &paths)
{
    for (const FieldPath &m : paths) {
        if (m.isPrefixOf(p))
            return true;
    }
    return false;
}

} // namespace

bool Precondition::holdsFor(const std::optional<Document> &doc) const
{
    switch (type) {
    case Type::None:
        return true;
    case Type::Exists:
        // Passes when expectation and state agree: exists == false holds for an absent document.
        return exists == doc.has_value();
    case Type::UpdateTime:
        return doc && doc->updateTime == updateTime;
    }
    return true;
}

// The local write time is kept inside the placeholder, although presentValue hides it behind null.
Value pendingServerTime(Timestamp localWriteTime)
{
    return Value::map({ { kPendingKey, Value::timestamp(localWriteTime) } });
}

bool isPendingServerTime(const Value &v)
{
    // The size check keeps a map that merely contains the key among others from being taken for a
    // placeholder.
    return v.isMap() && v.mapValue().size() == 1 && v.mapValue().contains(kPendingKey);
}

Value presentValue(const Value &v)
{
    // The placeholder is itself a map, so it has to be caught before the map branch, which would
    // expose its inner key. Maps are followed to any depth through presentFields; other values,
    // arrays included, are returned unchanged.
    if (isPendingServerTime(v))
        return Value::null();
    if (v.isMap())
        return Value::map(presentFields(v.mapValue()));
    return v;
}

Map presentFields(const Map &fields)
{
    Map out;
    for (auto it = fields.cbegin(); it != fields.cend(); ++it)
        out.insert(it.key(), presentValue(it.value()));
    return out;
}

QJsonObject Mutation::toJson() const
{
    QJsonObject w;
    if (kind == Kind::Delete) {
        w.insert(QStringLiteral("delete"), name);
    } else {
        QJsonObject doc { { QStringLiteral("name"), name } };
        if (!fields.isEmpty())
            doc.insert(QStringLiteral("fields"), encodeFields(fields));
        w.insert(QStringLiteral("update"), doc);
        // Tests whether a mask is present, not whether it has paths. An empty mask is still sent,
        // because leaving it out would turn an update made only of transforms into a full
        // replacement.
        if (mask) {
            QJsonArray paths;
            for (const FieldPath &p : *mask)
                paths.append(p.canonical());
            w.insert(QStringLiteral("updateMask"), QJsonObject { { QStringLiteral("fieldPaths"), paths } });
        }
        if (!transforms.isEmpty()) {
            QJsonArray ts;
            for (const FieldTransform &t : transforms)
                ts.append(t.toJson());
            w.insert(QStringLiteral("updateTransforms"), ts);
        }
    }
    // Applies to deletes as well, so it stands outside the branches above.
    if (precondition.type != Precondition::Type::None)
        w.insert(QStringLiteral("currentDocument"), preconditionJson(precondition));
    return w;
}

std::optional<Document> Mutation::applyLocal(const std::optional<Document> &base,
                                             Timestamp localWriteTime) const
{
    // Only a failed exists check stops the write locally: an update() of an absent document leaves
    // it absent. A differing update time does not hold the write back here.
    if (!precondition.holdsFor(base) && precondition.type == Precondition::Type::Exists)
        return base;
    if (kind == Kind::Delete)
        return std::nullopt;
    if (kind == Kind::Verify)
        return base;
    Document out;
    out.name = name;
    // The local write has no server times yet, so those of the base are carried over; without a
    // base they keep their defaults.
    if (base) {
        out.createTime = base->createTime;
        out.updateTime = base->updateTime;
    }
    out.fields = mask ? applyMask(base ? base->fields : Map {}, fields, *mask) : fields;
    for (const FieldTransform &t : transforms) {
        // Read from out.fields rather than base, so a transform sees the fields just written and
        // the results of earlier transforms on the same path.
        const auto previous = fieldValue(out.fields, t.path);
        setFieldValue(out.fields, t.path, applyTransformLocally(t, previous, localWriteTime));
    }
    return out;
}

std::optional<std::optional<Document>> Mutation::applyCommitted(const std::optional<Document> &base,
                                                                bool baseKnown, const WriteResult &result,
                                                                Timestamp commitTime) const
{
    // The outer optional says whether the result is known, the inner one whether the document
    // exists. A delete gives a filled outer and an empty inner: known to be absent.
    if (kind == Kind::Delete)
        return std::optional<Document> {};
    if (kind == Kind::Verify)
        return baseKnown ? std::optional<std::optional<Document>>(base) : std::nullopt;
    // A masked write changes only part of a document, so the rest must be known. If the commit
    // required an existing document but the base says there is none, the base cannot be what the
    // server wrote onto. A full set does not need the base fields and goes on.
    if (mask && (!baseKnown || (!base && precondition.type == Precondition::Type::Exists)))
        return std::nullopt;
    Document out;
    out.name = name;
    out.createTime = base ? base->createTime : commitTime;
    out.updateTime = result.updateTime.value_or(commitTime);
    out.fields = mask ? applyMask(base ? base->fields : Map {}, fields, *mask) : fields;
    for (qsizetype i = 0; i < transforms.size(); ++i) {
        const FieldTransform &t = transforms[i];
        const auto previous = fieldValue(out.fields, t.path);
        Value v;
        // Results are matched to transforms by index, so the transforms must keep the order they
        // were sent in. A short list or a null entry falls back to local calculation.
        const bool serverGave = i < result.transformResults.size() && !result.transformResults[i].isNull();
        // Array results come back null; those are worked out from the base like the server did.
        const bool arrayKind
            = t.kind == FieldTransform::Kind::AppendMissing || t.kind == FieldTransform::Kind::RemoveAll;
        // If the server reports 7 for an increment, 7 is stored even where the local base would
        // have given 5.
        v = serverGave && !arrayKind ? result.transformResults[i] : t.apply(previous, commitTime);
        setFieldValue(out.fields, t.path, v);
    }
    return std::optional<Document>(out);
}

Mutation parseSetData(const QString &name, const MapFieldValue &data, bool merge,
                      const QList<FieldPath> &mergeFields)
{
    DataWalker walker;
    // Without a merge the whole document is replaced and a field is dropped by leaving it out, so
    // delete markers are refused.
    walker.allowDelete = merge || !mergeFields.isEmpty();
    for (auto it = data.cbegin(); it != data.cend(); ++it) {
        if (it.key().isEmpty())
            invalid(QStringLiteral("Field names must not be empty."));
        walker.walk(FieldPath({ it.key() }), it.value());
    }
    Mutation m;
    m.kind = Mutation::Kind::Set;
    m.name = name;
    // A non-empty mergeFields takes precedence over the merge flag.
    if (!mergeFields.isEmpty()) {
        m.mask = mergeFields;
        m.fields = projectFields(walker.fields, mergeFields);
        for (const FieldTransform &t : walker.transforms) {
            if (coveredBy(t.path, mergeFields))
                m.transforms << t;
        }
        // A merge field that names a transform is not a plain field to write.
        QList<FieldPath> plain;
        // With mergeFields [a, n] and data {a: 1, n: increment(2)}, the mask ends up as [a] and n
        // stays only in the transforms. Were n masked, applyMask would remove its old value and
        // the increment would lose its starting point.
        for (const FieldPath &p : mergeFields) {
            bool isTransform = false;
            for (const FieldTransform &t : m.transforms)
                isTransform = isTransform || t.path == p;
            if (!isTransform)
                plain << p;
        }
        m.mask = plain;
        return m;
    }
    m.fields = walker.fields;
    m.transforms = walker.transforms;
    // The mask holds the leaves found in the data, so fields the caller did not mention keep their
    // values.
    if (merge)
        m.mask = walker.leaves;
    return m;
}

Mutation parseUpdateData(const QString &name, const QList<std::pair<FieldPath, FieldValue>> &data)
{
    if (data.isEmpty())
        invalid(QStringLiteral("update() needs at least one field."));
    Mutation m;
    m.kind = Mutation::Kind::Set;
    m.name = name;
    // The mask is present from the start, even if no path is added, because an absent mask would
    // replace the document.
    m.mask = QList<FieldPath> {};
    m.precondition = Precondition::mustExist(true);
    for (const auto &[path, value] : data) {
        if (path.isEmpty())
            invalid(QStringLiteral("Field paths must not be empty."));
        // A new walker for each pair keeps one entry's fields from mixing with another's.
        DataWalker walker;
        walker.allowDelete = true;
        walker.walk(path, value);
        m.transforms << walker.transforms;
        // A plain value and a delete both mask the path; only the plain value is also stored
        // below, and that difference marks the removal. A bare transform reaches neither and lives
        // in the transforms alone.
        if (value.type() == FieldValue::Type::Delete || value.type() == FieldValue::Type::Plain) {
            *m.mask << path;
        } else if (value.type() == FieldValue::Type::Map) {
            // The map replaces the field whole; operations inside it run afterwards.
            setFieldValue(m.fields, path, fieldValue(walker.fields, path).value_or(Value::map({})));
            *m.mask << path;
            continue;
        }
        if (value.type() == FieldValue::Type::Plain)
            setFieldValue(m.fields, path, value.plain());
    }
    return m;
}

Mutation parseUpdateData(const QString &name, const MapFieldValue &dottedData)
{
    QList<std::pair<FieldPath, FieldValue>> pairs;
    for (auto it = dottedData.cbegin(); it != dottedData.cend(); ++it) {
        // Splitting keeps empty parts, so "a..b", ".a" and an empty key are all refused. A key
        // that itself contains a dot needs the FieldPath overload.
        const QStringList segments = it.key().split(u'.');
        for (const QString &s : segments) {
            if (s.isEmpty())
                invalid(QStringLiteral("Invalid field path: %1").arg(it.key()));
        }
        pairs.append({ FieldPath(segments), it.value() });
    }
    return parseUpdateData(name, pairs);
}

Mutation deleteMutation(const QString &name)
{
    Mutation m;
    m.kind = Mutation::Kind::Delete;
    m.name = name;
    return m;
}

} // namespace quillmere::cloud
