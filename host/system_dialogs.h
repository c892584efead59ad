#pragma once

#include <functional>

class QCoreApplication;
class QObject;

namespace quillmere::host {

// Before the application object exists: asks for the platform theme that shows the desktop's own file
// dialog through the XDG desktop portal, unless the user chose a platform theme.
void preferDesktopDialogs();

// Once the application object exists: Qt's own texts (the file dialog's labels and buttons, the standard
// buttons) in Korean, from the distribution's Qt translations; and Qt's own file dialog wherever no desktop
// portal answers on the session bus, since the portal's theme would otherwise open nothing there. The bus is
// asked without waiting (Qt's own dialog until it answers); `portalKnown` runs once the dialog is settled.
// False when the translations are not installed.
bool setUpSystemDialogs(QCoreApplication *app, std::function<void()> portalKnown = {});

// Whether the desktop portal runs on the session bus or is started there on demand, answered later on
// `context`'s thread.
void askForDesktopPortal(QObject *context, std::function<void(bool available)> answered);

} // namespace quillmere::host
