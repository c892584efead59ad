/*
 * Sends one note as a coroutine, working on its own copy of the draft. The draft is checked and
 * saved, then each missing attachment is uploaded and its address written back into the draft, and
 * only then is the request posted. The draft store is what carries progress from a failed attempt
 * to the next.
 */
#include "app/features/notes/compose/note_sender.h"

#include "app/core/failure_text.h"
#include "cloud/functions/functions.h"
#include "cloud/storage/storage.h"

#include <QDateTime>
#include <QFileInfo>

#include <exception>

namespace quillmere::app::notes {

// Without a clock from the caller, the system time in milliseconds is used. The storage, functions
// and draft store are held by reference and must outlive the sender.
NoteSender::NoteSender(cloud::Storage &storage, cloud::Functions &functions, NoteDraftStore &drafts,
                       std::function<qint64()> nowMs)
    : m_storage(storage)
    , m_functions(functions)
    , m_drafts(drafts)
    , m_nowMs(nowMs ? std::move(nowMs) : [] { return QDateTime::currentMSecsSinceEpoch(); })
{
}

// The draft is taken by value because the coroutine outlives the call that started it. An
// exception from any step becomes a failed result with status 0.
QCoro::Task<NoteSendResult> NoteSender::send(NoteDraft draft)
{
    try {
        co_return co_await run(std::move(draft));
    } catch (...) {
        co_return NoteSendResult { false, 0, failureText(std::current_exception()) };
    }
}

QCoro::Task<NoteSendResult> NoteSender::run(NoteDraft draft)
{
    if (draft.fromUid.isEmpty() || draft.content.trimmed().isEmpty())
        co_return NoteSendResult { false, 0, QStringLiteral("검증 실패: UID 또는 내용이 없습니다.") };
    if (requestReceivers(draft).isEmpty())
        co_return NoteSendResult { false, 0, QStringLiteral("no receiver but the sender") };
    // Saved before the first upload, so there is a stored draft to record progress in.
    if (!m_drafts.save(draft))
        co_return NoteSendResult { false, 0, QStringLiteral("the draft could not be saved") };
    // Nothing goes out without an attachment it showed: one that is gone or too large fails the send.
    for (const NoteFile &f : draft.files) {
        // An attachment with a url is already uploaded, so its local file may be gone by now. A
        // file of exactly kMaxFileBytes still passes.
        if (f.url.isEmpty() && (!QFileInfo(f.path).isFile() || QFileInfo(f.path).size() > kMaxFileBytes))
            co_return NoteSendResult { false, 0, QStringLiteral("attachment unavailable: ") + f.name };
    }
    for (const NoteImage &i : draft.images) {
        if (i.url.isEmpty() && (!QFileInfo(i.path).isFile() || QFileInfo(i.path).size() > kMaxImageBytes))
            co_return NoteSendResult { false, 0, QStringLiteral("picture unavailable: ") + i.path };
    }
    // Iterates by reference, since the url set here must reach both the saved draft and the
    // request.
    for (NoteFile &f : draft.files) {
        if (!f.url.isEmpty())
            continue;
        const QString path = noteStoragePath(QStringLiteral("note_files"), draft.fromUid, m_nowMs(), f.name);
        const cloud::StorageReference ref = m_storage.ref(path);
        co_await ref.putFile(f.path);
        ++m_uploads;
        // Set only once the upload and the address lookup have both succeeded; if either throws,
        // the url stays empty and a retry uploads this file again.
        f.url = co_await ref.getDownloadURL();
        f.storagePath = ref.fullPath();
        m_drafts.save(draft);
    }
    for (NoteImage &i : draft.images) {
        if (!i.url.isEmpty())
            continue;
        const qint64 ms = m_nowMs();
        QString name = QFileInfo(i.path).fileName();
        if (name.isEmpty())
            name = QStringLiteral("img_%1.png").arg(ms);
        const cloud::StorageReference ref
            = m_storage.ref(noteStoragePath(QStringLiteral("note_images"), draft.fromUid, ms, name));
        co_await ref.putFile(i.path);
        ++m_uploads;
        i.url = co_await ref.getDownloadURL();
        i.storagePath = ref.fullPath();
        m_drafts.save(draft);
    }
    // Built after both loops, so the draft it reads has a url for every attachment.
    const cloud::FunctionResponse response
        = co_await m_functions.post(QStringLiteral("sendBulkNote"), sendBulkNoteRequest(draft, m_nowMs()));
    // Any other status counts as failure, 204 included, and the response body becomes the error
    // text.
    if (response.status != 200)
        co_return NoteSendResult { false, response.status, QString::fromUtf8(response.body) };
    m_drafts.remove(draft.fromUid);
    co_return NoteSendResult { true, 200, {} };
}

} // namespace quillmere::app::notes
