#pragma once

#include "cloud/core/status.h"

#include <stdexcept>

namespace quillmere::cloud {

// The error every failing document call throws: the backend's code plus its message.
class FirestoreError : public std::runtime_error {
public:
    FirestoreError(StatusCode code, const QString &message)
        : std::runtime_error(message.toStdString())
        , m_code(code)
        , m_message(message)
    {
    }
    explicit FirestoreError(const Status &status)
        : FirestoreError(status.code, status.message)
    {
    }

    StatusCode statusCode() const { return m_code; }
    // The lower-case, dash-joined form callers compare with: "permission-denied", "unavailable", ...
    QString code() const { return codeName(m_code); }
    QString message() const { return m_message; }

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
    StatusCode m_code;
    QString m_message;
};

} // namespace quillmere::cloud
