// The leave and first-join pumps: one task at a time, a room queued once, stale work dropped.
#include "hub_fixture.h"

#include "app/services/hub/hub_wait.h"

#include <QTimer>

using namespace quillmere::app;
using namespace quillmere::app::testing;

namespace {

using Pumps = HubFixture;

// The answer the tests' host loaders give. Its nickname marks a meta as the pump's work, so
// another fixture value using the same nickname would be counted by pumpMetas too.
const QVariantMap host { { QStringLiteral("uid"), QStringLiteral("me") },
                         { QStringLiteral("nickname"), QStringLiteral("호스트") } };

// Frames of the first-join pump's meta (the only meta naming the host 호스트 here).
QList<QVariantMap> pumpMetas(const Peer &peer)
{
    // Copies in arrival order, so index 0 is the meta the window got first.
    QList<QVariantMap> out;
    for (const QVariantMap &f : peer.frames)
        if (f.value(QStringLiteral("type")) == QLatin1String("room_meta")
            && f.value(QStringLiteral("meta")).toMap().value(QStringLiteral("hostNickname"))
                == QStringLiteral("호스트"))
            out.append(f);
    return out;
}

// Lets `n` periods of a pump pass on the event loop.
void letTicksPass(int n, int periodMs)
{
    // The probe runs on the same event loop as the pump, so time passes only while that loop is
    // turning: 10 ticks of 5 ms are about 50 ms.
    QTimer probe;
    int ticks = 0;
    QObject::connect(&probe, &QTimer::timeout, [&] { ++ticks; });
    probe.start(periodMs);
    spinUntil([&] { return ticks >= n; });
}

} // namespace

// Holds the first leave open on a signal while the pump keeps ticking, then releases the two
// leaves one after the other.
TEST_F(Pumps, ASlowLeaveIsNeverOverlapped)
{
    hub::HubTimings timings;
    timings.leavePumpMs = 5;
    hub->setTimings(timings);
    hub::TaskFinishedSignal release; // a wait the test ends
    QStringList started;
    int running = 0;
    int mostAtOnce = 0;
    // The captures live in the stored lambda, not in the suspended coroutine, so onLeaveRoom must
    // stay in place until both leaves have finished.
    services->onLeaveRoom = [&](QString room, QString) -> QCoro::Task<void> {
        started << room;
        // Counts itself before taking the maximum: one leave alone gives 1, and a second starting
        // before the first resumes would give 2.
        mostAtOnce = std::max(mostAtOnce, ++running);
        co_await qCoro(&release, &hub::TaskFinishedSignal::finished);
        --running;
    };
    hub->enqueueLeave(QStringLiteral("g1"), QStringLiteral("me"));
    hub->enqueueLeave(QStringLiteral("g2"), QStringLiteral("me"));
    hub->startLeavePump();
    ASSERT_TRUE(spinUntil([&] { return started.size() == 1; }));
    letTicksPass(10, 5);
    EXPECT_EQ(started, QStringList { QStringLiteral("g1") });
    // Only g2 is left, as a leave that is running no longer counts as pending.
    EXPECT_EQ(hub->pendingLeaves(), 1);

    Q_EMIT release.finished();
    // The second emit has to wait for this: a signal reaches only a coroutine already suspended on
    // it, and g2 suspends in the same run that adds it to the list.
    ASSERT_TRUE(spinUntil([&] { return started.size() == 2; }));
    Q_EMIT release.finished();
    ASSERT_TRUE(spinUntil([&] { return running == 0; }));
    EXPECT_EQ(started, QStringList({ QStringLiteral("g1"), QStringLiteral("g2") }));
    EXPECT_EQ(mostAtOnce, 1);
    EXPECT_EQ(hub->pendingLeaves(), 0);
}

TEST_F(Pumps, ARoomQueuedTwiceRunsOnceAndItsMetaIsSentTwice)
{
    QStringList hostLoads;
    services->loadRoomHostInfo = [&](QString room) -> QCoro::Task<std::optional<QVariantMap>> {
        hostLoads << room;
        co_return host;
    };
    services->documents.insert(
        QStringLiteral("chatRooms/g1"),
        { { QStringLiteral("name"), QStringLiteral("방") }, { QStringLiteral("maxMembers"), 30 } });
    Peer &window = connectPeer(QStringLiteral("g1"));
    // Connecting has already queued g1, and the pump is not started yet, so the queue can be
    // checked before anything is taken from it.
    hub->enqueueFirstJoin(QStringLiteral("g1"));
    EXPECT_EQ(hub->firstJoinQueue(), QStringList { QStringLiteral("g1") });

    hub::HubTimings timings;
    timings.firstJoinPumpMs = 5;
    hub->setTimings(timings);
    hub->startFirstJoinPump();
    ASSERT_TRUE(spinUntil([&] { return pumpMetas(window).size() == 2; }));
    // Further periods give a repeated load or a third meta the chance to show up.
    letTicksPass(10, 5);
    EXPECT_EQ(hostLoads, QStringList { QStringLiteral("g1") });
    const QList<QVariantMap> metas = pumpMetas(window);
    ASSERT_EQ(metas.size(), 2);
    // Once as stored, then with the room and the window's own user.
    EXPECT_FALSE(metas[0].contains(QStringLiteral("roomId")));
    EXPECT_EQ(metas[1].value(QStringLiteral("roomId")), QStringLiteral("g1"));
    const QVariantMap meta = metas[1].value(QStringLiteral("meta")).toMap();
    EXPECT_EQ(meta.value(QStringLiteral("myUid")), QStringLiteral("me"));
    EXPECT_EQ(meta.value(QStringLiteral("name")), QStringLiteral("방"));
    EXPECT_EQ(meta.value(QStringLiteral("maxMembers")).toInt(), 30);
    EXPECT_EQ(meta.value(QStringLiteral("hostUid")), QStringLiteral("me"));
}

TEST_F(Pumps, AFirstJoinTaskOfAReplacedListenerIsDropped)
{
    hub::TaskFinishedSignal release; // a wait the test ends
    bool loaded = false;
    services->loadRoomHostInfo = [&](QString) -> QCoro::Task<std::optional<QVariantMap>> {
        co_await qCoro(&release, &hub::TaskFinishedSignal::finished);
        loaded = true;
        co_return host;
    };
    // The generation is 1 when the window connects and its task is queued; raising it to 2 later
    // makes that task stale.
    services->generations.insert(QStringLiteral("g2"), 1);
    Peer &window = connectPeer(QStringLiteral("g2"));
    hub::HubTimings timings;
    timings.firstJoinPumpMs = 5;
    hub->setTimings(timings);
    hub->startFirstJoinPump();
    // The entry leaves the queue while its host load is still held by the signal.
    ASSERT_TRUE(spinUntil([&] { return hub->firstJoinQueue().isEmpty(); }));

    // The room's listener is replaced while the task waits for the host.
    services->generations.insert(QStringLiteral("g2"), 2);
    Q_EMIT release.finished();
    ASSERT_TRUE(spinUntil([&] { return loaded; }));
    // The flag is set before the loader returns, so the hub needs further turns to act on the
    // result.
    window.exchange({ { QStringLiteral("type"), QStringLiteral("members_ack") } });
    EXPECT_TRUE(pumpMetas(window).isEmpty());
    // The host must not be stored either; a room with no meta at all counts as an empty one here.
    EXPECT_FALSE(hub->roomMeta(QStringLiteral("g2"))
                     .value_or(data::RoomMeta::fromMap({}))
                     .toMap()
                     .contains(QStringLiteral("hostNickname")));
}
