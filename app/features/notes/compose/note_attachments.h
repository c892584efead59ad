#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace quillmere::app::notes {

inline constexpr int kMaxImages = 5;
inline constexpr int kMaxFiles = 3;
inline constexpr qint64 kMaxImageBytes = 10 * 1024 * 1024;
inline constexpr qint64 kMaxFileBytes = 20 * 1024 * 1024;

inline const QString kImageLimitNotice = QStringLiteral("이미지는 최대 5장까지 첨부 가능합니다");
inline const QString kFileLimitNotice = QStringLiteral("파일은 최대 3개까지 첨부 가능합니다");

// One attached picture: its local file, and once uploaded its storage object.
struct NoteImage {
    QString path;
    QString url; // set once uploaded
    QString storagePath;
    bool operator==(const NoteImage &) const = default;
};

// One attached file.
struct NoteFile {
    QString name;
    qint64 size = 0;
    QString path;
    QString url; // set once uploaded
    QString storagePath;
    bool operator==(const NoteFile &) const = default;
};

// Whether a file name's extension (after the last ".", any case) is one of a picture's.
bool isPictureName(const QString &name);

// What a batch of dropped, picked or captured paths adds to the attachments, and what it left out.
struct AttachOutcome {
    QList<NoteImage> images;
    QList<NoteFile> files;
    bool imageLimitHit = false; // a picture beyond kMaxImages was left out
    bool fileLimitHit = false;
    bool imageTooLarge = false; // a picture over kMaxImageBytes was left out
    bool fileTooLarge = false;
};

// Sorts dropped paths into pictures and files by extension, in order: empty paths and paths that are
// not files (folders, vanished files) are skipped, a picture or file over its size or beyond its count
// (with `images` and `files` already attached) is left out. Names are QFileInfo::fileName().
AttachOutcome sortDroppedFiles(const QStringList &paths, int images, int files);
// Picked pictures (all treated as pictures) and picked files, with the same limits.
AttachOutcome pickedImages(const QStringList &paths, int images);
AttachOutcome pickedFiles(const QStringList &paths, int files);

// The notice for what an outcome left out; empty when nothing was.
QString attachNotice(const AttachOutcome &outcome);

// A name made into one safe storage segment: "/", "\\" and control characters become "_", the segment
// ".." or "." becomes "_", a name of nothing becomes `fallback`, and it is cut to 100 characters with its
// extension kept.
QString storageSegment(const QString &name, const QString &fallback = QStringLiteral("file"));
// "<folder>/<uid>/<ms>_<random>_<segment>": folder "note_files" or "note_images"; `random` comes from
// the system's random source.
QString noteStoragePath(const QString &folder, const QString &uid, qint64 ms, const QString &name);

// The icon of a file row, by the text after the last "." of the name (the whole name without one).
QString fileIconFor(const QString &name);

} // namespace quillmere::app::notes
