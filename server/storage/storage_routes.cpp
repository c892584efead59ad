// File storage in the hosted v0 shapes: /v0/b/{bucket}/o for uploads and listings,
// /v0/b/{bucket}/o/{name} for metadata, downloads (?alt=media, with a download token or an ID token),
// metadata updates and deletes.
#include "server/route_module.h"
#include "server/server_context.h"
#include "server/storage/object_store.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <sodium.h>

namespace quillmere::server {

namespace {

// The storage surface answers errors without a status name: {"error": {"code": 404, "message": "..."}}.
void sendStorageError(HttpResponder &responder, int code, const QString &message)
{
    // The same code goes into the body and to sendJson, so the two cannot disagree.
    responder.sendJson(QJsonObject { { QStringLiteral("error"),
                                       QJsonObject { { QStringLiteral("code"), code },
                                                     { QStringLiteral("message"), message } } } },
                       code);
}

// The token of "Bearer <t>" or of "Firebase <t>" (the scheme the hosted SDK sends).
QString authorizationToken(const HttpRequest &request)
{
    // "Bearer abc" splits at its first space into the scheme "Bearer" and the token "abc".
    // Trimming first keeps a leading blank from being taken for that space. A value without a
    // space gives an empty string, which authorized() treats like no token at all.
    const QByteArray value = request.header("authorization").trimmed();
    const qsizetype space = value.indexOf(' ');
    if (space < 0)
        return {};
    // Only the scheme is lowered for the comparison; the token is case-sensitive and is cut from
    // the untouched value.
    const QByteArray scheme = value.left(space).toLower();
    if (scheme != "bearer" && scheme != "firebase")
        return {};
    return QString::fromLatin1(value.mid(space + 1).trimmed());
}

bool sameSecret(const QString &a, const QString &b)
{
    // sodium_memcmp reads the same number of bytes from both buffers, so the sizes must match
    // before it runs. For equal sizes its time does not depend on where the bytes differ, which a
    // plain == could reveal.
    const QByteArray x = a.toUtf8(), y = b.toUtf8();
    return x.size() == y.size() && sodium_memcmp(x.constData(), y.constData(), size_t(x.size())) == 0;
}

// Whether a browser may show the object in place: only pictures, sound, video and plain text, named by
// one type alone (a charset is the only parameter taken). Anything else, and any type that hides a second
// one behind a comma or a parameter, is handed over as a file to save, since it would come from this
// server's origin.
bool servedInline(const QByteArray &contentType)
{
    // Tested on the whole value before the split, so a comma inside a parameter refuses the type
    // as well.
    if (contentType.contains(','))
        return false;
    const QList<QByteArray> parts = contentType.split(';');
    const QByteArray type = parts.first().trimmed().toLower();
    // Part 0 is the type itself. "text/plain; charset=utf-8" passes; "text/plain;" leaves an empty
    // second part, fails the prefix test and is served as a file to save.
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts[i].trimmed().toLower();
        // Without a "=" indexOf gives -1 and the value is the whole parameter; the "charset=" test
        // on the next line refuses that case.
        const QByteArray value = parameter.mid(parameter.indexOf('=') + 1);
        if (!parameter.startsWith("charset=") || value.isEmpty()
            || !std::all_of(value.cbegin(), value.cend(), [](char c) {
                   // Quotes are not in this set, so charset="utf-8" written with quotes makes the
                   // object an attachment.
                   return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
               }))
            return false;
    }
    if (type == "text/plain")
        return true;
    const qsizetype slash = type.indexOf('/');
    // These two mean nothing when there is no slash; the slash < 0 test below rejects that case.
    const QByteArray major = type.left(slash), minor = type.mid(slash + 1);
    if (slash < 0 || minor.isEmpty() || !(major == "image" || major == "audio" || major == "video"))
        return false;
    // Pictures that are documents (vector drawings carry scripts) are not pictures here.
    if (minor.contains("xml") || minor.contains("svg"))
        return false;
    // The type was lowered above, so capitals need no place here. "image/png" passes, "image/x_y"
    // does not because of the underscore.
    return std::all_of(minor.cbegin(), minor.cend(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+';
    });
}

// One upload after its body has been read, whichever of the two shapes it came in, so that
// upload() can run the same checks on both.
struct Upload {
    QString name;
    QByteArray data;
    WritableMetadata meta;
};

// multipart/related: a JSON part with the metadata, then the bytes.
std::optional<Upload> parseMultipart(const HttpRequest &request)
{
    const QByteArray type = request.header("content-type");
    const qsizetype at = type.indexOf("boundary=");
    if (at < 0)
        return std::nullopt;
    // 9 is the length of "boundary=". From multipart/related; boundary="a1"; x=y the steps leave
    // "a1"; x=y, then "a1" in quotes, then a1 bare. The size test below stops a lone quote from
    // counting as both the opening and the closing one.
    QByteArray boundary = type.mid(at + 9);
    if (const qsizetype semicolon = boundary.indexOf(';'); semicolon >= 0)
        boundary.truncate(semicolon);
    boundary = boundary.trimmed();
    if (boundary.startsWith('"') && boundary.endsWith('"') && boundary.size() >= 2)
        boundary = boundary.mid(1, boundary.size() - 2);
    // With an empty boundary the delimiter would be a bare "--" and match any double dash in the
    // body.
    if (boundary.isEmpty())
        return std::nullopt;
    const QByteArray delimiter = "--" + boundary;
    const QByteArray &body = request.body;
    QList<QByteArray> parts;
    // The first delimiter may stand at the very start of the body, so it is searched without a
    // line break in front; text before it is skipped. Later ones must follow a line break, which
    // keeps the same characters in the middle of a data line from ending the part.
    qsizetype pos = body.indexOf(delimiter);
    while (pos >= 0) {
        pos += delimiter.size();
        // A delimiter followed by "--" closes the body. A body cut off before that finds no
        // further delimiter and is refused below, so half an object is not stored.
        if (body.mid(pos, 2) == "--")
            break;
        const qsizetype next = body.indexOf(QByteArray("\r\n" + delimiter), pos);
        if (next < 0)
            return std::nullopt;
        // The line break before the next delimiter belongs to the delimiter, so it is left out and
        // the object's bytes stay exact.
        parts.append(body.mid(pos, next - pos));
        // Skips that line break, so pos stands on the delimiter again, as the top of the loop
        // expects.
        pos = next + 2;
    }
    if (parts.size() != 2)
        return std::nullopt;
    // Splits headers from content at the first blank line; later blank lines stay in the data. The
    // line break after the delimiter is still at the front of the part, so a part without headers
    // begins with "\r\n\r\n", splits at 0 and gets empty headers.
    auto content = [](const QByteArray &part) -> std::optional<std::pair<QByteArray, QByteArray>> {
        const qsizetype end = part.indexOf("\r\n\r\n");
        if (end < 0)
            return std::nullopt;
        return std::make_pair(part.left(end), part.mid(end + 4));
    };
    const auto meta = content(parts[0]);
    const auto data = content(parts[1]);
    if (!meta || !data)
        return std::nullopt;
    const QJsonDocument json = QJsonDocument::fromJson(meta->second);
    if (!json.isObject())
        return std::nullopt;
    Upload upload;
    // A missing name, or one that is not a string, becomes empty here; upload() may still take it
    // from the query and then validates it.
    upload.name = json.object().value(u"name").toString();
    upload.meta = WritableMetadata::fromJson(json.object());
    // The type in the JSON part wins; the data part's own header is only the fallback. Splitting
    // at "\n" leaves a "\r" on each line, which trimmed() removes.
    if (upload.meta.contentType.isEmpty()) {
        for (const QByteArray &line : data->first.split('\n')) {
            if (line.trimmed().toLower().startsWith("content-type:"))
                upload.meta.contentType = QString::fromLatin1(line.mid(line.indexOf(':') + 1).trimmed());
        }
    }
    upload.data = data->second;
    return upload;
}

// Serves the storage paths from one ObjectStore. handle() settles path, bucket, caller, object and
// access in that order, then answers itself or passes on to upload(), list() or download(), each
// of which sends exactly one response on whichever way it returns.
class StorageRoutes : public RouteModule {
public:
    explicit StorageRoutes(ServerContext &context)
        : m_context(context)
        , m_maxObjectBytes(context.settings().maxObjectBytes)
    {
        // A failed open is logged and not thrown, so the module still exists and claims its paths.
        QString error;
        if (!m_store.open(context.dataDir(), &error))
            qCritical("storage: cannot open the object store: %s", qPrintable(error));
    }

    // False means that the path does not belong here and nothing was sent. True means that a
    // response went out, an error included.
    bool handle(const HttpRequest &request, HttpResponder responder) override
    {
        const QStringList &seg = request.pathSegments;
        // The size is tested first because seg[3] is read. "/v0/b/x/o" has four segments and
        // addresses the collection; anything longer names an object.
        if (seg.size() < 4 || seg[0] != u"v0" || seg[1] != u"b" || seg[3] != u"o")
            return false;
        const QString bucket = seg[2];
        if (bucket != m_context.settings().bucket) {
            sendStorageError(responder, 404, QStringLiteral("Bucket not found: ") + bucket);
            return true;
        }
        // This tells only that the request has the form of a download link. Whether its token fits
        // can be known once the object is loaded, in hasToken() below.
        const bool downloadByToken = seg.size() > 4 && request.method == "GET"
            && request.queryValue(QStringLiteral("alt")) == u"media"
            && request.hasQueryValue(QStringLiteral("token"));
        // Worked out for download links too: when the link's token does not fit, a signed-in
        // caller is still judged by the access rules.
        const std::optional<TokenClaims> caller = authorized(request);
        if (!downloadByToken && !caller) {
            sendStorageError(responder, 401, QStringLiteral("Unauthorized. Please sign in and try again."));
            return true;
        }
        // Dereferencing caller is valid in this branch: a download link needs more than four
        // segments, so a request that gets here has passed the 401 check with a caller.
        if (seg.size() == 4) {
            if (request.method == "POST")
                upload(request, bucket, *caller, responder);
            else if (request.method == "GET")
                list(request, bucket, *caller, responder);
            else
                sendStorageError(responder, 405, QStringLiteral("Method not allowed."));
            return true;
        }
        // The name is one encoded segment; a client that left its "/" unencoded still means the same name.
        const QString name = seg.mid(4).join(u'/');
        // A missing object is not reported yet, except to a download link. Other callers go
        // through the rules first, so one who may not read the name gets 403 and does not learn
        // whether it exists.
        std::optional<StoredObject> object = m_store.get(bucket, name);
        // Whoever holds a download link fetches the object without any rule, as on the hosted service.
        // A download link of an object that is gone answers as a missing object, as on the hosted service.
        if (downloadByToken && !object) {
            sendStorageError(responder, 404, QStringLiteral("Not Found.  Could not get object"));
            return true;
        }
        const bool byLink
            = downloadByToken && object && hasToken(*object, request.queryValue(QStringLiteral("token")));
        if (!byLink) {
            // Only a download link gets this far without a caller, and here its token matched none
            // of the object's tokens.
            if (!caller) {
                sendStorageError(responder, 403,
                                 QStringLiteral("Permission denied. Could not access object."));
                return true;
            }
            // Every method other than DELETE and PATCH is judged as a read, so an unsupported one
            // gets its 405 only after the read was allowed and the object found.
            const rules::ObjectAccess access = request.method == "DELETE" ? rules::ObjectAccess::Delete
                : request.method == "PATCH"                               ? rules::ObjectAccess::Overwrite
                                                                          : rules::ObjectAccess::Read;
            if (!allowed(*caller, name, access, responder))
                return true;
        }
        if (!object) {
            sendStorageError(responder, 404, QStringLiteral("Not Found.  Could not get object"));
            return true;
        }
        if (request.method == "GET") {
            // A download link has alt=media by definition, so the metadata goes only to callers
            // whom the rules let read.
            if (request.queryValue(QStringLiteral("alt")) != u"media") {
                responder.sendJson(object->toJson());
                return true;
            }
            download(*object, responder);
        } else if (request.method == "DELETE") {
            if (m_store.remove(bucket, name))
                responder.send(204, {}, {});
            else
                sendStorageError(responder, 500, QStringLiteral("Could not delete object."));
        } else if (request.method == "PATCH") {
            // A body that is not valid JSON parses to a null document, which isObject() refuses
            // before updateMetadata() is called. The answer is built from the same object that was
            // passed to updateMetadata(), without a second get().
            const QJsonDocument changes = QJsonDocument::fromJson(request.body);
            if (!changes.isObject() || !m_store.updateMetadata(*object, changes.object()))
                sendStorageError(responder, 400, QStringLiteral("Invalid metadata."));
            else
                responder.sendJson(object->toJson());
        } else {
            sendStorageError(responder, 405, QStringLiteral("Method not allowed."));
        }
        return true;
    }

private:
    std::optional<TokenClaims> authorized(const HttpRequest &request) const
    {
        // No token and a token that fails verification both end as an empty result, so handle()
        // answers them alike.
        const QString token = authorizationToken(request);
        return token.isEmpty() ? std::nullopt : m_context.tokens().verify(token);
    }

    // False after answering 403 when the access rules refuse the caller this access to the object.
    bool allowed(const TokenClaims &caller, const QString &name, rules::ObjectAccess access,
                 HttpResponder &responder)
    {
        if (m_context.rules().canAccessObject(rules::Caller::from(caller), name, access,
                                              rules::StoreLookup(m_context.store())))
            return true;
        sendStorageError(responder, 403, QStringLiteral("Permission denied."));
        return false;
    }

    static bool hasToken(const StoredObject &object, const QString &token)
    {
        bool found = false;
        // sameSecret() stands left of the || so that it runs for every token, even after a match;
        // swapped, the loop would skip comparisons and its time would hint at which token fitted.
        for (const QString &t : object.downloadTokens)
            found = sameSecret(t, token) || found;
        return found;
    }

    // Each refusal answers and returns before put(), so a rejected upload leaves the store as it
    // was. The checks on the request's own form come before the rules, and the size, quota and
    // rate checks after them.
    void upload(const HttpRequest &request, const QString &bucket, const TokenClaims &caller,
                HttpResponder &responder)
    {
        Upload up;
        // Media (no protocol named) and multipart are what this server speaks. Anything else, the
        // resumable protocol's start request for one, must not be stored as if it were the object.
        const QByteArray protocol = request.header("x-goog-upload-protocol").trimmed().toLower();
        const QString uploadType = request.queryValue(QStringLiteral("uploadType")).toLower();
        if (!(protocol.isEmpty() || protocol == "multipart")
            || !(uploadType.isEmpty() || uploadType == u"media" || uploadType == u"multipart")) {
            sendStorageError(responder, 400, QStringLiteral("This upload protocol is not supported."));
            return;
        }
        if (protocol == "multipart") {
            std::optional<Upload> parsed = parseMultipart(request);
            if (!parsed) {
                sendStorageError(responder, 400, QStringLiteral("Invalid multipart upload."));
                return;
            }
            up = std::move(*parsed);
        } else {
            // For a media upload the whole body is the object and the request's own header gives
            // its type; the name can then come only from the query.
            up.data = request.body;
            up.meta.contentType = QString::fromLatin1(request.header("content-type"));
        }
        // A name in the query replaces the one from the JSON part. An empty "name=" replaces it
        // too, and validName() then judges the empty string.
        if (request.hasQueryValue(QStringLiteral("name")))
            up.name = request.queryValue(QStringLiteral("name"));
        if (!ObjectStore::validName(up.name)) {
            sendStorageError(responder, 400, QStringLiteral("Invalid object name."));
            return;
        }
        // download() sends stored metadata back as response headers, where a line break would
        // begin a header of its own.
        if (!up.meta.safeForHeaders()) {
            sendStorageError(responder, 400, QStringLiteral("Metadata values must not hold line breaks."));
            return;
        }
        if (!up.meta.customWithinLimit()) {
            sendStorageError(responder, 400, QStringLiteral("Custom metadata is larger than 8 KiB."));
            return;
        }
        // The earlier object decides two things: whether the rules see a create or an overwrite,
        // and how many bytes the quota gives back.
        const std::optional<StoredObject> previous = m_store.get(bucket, up.name);
        const rules::ObjectAccess access
            = previous ? rules::ObjectAccess::Overwrite : rules::ObjectAccess::Create;
        if (!allowed(caller, up.name, access, responder))
            return;
        // An object of exactly the limit is accepted.
        if (up.data.size() > m_maxObjectBytes) {
            sendStorageError(responder, 413,
                             QStringLiteral("The object is larger than %1 bytes.").arg(m_maxObjectBytes));
            return;
        }
        if (!rules::Caller::from(caller).service) {
            // What the caller keeps after this upload: a replaced object of its own no longer counts.
            const qint64 replaced = previous && previous->owner == caller.uid ? previous->size : 0;
            const qint64 quota = m_context.settings().storageQuotaBytes;
            // With a quota of 100, 90 bytes owned and an own object of 30 replaced by one of 35,
            // the sum is 90 - 30 + 35 = 95 and passes. Replacing someone else's object gives
            // nothing back. Service callers skip this check but not the size limit or the rate
            // check.
            if (m_store.bytesOwnedBy(caller.uid) - replaced + up.data.size() > quota) {
                sendStorageError(responder, 402,
                                 QStringLiteral("Quota for this user exceeded: %1 bytes.").arg(quota));
                return;
            }
        }
        // Asked last, so an upload that is refused for another reason never reaches this check.
        if (!m_context.allowStorageBytes(caller, up.data.size())) {
            sendStorageError(responder, 429,
                             QStringLiteral("Too many bytes uploaded in a short time. Try again later."));
            return;
        }
        QString error;
        const std::optional<StoredObject> stored
            = m_store.put(bucket, up.name, up.data, up.meta, caller.uid, &error);
        if (!stored) {
            sendStorageError(responder, 500, error);
            return;
        }
        responder.sendJson(stored->toJson());
    }

    void list(const HttpRequest &request, const QString &bucket, const TokenClaims &caller,
              HttpResponder &responder)
    {
        const QString prefix = request.queryValue(QStringLiteral("prefix"));
        // The rules are asked once, for the prefix; the objects found under it are not checked one
        // by one.
        if (!m_context.rules().canList(rules::Caller::from(caller), prefix,
                                       rules::StoreLookup(m_context.store()))) {
            sendStorageError(responder, 403, QStringLiteral("Permission denied."));
            return;
        }
        bool ok = false;
        int max = request.queryValue(QStringLiteral("maxResults")).toInt(&ok);
        // 20 stays 20, while a missing value, "abc", 0, -5 or 5000 all become 1000.
        if (!ok || max <= 0 || max > 1000)
            max = 1000;
        const ObjectListing listing
            = m_store.list(bucket, prefix, request.queryValue(QStringLiteral("delimiter")), max,
                           request.queryValue(QStringLiteral("pageToken")));
        QJsonArray items, prefixes;
        for (const StoredObject &o : listing.items)
            items.append(
                QJsonObject { { QStringLiteral("name"), o.name }, { QStringLiteral("bucket"), o.bucket } });
        for (const QString &p : listing.prefixes)
            prefixes.append(p);
        QJsonObject body { { QStringLiteral("prefixes"), prefixes }, { QStringLiteral("items"), items } };
        // Left out on the last page, so a client can go on until the field is absent, sending each
        // value back as pageToken.
        if (!listing.nextPageToken.isEmpty())
            body.insert(QStringLiteral("nextPageToken"), listing.nextPageToken);
        responder.sendJson(body);
    }

    void download(const StoredObject &object, HttpResponder &responder)
    {
        // The record was found but its bytes could not be read, hence 500 and not 404.
        const std::optional<QByteArray> data = m_store.read(object);
        if (!data) {
            sendStorageError(responder, 500, QStringLiteral("Could not read object."));
            return;
        }
        const QByteArray type = object.meta.contentType.isEmpty()
            ? QByteArrayLiteral("application/octet-stream")
            : object.meta.contentType.toUtf8();
        QList<QPair<QByteArray, QByteArray>> headers;
        if (!object.meta.cacheControl.isEmpty())
            headers.append({ "Cache-Control", object.meta.cacheControl.toUtf8() });
        // For a type not shown in place the stored disposition is ignored, so an uploader cannot
        // have a page of markup displayed by storing "inline" with it. The fallback type
        // application/octet-stream also lands here.
        if (!servedInline(type))
            headers.append({ QByteArrayLiteral("Content-Disposition"), QByteArrayLiteral("attachment") });
        else if (!object.meta.contentDisposition.isEmpty())
            headers.append({ "Content-Disposition", object.meta.contentDisposition.toUtf8() });
        responder.send(200, type, *data, headers);
    }

    ServerContext &m_context;
    // Read once in the constructor, so a later change of this setting has no effect here, whereas
    // the quota is read from the settings on each upload.
    qint64 m_maxObjectBytes;
    ObjectStore m_store;
};

} // namespace

// The class is local to this file, so this function is the way to get one. The module keeps a
// reference to the context, which must outlive it.
std::unique_ptr<RouteModule> makeStorageRoutes(ServerContext &context)
{
    return std::make_unique<StorageRoutes>(context);
}

} // namespace quillmere::server
