#pragma once

#include "cloud/net/http_call.h"
#include "cloud/net/service_error.h"
#include "cloud/net/tokens.h"

#include <QJsonObject>
#include <QList>
#include <QMap>

#include <memory>
#include <optional>

namespace quillmere::cloud {

struct StorageOptions {
    QString storageBase; // ".../v0"
    QString bucket;
    TokenProvider tokens;
    QNetworkAccessManager *network = nullptr;
    int timeoutMs = 60000; // without any byte moving
};

// Codes: "object-not-found", "unauthenticated", "unauthorized", "quota-exceeded", "invalid-url",
// "no-download-url", "network-request-failed", "unknown".
class StorageError : public ServiceError {
public:
    using ServiceError::ServiceError;
};

struct StorageMetadata {
    QString bucket;
    QString fullPath;
    QString contentType;
    qint64 size = 0;
    QString md5Hash;
    QString timeCreated;
    QString updated;
    QStringList downloadTokens;
    QMap<QString, QString> customMetadata;

    static StorageMetadata fromJson(const QJsonObject &resource);
};

struct UploadMetadata {
    QString contentType;
    QMap<QString, QString> customMetadata;
    bool isEmpty() const { return contentType.isEmpty() && customMetadata.isEmpty(); }
};

struct ListResult;

// A path in the bucket; copies are cheap and keep the options they were made with.
class StorageReference {
public:
    QString fullPath() const { return m_path; }
    QString name() const { return m_path.section(u'/', -1); }
    QString bucket() const { return m_bucket; }
    StorageReference child(const QString &path) const;
    StorageReference parent() const;

    QCoro::Task<StorageMetadata> putData(QByteArray data, UploadMetadata metadata = {},
                                         ProgressCallback progress = {}) const;
    QCoro::Task<StorageMetadata> putFile(QString localPath, UploadMetadata metadata = {},
                                         ProgressCallback progress = {}) const;
    QCoro::Task<StorageMetadata> getMetadata() const;
    QCoro::Task<QString> getDownloadURL() const;
    QCoro::Task<QByteArray> getData() const;
    QCoro::Task<> remove() const;
    // Every item and sub-folder directly below this path (all pages).
    QCoro::Task<ListResult> listAll() const;

    // "<base>/b/<bucket>/o/<path>" with bucket and path each encoded as one segment.
    QString objectUrl() const;

private:
    friend class Storage;
    StorageReference(std::shared_ptr<const StorageOptions> options, QString bucket, QString path);

    std::shared_ptr<const StorageOptions> m_options;
    QString m_bucket;
    QString m_path;
};

struct ListResult {
    QList<StorageReference> items;
    QList<StorageReference> prefixes;
};

class Storage {
public:
    explicit Storage(StorageOptions options);

    StorageReference ref(const QString &path = {}) const;
    // From a download URL ("<any host>/.../b/<bucket>/o/<path>?alt=media&token=...") or "gs://bucket/path";
    // raises StorageError "invalid-url" for anything else.
    StorageReference refFromURL(const QString &url) const;

private:
    std::shared_ptr<const StorageOptions> m_options;
};

// "a//b/" → "a/b"
QString normalizeStoragePath(const QString &path);

} // namespace quillmere::cloud
