/*
 * Passes a sign-in to the cloud client, keeping nothing of the user but the fact that there is
 * one, and checks passwords locally.
 */
#include "app/services/account/app_auth.h"

#include "cloud/auth/auth.h"

#include <stdexcept>

namespace quillmere::app {

AppAuth::AppAuth(cloud::Auth &auth)
    : m_auth(auth)
{
}

QCoro::Task<AppUser> AppAuth::signIn(QString email, QString password)
{
    cloud::Auth &auth = m_auth;
    const cloud::User user = co_await auth.signInWithEmailAndPassword(email, password);
    if (user.uid.isEmpty())
        throw std::runtime_error("Sign-in returned no user");
    co_return AppUser {};
}

std::optional<QString> AppAuth::validatePassword(const QString &password)
{
    if (password.size() < 6)
        return QStringLiteral("비밀번호는 최소 6자리 이상이어야 합니다.");
    // Just ASCII digits count, where QChar::isDigit would also take those of other scripts:
    // "abcde1" passes, "abcdef" does not.
    const bool hasDigit
        = std::any_of(password.begin(), password.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    if (!hasDigit)
        return QStringLiteral("비밀번호에 숫자가 1개 이상 포함되어야 합니다.");
    return std::nullopt;
}

} // namespace quillmere::app
