#pragma once

#include "cloud/functions/functions.h"

#include <QCoroTask>

namespace quillmere::app {

// A group room's password, which only the cloud keeps (as a hash of the trimmed text); the room document
// says only whether one is set (hasPassword). Both calls send the signed-in user's ID token.
class RoomPasswordService {
public:
    static constexpr const char kSetFunction[] = "setRoomPassword";
    static constexpr const char kCheckFunction[] = "checkRoomPassword";

    explicit RoomPasswordService(cloud::FunctionsOptions options);
    // Over the process's functions client (its endpoint, network and tokens).
    explicit RoomPasswordService(cloud::Functions functions);

    // The host's setting, at creation and from the room settings; an empty or blank password removes
    // it. Yields whether the room now has a password; fails (std::runtime_error with the server's
    // status, or cloud::ServiceError for a transport failure) when the cloud refuses, as it does for
    // anyone but the host.
    QCoro::Task<bool> setPassword(QString roomId, QString password) const;

    // Whether the typed password (trimmed by the cloud) is the room's; when it is, the cloud admits the
    // user to the room for a short while, long enough to join it. A wrong password and a refused or
    // failed check both yield false, so the user sees the same either way; only a transport failure
    // raises (cloud::ServiceError).
    QCoro::Task<bool> checkPassword(QString roomId, QString typed) const;

private:
    cloud::Functions m_functions;
};

} // namespace quillmere::app
