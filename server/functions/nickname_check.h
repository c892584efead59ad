#pragma once

#include "cloud/core/status.h"

#include <QString>

#include <optional>

namespace quillmere::server {

class DocumentStore;

// Whether a user record other than excludeUid holds exactly this nickname (trimmed first; the comparison
// is case-sensitive). This is all a caller learns: the answer names no account and shows no field.
// Nothing when the store could not be read (status says why).
std::optional<bool> isNicknameTaken(DocumentStore &store, const QString &nickname, cloud::Status &status,
                                    const QString &excludeUid = {});

} // namespace quillmere::server
