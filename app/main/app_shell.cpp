#include "app/main/app_shell.h"

#include "app/main/cloud_app.h"
#include "app/main/note_hand_over.h"
#include "app/main/root_views.h"
#include "app/main/social_login_kit.h"
#include "app/platform/desktop/native_window.h"
#include "app/services/app_settings.h"
#include "app/services/chat_diagnostics.h"
#include "app/services/notification_settings_service.h"

#include <QApplication>
#include <QDebug>
#include <QLocale>
#include <QTimer>

#include <QCoroTimer>

namespace quillmere::app {

namespace {

struct ShellState {
    HostContext context;
    WindowLaunch launch;
    channel::MethodChannel *nativeChannel = nullptr;
    QPointer<QWidget> rootView;
    bool started = false;
};

ShellState &shell()
{
    static ShellState state;
    return state;
}

void viewErrorOfMainWindow(const ViewError &error)
{
    ChatDiagnostics::recordViewError(error);
    if (error.text.contains(QStringLiteral("scrollbar"), Qt::CaseInsensitive)) {
        qDebug() << "view error dropped (scroll bar):" << error.type;
        return;
    }
    ChatDiagnostics::presentByDefault(error);
}

} // namespace

int AppShell::main(const HostContext &context)
{
    ShellState &s = shell();
    if (s.started)
        return 0;
    if (!QApplication::instance()) {
        qCritical() << "quillmere_app_main: the host has not created the application object";
        return 1;
    }
    s.started = true;
    s.context = context;
    // Detached: the host's event loop carries the start-up on; errors are caught inside.
    run();
    return 0;
}

QCoro::Task<> AppShell::run()
{
    ShellState &s = shell();
    // The host's entry call returns first; the start-up goes on from its event loop.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    try {
        // 1. Toolkit binding: the host's QApplication, which exists by now (checked in main). Every
        //    root view formats with the one locale the program supports.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // 2. This process's diagnostics log, under the role as given (an unknown word is kept as it is).
        ChatDiagnostics::start(s.context.arguments.value(0, QStringLiteral("main")));

        // 3. The saved pop-up settings to the host, position first (failures are swallowed there).
        co_await NativePopup::setPopupPosition(co_await NotificationSettingsService::loadPopupPosition());
        co_await NativePopup::setPopupEnabled(co_await NotificationSettingsService::loadPopupEnabled());
        co_await NativePopup::setPopupSoundEnabled(
            co_await NotificationSettingsService::loadPopupSoundEnabled());

        // 4. The cloud clients from the settings (a failure ends the start-up without a root view).
        if (!CloudApp::exists())
            CloudApp::initialize(AppSettings::current());

        // 5. The role's root view.
        LaunchEnvironment environment;
        environment.signedInUid = CloudApp::currentUid();
        environment.takeHandOver = [](const QString &path) { return NoteHandOver::take(path); };
        s.launch = parseWindowLaunch(s.context.arguments, environment);
        if (s.launch.role != WindowRole::Main) {
            showRootView(buildRootView(s.launch));
            co_return;
        }
        co_await runMainRole();
    } catch (...) {
        ChatDiagnostics::recordAsyncError(std::current_exception());
        qCritical() << "start-up failed:" << ChatDiagnostics::typeNameOf(std::current_exception());
        ChatDiagnostics::flush();
        // A process without a root view is of no use to anyone.
        QCoreApplication::exit(1);
    }
}

QCoro::Task<> AppShell::runMainRole()
{
    ShellState &s = shell();
    // 1. CALL SITE (update check): co_await _checkUpdateBeforeRunApp(); a newer build or a failed check
    //    ends the process with exit code 0 before anything of the main window shows.

    // 2. The host's calls to the main window.
    if (!s.nativeChannel) {
        s.nativeChannel = new channel::MethodChannel(QString::fromLatin1(kNativeChannelName),
                                                     channel::Side::Application, qApp);
        s.nativeChannel->setMethodCallHandler(&AppShell::handleHostCall);
    }

    // 3. The social-login kit with its native app key.
    SocialLoginKit::init(AppSettings::current().socialLoginKey);

    // 4. CALL SITE (hub): wire ChatIpcServer::instance: set onLeaveRoom; co_await start(); then, without
    //    awaiting anything in between, set onIncomingGroupMessage, onRoomEvent, loadFriends,
    //    onOpenFriendSelector; start the first-join and leave pumps; set onClientSendNote,
    //    loadRoomHostInfo, onCreateRoom, loadRooms, loadForwardTargets, onSendMessage, onClearRoom,
    //    onThemeChanged, loadUserMeta, onRoomReleased and onFirstJoin.

    // 5. View errors of the main window: recorded once, scroll-bar noise dropped.
    ChatDiagnostics::setViewErrorHandler(viewErrorOfMainWindow);

    // 6. CALL SITE (root app): the root app with the sign-in gate replaces this interim view.
    showRootView(buildRootView(s.launch));
    co_return;
}

QCoro::Task<channel::MethodResult> AppShell::handleHostCall(channel::MethodCall call)
{
    if (call.method == QStringLiteral("mainWindowClosing")) {
        // CALL SITE (shutdown): co_await _handleMainWindowClose() (exit overlay, leave rooms, offline,
        // children, then "nativeExit"). Until it exists the window closes at once: ask the host to end its
        // loop, and end the process in any case a second later.
        if (channel::MethodChannel *native = nativeChannel())
            co_await native->invokeMethod(QStringLiteral("nativeExit"));
        QTimer::singleShot(1000, qApp, [] { QCoreApplication::exit(0); });
    } else if (call.method == QStringLiteral("onToastClick")) {
        const QVariantMap args = call.arguments.toMap();
        const QVariant roomId = args.value(QStringLiteral("roomId"));
        if (call.arguments.typeId() == QMetaType::QVariantMap && roomId.typeId() == QMetaType::QString
            && !roomId.toString().isEmpty()) {
            // CALL SITE (message alerts): co_await _openChatWindow(roomId).
            qDebug() << "pop-up clicked for room" << roomId.toString();
        }
    }
    // "onReceiveToast" and every other method: nothing to do.
    co_return channel::MethodResult::success();
}

channel::MethodChannel *AppShell::nativeChannel()
{
    return shell().nativeChannel;
}

QWidget *AppShell::rootView()
{
    return shell().rootView;
}

const WindowLaunch &AppShell::launch()
{
    return shell().launch;
}

const HostContext &AppShell::hostContext()
{
    return shell().context;
}

void AppShell::showRootView(QWidget *view)
{
    ShellState &s = shell();
    s.rootView = view;
    if (s.context.setRootView)
        s.context.setRootView(view);
    else
        view->show();
}

} // namespace quillmere::app
