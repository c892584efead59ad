/*
 * Turns an untyped settings map into a checked request and creates a group room from it.
 * onCreateRoom validates first, then has a room number allocated, creates the room, stores its
 * password and finally runs the optional join. Failures up to the creation reach the caller; once
 * the room exists, a failed password or join is only logged and the room id is still returned.
 */
#include "app/services/rooms/room_creation.h"

#include "app/core/failure_text.h"
#include "app/services/rooms/room_numbers.h"
#include "app/services/rooms/room_passwords.h"

#include <QDebug>

#include <stdexcept>

namespace quillmere::app {

namespace {

// A missing key gives an invalid variant and throws like a wrong type does; an empty text passes.
QString requiredText(const QVariantMap &map, const QString &key)
{
    const QVariant v = map.value(key);
    if (v.typeId() != QMetaType::QString)
        throw std::invalid_argument("room settings: " + key.toStdString() + " must be a text");
    return v.toString();
}

// Floating-point values are refused even when whole, so 5.0 is an error and is not converted.
bool isInteger(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

std::optional<QString> optionalText(const QVariantMap &map, const QString &key)
{
    const QVariant v = map.value(key);
    // An absent key and an explicit null mean the same: not given. Only a present value of another
    // type throws.
    if (!v.isValid() || v.isNull())
        return std::nullopt;
    if (v.typeId() != QMetaType::QString)
        throw std::invalid_argument("room settings: " + key.toStdString() + " must be a text or null");
    return v.toString();
}

std::optional<qint64> optionalInteger(const QVariantMap &map, const QString &key)
{
    const QVariant v = map.value(key);
    if (!v.isValid() || v.isNull())
        return std::nullopt;
    if (!isInteger(v))
        throw std::invalid_argument("room settings: " + key.toStdString() + " must be an integer");
    return v.toLongLong();
}

} // namespace

RoomCreationRequest readRoomCreationMap(const QVariantMap &settings)
{
    RoomCreationRequest r;
    r.uid = requiredText(settings, QStringLiteral("uid"));
    r.name = requiredText(settings, QStringLiteral("name"));
    const QVariant secret = settings.value(QStringLiteral("isSecret"));
    // No default and no conversion: a missing value, the number 1 or the text "true" all throw.
    if (secret.typeId() != QMetaType::Bool)
        throw std::invalid_argument("room settings: isSecret must be a boolean");
    r.isSecret = secret.toBool();
    // Only an absent or null limit becomes 10. A given 0 stays 0, which the presence join treats
    // as no limit.
    r.maxMembers = optionalInteger(settings, QStringLiteral("maxMembers")).value_or(10);
    r.password = optionalText(settings, QStringLiteral("password"));
    r.roomImageUrl = optionalText(settings, QStringLiteral("roomImageUrl"));
    r.roomNo = optionalInteger(settings, QStringLiteral("roomNo"));
    return r;
}

// Gives a password only for a secret room and only if something is left after trimming: " ab "
// becomes "ab", while blanks alone count as none.
std::optional<QString> roomPasswordFor(const RoomCreationRequest &request)
{
    if (!request.isSecret || !request.password)
        return std::nullopt;
    const QString trimmed = request.password->trimmed();
    return trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
}

data::NewGroupRoom newRoomFor(const RoomCreationRequest &request, qint64 roomNo)
{
    data::NewGroupRoom room;
    room.hostUid = request.uid;
    room.name = request.name;
    room.roomNo = roomNo;
    room.isSecret = request.isSecret;
    // Derived with the same function that onCreateRoom uses to decide whether to send a password,
    // so the flag and the call agree.
    room.hasPassword = roomPasswordFor(request).has_value();
    room.maxMembers = request.maxMembers;
    const QString picture = request.roomImageUrl.value_or(QString());
    // A missing picture and an empty one both get the bundled logo.
    room.roomImageUrl = picture.isEmpty() ? QStringLiteral("assets/logo.png") : picture;
    return room;
}

RoomCreation::RoomCreation(const data::RoomDirectory &rooms, cloud::FunctionsOptions functions)
    : m_rooms(rooms)
    , m_functions(std::move(functions))
{
}

QCoro::Task<QString> RoomCreation::onCreateRoom(QVariantMap settings) const
{
    // Copies: the service may go while the calls below are under way.
    const data::RoomDirectory rooms = m_rooms;
    const cloud::FunctionsOptions functions = m_functions;
    const Join join = m_join;
    try {
        // Checked before the number is requested, so invalid settings do not use one up.
        const RoomCreationRequest request = readRoomCreationMap(settings);
        const qint64 roomNo = co_await RoomNoService(functions).allocateRoomNo();
        const QString roomId = co_await rooms.create(newRoomFor(request, roomNo));
        if (const std::optional<QString> password = roomPasswordFor(request)) {
            // The password needs the room id, so it can only follow the creation. Throwing here
            // would report a failure for a room that already exists.
            std::exception_ptr failed;
            try {
                co_await RoomPasswordService(functions).setPassword(roomId, *password);
            } catch (...) {
                failed = std::current_exception();
            }
            if (failed)
                qWarning().noquote() << QStringLiteral("[onCreateRoom] password of ") + roomId
                        + QStringLiteral(" not stored; the room admits no newcomer until it is: ")
                        + failureText(failed);
        }
        if (join) {
            std::exception_ptr failed;
            try {
                co_await join(roomId, request.uid);
            } catch (...) {
                failed = std::current_exception();
            }
            if (failed)
                qWarning().noquote() << QStringLiteral("[onCreateRoom] presence join of ") + roomId
                        + QStringLiteral(" failed; the chat window joins it: ") + failureText(failed);
        }
        co_return roomId;
    } catch (...) {
        qWarning().noquote() << QStringLiteral("[onCreateRoom] failed: ")
                + failureText(std::current_exception());
        // Only reading the settings, allocating the number or creating the room can end here, as
        // the two later steps catch their own failures.
        throw;
    }
}

} // namespace quillmere::app
