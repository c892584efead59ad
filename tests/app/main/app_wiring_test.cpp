#include "app/core/spawn.h"
#include "app/features/root/main_session.h"
#include "app/features/root/root_app.h"
#include "app/main/app_context.h"
#include "app/main/app_shell.h"
#include "app/main/hub_wiring.h"
#include "app/main/main_window_hub.h"
#include "app/services/hub/connection_recovery.h"
#include "app/services/hub/hub_client.h"
#include "app/services/hub/hub_server.h"
#include "channel/app_module.h"
#include "channel/method_channel.h"
#include "channel/native_methods.h"
#include "cloud/auth/auth.h"
#include "cloud/firestore/firestore.h"
#include "server/tokens.h"

#include "tests/app/main/program_settings.h"
#include "tests/app/main/test_home.h"
#include "tests/app/main/test_shell.h"
#include "tests/cloud/firestore/firestore_fixture.h"

#include <QApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

extern "C" int quillmere_app_main(quillmere::HostContext *context);

using namespace quillmere;
using namespace quillmere::app;

namespace {

using quillmere::testing::await;

quillmere::testing::CloudTestServer *cloudServer = nullptr;

QByteArray settingsFor(const quillmere::testing::CloudTestServer &cloud)
{
    return quillmere::testing::programSettingsFor(cloud);
}

// Writes a document as the server's own service would, past the access rules; the HTTP status.
int seedAsService(const QString &path, const QByteArray &body)
{
    quillmere::server::TokenService tokens(cloudServer->project(),
                                           cloudServer->dataDir() + QStringLiteral("/token.key"));
    if (!tokens.open())
        return 0;
    quillmere::testing::TestHttpClient service;
    service.token = tokens.mint(QStringLiteral("service"), quillmere::testing::serviceClaims());
    return service.request("PATCH", cloudServer->docUrl(path), body).status;
}

} // namespace

// The main window's process against the real cloud server: the hub it starts answers a window from the
// cloud documents, through the repositories the composition root gave it.
TEST(AppWiring, TheMainWindowsHubAnswersWindowsFromTheCloud)
{
    QPointer<QWidget> shown;
    HostContext context;
    // Shown, as the host shows it: the main window's sockets open after its first paint.
    context.setRootView = [&](QWidget *view) {
        shown = view;
        view->show();
    };
    ASSERT_EQ(quillmere_app_main(&context), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.isNull(); }, 10000));
    AppContext &app = *quillmere::testing::shell().context();
    ASSERT_NE(app.hub(), nullptr);
    ASSERT_TRUE(app.hub()->isListening());
    // Child windows inherit where the hub listens and its key.
    EXPECT_EQ(qEnvironmentVariable("QUILLMERE_HUB_PORT").toUInt(), app.hub()->port());
    EXPECT_EQ(qgetenv("QUILLMERE_HUB_KEY"), app.hub()->hubKey());
    // The connection recovery reaches the hub's listeners from the hub's start on.
    ASSERT_NE(app.hubWiring(), nullptr);
    EXPECT_TRUE(app.hubWiring()->recovery().restoreListeners);
    EXPECT_TRUE(app.hubWiring()->recovery().startReceiveFallback);

    const cloud::User user = await(app.cloud()->auth().createUserWithEmailAndPassword(
        QStringLiteral("host@example.com"), QStringLiteral("secret-123")));
    const QString uid = app.cloud()->currentUid();
    ASSERT_FALSE(uid.isEmpty());
    // The room as its creation leaves it: the creator hosts it and is its only member.
    await(
        app.cloud()
            ->firestore()
            .doc(QStringLiteral("chatRooms/r1"))
            .set({ { QStringLiteral("hostUid"), uid },
                   { QStringLiteral("members"), cloud::FieldValue::array({ cloud::Value::string(uid) }) } }));
    await(app.cloud()
              ->firestore()
              .doc(QStringLiteral("users/") + uid)
              .set({ { QStringLiteral("nickname"), QStringLiteral("호스트") },
                     { QStringLiteral("profileImageUrl"), QStringLiteral("http://p/1.jpg") } }));

    // A window joined to the main window's pseudo room asks for a room's host.
    qputenv(quillmere::app::hub::kPortEnv, QByteArray::number(app.hub()->port()));
    hub::HubClient window(uid, QStringLiteral("main"));
    QSignalSpy host(&window, &hub::HubClient::roomHostInfoReceived);
    await(window.connect());
    window.requestRoomHostInfo(QStringLiteral("r1"));
    ASSERT_TRUE(host.wait(10000));
    const QVariantMap info = host.last().at(0).toMap();
    EXPECT_EQ(info.value(QStringLiteral("uid")).toString(), uid);
    EXPECT_EQ(info.value(QStringLiteral("nickname")).toString(), QStringLiteral("호스트"));
    EXPECT_EQ(info.value(QStringLiteral("profileImageUrl")).toString(), QStringLiteral("http://p/1.jpg"));

    // A room without a host gives the placeholder host. No user can write such a room; it is seeded
    // with the server's service token.
    ASSERT_EQ(seedAsService(QStringLiteral("chatRooms/r2"), R"({"fields":{"name":{"stringValue":"x"}}})"),
              200);
    window.requestRoomHostInfo(QStringLiteral("r2"));
    ASSERT_TRUE(host.wait(10000));
    EXPECT_EQ(host.last().at(0).toMap().value(QStringLiteral("nickname")).toString(), QStringLiteral("방장"));
    EXPECT_EQ(host.last().at(0).toMap().value(QStringLiteral("uid")).toString(), QString());

    // A chat window joins the group room through the program's own listeners, presence and history, and
    // the main window prepares the room: it hears the room's members and meta.
    hub::HubClient chat(uid, QStringLiteral("r1"));
    QSignalSpy members(&chat, &hub::HubClient::membersChanged);
    QSignalSpy meta(&chat, &hub::HubClient::roomMetaReceived);
    await(chat.connect());
    ASSERT_TRUE(chat.hasJoined());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !members.isEmpty() && !meta.isEmpty(); }, 10000));
    EXPECT_EQ(chat.members().value(0).uid, uid);
    EXPECT_EQ(app.hub()->roomConnections(QStringLiteral("r1")).size(), 1);
    EXPECT_TRUE(app.mainWindowHub()->firstJoinedRooms().contains(QStringLiteral("r1")));
    await(chat.leaveRoom());
    await(chat.dispose());

    await(window.dispose());

    // A sign-out from the main window's screens reaches this process's host, which closes the chat and note
    // windows, and the account ends signed out.
    auto *root = qobject_cast<VidudIvezoruriApp *>(shown.data());
    ASSERT_NE(root, nullptr);
    QStringList hostCalls;
    channel::MethodChannel nativeHost(QString::fromLatin1(channel::native::kChannelName),
                                      channel::Side::Host);
    nativeHost.setSyncMethodCallHandler([&](const channel::MethodCall &call) {
        hostCalls << call.method;
        return channel::MethodResult::success();
    });
    bool signedOut = false;
    spawn(qApp, root->session().logout().handleLogoutCleanupAndSignOut(), [&] { signedOut = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return signedOut; }, 10000));
    EXPECT_EQ(hostCalls, QStringList { channel::native::kCloseAllChatWindows });
    EXPECT_TRUE(app.cloud()->currentUid().isEmpty());
    delete shown.data();
}

int main(int argc, char **argv)
{
    qputenv("QUILLMERE_HUB_PORT", "0");
    QApplication app(argc, argv);
    // As the host program sets it: the update check reads its build number from it.
    QCoreApplication::setApplicationVersion(QStringLiteral(QUILLMERE_VERSION));
    quillmere::testing::CloudTestServer cloud;
    if (!cloud.start())
        return 2;
    cloudServer = &cloud;
    TestHome home(settingsFor(cloud));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
