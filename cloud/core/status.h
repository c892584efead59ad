#pragma once

#include <QJsonObject>
#include <QString>

namespace quillmere::cloud {

// The backend's canonical error codes (google.rpc.Code numbering).
enum class StatusCode {
    Ok = 0,
    Cancelled = 1,
    Unknown = 2,
    InvalidArgument = 3,
    DeadlineExceeded = 4,
    NotFound = 5,
    AlreadyExists = 6,
    PermissionDenied = 7,
    ResourceExhausted = 8,
    FailedPrecondition = 9,
    Aborted = 10,
    OutOfRange = 11,
    Unimplemented = 12,
    Internal = 13,
    Unavailable = 14,
    DataLoss = 15,
    Unauthenticated = 16,
};

struct Status {
    StatusCode code = StatusCode::Ok;
    QString message;

    bool ok() const { return code == StatusCode::Ok; }
    static Status error(StatusCode code, QString message) { return { code, std::move(message) }; }

    // {"error": {"code": <http>, "message", "status": "NOT_FOUND"}}
    QJsonObject toJson() const;
    // Reads the shape above; falls back to the HTTP code when the body names no status.
    static Status fromJson(const QJsonObject &body, int httpStatus);
};

QString statusName(StatusCode code);
StatusCode statusFromName(const QString &name); // Unknown for anything else
int httpStatusFor(StatusCode code);

} // namespace quillmere::cloud
