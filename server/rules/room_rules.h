#pragma once

#include "server/rules/access_rules.h"

// The write rule of a group room document (chatRooms/{roomId}): who may create it, which of its fields
// each role may change, and the presence changes a member (or a joining user) makes for its own devices.
namespace quillmere::server::rules {

// A device entry that has not been refreshed for this long belongs to a process that is gone; another
// account signed in on the same device may replace or release it (heartbeats come every 45 s).
inline constexpr qint64 kStaleDeviceMs = 5 * 60 * 1000;

bool groupRoomWrite(const RuleContext &context, Fields before, Fields after);

} // namespace quillmere::server::rules
