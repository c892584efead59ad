#include "cloud/firestore/local_store.h"

namespace quillmere::cloud {

bool LocalStore::applyRemote(const QString &name, const std::optional<Document> &doc, Timestamp version)
{
    auto it = m_cache.find(name);
    if (it != m_cache.end()) {
        if (version < it->version || (version == it->version && !it->fromAck)) {
            settle(name, version);
            return false;
        }
    }
    const bool changed = it == m_cache.end() || it->doc.has_value() != doc.has_value()
        || (doc && (it->doc->fields != doc->fields || it->doc->updateTime != doc->updateTime));
    m_cache.insert(name, Entry { doc, version, false });
    m_acked.remove(name);
    settle(name, version);
    return changed;
}

void LocalStore::settle(const QString &name, Timestamp version)
{
    for (auto b = m_queue.begin(); b != m_queue.end();) {
        if (b->acked && b->waiting.contains(name) && version >= b->commitTime)
            b->waiting.remove(name);
        if (b->acked && b->waiting.isEmpty())
            b = m_queue.erase(b);
        else
            ++b;
    }
}

const LocalStore::Entry *LocalStore::entry(const QString &name) const
{
    auto it = m_cache.constFind(name);
    return it == m_cache.cend() ? nullptr : &*it;
}

int LocalStore::addBatch(QList<Mutation> mutations, Timestamp localWriteTime)
{
    Batch b;
    b.id = m_nextBatchId++;
    b.mutations = std::move(mutations);
    b.localWriteTime = localWriteTime;
    m_queue << b;
    return b.id;
}

QStringList LocalStore::acknowledge(int batchId, const QList<WriteResult> &results, Timestamp commitTime)
{
    QStringList unknown;
    for (qsizetype i = 0; i < m_queue.size(); ++i) {
        Batch &b = m_queue[i];
        if (b.id != batchId)
            continue;
        b.acked = true;
        b.commitTime = commitTime;
        for (qsizetype m = 0; m < b.mutations.size(); ++m) {
            const Mutation &mut = b.mutations[m];
            if (mut.kind == Mutation::Kind::Verify)
                continue;
            const Entry *e = entry(mut.name);
            const WriteResult result = m < results.size() ? results[m] : WriteResult {};
            const auto after
                = mut.applyCommitted(e ? e->doc : std::nullopt, e != nullptr, result, commitTime);
            if (!after) {
                b.waiting.insert(mut.name);
                unknown << mut.name;
                continue;
            }
            const Timestamp version = *after ? (*after)->updateTime : commitTime;
            if (e && e->version > version)
                continue; // the stream already brought something newer
            m_cache.insert(mut.name, Entry { *after, version, true });
            m_acked.insert(mut.name);
        }
        if (b.waiting.isEmpty())
            m_queue.removeAt(i);
        break;
    }
    return unknown;
}

void LocalStore::reject(int batchId)
{
    m_queue.removeIf([&](const Batch &b) { return b.id == batchId; });
}

bool LocalStore::hasBatch(int batchId) const
{
    return std::any_of(m_queue.cbegin(), m_queue.cend(), [&](const Batch &b) { return b.id == batchId; });
}

std::optional<Document> LocalStore::localView(const QString &name, bool useCache) const
{
    std::optional<Document> doc;
    if (useCache) {
        if (const Entry *e = entry(name))
            doc = e->doc;
    }
    for (const Batch &b : m_queue) {
        if (b.acked && !b.waiting.contains(name))
            continue;
        for (const Mutation &m : b.mutations) {
            if (m.name == name)
                doc = m.applyLocal(doc, b.localWriteTime);
        }
    }
    return doc;
}

bool LocalStore::hasPendingWrites(const QString &name) const
{
    for (const Batch &b : m_queue) {
        if (b.acked && !b.waiting.contains(name))
            continue;
        for (const Mutation &m : b.mutations) {
            if (m.name == name && m.kind != Mutation::Kind::Verify)
                return true;
        }
    }
    return false;
}

QSet<QString> LocalStore::pendingNames() const
{
    QSet<QString> out;
    for (const Batch &b : m_queue) {
        for (const Mutation &m : b.mutations) {
            if (!b.acked || b.waiting.contains(m.name))
                out.insert(m.name);
        }
    }
    return out;
}

} // namespace quillmere::cloud
