#pragma once

#include "host/role.h"

#include <QString>
#include <QStringList>

namespace quillmere::host {

class HostWindow;

// The pop-up corner, 0..4. Any name other than the four below counts as bottom-right.
enum PopupPosition : int { TopLeft = 0, TopRight = 1, Center = 2, BottomLeft = 3, BottomRight = 4 };
PopupPosition popupPositionFromName(const QString &name);

// Process-wide host state. One per process, reached through hostState(); UI thread only.
struct HostState {
    QString programPath; // absolute path of the running executable
    QStringList arguments; // every argument after the program path, unchanged
    RoleFields fields; // role, room id, title, note kind, as read from the arguments

    PopupPosition popupPosition = Center; // replaced by "setPopupPosition"
    bool popupEnabled = true; // "setPopupEnabled"
    bool popupSoundEnabled = true; // "setPopupSoundEnabled"
    // Set when a window that is not a chat window is asked to close; focus helpers stop looking then.
    bool stopFocusSearch = false;

    HostWindow *window = nullptr; // the one host window of the process, once created

    Role role() const { return fields.role; }
    bool isMain() const { return fields.role == Role::Main; }
    bool isChatWindow() const { return fields.role == Role::Chat; }
    bool isImageWindow() const { return fields.role == Role::Image; }
    bool isNoteDetail() const { return fields.role == Role::NoteDetail; }
};

HostState &hostState();

// Fills the state from the raw argument list (role fields and the starting pop-up position).
void initHostState(const QString &programPath, const QStringList &arguments);

} // namespace quillmere::host
