/*
 * Turns a failed account-service answer into an AuthError. authErrorFrom picks the server's text
 * out of the HTTP result and passes it to authErrorCode, which maps its leading word to the short
 * code that callers compare; what follows the separator becomes the human message.
 */
#include "cloud/auth/auth_error.h"

#include <QHash>
#include <QRegularExpression>

namespace quillmere::cloud {

QString authErrorCode(const QString &serverMessage)
{
    // Several server words may share one client code. USER_NOT_FOUND becomes "user-token-expired",
    // whereas EMAIL_NOT_FOUND becomes "user-not-found"; Auth ends the session on either code when
    // a refresh or reload reports it.
    static const QHash<QString, QString> codes {
        { QStringLiteral("EMAIL_EXISTS"), QStringLiteral("email-already-in-use") },
        { QStringLiteral("EMAIL_NOT_FOUND"), QStringLiteral("user-not-found") },
        { QStringLiteral("INVALID_PASSWORD"), QStringLiteral("wrong-password") },
        { QStringLiteral("INVALID_LOGIN_CREDENTIALS"), QStringLiteral("invalid-credential") },
        { QStringLiteral("INVALID_EMAIL"), QStringLiteral("invalid-email") },
        { QStringLiteral("INVALID_IDENTIFIER"), QStringLiteral("invalid-email") },
        { QStringLiteral("MISSING_EMAIL"), QStringLiteral("invalid-email") },
        { QStringLiteral("WEAK_PASSWORD"), QStringLiteral("weak-password") },
        { QStringLiteral("USER_DISABLED"), QStringLiteral("user-disabled") },
        { QStringLiteral("TOO_MANY_ATTEMPTS_TRY_LATER"), QStringLiteral("too-many-requests") },
        { QStringLiteral("RESET_PASSWORD_EXCEED_LIMIT"), QStringLiteral("too-many-requests") },
        { QStringLiteral("CREDENTIAL_TOO_OLD_LOGIN_AGAIN"), QStringLiteral("requires-recent-login") },
        { QStringLiteral("INVALID_ID_TOKEN"), QStringLiteral("invalid-user-token") },
        { QStringLiteral("TOKEN_EXPIRED"), QStringLiteral("user-token-expired") },
        { QStringLiteral("USER_NOT_FOUND"), QStringLiteral("user-token-expired") },
        { QStringLiteral("OPERATION_NOT_ALLOWED"), QStringLiteral("operation-not-allowed") },
        { QStringLiteral("PASSWORD_LOGIN_DISABLED"), QStringLiteral("operation-not-allowed") },
        { QStringLiteral("EXPIRED_OOB_CODE"), QStringLiteral("expired-action-code") },
        { QStringLiteral("INVALID_OOB_CODE"), QStringLiteral("invalid-action-code") },
        { QStringLiteral("MISSING_PASSWORD"), QStringLiteral("missing-password") },
        { QStringLiteral("ADMIN_ONLY_OPERATION"), QStringLiteral("admin-restricted-operation") },
    };
    // Keeps what stands before the first " : ", or the whole text when there is none, so
    // "WEAK_PASSWORD : Too short" is looked up as "WEAK_PASSWORD".
    const QString code = serverMessage.section(QStringLiteral(" : "), 0, 0).trimmed();
    if (const auto it = codes.constFind(code); it != codes.constEnd())
        return *it;
    // A word missing from the table still gives a usable code: "SOME_NEW_CODE" becomes
    // "some-new-code", with each run of underscores or spaces turned into one hyphen.
    static const QRegularExpression separators(QStringLiteral("[_\\s]+"));
    return code.toLower().replace(separators, QStringLiteral("-"));
}

AuthError authErrorFrom(const HttpResult &result)
{
    // Tested first, because without an HTTP answer there is no server text to look for.
    if (result.status == 0)
        return AuthError(QStringLiteral("network-request-failed"),
                         QStringLiteral("A network error (such as timeout or unreachable host) occurred."));
    const QJsonObject body = result.json();
    // The nested error.message wins; a top-level errorMessage is the fallback. Absent or wrongly
    // typed members read as empty text, so neither step can fail.
    QString text = body.value(u"error").toObject().value(u"message").toString();
    if (text.isEmpty())
        text = body.value(u"errorMessage").toString();
    if (text.isEmpty())
        return AuthError(QStringLiteral("internal-error"),
                         QStringLiteral("The account service answered HTTP %1.").arg(result.status));
    // In "WEAK_PASSWORD : Too short" the separator is at 13 and the detail starts at 16. Without a
    // separator the server word itself is the message.
    const int split = text.indexOf(QStringLiteral(" : "));
    const QString detail = split >= 0 ? text.mid(split + 3) : text;
    return AuthError(authErrorCode(text), detail);
}

} // namespace quillmere::cloud
