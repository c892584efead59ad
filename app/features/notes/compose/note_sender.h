#pragma once

#include "app/features/notes/compose/note_draft.h"

#include <QCoroTask>
#include <QString>

#include <functional>

namespace quillmere::cloud {
class Functions;
class Storage;
} // namespace quillmere::cloud

namespace quillmere::app::notes {

struct NoteSendResult {
    bool ok = false;
    int status = 0; // the function's HTTP status, 0 when it was not reached
    QString error; // why it failed, for the debug output
};

// The background send of one note: the attachments not yet uploaded go to the sender's note_files/ and
// note_images/ one by one (the draft is saved after each, so a retry uploads only the rest), then the
// request goes to the note function with the sender's ID token. On 200 the draft is removed; on anything
// else it stays, holding what was uploaded.
class NoteSender {
public:
    NoteSender(cloud::Storage &storage, cloud::Functions &functions, NoteDraftStore &drafts,
               std::function<qint64()> nowMs = {});

    // Sends `draft` (saved first). Never throws.
    QCoro::Task<NoteSendResult> send(NoteDraft draft);
    // How many uploads this sender made (what a retry skipped is not counted).
    int uploads() const { return m_uploads; }

private:
    QCoro::Task<NoteSendResult> run(NoteDraft draft);

    cloud::Storage &m_storage;
    cloud::Functions &m_functions;
    NoteDraftStore &m_drafts;
    std::function<qint64()> m_nowMs;
    int m_uploads = 0;
};

} // namespace quillmere::app::notes
