// libquillmere_window_roles.so: the root views of the windows other than the main window, with the
// screens they stand on (the chat window, the note composer, the note on its own, the picture viewer).
#include "app/main/roles/roles.h"

extern "C" Q_DECL_EXPORT QWidget *quillmere_build_window_role(quillmere::app::AppContext &context,
                                                              const quillmere::app::WindowLaunch &launch,
                                                              QWidget *parent)
{
    using quillmere::app::WindowRole;
    switch (launch.role) {
    case WindowRole::ChatWindow:
        return quillmere::app::buildChatWindow(context, launch, parent);
    case WindowRole::ImageWindow:
        return quillmere::app::buildImageWindow(context, launch, parent);
    case WindowRole::NoteWindow:
        return quillmere::app::buildNoteWindow(context, launch, parent);
    case WindowRole::NoteDetailWindow:
        return quillmere::app::buildNoteDetailWindow(context, launch, parent);
    case WindowRole::Main:
        break;
    }
    return nullptr;
}
