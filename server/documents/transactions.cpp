/*
 * Keeps open transactions in a hash keyed by random id, and a second hash that counts them per
 * user. No timer runs: begin and find, and take through find, first sweep out entries older than
 * five minutes. Whatever removes an entry must also call forget, or the user's count stays too
 * high and begin refuses too early.
 */
#include "server/documents/transactions.h"

#include <QDateTime>

#include <sodium.h>

namespace quillmere::server {

QByteArray TransactionRegistry::begin(const QString &uid, bool readOnly,
                                      std::optional<cloud::Timestamp> readTime)
{
    expire();
    if (m_open.size() >= kMaxOpen || m_openByUser.value(uid) >= kMaxOpenPerUser)
        return {};
    QByteArray id(16, '\0');
    randombytes_buf(id.data(), size_t(id.size()));
    m_open.insert(id, Transaction { id, uid, readOnly, readTime, {}, QDateTime::currentMSecsSinceEpoch() });
    ++m_openByUser[uid];
    return id;
}

Transaction *TransactionRegistry::find(const QByteArray &id, const QString &uid)
{
    expire();
    auto it = m_open.find(id);
    if (it == m_open.end() || it->uid != uid)
        return nullptr;
    return &*it;
}

std::optional<Transaction> TransactionRegistry::take(const QByteArray &id, const QString &uid)
{
    Transaction *t = find(id, uid);
    if (!t)
        return std::nullopt;
    // Moved out first, because t points into the hash and dangles after remove.
    Transaction out = std::move(*t);
    m_open.remove(id);
    forget(out);
    return out;
}

void TransactionRegistry::expire()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (auto it = m_open.begin(); it != m_open.end();) {
        if (now - it->startedMs > kLifetimeMs) {
            // Must precede erase, which destroys the uid that forget reads.
            forget(*it);
            it = m_open.erase(it);
        } else
            ++it;
    }
}

void TransactionRegistry::forget(const Transaction &t)
{
    auto it = m_openByUser.find(t.uid);
    if (it != m_openByUser.end() && --*it <= 0)
        m_openByUser.erase(it);
}

} // namespace quillmere::server
