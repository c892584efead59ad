/*
 * Turns local paths into attachment records and builds the names those attachments are stored
 * under. The three entry points, for drops, picked pictures and picked files, look each path up on
 * disk and pass it to addImage or addFile, which apply the count and size limits and set a flag in
 * the shared AttachOutcome for whatever they leave out. attachNotice then turns those flags into
 * one message. Nothing here keeps state between calls, so the caller passes in how many
 * attachments it already holds and appends the result itself.
 */
#include "app/features/notes/compose/note_attachments.h"

#include <QFileInfo>
#include <QRandomGenerator>

namespace quillmere::app::notes {

namespace {

QString extensionOf(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // "photo.JPG" gives "jpg", while "README" and "archive." both give an empty string, which
    // matches no picture type.
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

struct Found {
    bool ok = false;
    QString name;
    qint64 size = 0;
};

Found fileAt(const QString &path)
{
    if (path.isEmpty())
        return {};
    const QFileInfo info(path);
    // A folder exists too, so isFile() is what keeps dropped folders out.
    if (!info.exists() || !info.isFile())
        return {};
    return { true, info.fileName(), info.size() };
}

void addImage(AttachOutcome &out, const QString &path, const Found &found, int attached)
{
    // Counts what the page already holds plus what this batch has added so far. With 3 attached
    // and 4 picked, two are added and the other two only set the flag. The count is tested before
    // the size, so an oversized picture beyond the limit is reported as a count problem.
    if (attached + out.images.size() >= kMaxImages) {
        out.imageLimitHit = true;
        return;
    }
    // A picture of exactly kMaxImageBytes still passes.
    if (found.size > kMaxImageBytes) {
        out.imageTooLarge = true;
        return;
    }
    out.images.append({ path, {}, {} });
}

void addFile(AttachOutcome &out, const QString &path, const Found &found, int attached)
{
    if (attached + out.files.size() >= kMaxFiles) {
        out.fileLimitHit = true;
        return;
    }
    if (found.size > kMaxFileBytes) {
        out.fileTooLarge = true;
        return;
    }
    out.files.append({ found.name, found.size, path, {}, {} });
}

} // namespace

bool isPictureName(const QString &name)
{
    static const QStringList kPictures {
        QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
        QStringLiteral("gif"), QStringLiteral("webp"), QStringLiteral("bmp")
    };
    return kPictures.contains(extensionOf(name));
}

AttachOutcome sortDroppedFiles(const QStringList &paths, int images, int files)
{
    AttachOutcome out;
    for (const QString &path : paths) {
        const Found found = fileAt(path);
        if (!found.ok)
            continue;
        if (isPictureName(found.name))
            addImage(out, path, found, images);
        else
            addFile(out, path, found, files);
    }
    return out;
}

AttachOutcome pickedImages(const QStringList &paths, int images)
{
    AttachOutcome out;
    for (const QString &path : paths) {
        const Found found = fileAt(path);
        if (found.ok)
            addImage(out, path, found, images);
    }
    return out;
}

AttachOutcome pickedFiles(const QStringList &paths, int files)
{
    AttachOutcome out;
    for (const QString &path : paths) {
        const Found found = fileAt(path);
        if (found.ok)
            addFile(out, path, found, files);
    }
    return out;
}

QString attachNotice(const AttachOutcome &outcome)
{
    // Several flags can be set by one batch, but a single notice is returned: count limits come
    // before sizes, and pictures before files.
    if (outcome.imageLimitHit)
        return kImageLimitNotice;
    if (outcome.fileLimitHit)
        return kFileLimitNotice;
    if (outcome.imageTooLarge)
        return QStringLiteral("10MB가 넘는 이미지는 첨부할 수 없습니다");
    if (outcome.fileTooLarge)
        return QStringLiteral("20MB가 넘는 파일은 첨부할 수 없습니다");
    return {};
}

QString storageSegment(const QString &name, const QString &fallback)
{
    constexpr qsizetype kMaxChars = 100;
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control
            || c.category() == QChar::Other_Format || c == QChar::LineSeparator
            || c == QChar::ParagraphSeparator)
            out.append(QLatin1Char('_'));
        else
            out.append(c);
    }
    // Done after the separators are replaced, and anywhere in the name: "a..b" becomes "a_b".
    out.replace(QStringLiteral(".."), QStringLiteral("_"));
    out = out.trimmed();
    if (out.isEmpty() || out == QLatin1String("."))
        out = fallback;
    // The fallback goes through this cut as well.
    if (out.size() > kMaxChars) {
        const qsizetype dot = out.lastIndexOf(QLatin1Char('.'));
        // An extension counts only if it is at most 16 characters with its dot and does not start
        // the name. A 120-character name ending in ".pdf" keeps its first 96 characters plus those
        // 4, making 100.
        const QString ext = dot > 0 && out.size() - dot <= 16 ? out.mid(dot) : QString();
        QString head = out.left(kMaxChars - ext.size());
        // The cut can fall inside a surrogate pair; the lone first half is dropped, leaving the
        // result one shorter.
        if (!head.isEmpty() && head.back().isHighSurrogate())
            head.chop(1);
        out = head + ext;
    }
    return out;
}

QString noteStoragePath(const QString &folder, const QString &uid, qint64 ms, const QString &name)
{
    const quint64 random = QRandomGenerator::system()->generate64();
    return folder + QLatin1Char('/') + uid + QLatin1Char('/') + QString::number(ms) + QLatin1Char('_')
        + QString::number(random, 36) + QLatin1Char('_') + storageSegment(name);
}

QString fileIconFor(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Unlike extensionOf, a name without a dot is matched whole, so a file called just "pdf" gets
    // the PDF icon.
    const QString ext = (dot < 0 ? name : name.mid(dot + 1)).toLower();
    if (ext == QLatin1String("pdf"))
        return QStringLiteral("assets/icons/file_pdf.svg");
    if (ext == QLatin1String("doc") || ext == QLatin1String("docx"))
        return QStringLiteral("assets/icons/file_text.svg");
    if (ext == QLatin1String("xls") || ext == QLatin1String("xlsx"))
        return QStringLiteral("assets/icons/file_table.svg");
    if (ext == QLatin1String("zip") || ext == QLatin1String("rar"))
        return QStringLiteral("assets/icons/archive.svg");
    if (ext == QLatin1String("png") || ext == QLatin1String("jpg") || ext == QLatin1String("jpeg")
        || ext == QLatin1String("webp"))
        return QStringLiteral("assets/icons/photo.svg");
    return QStringLiteral("assets/icons/document.svg");
}

} // namespace quillmere::app::notes
