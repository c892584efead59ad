#include "cloud/firestore/snapshot.h"

#include "cloud/firestore/firestore.h"
#include "cloud/firestore/mutation.h"

namespace quillmere::cloud {

DocumentSnapshot::DocumentSnapshot(Firestore *db, QString name, std::optional<Document> doc,
                                   SnapshotMetadata metadata)
    : db_(db)
    , name_(std::move(name))
    , doc_(std::move(doc))
    , metadata_(metadata)
{
}

QString DocumentSnapshot::path() const
{
    if (!db_)
        return name_;
    const QString root = db_->documentsRoot() + u'/';
    return name_.startsWith(root) ? name_.mid(root.size()) : name_;
}

DocumentReference DocumentSnapshot::reference() const
{
    return DocumentReference(db_, path());
}

Map DocumentSnapshot::data() const
{
    return doc_ ? presentFields(doc_->fields) : Map {};
}

std::optional<Value> DocumentSnapshot::get(const FieldPath &field) const
{
    if (!doc_)
        return std::nullopt;
    if (field.isDocumentId())
        return Value::string(id());
    auto v = fieldValue(doc_->fields, field);
    if (!v)
        return std::nullopt;
    return presentValue(*v);
}

std::optional<Value> DocumentSnapshot::get(const QString &dottedField) const
{
    return get(FieldPath(dottedField.split(u'.')));
}

} // namespace quillmere::cloud
