/*
 * Keeps an append-only journal per user and room and mirrors ids and sort keys to that user's
 * cloud index. A journal must be opened before messages can be recorded in it. A new or changed
 * message goes to the file first and then to memory, where it is pending until an upload marks it
 * synced. One timer serves all open journals and flushes those of the signed-in user. The
 * coroutines can outlive the object, so they check a QPointer after a wait before they touch
 * members. A released room stays loaded until nothing of it is pending or uploading.
 */
#include "app/services/history/group_chat_history.h"

#include "app/core/spawn.h"
#include "app/services/history/bounded_wait.h"
#include "app/services/hub/hub_protocol.h"
#include "app/services/presence/rest_value_codec.h"

#include <QDebug>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>

namespace quillmere::app::history {

using presence::StateError;

namespace {

const QString kId = QStringLiteral("id");
const QString kType = QStringLiteral("type");
const QString kCreatedAt = QStringLiteral("createdAt");
const QString kSenderUid = QStringLiteral("senderUid");
const QString kSortKey = QStringLiteral("_historySortKey");
const QString kSynced = QStringLiteral("_synced");
const QString kRemoved = QStringLiteral("_removed");
constexpr int kUploadBatch = 100;

// An id as text: a text as it is, a number in its shortest form; anything else is no id.
QString idOf(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isDouble())
        return value.toVariant().toString();
    return {};
}

QByteArray lineOf(const QJsonObject &entry)
{
    // The leading newline ends a line that an interrupted write may have left half done, so that a
    // broken record cannot spoil the next one. load() skips the empty lines this makes.
    return '\n' + QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace

// One user's journal of one room, in memory as the file reads: the entries in the order their ids were first
// seen, the positions of the pending ones, and the references sorted by key for the history pages.
struct GroupChatHistory::Journal {
    QString uid;
    QString roomId;
    QFile file;
    // Entries are replaced in place and never removed or moved, so the indexes in positions and
    // pending stay valid.
    QList<QJsonObject> entries;
    QHash<QString, qsizetype> positions; // id → index into entries
    std::set<qsizetype> pending;
    std::set<std::pair<QString, QString>> sorted; // (sort key, id) of the entries a page may show
    // Own messages recorded by this process before the server gave them a time: id → when (m_clock ms).
    QHash<QString, qint64> ownPendingSince;
    qsizetype lines = 0; // records in the file
};

// One running upload of a journal; flushes that come while it runs wait for its end.
class GroupChatHistory::Upload {
public:
    detail::Finished signal;
    // Set before the signal goes out: a flush that finds this upload already ended must not wait
    // for a signal that has passed.
    bool done = false;
};

namespace {

// The key under which a page lists the entry, or none to keep it out. A removed entry has none
// even if it still carries a key; otherwise a stored key wins over one worked out from createdAt.
std::optional<QString> referenceKeyOf(const QJsonObject &entry)
{
    if (entry.value(kRemoved).toBool(false))
        return std::nullopt;
    const QJsonValue key = entry.value(kSortKey);
    if (key.isString() && !key.toString().isEmpty())
        return key.toString();
    const QJsonValue createdAt = entry.value(kCreatedAt);
    if (createdAt.isDouble())
        return hub::historySortKey(qint64(createdAt.toDouble()), idOf(entry.value(kId)));
    return std::nullopt;
}

} // namespace

GroupChatHistory::GroupChatHistory(HistoryCloud cloud, QString folder, QObject *parent)
    : QObject(parent)
    , m_cloud(std::move(cloud))
    , m_folder(folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) : folder)
{
    m_clock.start();
}

// A flush waiting on an upload is let go when that upload's coroutine ends, and then finds the history gone.
GroupChatHistory::~GroupChatHistory() = default;

QString GroupChatHistory::keyOf(const QString &uid, const QString &roomId)
{
    // The JSON array quotes both parts, so different pairs cannot share a key. Plain joining would
    // turn "a" with "bc" and "ab" with "c" into the same text.
    return QString::fromUtf8(QJsonDocument(QJsonArray { uid, roomId }).toJson(QJsonDocument::Compact));
}

QString GroupChatHistory::fileName(const QString &text)
{
    // An id may hold characters that mean something in a path: "a/b" becomes "YS9i".
    return QString::fromLatin1(
        text.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString GroupChatHistory::textOfFileName(const QString &name)
{
    return QString::fromUtf8(QByteArray::fromBase64(name.toLatin1(), QByteArray::Base64UrlEncoding));
}

QString GroupChatHistory::journalPath(const QString &uid, const QString &roomId) const
{
    return m_folder + QStringLiteral("/group_chat_history/") + fileName(uid) + u'/' + fileName(roomId)
        + QStringLiteral(".jsonl");
}

GroupChatHistory::Journal *GroupChatHistory::journal(const QString &key) const
{
    const auto it = m_journals.find(key);
    return it == m_journals.end() ? nullptr : it->second.get();
}

bool GroupChatHistory::isOpen(const QString &uid, const QString &roomId) const
{
    return journal(keyOf(uid, roomId)) != nullptr;
}

int GroupChatHistory::pendingCount(const QString &uid, const QString &roomId) const
{
    const Journal *j = journal(keyOf(uid, roomId));
    return j ? int(j->pending.size()) : 0;
}

QJsonObject GroupChatHistory::entry(const QString &uid, const QString &roomId, const QString &messageId) const
{
    const Journal *j = journal(keyOf(uid, roomId));
    if (!j || !j->positions.contains(messageId))
        return {};
    return j->entries.at(j->positions.value(messageId));
}

void GroupChatHistory::setUploadIntervalMs(int ms)
{
    m_uploadIntervalMs = ms;
    if (m_timer)
        m_timer->setInterval(ms);
}

void GroupChatHistory::recordEvent(const QString &event, const DiagnosticFields &fields) const
{
    if (m_record)
        m_record(event, fields);
    else
        ChatDiagnostics::record(event, fields);
}

// ---- the file ----

namespace {

// Puts the entry in memory: replaces the one of its id or appends it, and keeps the pending and sorted sets.
void place(std::set<std::pair<QString, QString>> &sorted, QList<QJsonObject> &entries,
           QHash<QString, qsizetype> &positions, std::set<qsizetype> &pending, const QString &id,
           QJsonObject entry)
{
    qsizetype at = positions.value(id, -1);
    if (at >= 0) {
        // The old sort key has to come out before the entry is overwritten, since it is worked out
        // from the old content. Left in, a message whose key changes would be listed twice.
        if (const auto old = referenceKeyOf(entries.at(at)))
            sorted.erase({ *old, id });
    } else {
        at = entries.size();
        entries.append(QJsonObject());
        positions.insert(id, at);
    }
    if (const auto key = referenceKeyOf(entry))
        sorted.insert({ *key, id });
    if (entry.value(kSynced).toBool(false))
        pending.erase(at);
    else
        pending.insert(at);
    entries[at] = std::move(entry);
}

} // namespace

// Replays the file through place(), so the last line of an id wins but keeps the position of the
// first: lines a, b, a give two entries, a then b, with lines at 3. A damaged line costs only its
// own record and still counts in lines.
std::unique_ptr<GroupChatHistory::Journal> GroupChatHistory::load(const QString &uid,
                                                                  const QString &roomId) const
{
    auto j = std::make_unique<Journal>();
    j->uid = uid;
    j->roomId = roomId;
    const QString path = journalPath(uid, roomId);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        throw StateError(QStringLiteral("History folder unavailable: ") + QFileInfo(path).absolutePath());
    QFile reader(path);
    if (reader.exists()) {
        if (!reader.open(QIODevice::ReadOnly))
            throw StateError(QStringLiteral("History journal unreadable: ") + reader.errorString());
        const QByteArray all = reader.readAll();
        if (reader.error() != QFileDevice::NoError)
            throw StateError(QStringLiteral("History journal unreadable: ") + reader.errorString());
        for (const QByteArray &raw : all.split('\n')) {
            const QByteArray line = raw.trimmed();
            if (line.isEmpty())
                continue;
            ++j->lines;
            QJsonParseError error;
            const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
            if (error.error != QJsonParseError::NoError || !doc.isObject())
                continue;
            QJsonObject entry = doc.object();
            const QString id = idOf(entry.value(kId));
            if (id.isEmpty())
                continue;
            place(j->sorted, j->entries, j->positions, j->pending, id, std::move(entry));
        }
    }
    j->file.setFileName(path);
    if (!j->file.open(QIODevice::WriteOnly | QIODevice::Append))
        throw StateError(QStringLiteral("History journal not writable: ") + j->file.errorString());
    return j;
}

void GroupChatHistory::save(Journal &j, QJsonObject entry)
{
    const QString id = idOf(entry.value(kId));
    const QByteArray line = lineOf(entry);
    // The file comes before memory: if the write fails, entries and pending stay as they were, and
    // recording the same message again is not taken for a repeat.
    if (j.file.write(line) != line.size() || !j.file.flush())
        throw StateError(QStringLiteral("History journal write failed: ") + j.file.errorString());
    ++j.lines;
    place(j.sorted, j.entries, j.positions, j.pending, id, std::move(entry));
    // A message recorded once and synced once takes two lines, which is still within the limit.
    // With 3 entries the 7th line triggers the rewrite, which brings the count back to 3.
    if (j.lines > 2 * j.entries.size())
        compact(j);
}

// Rewrites the file with one line per entry, in entry order, replacing the old one in one step. A failure
// leaves the old file as it was, still valid to append to.
void GroupChatHistory::compact(Journal &j)
{
    const QString path = j.file.fileName();
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly)) {
        qWarning() << "history: journal not compacted" << out.errorString();
        return;
    }
    QByteArray text;
    for (const QJsonObject &entry : std::as_const(j.entries))
        text += lineOf(entry);
    out.write(text);
    if (!out.commit()) {
        qWarning() << "history: journal not compacted" << out.errorString();
        return;
    }
    // The open handle belongs to the file just replaced, so it is reopened by path; appends
    // through it could otherwise miss the new file.
    j.file.close();
    j.lines = j.entries.size();
    if (!j.file.open(QIODevice::WriteOnly | QIODevice::Append))
        qWarning() << "history: journal not reopened" << j.file.errorString();
}

// ---- the interface ----

QCoro::Task<void> GroupChatHistory::open(QString uid, QString roomId)
{
    const QString key = keyOf(uid, roomId);
    // Opening a room again calls off a release that was still waiting.
    m_released.erase(key);
    if (journal(key))
        co_return;
    // A failed load registers nothing, so the next open tries again.
    m_journals.emplace(key, load(uid, roomId));
    // The first open makes the timer, and releaseIdleRoom() deletes it with the last journal.
    if (!m_timer) {
        m_timer = new QTimer(this);
        m_timer->setInterval(m_uploadIntervalMs);
        connect(m_timer, &QTimer::timeout, this, &GroupChatHistory::tick);
        m_timer->start();
    }
}

void GroupChatHistory::record(const QString &uid, const QString &roomId, const QVariantMap &message)
{
    // Without an open journal or a usable id the message is dropped without an error.
    Journal *j = journal(keyOf(uid, roomId));
    if (!j)
        return;
    QJsonObject entry = QJsonObject::fromVariantMap(message);
    const QString id = idOf(entry.value(kId));
    if (id.isEmpty())
        return;
    if (entry.value(kType).toString() == QLatin1String("message"))
        entry.remove(kType);
    const qsizetype at = j->positions.value(id, -1);
    const QJsonObject stored = at >= 0 ? j->entries.at(at) : QJsonObject {};
    // The synced flag and the sort key belong to the journal and are carried over from the stored
    // entry. Without this, a repeat of a synced message would look changed, be written again and
    // become pending. An edit of a synced message stays synced, since the index takes only id and
    // key.
    entry.insert(kSynced, stored.value(kSynced).toBool(false));
    const QJsonValue storedKey = stored.value(kSortKey);
    if (storedKey.isString() && !storedKey.toString().isEmpty())
        entry.insert(kSortKey, storedKey);
    // An own message the server has not timed yet is still being written: the upload waits for it.
    if (entry.value(kCreatedAt).isDouble())
        j->ownPendingSince.remove(id);
    else if (idOf(entry.value(kSenderUid)) == uid && !j->ownPendingSince.contains(id))
        j->ownPendingSince.insert(id, m_clock.elapsed());
    if (at >= 0 && stored == entry)
        return;
    save(*j, std::move(entry));
}

QCoro::Task<void> GroupChatHistory::flush(QString uid, QString roomId)
{
    const QPointer<GroupChatHistory> self(this);
    if (m_cloud.signedInUid() != uid)
        co_return;
    const QString key = keyOf(uid, roomId);
    // The shared pointer keeps the signal alive during the wait. If entries are still pending
    // afterwards, because they came late, were deferred or the upload failed, this flush makes its
    // own attempt and its caller gets that result.
    if (const std::shared_ptr<Upload> running = m_uploads.value(key)) {
        if (!running->done)
            co_await qCoro(&running->signal, &detail::Finished::finished);
        if (!self)
            co_return;
        if (pendingCount(uid, roomId) > 0)
            co_await flush(uid, roomId);
        co_return;
    }
    if (pendingCount(uid, roomId) == 0)
        co_return;
    const auto run = std::make_shared<Upload>();
    m_uploads.insert(key, run);
    // A failure is held back until waiting flushes are woken and the upload is unregistered;
    // thrown earlier, it would leave later flushes waiting for an upload that has ended.
    std::exception_ptr failure;
    try {
        co_await upload(key);
    } catch (...) {
        failure = std::current_exception();
    }
    run->done = true;
    Q_EMIT run->signal.finished();
    if (!self)
        co_return;
    // Has to come before releaseIdleRoom(), which keeps a journal whose upload is still
    // registered.
    if (m_uploads.value(key) == run)
        m_uploads.remove(key);
    releaseIdleRoom(key);
    Q_EMIT flushed(uid, roomId, !failure);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> GroupChatHistory::upload(QString key)
{
    const QPointer<GroupChatHistory> self(this);
    Journal *j = journal(key);
    if (!j)
        co_return;
    const QString uid = j->uid;
    const QString roomId = j->roomId;
    const data::GroupHistoryRepository index = m_cloud.index;
    // Own messages the server does not have yet: left pending for a later upload.
    QSet<QString> deferred;
    for (;;) {
        // The journal is looked up anew after each wait, as the old pointer may no longer be good.
        // A change of user ends the upload between batches.
        if (!self || !(j = journal(key)) || m_cloud.signedInUid() != uid)
            co_return;
        // Entries are copied because the journal may change during the waits below. With 250 timed
        // entries pending, the rounds take 100, 100 and 50; save() takes them out of pending, and
        // a fourth round finds nothing and ends.
        QList<QJsonObject> batch;
        for (const qsizetype at : j->pending) {
            const QJsonObject &entry = j->entries.at(at);
            if (deferred.contains(idOf(entry.value(kId))))
                continue;
            batch.append(entry);
            if (batch.size() == kUploadBatch)
                break;
        }
        if (batch.isEmpty())
            co_return;
        QList<data::HistoryIndexWrite> writes;
        QList<std::pair<QString, std::optional<QString>>> results;
        for (const QJsonObject &entry : std::as_const(batch)) {
            const QString id = idOf(entry.value(kId));
            std::optional<QString> sortKey;
            // A removed entry is written without a key, which deletes it from the index. One with
            // createdAt gets its key without asking the server; for the others the room's stored
            // message decides.
            if (entry.value(kRemoved).toBool(false)) {
            } else if (entry.value(kCreatedAt).isDouble()) {
                sortKey = hub::historySortKey(qint64(entry.value(kCreatedAt).toDouble()), id);
            } else {
                const data::StoredMessageTime stored = co_await index.messageTime(roomId, id);
                if (!self || !(j = journal(key)))
                    co_return;
                // Ends the upload before this batch is written, so its entries stay pending for a
                // later flush.
                if (stored.state == data::StoredMessageTime::State::NotTimestamp)
                    throw StateError(QStringLiteral("Message timestamp not ready: ") + id);
                if (stored.state == data::StoredMessageTime::State::Missing) {
                    // Only ids recorded by this process have a start time. With the default grace
                    // of 600000 ms, a message first recorded 2 minutes ago is put off, while one
                    // from 11 minutes ago, or one loaded from the file after a restart, is written
                    // without a key.
                    const auto since = j->ownPendingSince.constFind(id);
                    if (since != j->ownPendingSince.constEnd()
                        && m_clock.elapsed() - *since < m_ownPendingGraceMs) {
                        deferred.insert(id);
                        continue;
                    }
                } else {
                    sortKey = hub::historySortKey(stored.ms, id);
                }
            }
            writes.append({ id, sortKey });
            results.append({ id, sortKey });
        }
        if (!writes.isEmpty()) {
            // Entries are marked synced only after this returns; if it throws, they stay pending
            // and are sent again.
            co_await index.writeIndex(uid, roomId, writes);
            if (!self || !(j = journal(key)))
                co_return;
        }
        // The entry as it is now: a record may have completed it while the batch was out.
        for (const auto &[id, sortKey] : std::as_const(results)) {
            if (!j->positions.contains(id))
                continue;
            QJsonObject entry = j->entries.at(j->positions.value(id));
            entry.insert(kSynced, true);
            // Stores the key just uploaded, so that journal and index list the message under the
            // same one.
            if (sortKey)
                entry.insert(kSortKey, *sortKey);
            else
                entry.remove(kSortKey);
            save(*j, std::move(entry));
        }
    }
}

void GroupChatHistory::releaseRoom(const QString &roomId)
{
    // The keys are copied first because releaseIdleRoom() erases from m_journals, which would
    // break the loop, and still uses its key after that erase.
    QStringList keys;
    for (const auto &[key, j] : m_journals)
        if (j->roomId == roomId)
            keys.append(key);
    for (const QString &key : std::as_const(keys)) {
        // The mark stays while the journal is busy, and flush() finishes the release after its
        // upload.
        m_released.insert(key);
        releaseIdleRoom(key);
    }
}

void GroupChatHistory::releaseIdleRoom(const QString &key)
{
    Journal *j = journal(key);
    if (!j || !m_released.contains(key) || m_uploads.contains(key) || !j->pending.empty())
        return;
    if (j->lines > j->entries.size())
        compact(*j);
    m_journals.erase(key);
    m_released.erase(key);
    if (m_journals.empty() && m_timer) {
        delete m_timer;
        m_timer = nullptr;
    }
}

void GroupChatHistory::tick()
{
    const QString signedIn = m_cloud.signedInUid();
    // Copied before any flush starts, since a flush that ends may release its journal and so
    // change the map.
    QList<std::pair<QString, QString>> pairs;
    for (const auto &[key, j] : m_journals)
        pairs.append({ j->uid, j->roomId });
    for (const auto &[uid, roomId] : std::as_const(pairs)) {
        if (!signedIn.isEmpty() && uid == signedIn)
            spawn(this, flushFromTimer(uid, roomId));
    }
}

QCoro::Task<void> GroupChatHistory::flushFromTimer(QString uid, QString roomId)
{
    const QPointer<GroupChatHistory> self(this);
    std::exception_ptr failure;
    try {
        co_await flush(uid, roomId);
    } catch (...) {
        // Nobody waits for this result, so the failure is recorded instead of thrown; what is
        // still pending is tried again at a later tick.
        failure = std::current_exception();
    }
    if (failure && self)
        recordEvent(QStringLiteral("history_upload_failed"),
                    { { QStringLiteral("errorType"), ChatDiagnostics::typeNameOf(failure) } });
}

// ---- references ----

QList<data::HistoryReference> GroupChatHistory::localReferences(const QString &uid, const QString &roomId,
                                                                const QString &beforeKey, int limit) const
{
    QList<data::HistoryReference> out;
    const Journal *j = journal(keyOf(uid, roomId));
    if (!j || limit <= 0)
        return out;
    // With an empty id, lower_bound lands ahead of every entry that has beforeKey, so stepping
    // back gives strictly older ones: for keys k1, k2, k3 and beforeKey k3 the result is k2, k1.
    // An empty beforeKey starts from the newest.
    auto it = beforeKey.isEmpty() ? j->sorted.end() : j->sorted.lower_bound({ beforeKey, QString() });
    while (it != j->sorted.begin() && out.size() < limit) {
        --it;
        if (!it->second.isEmpty())
            out.append({ it->second, it->first });
    }
    return out;
}

QCoro::Task<QList<data::HistoryReference>> GroupChatHistory::page(QString uid, QString roomId,
                                                                  QString afterKey, int limit)
{
    const data::GroupHistoryRepository index = m_cloud.index;
    co_return co_await index.indexPage(uid, roomId, afterKey, limit);
}

} // namespace quillmere::app::history
