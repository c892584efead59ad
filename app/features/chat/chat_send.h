#pragma once

#include "app/features/chat/composer/composer_send.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace quillmere::app {

// A picture shrunk for sending: 1280 pixels wide (smaller ones are enlarged), turned upright by its EXIF
// orientation, transparent pixels on white, as a JPEG of quality 70 under the temporary folder with a name
// no other process uses. None when the file cannot be decoded as a picture.
std::optional<QString> compressImageForDesktop(const QString &path);
// The largest picture a shrink makes; an extreme aspect ratio is narrowed to stay below it.
inline constexpr qint64 kMaxShrunkPixels = 24'000'000;

// The local rows that show a picture or file while it uploads.
QVariantMap imagePlaceholder(int seq, const QString &myUid, const QString &path, qint64 nowMs);
QVariantMap filePlaceholder(int seq, const QString &myUid, const QString &fileName, qint64 nowMs);

// The "send" frames of one send, in their order: picture, file, text. `imagePath` is the picture to send
// (shrunk or as picked), `fileTempId` the id of the file's placeholder.
QList<QVariantMap> sendFrames(const QString &roomId, const QString &myUid, const ComposerSend &send,
                              const QString &imagePath, const QString &fileTempId);
// The payload of one of those frames.
QVariantMap payloadOf(const QVariantMap &frame);

} // namespace quillmere::app
