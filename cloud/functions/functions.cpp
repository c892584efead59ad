/*
 * Posts to named HTTP functions with the user's token, and gives back whatever HTTP answer
 * arrives. post() fetches the token, sends the request through httpCall() and throws only when
 * there was no answer; postJson() just serializes its body and goes through post().
 */
#include "cloud/functions/functions.h"

#include <QJsonDocument>
#include <QNetworkRequest>

namespace quillmere::cloud {

namespace {

// Limits the whole call, not the pauses in it, so a slow but steady answer is cut off too.
HttpOptions deadline(const FunctionsOptions &options)
{
    HttpOptions o;
    o.deadlineMs = options.timeoutMs;
    return o;
}

} // namespace

QJsonObject FunctionResponse::json() const
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    return doc.isObject() ? doc.object() : QJsonObject();
}

Functions::Functions(FunctionsOptions options)
    : m_options(std::move(options))
{
}

QUrl Functions::url(const QString &name) const
{
    return QUrl(joinUrl(m_options.endpoint, name));
}

QCoro::Task<FunctionResponse> Functions::post(const QString &name, QByteArray body,
                                              QByteArray contentType) const
{
    // Copies first: the caller's object may be gone once the token has been awaited.
    const FunctionsOptions options = m_options;
    // Built before the first co_await, since name is a reference and may not outlive it.
    QNetworkRequest request(url(name));
    if (!contentType.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    // Not a conditional expression: GCC 12 destroys a co_await's temporaries twice inside ?:.
    QString token;
    if (options.tokens)
        token = co_await options.tokens();
    if (!token.isEmpty())
        request.setRawHeader(QByteArrayLiteral("Authorization"),
                             QByteArrayLiteral("Bearer ") + token.toLatin1());
    const HttpResult result
        = co_await httpCall(options.network, request, QByteArrayLiteral("POST"), body, deadline(options));
    // Status 0 means no HTTP answer; a 404 or 500 is returned like a 200.
    if (result.status == 0)
        throw ServiceError(QStringLiteral("network-request-failed"), result.transportError);
    co_return FunctionResponse { result.status, result.body };
}

QCoro::Task<FunctionResponse> Functions::postJson(const QString &name, const QJsonObject &body) const
{
    return post(name, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

} // namespace quillmere::cloud
