#pragma once

namespace quillmere::app {

class AppContext;
class ChatRoomWindow;
namespace notes {
class NoteComposePage;
}

// The web-view parts of the roles whose screens embed a browser (the chat window's composer, the note
// composer's editor) live in libquillmere_web_roles.so, beside the module. Only those roles load it, so no
// other process maps the browser engine.
namespace web_roles {

inline constexpr char kLibraryName[] = "quillmere_web_roles";

// void quillmere_attach_chat_composer(AppContext &, ChatRoomWindow *): the input bar with its editor in
// the chat window's place for it; the editor's browser starts there and then.
inline constexpr char kAttachChatComposer[] = "quillmere_attach_chat_composer";
using AttachChatComposer = void (*)(AppContext &, ChatRoomWindow *);

// void quillmere_attach_note_editor(AppContext &, notes::NoteComposePage *): the note composer's editor
// (assets/editor.html), its screen capture and its drop area; the editor's browser starts there and then.
inline constexpr char kAttachNoteEditor[] = "quillmere_attach_note_editor";
using AttachNoteEditor = void (*)(AppContext &, notes::NoteComposePage *);

// Starts mapping the library and the browser engine under it on a thread of its own, binding their symbols
// there, so that the one who resolves a symbol later finds the work done (or waits only for its rest).
// Once per process; the caller's thread goes on at once.
void preload();

// Loads the library from the module's own folder (once per process, never unloaded) and resolves `symbol`.
// Null, with the reason in the debug output, when either fails.
void *resolve(const char *symbol);

} // namespace web_roles

} // namespace quillmere::app
