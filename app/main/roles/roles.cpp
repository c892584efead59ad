#include "app/main/roles/roles.h"

namespace quillmere::app {

QWidget *buildRootView(AppContext &context, const WindowLaunch &launch, QWidget *parent)
{
    switch (launch.role) {
    case WindowRole::ChatWindow:
        return buildChatWindow(context, launch, parent);
    case WindowRole::ImageWindow:
        return buildImageWindow(context, launch, parent);
    case WindowRole::NoteWindow:
        return buildNoteWindow(context, launch, parent);
    case WindowRole::NoteDetailWindow:
        return buildNoteDetailWindow(context, launch, parent);
    case WindowRole::Main:
        break;
    }
    return buildMainWindow(context, launch, parent);
}

} // namespace quillmere::app
