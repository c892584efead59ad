#include "cloud/firestore/rest_client.h"

#include "cloud/core/codec.h"
#include "cloud/core/path.h"
#include "cloud/firestore/error.h"

#include <QJsonDocument>
#include <QNetworkReply>
#include <QPointer>

#include <qcoro/qcoronetworkreply.h>

namespace quillmere::cloud {

namespace {

QString encodePath(const QString &path)
{
    QStringList out;
    for (const QString &segment : path.split(u'/'))
        out << QString::fromLatin1(QUrl::toPercentEncoding(segment, "()$:"));
    return out.join(u'/');
}

Status statusOf(QNetworkReply *reply, const QJsonValue &body)
{
    const int http = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (http == 0)
        return Status::error(StatusCode::Unavailable, reply->errorString());
    QJsonObject errorBody = body.toObject();
    if (body.isArray()) {
        for (const QJsonValue &v : body.toArray()) {
            if (v.toObject().contains(QLatin1String("error")))
                errorBody = v.toObject();
        }
    }
    return Status::fromJson(errorBody, http);
}

} // namespace

Timestamp readTimeOf(const QJsonObject &o)
{
    return parseTimestamp(o.value(QLatin1String("readTime")).toString()).value_or(Timestamp {});
}

RestClient::RestClient(QUrl endpoint, QString projectId, QString apiKey, TokenProvider tokens)
    : m_endpoint(std::move(endpoint))
    , m_projectId(std::move(projectId))
    , m_apiKey(std::move(apiKey))
    , m_tokens(std::move(tokens))
{
}

RestClient::~RestClient()
{
    *m_alive = false;
}

QString RestClient::databaseName() const
{
    return QStringLiteral("projects/%1/databases/(default)").arg(m_projectId);
}

QString RestClient::documentsRoot() const
{
    return cloud::documentsRoot(m_projectId);
}

QUrl RestClient::url(const QString &path, const QUrlQuery &query) const
{
    QUrl u = m_endpoint;
    QString base = u.path(QUrl::FullyEncoded);
    if (base.endsWith(u'/'))
        base.chop(1);
    u.setPath(base + QStringLiteral("/v1/") + encodePath(path), QUrl::StrictMode);
    QUrlQuery q = query;
    if (!m_apiKey.isEmpty())
        q.addQueryItem(QStringLiteral("key"), m_apiKey);
    if (!q.isEmpty())
        u.setQuery(q);
    return u;
}

QCoro::Task<QJsonValue> RestClient::call(QByteArray verb, QString path, QJsonValue body)
{
    const std::shared_ptr<bool> alive = m_alive;
    auto gone
        = [] { return FirestoreError(StatusCode::Cancelled, QStringLiteral("The client was closed.")); };
    for (int attempt = 0;; ++attempt) {
        QNetworkRequest request(url(path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QString token;
        if (m_tokens)
            token = co_await m_tokens();
        if (!*alive)
            throw gone();
        if (!token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        QByteArray payload;
        if (body.isObject())
            payload = QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
        QPointer<QNetworkReply> reply = m_nam.sendCustomRequest(request, verb, payload);
        co_await qCoro(reply.data()).waitForFinished();
        if (!*alive || !reply)
            throw gone();
        const QByteArray data = reply->readAll();
        reply->deleteLater();
        const QJsonDocument parsed = QJsonDocument::fromJson(data);
        const QJsonValue json = parsed.isArray() ? QJsonValue(parsed.array()) : QJsonValue(parsed.object());
        const int http = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (http >= 200 && http < 300) {
            if (json.isArray()) {
                for (const QJsonValue &v : json.toArray()) {
                    if (v.toObject().contains(QLatin1String("error")))
                        throw FirestoreError(Status::fromJson(v.toObject(), 500));
                }
            }
            co_return json;
        }
        const Status status = statusOf(reply.data(), json);
        // An expired token is refreshed by the provider on the next call; one more try.
        if (status.code == StatusCode::Unauthenticated && attempt == 0 && m_tokens)
            continue;
        throw FirestoreError(status);
    }
}

QCoro::Task<QueryResult> RestClient::runQuery(const QString &parent, const QJsonObject &structuredQuery,
                                              const QByteArray &transaction)
{
    QJsonObject body { { QStringLiteral("structuredQuery"), structuredQuery } };
    if (!transaction.isEmpty())
        body.insert(QStringLiteral("transaction"), QString::fromLatin1(transaction.toBase64()));
    const QJsonValue json = co_await call("POST", parent + QStringLiteral(":runQuery"), body);
    QueryResult result;
    for (const QJsonValue &v : json.toArray()) {
        const QJsonObject o = v.toObject();
        if (o.contains(QLatin1String("readTime")))
            result.readTime = std::max(result.readTime, readTimeOf(o));
        if (!o.contains(QLatin1String("document")))
            continue;
        QString error;
        auto doc = decodeDocument(o.value(QLatin1String("document")).toObject(), &error);
        if (!doc)
            throw FirestoreError(StatusCode::Internal,
                                 QStringLiteral("Bad document in a query answer: ") + error);
        result.documents << *doc;
    }
    co_return result;
}

QCoro::Task<BatchGetResult> RestClient::batchGet(const QStringList &names, const QByteArray &transaction)
{
    QJsonObject body { { QStringLiteral("documents"), QJsonArray::fromStringList(names) } };
    if (!transaction.isEmpty())
        body.insert(QStringLiteral("transaction"), QString::fromLatin1(transaction.toBase64()));
    const QJsonValue json
        = co_await call("POST", databaseName() + QStringLiteral("/documents:batchGet"), body);
    BatchGetResult result;
    for (const QJsonValue &v : json.toArray()) {
        const QJsonObject o = v.toObject();
        result.readTime = std::max(result.readTime, readTimeOf(o));
        if (o.contains(QLatin1String("found"))) {
            auto doc = decodeDocument(o.value(QLatin1String("found")).toObject());
            if (doc)
                result.documents.append({ doc->name, *doc });
        } else if (o.contains(QLatin1String("missing"))) {
            result.documents.append({ o.value(QLatin1String("missing")).toString(), std::nullopt });
        }
    }
    co_return result;
}

QCoro::Task<CommitResult> RestClient::commit(const QList<Mutation> &writes, const QByteArray &transaction)
{
    QJsonArray list;
    for (const Mutation &m : writes)
        list.append(m.toJson());
    QJsonObject body { { QStringLiteral("writes"), list } };
    if (!transaction.isEmpty())
        body.insert(QStringLiteral("transaction"), QString::fromLatin1(transaction.toBase64()));
    const QJsonObject json
        = (co_await call("POST", databaseName() + QStringLiteral("/documents:commit"), body)).toObject();
    CommitResult result;
    result.commitTime
        = parseTimestamp(json.value(QLatin1String("commitTime")).toString()).value_or(Timestamp::now());
    for (const QJsonValue &v : json.value(QLatin1String("writeResults")).toArray()) {
        const QJsonObject o = v.toObject();
        WriteResult w;
        if (o.contains(QLatin1String("updateTime")))
            w.updateTime = parseTimestamp(o.value(QLatin1String("updateTime")).toString());
        for (const QJsonValue &t : o.value(QLatin1String("transformResults")).toArray())
            w.transformResults << decodeValue(t).value_or(Value::null());
        result.writeResults << w;
    }
    co_return result;
}

QCoro::Task<QByteArray> RestClient::beginTransaction(const QByteArray &retryTransaction)
{
    QJsonObject readWrite;
    if (!retryTransaction.isEmpty())
        readWrite.insert(QStringLiteral("retryTransaction"),
                         QString::fromLatin1(retryTransaction.toBase64()));
    const QJsonObject body { { QStringLiteral("options"),
                               QJsonObject { { QStringLiteral("readWrite"), readWrite } } } };
    const QJsonObject json
        = (co_await call("POST", databaseName() + QStringLiteral("/documents:beginTransaction"), body))
              .toObject();
    co_return QByteArray::fromBase64(json.value(QLatin1String("transaction")).toString().toLatin1());
}

QCoro::Task<void> RestClient::rollback(const QByteArray &transaction)
{
    const QJsonObject body { { QStringLiteral("transaction"), QString::fromLatin1(transaction.toBase64()) } };
    co_await call("POST", databaseName() + QStringLiteral("/documents:rollback"), body);
}

} // namespace quillmere::cloud
