#pragma once

class QCoreApplication;

namespace quillmere::host {

// Before the application object exists: the desktop's own file dialog through the XDG desktop portal where
// one runs (Qt falls back to its own dialog where none answers), unless the user chose a platform theme.
void preferDesktopDialogs();

// Qt's own texts (the file dialog's labels and buttons, the standard buttons) in Korean, from the
// distribution's Qt translations; false when they are not installed.
bool installQtTranslations(QCoreApplication *app);

} // namespace quillmere::host
