#pragma once

#include "cloud/core/document.h"
#include "cloud/firestore/mutation.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QUrl>
#include <QUrlQuery>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace quillmere::cloud {

// Hands out the caller's current ID token (empty: no Authorization header).
using TokenProvider = std::function<QCoro::Task<QString>()>;

struct QueryResult {
    QList<Document> documents;
    Timestamp readTime;
};

struct CommitResult {
    QList<WriteResult> writeResults;
    Timestamp commitTime;
};

struct BatchGetResult {
    QList<std::pair<QString, std::optional<Document>>> documents; // missing ones as nullopt
    Timestamp readTime;
};

// The documents REST calls. Failures throw FirestoreError; transport failures read as unavailable.
class RestClient {
public:
    RestClient(QUrl endpoint, QString projectId, QString apiKey, TokenProvider tokens);
    ~RestClient();

    QString databaseName() const;
    QString documentsRoot() const;

    QCoro::Task<QueryResult> runQuery(const QString &parent, const QJsonObject &structuredQuery,
                                      const QByteArray &transaction = {});
    QCoro::Task<BatchGetResult> batchGet(const QStringList &names, const QByteArray &transaction = {});
    QCoro::Task<CommitResult> commit(const QList<Mutation> &writes, const QByteArray &transaction = {});
    QCoro::Task<QByteArray> beginTransaction(const QByteArray &retryTransaction = {});
    QCoro::Task<void> rollback(const QByteArray &transaction);

    // The URL of a path below /v1/ (segments percent-encoded as needed).
    QUrl url(const QString &path, const QUrlQuery &query = {}) const;
    const QUrl &endpoint() const { return m_endpoint; }
    TokenProvider tokens() const { return m_tokens; }

    // One request; the parsed JSON body on success.
    QCoro::Task<QJsonValue> call(QByteArray verb, QString path, QJsonValue body);

private:
    QNetworkAccessManager m_nam;
    QUrl m_endpoint;
    QString m_projectId;
    QString m_apiKey;
    TokenProvider m_tokens;
    // Calls still waiting when the client goes away end with "cancelled" instead of touching it.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// "2024-01-01T00:00:00Z" or nothing.
Timestamp readTimeOf(const QJsonObject &o);

} // namespace quillmere::cloud
