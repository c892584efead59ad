/*
 * Checks the form of the native app key and keeps it only when it passes, as a kept key is what
 * makes the kit count as initialised.
 */
#include "app/main/social_login_kit.h"

#include <QDebug>
#include <QRegularExpression>

namespace quillmere::app {

bool SocialLoginKit::isValidAppKey(const QString &key)
{
    static const QRegularExpression hex32(QStringLiteral("^[0-9a-fA-F]{32}$"));
    return hex32.match(key).hasMatch();
}

bool SocialLoginKit::init(const QString &nativeAppKey)
{
    if (!isValidAppKey(nativeAppKey)) {
        qWarning() << "social login: the native app key in the settings is not 32 hexadecimal digits";
        // A key accepted earlier stays in place.
        return false;
    }
    m_appKey = nativeAppKey;
    return true;
}

} // namespace quillmere::app
