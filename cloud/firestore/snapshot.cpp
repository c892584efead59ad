/*
 * Gives read access to documents and query results captured at one moment. A query snapshot holds
 * either view rows or ready-made document snapshots, and derives one from the other when asked.
 * The document list is built on the first docs() call and kept, while last() avoids building it.
 */
#include "cloud/firestore/snapshot.h"

#include "cloud/firestore/firestore.h"
#include "cloud/firestore/mutation.h"

namespace quillmere::cloud {

DocumentSnapshot::DocumentSnapshot(Firestore *db, QString name, std::optional<Document> doc,
                                   SnapshotMetadata metadata)
    : m_db(db)
    , m_name(std::move(name))
    , m_doc(std::move(doc))
    , m_metadata(metadata)
{
}

QString DocumentSnapshot::path() const
{
    // Without a database there is no root to strip, so the full name is returned. Otherwise root +
    // "/users/a" gives "users/a".
    if (!m_db)
        return m_name;
    const QString root = m_db->documentsRoot() + u'/';
    return m_name.startsWith(root) ? m_name.mid(root.size()) : m_name;
}

DocumentReference DocumentSnapshot::reference() const
{
    return DocumentReference(m_db, path());
}

Map DocumentSnapshot::data() const
{
    return m_doc ? presentFields(m_doc->fields) : Map {};
}

std::optional<Value> DocumentSnapshot::get(const FieldPath &field) const
{
    if (!m_doc)
        return std::nullopt;
    // The document id is not a stored field, so it is answered from the name before the field
    // lookup.
    if (field.isDocumentId())
        return Value::string(id());
    auto v = fieldValue(m_doc->fields, field);
    if (!v)
        return std::nullopt;
    return presentValue(*v);
}

const QList<DocumentSnapshot> &QuerySnapshot::docs() const
{
    // Later calls return a reference to this same list, which lives inside the snapshot.
    if (!m_docs) {
        QList<DocumentSnapshot> out;
        out.reserve(m_rows.size());
        for (const ViewRowPtr &row : m_rows)
            out << DocumentSnapshot(m_db, row->doc.name, row->doc, { row->pending, m_metadata.fromCache });
        m_docs = std::move(out);
    }
    return *m_docs;
}

std::optional<DocumentSnapshot> QuerySnapshot::last() const
{
    if (m_docs)
        return m_docs->isEmpty() ? std::nullopt : std::optional<DocumentSnapshot>(m_docs->last());
    if (m_rows.isEmpty())
        return std::nullopt;
    // Builds a snapshot for this one row and leaves m_docs unset.
    const ViewRowPtr &row = m_rows.last();
    return DocumentSnapshot(m_db, row->doc.name, row->doc, { row->pending, m_metadata.fromCache });
}

QList<ViewRowPtr> QuerySnapshot::rows() const
{
    // Rows are rebuilt only for a snapshot that has documents but no rows. Entries without a
    // document are skipped, so the result can be shorter than docs().
    if (!m_docs || !m_rows.isEmpty())
        return m_rows;
    QList<ViewRowPtr> out;
    out.reserve(m_docs->size());
    for (const DocumentSnapshot &doc : *m_docs) {
        if (!doc.rawDocument())
            continue;
        auto *row = new ViewRow;
        row->doc = *doc.rawDocument();
        row->pending = doc.metadata().hasPendingWrites;
        out << ViewRowPtr(row);
    }
    return out;
}

std::optional<Value> DocumentSnapshot::get(const QString &dottedField) const
{
    // "a.b" reads field b inside a. A field whose own name contains a dot needs the FieldPath
    // overload.
    return get(FieldPath(dottedField.split(u'.')));
}

} // namespace quillmere::cloud
