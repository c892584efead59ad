/*
 * Answers whether a nickname is in use with one small query on the users collection, passing over
 * the caller's own record among the results.
 */
#include "server/functions/nickname_check.h"

#include "server/store/document_store.h"

namespace quillmere::server {

std::optional<bool> isNicknameTaken(DocumentStore &store, const QString &nickname, cloud::Status &status,
                                    const QString &excludeUid)
{
    cloud::Query query;
    query.parent = cloud::documentsRoot(store.projectId());
    query.collectionId = QStringLiteral("users");
    // Only the nickname asked about is trimmed; stored ones are compared as they stand.
    query.where = cloud::Filter::where(cloud::FieldPath({ QStringLiteral("nickname") }),
                                       cloud::FilterOp::Equal, cloud::Value::string(nickname.trimmed()));
    // Two are enough: with excludeUid one of them may be the caller's own record.
    query.limit = 2;
    const QList<cloud::Document> docs = store.runQuery(query, status);
    if (!status.ok())
        return std::nullopt;
    for (const cloud::Document &doc : docs) {
        // When a user asks about the name they already hold, that single match is skipped and the
        // answer is false.
        if (excludeUid.isEmpty() || doc.id() != excludeUid)
            return true;
    }
    return false;
}

} // namespace quillmere::server
