#include "app/services/presence/presence_transaction.h"

#include "app/services/presence/presence_clock.h"

#include "cloud/auth/auth.h"
#include "cloud/firestore/rest_client.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

#include <qcoro/qcoronetworkreply.h>

namespace quillmere::app::presence {

namespace {

constexpr int kRequestTimeoutMs = 15000;

struct Answer {
    int http = 0;
    QJsonObject body;
};

// The body as JSON (empty: an empty object); anything else is not an answer of the documents interface.
QJsonObject decodeBody(const QByteArray &bytes, const QString &operation)
{
    if (bytes.trimmed().isEmpty())
        return {};
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw StateError(QStringLiteral("Presence %1: the answer is not a JSON object (%2)")
                             .arg(operation,
                                  error.error != QJsonParseError::NoError ? error.errorString()
                                                                          : QStringLiteral("array")));
    return doc.object();
}

QJsonObject errorOf(const QJsonObject &body)
{
    return body.value(QLatin1String("error")).toObject();
}

// 2xx: the body. Otherwise one line on the error stream and the failure with the answer's status.
QJsonObject checked(const Answer &answer, const QString &operation)
{
    if (answer.http >= 200 && answer.http < 300)
        return answer.body;
    const QJsonObject error = errorOf(answer.body);
    qWarning().noquote() << QStringLiteral("Presence %1: %2 %3")
                                .arg(operation, error.value(QLatin1String("status")).toString(),
                                     error.value(QLatin1String("message")).toString());
    const QString status = error.value(QLatin1String("status")).toString();
    throw RestFailure(status.isEmpty() ? QStringLiteral("UNKNOWN") : status, answer.http);
}

} // namespace

RestFailure::RestFailure(QString status, int httpCode)
    : std::runtime_error(
        QStringLiteral("Presence transaction failed: %1 (%2)").arg(status).arg(httpCode).toStdString())
    , m_status(std::move(status))
    , m_httpCode(httpCode)
{
}

RestTransaction::RestTransaction(PresenceCloud cloud, QString token)
    : m_cloud(cloud)
    , m_token(std::move(token))
{
}

QList<std::pair<QByteArray, QByteArray>> RestTransaction::headers() const
{
    return { { QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + m_token.toUtf8() },
             { QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json") } };
}

QCoro::Task<QJsonObject> RestTransaction::send(QByteArray verb, QString operation, QUrlQuery query,
                                               QByteArray body)
{
    QNetworkRequest request(m_cloud.rest->url(m_cloud.rest->documentsRoot() + u'/' + m_path, query));
    for (const auto &[name, value] : headers())
        request.setRawHeader(name, value);
    request.setTransferTimeout(kRequestTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QPointer<QNetworkReply> reply = m_cloud.network->sendCustomRequest(request, verb, body);
    co_await qCoro(reply.data()).waitForFinished();
    if (!reply)
        throw StateError(QStringLiteral("Presence %1: the request was cancelled").arg(operation));
    reply->deleteLater();
    Answer answer;
    answer.http = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (answer.http == 0)
        throw StateError(QStringLiteral("Presence %1: %2").arg(operation, reply->errorString()));
    answer.body = decodeBody(reply->readAll(), operation);
    if (verb == "GET" && answer.http == 404
        && errorOf(answer.body).value(QLatin1String("status")).toString() == QLatin1String("NOT_FOUND")) {
        m_notFound = true;
        co_return {};
    }
    co_return checked(answer, operation);
}

QCoro::Task<PresenceSnapshot> RestTransaction::peek(QString path)
{
    RestTransaction other(m_cloud, m_token);
    co_return co_await other.get(std::move(path));
}

QCoro::Task<PresenceSnapshot> RestTransaction::get(QString path)
{
    if (!m_path.isEmpty() && path != m_path)
        throw StateError(QStringLiteral("Presence conditional writes support one document only"));
    m_path = path;
    const QCoro::Task<QJsonObject> read = send("GET", QStringLiteral("read"), {}, {});
    const QJsonObject body = co_await read;
    if (m_notFound)
        co_return PresenceSnapshot();
    m_updateTime = body.value(QLatin1String("updateTime")).toString();
    if (m_updateTime.isEmpty())
        throw StateError(
            QStringLiteral("Presence document updateTime missing; refusing unconditional write"));
    co_return PresenceSnapshot(decodeFields(body.value(QLatin1String("fields")).toObject()));
}

void RestTransaction::stage(const QString &path, Staged kind)
{
    if (m_path.isEmpty() || path != m_path || m_staged != Staged::None)
        throw StateError(QStringLiteral("Presence requires one read followed by at most one write"));
    if (m_notFound)
        throw StateError(QStringLiteral("Presence document does not exist"));
    m_staged = kind;
}

void RestTransaction::update(const QString &path, FieldList fields)
{
    stage(path, Staged::Update);
    m_fields = std::move(fields);
}

void RestTransaction::remove(const QString &path)
{
    stage(path, Staged::Delete);
}

QCoro::Task<void> RestTransaction::commit()
{
    if (m_staged == Staged::None)
        co_return;
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("currentDocument.updateTime"), m_updateTime);
    if (m_staged == Staged::Delete) {
        const QCoro::Task<QJsonObject> removal = send("DELETE", QStringLiteral("delete"), query, {});
        co_await removal;
        co_return;
    }
    for (const auto &field : std::as_const(m_fields))
        query.addQueryItem(QStringLiteral("updateMask.fieldPaths"), field.first);
    const QJsonObject body { { QStringLiteral("fields"), encodeFields(m_fields) } };
    const QCoro::Task<QJsonObject> write
        = send("PATCH", QStringLiteral("update"), query, QJsonDocument(body).toJson(QJsonDocument::Compact));
    co_await write;
}

bool PresenceTransaction::isRetryable(const QString &status)
{
    return status == QLatin1String("ABORTED") || status == QLatin1String("FAILED_PRECONDITION")
        || status == QLatin1String("ALREADY_EXISTS") || status == QLatin1String("NOT_FOUND");
}

QCoro::Task<void> PresenceTransaction::run(PresenceCloud cloud, Action action)
{
    if (!cloud.auth->currentUser())
        throw StateError(QStringLiteral("Sign-in required"));
    const QString token = co_await cloud.auth->getIdToken();
    if (token.isEmpty())
        throw StateError(QStringLiteral("Authentication token unavailable"));
    for (int attempt = 0;; ++attempt) {
        RestTransaction transaction(cloud, token);
        try {
            co_await action(transaction);
            co_await transaction.commit();
            co_return;
        } catch (const RestFailure &failure) {
            if (!isRetryable(failure.status()) || attempt + 1 >= kAttempts)
                throw;
        }
        co_await cloud.clock->sleep((attempt + 1) * kBackoffStepMs);
    }
}

} // namespace quillmere::app::presence
