/*
 * Deletes secret notes once their time has come, driven by a single timer. start loads the notes
 * that already exist and onCommitted follows later changes; both use track and forget, which keep
 * m_expireAt (name to time) and m_queue (time and name, earliest first) in step. arm sets the
 * timer by the front of the queue, so it has to run after the queue changes. When the timer fires,
 * deleteDue turns the due entries into conditional deletes, and recheck brings back those that
 * failed.
 */
#include "server/functions/note_expiry.h"

#include <QDateTime>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace quillmere::server {

namespace {

// The longest single wait of the timer; a later time is reached in steps.
constexpr qint64 kLongestWaitMs = 60 * 60 * 1000;
// A delete that failed for another reason than the note itself is looked at again after this.
constexpr int kRetryMs = 1000;

// users/{uid}/notes/{id} or sent_notes/{id} directly below root.
bool isNoteCopy(const QString &root, const QString &name)
{
    // The size test comes first so that the index of the slash is in range. With root r,
    // r/sent_notes/x has 2 segments and passes, while r/users/u/notes/x/y has 5 and does not.
    if (name.size() <= root.size() + 1 || !name.startsWith(root) || name[root.size()] != u'/')
        return false;
    const QStringList segments = name.mid(root.size() + 1).split(u'/');
    return (segments.size() == 4 && segments[0] == u"users" && segments[2] == u"notes")
        || (segments.size() == 2 && segments[0] == u"sent_notes");
}

// Each user has a notes collection of their own, hence the search through all descendants;
// sent_notes is one collection below root. A notes collection elsewhere can turn up too and is
// sorted out by isNoteCopy.
cloud::Query secretNotes(const QString &root, const QString &collectionId, bool allDescendants)
{
    cloud::Query query;
    query.parent = root;
    query.collectionId = collectionId;
    query.allDescendants = allDescendants;
    query.where = cloud::Filter::where(cloud::FieldPath({ QStringLiteral("isSecret") }),
                                       cloud::FilterOp::Equal, cloud::Value::boolean(true));
    return query;
}

} // namespace

// Gives the time in milliseconds since the epoch, or 0 for a document that must not be deleted by
// time. Callers treat 0 as not tracked, so a negative time, raised to 0, means no expiry as well.
qint64 secretNoteExpiry(const QString &root, const cloud::Document &doc)
{
    if (!isNoteCopy(root, doc.name))
        return 0;
    const cloud::Value secret = doc.fields.value(QStringLiteral("isSecret"));
    if (secret.kind() != cloud::Value::Kind::Boolean || !secret.booleanValue())
        return 0;
    const cloud::Value at = doc.fields.value(QStringLiteral("expireAt"));
    if (at.kind() == cloud::Value::Kind::Integer)
        return std::max<qint64>(at.integerValue(), 0);
    // Rounding up keeps a note from going early: 1000.2 becomes 1001. The clamp keeps the
    // conversion to qint64 in range, and NaN or infinity falls through to 0.
    if (at.kind() == cloud::Value::Kind::Double && std::isfinite(at.doubleValue()))
        return qint64(std::clamp(std::ceil(at.doubleValue()), 0.0, 9.0e15));
    return 0;
}

SecretNoteExpiry::SecretNoteExpiry(DocumentStore &store, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_root(cloud::documentsRoot(store.projectId()))
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &SecretNoteExpiry::deleteDue);
    // Connected here rather than in start, so commits made before the initial load are followed
    // too.
    connect(&m_store, &DocumentStore::committed, this, &SecretNoteExpiry::onCommitted);
}

bool SecretNoteExpiry::start(QString *error)
{
    bool ok = true;
    for (const cloud::Query &query : { secretNotes(m_root, QStringLiteral("notes"), true),
                                       secretNotes(m_root, QStringLiteral("sent_notes"), false) }) {
        cloud::Status status;
        const QList<cloud::Document> docs = m_store.runQuery(query, status);
        // A failed query does not stop the other one: the notes that were found are tracked and
        // the timer is armed even though start returns false.
        if (!status.ok()) {
            if (error)
                *error = QStringLiteral("the secret notes could not be read: ") + status.message;
            ok = false;
        }
        for (const cloud::Document &doc : docs) {
            if (const qint64 at = secretNoteExpiry(m_root, doc))
                track(doc.name, at);
        }
    }
    arm();
    return ok;
}

void SecretNoteExpiry::onCommitted(const QList<CommitRecord> &commits)
{
    bool touched = false;
    for (const CommitRecord &commit : commits) {
        for (const DocumentChange &change : commit.changes) {
            if (!isNoteCopy(m_root, change.name))
                continue;
            touched = true;
            // A copy that was deleted, is no longer secret or has lost its time gives 0 and leaves
            // the queue; a changed time moves it.
            if (const qint64 at = change.after ? secretNoteExpiry(m_root, *change.after) : 0)
                track(change.name, at);
            else
                forget(change.name);
        }
    }
    if (touched)
        arm();
}

void SecretNoteExpiry::track(const QString &name, qint64 expireAt)
{
    auto it = m_expireAt.find(name);
    if (it != m_expireAt.end()) {
        if (*it == expireAt)
            return;
        // The queue entry is found by its old time, so it must go before that time is overwritten,
        // or a stale entry would stay behind.
        m_queue.erase({ *it, name });
        *it = expireAt;
    } else {
        m_expireAt.insert(name, expireAt);
    }
    m_queue.insert({ expireAt, name });
}

void SecretNoteExpiry::forget(const QString &name)
{
    if (auto it = m_expireAt.find(name); it != m_expireAt.end()) {
        m_queue.erase({ *it, name });
        m_expireAt.erase(it);
    }
}

void SecretNoteExpiry::arm()
{
    if (m_queue.empty()) {
        m_timer.stop();
        return;
    }
    // A time already past gives a wait of 0. A note due in three hours gives one hour, after which
    // deleteDue finds nothing due and arms again. The upper bound also keeps the cast to int in
    // range.
    const qint64 wait
        = std::clamp<qint64>(m_queue.begin()->first - QDateTime::currentMSecsSinceEpoch(), 0, kLongestWaitMs);
    m_timer.start(int(wait));
}

void SecretNoteExpiry::deleteDue()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Becomes null when this object is destroyed, which lets a commit callback that comes later
    // notice it.
    const QPointer<SecretNoteExpiry> self(this);
    while (!m_queue.empty() && m_queue.begin()->first <= now) {
        // Copied, because forget erases the queue entry it is read from.
        const QString name = m_queue.begin()->second;
        // Taking the entry out before the commit lets the loop reach the next one and end; a
        // failed delete returns through recheck.
        forget(name);
        WriteOp remove;
        remove.kind = WriteOp::Kind::Delete;
        remove.name = name;
        // Judged again as the copy stands when the delete is applied: one that is gone already is fine, one
        // that is no longer a secret note due by now stays.
        WriteCheck stillDue = [root = m_root](const QList<WrittenDocument> &written, const StateLookup &) {
            for (const WrittenDocument &doc : written) {
                const qint64 at = doc.before ? secretNoteExpiry(root, *doc.before) : 0;
                if (doc.before && (at == 0 || at > QDateTime::currentMSecsSinceEpoch()))
                    return cloud::Status::error(cloud::StatusCode::FailedPrecondition,
                                                QStringLiteral("no longer a secret note that is due"));
            }
            return cloud::Status();
        };
        m_store.commit(
            { remove }, {},
            [self, name](const CommitOutcome &outcome) {
                // A refusal by the check follows a change of the copy, which was judged on its own.
                if (!self || outcome.status.ok()
                    || outcome.status.code == cloud::StatusCode::FailedPrecondition)
                    return;
                qWarning("notes: the expired secret note %s could not be deleted: %s", qPrintable(name),
                         qPrintable(outcome.status.message));
                // With self as the context object, the pending call is dropped if this object is
                // destroyed first.
                QTimer::singleShot(kRetryMs, self, [self, name] { self->recheck(name); });
            },
            std::move(stillDue));
    }
    arm();
}

void SecretNoteExpiry::recheck(const QString &name)
{
    cloud::Status status;
    const std::optional<cloud::Document> doc = m_store.get(name, status);
    // An unreadable store is asked again after the same delay until a read succeeds, so the note
    // is not lost from tracking.
    if (!status.ok()) {
        QTimer::singleShot(kRetryMs, this, [this, name] { recheck(name); });
        return;
    }
    // A note still due goes back with its past time, so arm fires at once and the delete is tried
    // again. One that is gone or no longer secret stays untracked.
    if (const qint64 at = doc ? secretNoteExpiry(m_root, *doc) : 0) {
        track(name, at);
        arm();
    }
}

} // namespace quillmere::server
