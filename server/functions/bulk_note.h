#pragma once

#include "cloud/core/status.h"

#include <QJsonObject>
#include <QStringList>

#include <functional>

namespace quillmere::server {

class DocumentStore;

struct BulkNoteResult {
    cloud::Status status;
    QStringList noteIds; // one per receiver, in request order
};

// Delivers one note to every receiver of the request: the receiver's copy users/{to}/notes/{id} and the
// sender's copy sent_notes/{id} under one new id per receiver, all in one atomic commit. callerUid is the
// verified uid of the bearer token; the request is refused when it is not the note's fromUid, when a
// receiver has no user document, or when the request is malformed, and then nothing is written.
void sendBulkNote(DocumentStore &store, const QString &callerUid, const QJsonObject &request,
                  std::function<void(const BulkNoteResult &)> done);

} // namespace quillmere::server
