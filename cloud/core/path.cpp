/*
 * Parses, writes and compares field paths and resource names, and reads or edits nested maps along
 * a field path. Parsing splits the text into segments once, so later steps compare and copy whole
 * segments without looking at quotes or separators again. The map functions share no state:
 * fieldValue looks up, setFieldValue and removeFieldValue rebuild the maps on the way, and
 * projectFields combines the lookup with the setting.
 */
#include "cloud/core/path.h"
#include "cloud/core/error_out.h"

#include "cloud/core/limits.h"

namespace quillmere::cloud {

namespace {

// Only ASCII letters, underscores and, after the first character, digits are simple: a1 passes, 1a
// and the empty segment do not. canonical quotes whatever fails here, though parse also takes 1a
// unquoted.
bool isSimpleSegment(const QString &s)
{
    if (s.isEmpty())
        return false;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s[i];
        const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
        const bool digit = c >= u'0' && c <= u'9';
        if (!letter && !(digit && i > 0))
            return false;
    }
    return true;
}

} // namespace

std::optional<FieldPath> FieldPath::parse(const QString &text, QString *error)
{
    // UTF-16 units never outnumber UTF-8 bytes, so the cheap test comes first.
    if (text.size() > kMaxFieldPathBytes || text.toUtf8().size() > kMaxFieldPathBytes) {
        setError(error, QStringLiteral("A field path is longer than %1 bytes.").arg(kMaxFieldPathBytes));
        return std::nullopt;
    }
    QStringList segments;
    QString current;
    // wasQuoted stays set from a closing back-quote to the next dot. It lets a quoted empty
    // segment through while an unquoted one fails, and it refuses text after the closing quote.
    bool quoted = false, wasQuoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == u'\\') {
                if (i + 1 >= text.size()) {
                    setError(error, QStringLiteral("Invalid field path: dangling escape in %1").arg(text));
                    return std::nullopt;
                }
                // The escaped unit is taken as it is, so a back-quote here does not end the
                // segment. Outside quotes a backslash is an ordinary character.
                current += text[++i];
            } else if (c == u'`') {
                quoted = false;
                wasQuoted = true;
            } else {
                current += c;
            }
            continue;
        }
        if (c == u'`') {
            if (!current.isEmpty() || wasQuoted) {
                setError(error, QStringLiteral("Invalid field path: stray back-quote in %1").arg(text));
                return std::nullopt;
            }
            quoted = true;
        } else if (c == u'.') {
            if (current.isEmpty() && !wasQuoted) {
                setError(error, QStringLiteral("Invalid field path: empty segment in %1").arg(text));
                return std::nullopt;
            }
            segments << current;
            current.clear();
            wasQuoted = false;
        } else {
            if (wasQuoted) {
                setError(error, QStringLiteral("Invalid field path: text after back-quote in %1").arg(text));
                return std::nullopt;
            }
            current += c;
        }
    }
    // The last segment has no dot to end it, so it is tested here: empty text, a trailing dot and
    // an unclosed quote all fail.
    if (quoted || (current.isEmpty() && !wasQuoted)) {
        setError(error, QStringLiteral("Invalid field path: %1").arg(text));
        return std::nullopt;
    }
    segments << current;
    return FieldPath(segments);
}

// Segments are compared whole: a.b is a prefix of a.b and a.b.c but not of a.bc. An empty path is
// a prefix of every path.
bool FieldPath::isPrefixOf(const FieldPath &other) const
{
    if (m_segments.size() > other.m_segments.size())
        return false;
    for (qsizetype i = 0; i < m_segments.size(); ++i) {
        if (m_segments[i] != other.m_segments[i])
            return false;
    }
    return true;
}

FieldPath FieldPath::child(const QString &segment) const
{
    QStringList s = m_segments;
    s << segment;
    return FieldPath(s);
}

QString FieldPath::canonical() const
{
    QStringList out;
    for (const QString &s : m_segments) {
        if (isSimpleSegment(s)) {
            out << s;
        } else {
            QString escaped = s;
            // Backslashes are doubled first. In the other order, those added before back-quotes
            // would be doubled as well, and parse would not read the same segment back.
            escaped.replace(u'\\', QStringLiteral("\\\\")).replace(u'`', QStringLiteral("\\`"));
            out << u'`' + escaped + u'`';
        }
    }
    return out.join(u'.');
}

bool operator<(const FieldPath &a, const FieldPath &b)
{
    for (qsizetype i = 0; i < std::min(a.m_segments.size(), b.m_segments.size()); ++i) {
        if (int c = compareUtf8(a.m_segments[i], b.m_segments[i]))
            return c < 0;
    }
    // When all shared segments are equal the shorter path is less, so a sorts before a.b.
    return a.m_segments.size() < b.m_segments.size();
}

std::optional<Value> fieldValue(const Map &fields, const FieldPath &path)
{
    if (path.isEmpty())
        return std::nullopt;
    const Map *current = &fields;
    const QStringList &segs = path.segments();
    for (qsizetype i = 0; i < segs.size(); ++i) {
        auto it = current->constFind(segs[i]);
        if (it == current->cend())
            return std::nullopt;
        if (i + 1 == segs.size())
            return *it;
        if (!it->isMap())
            return std::nullopt;
        // The pointer moves to the nested map inside fields, so no map is copied on the way down.
        current = &it->mapValue();
    }
    return std::nullopt;
}

namespace {

void collectLeaves(const Map &fields, const FieldPath &prefix, QList<FieldPath> &out)
{
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        const FieldPath path = prefix.child(it.key());
        // An empty map counts as a leaf, or it would vanish from the result: {a: {b: 1, c: {}}}
        // gives a.b and a.c.
        if (it->isMap() && !it->mapValue().isEmpty())
            collectLeaves(it->mapValue(), path, out);
        else
            out << path;
    }
}

} // namespace

// Both walk the path in a loop: a path is as long as its request allows, never as deep as the stack.
void setFieldValue(Map &fields, const FieldPath &path, const Value &value)
{
    const QStringList &segs = path.segments();
    if (segs.isEmpty())
        return;
    // The maps along the path (a missing or non-map step starts an empty map), then rebuilt upwards.
    QList<Map> maps { fields };
    for (qsizetype i = 0; i + 1 < segs.size(); ++i)
        maps << maps.last().value(segs[i]).mapValue();
    // maps[i] is the map that holds segs[i]. Setting a.b to 1 in {a: {x: 2}} starts with {a: {x:
    // 2}} and {x: 2}; the inner one gains b and is put back under a, so x stays.
    Value current = value;
    for (qsizetype i = segs.size() - 1; i > 0; --i) {
        maps[i].insert(segs[i], current);
        current = Value::map(std::move(maps[i]));
    }
    maps[0].insert(segs[0], current);
    fields = std::move(maps[0]);
}

void removeFieldValue(Map &fields, const FieldPath &path)
{
    const QStringList &segs = path.segments();
    if (segs.isEmpty())
        return;
    QList<Map> maps { fields };
    for (qsizetype i = 0; i + 1 < segs.size(); ++i) {
        const auto it = maps.last().constFind(segs[i]);
        if (it == maps.last().cend() || !it->isMap())
            return;
        maps << it->mapValue();
    }
    // Returning before the rebuild leaves fields as it was when there is nothing to remove.
    if (!maps.last().contains(segs.last()))
        return;
    maps.last().remove(segs.last());
    // Emptied parents stay: removing a.b from {a: {b: 1}} leaves {a: {}}.
    for (qsizetype i = segs.size() - 1; i > 0; --i)
        maps[i - 1].insert(segs[i - 1], Value::map(std::move(maps[i])));
    fields = std::move(maps[0]);
}

Map projectFields(const Map &fields, const QList<FieldPath> &paths)
{
    Map out;
    for (const FieldPath &p : paths) {
        // An absent path is left out without an error. Paths a and a.b give the same result in
        // either order, since both copy from the same fields.
        if (auto v = fieldValue(fields, p))
            setFieldValue(out, p, *v);
    }
    return out;
}

QList<FieldPath> leafPaths(const Map &fields)
{
    QList<FieldPath> out;
    collectLeaves(fields, FieldPath(), out);
    return out;
}

bool isValidId(const QString &id, QString *error)
{
    if (id.isEmpty()) {
        setError(error, QStringLiteral("An id must not be empty."));
        return false;
    }
    if (id.contains(u'/')) {
        setError(error, QStringLiteral("An id must not contain '/': %1").arg(id));
        return false;
    }
    if (id == QLatin1String(".") || id == QLatin1String("..")) {
        setError(error, QStringLiteral("An id must not be '.' or '..'."));
        return false;
    }
    if (id.size() > 4 && id.startsWith(QLatin1String("__")) && id.endsWith(QLatin1String("__"))) {
        setError(error, QStringLiteral("Ids matching __.*__ are reserved: %1").arg(id));
        return false;
    }
    if (hasLoneSurrogate(id)) {
        setError(error, QStringLiteral("An id must not hold an unpaired surrogate."));
        return false;
    }
    // Counted in UTF-8 bytes, so 501 three-byte characters are already too many.
    if (id.toUtf8().size() > 1500) {
        setError(error, QStringLiteral("An id must be at most 1500 bytes."));
        return false;
    }
    return true;
}

QString documentsRoot(const QString &projectId)
{
    return QStringLiteral("projects/") + projectId + QStringLiteral("/databases/(default)/documents");
}

std::optional<ResourceName> ResourceName::parse(const QString &fullName, const QString &projectId,
                                                QString *error)
{
    const QString root = documentsRoot(projectId);
    QString rest;
    if (fullName == root) {
        return ResourceName(projectId, {});
    }
    // The slash is part of the test, so a name that merely continues the last word of the root,
    // such as documentsX, is refused.
    if (!fullName.startsWith(root + u'/')) {
        setError(error,
                 QStringLiteral("Resource name is not inside project %1: %2").arg(projectId, fullName));
        return std::nullopt;
    }
    rest = fullName.mid(root.size() + 1);
    const QStringList segments = rest.split(u'/');
    for (const QString &s : segments) {
        // A doubled or trailing slash gives an empty segment, which isValidId refuses.
        if (!isValidId(s, error))
            return std::nullopt;
    }
    if (fullName.toUtf8().size() > 6 * 1024) {
        setError(error, QStringLiteral("Resource name is longer than 6 KiB."));
        return std::nullopt;
    }
    return ResourceName(projectId, segments);
}

QString ResourceName::fullName() const
{
    const QString root = documentsRoot(m_project);
    return m_segments.isEmpty() ? root : root + u'/' + m_segments.join(u'/');
}

ResourceName ResourceName::parent() const
{
    // The parent of the root is the root itself, so a loop going upwards has to stop once no
    // segments are left.
    QStringList s = m_segments;
    if (!s.isEmpty())
        s.removeLast();
    return ResourceName(m_project, s);
}

ResourceName ResourceName::child(const QString &id) const
{
    QStringList s = m_segments;
    s << id;
    return ResourceName(m_project, s);
}

} // namespace quillmere::cloud
