/*
 * Posts one cloud function call and reads the answer strictly: it either completes or throws a
 * ServiceError with a code made from the reply.
 */
#include "app/services/account/account_deletion.h"

#include <QJsonObject>

namespace quillmere::app {

AccountDeletionService::AccountDeletionService(cloud::FunctionsOptions options)
    : m_functions(std::move(options))
{
}

QCoro::Task<> AccountDeletionService::deleteUserAccount() const
{
    // A copy in the coroutine frame, so the request does not need this service to outlive the
    // wait.
    const cloud::Functions functions = m_functions;
    const cloud::FunctionResponse answer = co_await functions.post(QString::fromLatin1(kFunctionName));
    // Status 200 alone is not enough: without a true "deleted" it ends as an error, coded
    // "HTTP_200" if the body names no status.
    if (answer.status == 200 && answer.json().value(QStringLiteral("deleted")).toBool(false))
        co_return;
    const QJsonObject error = answer.json().value(QStringLiteral("error")).toObject();
    const QString message = error.value(QStringLiteral("message")).toString();
    // The recent-sign-in refusal names itself in the message, as the account service's own does.
    const QString code = message.startsWith(QLatin1String("CREDENTIAL_TOO_OLD_LOGIN_AGAIN"))
        ? QStringLiteral("CREDENTIAL_TOO_OLD_LOGIN_AGAIN")
        : error.value(QStringLiteral("status")).toString(QStringLiteral("HTTP_%1").arg(answer.status));
    throw cloud::ServiceError(code, message);
}

} // namespace quillmere::app
