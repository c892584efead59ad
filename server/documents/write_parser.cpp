/*
 * Turns the JSON of a write into a checked WriteOp. Parsing stops at the first problem: the step
 * that finds it fills the Status and returns an empty optional or false, which its callers pass
 * up. write handles a whole entry of a commit, while fields, fieldPaths and preconditionMicros
 * also serve the handlers that build a WriteOp from a URL and body, so both routes share these
 * rules.
 */
#include "server/documents/write_parser.h"

#include "cloud/core/codec.h"
#include "cloud/core/limits.h"
#include "cloud/core/path.h"
#include "server/documents/proto_json.h"

#include <QJsonArray>

namespace quillmere::server {

using namespace cloud;

namespace {

// Returns false so that a bool helper can report and leave in one statement. A null error pointer
// is allowed and drops the message.
bool fail(Status *error, const QString &message)
{
    if (error)
        *error = Status { StatusCode::InvalidArgument, message };
    return false;
}

bool isReserved(const QString &key)
{
    // The length test keeps bare underscores usable: "__" and "____" pass, although they start and
    // end with two underscores, while "__a__" is reserved.
    return key.size() > 4 && key.startsWith(QLatin1String("__")) && key.endsWith(QLatin1String("__"));
}

// Descends into nested maps and into maps that are elements of a list, so a reserved name is also
// found below the top level.
bool checkNames(const Map &fields, Status *error)
{
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        if (isReserved(it.key()))
            return fail(error, QStringLiteral("Field name \"%1\" is reserved.").arg(it.key()));
        // The limit counts UTF-8 bytes, not characters: 600 characters of three bytes each make
        // 1800 and are refused.
        if (it.key().toUtf8().size() > 1500)
            return fail(error, QStringLiteral("A field name is longer than 1500 bytes."));
        if (it->isMap() && !checkNames(it->mapValue(), error))
            return false;
        if (it->isArray()) {
            for (const Value &e : it->arrayValue()) {
                if (e.isMap() && !checkNames(e.mapValue(), error))
                    return false;
            }
        }
    }
    return true;
}

// A path longer than the nesting limit would build maps deeper than any document may hold.
bool checkDepth(const FieldPath &path, Status *error)
{
    // The last segment names a value, not a map, hence the extra one: a path a.b.c has three
    // segments but needs only two nested maps.
    if (path.segments().size() > kMaxNestingDepth + 1)
        return fail(error,
                    QStringLiteral("A field path may have at most %1 segments.").arg(kMaxNestingDepth + 1));
    return true;
}

} // namespace

std::optional<qint64> preconditionMicros(const QString &text, Status *error)
{
    auto t = parseTimestamp(text);
    if (!t) {
        fail(error, QStringLiteral("Invalid updateTime: %1").arg(text));
        return std::nullopt;
    }
    // Microseconds could not hold the rest, and the comparison would then be with a different
    // time. 1500 nanoseconds are refused; 2000 pass as 2 microseconds.
    if (t->nanos % 1000 != 0) {
        fail(error, QStringLiteral("updateTime must be microsecond aligned: %1").arg(text));
        return std::nullopt;
    }
    return t->toMicros();
}

// Gives back the full name as rebuilt from the parsed form, and refuses names that parse but do
// not denote a document.
std::optional<QString> WriteParser::documentName(const QJsonValue &json, Status *error) const
{
    if (!json.isString()) {
        fail(error, QStringLiteral("A document name is required."));
        return std::nullopt;
    }
    QString reason;
    auto name = ResourceName::parse(json.toString(), m_projectId, &reason);
    if (!name) {
        fail(error, reason);
        return std::nullopt;
    }
    if (!name->isDocument()) {
        fail(error, QStringLiteral("Not a document name: %1").arg(json.toString()));
        return std::nullopt;
    }
    return name->fullName();
}

// Decodes first, then checks values, names and size in that order, since the later checks need a
// decoded map.
std::optional<Map> WriteParser::fields(const QJsonValue &json, Status *error) const
{
    QString reason;
    auto fields = decodeFields(json, &reason);
    if (!fields) {
        fail(error, reason);
        return std::nullopt;
    }
    if (const QString problem = valueProblem(*fields, m_projectId); !problem.isEmpty()) {
        fail(error, problem);
        return std::nullopt;
    }
    if (!checkNames(*fields, error))
        return std::nullopt;
    // Wraps the map in a Value to measure it. Only the fields are counted, not the document name,
    // and a size exactly at the limit passes.
    if (Value::map(*fields).approximateSize() > kMaxDocumentBytes) {
        fail(error, QStringLiteral("The document is larger than the maximum of 1,048,576 bytes."));
        return std::nullopt;
    }
    return fields;
}

// One bad path rejects the whole list. An empty input is valid and gives an empty list, which
// differs from the empty optional of a failure.
std::optional<QList<FieldPath>> WriteParser::fieldPaths(const QStringList &paths, Status *error) const
{
    QList<FieldPath> out;
    for (const QString &p : paths) {
        QString reason;
        auto path = FieldPath::parse(p, &reason);
        if (!path) {
            fail(error, reason);
            return std::nullopt;
        }
        if (!checkDepth(*path, error))
            return std::nullopt;
        for (const QString &segment : path->segments()) {
            // A reserved name is refused at any position, so "a.__b__" fails just as "__b__" does;
            // the message quotes the whole path.
            if (isReserved(segment)) {
                fail(error, QStringLiteral("Field path \"%1\" is reserved.").arg(p));
                return std::nullopt;
            }
        }
        out << *path;
    }
    return out;
}

// Missing, null and an empty object all give the default Precondition, so only an empty optional
// signals an error.
std::optional<Precondition> WriteParser::precondition(const QJsonValue &json, Status *error) const
{
    Precondition p;
    if (json.isUndefined() || json.isNull())
        return p;
    const QJsonObject obj = json.toObject();
    const QJsonValue exists = protoField(obj, "exists");
    const QJsonValue updateTime = protoField(obj, "updateTime");
    // The isObject test is needed because toObject turns a string or number into an empty object,
    // which would otherwise pass as no precondition.
    if (!json.isObject() || (!exists.isUndefined() && !updateTime.isUndefined())) {
        fail(error, QStringLiteral("A precondition holds exactly one of exists and updateTime."));
        return std::nullopt;
    }
    if (exists.isBool()) {
        p.kind = Precondition::Kind::Exists;
        p.exists = exists.toBool();
    } else if (updateTime.isString()) {
        auto micros = preconditionMicros(updateTime.toString(), error);
        if (!micros)
            return std::nullopt;
        p.kind = Precondition::Kind::UpdateTime;
        p.updateMicros = *micros;
    } else if (!exists.isUndefined() || !updateTime.isUndefined()) {
        fail(error, QStringLiteral("Invalid precondition."));
        return std::nullopt;
    }
    return p;
}

std::optional<WriteOp> WriteParser::write(const QJsonObject &json, Status *error) const
{
    WriteOp op;
    int kinds = 0;
    // Counts which kinds are present, whatever their values. Zero or two are refused here, so the
    // branches below can test one kind after another without conflicts.
    for (const char *key : { "update", "delete", "transform", "verify" })
        kinds += protoField(json, key).isUndefined() ? 0 : 1;
    if (kinds != 1) {
        fail(error, QStringLiteral("A write holds exactly one of update, delete, transform, verify."));
        return std::nullopt;
    }
    auto pre = precondition(protoField(json, "currentDocument"), error);
    if (!pre)
        return std::nullopt;
    op.precondition = *pre;

    // Appends to op.transforms and serves both updateTransforms of an update and fieldTransforms
    // of a transform. A missing list is fine and adds nothing.
    auto parseTransforms = [&](const QJsonValue &list) -> bool {
        if (!list.isUndefined() && !list.isArray())
            return fail(error, QStringLiteral("Field transforms must be a list."));
        for (const QJsonValue &t : list.toArray()) {
            QString reason;
            auto transform = FieldTransform::fromJson(t.toObject(), &reason);
            if (!transform)
                return fail(error, reason);
            if (!checkDepth(transform->path, error))
                return false;
            if (const QString problem = valueProblem(transform->operand, m_projectId); !problem.isEmpty())
                return fail(error, problem);
            op.transforms << *transform;
        }
        return true;
    };

    if (const QJsonValue update = protoField(json, "update"); !update.isUndefined()) {
        op.kind = WriteOp::Kind::Update;
        const QJsonObject doc = update.toObject();
        auto name = documentName(protoField(doc, "name"), error);
        if (!name)
            return std::nullopt;
        op.name = *name;
        auto f = fields(protoField(doc, "fields"), error);
        if (!f)
            return std::nullopt;
        op.fields = *f;
        const QJsonValue mask = protoField(json, "updateMask");
        // op.mask is assigned only if updateMask is present. Paths that are not strings become
        // empty strings and are left for fieldPaths to judge.
        if (!mask.isUndefined()) {
            QStringList paths;
            for (const QJsonValue &p : protoField(mask.toObject(), "fieldPaths").toArray())
                paths << p.toString();
            auto parsed = fieldPaths(paths, error);
            if (!parsed)
                return std::nullopt;
            op.mask = *parsed;
        }
        if (!parseTransforms(protoField(json, "updateTransforms")))
            return std::nullopt;
        return op;
    }
    if (const QJsonValue del = protoField(json, "delete"); !del.isUndefined()) {
        op.kind = WriteOp::Kind::Delete;
        auto name = documentName(del, error);
        if (!name)
            return std::nullopt;
        op.name = *name;
        return op;
    }
    if (const QJsonValue verify = protoField(json, "verify"); !verify.isUndefined()) {
        op.kind = WriteOp::Kind::Verify;
        auto name = documentName(verify, error);
        if (!name)
            return std::nullopt;
        op.name = *name;
        return op;
    }
    // No test is needed: exactly one kind is present and the other three have returned. If
    // transform is not an object, the empty one has no document name and documentName refuses it.
    const QJsonObject transform = protoField(json, "transform").toObject();
    op.kind = WriteOp::Kind::Transform;
    auto name = documentName(protoField(transform, "document"), error);
    if (!name)
        return std::nullopt;
    op.name = *name;
    if (!parseTransforms(protoField(transform, "fieldTransforms")))
        return std::nullopt;
    return op;
}

} // namespace quillmere::server
