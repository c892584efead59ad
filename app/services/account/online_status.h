#pragma once

#include <QDateTime>
#include <QVariantMap>

#include <optional>

namespace quillmere::app {

// A user counts as online when the record's isOnline is exactly true, or when its mobilePresence map holds
// at least one entry whose expiresAtMs is a number later than nowMs.
bool isUserOnline(const QVariantMap &userData, qint64 nowMs = QDateTime::currentMSecsSinceEpoch());
// The earliest expiresAtMs of the record's mobilePresence entries that is still later than nowMs: when the
// user's state by isUserOnline can next change without a new snapshot. None when no entry is pending.
std::optional<qint64> nextPresenceExpiry(const QVariantMap &userData, qint64 nowMs);

} // namespace quillmere::app
