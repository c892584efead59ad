#pragma once

// A real hub on a free port (with the recording fakes of its services) and chat windows joined to it.

#include "app/features/chat/chat_app_bar.h"
#include "app/features/chat/chat_room_window.h"
#include "app/services/hub/hub_client.h"
#include "tests/app/hub/hub_fixture.h"

#include <QApplication>
#include <QDir>
#include <QWidget>

#include <memory>
#include <optional>

namespace quillmere::app::testing {

inline ChatRoomTimings fastWindowTimings()
{
    ChatRoomTimings t;
    t.firstFocusMs = 0;
    t.afterJoinMs = 0;
    t.markReadAfterOpenMs = 0;
    t.markReadRetryMs = 20;
    t.kickLeaveMs = 0;
    t.kickExitMs = 0;
    return t;
}

inline hub::HubClient::Timings fastClientTimings()
{
    hub::HubClient::Timings t;
    t.leaveAckMs = 2000;
    t.firstMembersMs = 0;
    t.moreMembersMs[0] = 0;
    t.moreMembersMs[1] = 0;
    t.connectMs = 3000;
    return t;
}

// Writes the widget as a PNG under the build folder's test-shots/.
inline QString saveShot(QWidget *widget, const QString &name)
{
    const QString dir = qEnvironmentVariable("QUILLMERE_BUILD_DIR") + QStringLiteral("/test-shots");
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    widget->grab().save(path);
    return path;
}

class ChatHub : public ::testing::Test {
protected:
    void SetUp() override
    {
        services = std::make_unique<FakeServices>();
        hub = std::make_unique<hub::HubServer>(services->all());
        hub::HubTimings fast;
        fast.historyRetryMs = 10;
        fast.leaveCloseDelayMs = 0;
        hub->setTimings(fast);
        QCoro::waitFor(hub->start(quint16(0)));
        ASSERT_TRUE(hub->isListening());
        qputenv(quillmere::app::hub::kPortEnv, QByteArray::number(hub->port()));
    }

    void TearDown() override
    {
        window.reset();
        client.reset();
        QCoreApplication::processEvents();
        hub.reset();
    }

    // A group room record as the room store keeps it.
    void storeGroupRoom(const QString &roomId, const QVariantMap &fields)
    {
        services->documents.insert(data::paths::chatRoom(roomId), fields);
    }

    // A started window of the room for "me"; its process end is written down instead of happening.
    ChatRoomWindow &openWindow(const QString &roomId, const QString &title = QStringLiteral("대화방"),
                               ChatRoomTimings timings = fastWindowTimings())
    {
        client = std::make_unique<hub::HubClient>(QStringLiteral("me"), roomId);
        client->setTimings(fastClientTimings());
        ChatRoomContext context;
        context.client = client.get();
        context.endProcess = [this](int code) { exitCode = code; };
        window = std::make_unique<ChatRoomWindow>(std::move(context), roomId, title, QStringLiteral("me"));
        window->setTimings(timings);
        window->resize(420, 640);
        window->show();
        QObject::connect(window.get(), &ChatRoomWindow::hubEvent,
                         [this](const QVariantMap &event) { events.append(event); });
        window->start();
        return *window;
    }

    bool waitJoined()
    {
        return spinUntil([this] { return window->state().hasMember(QStringLiteral("me")); });
    }

    int eventsOf(const QString &type) const
    {
        int n = 0;
        for (const QVariantMap &e : events)
            n += e.value(QStringLiteral("type")) == type ? 1 : 0;
        return n;
    }

    // Sends the frame to the room's windows, then a probe event, and returns once the window has the probe:
    // whatever the frame made the window do on its own turn has happened by then.
    void deliverToRoom(const QString &roomId, const QVariantMap &frame)
    {
        hub->sendEvent(roomId, frame);
        // A frame that closes the connection lets nothing after it through.
        if (frame.value(QStringLiteral("type")) == QLatin1String("force_close")
            && frame.value(QStringLiteral("targetUid")) == QLatin1String("me"))
            return;
        const QString probe = QStringLiteral("probe-%1").arg(++probes);
        hub->sendEvent(roomId,
                       { { QStringLiteral("type"), QStringLiteral("probe") },
                         { QStringLiteral("roomId"), roomId },
                         { QStringLiteral("probe"), probe } });
        EXPECT_TRUE(spinUntil(
            [&] { return !events.isEmpty() && events.last().value(QStringLiteral("probe")) == probe; }));
        // The turns the window gives itself (a close starts on the next turn of the loop).
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }

    template<typename T> T *waitForChild()
    {
        // A closed one may linger until its deferred delete; only a shown one counts.
        T *found = nullptr;
        spinUntil([&] {
            found = nullptr;
            if (window)
                for (T *child : window->findChildren<T *>())
                    if (child->isVisible())
                        found = child;
            return found != nullptr;
        });
        return found;
    }

    std::unique_ptr<FakeServices> services;
    std::unique_ptr<hub::HubServer> hub;
    std::unique_ptr<hub::HubClient> client;
    std::unique_ptr<ChatRoomWindow> window;
    QList<QVariantMap> events;
    std::optional<int> exitCode;
    int probes = 0;
};

} // namespace quillmere::app::testing
