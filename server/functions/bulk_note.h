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
// Every attachment must be the sender's own object in this server's storage: its path under
// note_images/{fromUid}/ or note_files/{fromUid}/ and its URL this storage's download URL of that object.
struct NoteStorage {
    QString bucket;
    QString host; // the server's own address; a loopback address also takes the other loopback names
    quint16 port = 0; // 0: the server picked a free one, any port is taken
};
void sendBulkNote(DocumentStore &store, const NoteStorage &storage, const QString &callerUid,
                  const QJsonObject &request, std::function<void(const BulkNoteResult &)> done);

// Whether `url` is this storage's download URL of the object `path`.
bool isDownloadUrlOf(const NoteStorage &storage, const QString &url, const QString &path);

} // namespace quillmere::server
