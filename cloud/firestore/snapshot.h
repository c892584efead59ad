#pragma once

#include "cloud/core/document.h"
#include "cloud/core/path.h"

#include <QExplicitlySharedDataPointer>
#include <QList>
#include <QSharedData>

#include <optional>

namespace quillmere::cloud {

class Firestore;
class DocumentReference;

struct SnapshotMetadata {
    bool hasPendingWrites = false;
    bool fromCache = false;
    friend bool operator==(const SnapshotMetadata &, const SnapshotMetadata &) = default;
};

// One document as a read or a listener reports it. Server times not yet filled in read as null.
class DocumentSnapshot {
public:
    DocumentSnapshot() = default;
    DocumentSnapshot(Firestore *db, QString name, std::optional<Document> doc, SnapshotMetadata metadata);

    bool exists() const { return m_doc.has_value(); }
    QString id() const { return m_name.mid(m_name.lastIndexOf(u'/') + 1); }
    QString name() const { return m_name; } // full resource name
    QString path() const; // relative: "rooms/abc"
    DocumentReference reference() const;
    const SnapshotMetadata &metadata() const { return m_metadata; }

    Map data() const; // empty when the document does not exist
    std::optional<Value> get(const FieldPath &field) const;
    std::optional<Value> get(const QString &dottedField) const;
    Timestamp createTime() const { return m_doc ? m_doc->createTime : Timestamp {}; }
    Timestamp updateTime() const { return m_doc ? m_doc->updateTime : Timestamp {}; }
    // The document with fields as stored locally (pending server times still marked).
    const std::optional<Document> &rawDocument() const { return m_doc; }

private:
    Firestore *m_db = nullptr;
    QString m_name;
    std::optional<Document> m_doc;
    SnapshotMetadata m_metadata;
};

struct DocumentChange {
    enum class Type { Added, Modified, Removed };
    Type type = Type::Added;
    DocumentSnapshot document;
    int oldIndex = -1;
    int newIndex = -1;
};

// One document of a listener's view as the client keeps it; shared between the view and its snapshots.
struct ViewRow : QSharedData {
    Document doc;
    bool pending = false;
};
using ViewRowPtr = QExplicitlySharedDataPointer<ViewRow>;

class QuerySnapshot {
public:
    QuerySnapshot() = default;
    QuerySnapshot(QList<DocumentSnapshot> docs, QList<DocumentChange> changes, SnapshotMetadata metadata)
        : m_docs(std::move(docs))
        , m_changes(std::move(changes))
        , m_metadata(metadata)
        , m_size(m_docs->size())
    {
    }
    // A view's rows as they are now: the document snapshots are made only when docs() is first called, so
    // a listener of a large view that reads only docChanges() pays only for the changes.
    QuerySnapshot(Firestore *db, QList<ViewRowPtr> rows, QList<DocumentChange> changes,
                  SnapshotMetadata metadata)
        : m_db(db)
        , m_rows(std::move(rows))
        , m_changes(std::move(changes))
        , m_metadata(metadata)
        , m_size(m_rows.size())
    {
    }
    const QList<DocumentSnapshot> &docs() const;
    // The last document in the view's order, built alone (none when empty).
    std::optional<DocumentSnapshot> last() const;
    // The changes since the last snapshot this listener got; on the first one every document is added.
    const QList<DocumentChange> &docChanges() const { return m_changes; }
    const SnapshotMetadata &metadata() const { return m_metadata; }
    qsizetype size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    // The documents as the view's rows (shared with the view when the snapshot came from one).
    QList<ViewRowPtr> rows() const;

private:
    Firestore *m_db = nullptr;
    QList<ViewRowPtr> m_rows;
    mutable std::optional<QList<DocumentSnapshot>> m_docs;
    QList<DocumentChange> m_changes;
    SnapshotMetadata m_metadata;
    qsizetype m_size = 0;
};

} // namespace quillmere::cloud
