#pragma once

#include "cloud/core/document.h"
#include "cloud/firestore/mutation.h"
#include "cloud/net/http_call.h"
#include "cloud/net/tokens.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>
#include <QUrlQuery>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace quillmere::cloud {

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

// URL query parameters in order; a name may repeat ("updateMask.fieldPaths" once per path).
using QueryParams = QList<std::pair<QString, QString>>;

struct CallOptions {
    int deadlineMs = 0; // 0: the client's default
    // The account the call must go out as; it is dropped (cancelled) when the token belongs to another.
    std::optional<QString> asUid;
};

// The documents REST calls. Failures throw FirestoreError; transport failures, deadlines and aborted calls
// read as unavailable. Every call has a deadline.
class RestClient {
public:
    RestClient(QUrl endpoint, QString projectId, QString apiKey, TokenProvider tokens,
               QNetworkAccessManager *network = nullptr, int deadlineMs = 30000);
    ~RestClient();

    QString databaseName() const;
    QString documentsRoot() const;

    QCoro::Task<QueryResult> runQuery(QString parent, QJsonObject structuredQuery,
                                      QByteArray transaction = {}, CallOptions options = {});
    QCoro::Task<BatchGetResult> batchGet(QStringList names, QByteArray transaction = {},
                                         CallOptions options = {});
    QCoro::Task<CommitResult> commit(QList<Mutation> writes, QByteArray transaction = {},
                                     CallOptions options = {});
    QCoro::Task<QByteArray> beginTransaction(QByteArray retryTransaction = {}, CallOptions options = {});
    QCoro::Task<void> rollback(QByteArray transaction, CallOptions options = {});

    // The URL of a path below /v1/ (segments percent-encoded as needed), with the parameters and the key.
    QUrl url(const QString &path, const QueryParams &params = {}) const;
    QUrl url(const QString &path, const QUrlQuery &query) const;
    const QUrl &endpoint() const { return m_endpoint; }
    const TokenProvider &tokens() const { return m_tokens; }
    int deadlineMs() const { return m_deadlineMs; }

    // One request; the parsed JSON body on success. body undefined: no body.
    QCoro::Task<QJsonValue> call(QByteArray verb, QString path, QJsonValue body, QueryParams params = {},
                                 CallOptions options = {});

    // Every call in flight ends now as unavailable (its answer, if one still comes, is dropped).
    void abortAll();

private:
    QNetworkAccessManager *m_network;
    QUrl m_endpoint;
    QString m_projectId;
    QString m_apiKey;
    TokenProvider m_tokens;
    int m_deadlineMs;
    std::unique_ptr<RequestScope> m_scope;
    // Calls still waiting when the client goes away end with "cancelled" instead of touching it.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// "2024-01-01T00:00:00Z" or nothing.
Timestamp readTimeOf(const QJsonObject &o);

} // namespace quillmere::cloud
