// A chat window's process as the host starts it, over a hub that answers the join late: the frame and the
// message list come first and never show the empty-state picture before a history that has messages; the
// composer's browser comes after the first paint, and only then does the process map the browser engine.
#include "app/features/chat/chat_room_window.h"
#include "app/features/chat/message_list/message_list.h"
#include "app/main/app_shell.h"
#include "app/services/hub/hub_protocol.h"
#include "app/services/hub/hub_server.h"
#include "channel/app_module.h"
#include "tests/app/hub/quiet_areas.h"
#include "tests/app/paint_counter.h"

#include "tests/app/main/mapped_libraries.h"
#include "tests/app/main/test_home.h"
#include "tests/app/main/window_hub.h"

#include <QApplication>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <QCoroSignal>

#include <gtest/gtest.h>

extern "C" int quillmere_app_main(quillmere::HostContext *context);

using namespace quillmere;
using namespace quillmere::app;

namespace {

const QString kMe = QStringLiteral("me");
const QString kRoom = QStringLiteral("dm_me_you");

// The main window's side of the hub, holding each join until the test lets it go; then the room's newest
// messages are what the window gets as its history.
class LateMainWindow final : public hub::MainWindowActions {
public:
    hub::HubServer *hub = nullptr;
    QList<data::ChatMessage> history;
    QTimer gate; // its timeout lets the held joins go on
    int held = 0;

    LateMainWindow() { gate.setSingleShot(true); }
    QString signedInUid() const override { return kMe; }
    QString themeMode() const override { return QStringLiteral("system"); }
    void themeChanged(const QString &) override { }
    void roomEvent(const QVariantMap &) override { }
    QCoro::Task<void> prepareRoom(QString room) override
    {
        ++held;
        co_await qCoro(&gate, &QTimer::timeout);
        hub->setHistory(room, history);
    }
    void roomReleased(const QString &) override { }
    void openFriendSelector(const QString &) override { }
    QCoro::Task<void> openNoteDetail(QString) override { co_return; }
};

using quillmere::testing::PaintCounter;

QWidget *findInputBar(QWidget *window)
{
    for (QWidget *child : window->findChildren<QWidget *>())
        if (child->inherits("quillmere::app::InputBar"))
            return child;
    return nullptr;
}

} // namespace

TEST(AppChatRole, TheConversationComesFirstAndTheBrowserAfterTheFirstPaint)
{
    LateMainWindow mainWindow;
    for (int i = 0; i < 3; ++i) {
        data::ChatMessage m;
        m.id = QStringLiteral("m%1").arg(i);
        m.text = QStringLiteral("메시지 %1").arg(i);
        m.senderUid = i % 2 ? kMe : QStringLiteral("you");
        m.createdAt = 1'700'000'000'000 + i * 1000;
        mainWindow.history.append(m);
    }
    quillmere::testing::InstantListeners listeners;
    hub::HubServices services;
    services.mainWindow = &mainWindow;
    services.listeners = &listeners;
    quillmere::testing::WindowHub hub(services);
    mainWindow.hub = &hub.server();
    ASSERT_TRUE(hub.isListening());

    QPointer<QWidget> shown;
    HostContext context;
    context.arguments = { QStringLiteral("chat_window"), kRoom, QStringLiteral("대화"), kMe };
    context.setRootView = [&](QWidget *view) { shown = view; };
    ASSERT_EQ(quillmere_app_main(&context), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.isNull(); }, 10000));
    auto *window = qobject_cast<ChatRoomWindow *>(shown.data());
    ASSERT_NE(window, nullptr);
    auto *list = window->findChild<chat::MessageList *>();
    ASSERT_NE(list, nullptr);
    QWidget *emptyState = list->findChild<QWidget *>(QStringLiteral("emptyState"));
    ASSERT_NE(emptyState, nullptr);
    PaintCounter emptyPaints;
    emptyState->installEventFilter(&emptyPaints);
    PaintCounter windowPaints;
    window->installEventFilter(&windowPaints);

    // The window is up and has no composer yet: the browser engine is not in the process.
    EXPECT_EQ(findInputBar(window), nullptr);
    EXPECT_FALSE(mapsLibrary(mappedLibraries(), QStringLiteral("libQt6WebEngineCore")));
    EXPECT_FALSE(mapsLibrary(mappedLibraries(), QStringLiteral("libquillmere_web_roles")));
    // Nor is GL (a process made with shared GL contexts would have loaded its driver with the application).
    for (const QString &driver : kGlDrivers)
        EXPECT_FALSE(mapsLibrary(mappedLibraries(), driver)) << driver.toStdString();

    // The host shows the window at its first frame. The join is held: no history has come.
    window->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return mainWindow.held > 0 && windowPaints.paints > 0; }, 10000));
    // A hub that does not answer does not hold the composer back for long; it comes after the first paint,
    // with its browser.
    ASSERT_TRUE(QTest::qWaitFor([&] { return findInputBar(window) != nullptr; }, 10000));
    const QSet<QString> mapped = mappedLibraries();
    EXPECT_TRUE(mapsLibrary(mapped, QStringLiteral("libQt6WebEngineCore")));
    EXPECT_TRUE(mapsLibrary(mapped, QStringLiteral("libquillmere_web_roles")));
    // Still no history: the list shows nothing, not the empty state.
    EXPECT_TRUE(list->isVisible());
    EXPECT_TRUE(list->shownMessages().isEmpty());
    EXPECT_FALSE(list->showsEmptyState());
    window->repaint();
    EXPECT_EQ(emptyPaints.paints, 0);

    // The hub answers: the history shows, and the empty state never did.
    mainWindow.gate.start(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->shownMessages().size() == 3; }, 10000));
    window->repaint();
    EXPECT_FALSE(list->showsEmptyState());
    EXPECT_EQ(emptyPaints.paints, 0);
    EXPECT_GT(list->rowCount(), 0);

    emptyState->removeEventFilter(&emptyPaints);
    window->removeEventFilter(&windowPaints);
    // The window ends its process through its own flows; here it only goes.
    delete window;
}

int main(int argc, char **argv)
{
    TestHome home;
    // As the host makes it for the chat window: without shared GL contexts.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
