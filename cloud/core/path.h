#pragma once

#include "cloud/core/value.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace quillmere::cloud {

// A path to a field inside a document: segments as map keys, written dotted with back-quoted segments
// where a segment is not a plain identifier (foo.`x&y`). The single segment __name__ is the document key.
class FieldPath {
public:
    FieldPath() = default;
    explicit FieldPath(QStringList segments)
        : m_segments(std::move(segments))
    {
    }
    static std::optional<FieldPath> parse(const QString &text, QString *error = nullptr);
    static FieldPath documentId() { return FieldPath({ QStringLiteral("__name__") }); }

    const QStringList &segments() const { return m_segments; }
    bool isEmpty() const { return m_segments.isEmpty(); }
    bool isDocumentId() const { return m_segments.size() == 1 && m_segments[0] == QLatin1String("__name__"); }
    bool isPrefixOf(const FieldPath &other) const;
    FieldPath child(const QString &segment) const;
    QString canonical() const;

    friend bool operator==(const FieldPath &a, const FieldPath &b) { return a.m_segments == b.m_segments; }
    friend bool operator<(const FieldPath &a, const FieldPath &b);

private:
    QStringList m_segments;
};

// Field access inside a field map; a path through a non-map value finds nothing.
std::optional<Value> fieldValue(const Map &fields, const FieldPath &path);
// Sets a field, creating maps on the way (a non-map on the way is replaced by a map).
void setFieldValue(Map &fields, const FieldPath &path, const Value &value);
void removeFieldValue(Map &fields, const FieldPath &path);
// Only the given paths of the fields (a field mask).
Map projectFields(const Map &fields, const QList<FieldPath> &paths);
// Every field path that reaches a leaf (a value that is not a non-empty map).
QList<FieldPath> leafPaths(const Map &fields);

// Collection and document ids: not empty, at most 1,500 bytes, no "/", not "." or "..", not __.*__.
bool isValidId(const QString &id, QString *error = nullptr);

// "projects/{p}/databases/(default)/documents"
QString documentsRoot(const QString &projectId);

// A resource name below the documents root of one project: an even number of segments names a
// document, an odd number a collection, none the root itself.
class ResourceName {
public:
    ResourceName() = default;
    ResourceName(QString projectId, QStringList segments)
        : m_project(std::move(projectId))
        , m_segments(std::move(segments))
    {
    }
    // Accepts the full name of something inside the given project; ids are validated.
    static std::optional<ResourceName> parse(const QString &fullName, const QString &projectId,
                                             QString *error = nullptr);

    const QString &projectId() const { return m_project; }
    const QStringList &segments() const { return m_segments; }
    bool isRoot() const { return m_segments.isEmpty(); }
    bool isDocument() const { return !m_segments.isEmpty() && m_segments.size() % 2 == 0; }
    bool isCollection() const { return m_segments.size() % 2 == 1; }
    QString id() const { return m_segments.isEmpty() ? QString() : m_segments.last(); }
    QString relativePath() const { return m_segments.join(u'/'); }
    QString fullName() const;
    ResourceName parent() const;
    ResourceName child(const QString &id) const;

    friend bool operator==(const ResourceName &, const ResourceName &) = default;

private:
    QString m_project;
    QStringList m_segments;
};

} // namespace quillmere::cloud
