#include "app/main/roles/roles.h"

#include "app/components/exit_overlay.h"
#include "app/components/page_stack.h"
#include "app/core/app_settings.h"
#include "app/core/chat_diagnostics.h"
#include "app/features/home/notes/select_friends_modal.h"
#include "app/features/root/main_session.h"
#include "app/features/root/root_app.h"
#include "app/features/root/theme_controller.h"
#include "app/main/app_context.h"
#include "app/main/hub_wiring.h"
#include "app/main/main_window_hub.h"
#include "app/platform/desktop/native_host.h"
#include "app/services/account/logout_cleanup.h"
#include "app/services/account/user_records.h"
#include "app/services/alerts/main_window_alerts.h"
#include "app/services/hub/hub_key.h"
#include "app/services/hub/hub_keys.h"
#include "app/services/hub/hub_protocol.h"
#include "app/services/hub/hub_server.h"
#include "app/services/presence/room_presence_service.h"
#include "cloud/auth/auth.h"
#include "cloud/functions/functions.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QMessageBox>
#include <QNetworkRequest>
#include <QPointer>
#include <QWebSocket>

#include <QCoroSignal>

#include <chrono>
#include <cstdio>

namespace quillmere::app {

namespace {

// The hub stores and shows a window's theme through the session's controller while the root app lives;
// the hub may outlive it.
void shareThemeWithHub(MainWindowHub &hub, ThemeController &controller)
{
    const QPointer<ThemeController> theme = &controller;
    hub.setTheme(
        [theme] { return theme ? ThemeController::modeText(theme->themeMode()) : QStringLiteral("system"); },
        [theme](const QString &mode) {
            if (theme)
                theme->setMode(ThemeController::modeFromText(mode));
        });
}

// A window's "open_friend_selector": while the main window shows a screen, the recipient picker for the
// signed-in user over it; what it picks goes to every open note window as their preset receivers. A uid
// that is not the signed-in user's opens nothing. The root view may go first.
void showRecipientPickerForHub(MainWindowHub &hub, hub::HubServer &server, VidudIvezoruriApp &root)
{
    const QPointer<VidudIvezoruriApp> owner(&root);
    const QPointer<hub::HubServer> notes(&server);
    hub.setFriendSelector([owner, notes](const QString &uid) {
        if (!owner || owner->session().uid().isEmpty() || owner->session().uid() != uid)
            return;
        if (!owner->navigator() || !owner->navigator()->top())
            return;
        SelectFriendsModal::show(owner, owner->session(), uid,
                                 [notes](const QStringList &uids, const QStringList &names) {
                                     if (!notes)
                                         return;
                                     notes->sendEvent(QString::fromLatin1(hub::kNoteRoom),
                                                      { { hub::keys::type, hub::frames::presetReceivers },
                                                        { hub::keys::receivers, uids },
                                                        { hub::keys::receiverNames, names } });
                                 });
    });
}

// The main window's end when the host reports its closing, over the session's account and the window the
// overlay covers. It goes with the window: the shutdown reads the session only while it lives.
void prepareShutdown(alerts::MainWindowAlerts &mainAlerts, MainSession &session, CloudSession &cloud,
                     presence::RoomPresenceService *presence, QWidget *window)
{
    CloudSession *account = &cloud;
    LogoutCleanup *logout = &session.logout();
    UserRecords *users = &session.users();
    NativeHost *native = &session.native();
    const QPointer<QWidget> covered(window);
    alerts::ShutdownServices shutdown;
    shutdown.signedInUid = [account] { return account->currentUid(); };
    shutdown.lastKnownUid = [logout] { return logout->lastKnownUid(); };
    if (presence)
        shutdown.leaveAll = [presence](QString uid) { return presence->leaveAll(uid); };
    shutdown.markOffline = [users](QString uid) { return users->markOffline(uid); };
    shutdown.nativeChannel = [native]() -> channel::MethodChannel * {
        return native->answersHostCalls() ? &native->channel() : nullptr;
    };
    shutdown.showExitOverlay = [covered] {
        if (covered)
            new ExitOverlay(covered);
    };
    shutdown.exitProcess = [](int code) { QCoreApplication::exit(code); };
    shutdown.clock = &mainAlerts.clock;
    mainAlerts.shutdown = std::make_unique<alerts::MainWindowShutdown>(shutdown);
    alerts::MainWindowAlerts *owner = &mainAlerts;
    QObject::connect(window, &QObject::destroyed, [owner] { owner->shutdown.reset(); });
}

// Whether a hub of this account (one that takes the key in this user's private runtime folder) answers on
// the port; anything else there is another account's program or another program.
QCoro::Task<bool> ownHubAnswers(quint16 port)
{
    QFile keyFile(hub::hubKeyPath());
    if (!keyFile.open(QIODevice::ReadOnly))
        co_return false;
    const QByteArray key = keyFile.readAll().trimmed();
    if (key.isEmpty())
        co_return false;
    QWebSocket probe;
    QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    request.setRawHeader(hub::kHubKeyHeader, key);
    probe.open(request);
    using namespace std::chrono_literals;
    while (probe.state() != QAbstractSocket::ConnectedState
           && probe.state() != QAbstractSocket::UnconnectedState) {
        const auto changed = co_await qCoro(&probe, &QWebSocket::stateChanged, 2000ms);
        if (!changed)
            co_return false;
    }
    if (probe.state() != QAbstractSocket::ConnectedState)
        co_return false;
    // A hub that does not know the key closes the connection right after the handshake.
    const auto closed = co_await qCoro(&probe, &QWebSocket::disconnected, 300ms);
    if (closed)
        co_return false;
    probe.close();
    co_return true;
}

} // namespace

QCoro::Task<void> stopForTakenHubPort(quint16 port, QString reason)
{
    const bool ownHub = co_await ownHubAnswers(port);
    const QString settingsFile = AppSettings::filePath();
    const QByteArray line = ownHub
        ? QStringLiteral("quillmere: this account's main window is already running (its hub listens on "
                         "127.0.0.1:%1); not starting a second one\n")
              .arg(port)
              .toUtf8()
        : QStringLiteral("quillmere: %1 - another program or another account's main window holds the port; "
                         "set [hub] port in %2 to a free port\n")
              .arg(reason, settingsFile)
              .toUtf8();
    std::fputs(line.constData(), stderr);
    std::fflush(stderr);
    ChatDiagnostics::record(QStringLiteral("hub_port_taken"),
                            { { QStringLiteral("port"), int(port) },
                              { QStringLiteral("cause"),
                                ownHub ? QStringLiteral("already_running") : QStringLiteral("port_in_use") },
                              { QStringLiteral("setting"), QStringLiteral("[hub] port") },
                              { QStringLiteral("settingsFile"), settingsFile },
                              { QStringLiteral("reason"), reason } });
    ChatDiagnostics::flush();

    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("퀼미어!"),
                                ownHub ? QStringLiteral("퀼미어가 이미 실행 중입니다.")
                                       : QStringLiteral("퀼미어를 시작할 수 없습니다."),
                                QMessageBox::Ok);
    box->setInformativeText(
        ownHub ? QStringLiteral(
                     "이 계정의 메인 창이 창 연결 포트 %1을(를) 이미 쓰고 있어 새로 시작하지 "
                     "않습니다. 열려 있는 창을 사용해 주세요. 다른 포트로 따로 실행하려면 설정 파일(%2)의 "
                     "[hub] port 값을 바꿔 주세요.")
                     .arg(port)
                     .arg(settingsFile)
               : QStringLiteral(
                     "창 연결 포트 %1을(를) 이 컴퓨터의 다른 계정이나 다른 프로그램이 쓰고 있습니다. "
                     "설정 파일(%2)의 [hub] port 값을 비어 있는 다른 번호로 바꾼 뒤 다시 시작해 주세요.")
                     .arg(port)
                     .arg(settingsFile));
    box->button(QMessageBox::Ok)->setText(QStringLiteral("확인"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, qApp, [] {
        ChatDiagnostics::flush();
        QCoreApplication::exit(kHubPortTakenExitCode);
    });
    box->open();
}

QWidget *buildMainWindow(AppContext &context, const WindowLaunch &, QWidget *parent)
{
    // The session over this process's cloud clients, preferences and host, with the presence, alerts and
    // hub the main window's process made before.
    CloudSession &cloud = *context.cloud();
    cloud::FunctionsOptions functions;
    functions.endpoint = context.settings().functionsEndpoint;
    functions.tokens = cloud.auth().tokenProvider();
    functions.network = &cloud.network();
    auto *session = new MainSession(cloud.auth(), cloud.firestore(), functions, context.preferences(),
                                    context.native());
    session->setMakerSite(QUrl(context.settings().makerSite));
    session->attachStorage(cloud.storage());
    presence::RoomPresenceService *presence
        = context.hubWiring() ? &context.hubWiring()->presence() : nullptr;
    if (presence)
        session->attachPresence(*presence);
    if (hub::HubServer *hub = context.hub())
        session->attachHub(*hub);
    alerts::MainWindowAlerts *mainAlerts = context.mainAlerts();
    if (mainAlerts)
        session->attachAlerts(*mainAlerts);
    if (MainWindowHub *hub = context.mainWindowHub())
        shareThemeWithHub(*hub, session->theme());

    // The root app with the sign-in gate; the session goes with it.
    auto *app = new VidudIvezoruriApp(*session, parent);
    session->setParent(app);
    if (MainWindowHub *hub = context.mainWindowHub(); hub && context.hub())
        showRecipientPickerForHub(*hub, *context.hub(), *app);
    if (mainAlerts)
        prepareShutdown(*mainAlerts, *session, cloud, presence, app);
    return app;
}

} // namespace quillmere::app
