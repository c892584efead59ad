#pragma once

#include "server/documents/transactions.h"
#include "server/documents/write_parser.h"
#include "server/route_module.h"
#include "server/server_context.h"

namespace quillmere::server {

// The documents REST interface under /v1/projects/{p}/databases/(default)/documents.
class DocumentsModule : public RouteModule {
public:
    explicit DocumentsModule(ServerContext &context);
    bool handle(const HttpRequest &request, HttpResponder responder) override;

private:
    struct Call {
        const HttpRequest &request;
        HttpResponder responder;
        TokenClaims user;
        cloud::ResourceName resource; // what the URL names (root, collection or document)
        QString verb; // after ":" in the last segment, or empty
        QJsonObject body;
    };
    // Where a read happens: inside a transaction (recorded), or at the current state.
    struct ReadContext {
        Transaction *transaction = nullptr;
        QByteArray newTransaction; // id to report in the first answer element
    };

    void dispatch(Call &call);
    // reads
    void getDocument(Call &call);
    void listDocuments(Call &call);
    void batchGet(Call &call);
    void runQuery(Call &call);
    void runAggregationQuery(Call &call);
    void listCollectionIds(Call &call);
    // writes
    void createDocument(Call &call);
    void patchDocument(Call &call);
    void deleteDocument(Call &call);
    void beginTransaction(Call &call);
    void commit(Call &call);
    void rollback(Call &call);

    std::optional<ReadContext> readContext(Call &call, const QJsonValue &transaction,
                                           const QJsonValue &newTransaction, const QJsonValue &readTime);
    std::optional<QByteArray> beginFromOptions(Call &call, const QJsonValue &options);
    std::optional<cloud::Query> parseQuery(Call &call, const QJsonValue &structuredQuery);
    // The query's results, recorded in the transaction; nothing when the store failed (then answered).
    std::optional<QList<cloud::Document>> queryInContext(Call &call, const cloud::Query &query,
                                                         ReadContext &context, cloud::Timestamp &readTime);
    std::optional<Precondition> queryPrecondition(Call &call);
    std::optional<QList<cloud::FieldPath>> mask(Call &call);
    void submitAndReturnDocument(Call &call, const WriteOp &op, const QList<cloud::FieldPath> &mask);
    // A read's place from the URL's transaction or readTime parameter.
    std::optional<ReadContext> urlReadContext(Call &call);
    // False after answering PERMISSION_DENIED when the access rules refuse the caller this read.
    bool mayRead(Call &call, const QString &name, const std::optional<cloud::Document> &doc);
    bool mayQuery(Call &call, const cloud::Query &query);
    void submit(Call &call, QList<WriteOp> writes, ReadSet reads,
                std::function<void(const CommitOutcome &, HttpResponder &)> answer);

    ServerContext &m_context;
    WriteParser m_parser;
    TransactionRegistry m_transactions;
};

// Transaction ids travel as base64, standard or URL-safe.
QByteArray transactionId(const QJsonValue &text);

} // namespace quillmere::server
