#pragma once

#include "app/features/notes/compose/note_attachments.h"
#include "app/features/notes/compose/note_receivers.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace quillmere::app::notes {

inline constexpr qint64 kNormalLifetimeMs = qint64(259200) * 1000; // 3 days

// A note as the composer shows it, kept until the note function took it: the receivers, the text and
// HTML, the secret choice and the attachments, each with its storage object once uploaded (a retry
// uploads only the rest).
struct NoteDraft {
    QString fromUid;
    QList<NoteReceiver> receivers;
    QString content; // trimmed
    QString htmlContent;
    bool isSecret = false;
    int secretSeconds = 10;
    QList<NoteImage> images;
    QList<NoteFile> files;

    QVariantMap toMap() const;
    static NoteDraft fromMap(const QVariantMap &map);
    bool operator==(const NoteDraft &) const = default;
};

// The body of the note function's call, {toUids, fromUid, content, htmlContent, isSecret, expireAt,
// imageUrls, files} in this key order, entries as {url, path} and {name, url, path, size, ext}. The
// receivers are the draft's without the sender; expireAt is `nowMs` plus the secret lifetime, or plus
// three days for a note that is not secret.
QByteArray sendBulkNoteRequest(const NoteDraft &draft, qint64 nowMs);
// The uids the request goes to: the draft's receivers, in order, without the sender.
QStringList requestReceivers(const NoteDraft &draft);

// One draft per user, as a 0600 file in the application's data folder ("note_drafts/<uid>.json"), written
// whole (a new file renamed over the old one).
class NoteDraftStore {
public:
    // `folder` empty: the application's data folder's "note_drafts".
    explicit NoteDraftStore(QString folder = {});

    const QString &folder() const { return m_folder; }
    QString pathFor(const QString &uid) const;
    bool save(const NoteDraft &draft);
    std::optional<NoteDraft> load(const QString &uid) const;
    void remove(const QString &uid);

private:
    QString m_folder;
};

} // namespace quillmere::app::notes
