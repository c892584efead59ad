/*
 * Stores each object as a file with a random name plus a SQLite row, keyed by bucket and name,
 * that points to it. open() must succeed before the other store calls, since it sets up the
 * folder, the database and the random generator. Writes put the new file in place before the row
 * names it, and deletions drop the row before the file, so an interruption between the steps
 * leaves an unreferenced file rather than a row without its bytes. Metadata passes through one
 * JSON form for storage, updates and answers.
 */
#include "server/storage/object_store.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

#include <sodium.h>

namespace quillmere::server {

namespace {

// Runs at every open, so each statement must be repeatable. The owner column is not listed here:
// open() adds it to new and old tables alike.
constexpr const char kSchema[] = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
CREATE TABLE IF NOT EXISTS objects(
  bucket TEXT NOT NULL,
  name TEXT NOT NULL,
  blob_id TEXT NOT NULL,
  metadata TEXT NOT NULL,
  size INTEGER NOT NULL,
  md5 TEXT NOT NULL,
  generation INTEGER NOT NULL,
  metageneration INTEGER NOT NULL,
  created_us INTEGER NOT NULL,
  updated_us INTEGER NOT NULL,
  download_tokens TEXT NOT NULL,
  PRIMARY KEY(bucket, name));
)sql";

// The order is a contract: readObject() reads these by index 0 to 11 and writeRow() binds them as
// ?1 to ?12. A new column goes at the end and into both.
#define OBJECT_COLUMNS                                                                                       \
    "bucket, name, blob_id, metadata, size, md5, generation, metageneration, created_us, updated_us, "       \
    "download_tokens, owner"

// The clock gives milliseconds, so the result is always a multiple of 1000.
qint64 nowMicros()
{
    return QDateTime::currentMSecsSinceEpoch() * 1000;
}

// Gives two characters per byte, so 16 bytes make 32. libsodium must have been initialised, which
// open() does.
QString randomHex(int bytes)
{
    QByteArray raw(bytes, '\0');
    randombytes_buf(raw.data(), size_t(raw.size()));
    return QString::fromLatin1(raw.toHex());
}

// Groups 32 hex digits as 8-4-4-4-12. A token holds no comma, which lets a list of them be stored
// joined by commas.
QString newDownloadToken()
{
    const QString h = randomHex(16);
    return h.mid(0, 8) + u'-' + h.mid(8, 4) + u'-' + h.mid(12, 4) + u'-' + h.mid(16, 4) + u'-' + h.mid(20);
}

QString rfc3339(qint64 micros)
{
    return QDateTime::fromMSecsSinceEpoch(micros / 1000, Qt::UTC).toString(Qt::ISODateWithMs);
}

// Empty fields are left out, so toJson() can tell by a missing key that a default is needed.
QJsonObject metaJson(const WritableMetadata &m)
{
    QJsonObject o;
    auto put = [&o](const char *key, const QString &value) {
        if (!value.isEmpty())
            o.insert(QLatin1String(key), value);
    };
    put("contentType", m.contentType);
    put("cacheControl", m.cacheControl);
    put("contentDisposition", m.contentDisposition);
    put("contentEncoding", m.contentEncoding);
    put("contentLanguage", m.contentLanguage);
    if (!m.custom.isEmpty())
        o.insert(QStringLiteral("metadata"), m.custom);
    return o;
}

StoredObject readObject(const Statement &s)
{
    StoredObject o;
    o.bucket = s.text(0);
    o.name = s.text(1);
    o.blobId = s.text(2);
    o.meta = WritableMetadata::fromJson(QJsonDocument::fromJson(s.text(3).toUtf8()).object());
    o.size = s.integer(4);
    o.md5 = s.text(5);
    o.generation = s.integer(6);
    o.metageneration = s.integer(7);
    o.createdMicros = s.integer(8);
    o.updatedMicros = s.integer(9);
    // Skipping empty parts makes an empty column an empty list, not a list with one empty token.
    o.downloadTokens = s.text(10).split(u',', Qt::SkipEmptyParts);
    o.owner = s.text(11);
    return o;
}

} // namespace

// Acts as the filter for incoming JSON: unknown keys are ignored, a standard field that is not a
// string becomes empty, and custom entries that are not strings are dropped.
WritableMetadata WritableMetadata::fromJson(const QJsonObject &json)
{
    WritableMetadata m;
    m.contentType = json.value(u"contentType").toString();
    m.cacheControl = json.value(u"cacheControl").toString();
    m.contentDisposition = json.value(u"contentDisposition").toString();
    m.contentEncoding = json.value(u"contentEncoding").toString();
    m.contentLanguage = json.value(u"contentLanguage").toString();
    const QJsonObject custom = json.value(u"metadata").toObject();
    for (auto it = custom.begin(); it != custom.end(); ++it) {
        if (it.value().isString())
            m.custom.insert(it.key(), it.value());
    }
    return m;
}

// Generations and size go out as strings because many JSON readers hold numbers as doubles, exact
// only up to 2^53. The defaults filled in here appear in the answer only and are not stored.
QJsonObject StoredObject::toJson() const
{
    QJsonObject o = metaJson(meta);
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("bucket"), bucket);
    o.insert(QStringLiteral("generation"), QString::number(generation));
    o.insert(QStringLiteral("metageneration"), QString::number(metageneration));
    if (!o.contains(u"contentType"))
        o.insert(QStringLiteral("contentType"), QStringLiteral("application/octet-stream"));
    if (!o.contains(u"contentEncoding"))
        o.insert(QStringLiteral("contentEncoding"), QStringLiteral("identity"));
    if (!o.contains(u"contentDisposition"))
        o.insert(QStringLiteral("contentDisposition"), QStringLiteral("inline"));
    o.insert(QStringLiteral("timeCreated"), rfc3339(createdMicros));
    o.insert(QStringLiteral("updated"), rfc3339(updatedMicros));
    o.insert(QStringLiteral("storageClass"), QStringLiteral("STANDARD"));
    o.insert(QStringLiteral("size"), QString::number(size));
    o.insert(QStringLiteral("md5Hash"), md5);
    o.insert(QStringLiteral("etag"), md5);
    if (!downloadTokens.isEmpty())
        o.insert(QStringLiteral("downloadTokens"), downloadTokens.join(u','));
    return o;
}

bool ObjectStore::open(const QDir &dataDir, QString *error)
{
    if (sodium_init() < 0) {
        if (error)
            *error = QStringLiteral("libsodium failed to initialise");
        return false;
    }
    QDir dir = dataDir;
    if (!dir.mkpath(QStringLiteral("storage/blobs"))) {
        if (error)
            *error = QStringLiteral("cannot create the storage folder");
        return false;
    }
    m_blobs = QDir(dir.filePath(QStringLiteral("storage/blobs")));
    if (!m_db.open(dir.filePath(QStringLiteral("storage/objects.sqlite3")), error)
        || !m_db.exec(kSchema, error))
        return false;
    // Folders from before objects had owners: their objects count for nobody's quota.
    bool hasOwner = false;
    {
        // The inner block ends this statement before ALTER TABLE changes the table it describes.
        // Column 1 of table_info is the column's name.
        Statement columns(m_db.handle(), "PRAGMA table_info(objects)");
        while (columns.step())
            hasOwner = hasOwner || columns.text(1) == u"owner";
    }
    // SQLite accepts a new NOT NULL column only with a non-null default, which the existing rows
    // then take.
    if (!hasOwner && !m_db.exec("ALTER TABLE objects ADD COLUMN owner TEXT NOT NULL DEFAULT ''", error))
        return false;
    // The index serves bytesOwnedBy(). It cannot be part of kSchema, because an older table has no
    // owner column at that point.
    return m_db.exec("CREATE INDEX IF NOT EXISTS objects_by_owner ON objects(owner)", error);
}

qint64 ObjectStore::bytesOwnedBy(const QString &owner)
{
    // SUM over no rows is NULL, so COALESCE turns an owner without objects into 0.
    Statement s(m_db.handle(), "SELECT COALESCE(SUM(size), 0) FROM objects WHERE owner = ?1");
    s.bind(1, owner);
    return s.step() ? s.integer(0) : 0;
}

// The limit counts UTF-8 bytes, not characters: 400 characters of three bytes each make 1200 and
// are refused. put() does not call this, so callers check the name first.
bool ObjectStore::validName(const QString &name)
{
    if (name.isEmpty() || name.toUtf8().size() > 1024)
        return false;
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

QString ObjectStore::blobPath(const QString &blobId) const
{
    return m_blobs.filePath(blobId);
}

std::optional<StoredObject> ObjectStore::get(const QString &bucket, const QString &name)
{
    Statement s(m_db.handle(), "SELECT " OBJECT_COLUMNS " FROM objects WHERE bucket = ?1 AND name = ?2");
    s.bind(1, bucket).bind(2, name);
    if (!s.step())
        return std::nullopt;
    return readObject(s);
}

// Covers both insert and update: a row with the same bucket and name is replaced whole, so the
// object passed in must have every field filled.
bool ObjectStore::writeRow(const StoredObject &o)
{
    Statement s(m_db.handle(),
                "INSERT OR REPLACE INTO objects(" OBJECT_COLUMNS
                ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    s.bind(1, o.bucket)
        .bind(2, o.name)
        .bind(3, o.blobId)
        .bind(4, QString::fromUtf8(QJsonDocument(metaJson(o.meta)).toJson(QJsonDocument::Compact)))
        .bind(5, o.size)
        .bind(6, o.md5)
        .bind(7, o.generation)
        .bind(8, o.metageneration)
        .bind(9, o.createdMicros)
        .bind(10, o.updatedMicros)
        .bind(11, o.downloadTokens.join(u','))
        .bind(12, o.owner)
        .step();
    return !s.failed();
}

std::optional<StoredObject> ObjectStore::put(const QString &bucket, const QString &name,
                                             const QByteArray &data, const WritableMetadata &meta,
                                             const QString &owner, QString *error)
{
    StoredObject o;
    o.owner = owner;
    o.bucket = bucket;
    o.name = name;
    // A fresh id even for an existing name keeps the old file intact until the row has switched to
    // the new one.
    o.blobId = randomHex(16);
    o.meta = meta;
    o.size = data.size();
    o.md5 = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toBase64());
    o.createdMicros = o.updatedMicros = nowMicros();
    // The generation is the write time in microseconds; metageneration starts again at its default
    // of 1.
    o.generation = o.createdMicros;

    // QSaveFile writes to a temporary file and renames it on commit, so a failed or short write
    // never appears under the blob's name.
    QSaveFile file(blobPath(o.blobId));
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        if (error)
            *error = QStringLiteral("cannot write the object's file");
        return std::nullopt;
    }
    // Read before writeRow() replaces the row, which holds the only record of the old blob id and
    // tokens.
    const std::optional<StoredObject> previous = get(bucket, name);
    // An object written again keeps its download tokens, so the links handed out before still fetch it.
    o.downloadTokens = previous && !previous->downloadTokens.isEmpty() ? previous->downloadTokens
                                                                       : QStringList { newDownloadToken() };
    // On failure only the new file is removed; the previous row still points to its own file.
    if (!writeRow(o)) {
        QFile::remove(blobPath(o.blobId));
        if (error)
            *error = QStringLiteral("cannot record the object");
        return std::nullopt;
    }
    if (previous)
        QFile::remove(blobPath(previous->blobId));
    return o;
}

bool WritableMetadata::safeForHeaders() const
{
    // Tabs count as control characters here and are refused too.
    auto clean = [](const QString &text) {
        return std::none_of(text.cbegin(), text.cend(),
                            [](QChar c) { return c.unicode() < 0x20 || c == u'\x7f'; });
    };
    for (const QString *text :
         { &contentType, &cacheControl, &contentDisposition, &contentEncoding, &contentLanguage }) {
        if (!clean(*text))
            return false;
    }
    for (auto it = custom.begin(); it != custom.end(); ++it) {
        if (!clean(it.key()) || !clean(it.value().toString()))
            return false;
    }
    return true;
}

// Exactly 8192 bytes still passes. A key "a" with the value "é" counts three bytes, one for the
// key and two for the value.
bool WritableMetadata::customWithinLimit() const
{
    qsizetype bytes = 0;
    for (auto it = custom.begin(); it != custom.end(); ++it)
        bytes += it.key().toUtf8().size() + it.value().toString().toUtf8().size();
    return bytes <= 8 * 1024;
}

// Merges the changes into the current metadata: null removes a field, and a field not mentioned
// stays. Custom entries merge key by key, so {a, b} given a as null and a new c becomes {b, c},
// while null for "metadata" itself clears them all. A change that fails the checks leaves the
// object untouched.
bool ObjectStore::updateMetadata(StoredObject &object, const QJsonObject &changes)
{
    QJsonObject merged = metaJson(object.meta);
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.key() == u"metadata" && it.value().isObject()) {
            QJsonObject custom = merged.value(u"metadata").toObject();
            const QJsonObject given = it.value().toObject();
            for (auto c = given.begin(); c != given.end(); ++c) {
                if (c.value().isNull())
                    custom.remove(c.key());
                else
                    custom.insert(c.key(), c.value());
            }
            merged.insert(QStringLiteral("metadata"), custom);
        } else if (it.value().isNull()) {
            merged.remove(it.key());
        } else {
            merged.insert(it.key(), it.value());
        }
    }
    // Going back through fromJson() drops unknown keys and non-string custom values, so the merge
    // above need not check them.
    const WritableMetadata meta = WritableMetadata::fromJson(merged);
    if (!meta.safeForHeaders() || !meta.customWithinLimit())
        return false;
    object.meta = meta;
    // Only metageneration moves; generation stays because the bytes are the same.
    object.metageneration += 1;
    object.updatedMicros = nowMicros();
    return writeRow(object);
}

// The row is fetched first because its blob id is needed once it is gone. False means either no
// such object or a failed delete.
bool ObjectStore::remove(const QString &bucket, const QString &name)
{
    const std::optional<StoredObject> o = get(bucket, name);
    if (!o)
        return false;
    Statement s(m_db.handle(), "DELETE FROM objects WHERE bucket = ?1 AND name = ?2");
    s.bind(1, bucket).bind(2, name).step();
    if (s.failed())
        return false;
    QFile::remove(blobPath(o->blobId));
    return true;
}

// Loads the whole object into memory. Nothing is returned when the file cannot be opened, for
// example because the object was replaced after its row was read.
std::optional<QByteArray> ObjectStore::read(const StoredObject &object)
{
    QFile file(blobPath(object.blobId));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

// Walks the names in order and folds those sharing a folder into one prefix. With prefix "a/" and
// delimiter "/", the names a/b/1, a/b/2 and a/c give the prefix "a/b/" and the item a/c. Items and
// prefixes together count towards maxResults.
ObjectListing ObjectStore::list(const QString &bucket, const QString &prefix, const QString &delimiter,
                                int maxResults, const QString &pageToken)
{
    ObjectListing out;
    // Names compare by their UTF-8 bytes; U+10FFFF sorts after every name that starts with the prefix.
    const QString upper = prefix + QString::fromUcs4(U"\U0010FFFF");
    // The page token is the last name covered, in URL-safe base64; the query resumes strictly
    // after it.
    const QString after
        = QString::fromUtf8(QByteArray::fromBase64(pageToken.toLatin1(), QByteArray::Base64UrlEncoding));
    Statement s(m_db.handle(),
                "SELECT " OBJECT_COLUMNS " FROM objects WHERE bucket = ?1 AND name >= ?2 AND "
                "name < ?3 AND name > ?4 ORDER BY name");
    s.bind(1, bucket).bind(2, prefix).bind(3, upper).bind(4, after);
    QString last;
    int count = 0;
    bool more = false;
    while (s.step()) {
        const QString name = s.text(1);
        // The search starts past the prefix, so a delimiter inside the prefix itself does not
        // count.
        const qsizetype cut = delimiter.isEmpty() ? -1 : name.indexOf(delimiter, prefix.size());
        if (cut >= 0) {
            const QString folder = name.left(cut + delimiter.size());
            // Sorted order keeps a folder's names together, so comparing with the last prefix is
            // enough. This comes before the page limit so that a full page still absorbs the rest
            // of its folder: with maxResults 1 the example's token is a/b/2, and the next page
            // starts at a/c without repeating "a/b/".
            if (!out.prefixes.isEmpty() && out.prefixes.last() == folder) {
                last = name;
                continue;
            }
            if (count == maxResults) {
                more = true;
                break;
            }
            out.prefixes.append(folder);
        } else {
            // The limit is tested only when another entry turns up, so a final page that is
            // exactly full carries no token.
            if (count == maxResults) {
                more = true;
                break;
            }
            out.items.append(readObject(s));
        }
        ++count;
        last = name;
    }
    if (more)
        out.nextPageToken = QString::fromLatin1(last.toUtf8().toBase64(QByteArray::Base64UrlEncoding));
    return out;
}

} // namespace quillmere::server
