// A chat window's process as the host starts it: started with a blank uid, it joins the main window's hub
// as the account signed in on this machine, on the port and with the key it inherited.
#include "app/features/chat/composer/input_bar.h"
#include "app/main/app_context.h"
#include "app/main/app_shell.h"
#include "app/services/hub/hub_protocol.h"
#include "app/services/hub/hub_server.h"
#include "channel/app_module.h"
#include "cloud/auth/auth.h"
#include "tests/app/hub/quiet_areas.h"
#include "tests/app/main/window_hub.h"

#include "tests/app/main/program_settings.h"
#include "tests/app/main/test_home.h"
#include "tests/app/main/test_shell.h"
#include "tests/cloud/firestore/firestore_fixture.h"

#include <QApplication>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

extern "C" int quillmere_app_main(quillmere::HostContext *context);

using namespace quillmere;
using namespace quillmere::app;

namespace {

quillmere::testing::CloudTestServer *cloudServer = nullptr;

// Keeps every message the hub hands on; the rest answers as the stand-in does.
class RecordingMessages final : public hub::MessageStore {
public:
    QList<QVariantMap> sent;
    QCoro::Task<void> sendMessage(QString, QVariantMap message) override
    {
        sent.append(message);
        co_return;
    }
    QCoro::Task<void> clearRoom(QString room, QString by) override { return m_unwired.clearRoom(room, by); }
    QCoro::Task<void> softDelete(QString room, QString id, QString uid) override
    {
        return m_unwired.softDelete(room, id, uid);
    }
    QCoro::Task<void> markRead(QString room, QString uid, QStringList ids, hub::KnownMessages known) override
    {
        return m_unwired.markRead(room, uid, ids, known);
    }
    QCoro::Task<QList<data::ChatMessage>> olderDirectMessages(QString room, qint64 before, QString id,
                                                              int limit) override
    {
        return m_unwired.olderDirectMessages(room, before, id, limit);
    }

private:
    hub::UnwiredServices m_unwired;
};

QByteArray settingsFor(const quillmere::testing::CloudTestServer &cloud)
{
    return quillmere::testing::programSettingsFor(cloud, false);
}

} // namespace

TEST(AppChatWindow, ABlankUidJoinsAsTheSignedInAccount)
{
    // The account signed in on this machine (the session file every process of the user shares).
    cloud::AuthOptions options;
    options.apiKey = QStringLiteral("quillmere-local-api-key");
    options.authBase = cloudServer->base() + QStringLiteral("/identitytoolkit.googleapis.com/v1");
    options.tokenBase = cloudServer->base() + QStringLiteral("/securetoken.googleapis.com/v1");
    cloud::Auth account(options);
    const QString uid
        = quillmere::testing::await(account.createUserWithEmailAndPassword(
                                        QStringLiteral("window@example.com"), QStringLiteral("secret123")))
              .uid;
    ASSERT_FALSE(uid.isEmpty());

    // The main window's hub; its port and key reach the window through the environment, as a child
    // started by the main window inherits them.
    quillmere::testing::SignedInMainWindow mainWindow;
    mainWindow.uid = uid;
    quillmere::testing::InstantListeners listeners;
    RecordingMessages messages;
    hub::HubServices services;
    services.mainWindow = &mainWindow;
    services.listeners = &listeners;
    services.messages = &messages;
    quillmere::testing::WindowHub windowHub(services);
    ASSERT_TRUE(windowHub.isListening());
    hub::HubServer &hub = windowHub.server();

    const QString room = QStringLiteral("dm_%1_zz").arg(uid);
    QPointer<QWidget> shown;
    HostContext context;
    context.arguments = { QStringLiteral("chat_window"), room, QStringLiteral("대화"), QStringLiteral("  ") };
    context.setRootView = [&](QWidget *view) { shown = view; };
    ASSERT_EQ(quillmere_app_main(&context), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.isNull(); }, 10000));
    EXPECT_EQ(quillmere::testing::shell().launch().chat.uid.trimmed(), QString());
    // The host shows the window at its first frame; the composer comes after that.
    shown->show();

    ASSERT_TRUE(QTest::qWaitFor([&] { return hub.roomConnections(room).size() == 1; }, 10000))
        << "the window did not join its room";
    EXPECT_EQ(hub.connectionUid(hub.roomConnections(room).first()), uid);

    // What the input bar hands over goes to the hub once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown->findChild<InputBar *>() != nullptr; }, 10000));
    auto *bar = shown->findChild<InputBar *>();
    Q_EMIT bar->sendRequested(ComposerSend { QStringLiteral("하나"), {}, std::nullopt, {} });
    Q_EMIT bar->sendRequested(ComposerSend { QStringLiteral("둘"), {}, std::nullopt, {} });
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return !messages.sent.isEmpty() && messages.sent.last().value("text") == QStringLiteral("둘");
        },
        10000));
    ASSERT_EQ(messages.sent.size(), 2);
    EXPECT_EQ(messages.sent[0].value("text"), QStringLiteral("하나"));
    delete shown.data();
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    quillmere::testing::CloudTestServer cloud;
    if (!cloud.start())
        return 2;
    cloudServer = &cloud;
    TestHome home(settingsFor(cloud));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
