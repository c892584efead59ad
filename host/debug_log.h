#pragma once

#include <QString>

namespace quillmere::host {

// The host's debug log: one text line per entry (UTF-8, line feed), appended by every part of the host.
// It lives in the user's private folder (a folder of someone else's or a link is refused), is created 0600,
// and is moved aside to "<name>.1" once it grows past a size cap. Appends from this process are serialised;
// every failure is swallowed.
void appendDebugLog(const QString &line);

// The file appendDebugLog writes to.
QString debugLogPath();

// Tests point the log elsewhere and shrink the cap; an empty path restores the default.
void setDebugLogLocationForTests(const QString &path, qint64 sizeCap);

} // namespace quillmere::host
