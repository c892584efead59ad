#include "server/documents/transactions.h"

#include <QDateTime>

#include <sodium.h>

namespace quillmere::server {

QByteArray TransactionRegistry::begin(const QString &uid, bool readOnly,
                                      std::optional<cloud::Timestamp> readTime)
{
    expire();
    if (open_.size() >= kMaxOpen)
        return {};
    QByteArray id(16, '\0');
    randombytes_buf(id.data(), size_t(id.size()));
    open_.insert(id, Transaction { id, uid, readOnly, readTime, {}, QDateTime::currentMSecsSinceEpoch() });
    return id;
}

Transaction *TransactionRegistry::find(const QByteArray &id, const QString &uid)
{
    expire();
    auto it = open_.find(id);
    if (it == open_.end() || it->uid != uid)
        return nullptr;
    return &*it;
}

std::optional<Transaction> TransactionRegistry::take(const QByteArray &id, const QString &uid)
{
    Transaction *t = find(id, uid);
    if (!t)
        return std::nullopt;
    Transaction out = std::move(*t);
    open_.remove(id);
    return out;
}

void TransactionRegistry::expire()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (auto it = open_.begin(); it != open_.end();) {
        if (now - it->startedMs > kLifetimeMs)
            it = open_.erase(it);
        else
            ++it;
    }
}

} // namespace quillmere::server
