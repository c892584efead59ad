/*
 * Runs one HTTP exchange as a coroutine and folds every outcome into an HttpResult. httpCall()
 * ties the reply to a deadline timer and to the caller's scope, waits for it to finish, then
 * checks in order whether it was dropped, aborted or timed out before it reads the answer. Both
 * the timer and the scope end the wait by aborting the reply.
 */
#include "cloud/net/http_call.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcoronetworkreply.h>

#include <memory>

namespace quillmere::cloud {

QJsonObject HttpResult::json() const
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    return doc.isObject() ? doc.object() : QJsonObject();
}

QByteArray HttpResult::header(const QByteArray &name) const
{
    // Header names compare without regard to case; of repeated headers the first one counts.
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QNetworkAccessManager *defaultNetwork()
{
    // The application object owns the manager. When it goes, the QPointer turns null and a later
    // call creates a new manager instead of using a dangling one.
    static QPointer<QNetworkAccessManager> network;
    if (!network)
        network = new QNetworkAccessManager(QCoreApplication::instance());
    return network;
}

QCoro::Task<HttpResult> httpCall(QNetworkAccessManager *network, QNetworkRequest request, QByteArray verb,
                                 QByteArray body, HttpOptions options)
{
    if (!network)
        network = defaultNetwork();
    if (options.idleTimeoutMs > 0)
        request.setTransferTimeout(options.idleTimeoutMs);
    QPointer<RequestScope> scope(options.scope);
    // abortAll() raises the generation at once, while the abort it asks for is queued. A reply
    // that finishes in between is still recognized as aborted by the comparison below.
    const quint64 generation = scope ? scope->generation() : 0;
    HttpResult result;
    if (options.scope && !scope) {
        result.aborted = true;
        co_return result;
    }
    QPointer<QNetworkReply> reply = network->sendCustomRequest(request, verb, body);
    auto timedOut = std::make_shared<bool>(false);
    if (options.deadlineMs > 0) {
        // A child of the reply, so it cannot fire after the reply is deleted.
        auto *timer = new QTimer(reply.data());
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, reply.data(), [timedOut, r = reply.data()] {
            *timedOut = true;
            r->abort();
        });
        timer->start(options.deadlineMs);
    }
    if (scope) {
        // Queued: an abort never runs the waiting caller inside the code that asked for it.
        QObject::connect(scope.data(), &RequestScope::abortRequested, reply.data(), &QNetworkReply::abort,
                         Qt::QueuedConnection);
    }
    if (options.uploadProgress) {
        QObject::connect(reply.data(), &QNetworkReply::uploadProgress, reply.data(),
                         [progress = options.uploadProgress](qint64 sent, qint64 total) {
                             // Qt reports (0, 0) once more when the upload is over.
                             if (total > 0)
                                 progress(sent, total);
                         });
    }
    co_await qCoro(reply.data()).waitForFinished();
    // The reply may have been deleted during the wait, for instance together with its manager.
    if (!reply) {
        result.aborted = true;
        result.transportError = QStringLiteral("The request was dropped.");
        co_return result;
    }
    // The callback may refer to the caller's frame, which ends before the reply is deleted.
    QObject::disconnect(reply.data(), &QNetworkReply::uploadProgress, nullptr, nullptr);
    reply->deleteLater();
    if (options.scope && (!scope || scope->generation() != generation)) {
        result.aborted = true;
        result.transportError = QStringLiteral("The request was aborted.");
        co_return result;
    }
    if (*timedOut) {
        result.timedOut = true;
        result.transportError = QStringLiteral("No answer within %1 ms.").arg(options.deadlineMs);
        co_return result;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Qt reports a 404 as an error too, but the attribute is then valid and the status is kept;
    // transportError is filled only without an HTTP status.
    result.status = status.isValid() ? status.toInt() : 0;
    result.body = reply->readAll();
    result.headers = reply->rawHeaderPairs();
    if (result.status == 0)
        result.transportError = reply->errorString();
    co_return result;
}

// "a//" and "/b" give "a/b"; an empty path gives "a/".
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
