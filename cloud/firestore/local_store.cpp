/*
 * Keeps the server's copies of documents with a count of their holders, and a queue of local write
 * batches that is laid over those copies when a view reads them. A batch enters through
 * addBatch(); acknowledge() notes for each written document the version that contains the write,
 * and applyRemote() or settle() strikes these off until the batch leaves with the last one. A
 * queued batch has one hold and one m_touched count for each name it writes, both given back in
 * dropBatchAt(). Names without a count skip the queue when read.
 */
#include "cloud/firestore/local_store.h"

namespace quillmere::cloud {

// A set, so a batch that changes one document twice still holds and counts it once. Verify writes
// nothing and is left out.
QSet<QString> LocalStore::Batch::names() const
{
    QSet<QString> out;
    for (const Mutation &m : mutations) {
        if (m.kind != Mutation::Kind::Verify)
            out.insert(m.name);
    }
    return out;
}

bool LocalStore::applyRemote(const QString &name, const std::optional<Document> &doc, Timestamp version)
{
    auto it = m_cache.find(name);
    // An equal version passes: it may be the copy that settles an acknowledged write.
    if (it != m_cache.end() && version < it->version)
        return false;
    // Compared before the insert replaces the entry. A copy that only has a newer version is
    // stored, but reported as unchanged.
    const bool changed = it == m_cache.end() || it->doc.has_value() != doc.has_value()
        || (doc && (it->doc->fields != doc->fields || it->doc->updateTime != doc->updateTime));
    m_cache.insert(name, Entry { doc, version });
    // With no holder there will be no release to note the name later, so it becomes a candidate
    // for collection now.
    if (!m_holds.contains(name))
        m_maybeGarbage.insert(name);
    settleContained(name, version);
    return changed;
}

void LocalStore::settleContained(const QString &name, Timestamp version)
{
    if (!m_touched.contains(name))
        return;
    // The index moves on only when the batch stays; after a drop the next batch has slid into the
    // same place.
    for (qsizetype i = 0; i < m_queue.size();) {
        Batch &b = m_queue[i];
        auto u = b.acked ? b.unsettled.find(name) : b.unsettled.end();
        // A write contained from version 10 settles with a server copy at 10 or later, but not
        // with one at 9. Batches not yet acknowledged are passed over.
        if (u != b.unsettled.end() && *u <= version) {
            b.unsettled.erase(u);
            if (b.unsettled.isEmpty()) {
                dropBatchAt(i);
                continue;
            }
        }
        ++i;
    }
}

const LocalStore::Entry *LocalStore::entry(const QString &name) const
{
    auto it = m_cache.constFind(name);
    return it == m_cache.cend() ? nullptr : &*it;
}

void LocalStore::hold(const QString &name)
{
    ++m_holds[name];
}

void LocalStore::release(const QString &name)
{
    auto it = m_holds.find(name);
    if (it == m_holds.end())
        return;
    // The last release only notes the entry. A new hold before the next collectGarbage() keeps it.
    if (--*it <= 0) {
        m_holds.erase(it);
        noteZero(name);
    }
}

void LocalStore::noteZero(const QString &name)
{
    if (m_cache.contains(name))
        m_maybeGarbage.insert(name);
}

QStringList LocalStore::collectGarbage()
{
    QStringList dropped;
    for (const QString &name : std::as_const(m_maybeGarbage)) {
        // Holds are checked again, since a noted name may have found a new holder meanwhile.
        if (!m_holds.contains(name) && m_cache.remove(name))
            dropped << name;
    }
    m_maybeGarbage.clear();
    return dropped;
}

void LocalStore::clearCache()
{
    m_cache.clear();
    m_maybeGarbage.clear();
}

int LocalStore::addBatch(QList<Mutation> mutations, Timestamp localWriteTime, QString uid)
{
    Batch b;
    b.id = m_nextBatchId++;
    b.uid = std::move(uid);
    b.mutations = std::move(mutations);
    b.localWriteTime = localWriteTime;
    for (const QString &name : b.names()) {
        hold(name);
        ++m_touched[name];
    }
    m_queue << b;
    return b.id;
}

void LocalStore::acknowledge(int batchId, const QList<WriteResult> &results, Timestamp commitTime)
{
    for (qsizetype i = 0; i < m_queue.size(); ++i) {
        Batch &b = m_queue[i];
        if (b.id != batchId)
            continue;
        b.acked = true;
        b.commitTime = commitTime;
        for (qsizetype m = 0; m < b.mutations.size(); ++m) {
            // Results are matched by position in the whole mutation list, so a Verify is skipped
            // without shifting the index.
            const Mutation &mut = b.mutations[m];
            if (mut.kind == Mutation::Kind::Verify)
                continue;
            // Deletes answer without a version: the commit time is the first one that contains them.
            const WriteResult result = m < results.size() ? results[m] : WriteResult {};
            const Timestamp version
                = mut.kind == Mutation::Kind::Delete ? commitTime : result.updateTime.value_or(commitTime);
            // If a batch writes one document several times, the version of its last mutation
            // counts.
            b.unsettled.insert(mut.name, version);
        }
        // What the cache holds already may contain the write (a change that changed nothing, or the
        // stream was faster than the answer).
        for (auto u = b.unsettled.begin(); u != b.unsettled.end();) {
            const Entry *e = entry(u.key());
            if (e && e->version >= *u)
                u = b.unsettled.erase(u);
            else
                ++u;
        }
        // The drop leaves the reference to the batch dangling, so nothing may use it afterwards.
        if (b.unsettled.isEmpty())
            dropBatchAt(i);
        return;
    }
}

void LocalStore::reject(int batchId)
{
    for (qsizetype i = 0; i < m_queue.size(); ++i) {
        if (m_queue[i].id == batchId) {
            dropBatchAt(i);
            return;
        }
    }
}

void LocalStore::settle(int batchId, const QString &name)
{
    for (qsizetype i = 0; i < m_queue.size(); ++i) {
        Batch &b = m_queue[i];
        if (b.id != batchId)
            continue;
        // Settling a name a second time changes nothing, as remove() then finds no entry.
        if (b.acked && b.unsettled.remove(name) && b.unsettled.isEmpty())
            dropBatchAt(i);
        return;
    }
}

void LocalStore::dropBatchAt(qsizetype index)
{
    // Moved out of the queue first, because its names are still needed to give back the counts and
    // holds.
    const Batch b = m_queue.takeAt(index);
    for (const QString &name : b.names()) {
        auto t = m_touched.find(name);
        if (t != m_touched.end() && --*t <= 0)
            m_touched.erase(t);
        release(name);
    }
}

QList<LocalStore::Batch> LocalStore::takeAll()
{
    QList<Batch> pending;
    while (!m_queue.isEmpty()) {
        if (!m_queue.first().acked)
            pending << m_queue.first();
        // The holds go here also for the batches that are returned, so restore() must take them
        // again.
        dropBatchAt(0);
    }
    return pending;
}

void LocalStore::restore(QList<Batch> batches)
{
    for (Batch &b : batches) {
        // Names are read before the batch is moved into the queue. It keeps its id, so later
        // answers still find it.
        for (const QString &name : b.names()) {
            hold(name);
            ++m_touched[name];
        }
        m_queue << std::move(b);
    }
}

bool LocalStore::hasBatch(int batchId) const
{
    return batch(batchId) != nullptr;
}

const LocalStore::Batch *LocalStore::batch(int batchId) const
{
    for (const Batch &b : m_queue) {
        if (b.id == batchId)
            return &b;
    }
    return nullptr;
}

QList<std::pair<int, QString>> LocalStore::unsettled() const
{
    QList<std::pair<int, QString>> out;
    for (const Batch &b : m_queue) {
        for (auto it = b.unsettled.cbegin(); it != b.unsettled.cend(); ++it)
            out.append({ b.id, it.key() });
    }
    return out;
}

bool LocalStore::applies(const Batch &b, const QString &name, Horizon horizon) const
{
    if (!b.acked)
        return true;
    const auto u = b.unsettled.constFind(name);
    if (u == b.unsettled.cend())
        return false;
    // For a write at version 10, a view at horizon 9 still applies the overlay, while one at 10
    // has it from the server. A view without a horizon applies it.
    return !(horizon && *horizon >= *u);
}

std::optional<Document> LocalStore::localView(const QString &name, Horizon horizon) const
{
    std::optional<Document> doc;
    if (const Entry *e = entry(name))
        doc = e->doc;
    if (!m_touched.contains(name))
        return doc;
    // Queue order matters: each mutation works on the result of the one before, so a later batch
    // builds on an earlier one.
    for (const Batch &b : m_queue) {
        if (!applies(b, name, horizon))
            continue;
        for (const Mutation &m : b.mutations) {
            if (m.name == name)
                doc = m.applyLocal(doc, b.localWriteTime);
        }
    }
    return doc;
}

bool LocalStore::hasPendingWrites(const QString &name, Horizon horizon) const
{
    if (!m_touched.contains(name))
        return false;
    for (const Batch &b : m_queue) {
        if (!applies(b, name, horizon))
            continue;
        for (const Mutation &m : b.mutations) {
            // A Verify alone changes nothing the view shows, so it does not make a document
            // pending.
            if (m.name == name && m.kind != Mutation::Kind::Verify)
                return true;
        }
    }
    return false;
}

} // namespace quillmere::cloud
