#include "app/main/social_login_kit.h"

#include <QDebug>
#include <QRegularExpression>

namespace quillmere::app {

namespace {
QString &appKey()
{
    static QString key;
    return key;
}
} // namespace

bool SocialLoginKit::isValidAppKey(const QString &key)
{
    static const QRegularExpression hex32(QStringLiteral("^[0-9a-fA-F]{32}$"));
    return hex32.match(key).hasMatch();
}

bool SocialLoginKit::init(const QString &nativeAppKey)
{
    if (!isValidAppKey(nativeAppKey)) {
        qWarning() << "social login: the native app key in the settings is not 32 hexadecimal digits";
        return false;
    }
    appKey() = nativeAppKey;
    return true;
}

bool SocialLoginKit::isInitialized()
{
    return !appKey().isEmpty();
}

} // namespace quillmere::app
