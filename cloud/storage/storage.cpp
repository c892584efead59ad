/*
 * Talks to a storage bucket over REST: uploads, downloads, metadata, deletion and listing. A
 * StorageReference is a bucket and a normalized path with shared options; its methods build a URL,
 * have authorized() add the token, send the request through httpCall() and turn an unexpected
 * status into a StorageError. Each coroutine method first copies the reference, because the object
 * it was called on may be gone after the first co_await. Storage creates the references, from a
 * path or by taking a URL apart.
 */
#include "cloud/storage/storage.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QUrlQuery>

#include <sodium.h>

namespace quillmere::cloud {

namespace {

// Encodes "/" as well, so a whole object path fits in one URL segment: "photos/a b.png" becomes
// "photos%2Fa%20b.png".
QString encodeSegment(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// Called for any status the caller does not accept, so even a success code it did not expect ends
// up as "unknown".
StorageError errorFrom(const HttpResult &result, const QString &path)
{
    switch (result.status) {
    case 0:
        return StorageError(QStringLiteral("network-request-failed"), result.transportError);
    case 401:
        return StorageError(QStringLiteral("unauthenticated"),
                            QStringLiteral("User is not authenticated, please authenticate and try again."));
    case 402:
    case 413:
        return StorageError(QStringLiteral("quota-exceeded"),
                            QStringLiteral("Quota for the bucket exceeded."));
    case 403:
        return StorageError(QStringLiteral("unauthorized"),
                            QStringLiteral("User does not have permission to access '%1'.").arg(path));
    case 404:
        return StorageError(QStringLiteral("object-not-found"),
                            QStringLiteral("Object '%1' does not exist.").arg(path));
    default:
        break;
    }
    // Missing levels read as empty objects, so a body that is not JSON gives an empty message and
    // the text falls back to, say, "HTTP 500".
    const QString message = result.json().value(u"error").toObject().value(u"message").toString();
    return StorageError(QStringLiteral("unknown"),
                        message.isEmpty() ? QStringLiteral("HTTP %1").arg(result.status) : message);
}

// options is a reference held across a co_await: the caller must keep its own copy of the
// StorageReference alive until this is done.
QCoro::Task<QNetworkRequest> authorized(const StorageOptions &options, QUrl url)
{
    QNetworkRequest request(url);
    // Not a co_await inside ?: — GCC 12 destroys that expression's temporaries twice, which freed the
    // provider's own copy of the token and sent a garbled header on later requests.
    QString token;
    if (options.tokens)
        token = co_await options.tokens();
    if (!token.isEmpty())
        request.setRawHeader(QByteArrayLiteral("Authorization"),
                             QByteArrayLiteral("Firebase ") + token.toLatin1());
    co_return request;
}

// Sets the idle timeout and no deadline, so a large transfer may take as long as it needs while
// bytes keep moving.
HttpOptions transfer(const StorageOptions &options, ProgressCallback progress = {})
{
    HttpOptions o;
    o.idleTimeoutMs = options.timeoutMs;
    o.uploadProgress = std::move(progress);
    return o;
}

// Empty fields are left out rather than sent as empty values.
QJsonObject metadataJson(const QString &path, const UploadMetadata &metadata)
{
    QJsonObject o;
    o.insert(QStringLiteral("name"), path);
    if (!metadata.contentType.isEmpty())
        o.insert(QStringLiteral("contentType"), metadata.contentType);
    if (!metadata.customMetadata.isEmpty()) {
        QJsonObject custom;
        for (auto it = metadata.customMetadata.cbegin(); it != metadata.customMetadata.cend(); ++it)
            custom.insert(it.key(), it.value());
        o.insert(QStringLiteral("metadata"), custom);
    }
    return o;
}

QByteArray randomBoundary()
{
    // 16 random bytes give 32 hex digits: practically certain not to occur in the uploaded data,
    // and valid in the header without quotes.
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    return QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes).toHex();
}

} // namespace

// Fields missing from the answer become empty strings, or 0 for the size.
StorageMetadata StorageMetadata::fromJson(const QJsonObject &o)
{
    StorageMetadata m;
    m.bucket = o.value(u"bucket").toString();
    m.fullPath = o.value(u"name").toString();
    m.contentType = o.value(u"contentType").toString();
    // Goes through QVariant so that a size sent as a decimal string is read as well as a number;
    // toInteger-like reads of the JSON value would give 0 for a string.
    m.size = o.value(u"size").toVariant().toLongLong();
    m.md5Hash = o.value(u"md5Hash").toString();
    m.timeCreated = o.value(u"timeCreated").toString();
    m.updated = o.value(u"updated").toString();
    const QString tokens = o.value(u"downloadTokens").toString();
    // The tokens come as one comma-separated string: "t1,t2" gives two entries, and
    // getDownloadURL() takes the first.
    if (!tokens.isEmpty())
        m.downloadTokens = tokens.split(u',', Qt::SkipEmptyParts);
    const QJsonObject custom = o.value(u"metadata").toObject();
    for (auto it = custom.begin(); it != custom.end(); ++it)
        m.customMetadata.insert(it.key(), it.value().toString());
    return m;
}

// Drops leading, trailing and doubled slashes: "/a//b/" becomes "a/b", and "/" becomes the empty
// path, which stands for the bucket's root.
QString normalizeStoragePath(const QString &path)
{
    return path.split(u'/', Qt::SkipEmptyParts).join(u'/');
}

StorageReference::StorageReference(std::shared_ptr<const StorageOptions> options, QString bucket,
                                   QString path)
    : m_options(std::move(options))
    , m_bucket(std::move(bucket))
    , m_path(normalizeStoragePath(path))
{
}

StorageReference StorageReference::child(const QString &path) const
{
    // On the root this joins to "/x", which the constructor normalizes to "x".
    return StorageReference(m_options, m_bucket, m_path + u'/' + path);
}

StorageReference StorageReference::parent() const
{
    // "a/b/c" gives "a/b" and "a" gives the root; the root is its own parent.
    return StorageReference(m_options, m_bucket, m_path.section(u'/', 0, -2));
}

QString StorageReference::objectUrl() const
{
    // Bucket "pics" with path "a/b" gives "b/pics/o/a%2Fb" below the base. refFromURL() relies on
    // this shape.
    return joinUrl(m_options->storageBase,
                   QStringLiteral("b/") + encodeSegment(m_bucket) + QStringLiteral("/o/")
                       + encodeSegment(m_path));
}

QCoro::Task<StorageMetadata> StorageReference::putData(QByteArray data, UploadMetadata metadata,
                                                       ProgressCallback progress) const
{
    const StorageReference self = *this;
    QUrl url(joinUrl(self.m_options->storageBase,
                     QStringLiteral("b/") + encodeSegment(self.m_bucket) + QStringLiteral("/o")));
    QUrlQuery query;
    // QUrlQuery expects values that are already percent-encoded; a bare "+" would go out unchanged
    // and could be read as a space.
    query.addQueryItem(QStringLiteral("name"), encodeSegment(self.m_path));
    url.setQuery(query);
    QNetworkRequest request = co_await authorized(*self.m_options, url);
    QByteArray body;
    if (metadata.isEmpty()) {
        // No metadata: the bytes go as they are.
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
        body = std::move(data);
    } else {
        // With metadata the body has two parts between boundaries: first the JSON with the
        // object's name and metadata, then the bytes.
        const QByteArray boundary = randomBoundary();
        request.setRawHeader(QByteArrayLiteral("X-Goog-Upload-Protocol"), QByteArrayLiteral("multipart"));
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArray(QByteArrayLiteral("multipart/related; boundary=") + boundary));
        // The type may be empty here when only custom metadata was given.
        const QByteArray type = metadata.contentType.isEmpty() ? QByteArrayLiteral("application/octet-stream")
                                                               : metadata.contentType.toUtf8();
        // An empty line ends each part's headers, and the CRLF before a boundary belongs to the
        // delimiter, not to the data. The two dashes after the last boundary close the body.
        body = QByteArrayLiteral("--") + boundary
            + QByteArrayLiteral("\r\nContent-Type: application/json; charset=utf-8\r\n\r\n")
            + QJsonDocument(metadataJson(self.m_path, metadata)).toJson(QJsonDocument::Compact)
            + QByteArrayLiteral("\r\n--") + boundary + QByteArrayLiteral("\r\nContent-Type: ") + type
            + QByteArrayLiteral("\r\n\r\n") + data + QByteArrayLiteral("\r\n--") + boundary
            + QByteArrayLiteral("--");
    }
    const HttpResult result = co_await httpCall(self.m_options->network, request, QByteArrayLiteral("POST"),
                                                body, transfer(*self.m_options, std::move(progress)));
    if (result.status != 200)
        throw errorFrom(result, self.m_path);
    co_return StorageMetadata::fromJson(result.json());
}

QCoro::Task<StorageMetadata> StorageReference::putFile(QString localPath, UploadMetadata metadata,
                                                       ProgressCallback progress) const
{
    const StorageReference self = *this;
    QFile file(localPath);
    if (!file.open(QIODevice::ReadOnly))
        throw StorageError(QStringLiteral("unknown"), QStringLiteral("Cannot read the file to upload."));
    // The whole file is held in memory, since putData() sends its body as a single byte array.
    QByteArray data = file.readAll();
    file.close();
    co_return co_await self.putData(std::move(data), std::move(metadata), std::move(progress));
}

QCoro::Task<StorageMetadata> StorageReference::getMetadata() const
{
    const StorageReference self = *this;
    // The plain object URL answers with the metadata; getData() adds "alt=media" to get the
    // content instead.
    const QNetworkRequest request = co_await authorized(*self.m_options, QUrl(self.objectUrl()));
    const HttpResult result = co_await httpCall(self.m_options->network, request, QByteArrayLiteral("GET"),
                                                {}, transfer(*self.m_options));
    if (result.status != 200)
        throw errorFrom(result, self.m_path);
    co_return StorageMetadata::fromJson(result.json());
}

QCoro::Task<QString> StorageReference::getDownloadURL() const
{
    const StorageReference self = *this;
    const StorageMetadata metadata = co_await self.getMetadata();
    // The URL is built around a download token, so an object without one has no URL to give, even
    // though it exists.
    if (metadata.downloadTokens.isEmpty())
        throw StorageError(QStringLiteral("no-download-url"),
                           QStringLiteral("The object '%1' has no download URL.").arg(self.m_path));
    QUrl url(self.objectUrl());
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("alt"), QStringLiteral("media"));
    query.addQueryItem(QStringLiteral("token"), encodeSegment(metadata.downloadTokens.first()));
    url.setQuery(query);
    // Fully encoded, so that spaces and non-ASCII characters in the path stay escaped in the
    // returned string.
    co_return url.toString(QUrl::FullyEncoded);
}

QCoro::Task<QByteArray> StorageReference::getData() const
{
    const StorageReference self = *this;
    QUrl url(self.objectUrl());
    url.setQuery(QStringLiteral("alt=media"));
    const QNetworkRequest request = co_await authorized(*self.m_options, url);
    const HttpResult result = co_await httpCall(self.m_options->network, request, QByteArrayLiteral("GET"),
                                                {}, transfer(*self.m_options));
    if (result.status != 200)
        throw errorFrom(result, self.m_path);
    co_return result.body;
}

QCoro::Task<> StorageReference::remove() const
{
    const StorageReference self = *this;
    const QNetworkRequest request = co_await authorized(*self.m_options, QUrl(self.objectUrl()));
    const HttpResult result = co_await httpCall(self.m_options->network, request, QByteArrayLiteral("DELETE"),
                                                {}, transfer(*self.m_options));
    // A deletion may be answered with 204 and no body, so both codes count as success.
    if (result.status != 200 && result.status != 204)
        throw errorFrom(result, self.m_path);
}

QCoro::Task<ListResult> StorageReference::listAll() const
{
    const StorageReference self = *this;
    ListResult out;
    QString pageToken;
    // The closing slash keeps "photos" from matching "photos2/a". The root uses an empty prefix,
    // because object names do not start with "/".
    const QString prefix = self.m_path.isEmpty() ? QString() : self.m_path + u'/';
    do {
        QUrl url(joinUrl(self.m_options->storageBase,
                         QStringLiteral("b/") + encodeSegment(self.m_bucket) + QStringLiteral("/o")));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("prefix"), encodeSegment(prefix));
        // The encoded "/" makes the listing one level deep: under "a", the object "a/x" is an
        // item, while "a/b/y" shows up only as the prefix "a/b/".
        query.addQueryItem(QStringLiteral("delimiter"), QStringLiteral("%2F"));
        if (!pageToken.isEmpty())
            query.addQueryItem(QStringLiteral("pageToken"), encodeSegment(pageToken));
        url.setQuery(query);
        // Authorized again for each page, so a long listing picks up a token refreshed in the
        // meantime.
        const QNetworkRequest request = co_await authorized(*self.m_options, url);
        const HttpResult result = co_await httpCall(self.m_options->network, request,
                                                    QByteArrayLiteral("GET"), {}, transfer(*self.m_options));
        if (result.status != 200)
            throw errorFrom(result, self.m_path);
        const QJsonObject page = result.json();
        for (const QJsonValue &item : page.value(u"items").toArray())
            out.items.append(
                StorageReference(self.m_options, self.m_bucket, item.toObject().value(u"name").toString()));
        // Prefixes arrive with a closing slash, which the constructor strips: "a/b/" becomes
        // "a/b".
        for (const QJsonValue &p : page.value(u"prefixes").toArray())
            out.prefixes.append(StorageReference(self.m_options, self.m_bucket, p.toString()));
        // A missing token reads as empty and ends the loop. An error on a later page throws away
        // the pages already collected.
        pageToken = page.value(u"nextPageToken").toString();
    } while (!pageToken.isEmpty());
    co_return out;
}

// The options are shared and const, so references stay usable after the Storage object is gone.
Storage::Storage(StorageOptions options)
    : m_options(std::make_shared<const StorageOptions>(std::move(options)))
{
}

StorageReference Storage::ref(const QString &path) const
{
    return StorageReference(m_options, m_options->bucket, path);
}

StorageReference Storage::refFromURL(const QString &text) const
{
    const QUrl url(text);
    if (url.scheme() == u"gs") {
        if (url.host().isEmpty())
            throw StorageError(QStringLiteral("invalid-url"), QStringLiteral("Not a storage URL."));
        // The bucket is the URL's host, not the configured one; the path's leading slash goes in
        // normalization.
        return StorageReference(m_options, url.host(), url.path(QUrl::FullyDecoded));
    }
    if (url.scheme() == u"http" || url.scheme() == u"https") {
        // Split before decoding: the object path is one segment with its "/" encoded.
        const QStringList segments = url.path(QUrl::FullyEncoded).split(u'/');
        // "/v0/b/pics/o/a%2Fb" splits into "", "v0", "b", "pics", "o", "a%2Fb": i = 2 matches, the
        // bucket is "pics" and the path "a/b". The bound demands a segment after "o", so a URL
        // ending in "/o" is refused, while "/o/" gives the root. The query is not looked at, so
        // the result of getDownloadURL() is accepted.
        for (int i = 0; i + 3 < segments.size(); ++i) {
            if (segments[i] == u"b" && segments[i + 2] == u"o" && !segments[i + 1].isEmpty()) {
                const QString bucket = QUrl::fromPercentEncoding(segments[i + 1].toLatin1());
                // Slashes left unencoded in the path have split it into several segments, which
                // are joined again before decoding.
                const QString path = QUrl::fromPercentEncoding(segments.mid(i + 3).join(u'/').toLatin1());
                return StorageReference(m_options, bucket, path);
            }
        }
    }
    throw StorageError(QStringLiteral("invalid-url"), QStringLiteral("Not a storage URL."));
}

} // namespace quillmere::cloud
