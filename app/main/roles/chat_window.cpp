#include "app/main/roles/roles.h"

#include "app/components/floating_notice.h"
#include "app/core/spawn.h"
#include "app/data/private_chats.h"
#include "app/features/chat/chat_room_window.h"
#include "app/features/chat/composer/chat_composer.h"
#include "app/features/chat/composer/drop_target.h"
#include "app/features/chat/composer/input_bar.h"
#include "app/features/chat/message_list/message_list.h"
#include "app/main/app_context.h"
#include "app/services/alerts/chat_sound_service.h"
#include "app/services/hub/hub_client.h"
#include "channel/native_methods.h"

#include <QApplication>
#include <QDebug>
#include <QPointer>

namespace quillmere::app {

namespace {

// The one-to-one room of the pair, made as every screen that opens one makes it (create-only).
QCoro::Task<> makeDirectRoom(cloud::Firestore *db, QString myUid, QString otherUid)
{
    co_await data::PrivateChatRepository(*db).getOrCreatePrivateChat(std::move(myUid), std::move(otherUid));
}

// The host's calls go to the window while it lives.
QCoro::Task<channel::MethodResult> callChatWindow(QPointer<ChatRoomWindow> window, channel::MethodCall call)
{
    if (!window)
        co_return channel::MethodResult::notImplemented();
    co_return co_await window->handleHostCall(std::move(call));
}

// Host calls that only say something: a failure is a debug line.
void callHostQuietly(NativeHost &native, const QString &method)
{
    spawn(qApp, [](NativeHost *host, QString name) -> QCoro::Task<> {
        const channel::MethodResult result = co_await host->channel().invokeMethod(name, QVariant());
        if (!result.isSuccess())
            qDebug().noquote() << name << "error:" << result.errorCode() << result.errorMessage();
    }(&native, method));
}

// The chat window's input bar in its place: the reply target follows the page state both ways, the
// window's focus requests and files dropped anywhere on the page reach it, its notices show on the page.
void attachInputBar(AppContext &context, ChatRoomWindow *window, QNetworkAccessManager *network)
{
    InputBarServices services;
    services.preferences = &context.preferences();
    services.network = network;
    auto *bar = new InputBar(window, std::move(services));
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
}

} // namespace

QWidget *buildChatWindow(AppContext &context, const WindowLaunch &launch, QWidget *parent)
{
    ChatRoomContext chat;
    chat.client = context.hubClient();
    chat.network = context.cloud() ? &context.cloud()->network() : nullptr;
    NativeHost *native = &context.native();
    chat.focusWebView = [native] { spawn(qApp, native->focusWebView()); };
    chat.flashTaskbar = [native] { callHostQuietly(*native, channel::native::kFlashTaskbar); };
    // The message sound, played from this process for the room's new messages.
    auto player = std::make_shared<alerts::MediaSoundPlayer>();
    auto sound = std::make_shared<alerts::ChatSoundService>(*player);
    chat.playMessageSound = [player, sound] { sound->playMessageSound(); };
    chat.flashTaskbarIfInactive
        = [native] { callHostQuietly(*native, channel::native::kFlashTaskbarIfInactive); };
    // The first send of a one-to-one room makes sure its room exists, through this process's documents.
    if (CloudSession *cloud = context.cloud()) {
        cloud::Firestore *db = &cloud->firestore();
        chat.ensureDirectRoom = [db](QString myUid, QString otherUid) {
            return makeDirectRoom(db, std::move(myUid), std::move(otherUid));
        };
    }
    auto *window
        = new ChatRoomWindow(std::move(chat), launch.chat.roomId, launch.chat.title, launch.chat.uid, parent);
    attachInputBar(context, window, context.cloud() ? &context.cloud()->network() : nullptr);
    // This process's only handler of the host's calls.
    context.native().answerHostCalls([window = QPointer<ChatRoomWindow>(window)](channel::MethodCall call) {
        return callChatWindow(window, std::move(call));
    });
    auto *list = new chat::MessageList;
    window->attachMessageList(list);
    // A message picture opens in the image window; a failure is a debug line.
    QObject::connect(list, &chat::MessageList::imageOpenRequested, window,
                     [native](const QString &url) { spawn(qApp, native->openImageWindow(url)); });
    window->start();
    return window;
}

} // namespace quillmere::app
