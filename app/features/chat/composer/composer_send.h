#pragma once

#include <QMetaType>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace quillmere::app {

// A file the user attached: its name, local path and length in bytes when it was picked.
struct PendingFile {
    QString name;
    QString path;
    qint64 size = 0;
    bool operator==(const PendingFile &) const = default;
};

// What one send takes from the composer, already cleared there: the trimmed text, the picture and the
// file attached to it (either may be absent) and the message it answers (empty when none).
struct ComposerSend {
    QString text;
    QString imagePath;
    std::optional<PendingFile> file;
    QVariantMap replyTo;
    // The picture is our own temporary file (pasted or captured): it goes once the hub has its copy.
    bool imageIsTemporary = false;
};

} // namespace quillmere::app

Q_DECLARE_METATYPE(quillmere::app::ComposerSend)
