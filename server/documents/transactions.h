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
    // One user (however many processes it runs) can never take the places of everyone else.
    static constexpr int kMaxOpenPerUser = 100;

    // Empty when too many are open, in all or by this user.
    QByteArray begin(const QString &uid, bool readOnly, std::optional<cloud::Timestamp> readTime);
    // The live transaction of that user, or nullptr (unknown, expired or someone else's).
    Transaction *find(const QByteArray &id, const QString &uid);
    std::optional<Transaction> take(const QByteArray &id, const QString &uid);

private:
    void expire();
    void forget(const Transaction &t);
    QHash<QByteArray, Transaction> m_open;
    QHash<QString, int> m_openByUser;
};

} // namespace quillmere::server
