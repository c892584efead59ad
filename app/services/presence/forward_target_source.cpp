/*
 * Runs one structured query over HTTP and turns its answer into plain Qt values. query() builds
 * the address and body, obtains the ID token under its own time limit, posts the request and hands
 * status and body to documentsOf, which either throws or decodes each document. Decoding is
 * recursive: decodeFields calls decodeValue for each field, and maps lead back to decodeFields.
 * Transport and protocol failures are thrown as StateError, whereas a single unreadable value
 * becomes an invalid QVariant.
 */
#include "app/services/presence/forward_target_source.h"

#include "app/services/presence/rest_value_codec.h"

#include "cloud/core/codec.h"
#include "cloud/net/http_call.h"
#include "cloud/net/tokens.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QTimer>

#include <QCoroTimer>

#include <cmath>
#include <memory>

namespace quillmere::app::presence {

namespace {

// A number's text as the JSON carries it: integral texts read as integers.
QVariant numberFromText(const QJsonValue &json)
{
    if (json.isDouble()) {
        const double d = json.toDouble();
        // Below 2^53 a double holds every integer exactly, so the conversion loses nothing: 3.0
        // becomes the integer 3, while 2.5 and larger magnitudes stay doubles.
        if (std::isfinite(d) && d == std::trunc(d) && std::abs(d) < 9007199254740992.0)
            return QVariant::fromValue(qint64(d));
        return d;
    }
    const QString text = json.toString().trimmed();
    bool ok = false;
    // Integer parsing comes first so that long whole numbers keep all their digits. "12" gives an
    // integer, "1.5" and "1e3" fail here and give doubles, and "abc" gives none.
    const qint64 n = text.toLongLong(&ok);
    if (ok)
        return QVariant::fromValue(n);
    const double d = text.toDouble(&ok);
    if (ok)
        return d;
    return {};
}

// The two limits run one after the other, so a query may take about 15 s before it fails.
constexpr int kTokenLimitMs = 5000;
constexpr int kRequestLimitMs = 10000;

// The ID token, or none when it did not come within the limit. The timer ends the wait either way: the
// fetch restarts it at zero when it is done, so no object beyond the timer is needed.
QCoro::Task<std::optional<cloud::AccessToken>> tokenWithin(QPointer<cloud::TokenSource> account, int limitMs)
{
    // The timer and the result holders are shared because the fetch can outlive this coroutine
    // after a time-out; its late result then lands in holders that nobody reads.
    auto timer = std::make_shared<QTimer>();
    timer->setSingleShot(true);
    auto token = std::make_shared<std::optional<cloud::AccessToken>>();
    auto failure = std::make_shared<std::exception_ptr>();
    auto done = std::make_shared<bool>(false);
    timer->start(limitMs);
    // The lambda captures nothing and gets everything as parameters, which are copied into the
    // coroutine's frame. Captures would live in the temporary closure, which is gone while the
    // fetch is still suspended.
    [](QPointer<cloud::TokenSource> source, std::shared_ptr<QTimer> t,
       std::shared_ptr<std::optional<cloud::AccessToken>> out, std::shared_ptr<std::exception_ptr> error,
       std::shared_ptr<bool> finished) -> QCoro::Task<void> {
        try {
            // An account destroyed before the fetch starts leaves the token empty, which reads the
            // same as a time-out.
            if (source)
                *out = co_await source->accessToken(false);
        } catch (...) {
            *error = std::current_exception();
        }
        *finished = true;
        // Stopping the timer would leave the waiter suspended, because it wakes on the timeout
        // signal; a restart at zero delivers that signal promptly.
        t->start(0);
    }(account, timer, token, failure, done);
    // The fetch may have finished without suspending, and then there is nothing to wait for.
    if (!*done)
        co_await qCoro(*timer).waitForTimeout();
    // The fetch's own exception leaves here with its type intact. After a time-out neither holder
    // is filled, so the result is none.
    if (*failure)
        std::rethrow_exception(*failure);
    co_return *token;
}

} // namespace

ForwardTargetSource::ForwardTargetSource(cloud::TokenSource &account, QUrl endpoint, QString projectId,
                                         QNetworkAccessManager *network)
    : m_account(&account)
    , m_endpoint(std::move(endpoint))
    , m_projectId(std::move(projectId))
    , m_network(network)
{
}

QUrl ForwardTargetSource::address(const QString &parent) const
{
    QStringList segments {
        QStringLiteral("v1"),        QStringLiteral("projects"),  m_projectId,
        QStringLiteral("databases"), QStringLiteral("(default)"), QStringLiteral("documents")
    };
    if (!parent.isEmpty())
        segments << parent.split(u'/');
    // The suffix joins the last segment rather than forming a new one: parent "users/u1" ends in
    // "documents/users/u1:runQuery", an empty parent in "documents:runQuery".
    segments.last() += QStringLiteral(":runQuery");
    QStringList encoded;
    for (const QString &segment : segments)
        encoded << QString::fromLatin1(QUrl::toPercentEncoding(segment, "():"));
    QUrl url = m_endpoint;
    // The joined segments are already percent-encoded, so the path is set in strict mode, which
    // accepts valid encoding and does not mend it.
    url.setPath(cloud::joinUrl(m_endpoint.path(), encoded.join(u'/')), QUrl::StrictMode);
    return url;
}

QByteArray ForwardTargetSource::body(const QString &collectionId, const ForwardQuery &options)
{
    QJsonObject structured { { QStringLiteral("from"),
                               QJsonArray {
                                   QJsonObject { { QStringLiteral("collectionId"), collectionId } } } } };
    // The array field switches the filter on; arrayContains alone has no effect.
    if (!options.arrayField.isEmpty()) {
        structured.insert(
            QStringLiteral("where"),
            QJsonObject {
                { QStringLiteral("fieldFilter"),
                  QJsonObject {
                      { QStringLiteral("field"),
                        QJsonObject { { QStringLiteral("fieldPath"), options.arrayField } } },
                      { QStringLiteral("op"), QStringLiteral("ARRAY_CONTAINS") },
                      { QStringLiteral("value"),
                        QJsonObject { { QStringLiteral("stringValue"), options.arrayContains } } } } } });
    }
    if (!options.select.isEmpty()) {
        QJsonArray fields;
        for (const QString &field : options.select)
            fields.append(QJsonObject { { QStringLiteral("fieldPath"), field } });
        structured.insert(QStringLiteral("select"), QJsonObject { { QStringLiteral("fields"), fields } });
    }
    // Presence is tested, not the value, so a limit of 0 is sent as well.
    if (options.limit)
        structured.insert(QStringLiteral("limit"), *options.limit);
    return QJsonDocument(QJsonObject { { QStringLiteral("structuredQuery"), structured } })
        .toJson(QJsonDocument::Compact);
}

QList<ForwardTargetDoc> ForwardTargetSource::documentsOf(const QString &collectionId, int status,
                                                         const QByteArray &body)
{
    const QJsonDocument json = QJsonDocument::fromJson(body);
    // Errors are handled before the array check because their bodies are usually objects. For
    // "rooms", a 403 whose error status is PERMISSION_DENIED gives "Forward query rooms:
    // PERMISSION_DENIED"; a 502 with an HTML body does not parse and gives "Forward query rooms:
    // 502".
    if (status < 200 || status > 299) {
        QString named;
        const QJsonValue error = json.object().value(QLatin1String("error"));
        if (json.isObject() && error.isObject())
            named = error.toObject().value(QLatin1String("status")).toVariant().toString();
        throw StateError(QStringLiteral("Forward query ") + collectionId + QStringLiteral(": ")
                         + (named.isEmpty() ? QString::number(status) : named));
    }
    if (!json.isArray())
        throw StateError(QStringLiteral("Unexpected forward query response"));
    QList<ForwardTargetDoc> documents;
    for (const QJsonValue &element : json.array()) {
        // Entries without a document carry only the read time.
        const QJsonValue document = element.toObject().value(QLatin1String("document"));
        // A query that matches nothing can still answer with such an entry, which leaves the list
        // empty rather than failing.
        if (!document.isObject())
            continue;
        const QString name = document.toObject().value(QLatin1String("name")).toVariant().toString();
        if (name.isEmpty())
            continue;
        // A name ending in "documents/users/u1" gives the id "u1"; a document without fields gets
        // an empty map.
        documents.append({ name.section(u'/', -1),
                           decodeFields(document.toObject().value(QLatin1String("fields")).toObject()) });
    }
    return documents;
}

QCoro::Task<QList<ForwardTargetDoc>> ForwardTargetSource::query(QString collectionId,
                                                                ForwardQuery options) const
{
    // Everything the request needs is taken before the first suspension.
    const QPointer<cloud::TokenSource> account = m_account;
    QNetworkAccessManager *const network = m_network ? m_network : cloud::defaultNetwork();
    QNetworkRequest request(address(options.parent));
    const QByteArray payload = body(collectionId, options);
    // The weak pointer is also empty once the account object is destroyed, and that case is
    // reported as not signed in.
    if (!account || account->uid().isEmpty())
        throw StateError(QStringLiteral("Forward list requires sign-in"));
    const std::optional<cloud::AccessToken> token = co_await tokenWithin(account, kTokenLimitMs);
    // A time-out and an empty token end in the same message; a fetch that threw has already left
    // through tokenWithin with its own exception.
    if (!token || token->token.isEmpty())
        throw StateError(QStringLiteral("Authentication token unavailable"));
    request.setRawHeader("Authorization", QByteArray("Bearer ").append(token->token.toUtf8()));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    cloud::HttpOptions limits;
    limits.deadlineMs = kRequestLimitMs;
    const cloud::HttpResult answer
        = co_await cloud::httpCall(network, request, QByteArray("POST"), payload, limits);
    // Status 0 is taken as no HTTP answer at all. An answer with an error status goes on to
    // documentsOf, which can name the error from its body.
    if (answer.status == 0) {
        const QString why = answer.timedOut ? QStringLiteral("timed out") : answer.transportError;
        throw StateError(QStringLiteral("Forward query ") + collectionId + QStringLiteral(": ") + why);
    }
    co_return documentsOf(collectionId, answer.status, answer.body);
}

QVariant ForwardTargetSource::decodeValue(const QJsonValue &json)
{
    if (!json.isObject())
        return {};
    const QJsonObject o = json.toObject();
    auto has = [&o](const char *key) { return o.contains(QLatin1String(key)); };
    auto at = [&o](const char *key) { return o.value(QLatin1String(key)); };
    // Null and unreadable values both become an invalid QVariant, so callers cannot tell them
    // apart.
    if (has("nullValue"))
        return {};
    if (has("stringValue"))
        return at("stringValue").toString();
    if (has("booleanValue"))
        return at("booleanValue").toBool();
    if (has("integerValue")) {
        const auto n = cloud::parseInt64(at("integerValue"));
        return n ? QVariant::fromValue(qint64(*n)) : QVariant();
    }
    if (has("doubleValue"))
        return numberFromText(at("doubleValue"));
    if (has("timestampValue")) {
        const auto t = cloud::parseTimestamp(at("timestampValue").toString());
        // The time is cut to microseconds before it is wrapped, so finer digits are lost.
        return t ? timestampValue(t->truncatedToMicros()) : QVariant();
    }
    if (has("referenceValue"))
        return at("referenceValue").toString();
    if (has("arrayValue")) {
        QVariantList list;
        // A missing "values" list gives an empty list. Unreadable elements stay in as invalid
        // entries, so the others keep their positions.
        for (const QJsonValue &v : at("arrayValue").toObject().value(QLatin1String("values")).toArray())
            list.append(decodeValue(v));
        return list;
    }
    if (has("mapValue"))
        return decodeFields(at("mapValue").toObject().value(QLatin1String("fields")).toObject());
    return {};
}

QVariantMap ForwardTargetSource::decodeFields(const QJsonObject &fields)
{
    QVariantMap out;
    // A field that cannot be read keeps its key with an invalid value, so contains() still reports
    // it.
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        out.insert(it.key(), decodeValue(it.value()));
    return out;
}

} // namespace quillmere::app::presence
