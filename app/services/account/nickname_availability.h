#pragma once

#include "cloud/functions/functions.h"

#include <QCoroTask>
#include <QString>

namespace quillmere::app {

// Tells whether a nickname is in use (the sign-up screen's check).
class NicknameCheck {
public:
    virtual ~NicknameCheck() = default;
    virtual QCoro::Task<bool> isTaken(QString nickname) const = 0;
};

// Whether a nickname is in use. It asks the cloud's nickname check, which answers only "taken or not"
// and can be asked before an account exists; users/ is never read for it (those records hold e-mail
// addresses and session tokens). A signed-in caller's own record never counts as taken.
class NicknameAvailability : public NicknameCheck {
public:
    static constexpr const char kFunctionName[] = "checkNicknameHttp";
    static constexpr int kTimeoutMs = 10000;

    // The options of the process's functions client; the time-out becomes 10 s.
    explicit NicknameAvailability(cloud::FunctionsOptions options);

    // The nickname is trimmed first. Fails (std::runtime_error, or cloud::ServiceError for a transport
    // failure or the time-out) when the check does not answer with a verdict.
    QCoro::Task<bool> isTaken(QString nickname) const override;

private:
    cloud::Functions m_functions;
};

} // namespace quillmere::app
