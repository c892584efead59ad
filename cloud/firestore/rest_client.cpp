/*
 * Carries the Firestore document operations over HTTP as JSON. The operations build a body and
 * hand it to call(), which adds the token, sends the request, retries once after an authentication
 * refusal and turns failures into FirestoreError; the operation then decodes the JSON it gets
 * back. The coroutines may outlive the client, so call() copies what it needs up front and tests
 * the shared m_alive flag after each wait. Transactions travel as raw bytes in the interface and
 * as base64 in the JSON.
 */
#include "cloud/firestore/rest_client.h"

#include "cloud/core/codec.h"
#include "cloud/core/path.h"
#include "cloud/firestore/error.h"

#include <QJsonDocument>

namespace quillmere::cloud {

namespace {

// Encodes segment by segment so the slashes survive as separators. Parentheses, "$" and ":" stay
// literal, which keeps "(default)" and suffixes such as ":runQuery" intact: "a b/c:commit" becomes
// "a%20b/c:commit".
QString encodePath(const QString &path)
{
    QStringList out;
    for (const QString &segment : path.split(u'/'))
        out << QString::fromLatin1(QUrl::toPercentEncoding(segment, "()$:"));
    return out.join(u'/');
}

// An error body may be a plain object or an array with the error in one of its elements. For an
// array the last element with an "error" key is used; with none, errorBody stays empty and the
// HTTP status is all that fromJson has to go on.
Status statusOf(int http, const QJsonValue &body)
{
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

// A missing or unparsable time gives a default Timestamp rather than a failure, so callers can
// fold it in with std::max.
Timestamp readTimeOf(const QJsonObject &o)
{
    return parseTimestamp(o.value(QLatin1String("readTime")).toString()).value_or(Timestamp {});
}

// A deadline of zero or less is replaced by 30000 ms, so m_deadlineMs is always positive and
// call() can use it as its fallback.
RestClient::RestClient(QUrl endpoint, QString projectId, QString apiKey, TokenProvider tokens,
                       QNetworkAccessManager *network, int deadlineMs)
    : m_network(network)
    , m_endpoint(std::move(endpoint))
    , m_projectId(std::move(projectId))
    , m_apiKey(std::move(apiKey))
    , m_tokens(std::move(tokens))
    , m_deadlineMs(deadlineMs > 0 ? deadlineMs : 30000)
    , m_scope(std::make_unique<RequestScope>())
{
}

// Waiting coroutines hold their own copy of this shared pointer, so they can still read the flag
// after the client is gone.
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

QUrl RestClient::url(const QString &path, const QueryParams &params) const
{
    QUrl u = m_endpoint;
    // The endpoint may have a path of its own, with or without a final slash: "/base/" and "/base"
    // both lead to "/base/v1/...".
    QString base = u.path(QUrl::FullyEncoded);
    if (base.endsWith(u'/'))
        base.chop(1);
    // The path is already percent-encoded at this point. StrictMode takes the %XX sequences as
    // they stand; a decoded mode would encode the "%" again.
    u.setPath(base + QStringLiteral("/v1/") + encodePath(path), QUrl::StrictMode);
    QueryParams all = params;
    // The key goes after the caller's parameters and is left out altogether when empty.
    if (!m_apiKey.isEmpty())
        all.append({ QStringLiteral("key"), m_apiKey });
    if (!all.isEmpty()) {
        // Every value fully encoded: a "+" in a time offset must not read as a space.
        QStringList items;
        for (const auto &[name, value] : all)
            items << QString::fromLatin1(QUrl::toPercentEncoding(name, ".")) + u'='
                    + QString::fromLatin1(QUrl::toPercentEncoding(value));
        u.setQuery(items.join(u'&'), QUrl::StrictMode);
    }
    return u;
}

QUrl RestClient::url(const QString &path, const QUrlQuery &query) const
{
    QueryParams params;
    // Values are decoded here because the other overload encodes them; passing encoded text on
    // would encode it twice. Repeated names stay separate entries.
    for (const auto &[name, value] : query.queryItems(QUrl::FullyDecoded))
        params.append({ name, value });
    return url(path, params);
}

void RestClient::abortAll()
{
    // Reaches the requests that call() handed to httpCall with this scope. They come back with
    // reply.aborted set, which call() turns into Unavailable.
    m_scope->abortAll();
}

// The arguments are taken by value because the coroutine reads them after suspending, when the
// caller's own objects may be gone.
QCoro::Task<QJsonValue> RestClient::call(QByteArray verb, QString path, QJsonValue body, QueryParams params,
                                         CallOptions options)
{
    // Everything the exchange needs, taken before the first suspension: the client may go away meanwhile.
    const std::shared_ptr<bool> alive = m_alive;
    const TokenProvider tokens = m_tokens;
    QNetworkAccessManager *network = m_network;
    const QUrl target = url(path, params);
    HttpOptions http;
    // A positive deadline in the options wins over the client's: with a default of 30000, an
    // option of 5000 gives 5000 and an option of 0 gives 30000.
    http.deadlineMs = options.deadlineMs > 0 ? options.deadlineMs : m_deadlineMs;
    http.scope = m_scope.get();
    // Stays empty for an undefined body, and for a scalar one too: only objects and arrays are
    // serialised.
    QByteArray payload;
    if (body.isObject())
        payload = QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
    else if (body.isArray())
        payload = QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact);
    auto gone
        = [] { return FirestoreError(StatusCode::Cancelled, QStringLiteral("The client was closed.")); };
    // Runs at most twice. The only way to a second round is the continue near the end, which
    // requires attempt 0; the other paths return or throw. The request is rebuilt each time so
    // that the second round carries the new token.
    for (int attempt = 0;; ++attempt) {
        QNetworkRequest request(target);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        // Redirects are not followed. A 3xx answer fails the 2xx test below and ends as an error.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        AccessToken token;
        if (tokens) {
            try {
                // After a refusal the provider is asked for a fresh token, once.
                token = co_await tokens.accessToken(attempt > 0);
            } catch (const ServiceError &e) {
                if (!*alive)
                    throw gone();
                // A provider that could not reach the network reads as Unavailable, which lets a
                // default get fall back to the cache. Its other failures read as Unauthenticated
                // and leave the loop at once, without the retry that a server refusal gets.
                throw FirestoreError(e.code() == u"network-request-failed" ? StatusCode::Unavailable
                                                                           : StatusCode::Unauthenticated,
                                     e.message());
            }
        }
        if (!*alive)
            throw gone();
        // Compared only once the token is here, because the account can change during the wait for
        // it. The test is repeated with the refreshed token of a second round.
        if (options.asUid && token.uid != *options.asUid)
            throw FirestoreError(StatusCode::Cancelled,
                                 QStringLiteral("The signed-in account changed before the call went out."));
        if (!token.token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + token.token.toUtf8());
        const HttpResult reply = co_await httpCall(network, request, verb, payload, http);
        // This test comes before the reply is looked at: a closed client must read as Cancelled
        // even if its request was also aborted or failed.
        if (!*alive)
            throw gone();
        if (reply.aborted)
            throw FirestoreError(StatusCode::Unavailable, QStringLiteral("The call was aborted."));
        // Status 0 means that no HTTP answer arrived, so there is no body to read an error from.
        if (reply.status == 0)
            throw FirestoreError(StatusCode::Unavailable, reply.transportError);
        const QJsonDocument parsed = QJsonDocument::fromJson(reply.body);
        // An empty or unparsable body becomes an empty object, so a successful call without
        // content still returns a usable value.
        const QJsonValue json = parsed.isArray() ? QJsonValue(parsed.array()) : QJsonValue(parsed.object());
        if (reply.status >= 200 && reply.status < 300) {
            // An array answer can report an error in one of its elements although the HTTP status
            // says success. One such element fails the whole call, and 500 is passed on since the
            // real status would read as a success.
            if (json.isArray()) {
                for (const QJsonValue &v : json.toArray()) {
                    if (v.toObject().contains(QLatin1String("error")))
                        throw FirestoreError(Status::fromJson(v.toObject(), 500));
                }
            }
            co_return json;
        }
        const Status status = statusOf(reply.status, json);
        // An expired token: the provider refreshes it; one more try.
        if (status.code == StatusCode::Unauthenticated && attempt == 0 && tokens)
            continue;
        throw FirestoreError(status);
    }
}

QCoro::Task<QueryResult> RestClient::runQuery(QString parent, QJsonObject structuredQuery,
                                              QByteArray transaction, CallOptions options)
{
    QJsonObject body { { QStringLiteral("structuredQuery"), structuredQuery } };
    if (!transaction.isEmpty())
        body.insert(QStringLiteral("transaction"), QString::fromLatin1(transaction.toBase64()));
    const QJsonValue json = co_await call("POST", parent + QStringLiteral(":runQuery"), body, {}, options);
    QueryResult result;
    for (const QJsonValue &v : json.toArray()) {
        const QJsonObject o = v.toObject();
        // Elements may carry a read time without a document. They still advance the result's time,
        // which ends up as the latest one seen.
        if (o.contains(QLatin1String("readTime")))
            result.readTime = std::max(result.readTime, readTimeOf(o));
        if (!o.contains(QLatin1String("document")))
            continue;
        QString error;
        auto doc = decodeDocument(o.value(QLatin1String("document")).toObject(), &error);
        // One undecodable document fails the whole query. Left out silently, it would look to a
        // poll like a document that no longer matches, and be removed from the target.
        if (!doc)
            throw FirestoreError(StatusCode::Internal,
                                 QStringLiteral("Bad document in a query answer: ") + error);
        result.documents << *doc;
    }
    co_return result;
}

QCoro::Task<BatchGetResult> RestClient::batchGet(QStringList names, QByteArray transaction,
                                                 CallOptions options)
{
    QJsonObject body { { QStringLiteral("documents"), QJsonArray::fromStringList(names) } };
    if (!transaction.isEmpty())
        body.insert(QStringLiteral("transaction"), QString::fromLatin1(transaction.toBase64()));
    const QJsonValue json
        = co_await call("POST", databaseName() + QStringLiteral("/documents:batchGet"), body, {}, options);
    BatchGetResult result;
    // Names are taken from the answer, so callers must match results by name and not by position
    // in the request.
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

QCoro::Task<CommitResult> RestClient::commit(QList<Mutation> writes, QByteArray transaction,
                                             CallOptions options)
{
    QJsonArray list;
    for (const Mutation &m : writes)
        list.append(m.toJson());
    QJsonObject body { { QStringLiteral("writes"), list } };
    if (!transaction.isEmpty())
        body.insert(QStringLiteral("transaction"), QString::fromLatin1(transaction.toBase64()));
    const QJsonValue answer
        = co_await call("POST", databaseName() + QStringLiteral("/documents:commit"), body, {}, options);
    const QJsonObject json = answer.toObject();
    CommitResult result;
    // Without a readable commit time the local clock stands in, so commitTime is always set.
    result.commitTime
        = parseTimestamp(json.value(QLatin1String("commitTime")).toString()).value_or(Timestamp::now());
    // Each element adds one WriteResult, even without an update time, which keeps the positions
    // the same as in the answer.
    for (const QJsonValue &v : json.value(QLatin1String("writeResults")).toArray()) {
        const QJsonObject o = v.toObject();
        WriteResult w;
        if (o.contains(QLatin1String("updateTime")))
            w.updateTime = parseTimestamp(o.value(QLatin1String("updateTime")).toString());
        // A transform result that cannot be decoded becomes a null value instead of being skipped,
        // so the later ones keep their index.
        for (const QJsonValue &t : o.value(QLatin1String("transformResults")).toArray())
            w.transformResults << decodeValue(t).value_or(Value::null());
        result.writeResults << w;
    }
    co_return result;
}

QCoro::Task<QByteArray> RestClient::beginTransaction(QByteArray retryTransaction, CallOptions options)
{
    // The readWrite object is sent even when empty, since its presence is what selects a
    // read-write transaction. An earlier transaction is named only when this one retries it.
    QJsonObject readWrite;
    if (!retryTransaction.isEmpty())
        readWrite.insert(QStringLiteral("retryTransaction"),
                         QString::fromLatin1(retryTransaction.toBase64()));
    const QJsonObject body { { QStringLiteral("options"),
                               QJsonObject { { QStringLiteral("readWrite"), readWrite } } } };
    const QJsonValue answer = co_await call(
        "POST", databaseName() + QStringLiteral("/documents:beginTransaction"), body, {}, options);
    const QJsonObject json = answer.toObject();
    co_return QByteArray::fromBase64(json.value(QLatin1String("transaction")).toString().toLatin1());
}

QCoro::Task<void> RestClient::rollback(QByteArray transaction, CallOptions options)
{
    const QJsonObject body { { QStringLiteral("transaction"), QString::fromLatin1(transaction.toBase64()) } };
    // The answer holds nothing to return, but the call is awaited so that its failure reaches the
    // caller.
    co_await call("POST", databaseName() + QStringLiteral("/documents:rollback"), body, {}, options);
}

} // namespace quillmere::cloud
