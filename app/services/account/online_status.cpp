/*
 * Reads presence out of a loosely typed user record: one function decides whether the user is
 * online at a given moment, the other when that answer is due for another look. Both apply the
 * same test to an expiry, a real number strictly later than nowMs, and skip malformed entries, so
 * they must be changed together.
 */
#include "app/services/account/online_status.h"

#include <cmath>

namespace quillmere::app {

namespace {

// Text is refused even when it holds digits, because QVariant would otherwise convert it silently.
bool isNumber(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

} // namespace

bool isUserOnline(const QVariantMap &userData, qint64 nowMs)
{
    const QVariant online = userData.value(QStringLiteral("isOnline"));
    // A false or non-boolean isOnline does not settle the matter; the device entries can still
    // make the user online.
    if (online.typeId() == QMetaType::Bool && online.toBool())
        return true;
    const QVariant presence = userData.value(QStringLiteral("mobilePresence"));
    if (presence.typeId() != QMetaType::QVariantMap)
        return false;
    const QVariantMap devices = presence.toMap();
    for (const QVariant &entry : devices) {
        if (entry.typeId() != QMetaType::QVariantMap)
            continue;
        const QVariant expires = entry.toMap().value(QStringLiteral("expiresAtMs"));
        // Strictly later: an entry expiring at 1000 no longer counts when nowMs is 1000.
        if (isNumber(expires) && expires.toDouble() > double(nowMs))
            return true;
    }
    return false;
}

// Ignores isOnline and looks at the entries alone. With expiries 1500 and 4000 at time 1000 it
// returns 1500, though the user stays online until 4000, so a caller has to ask again after each
// expiry.
std::optional<qint64> nextPresenceExpiry(const QVariantMap &userData, qint64 nowMs)
{
    const QVariant presence = userData.value(QStringLiteral("mobilePresence"));
    if (presence.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    std::optional<qint64> next;
    for (const QVariant &entry : presence.toMap()) {
        if (entry.typeId() != QMetaType::QVariantMap)
            continue;
        const QVariant expires = entry.toMap().value(QStringLiteral("expiresAtMs"));
        // Written as a negated comparison so that NaN, which compares false, is skipped too.
        if (!isNumber(expires) || !(expires.toDouble() > double(nowMs)))
            continue;
        // The first whole millisecond at which the entry no longer counts.
        const double at = std::ceil(expires.toDouble());
        // Rounding up turns 1000.5 into 1001, the first whole time at which the test fails. The
        // cap keeps huge or infinite values inside the range of qint64 before the cast.
        const qint64 when = at > 9.0e15 ? qint64(9.0e15) : qint64(at);
        if (!next || when < *next)
            next = when;
    }
    return next;
}

} // namespace quillmere::app
