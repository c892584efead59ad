#pragma once

#include "cloud/core/value.h"
#include "server/store/document_store.h"

#include <QByteArray>
#include <QHash>

#include <optional>

namespace quillmere::server {

struct Transaction {
    QByteArray id;
    QString uid; // only the user who began it may use it
    bool readOnly = false;
    std::optional<cloud::Timestamp> readTime;
    ReadSet reads;
    qint64 startedMs = 0;
};

// Open optimistic transactions. Nothing is locked: reads are recorded and the commit checks them.
class TransactionRegistry {
public:
    static constexpr qint64 kLifetimeMs = 5 * 60 * 1000;
    static constexpr int kMaxOpen = 10000;

    // Empty when too many are open.
    QByteArray begin(const QString &uid, bool readOnly, std::optional<cloud::Timestamp> readTime);
    // The live transaction of that user, or nullptr (unknown, expired or someone else's).
    Transaction *find(const QByteArray &id, const QString &uid);
    std::optional<Transaction> take(const QByteArray &id, const QString &uid);

private:
    void expire();
    QHash<QByteArray, Transaction> m_open;
};

} // namespace quillmere::server
