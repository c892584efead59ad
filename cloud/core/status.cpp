/*
 * Translates status codes to and from their wire names and HTTP numbers, and packs a status into a
 * JSON error body or reads one back. Names and HTTP numbers come from one table that the lookups
 * scan in order, so a new code needs a row there. Going back from a bare HTTP number uses a
 * separate switch, because several codes share a number.
 */
#include "cloud/core/status.h"

namespace quillmere::cloud {

namespace {

struct Entry {
    StatusCode code;
    const char *name;
    int http;
};

// Codes and names are unique here, so name lookups are exact both ways. HTTP numbers repeat: 400
// stands for three codes, 409 for two and 500 for three. FirestoreError::codeName derives its text
// from these names, so renaming one changes that too.
constexpr Entry kCodes[] = {
    { StatusCode::Ok, "OK", 200 },
    { StatusCode::Cancelled, "CANCELLED", 499 },
    { StatusCode::Unknown, "UNKNOWN", 500 },
    { StatusCode::InvalidArgument, "INVALID_ARGUMENT", 400 },
    { StatusCode::DeadlineExceeded, "DEADLINE_EXCEEDED", 504 },
    { StatusCode::NotFound, "NOT_FOUND", 404 },
    { StatusCode::AlreadyExists, "ALREADY_EXISTS", 409 },
    { StatusCode::PermissionDenied, "PERMISSION_DENIED", 403 },
    { StatusCode::ResourceExhausted, "RESOURCE_EXHAUSTED", 429 },
    { StatusCode::FailedPrecondition, "FAILED_PRECONDITION", 400 },
    { StatusCode::Aborted, "ABORTED", 409 },
    { StatusCode::OutOfRange, "OUT_OF_RANGE", 400 },
    { StatusCode::Unimplemented, "UNIMPLEMENTED", 501 },
    { StatusCode::Internal, "INTERNAL", 500 },
    { StatusCode::Unavailable, "UNAVAILABLE", 503 },
    { StatusCode::DataLoss, "DATA_LOSS", 500 },
    { StatusCode::Unauthenticated, "UNAUTHENTICATED", 401 },
};

// What the SDKs guess when only the HTTP code is known.
StatusCode fromHttp(int http)
{
    // Lossy for shared numbers: AlreadyExists goes out as 409 and comes back from the bare number
    // as Aborted.
    switch (http) {
    case 400:
        return StatusCode::FailedPrecondition;
    case 401:
        return StatusCode::Unauthenticated;
    case 403:
        return StatusCode::PermissionDenied;
    case 404:
        return StatusCode::NotFound;
    case 409:
        return StatusCode::Aborted;
    case 429:
        return StatusCode::ResourceExhausted;
    case 501:
        return StatusCode::Unimplemented;
    case 503:
        return StatusCode::Unavailable;
    case 504:
        return StatusCode::DeadlineExceeded;
    default:
        return http >= 200 && http < 300 ? StatusCode::Ok : StatusCode::Unknown;
    }
}

} // namespace

QString statusName(StatusCode code)
{
    for (const Entry &e : kCodes) {
        if (e.code == code)
            return QLatin1String(e.name);
    }
    return QStringLiteral("UNKNOWN");
}

StatusCode statusFromName(const QString &name)
{
    for (const Entry &e : kCodes) {
        // The match is exact and case-sensitive, so "not_found" gives Unknown.
        if (name == QLatin1String(e.name))
            return e.code;
    }
    return StatusCode::Unknown;
}

int httpStatusFor(StatusCode code)
{
    for (const Entry &e : kCodes) {
        if (e.code == code)
            return e.http;
    }
    return 500;
}

QJsonObject Status::toJson() const
{
    return { { QStringLiteral("error"),
               QJsonObject { { QStringLiteral("code"), httpStatusFor(code) },
                             { QStringLiteral("message"), message },
                             { QStringLiteral("status"), statusName(code) } } } };
}

Status Status::fromJson(const QJsonObject &body, int httpStatus)
{
    const QJsonObject error = body.value(QLatin1String("error")).toObject();
    const QString name = error.value(QLatin1String("status")).toString();
    Status s;
    // A name that is present but not in the table gives Unknown; the HTTP number is not consulted
    // then. With no "error" object both strings are empty, so an empty body with 404 gives
    // NotFound and an empty message.
    s.code = name.isEmpty() ? fromHttp(httpStatus) : statusFromName(name);
    s.message = error.value(QLatin1String("message")).toString();
    return s;
}

} // namespace quillmere::cloud
