#include "app/main/app_shell.h"

#include "app/core/first_paint_gate.h"
#include "app/core/note_hand_over.h"
#include "app/core/spawn.h"
#include "app/main/app_context.h"
#include "app/main/roles/roles.h"
#include "app/main/start_trace.h"
#include "app/services/alerts/main_window_alerts.h"
#include "app/services/hub/hub_client.h"
#include "app/services/hub/hub_protocol.h"
#include "app/services/hub/hub_server.h"
#include "channel/native_methods.h"

#include <QApplication>
#include <QDebug>
#include <QLocale>
#include <QTimer>

#include <QCoroTimer>

#include <optional>

namespace quillmere::app {

namespace native = channel::native;

namespace {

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

AppShell::AppShell(const HostContext &host, QObject *parent)
    : QObject(parent)
    , m_host(host)
{
}

AppShell::~AppShell() = default;

void AppShell::start()
{
    // Detached: the host's event loop carries the start-up on; run catches its own errors.
    spawn(this, run());
}

QCoro::Task<> AppShell::run()
{
    const QPointer<AppShell> self(this);
    // The host's entry call returns first; the start-up goes on from its event loop.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!self)
        co_return;
    try {
        // 1. Toolkit binding: the host's QApplication, which exists by now (checked by the entry point).
        //    Every root view formats with the one locale the program supports.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // 2. The context, with this process's diagnostics log under the role as given (an unknown word is
        //    kept as it is).
        m_context = std::make_unique<AppContext>(m_host, m_host.arguments.value(0, QStringLiteral("main")));
        AppContext &context = *m_context;

        // 3. The saved pop-up settings to the host, position first (failures are swallowed there).
        const QString position = co_await context.notificationSettings().loadPopupPosition();
        co_await context.native().setPopupPosition(position);
        const bool enabled = co_await context.notificationSettings().loadPopupEnabled();
        co_await context.native().setPopupEnabled(enabled);
        const bool sound = co_await context.notificationSettings().loadPopupSoundEnabled();
        co_await context.native().setPopupSoundEnabled(sound);
        if (!self)
            co_return;

        // 4. The cloud clients from the settings (a failure ends the start-up without a root view).
        context.openCloud();
        markStart("cloud_opened");

        // 5. The role's root view.
        LaunchEnvironment environment;
        environment.signedInUid = context.cloud()->currentUid();
        environment.takeHandOver = [](const QString &path) { return NoteHandOver::take(path); };
        m_launch = parseWindowLaunch(m_host.arguments, environment);
        switch (m_launch.role) {
        case WindowRole::Main:
            co_await runMainRole();
            co_return;
        case WindowRole::ChatWindow: {
            context.openHubClient(m_launch.chat.uid, m_launch.chat.roomId);
            // The connection is made now: the join leaves before this window builds its view when the hub
            // answers the handshake at once, and at the event loop's first turn otherwise (the window's own
            // connect finds it under way).
            hub::HubClient *client = context.hubClient();
            spawn(client, client->connect());
            break;
        }
        case WindowRole::NoteWindow:
            context.openHubClient(m_launch.note.senderUid, QString::fromLatin1(hub::kNoteRoom));
            break;
        case WindowRole::ImageWindow:
        case WindowRole::NoteDetailWindow:
            break;
        }
        showRootView(buildRootView(context, m_launch));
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
    const QPointer<AppShell> self(this);
    AppContext &context = *m_context;
    // 1. A newer build or a failed check ends the process with exit code 0 before anything of the main
    //    window shows.
    const bool ending = co_await _checkUpdateBeforeRunApp();
    if (ending || !self)
        co_return;
    markStart("update_checked");

    // 2. The host's calls to the main window.
    context.native().answerHostCalls(
        [this](channel::MethodCall call) { return handleHostCall(std::move(call)); });

    // 3. The social-login kit with its native app key.
    context.socialLogin().init(context.settings().socialLoginKey);

    // 4. The hub with the main window's callbacks (MainWindowHub) and the areas the program has (see
    //    HubWiring); from the end of start() on, windows can join.
    context.openHub();
    std::optional<QString> portTaken;
    try {
        co_await context.hub()->start(context.hubPort());
    } catch (const hub::HubError &error) {
        if (error.kind() != QLatin1String("BindFailed"))
            throw;
        portTaken = QString::fromUtf8(error.what());
    }
    if (!self)
        co_return;
    if (portTaken) {
        co_await stopForTakenHubPort(context.hubPort(), *portTaken);
        co_return;
    }
    // Nothing is awaited from here to the root view, so no connection is handled before it is all set.
    // Child windows inherit where the hub listens, with its key (published by start()).
    qputenv(hub::kPortEnv, QByteArray::number(context.hub()->port()));
    context.hub()->startFirstJoinPump();
    context.hub()->startLeavePump();
    markStart("hub_started");

    // 5. View errors of the main window: recorded once, scroll-bar noise dropped.
    ChatDiagnostics::setViewErrorHandler(viewErrorOfMainWindow);

    // 6. The root app with the sign-in gate, on screen before the sockets the signed-in page opens (the
    //    main window's own hub connection, the documents' listen stream): the first of them loads TLS.
    FirstPaintGate::close();
    cloud::Firestore *documents = context.cloud() ? &context.cloud()->firestore() : nullptr;
    if (documents) {
        documents->holdListenStream(true);
        FirstPaintGate::whenOpen(documents, [documents] { documents->holdListenStream(false); });
    }
    QWidget *view = buildMainWindow(context, m_launch);
    FirstPaintGate::openAfterFirstPaint(view);
    showRootView(view);
}

QCoro::Task<bool> AppShell::_checkUpdateBeforeRunApp()
{
    AppContext &context = *m_context;
    UpdateCheckEnvironment environment = updateCheckEnvironment(
        context.settings().updateInfoUrl(), m_host.programPath, &context.cloud()->network());
    const bool ending = co_await m_updateCheck(std::move(environment));
    co_return ending;
}

QCoro::Task<channel::MethodResult> AppShell::handleHostCall(channel::MethodCall call)
{
    if (!m_context)
        co_return channel::MethodResult::notImplemented();
    alerts::MainWindowAlerts *mainAlerts = m_context->mainAlerts();
    if (call.method == native::kMainWindowClosing) {
        if (mainAlerts && mainAlerts->shutdown) {
            // Not awaited: the host gets its answer now, the shutdown ends the process within its bounds.
            spawn(mainAlerts->shutdown.get(), mainAlerts->shutdown->handleMainWindowClose());
        } else {
            // No root view yet: ask the host to end its loop, and end the process in any case a second later.
            NativeHost &host = m_context->native();
            co_await host.exitProgram();
            QTimer::singleShot(1000, qApp, [] { QCoreApplication::exit(0); });
        }
    } else if (call.method == native::kOnToastClick) {
        const QVariantMap args = call.arguments.toMap();
        const QVariant roomId = args.value(QStringLiteral("roomId"));
        if (call.arguments.typeId() == QMetaType::QVariantMap && roomId.typeId() == QMetaType::QString
            && !roomId.toString().isEmpty()) {
            if (mainAlerts)
                spawn(&mainAlerts->messages, mainAlerts->messages.openChatWindow(roomId.toString()));
        }
    }
    // "onReceiveToast" and every other method: nothing to do.
    co_return channel::MethodResult::success();
}

channel::MethodChannel *AppShell::nativeChannel() const
{
    if (!m_context || !m_context->native().answersHostCalls())
        return nullptr;
    return &m_context->native().channel();
}

void AppShell::showRootView(QWidget *view)
{
    markStart("root_view");
    markFirstPaint(view);
    m_rootView = view;
    if (m_host.setRootView)
        m_host.setRootView(view);
    else
        view->show();
}

} // namespace quillmere::app
