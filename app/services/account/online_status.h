#pragma once

#include <QDateTime>
#include <QVariantMap>

namespace quillmere::app {

// A user counts as online when the record's isOnline is exactly true, or when its mobilePresence map holds
// at least one entry whose expiresAtMs is a number later than nowMs.
bool isUserOnline(const QVariantMap &userData, qint64 nowMs = QDateTime::currentMSecsSinceEpoch());

} // namespace quillmere::app
