#pragma once

#include "app/data/room_directory.h"
#include "cloud/functions/functions.h"

#include <QCoroTask>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace quillmere::app {

// The room settings the creation sheet hands over, read and type-checked.
struct RoomCreationRequest {
    QString uid;
    QString name;
    bool isSecret = false;
    qint64 maxMembers = 10;
    std::optional<QString> password;
    std::optional<QString> roomImageUrl;
    std::optional<qint64> roomNo; // what the sheet showed; the room takes a number of its own
};

// uid, name (text) and isSecret (boolean) are required; maxMembers (integer, 10 when absent), password
// and roomImageUrl (text or null) and roomNo (integer) are optional. Any other type throws
// std::invalid_argument.
RoomCreationRequest readRoomCreationMap(const QVariantMap &settings);

// The document of the room made for the request with `roomNo`: the creator as host and only member, the
// picture "assets/logo.png" when none or an empty one was given, and a password flag only for a secret
// room whose trimmed password is not empty.
data::NewGroupRoom newRoomFor(const RoomCreationRequest &request, qint64 roomNo);
// The password to hand to the password function: the trimmed text for a secret room, none otherwise.
std::optional<QString> roomPasswordFor(const RoomCreationRequest &request);

// Creates a group room for the main window (the creation sheet's callback): takes a number from the
// room-number function, writes the room with it and claims it in one commit, hands a secret room's
// password to the password function (the room document never holds it) and registers the creator's
// presence. A room once written is never lost: a failed password setting leaves the room closed to
// newcomers, a failed presence join leaves it to the chat window's own join; both are logged and the
// room's id is yielded.
class RoomCreation {
public:
    using Join = std::function<QCoro::Task<>(QString roomId, QString uid)>;

    RoomCreation(const data::RoomDirectory &rooms, cloud::FunctionsOptions functions);
    void setJoin(Join join) { m_join = std::move(join); }

    QCoro::Task<QString> onCreateRoom(QVariantMap settings) const;

private:
    data::RoomDirectory m_rooms;
    cloud::FunctionsOptions m_functions;
    Join m_join;
};

} // namespace quillmere::app
