#pragma once

#include "server/store/sqlite.h"

#include <QDir>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace quillmere::server {

// The fields of an object that uploads and metadata updates may set.
struct WritableMetadata {
    QString contentType;
    QString cacheControl;
    QString contentDisposition;
    QString contentEncoding;
    QString contentLanguage;
    QJsonObject custom; // string values

    static WritableMetadata fromJson(const QJsonObject &json);
    // Every value here may end up in a response header: none may hold a line break (or any control
    // character), which would let an upload write headers of its own into downloads.
    bool safeForHeaders() const;
    // Custom metadata within the hosted limit: keys and values together at most 8 KiB of UTF-8.
    bool customWithinLimit() const;
};

struct StoredObject {
    QString bucket;
    QString name;
    QString blobId; // the file's name in the blob folder, chosen by the store
    WritableMetadata meta;
    qint64 size = 0;
    QString md5; // base64
    qint64 generation = 0;
    qint64 metageneration = 1;
    qint64 createdMicros = 0;
    qint64 updatedMicros = 0;
    QStringList downloadTokens;
    QString owner; // uid of the uploader, whose quota the object counts against

    // The object resource of the REST answers.
    QJsonObject toJson() const;
};

struct ObjectListing {
    QStringList prefixes;
    QList<StoredObject> items;
    QString nextPageToken;
};

// Objects as files under names of the store's own choosing (an object name never becomes a path),
// metadata and download tokens in SQLite.
class ObjectStore {
public:
    bool open(const QDir &dataDir, QString *error = nullptr);

    std::optional<StoredObject> get(const QString &bucket, const QString &name);
    // Writes the bytes, then the row; a replaced object's old file goes after the row is in.
    std::optional<StoredObject> put(const QString &bucket, const QString &name, const QByteArray &data,
                                    const WritableMetadata &meta, const QString &owner,
                                    QString *error = nullptr);
    bool updateMetadata(StoredObject &object, const QJsonObject &changes);
    bool remove(const QString &bucket, const QString &name);
    // The bytes of every object the owner uploaded and that is still stored.
    qint64 bytesOwnedBy(const QString &owner);
    std::optional<QByteArray> read(const StoredObject &object);
    ObjectListing list(const QString &bucket, const QString &prefix, const QString &delimiter, int maxResults,
                       const QString &pageToken);

    // True when the name may be stored: 1..1024 bytes of UTF-8, no control characters.
    static bool validName(const QString &name);
    QString blobPath(const QString &blobId) const;

private:
    bool writeRow(const StoredObject &object);

    Database m_db;
    QDir m_blobs;
};

} // namespace quillmere::server
