/*
 * Sends a room id and a password as JSON to one of two cloud functions and reads one boolean from
 * the answer. Setting throws when that boolean is missing, while checking counts anything but a
 * clear yes as no. Arguments come by value and the client is copied, so a suspended call does not
 * lean on the caller's objects.
 */
#include "app/services/rooms/room_passwords.h"

#include <QJsonObject>

#include <stdexcept>

namespace quillmere::app {

namespace {

// Built outside the coroutines: GCC 12 cannot hold an initializer list in a coroutine frame.
QJsonObject requestBody(const QString &roomId, const QString &password)
{
    return QJsonObject { { QStringLiteral("roomId"), roomId }, { QStringLiteral("password"), password } };
}

} // namespace

RoomPasswordService::RoomPasswordService(cloud::FunctionsOptions options)
    : m_functions(std::move(options))
{
}

RoomPasswordService::RoomPasswordService(cloud::Functions functions)
    : m_functions(std::move(functions))
{
}

QCoro::Task<bool> RoomPasswordService::setPassword(QString roomId, QString password) const
{
    const cloud::Functions functions = m_functions;
    const QJsonObject body = requestBody(roomId, password);
    const cloud::FunctionResponse answer
        = co_await functions.postJson(QString::fromLatin1(kSetFunction), body);
    // Kept as a raw value so that a missing field can be told from false, which is a valid result
    // here.
    const QJsonValue set = answer.json().value(QStringLiteral("hasPassword"));
    if (answer.status != 200 || !set.isBool())
        throw std::runtime_error("Setting the room password failed with status "
                                 + std::to_string(answer.status));
    co_return set.toBool();
}

QCoro::Task<bool> RoomPasswordService::checkPassword(QString roomId, QString typed) const
{
    const cloud::Functions functions = m_functions;
    const QJsonObject body = requestBody(roomId, typed);
    const cloud::FunctionResponse answer
        = co_await functions.postJson(QString::fromLatin1(kCheckFunction), body);
    // A status other than 200 decides before the body is looked at.
    co_return answer.status == 200 && answer.json().value(QStringLiteral("admitted")).toBool(false);
}

} // namespace quillmere::app
