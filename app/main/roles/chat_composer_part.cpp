// The chat window's web-view part, in the library that only the roles with a web view load.
#include "app/components/floating_notice.h"
#include "app/features/chat/chat_room_window.h"
#include "app/features/chat/composer/chat_composer.h"
#include "app/features/chat/composer/drop_target.h"
#include "app/features/chat/composer/input_bar.h"
#include "app/main/app_context.h"
#include "app/main/roles/software_browser.h"
#include "app/main/roles/web_roles.h"
#include "app/main/start_trace.h"

#include <QGuiApplication>
#include <QStyleHints>

namespace quillmere::app {

namespace {

// The chat window's input bar in its place: the reply target follows the page state both ways, the
// window's focus requests and files dropped anywhere on the page reach it, its notices show on the page.
void attachInputBar(AppContext &context, ChatRoomWindow *window, QNetworkAccessManager *network)
{
    markStart("web_roles_loaded");
    // A focused, idle window costs nothing: the caret stands still, so the editor's browser and the
    // window's GL composition do not repaint twice a second (the browser takes its caret's blink from
    // this hint when its page is made).
    QGuiApplication::styleHints()->setCursorFlashTime(0);
    composeBrowsersInSoftware();
    InputBarServices services;
    services.preferences = &context.preferences();
    services.network = network;
    auto *bar = new InputBar(window, std::move(services));
    markStart("composer_page_loading");
    NativeHost *native = &context.native();
    bar->composer().setHostFocus([native] { return native->focusWebView(); });
    window->setInputBar(bar);
    auto *drop = new DropTarget(window);
    QObject::connect(drop, &DropTarget::dropped, bar, &InputBar::handleDrop);
    QObject::connect(bar, &InputBar::noticeRequested, window,
                     [window](const QString &text) { window->showNotice(text, FloatingNotice::kUsualMs); });
    QObject::connect(window, &ChatRoomWindow::editorFocusRequested, bar, &InputBar::focusEditor);
    ChatRoomState *state = &window->state();
    QObject::connect(state, &ChatRoomState::replyToChanged, bar, [state, bar] {
        const QVariantMap target = state->replyTo().value_or(QVariantMap());
        if (target != bar->replyTarget())
            bar->setReplyTarget(target);
    });
    QObject::connect(bar, &InputBar::replyTargetCleared, state, [state] { state->setReplyTo(std::nullopt); });
    // A send takes the reply target along and clears it.
    QObject::connect(bar, &InputBar::sendRequested, state, [state] { state->setReplyTo(std::nullopt); });
    QObject::connect(bar, &InputBar::sendRequested, window, &ChatRoomWindow::sendComposed);
    // A send the window could not make goes back into the composer.
    QObject::connect(window, &ChatRoomWindow::sendRefused, bar, &InputBar::takeBack);
    // The benchmark's mark: the editor can be typed into.
    ChatComposer *composer = &bar->composer();
    QObject::connect(composer, &ChatComposer::stateChanged, bar, [composer] {
        if (composer->isUsable())
            markStart("composer_ready");
    });
    // A reply chosen before the bar was there.
    if (const auto target = state->replyTo())
        bar->setReplyTarget(*target);
}

} // namespace

} // namespace quillmere::app

extern "C" Q_DECL_EXPORT void quillmere_attach_chat_composer(quillmere::app::AppContext &context,
                                                             quillmere::app::ChatRoomWindow *window)
{
    static_assert(std::is_same_v<decltype(&quillmere_attach_chat_composer),
                                 quillmere::app::web_roles::AttachChatComposer>);
    if (!window)
        return;
    quillmere::app::attachInputBar(context, window, context.cloud() ? &context.cloud()->network() : nullptr);
}
