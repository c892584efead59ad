#pragma once

#include <QString>

namespace quillmere::server {

class DocumentStore;

// Whether a user record other than excludeUid holds exactly this nickname (trimmed first; the comparison
// is case-sensitive). This is all a caller learns: the answer names no account and shows no field.
bool isNicknameTaken(DocumentStore &store, const QString &nickname, const QString &excludeUid = {});

} // namespace quillmere::server
