/*
 * Turns a note draft into two separate JSON forms: one kept on disk and read back, and one sent as
 * a request. The disk form runs through toMap and fromMap, which must agree on their key names,
 * and through a store that derives one file name per user and replaces that file in a single step.
 * The request form is assembled as bytes by small helpers, because QJsonObject sorts its keys and
 * would lose the order.
 */
#include "app/features/notes/compose/note_draft.h"

#include "app/data/fields.h"
#include "app/data/records.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere::app::notes {

namespace {

using data::flagField;
using data::integerField;
using data::textField;

// JSON of one value, for writing an object whose keys keep their order.
QByteArray jsonText(const QJsonValue &value)
{
    // QJsonDocument takes an array or an object at its top, so the value is wrapped in an array
    // and the two brackets are cut off again: the string hi becomes ["hi"], then "hi" with its
    // quotes and escapes.
    const QByteArray wrapped = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

QByteArray orderedObject(const QList<std::pair<const char *, QJsonValue>> &members)
{
    QByteArray out = "{";
    for (const auto &[key, value] : members) {
        // A size of 1 means only the opening brace is there, so the first member gets no comma.
        if (out.size() > 1)
            out += ',';
        out += jsonText(QString::fromLatin1(key)) + ':' + jsonText(value);
    }
    return out + '}';
}

// The items must be finished JSON already: they are joined as they are, and an empty list gives
// [].
QByteArray orderedList(const QList<QByteArray> &items)
{
    return '[' + items.join(',') + ']';
}

// Either the whole of `data` ends up under `path`, or the file there stays as it was. The
// temporary file sits in the same folder because rename() cannot cross file systems.
bool writePrivate(const QString &path, const QByteArray &data)
{
    const QString temp
        = path + QStringLiteral(".%1.tmp").arg(QRandomGenerator::system()->generate64(), 0, 16);
    const QByteArray native = QFile::encodeName(temp);
    // O_EXCL makes the open fail if the name is already taken, so an existing file or link is not
    // written through.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The umask may have taken bits from the mode given to open(); this sets exactly 0600.
    bool ok = ::fchmod(fd, 0600) == 0;
    qsizetype done = 0;
    while (ok && done < data.size()) {
        // write() may take only part of the data: with 10 bytes and 4 taken, the next round offers
        // the last 6.
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += n > 0 ? n : 0;
    }
    // The data must reach the disk before the rename gives it the final name. fsync() stands first
    // in the expression so that it runs even after a failed write.
    ok = ::fsync(fd) == 0 && ok;
    if (::close(fd) != 0)
        ok = false;
    if (ok)
        ok = ::rename(native.constData(), QFile::encodeName(path).constData()) == 0;
    if (!ok)
        ::unlink(native.constData());
    return ok;
}

} // namespace

QVariantMap NoteDraft::toMap() const
{
    QVariantList receiverList;
    for (const NoteReceiver &r : receivers)
        receiverList << QVariantMap { { QStringLiteral("uid"), r.uid },
                                      { QStringLiteral("name"), r.name },
                                      { QStringLiteral("nameIsUid"), r.nameIsUid } };
    QVariantList imageList;
    for (const NoteImage &i : images)
        imageList << QVariantMap { { QStringLiteral("path"), i.path },
                                   { QStringLiteral("url"), i.url },
                                   { QStringLiteral("storagePath"), i.storagePath } };
    QVariantList fileList;
    for (const NoteFile &f : files)
        fileList << QVariantMap { { QStringLiteral("name"), f.name },
                                  { QStringLiteral("size"), f.size },
                                  { QStringLiteral("path"), f.path },
                                  { QStringLiteral("url"), f.url },
                                  { QStringLiteral("storagePath"), f.storagePath } };
    return { { QStringLiteral("fromUid"), fromUid },   { QStringLiteral("receivers"), receiverList },
             { QStringLiteral("content"), content },   { QStringLiteral("htmlContent"), htmlContent },
             { QStringLiteral("isSecret"), isSecret }, { QStringLiteral("secretSeconds"), secretSeconds },
             { QStringLiteral("images"), imageList },  { QStringLiteral("files"), fileList } };
}

NoteDraft NoteDraft::fromMap(const QVariantMap &map)
{
    NoteDraft d;
    d.fromUid = textField(map, QStringLiteral("fromUid"));
    for (const QVariant &item : map.value(QStringLiteral("receivers")).toList()) {
        const QVariantMap r = item.toMap();
        // An entry without a uid is dropped; images and files below are taken as they come.
        if (!textField(r, QStringLiteral("uid")).isEmpty())
            d.receivers.append({ textField(r, QStringLiteral("uid")), textField(r, QStringLiteral("name")),
                                 flagField(r, QStringLiteral("nameIsUid")) });
    }
    d.content = textField(map, QStringLiteral("content"));
    d.htmlContent = textField(map, QStringLiteral("htmlContent"));
    d.isSecret = flagField(map, QStringLiteral("isSecret"));
    d.secretSeconds = int(integerField(map, QStringLiteral("secretSeconds"), 10));
    for (const QVariant &item : map.value(QStringLiteral("images")).toList()) {
        const QVariantMap i = item.toMap();
        d.images.append({ textField(i, QStringLiteral("path")), textField(i, QStringLiteral("url")),
                          textField(i, QStringLiteral("storagePath")) });
    }
    for (const QVariant &item : map.value(QStringLiteral("files")).toList()) {
        const QVariantMap f = item.toMap();
        d.files.append({ textField(f, QStringLiteral("name")), integerField(f, QStringLiteral("size")),
                         textField(f, QStringLiteral("path")), textField(f, QStringLiteral("url")),
                         textField(f, QStringLiteral("storagePath")) });
    }
    return d;
}

// The first mention of a uid decides its place: sender a with receivers b, a, b, c gives b, c.
QStringList requestReceivers(const NoteDraft &draft)
{
    QStringList out;
    for (const NoteReceiver &r : draft.receivers) {
        if (!r.uid.isEmpty() && r.uid != draft.fromUid && !out.contains(r.uid))
            out << r.uid;
    }
    return out;
}

QByteArray sendBulkNoteRequest(const NoteDraft &draft, qint64 nowMs)
{
    QList<QByteArray> images;
    // Here "path" is the storage path, while toMap uses that key for the local path; local paths
    // stay out of the request, for the files below as well.
    for (const NoteImage &i : draft.images)
        images << orderedObject({ { "url", i.url }, { "path", i.storagePath } });
    QList<QByteArray> files;
    for (const NoteFile &f : draft.files)
        files << orderedObject({ { "name", f.name },
                                 { "url", f.url },
                                 { "path", f.storagePath },
                                 { "size", f.size },
                                 { "ext", data::NoteFileEntry::extOf(f.name) } });
    // The seconds are widened before the multiplication, since an int of milliseconds overflows
    // beyond about 24 days. A secret note of 10 seconds adds 10000, a normal one 259200000.
    const qint64 expireAt = nowMs + (draft.isSecret ? qint64(draft.secretSeconds) * 1000 : kNormalLifetimeMs);
    QByteArray out = "{";
    out += "\"toUids\":" + jsonText(QJsonArray::fromStringList(requestReceivers(draft)));
    out += ",\"fromUid\":" + jsonText(draft.fromUid);
    out += ",\"content\":" + jsonText(draft.content);
    out += ",\"htmlContent\":" + jsonText(draft.htmlContent);
    out += ",\"isSecret\":" + jsonText(draft.isSecret);
    out += ",\"expireAt\":" + jsonText(expireAt);
    out += ",\"imageUrls\":" + orderedList(images);
    out += ",\"files\":" + orderedList(files);
    return out + '}';
}

NoteDraftStore::NoteDraftStore(QString folder)
    : m_folder(folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                       + QStringLiteral("/note_drafts")
                                : std::move(folder))
{
}

// An empty result means the uid was refused as a file name; save, load and remove check for it
// before they touch the disk.
QString NoteDraftStore::pathFor(const QString &uid) const
{
    // A uid never holds "/" (document ids); anything else is not a user of ours.
    if (uid.isEmpty() || uid.contains(QLatin1Char('/')) || uid.contains(QLatin1Char('\\'))
        || uid.startsWith(QLatin1Char('.')))
        return {};
    return m_folder + QLatin1Char('/') + uid + QStringLiteral(".json");
}

bool NoteDraftStore::save(const NoteDraft &draft)
{
    const QString path = pathFor(draft.fromUid);
    if (path.isEmpty())
        return false;
    if (!QDir().mkpath(m_folder))
        return false;
    ::chmod(QFile::encodeName(m_folder).constData(), 0700);
    return writePrivate(path, QJsonDocument(QJsonObject::fromVariantMap(draft.toMap())).toJson());
}

std::optional<NoteDraft> NoteDraftStore::load(const QString &uid) const
{
    const QString path = pathFor(uid);
    if (path.isEmpty())
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // At most 16 MiB are read; JSON cut off at that point does not parse and counts as no draft.
    const QJsonDocument doc = QJsonDocument::fromJson(file.read(16 * 1024 * 1024));
    if (!doc.isObject())
        return std::nullopt;
    NoteDraft draft = NoteDraft::fromMap(doc.object().toVariantMap());
    // The uid stored inside must match too, for instance where a file system ignores case and two
    // uids lead to one file.
    if (draft.fromUid != uid)
        return std::nullopt;
    return draft;
}

void NoteDraftStore::remove(const QString &uid)
{
    const QString path = pathFor(uid);
    if (!path.isEmpty())
        QFile::remove(path);
}

} // namespace quillmere::app::notes
