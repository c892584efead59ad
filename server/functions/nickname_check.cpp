#include "server/functions/nickname_check.h"

#include "server/store/document_store.h"

namespace quillmere::server {

bool isNicknameTaken(DocumentStore &store, const QString &nickname, const QString &excludeUid)
{
    cloud::Query query;
    query.parent = cloud::documentsRoot(store.projectId());
    query.collectionId = QStringLiteral("users");
    query.where = cloud::Filter::where(cloud::FieldPath({ QStringLiteral("nickname") }),
                                       cloud::FilterOp::Equal, cloud::Value::string(nickname.trimmed()));
    // Two are enough: with excludeUid one of them may be the caller's own record.
    query.limit = 2;
    for (const cloud::Document &doc : store.runQuery(query)) {
        if (excludeUid.isEmpty() || doc.id() != excludeUid)
            return true;
    }
    return false;
}

} // namespace quillmere::server
