#pragma once

#include "cloud/core/status.h"
#include "cloud/net/service_error.h"

namespace quillmere::cloud {

// The error every failing document call throws: the backend's code (as statusCode() and as the lower-case,
// dash-joined code() callers compare with: "permission-denied", "unavailable", ...) plus its message.
class FirestoreError : public ServiceError {
public:
    FirestoreError(StatusCode code, const QString &message)
        : ServiceError(codeName(code), message)
        , m_status(code)
    {
    }
    explicit FirestoreError(const Status &status)
        : FirestoreError(status.code, status.message)
    {
    }

    StatusCode statusCode() const { return m_status; }

    static QString codeName(StatusCode code) { return statusName(code).toLower().replace(u'_', u'-'); }
    // Codes worth another try of the same request.
    static bool isTransient(StatusCode code)
    {
        switch (code) {
        case StatusCode::Cancelled:
        case StatusCode::Unknown:
        case StatusCode::DeadlineExceeded:
        case StatusCode::ResourceExhausted:
        case StatusCode::Internal:
        case StatusCode::Unavailable:
        case StatusCode::Unauthenticated:
            return true;
        default:
            return false;
        }
    }

private:
    StatusCode m_status;
};

} // namespace quillmere::cloud
