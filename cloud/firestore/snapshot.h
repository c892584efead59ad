#pragma once

#include "cloud/core/document.h"
#include "cloud/core/path.h"

#include <QList>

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

    bool exists() const { return doc_.has_value(); }
    QString id() const { return name_.section(u'/', -1); }
    QString name() const { return name_; } // full resource name
    QString path() const; // relative: "rooms/abc"
    DocumentReference reference() const;
    const SnapshotMetadata &metadata() const { return metadata_; }

    Map data() const; // empty when the document does not exist
    std::optional<Value> get(const FieldPath &field) const;
    std::optional<Value> get(const QString &dottedField) const;
    Timestamp createTime() const { return doc_ ? doc_->createTime : Timestamp {}; }
    Timestamp updateTime() const { return doc_ ? doc_->updateTime : Timestamp {}; }
    // The document with fields as stored locally (pending server times still marked).
    const std::optional<Document> &rawDocument() const { return doc_; }

private:
    Firestore *db_ = nullptr;
    QString name_;
    std::optional<Document> doc_;
    SnapshotMetadata metadata_;
};

struct DocumentChange {
    enum class Type { Added, Modified, Removed };
    Type type = Type::Added;
    DocumentSnapshot document;
    int oldIndex = -1;
    int newIndex = -1;
};

class QuerySnapshot {
public:
    QuerySnapshot() = default;
    QuerySnapshot(QList<DocumentSnapshot> docs, QList<DocumentChange> changes, SnapshotMetadata metadata)
        : docs_(std::move(docs))
        , changes_(std::move(changes))
        , metadata_(metadata)
    {
    }
    const QList<DocumentSnapshot> &docs() const { return docs_; }
    // The changes since the last snapshot this listener got; on the first one every document is added.
    const QList<DocumentChange> &docChanges() const { return changes_; }
    const SnapshotMetadata &metadata() const { return metadata_; }
    qsizetype size() const { return docs_.size(); }
    bool empty() const { return docs_.isEmpty(); }

private:
    QList<DocumentSnapshot> docs_;
    QList<DocumentChange> changes_;
    SnapshotMetadata metadata_;
};

} // namespace quillmere::cloud
