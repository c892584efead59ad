/*
 * Turns a request for one note to many users into pairs of document writes and commits them
 * together. sendBulkNote checks the caller, the receivers, the attachments and the content before
 * it touches the store, then reads the user records in one call and builds each pair from a shared
 * set of fields. entries reduces the attachment lists to known keys, and ownAttachments holds each
 * entry against the sender's folder and against isDownloadUrlOf. Each refusal goes through done
 * and returns before the commit, the only step that writes.
 */
#include "server/functions/bulk_note.h"

#include "server/store/document_store.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QUrl>
#include <QUrlQuery>

#include <sodium.h>

namespace quillmere::server {

namespace {

constexpr int kMaxReceivers = 200; // two writes each, inside one commit
// Applies to imageUrls and files separately, so one note can carry up to 100 of each.
constexpr qsizetype kMaxEntries = 100;

using cloud::Value;

// Draws 20 characters out of 62. sizeof alphabet is 63 because it counts the closing zero byte, so
// 1 is taken off and the index runs from 0 to 61. Nothing here checks that the id is unused; the
// precondition on the writes does.
QString newNoteId()
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString id;
    for (int i = 0; i < 20; ++i)
        id.append(QLatin1Char(alphabet[randombytes_uniform(sizeof alphabet - 1)]));
    return id;
}

cloud::Status invalid(const QString &message)
{
    return cloud::Status::error(cloud::StatusCode::InvalidArgument, message);
}

// The list entries keep only the keys a note entry has, each with its type.
std::optional<cloud::Array> entries(const QJsonValue &json, const QStringList &textKeys, bool withSize)
{
    // A missing or null list counts as empty. A value of another type, a list of more than 100 or
    // an entry that is not an object gives nullopt, which the caller reports as an error.
    if (json.isUndefined() || json.isNull())
        return cloud::Array();
    if (!json.isArray() || json.toArray().size() > kMaxEntries)
        return std::nullopt;
    cloud::Array out;
    for (const QJsonValue &entry : json.toArray()) {
        if (!entry.isObject())
            return std::nullopt;
        const QJsonObject o = entry.toObject();
        cloud::Map fields;
        // A key that is missing or not a text becomes an empty string, so stored entries all have
        // the same keys whatever was sent.
        for (const QString &key : textKeys)
            fields.insert(key, Value::string(o.value(key).toString()));
        // Going through a variant accepts a size sent as digits in a text as well as a number;
        // what does not convert becomes 0.
        if (withSize)
            fields.insert(QStringLiteral("size"), Value::integer(o.value(u"size").toVariant().toLongLong()));
        out.append(Value::map(fields));
    }
    return out;
}

// An attachment's path: directly or deeper under the sender's folder, one plain segment at a time.
bool ownObjectPath(const QString &path, const QString &folder, const QString &fromUid)
{
    // The slash after the uid matters: without it, uid ab would also match paths under the folder
    // of uid abc.
    const QString prefix = folder + QLatin1Char('/') + fromUid + QLatin1Char('/');
    if (!path.startsWith(prefix) || path.size() == prefix.size() || path.size() > 1024)
        return false;
    // The split keeps empty segments, so a doubled slash or one at the end is refused too: x//y
    // and x/ both fail.
    for (const QString &segment : path.mid(prefix.size()).split(QLatin1Char('/'))) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
    }
    for (const QChar c : path) {
        if (c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

// Every entry of `list` names an object of the sender's `folder` by this storage's download URL.
bool ownAttachments(const cloud::Array &list, const QString &folder, const QString &fromUid,
                    const NoteStorage &storage)
{
    // An empty list passes. An entry sent without a path arrives here with an empty one and fails
    // the prefix test.
    for (const Value &entry : list) {
        const QString path = entry.mapValue().value(QStringLiteral("path")).stringValue();
        const QString url = entry.mapValue().value(QStringLiteral("url")).stringValue();
        if (!ownObjectPath(path, folder, fromUid) || !isDownloadUrlOf(storage, url, path))
            return false;
    }
    return true;
}

// An absent record reads as empty text, so a sender without a user document can still send, with
// an empty nickname and profile.
QString text(const std::optional<cloud::Document> &doc, const char *field)
{
    return doc ? doc->fields.value(QLatin1String(field)).stringValue() : QString();
}

} // namespace

bool isDownloadUrlOf(const NoteStorage &storage, const QString &text, const QString &path)
{
    // Strict parsing makes a malformed URL invalid instead of repairing it into something that was
    // not sent.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") || !url.userInfo().isEmpty()
        || url.hasFragment())
        return false;
    const QHostAddress own(storage.host);
    const QHostAddress named(url.host());
    const bool sameHost = url.host() == storage.host
        || (own.isLoopback() && (named.isLoopback() || url.host() == u"localhost"));
    // A URL that writes no port counts with its scheme's default, so a plain http URL matches a
    // storage on port 80.
    if (!sameHost || (storage.port != 0 && url.port(url.scheme() == u"https" ? 443 : 80) != storage.port))
        return false;
    // …/b/{bucket}/o/{path as one encoded segment}?alt=media&token=…
    const QString encoded = url.path(QUrl::FullyEncoded);
    // The bucket is encoded because the search runs over the encoded path, where a slash inside an
    // object's name is still %2F and cannot pass for a separator.
    const QString marker = QStringLiteral("/b/") + QString::fromUtf8(QUrl::toPercentEncoding(storage.bucket))
        + QStringLiteral("/o/");
    const qsizetype at = encoded.indexOf(marker);
    if (at < 0)
        return false;
    const QString object = encoded.mid(at + marker.size());
    // For the path a/b the segment must read a%2Fb: it holds no plain slash and decodes to exactly
    // a/b.
    if (object.contains(QLatin1Char('/')) || QUrl::fromPercentEncoding(object.toUtf8()) != path)
        return false;
    const QUrlQuery query(url);
    return query.queryItemValue(QStringLiteral("alt")) == u"media"
        && !query.queryItemValue(QStringLiteral("token")).isEmpty();
}

void sendBulkNote(DocumentStore &store, const NoteStorage &storage, const QString &callerUid,
                  const QJsonObject &request, std::function<void(const BulkNoteResult &)> done)
{
    const QString fromUid = request.value(u"fromUid").toString();
    // A missing or non-text fromUid reads as empty, and testing for that first keeps it from
    // matching an empty callerUid.
    if (fromUid.isEmpty() || fromUid != callerUid)
        return done({ cloud::Status::error(cloud::StatusCode::PermissionDenied,
                                           QStringLiteral("fromUid is not the signed-in user.")),
                      {} });
    const QJsonValue toJson = request.value(u"toUids");
    if (!toJson.isArray() || toJson.toArray().isEmpty() || toJson.toArray().size() > kMaxReceivers)
        return done({ invalid(QStringLiteral("toUids must list 1 to %1 user ids.").arg(kMaxReceivers)), {} });
    QStringList toUids;
    for (const QJsonValue &v : toJson.toArray()) {
        // The ids become parts of document names below, so each must be valid before a name is
        // built from it.
        if (!v.isString() || !cloud::isValidId(v.toString()))
            return done({ invalid(QStringLiteral("toUids holds an invalid user id.")), {} });
        toUids.append(v.toString());
    }
    const std::optional<cloud::Array> images
        = entries(request.value(u"imageUrls"), { QStringLiteral("url"), QStringLiteral("path") }, false);
    const std::optional<cloud::Array> files = entries(
        request.value(u"files"),
        { QStringLiteral("name"), QStringLiteral("url"), QStringLiteral("path"), QStringLiteral("ext") },
        true);
    if (!images || !files)
        return done({ invalid(QStringLiteral("imageUrls and files must be lists of entries.")), {} });
    // The two folders are not interchangeable: a file entry that points into note_images is
    // refused even when the sender owns the object.
    if (!ownAttachments(*images, QStringLiteral("note_images"), fromUid, storage)
        || !ownAttachments(*files, QStringLiteral("note_files"), fromUid, storage))
        return done(
            { cloud::Status::error(cloud::StatusCode::PermissionDenied,
                                   QStringLiteral("An attachment is not the sender's own stored object.")),
              {} });
    // Content may be left out and is then stored as empty text, but an explicit null is refused
    // like a number or a list.
    if (!request.value(u"content").isString() && !request.value(u"content").isUndefined())
        return done({ invalid(QStringLiteral("content must be a text.")), {} });

    const QString root = cloud::documentsRoot(store.projectId());
    auto userName = [&root](const QString &uid) -> QString { return root + QStringLiteral("/users/") + uid; };
    // The lookups below rely on this order: the sender at index 0 and receiver i at index i + 1.
    QStringList names { userName(fromUid) };
    for (const QString &uid : toUids)
        names.append(userName(uid));
    cloud::Status status;
    const QList<std::optional<cloud::Document>> users = store.getAll(names, status);
    if (!status.ok())
        return done({ status, {} });
    const std::optional<cloud::Document> sender = users.value(0);

    cloud::Map common;
    common.insert(QStringLiteral("fromUid"), Value::string(fromUid));
    // Name and picture come from the stored user record, not from the request, so the caller
    // cannot choose what the receiver sees as the sender.
    common.insert(QStringLiteral("fromNickname"), Value::string(text(sender, "nickname")));
    common.insert(QStringLiteral("fromProfile"), Value::string(text(sender, "profileImageUrl")));
    common.insert(QStringLiteral("content"), Value::string(request.value(u"content").toString()));
    // Unlike content, these fields are not refused for a wrong type: htmlContent falls back to
    // empty text, isSecret to false, and expireAt to 0 when it does not convert to a number.
    common.insert(QStringLiteral("htmlContent"), Value::string(request.value(u"htmlContent").toString()));
    common.insert(QStringLiteral("isSecret"), Value::boolean(request.value(u"isSecret").toBool()));
    common.insert(QStringLiteral("expireAt"),
                  Value::integer(request.value(u"expireAt").toVariant().toLongLong()));
    common.insert(QStringLiteral("imageUrls"), Value::array(*images));
    common.insert(QStringLiteral("files"), Value::array(*files));
    common.insert(QStringLiteral("isRead"), Value::boolean(false));
    common.insert(QStringLiteral("readAt"), Value::null());

    QList<WriteOp> writes;
    QStringList ids;
    for (int i = 0; i < toUids.size(); ++i) {
        const std::optional<cloud::Document> receiver = users.value(i + 1);
        // One missing receiver ends the whole request. The writes built for earlier receivers are
        // simply dropped, as nothing has been committed yet.
        if (!receiver)
            return done({ cloud::Status::error(cloud::StatusCode::NotFound,
                                               QStringLiteral("No such receiver: ") + toUids[i]),
                          {} });
        // Drawn inside the loop, so a user id listed twice gets two separate notes.
        const QString id = newNoteId();
        cloud::Map fields = common;
        fields.insert(QStringLiteral("noteId"), Value::string(id));
        fields.insert(QStringLiteral("toUid"), Value::string(toUids[i]));
        fields.insert(QStringLiteral("toNickname"), Value::string(text(receiver, "nickname")));
        fields.insert(QStringLiteral("toProfile"), Value::string(text(receiver, "profileImageUrl")));
        const QStringList copies { userName(toUids[i]) + QStringLiteral("/notes/") + id,
                                   root + QStringLiteral("/sent_notes/") + id };
        for (const QString &name : copies) {
            WriteOp write;
            write.name = name;
            write.fields = fields;
            write.transforms.append(cloud::FieldTransform { cloud::FieldPath({ QStringLiteral("createdAt") }),
                                                            cloud::FieldTransform::Kind::ServerTime,
                                                            Value() });
            // Should a drawn id already be in use, the commit fails instead of overwriting
            // someone's note.
            write.precondition.kind = Precondition::Kind::Exists;
            write.precondition.exists = false;
            writes.append(write);
        }
        ids.append(id);
    }
    // The ids are handed out only after a successful commit; a failure gives its status and an
    // empty list.
    store.commit(writes, {}, [done, ids](const CommitOutcome &outcome) {
        done({ outcome.status, outcome.status.ok() ? ids : QStringList() });
    });
}

} // namespace quillmere::server
