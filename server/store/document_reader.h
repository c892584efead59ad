#pragma once

#include "cloud/core/document.h"
#include "cloud/core/query.h"
#include "cloud/core/status.h"
#include "server/store/sqlite.h"

#include <optional>

namespace quillmere::server {

// Schema shared by the reader and the writer.
//   documents:   one row per document; name and parent are paths below the documents root
//   field_index: one row per (document, field path) with the order-preserving key of the value
//                (kind 0), plus one per distinct array element (kind 1); a key holds only the first
//                1,500 bytes of each text or bytes value, as far as queries look
//   meta:        the last commit time and sequence, and the schema version (upgradeSchema)
bool createSchema(Database &db, QString *error);

// Reads and query plans over one connection. Ordered queries walk the field index in key order from
// the first cursor or range bound and stop at the limit, so a page costs O(log n + page).
class DocumentReader {
public:
    DocumentReader(Database &db, const QString &projectId);

    QString relative(const QString &fullName) const { return fullName.mid(m_rootPrefix.size()); }
    QString full(const QString &relativeName) const { return m_rootPrefix + relativeName; }

    std::optional<cloud::Document> get(const QString &fullName);
    // 0 when the document does not exist.
    qint64 updateMicros(const QString &fullName);
    QList<cloud::Document> run(const cloud::Query &query);
    QStringList collectionIds(const QString &parentFullName);
    qint64 lastCommitMicros();
    qint64 lastSequence();

    // A stored row that does not decode is never taken for an empty document: the reads above go on but
    // remember it here, and the caller fails its request with this INTERNAL status.
    cloud::Status takeFailure();

private:
    qint64 metaValue(const QString &key);
    cloud::Document rowToDocument(Statement &stmt);
    QList<cloud::Document> byNames(const QStringList &fullNames);
    std::optional<QList<cloud::Document>> smallEqualitySet(const cloud::Query &query,
                                                           const QString &parentRel);
    QList<cloud::Document> orderedScan(const cloud::Query &query, const QString &parentRel);
    QList<cloud::Document> collectionGroup(const cloud::Query &query);

    Database &m_db;
    QString m_rootPrefix; // documents root + "/"
    Statement m_getDoc;
    Statement m_getVersion;
    Statement m_meta;
    QString m_unreadable; // the first document since the last takeFailure() that could not be decoded
};

QByteArray encodeFieldsJson(const cloud::Map &fields);

} // namespace quillmere::server
