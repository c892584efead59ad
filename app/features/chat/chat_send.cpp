/*
 * Prepares what one composer send needs before it reaches the hub: a shrunk JPEG copy of its
 * picture, the local rows shown while a picture or file uploads, and the frames that carry
 * picture, file and text. The pieces are tied together by values the caller passes along: the path
 * of the shrunk copy goes into both row and frame, and the file row's id goes into the file frame
 * as its tempId. The functions keep no state, so numbering, clock time and removal of temporary
 * files are left to the caller.
 */
#include "app/features/chat/chat_send.h"

#include "app/core/temp_files.h"
#include "app/features/chat/message_list/message_rows.h"
#include "app/services/hub/hub_protocol.h"

#include <QDateTime>
#include <QImage>
#include <QImageReader>
#include <QPainter>

#include <cmath>

namespace quillmere::app {

namespace {

constexpr int kMaxJpegSide = 65500;
const QString kType = QStringLiteral("type");
const QString kKind = QStringLiteral("kind");
const QString kReplyTo = QStringLiteral("replyTo");
const QString kReplyPreview = QStringLiteral("replyPreview");
const QString kReplySender = QStringLiteral("replySenderNickname");

using hub::textOf;

// The reply fields of a frame; `always` carries the target even without an id (the file frame does).
void addReply(QVariantMap &payload, const QVariantMap &target, bool always)
{
    // All three reply keys are written even without a reply, as null and two empty strings. An
    // empty target counts as no reply, whatever `always` says.
    const bool hasTarget = !target.isEmpty() && (always || !textOf(target, QStringLiteral("id")).isEmpty());
    payload.insert(kReplyTo, hasTarget ? QVariant(target) : QVariant::fromValue(nullptr));
    payload.insert(kReplyPreview, hasTarget ? chat::replyPreviewText(target) : QString());
    payload.insert(kReplySender, hasTarget ? textOf(target, QStringLiteral("senderNickname")) : QString());
}

// Carries no request or message id: ChatTimeline::send adds those beside the payload, not inside
// it.
QVariantMap frame(const QString &roomId, const QVariantMap &payload)
{
    return { { kType, QStringLiteral("send") },
             { QStringLiteral("roomId"), roomId },
             { QStringLiteral("payload"), payload } };
}

} // namespace

std::optional<QString> compressImageForDesktop(const QString &path)
{
    QImageReader reader(path);
    // Must come before read(), so that width and height below are those of the upright picture:
    // 4000x3000 stored with a quarter turn gives 1280x1707, not 1280x960.
    reader.setAutoTransform(true); // EXIF orientation
    QImage image = reader.read();
    if (image.isNull() || image.width() <= 0)
        return std::nullopt;
    int width = 1280;
    int height = static_cast<int>(std::lround(static_cast<double>(image.height()) / image.width() * 1280.0));
    // A very flat picture rounds to nothing: 3000x1 gives 0.43, so 0, and an image without height
    // is null.
    height = qMax(1, height);
    // A very tall picture would become gigabytes at 1280 wide: the width gives way to the pixel cap.
    if (static_cast<qint64>(width) * height > kMaxShrunkPixels) {
        // Both sides shrink by the square root of the excess, which keeps the proportions:
        // 1000x20000 becomes 1280x25600, over the cap, then 1095x21908.
        const double scale
            = std::sqrt(static_cast<double>(kMaxShrunkPixels) / (static_cast<double>(width) * height));
        width = qMax(1, static_cast<int>(width * scale));
        height = qMax(1, static_cast<int>(height * scale));
    }
    // JPEG itself ends at 65500 pixels a side.
    if (height > kMaxJpegSide) {
        // Still reachable after the pixel cap: 100x20000 comes out of it as 346x69282 and ends as
        // 327x65500. The product is taken in 64 bits before the division.
        width = qMax(1, static_cast<int>(static_cast<qint64>(width) * kMaxJpegSide / height));
        height = kMaxJpegSide;
    }
    if (image.size() != QSize(width, height))
        image = image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    // JPEG has no alpha: transparent pixels go on white rather than black.
    QImage opaque(image.size(), QImage::Format_RGB32);
    opaque.fill(Qt::white);
    {
        // The block ends the painter before the image is saved.
        QPainter p(&opaque);
        p.drawImage(0, 0, image);
    }
    const QString out = uniqueTempPath(QStringLiteral("img_"), QStringLiteral("jpg"));
    if (!opaque.save(out, "JPEG", 70))
        return std::nullopt;
    return out;
}

// The sender's uid matters beyond display: remainingPlaceholders retires a picture row only for a
// new picture from the same sender.
QVariantMap imagePlaceholder(int seq, const QString &myUid, const QString &path, qint64 nowMs)
{
    return { { QStringLiteral("id"), QStringLiteral("__pending_%1").arg(seq) },
             { kType, QStringLiteral("image") },
             { QStringLiteral("senderUid"), myUid },
             { QStringLiteral("senderNickname"), QStringLiteral("나") },
             { QStringLiteral("senderAvatarUrl"), QString() },
             { QStringLiteral("createdAt"), nowMs },
             { QStringLiteral("text"), QString() },
             { QStringLiteral("localPath"), path },
             { QStringLiteral("imagePath"), path },
             { QStringLiteral("imageUrl"), QString() },
             { QStringLiteral("isUploading"), true } };
}

// The "file" in the id keeps it apart from a picture row with the same number: `__pending_file_3`
// and `__pending_3`. A stored file retires this row by that id, or by file name and sender.
QVariantMap filePlaceholder(int seq, const QString &myUid, const QString &fileName, qint64 nowMs)
{
    return { { QStringLiteral("id"), QStringLiteral("__pending_file_%1").arg(seq) },
             { kKind, QStringLiteral("file") },
             { kType, QStringLiteral("file") },
             { QStringLiteral("senderUid"), myUid },
             { QStringLiteral("senderNickname"), QStringLiteral("나") },
             { QStringLiteral("senderAvatarUrl"), QString() },
             { QStringLiteral("createdAt"), nowMs },
             { QStringLiteral("text"), QString() },
             { QStringLiteral("fileName"), fileName },
             { QStringLiteral("fileUrl"), QString() },
             { QStringLiteral("isUploading"), true } };
}

QList<QVariantMap> sendFrames(const QString &roomId, const QString &myUid, const ComposerSend &send,
                              const QString &imagePath, const QString &fileTempId)
{
    QList<QVariantMap> frames;
    // The composer's own path only decides whether there is a picture; the path sent is the
    // `imagePath` argument.
    if (!send.imagePath.isEmpty()) {
        QVariantMap payload { { kKind, QStringLiteral("image_path") },
                              { QStringLiteral("imagePath"), imagePath },
                              { QStringLiteral("localPath"), imagePath } };
        addReply(payload, send.replyTo, false);
        frames.append(frame(roomId, payload));
    }
    if (send.file) {
        QVariantMap payload { { kKind, QStringLiteral("file_path") },
                              { QStringLiteral("filePath"), send.file->path },
                              { QStringLiteral("fileName"), send.file->name },
                              { QStringLiteral("senderUid"), myUid },
                              { QStringLiteral("tempId"), fileTempId } };
        addReply(payload, send.replyTo, true);
        frames.append(frame(roomId, payload));
    }
    // Text of nothing but whitespace makes no frame, so a send with no picture or file either
    // returns an empty list. A picture with " hi " gives two frames, the second with "hi", and
    // both carry the reply.
    const QString text = send.text.trimmed();
    if (!text.isEmpty()) {
        QVariantMap payload { { kKind, QStringLiteral("text") }, { QStringLiteral("text"), text } };
        addReply(payload, send.replyTo, false);
        frames.append(frame(roomId, payload));
    }
    return frames;
}

// Returns a copy, empty when the frame has no payload; changing it leaves the frame as it was.
QVariantMap payloadOf(const QVariantMap &frame)
{
    return frame.value(QStringLiteral("payload")).toMap();
}

} // namespace quillmere::app
