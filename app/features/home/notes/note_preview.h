#pragma once

#include "app/data/note_json.h"

#include <functional>

class QWidget;

namespace quillmere::app {

namespace components {
class Sheet;
}

// Shows one note over the main window as a sheet from the bottom: when it came and was read, its text to
// select and copy, its pictures as thumbnails that open the gallery at the one clicked, its files (a click
// opens one through `openFile`), and "닫기". Returns the sheet at once.
using NoteFileOpener = std::function<void(const QString &url, const QString &name)>;
components::Sheet *showSentNoteDetail(QWidget *screen, const data::NoteDocument &note,
                                      NoteFileOpener openFile);

} // namespace quillmere::app
