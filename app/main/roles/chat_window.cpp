#include "app/main/roles/roles.h"

#include "app/core/spawn.h"
#include "app/data/private_chats.h"
#include "app/features/chat/chat_room_window.h"
#include "app/features/chat/message_list/message_list.h"
#include "app/features/chat/message_list/message_row.h"
#include "app/main/app_context.h"
#include "app/main/roles/web_roles.h"
#include "app/main/start_trace.h"
#include "app/services/alerts/chat_sound_service.h"
#include "app/services/hub/hub_client.h"
#include "channel/native_methods.h"

#include <QApplication>
#include <QDebug>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QTimer>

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

// The editor's browser is the slowest part of a chat window's start, and the conversation comes first: it
// starts once the window has painted its frame on screen and then the room's first history (or
// kHistoryWaitMs after that first paint, for a hub that answers late or never). The web-view parts are a
// library of their own, loaded here and nowhere else: mapped from the first paint on by a thread of their
// own, attached on this one.
class ComposerStart : public QObject {
public:
    static constexpr int kHistoryWaitMs = 300;

    ComposerStart(AppContext &context, ChatRoomWindow *window)
        : QObject(window)
        , m_context(context)
        , m_window(window)
    {
        window->installEventFilter(this);
        connect(&window->client(), &hub::HubClient::historyReceived, this, [this] {
            m_historyKnown = true;
            if (m_painted)
                QTimer::singleShot(0, this, &ComposerStart::attach);
        });
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A paint while the window is hidden (the host renders the view once before it shows the window)
        // is not the first frame on screen.
        if (watched == m_window && event->type() == QEvent::Paint && !m_painted && m_window->isVisible()) {
            m_painted = true;
            m_window->removeEventFilter(this);
            // The browser engine's libraries map on a thread of their own meanwhile, while this one shows
            // the conversation.
            web_roles::preload();
            QTimer::singleShot(m_historyKnown ? 0 : kHistoryWaitMs, this, &ComposerStart::attach);
        }
        return false;
    }

private:
    void attach()
    {
        if (m_attached)
            return;
        m_attached = true;
        markStart("composer_started");
        // What arrived is on screen before the browser takes the thread for its start: the window's pending
        // paint done now, of what changed only (the whole window would go to the display server again).
        QCoreApplication::sendPostedEvents(m_window->window(), QEvent::UpdateRequest);
        auto attachComposer = reinterpret_cast<web_roles::AttachChatComposer>(
            web_roles::resolve(web_roles::kAttachChatComposer));
        if (attachComposer) {
            attachComposer(m_context, m_window);
        } else {
            auto *failed = new QLabel(QStringLiteral("입력창을 불러올 수 없습니다."));
            failed->setObjectName(QStringLiteral("InputBarFailed"));
            failed->setAlignment(Qt::AlignCenter);
            failed->setFixedHeight(64);
            m_window->setInputBar(failed);
        }
        deleteLater();
    }

    AppContext &m_context;
    ChatRoomWindow *m_window;
    bool m_painted = false;
    bool m_historyKnown = false;
    bool m_attached = false;
};

// "content_painted" at the first paint of a message row on screen: the moment the conversation shows,
// whatever paints it (traced processes only).
class ContentPaint : public QObject {
public:
    explicit ContentPaint(chat::MessageList *list)
        : QObject(list)
    {
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            auto *row = qobject_cast<chat::MessageRow *>(watched);
            if (row && row->isVisible() && row->window()->isVisible()) {
                qApp->removeEventFilter(this);
                markStart("content_painted");
                deleteLater();
            }
        }
        return false;
    }
};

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
    // A note to a member starts a note window through the host; a failure is a debug line.
    chat.openNoteWindow = [native](QString myUid, QString nickname, QString uid) {
        spawn(qApp, [](NativeHost *host, QString me, QString name, QString to) -> QCoro::Task<> {
            const channel::MethodResult result = co_await host->openNoteWindow(me, to, name);
            if (!result.isSuccess())
                qDebug().noquote() << "openNoteWindow error:" << result.errorCode() << result.errorMessage();
        }(native, myUid, nickname, uid));
    };
    auto *window
        = new ChatRoomWindow(std::move(chat), launch.chat.roomId, launch.chat.title, launch.chat.uid, parent);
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
    new ComposerStart(context, window);
    if (startTraced()) {
        // The benchmark's marks of the conversation's way to the screen.
        QObject::connect(&window->client(), &hub::HubClient::joined, list, [] { markStart("hub_joined"); });
        QObject::connect(&window->client(), &hub::HubClient::historyReceived, list,
                         [] { markStart("history_received"); });
        new ContentPaint(list);
    }
    return window;
}

} // namespace quillmere::app

// The entry of this role's library, which the module loads by name for this role only.
extern "C" Q_DECL_EXPORT QWidget *quillmere_build_chat_window(quillmere::app::AppContext &context,
                                                              const quillmere::app::WindowLaunch &launch,
                                                              QWidget *parent)
{
    return quillmere::app::buildChatWindow(context, launch, parent);
}
