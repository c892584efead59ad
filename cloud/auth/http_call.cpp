/*
 * Runs one HTTP request as a coroutine and copies the reply into a plain HttpResult, so callers
 * never handle the reply object. Helpers supply a shared network manager, lenient JSON and header
 * lookup, and URL joining.
 */
#include "cloud/auth/http_call.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

namespace quillmere::cloud {

QJsonObject HttpResult::json() const
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    return doc.isObject() ? doc.object() : QJsonObject();
}

QByteArray HttpResult::header(const QByteArray &name) const
{
    // Header names ignore case, and the first match wins when a name is repeated.
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QNetworkAccessManager *defaultNetwork()
{
    // The QPointer turns null when the application object deletes the manager, so a later call
    // creates a new one instead of using a dangling pointer.
    static QPointer<QNetworkAccessManager> network;
    if (!network)
        network = new QNetworkAccessManager(QCoreApplication::instance());
    return network;
}

QCoro::Task<HttpResult> httpCall(QNetworkAccessManager *network, QNetworkRequest request, QByteArray verb,
                                 QByteArray body, ProgressCallback uploadProgress)
{
    if (!network)
        network = defaultNetwork();
    QNetworkReply *reply = network->sendCustomRequest(request, verb, body);
    if (uploadProgress) {
        // With the reply as context, the connection cannot outlive it.
        QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                         [uploadProgress](qint64 sent, qint64 total) {
                             // Qt reports (0, 0) once more when the upload is over.
                             if (total > 0)
                                 uploadProgress(sent, total);
                         });
    }
    co_await reply;
    // The callback may refer to the caller's frame, which ends before the reply is deleted.
    QObject::disconnect(reply, &QNetworkReply::uploadProgress, nullptr, nullptr);
    HttpResult result;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // An HTTP error such as 404 keeps its number; 0 is left for replies without a status.
    result.status = status.isValid() ? status.toInt() : 0;
    result.body = reply->readAll();
    result.headers = reply->rawHeaderPairs();
    if (result.status == 0)
        result.transportError = reply->errorString();
    // Deferred, because this coroutine may be running inside a signal of the reply.
    reply->deleteLater();
    co_return result;
}

// "root/v1//" and "/token" give "root/v1/token"; an empty path leaves one trailing slash.
QString joinUrl(const QString &base, const QString &path)
{
    QString b = base;
    while (b.endsWith(u'/'))
        b.chop(1);
    QString p = path;
    while (p.startsWith(u'/'))
        p.remove(0, 1);
    return b + u'/' + p;
}

} // namespace quillmere::cloud
