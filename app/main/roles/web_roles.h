#pragma once

namespace quillmere::app {

class AppContext;
class ChatRoomWindow;

// The web-view parts of the roles whose screens embed a browser (the chat window's composer) live in
// libquillmere_web_roles.so, beside the module. Only those roles load it, so no other process maps the
// browser engine.
namespace web_roles {

inline constexpr char kLibraryName[] = "quillmere_web_roles";

// void quillmere_attach_chat_composer(AppContext &, ChatRoomWindow *): the input bar with its editor in
// the chat window's place for it; the editor's browser starts there and then.
inline constexpr char kAttachChatComposer[] = "quillmere_attach_chat_composer";
using AttachChatComposer = void (*)(AppContext &, ChatRoomWindow *);

// Loads the library from the module's own folder (once per process, never unloaded) and resolves `symbol`.
// Null, with the reason in the debug output, when either fails.
void *resolve(const char *symbol);

} // namespace web_roles

} // namespace quillmere::app
