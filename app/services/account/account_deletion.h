#pragma once

#include "cloud/functions/functions.h"

#include <QCoroTask>

namespace quillmere::app {

// Deletes the signed-in user's own data and account, on the cloud and all at once: the user record with
// everything under it, the user's sender copies of notes, and the account with its sign-in. What other
// users hold stays. The cloud refuses, with nothing deleted, when the last sign-in is not recent.
class AccountDeletionService {
public:
    static constexpr const char kFunctionName[] = "deleteUserAccount";

    explicit AccountDeletionService(cloud::FunctionsOptions options);

    // Completes once everything is gone. Fails with cloud::ServiceError: code
    // "CREDENTIAL_TOO_OLD_LOGIN_AGAIN" when a fresh sign-in is needed first, the server's status word
    // for any other refusal, "network-request-failed" for a transport failure.
    QCoro::Task<> deleteUserAccount() const;

private:
    cloud::Functions m_functions;
};

} // namespace quillmere::app
