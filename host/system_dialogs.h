#pragma once

class QCoreApplication;

namespace quillmere::host {

// Before the application object exists: asks for the platform theme that shows the desktop's own file
// dialog through the XDG desktop portal, unless the user chose a platform theme.
void preferDesktopDialogs();

// Once the application object exists: Qt's own texts (the file dialog's labels and buttons, the standard
// buttons) in Korean, from the distribution's Qt translations; and Qt's own file dialog wherever no desktop
// portal answers on the session bus, since the portal's theme would otherwise open nothing there. False when
// the translations are not installed.
bool setUpSystemDialogs(QCoreApplication *app);

// Whether the desktop portal runs on the session bus or is started there on demand.
bool desktopPortalAvailable();

} // namespace quillmere::host
