/*
 * Posts to two cloud functions and reads a room number out of each answer, or throws. Both
 * coroutines share one parser and differ in how they fail: allocateRoomNo folds a bad status and
 * an unusable body into one message, while fetchRoomNumber tests the status first and gives each
 * case its own text.
 */
#include "app/services/rooms/room_numbers.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <stdexcept>

namespace quillmere::app {

namespace {

// The "roomNo" of a 200 answer, when it is a whole positive number.
std::optional<qint64> roomNoOf(const cloud::FunctionResponse &answer)
{
    // A body that is not a JSON object parses to an empty one, so the lookup yields an undefined
    // value and fails the isDouble test below.
    const QJsonValue v = QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("roomNo"));
    // 7 and 7.0 pass; 7.5 differs from its truncation 7, 0 is below 1, and the text "7" is no
    // double.
    if (!v.isDouble() || v.toDouble() != std::trunc(v.toDouble()) || v.toDouble() < 1)
        return std::nullopt;
    return v.toInteger();
}

} // namespace

RoomNoService::RoomNoService(cloud::FunctionsOptions options)
    : m_functions(std::move(options))
{
}

QCoro::Task<qint64> RoomNoService::allocateRoomNo() const
{
    // A copy: the caller's object may be gone once the answer arrives.
    const cloud::Functions functions = m_functions;
    const cloud::FunctionResponse answer = co_await functions.post(QString::fromLatin1(kFunctionName));
    const std::optional<qint64> roomNo = roomNoOf(answer);
    // A 200 whose body fails the parser also lands here, so the message can name status 200.
    if (answer.status != 200 || !roomNo)
        throw std::runtime_error("Room number allocation failed with status "
                                 + std::to_string(answer.status));
    co_return *roomNo;
}

ChatRoomNumberService::ChatRoomNumberService(cloud::FunctionsOptions options)
    : m_functions(std::move(options))
{
}

QCoro::Task<qint64> ChatRoomNumberService::fetchRoomNumber() const
{
    const cloud::Functions functions = m_functions;
    const cloud::FunctionResponse answer = co_await functions.post(QString::fromLatin1(kFunctionName));
    if (answer.status != 200)
        throw std::runtime_error(kFailure);
    const std::optional<qint64> roomNo = roomNoOf(answer);
    if (!roomNo)
        throw std::runtime_error("The room-number answer holds no integer roomNo");
    co_return *roomNo;
}

} // namespace quillmere::app
