#include "app/services/account/nickname_availability.h"

#include <QJsonObject>

#include <stdexcept>

namespace quillmere::app {

namespace {

cloud::FunctionsOptions withTimeout(cloud::FunctionsOptions options)
{
    options.timeoutMs = NicknameAvailability::kTimeoutMs;
    return options;
}

QString functionName()
{
    return QString::fromLatin1(NicknameAvailability::kFunctionName);
}

// Built outside the coroutine: GCC 12 cannot hold an initializer list in a coroutine frame.
QJsonObject requestBody(const QString &nickname)
{
    return QJsonObject { { QStringLiteral("nickname"), nickname.trimmed() } };
}

} // namespace

NicknameAvailability::NicknameAvailability(cloud::FunctionsOptions options)
    : m_functions(withTimeout(std::move(options)))
{
}

QCoro::Task<bool> NicknameAvailability::isTaken(QString nickname) const
{
    // A copy: the caller's object may be gone once the answer arrives.
    const cloud::Functions functions = m_functions;
    const QString name = functionName();
    const QJsonObject body = requestBody(nickname);
    const cloud::FunctionResponse answer = co_await functions.postJson(name, body);
    const QJsonValue taken = answer.json().value(QStringLiteral("taken"));
    if (answer.status != 200 || !taken.isBool())
        throw std::runtime_error("Nickname check failed with status " + std::to_string(answer.status));
    co_return taken.toBool();
}

} // namespace quillmere::app
