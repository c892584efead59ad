#pragma once

#include "cloud/functions/functions.h"

#include <QCoroTask>

namespace quillmere::app {

// The number a new group room takes. The room-number index (chatRoomIndex/meta) is changed only by the
// cloud's room-number function, in one transaction per call (the smallest free number, else the next
// one), which records the number for the caller; the room created with it claims it in the same commit.
class RoomNoService {
public:
    static constexpr const char kFunctionName[] = "allocateRoomNo";

    explicit RoomNoService(cloud::FunctionsOptions options);

    // A fresh positive number, consumed from the index. Fails (std::runtime_error, or cloud::ServiceError
    // for a transport failure) when the function answers anything else.
    QCoro::Task<qint64> allocateRoomNo() const;

private:
    cloud::Functions m_functions;
};

// The number the room creation sheet shows while it creates a room. The function tells the number the
// next room would take without taking it, so an attempt that ends without a room uses up nothing; the
// number the room really gets is RoomNoService's.
class ChatRoomNumberService {
public:
    static constexpr const char kFunctionName[] = "allocateChatRoomNumberHttp";
    static constexpr const char kFailure[] = "roomNo 가져오기 실패";

    explicit ChatRoomNumberService(cloud::FunctionsOptions options);

    // POST without a body, with the signed-in user's ID token. Any status but 200 fails with
    // std::runtime_error(kFailure); a transport failure (cloud::ServiceError) and a 200 without an
    // integer "roomNo" (std::runtime_error) fail as they are.
    QCoro::Task<qint64> fetchRoomNumber() const;

private:
    cloud::Functions m_functions;
};

} // namespace quillmere::app
