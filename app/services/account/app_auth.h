#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

namespace quillmere::cloud {
class Auth;
}

namespace quillmere::app {

// What a sign-in gives back; no caller reads anything of it.
struct AppUser { };

// The account service of the sign-in and sign-up screens.
class AppAuth {
public:
    explicit AppAuth(cloud::Auth &auth);

    // Signs in with the e-mail and password as given (the caller trims them). The account service's
    // failures (cloud::AuthError with its code) pass on unchanged; a result without a user fails with a
    // plain std::runtime_error.
    QCoro::Task<AppUser> signIn(QString email, QString password);

    // The message for a password that is not acceptable, none for one that is: fewer than 6 characters
    // (UTF-16 code units) first, then no digit 0 to 9.
    static std::optional<QString> validatePassword(const QString &password);

    cloud::Auth &auth() { return m_auth; }

private:
    cloud::Auth &m_auth;
};

} // namespace quillmere::app
