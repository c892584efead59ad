/*
 * Builds the widgets a process shows for its window role and wires them to the process's
 * AppContext. A chat window gets its input bar, host-call handler and message list before it is
 * started; the image and note roles get a placeholder listing their launch arguments; the main
 * role gets the root app over a new set of account services. Many of the callbacks hold raw
 * pointers into the context, so the context has to outlive the views. In the main role the
 * account's callbacks and logout steps are set before the root app is made, and the shutdown comes
 * last because it needs the app's window and lifetime.
 */
#include "app/main/root_views.h"

#include "app/components/exit_overlay.h"
#include "app/components/floating_notice.h"
#include "app/core/spawn.h"
#include "app/features/chat/chat_room_window.h"
#include "app/features/chat/composer/chat_composer.h"
#include "app/features/chat/composer/drop_target.h"
#include "app/features/chat/composer/input_bar.h"
#include "app/features/chat/message_list/message_list.h"
#include "app/main/app_context.h"
#include "app/main/hub_wiring.h"
#include "app/main/main_window_hub.h"
#include "app/main/root_app.h"
#include "app/services/account/logout_cleanup.h"
#include "app/services/account/user_records.h"
#include "app/services/alerts/chat_sound_service.h"
#include "app/services/alerts/main_window_alerts.h"
#include "app/services/hub/hub_client.h"
#include "app/services/hub/hub_server.h"
#include "app/services/presence/room_presence_service.h"
#include "app/utils/theme_controller.h"
#include "channel/native_methods.h"
#include "cloud/auth/auth.h"
#include "cloud/functions/functions.h"

#include <QApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace quillmere::app {

// Joins the title, a fixed line saying in Korean that the screen is still being prepared, and one
// line per row into a single label; a row of "kind" and "x" reads "kind: x".
PendingRoleView::PendingRoleView(AppContext &context, const QString &title,
                                 const QList<std::pair<QString, QString>> &rows, QWidget *parent)
    : QWidget(parent)
    , m_context(context)
{
    setObjectName(QStringLiteral("PendingRoleView"));
    setWindowTitle(title);
    QStringList lines { title, QStringLiteral("(이 화면은 아직 준비 중입니다)") };
    for (const auto &[name, value] : rows)
        lines << name + QStringLiteral(": ") + value;
    m_label = new QLabel(lines.join(QLatin1Char('\n')), this);
    m_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_label->setWordWrap(true);
    m_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_label);
}

QString PendingRoleView::summary() const
{
    return m_label->text();
}

namespace {

// The host's calls go to the window while it lives.
QCoro::Task<channel::MethodResult> callChatWindow(QPointer<ChatRoomWindow> window, channel::MethodCall call)
{
    // The pointer turns null when the window is destroyed, so a host call that comes later is
    // answered as not implemented instead of reaching a deleted object.
    if (!window)
        co_return channel::MethodResult::notImplemented();
    co_return co_await window->handleHostCall(std::move(call));
}

// Host calls that only say something: a failure is a debug line.
void callHostQuietly(NativeHost &native, const QString &method)
{
    // The host and the name are passed as parameters, not captured: a coroutine copies its
    // parameters into its frame, while captures would go with the temporary lambda at the end of
    // this statement, before the host's answer is in. The host itself is held by pointer and has
    // to live until then.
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
    services.preferences = &context.preferences;
    services.network = network;
    auto *bar = new InputBar(window, std::move(services));
    NativeHost *native = &context.native;
    // Hands back the host's task itself, where the window's own focusWebView callback spawns it
    // and returns at once.
    bar->composer().setHostFocus([native] { return native->focusWebView(); });
    window->setInputBar(bar);
    auto *drop = new DropTarget(window);
    QObject::connect(drop, &DropTarget::dropped, bar, &InputBar::handleDrop);
    QObject::connect(bar, &InputBar::noticeRequested, window,
                     [window](const QString &text) { window->showNotice(text, FloatingNotice::kUsualMs); });
    QObject::connect(window, &ChatRoomWindow::editorFocusRequested, bar, &InputBar::focusEditor);
    ChatRoomState *state = &window->state();
    // No reply target in the state travels as an empty map. The comparison keeps a target the bar
    // already holds from being set again, so a change that began in the bar does not go round in a
    // circle.
    QObject::connect(state, &ChatRoomState::replyToChanged, bar, [state, bar] {
        const QVariantMap target = state->replyTo().value_or(QVariantMap());
        if (target != bar->replyTarget())
            bar->setReplyTarget(target);
    });
    QObject::connect(bar, &InputBar::replyTargetCleared, state, [state] { state->setReplyTo(std::nullopt); });
    // A send takes the reply target along and clears it.
    QObject::connect(bar, &InputBar::sendRequested, state, [state] { state->setReplyTo(std::nullopt); });
    // Slots run in the order they were connected, so the state's reply target is already cleared
    // when sendComposed runs. The send has to take its target from the signal's arguments, not
    // from the state.
    QObject::connect(bar, &InputBar::sendRequested, window, &ChatRoomWindow::sendComposed);
    // A send the window could not make goes back into the composer.
    QObject::connect(window, &ChatRoomWindow::sendRefused, bar, &InputBar::takeBack);
}

QWidget *buildChatWindow(AppContext &context, const WindowLaunch &launch, QWidget *parent)
{
    ChatRoomContext chat;
    chat.client = context.hubClient.get();
    // Null in a process without a cloud session, as is the pointer the input bar gets below.
    chat.network = context.cloud ? &context.cloud->network() : nullptr;
    NativeHost *native = &context.native;
    chat.focusWebView = [native] { spawn(qApp, native->focusWebView()); };
    chat.flashTaskbar = [native] { callHostQuietly(*native, channel::native::kFlashTaskbar); };
    // The message sound, played from this process for the room's new messages.
    auto player = std::make_shared<alerts::MediaSoundPlayer>();
    // The service is given *player, not a share in it, so the callback below captures both
    // pointers; with the service alone, the player would go when this function returns.
    auto sound = std::make_shared<alerts::ChatSoundService>(*player);
    chat.playMessageSound = [player, sound] { sound->playMessageSound(); };
    chat.flashTaskbarIfInactive
        = [native] { callHostQuietly(*native, channel::native::kFlashTaskbarIfInactive); };
    auto *window
        = new ChatRoomWindow(std::move(chat), launch.chat.roomId, launch.chat.title, launch.chat.uid, parent);
    attachInputBar(context, window, context.cloud ? &context.cloud->network() : nullptr);
    // This process's only handler of the host's calls.
    context.native.answerHostCalls([window = QPointer<ChatRoomWindow>(window)](channel::MethodCall call) {
        // Each call gets its own copy of the guarded pointer, so the handler may stay registered
        // after the window is gone.
        return callChatWindow(window, std::move(call));
    });
    auto *list = new chat::MessageList;
    window->attachMessageList(list);
    // A message picture opens in the image window; a failure is a debug line.
    QObject::connect(list, &chat::MessageList::imageOpenRequested, window,
                     [native](const QString &url) { spawn(qApp, native->openImageWindow(url)); });
    // Started only once the input bar, the host-call handler and the message list are in place, so
    // that nothing the start sets off finds them missing.
    window->start();
    return window;
}

QString listText(const QStringList &list)
{
    // An empty list is spelled out so that its row does not look like a missing value; "a" and "b"
    // give "a | b".
    return list.isEmpty() ? QStringLiteral("(none)") : list.join(QStringLiteral(" | "));
}

} // namespace

// Every role but the main one returns from inside the switch; the main role breaks out of it and
// is built by the rest of the function.
QWidget *buildRootView(AppContext &context, const WindowLaunch &launch, QWidget *parent)
{
    const QString role = windowRoleName(launch.role);
    switch (launch.role) {
    case WindowRole::ChatWindow:
        return buildChatWindow(context, launch, parent);
    case WindowRole::ImageWindow:
        // ImageViewerPage (image URL) on a dark theme takes this place.
        return new PendingRoleView(
            context, QStringLiteral("이미지 보기"),
            { { QStringLiteral("role"), role }, { QStringLiteral("imageUrl"), launch.imageUrl } }, parent);
    case WindowRole::NoteWindow:
        // NoteComposePage (sender uid, receiver uids, receiver names) takes this place.
        return new PendingRoleView(
            context, QStringLiteral("쪽지 보내기"),
            { { QStringLiteral("role"), role },
              { QStringLiteral("senderUid"), launch.note.senderUid },
              { QStringLiteral("receiverUids"), listText(launch.note.receiverUids) },
              { QStringLiteral("receiverNames"), listText(launch.note.receiverNames) } },
            parent);
    case WindowRole::NoteDetailWindow: {
        // NoteDetailPage (note, isSent) takes this place.
        const QByteArray note = QJsonDocument(QJsonObject::fromVariantMap(launch.noteDetail.note))
                                    .toJson(QJsonDocument::Compact);
        // Compact JSON has no line breaks of its own and escapes those inside strings, so the
        // whole note stays on one row of the label.
        return new PendingRoleView(
            context, QStringLiteral("쪽지"),
            { { QStringLiteral("role"), role },
              { QStringLiteral("kind"), launch.noteDetail.kind },
              { QStringLiteral("isSent"),
                launch.noteDetail.isSent ? QStringLiteral("true") : QStringLiteral("false") },
              { QStringLiteral("note"), QString::fromUtf8(note) } },
            parent);
    }
    case WindowRole::Main:
        break;
    }
    // The root app with the sign-in gate over this process's cloud session, preferences, host and presence.
    CloudSession &cloud = *context.cloud;
    // From here on a cloud session is a precondition: the main role dereferences context.cloud
    // untested, while the chat window also runs without one.
    cloud::FunctionsOptions functions;
    functions.endpoint = context.settings.functionsEndpoint;
    functions.tokens = cloud.auth().tokenProvider();
    functions.network = &cloud.network();
    // Made without a parent because the root app, its later owner, is built over this object's
    // context and so cannot exist yet.
    auto *services = new AccountServices(cloud.auth(), cloud.firestore(), functions, context.preferences);
    AccountContext &account = services->context();
    account.makerSite = context.settings.makerSite;
    account.openUrl = [](QUrl url) { return QDesktopServices::openUrl(url); };
    NativeHost *native = &context.native;
    account.openNoteWindow
        = [native](QString myUid) { spawn(qApp, native->openNoteWindow(myUid, QString(), QString())); };
    // The hub, its wiring, the main window's hub callbacks and the alerts are each optional; the
    // callbacks that depend on an absent one are simply not set here.
    if (hub::HubServer *hub = context.hub.get())
        account.broadcastToHub = [hub](QString roomId, QVariantMap frame) { hub->sendEvent(roomId, frame); };
    if (context.hubWiring) {
        presence::RoomPresenceService *presence = &context.hubWiring->presence();
        account.beginPresence = [presence](QString uid) { return presence->beginUser(uid); };
    }
    if (MainWindowHub *callbacks = context.mainWindowHub.get()) {
        // The controller goes with the root app; the hub may outlive it.
        const QPointer<ThemeController> theme = &account.theme;
        // Without a controller the mode reads as "system" and setting one does nothing.
        callbacks->setTheme(
            [theme] {
                return theme ? ThemeController::modeText(theme->themeMode()) : QStringLiteral("system");
            },
            [theme](const QString &mode) {
                if (theme)
                    theme->setMode(ThemeController::modeFromText(mode));
            });
    }
    alerts::MainWindowAlerts *mainAlerts = context.mainAlerts.get();
    if (mainAlerts) {
        account.startNoteListener = [mainAlerts](QString uid) { return mainAlerts->notes.start(uid); };
        account.startDmListener = [mainAlerts](QString uid) { mainAlerts->messages.startDmListener(uid); };
    }
    // Asked at each use rather than once here, so the answer follows the host's state at that
    // moment; null means that the host does not answer calls.
    const auto nativeChannel = [native]() -> channel::MethodChannel * {
        return native->answersHostCalls() ? &native->channel() : nullptr;
    };
    // Stays an empty function without hub wiring. The logout steps and the shutdown both get a
    // copy, so both leave the rooms through the same presence service.
    std::function<QCoro::Task<>(QString)> leaveAll;
    if (context.hubWiring) {
        presence::RoomPresenceService *presence = &context.hubWiring->presence();
        leaveAll = [presence](QString uid) { return presence->leaveAll(uid); };
    }
    LogoutSteps steps;
    steps.leaveAll = leaveAll;
    steps.nativeChannel = nativeChannel;
    if (mainAlerts) {
        // The counterpart of the two listener starts set on the account above: both the messages
        // and the notes of the user end here.
        steps.endUserListeners = [mainAlerts] {
            mainAlerts->messages.endUser();
            mainAlerts->notes.stop();
        };
        steps.clock = &mainAlerts->clock;
    }
    account.logout.setSteps(steps);

    auto *app = new VidudIvezoruriApp(account, parent);
    // From here the app owns the services and they are destroyed with it, so the logout and users
    // pointers taken below hold only while the app lives.
    services->setParent(app);
    if (mainAlerts) {
        CloudSession *session = &cloud;
        LogoutCleanup *logout = &account.logout;
        UserRecords *users = &account.users;
        // Only the overlay goes through this guard; the callbacks for the uid, the logout and the
        // user records use plain pointers.
        const QPointer<QWidget> window(app);
        alerts::ShutdownServices shutdown;
        shutdown.signedInUid = [session] { return session->currentUid(); };
        shutdown.lastKnownUid = [logout] { return logout->lastKnownUid(); };
        shutdown.leaveAll = leaveAll;
        shutdown.markOffline = [users](QString uid) { return users->markOffline(uid); };
        shutdown.nativeChannel = nativeChannel;
        shutdown.showExitOverlay = [window] {
            if (window)
                new ExitOverlay(window);
        };
        // This only asks the event loop to end with the code and returns at once, so code after
        // the call still runs.
        shutdown.exitProcess = [](int code) { QCoreApplication::exit(code); };
        shutdown.clock = &mainAlerts->clock;
        // The account services go with the window; the shutdown reads them only while it lives.
        mainAlerts->shutdown = std::make_unique<alerts::MainWindowShutdown>(shutdown);
        // The lambda has no context object to disconnect it and uses mainAlerts directly, so the
        // alerts have to outlive the root app.
        QObject::connect(app, &QObject::destroyed, [mainAlerts] { mainAlerts->shutdown.reset(); });
    }
    return app;
}

} // namespace quillmere::app
