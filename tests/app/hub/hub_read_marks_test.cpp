// Read marks through a real hub socket: one run of passes per room and user, and the replies of its end.
#include "hub_fixture.h"

#include "app/services/hub/hub_wait.h"

#include <QCoroSignal>

using namespace quillmere::app;
using namespace quillmere::app::testing;

namespace {

// Holds every pass that waits on it until released.
struct Gate {
    // Stays true once set, so a pass that begins after the release runs straight through.
    bool open = false;
    hub::TaskFinishedSignal opened;

    // Looks at the flag before suspending, because a signal emitted earlier would not wake a
    // coroutine that starts waiting afterwards.
    QCoro::Task<void> wait()
    {
        if (!open)
            co_await qCoro(&opened, &hub::TaskFinishedSignal::finished);
    }
    // Sets the flag before emitting, so that a pass started while the signal resumes the earlier
    // ones finds the gate open instead of waiting for a second signal.
    void release()
    {
        open = true;
        Q_EMIT opened.finished();
    }
};

// Leaves messageIds out of the frame when there are no ids, so the default argument sends a mark
// without that field.
QVariantMap markRead(const QString &room, const QVariantList &ids = {})
{
    QVariantMap frame { { QStringLiteral("type"), QStringLiteral("mark_read") },
                        { QStringLiteral("roomId"), room },
                        { QStringLiteral("uid"), QStringLiteral("me") } };
    if (!ids.isEmpty())
        frame.insert(QStringLiteral("messageIds"), ids);
    return frame;
}

int countOf(const Peer &peer, const QString &type)
{
    return int(std::count_if(peer.frames.cbegin(), peer.frames.cend(),
                             [&](const QVariantMap &f) { return f.value(QStringLiteral("type")) == type; }));
}

class ReadMarks : public HubFixture {
protected:
    // Picks the read-mark calls out of the shared call log in order; an entry holds the call's
    // name, the room, the user and the ids joined by commas.
    QStringList passes() const { return services->calls.filter(QStringLiteral("markRoomRead")); }

    Gate gate;
    int inFlight = 0;
    // High-water mark of inFlight: two overlapping passes would leave 2 here even after both had
    // ended.
    int mostInFlight = 0;
    // Read after the gate opens, so it decides the outcome of a pass that is already being held.
    bool failPasses = false;

    // Must run before the first mark is sent. The coroutine reaches the fixture through the stored
    // lambda, so onMarkRead has to stay in place while a pass is suspended.
    void holdPasses()
    {
        services->onMarkRead = [this](QString, QString, QStringList) -> QCoro::Task<void> {
            // Counted before the suspension, otherwise passes held together at the gate would not
            // be seen as overlapping.
            mostInFlight = std::max(mostInFlight, ++inFlight);
            co_await gate.wait();
            // Counted down before the throw, so a failed pass leaves inFlight at 0 too.
            --inFlight;
            if (failPasses)
                throw hub::HubError(QStringLiteral("TimeoutException"),
                                    QStringLiteral("Read receipt write did not complete"));
        };
    }
};

} // namespace

TEST_F(ReadMarks, MarksDuringARunJoinItAndEveryFrameIsAcknowledgedAtItsEnd)
{
    holdPasses();
    Peer &peer = connectPeer(QStringLiteral("g1"));
    peer.send(markRead(QStringLiteral("g1"), { QStringLiteral("a") }));
    // Waits until the pass for a has begun; marks sent earlier could be gathered into it, and the
    // split into two passes would not be certain.
    ASSERT_TRUE(spinUntil([&] { return passes().size() == 1; }));
    // A second window's worth of marks while the first pass is still writing.
    peer.exchange(markRead(QStringLiteral("g1"), { QStringLiteral("b"), QStringLiteral("c") }));
    // Repeats c while it is still pending; the expected second pass is "b,c", so the id is written
    // once.
    peer.exchange(markRead(QStringLiteral("g1"), { QStringLiteral("c") }));
    EXPECT_EQ(countOf(peer, QStringLiteral("mark_read_ack")), 0) << "no reply before the run ends";
    EXPECT_EQ(passes().size(), 1);

    gate.release();
    // Three frames give three replies although only two passes run: the frames with b,c and with c
    // share the second pass.
    ASSERT_TRUE(spinUntil([&] { return countOf(peer, QStringLiteral("mark_read_ack")) == 3; }));
    EXPECT_EQ(
        passes(),
        (QStringList { QStringLiteral("markRoomRead g1 me a"), QStringLiteral("markRoomRead g1 me b,c") }));
    EXPECT_EQ(mostInFlight, 1) << "one run per room and user";
    EXPECT_EQ(countOf(peer, QStringLiteral("mark_read_failed")), 0);
}

TEST_F(ReadMarks, AFailedPassFailsEveryWaiterAndDropsWhatWasPending)
{
    holdPasses();
    failPasses = true;
    Peer &peer = connectPeer(QStringLiteral("g1"));
    peer.send(markRead(QStringLiteral("g1"), { QStringLiteral("a") }));
    ASSERT_TRUE(spinUntil([&] { return passes().size() == 1; }));
    peer.exchange(markRead(QStringLiteral("g1"), { QStringLiteral("b") }));
    gate.release();
    // Two replies for one pass: the frame with b fails along with a, although b was never handed
    // to a pass.
    ASSERT_TRUE(spinUntil([&] { return countOf(peer, QStringLiteral("mark_read_failed")) == 2; }));
    const QList<QVariantMap> failures = recordsNamed(QStringLiteral("mark_read_failed"));
    ASSERT_EQ(failures.size(), 2);
    EXPECT_EQ(failures[0].value(QStringLiteral("room")), QVariant(QStringLiteral("g1")));
    EXPECT_EQ(failures[0].value(QStringLiteral("errorType")), QVariant(QStringLiteral("TimeoutException")));

    // The next mark starts a new run with its own ids only.
    failPasses = false;
    peer.send(markRead(QStringLiteral("g1"), { QStringLiteral("c") }));
    ASSERT_TRUE(spinUntil([&] { return countOf(peer, QStringLiteral("mark_read_ack")) == 1; }));
    EXPECT_EQ(
        passes(),
        (QStringList { QStringLiteral("markRoomRead g1 me a"), QStringLiteral("markRoomRead g1 me c") }));
}

TEST_F(ReadMarks, AnEmptyListStillMakesOnePassAndIsAcknowledged)
{
    Peer &peer = connectPeer(QStringLiteral("g1"));
    peer.send(markRead(QStringLiteral("g1")));
    ASSERT_FALSE(peer.waitFor(QStringLiteral("mark_read_ack")).isEmpty());
    // The entry ends in a space because the list of ids after it is empty.
    EXPECT_EQ(passes(), QStringList { QStringLiteral("markRoomRead g1 me ") });
}

TEST_F(ReadMarks, AWindowThatMovedToAnotherRoomGetsNoReply)
{
    holdPasses();
    Peer &peer = connectPeer(QStringLiteral("g1"));
    peer.send(markRead(QStringLiteral("g1"), { QStringLiteral("a") }));
    ASSERT_TRUE(spinUntil([&] { return passes().size() == 1; }));
    const qsizetype before = peer.frames.size();
    peer.send({ { QStringLiteral("type"), QStringLiteral("join") },
                { QStringLiteral("roomId"), QStringLiteral("g2") },
                { QStringLiteral("uid"), QStringLiteral("me") } });
    // The move has to be complete before the gate opens, or the pass could end while the window
    // still belongs to g1 and would be answered.
    ASSERT_FALSE(peer.waitFor(QStringLiteral("room_meta"), before).isEmpty());
    gate.release();
    ASSERT_TRUE(spinUntil([&] { return inFlight == 0; }));
    peer.exchange(markRead(QStringLiteral("g1"))); // ignored: not the bound room; serves as a probe
    EXPECT_EQ(countOf(peer, QStringLiteral("mark_read_ack")), 0);
    EXPECT_EQ(countOf(peer, QStringLiteral("mark_read_failed")), 0);
}

TEST_F(ReadMarks, APassIsToldWhatTheRoomsCacheHoldsOfItsMessages)
{
    Peer &peer = connectPeer(QStringLiteral("g1"));
    const auto message = [](const char *id, const char *sender, const QStringList &readBy) {
        return QVariantMap { { QStringLiteral("id"), QString::fromLatin1(id) },
                             { QStringLiteral("kind"), QStringLiteral("text") },
                             { QStringLiteral("text"), QStringLiteral("t") },
                             { QStringLiteral("senderUid"), QString::fromLatin1(sender) },
                             { QStringLiteral("readBy"), readBy } };
    };
    hub->broadcastMessage(
        QStringLiteral("g1"),
        quillmere::app::data::ChatMessage::fromMap(message("a", "other", { QStringLiteral("other") })));
    hub->broadcastMessage(QStringLiteral("g1"),
                          quillmere::app::data::ChatMessage::fromMap(
                              message("b", "other", { QStringLiteral("other"), QStringLiteral("me") })));
    hub->broadcastMessage(
        QStringLiteral("g1"),
        quillmere::app::data::ChatMessage::fromMap(message("z", "other", {}))); // not marked
    peer.send(
        markRead(QStringLiteral("g1"), { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") }));
    ASSERT_FALSE(peer.waitFor(QStringLiteral("mark_read_ack")).isEmpty());
    ASSERT_EQ(services->knownPassed.size(), 1);
    const hub::KnownMessages known = services->knownPassed[0];
    // Three ids are marked and three messages cached, but only a and b are in both sets: c was
    // never broadcast and z is not marked.
    EXPECT_EQ(known.size(), 2) << "only the marked messages the cache holds";
    EXPECT_EQ(known.value(QStringLiteral("a")).senderUid, QStringLiteral("other"));
    EXPECT_EQ(known.value(QStringLiteral("a")).readBy, QStringList { QStringLiteral("other") });
    EXPECT_EQ(known.value(QStringLiteral("b")).readBy,
              (QStringList { QStringLiteral("other"), QStringLiteral("me") }));
    EXPECT_FALSE(known.contains(QStringLiteral("c")));
}
