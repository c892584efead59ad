/*
 * Decides whether values may be stored, returning the text of the first problem found or an empty
 * string. valueProblem measures nesting first and only then lets problemIn and problemInFields
 * call each other down through arrays and maps; that order bounds their recursion. Depth counting
 * has its own bound, since depthOf stops when its budget runs out.
 */
#include "cloud/core/limits.h"

#include "cloud/core/path.h"

#include <cmath>

namespace quillmere::cloud {

namespace {

int depthOf(const Value &value, int budget)
{
    // With limit 2 and five nested arrays, budgets 2, 1 and 0 each count a level and -1 adds none.
    // The result is 3, enough to show that the limit is passed but not by how much.
    if (budget < 0)
        return 0;
    int deepest = 0;
    if (value.isArray()) {
        for (const Value &v : value.arrayValue())
            deepest = std::max(deepest, depthOf(v, budget - 1));
        return 1 + deepest;
    }
    if (value.isMap()) {
        for (const Value &v : value.mapValue())
            deepest = std::max(deepest, depthOf(v, budget - 1));
        return 1 + deepest;
    }
    return 0;
}

QString problemIn(const Value &value, const QString &projectId);

QString problemInFields(const Map &fields, const QString &projectId)
{
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        if (hasLoneSurrogate(it.key()))
            return QStringLiteral("A field name holds an unpaired surrogate.");
        if (QString p = problemIn(it.value(), projectId); !p.isEmpty())
            return p;
    }
    return {};
}

QString problemIn(const Value &value, const QString &projectId)
{
    switch (value.kind()) {
    case Value::Kind::String:
        if (hasLoneSurrogate(value.stringValue()))
            return QStringLiteral("A string value holds an unpaired surrogate.");
        return {};
    case Value::Kind::Reference: {
        const QString name = value.stringValue();
        QString reason;
        const auto parsed = ResourceName::parse(name, projectId, &reason);
        // parse also accepts the documents root and collection names, so isDocument has to be
        // asked as well.
        if (!parsed || !parsed->isDocument() || hasLoneSurrogate(name))
            return QStringLiteral("A reference value must name a document of this database.");
        return {};
    }
    case Value::Kind::GeoPoint: {
        const GeoPoint g = value.geoPointValue();
        // Written as negated <= so that NaN, for which both comparisons are false, is refused too.
        if (!(std::abs(g.latitude) <= 90) || !(std::abs(g.longitude) <= 180))
            return QStringLiteral(
                "A geo point needs a latitude in [-90, 90] and a longitude in [-180, 180].");
        return {};
    }
    case Value::Kind::Array:
        for (const Value &v : value.arrayValue()) {
            if (QString p = problemIn(v, projectId); !p.isEmpty())
                return p;
        }
        return {};
    case Value::Kind::Map:
        return problemInFields(value.mapValue(), projectId);
    default:
        return {};
    }
}

} // namespace

int nestingDepth(const Value &value, int limit)
{
    return depthOf(value, limit);
}

int nestingDepth(const Map &fields, int limit)
{
    int deepest = 0;
    // The document's own field map is not a level: a field holding 5 gives 0 and one holding [5]
    // gives 1.
    for (const Value &v : fields)
        deepest = std::max(deepest, depthOf(v, limit));
    return deepest;
}

bool hasLoneSurrogate(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // A high unit followed by a low one is a pair, and both are skipped. A high unit at the
        // end or a low one met first is alone.
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            return true;
    }
    return false;
}

QString valueProblem(const Map &fields, const QString &projectId)
{
    // Depth first: the walk below then stays within the limit.
    if (nestingDepth(fields) > kMaxNestingDepth)
        return QStringLiteral("Maps and arrays may nest at most %1 levels deep.").arg(kMaxNestingDepth);
    return problemInFields(fields, projectId);
}

QString valueProblem(const Value &value, const QString &projectId)
{
    if (nestingDepth(value) > kMaxNestingDepth)
        return QStringLiteral("Maps and arrays may nest at most %1 levels deep.").arg(kMaxNestingDepth);
    return problemIn(value, projectId);
}

} // namespace quillmere::cloud
