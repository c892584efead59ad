#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace quillmere::app {

// Hands a note to a note-detail window through a private file instead of its command line, where every
// user of the machine could read it: the argument is "@" and the file's path. The file is 0600 in the
// private folder and is read once by the receiving process, which deletes it.
class NoteHandOver {
public:
    static constexpr qint64 kMaxBytes = 16 * 1024 * 1024;

    // Writes the note text to a new private file; returns the "@<path>" argument, or nothing on failure.
    static std::optional<QString> write(const QByteArray &noteJson);
    // True for an argument of the "@<path>" form.
    static bool isHandOver(const QString &argument);
    // Reads and deletes the file named by `path` when it is a plain 0600 file of this user directly inside
    // the private folder; refuses anything else (and leaves it alone).
    static std::optional<QByteArray> take(const QString &path);
};

} // namespace quillmere::app
