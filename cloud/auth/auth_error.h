#pragma once

#include "cloud/net/http_call.h"
#include "cloud/net/service_error.h"

namespace quillmere::cloud {

// An account-service failure; code() is what the screens switch on ("user-not-found", "wrong-password",
// "invalid-credential", "email-already-in-use", "weak-password", "invalid-email", "too-many-requests",
// "user-disabled", "network-request-failed", "requires-recent-login", ...).
class AuthError : public ServiceError {
public:
    using ServiceError::ServiceError;
};

// The client code for a server error text such as "WEAK_PASSWORD : Password should be ...".
QString authErrorCode(const QString &serverMessage);
// The error an account-service answer stands for (status 0 is a transport failure).
AuthError authErrorFrom(const HttpResult &result);

} // namespace quillmere::cloud
