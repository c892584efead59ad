#include "app/services/account/online_status.h"

namespace quillmere::app {

namespace {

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
        if (isNumber(expires) && expires.toDouble() > double(nowMs))
            return true;
    }
    return false;
}

} // namespace quillmere::app
