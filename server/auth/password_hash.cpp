/*
 * Hashes and checks passwords with libsodium, and runs such slow work on the global thread pool
 * without blocking the owner's thread. A job enters through enqueue(), runs on a pool thread, and
 * is then posted back to the owner's thread, where the next job of its key starts and its result
 * is delivered. The job table is touched only on the owner's thread, so it needs no lock.
 */
#include "server/auth/password_hash.h"

#include <sodium.h>

namespace quillmere::server {

QByteArray hashPassword(const QString &password, HashCost cost)
{
    const QByteArray utf8 = password.toUtf8();
    const bool minimal = cost == HashCost::Minimal;
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, utf8.constData(), quint64(utf8.size()),
                              minimal ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              minimal ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE,
                              crypto_pwhash_ALG_ARGON2ID13)
        != 0)
        return {};
    // The string carries its own salt and limits, so verifyPassword() needs no HashCost. An empty
    // result means hashing failed, for instance for lack of memory.
    return QByteArray(out);
}

bool verifyPassword(const QByteArray &hash, const QString &password)
{
    if (hash.isEmpty() || hash.size() >= crypto_pwhash_STRBYTES)
        return false;
    const QByteArray utf8 = password.toUtf8();
    return crypto_pwhash_str_verify(hash.constData(), utf8.constData(), quint64(utf8.size())) == 0;
}

HashQueue::HashQueue(int maxKeys, int maxPerKey, QObject *parent)
    : QObject(parent)
    , m_maxKeys(std::max(1, maxKeys))
    , m_reservedKeys(m_maxKeys > 1 ? std::max(1, m_maxKeys / 4) : 0)
    , m_maxPerKey(std::max(1, maxPerKey))
{
}

bool HashQueue::enqueue(const QString &key, Who who, std::function<void()> work, std::function<void()> done)
{
    auto it = m_jobs.find(key);
    if (it == m_jobs.end()) {
        if (m_jobs.size() >= (who == Who::Known ? m_maxKeys : m_maxKeys - m_reservedKeys))
            return false;
        m_jobs.insert(key, { Job { std::move(work), std::move(done) } });
        startNext(key);
        return true;
    }
    if (it->size() >= m_maxPerKey)
        return false;
    it->append(Job { std::move(work), std::move(done) });
    return true;
}

void HashQueue::startNext(const QString &key)
{
    const auto it = m_jobs.constFind(key);
    if (it == m_jobs.cend() || it->isEmpty())
        return;
    QPointer<HashQueue> guard(this);
    // Copied, not moved out: the job stays first in its list while running, which marks the key as
    // busy.
    std::function<void()> work = it->first().work;
    QThreadPool::globalInstance()->start([guard, key, work = std::move(work)] {
        work();
        QMetaObject::invokeMethod(
            guard.data(),
            [guard, key] {
                if (!guard)
                    return;
                auto it = guard->m_jobs.find(key);
                if (it == guard->m_jobs.end())
                    return;
                const Job job = it->takeFirst();
                if (it->isEmpty())
                    guard->m_jobs.erase(it);
                else
                    guard->startNext(key);
                job.done();
            },
            Qt::QueuedConnection);
    });
}

} // namespace quillmere::server
