#include "app/core/chat_diagnostics.h"
#include "app/features/root/root_app.h"
#include "app/main/app_context.h"
#include "app/main/app_shell.h"
#include "app/main/cloud_session.h"
#include "app/services/hub/hub_server.h"
#include "channel/app_module.h"
#include "channel/native_methods.h"
#include "cloud/firestore/firestore.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "tests/app/main/mapped_libraries.h"
#include "tests/app/main/test_home.h"
#include "tests/app/main/test_shell.h"

extern "C" int quillmere_app_main(quillmere::HostContext *context);

using namespace quillmere;
using namespace quillmere::app;
using quillmere::testing::shell;

namespace {

int countEvents(const QString &event)
{
    ChatDiagnostics::flush();
    QFile log(ChatDiagnostics::currentLogFile());
    if (!log.open(QIODevice::ReadOnly))
        return -1;
    int n = 0;
    while (!log.atEnd())
        n += QJsonDocument::fromJson(log.readLine()).object().value(QStringLiteral("event")).toString()
            == event;
    return n;
}

} // namespace

// The main window's process: the native channel answers the host, view errors are recorded once.
TEST(AppEntryMain, MainRoleTakesTheHostsCalls)
{
    QStringList hostCalls;
    channel::MethodChannel host(QString::fromLatin1(channel::native::kChannelName), channel::Side::Host);
    host.setSyncMethodCallHandler([&](const channel::MethodCall &call) {
        hostCalls << call.method;
        return channel::MethodResult::success();
    });

    QPointer<QWidget> shown;
    HostContext context;
    context.programPath = QStringLiteral("/opt/quillmere/quillmere");
    context.arguments = {}; // no role: the main window
    context.setRootView = [&](QWidget *view) { shown = view; };
    ASSERT_EQ(quillmere_app_main(&context), 0);
    // This process has no update server: the check is this test's, which lets the start go on and notes
    // what it was given and what was there already.
    QList<UpdateCheckEnvironment> checks;
    bool shownBeforeCheck = true;
    bool hubBeforeCheck = true;
    bool hostCallsBeforeCheck = true;
    shell().setUpdateCheck([&](UpdateCheckEnvironment environment) -> QCoro::Task<bool> {
        checks << environment;
        shownBeforeCheck = !shown.isNull();
        hubBeforeCheck = shell().context()->hub() != nullptr;
        hostCallsBeforeCheck = shell().nativeChannel() != nullptr;
        co_return false;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.isNull(); }, 5000));

    // The check came first, once, with the update server of the settings and the executable's path.
    ASSERT_EQ(checks.size(), 1);
    EXPECT_FALSE(shownBeforeCheck);
    EXPECT_FALSE(hubBeforeCheck);
    EXPECT_FALSE(hostCallsBeforeCheck);
    EXPECT_EQ(checks[0].infoUrl, QUrl(QStringLiteral("http://127.0.0.1:9411/orvane/update/UpdateInfo.txt")));
    EXPECT_EQ(checks[0].programPath, context.programPath);

    // The root app with its sign-in gate, which shows the sign-in screen to nobody signed in.
    auto *view = qobject_cast<VidudIvezoruriApp *>(shown.data());
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->gate()->loginPage() != nullptr; }, 5000));
    EXPECT_EQ(shell().launch().role, WindowRole::Main);
    ASSERT_NE(shell().nativeChannel(), nullptr);
    EXPECT_TRUE(shell().context()->socialLogin().isInitialized());
    // The cloud clients were made from the settings file before the view.
    AppContext &app = *shell().context();
    ASSERT_NE(app.cloud(), nullptr);
    EXPECT_EQ(app.cloud()->firestore().settings().projectId, QStringLiteral("team-entry"));
    EXPECT_EQ(app.cloud()->currentUid(), QString());
    // The main window holds no web view: its process never maps the browser engine, nor the web-view
    // parts of the roles that embed one, nor the other windows' screens; nor the media libraries before
    // its first sound.
    const QSet<QString> mapped = mappedLibraries();
    ASSERT_TRUE(mapsLibrary(mapped, QStringLiteral("libquillmere_app.so")));
    for (const QString &library :
         { QStringLiteral("libQt6WebEngine"), QStringLiteral("libQt6Quick"),
           QStringLiteral("libquillmere_web_roles"), QStringLiteral("libquillmere_chat_composer"),
           QStringLiteral("libquillmere_chat_role"), QStringLiteral("libquillmere_chat.so"),
           QStringLiteral("libquillmere_message_list"), QStringLiteral("libquillmere_note_compose"),
           QStringLiteral("libquillmere_note_detail"), QStringLiteral("libquillmere_image_viewer"),
           QStringLiteral("libQt6Multimedia"), QStringLiteral("libquillmere_sound") })
        EXPECT_FALSE(mapsLibrary(mapped, library)) << library.toStdString();
    // The hub listens before the view shows.
    ASSERT_NE(app.hub(), nullptr);
    EXPECT_TRUE(app.hub()->isListening());
    EXPECT_EQ(app.hubClient(), nullptr);

    // The host's pop-up click and receipt calls are answered with no result.
    for (const QString &method : { QStringLiteral("onToastClick"), QStringLiteral("onReceiveToast") }) {
        const channel::MethodResult r = QCoro::waitFor(
            host.invokeMethod(method, QVariantMap { { QStringLiteral("roomId"), QStringLiteral("r1") } }));
        EXPECT_TRUE(r.isSuccess()) << method.toStdString();
        EXPECT_FALSE(r.value().isValid()) << method.toStdString();
    }

    // A view error in the main window is recorded once, not once per hook.
    const int before = countEvents(QStringLiteral("vantle_error"));
    qWarning("QPainter::begin: A paint device can only be painted by one painter at a time.");
    qWarning("QScrollBar: scrollbar range is negative");
    EXPECT_EQ(countEvents(QStringLiteral("vantle_error")), before + 2);

    // Closing the main window shows the exit overlay, closes the child windows and ends the host's loop.
    hostCalls.clear();
    const channel::MethodResult closing
        = QCoro::waitFor(host.invokeMethod(QStringLiteral("mainWindowClosing")));
    EXPECT_TRUE(closing.isSuccess());
    EXPECT_TRUE(QTest::qWaitFor([&] { return hostCalls.contains(QStringLiteral("nativeExit")); }, 5000));
    EXPECT_GE(hostCalls.indexOf(QStringLiteral("closeAllChatWindows")), 0);
    EXPECT_LT(hostCalls.indexOf(QStringLiteral("closeAllChatWindows")),
              hostCalls.indexOf(QStringLiteral("nativeExit")));
    EXPECT_NE(view->findChild<QWidget *>(QStringLiteral("ExitOverlay")), nullptr);
    delete view;
}

int main(int argc, char **argv)
{
    TestHome home("[cloud]\nprojectId=team-entry\n[update]\nhost=127.0.0.1:9411\n");
    // The main window's hub on a free port, so tests running beside this one never collide.
    qputenv("QUILLMERE_HUB_PORT", "0");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
