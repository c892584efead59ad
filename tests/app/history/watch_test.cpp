// The receive watch against a real cloud server: its cursor, its pages, what it hands on, and its errors.

#include "app/data/paths.h"
#include "app/services/history/receive_watches.h"

#include "history_fixture.h"

namespace quillmere::testing {

using app::history::ChatReadPage;
using app::history::ReceiveWatchHost;
using app::history::RoomReceiveWatches;
using app::history::WindowsChatRead;
using app::history::WindowsChatWatch;

namespace {

// Milliseconds since the epoch, the unit Timestamp::fromMillis takes. Messages sit at small
// offsets from it, so the tests can put one exactly on the watermark or give two the same time.
constexpr qint64 kT0 = 1700000000000;

// The listener's side of the watches: what it is handed, in order.
class TestHost : public ReceiveWatchHost {
public:
    // Empty until a test sets it, which stands for a room without a starting point. The one value
    // answers for every room.
    std::optional<Timestamp> watermark;
    bool window = true;
    QStringList delivered; // "room id"

    std::optional<Timestamp> receiveWatermark(const QString &) const override { return watermark; }
    bool hasWindowOf(const QString &, const QString &) const override { return window; }
    void deliverRecovered(const QString &roomId, app::data::ChatMessage message) override
    {
        // The entry goes in before changed() is called, so a condition looked at on that call
        // already finds it in the list.
        delivered << roomId + u' ' + message.id;
        changed();
    }
};

} // namespace

// A watch here gets its pages from read through reader() and leaves its messages in got. Both
// objects report to the same recorder, so events holds requests and watch steps in the order they
// happened, and a test can tell how many requests a poll took from the number of chat_rest_ok
// entries.
class WatchTest : public HistoryTest {
protected:
    void SetUp() override
    {
        HistoryTest::SetUp();
        read = std::make_unique<WindowsChatRead>(*me->auth, QUrl(server.base()), server.project(),
                                                 &me->network, recorder());
    }
    void TearDown() override
    {
        // The watch goes first because its reader calls through read, and both go before the base
        // fixture, whose auth and network read was built on.
        watch.reset();
        read.reset();
        HistoryTest::TearDown();
    }

    app::history::DiagnosticsRecorder recorder()
    {
        // The closure keeps a pointer to the fixture, so nothing holding it may outlive the test.
        // Fields are put into a map for lookup by name; if a name came twice, the later value
        // would stand.
        return [this](const QString &event, const DiagnosticFields &fields) {
            QVariantMap map;
            for (const auto &[k, v] : fields)
                map.insert(k, v);
            events.append({ event, map });
            changed();
        };
    }
    WindowsChatWatch::Reader reader()
    {
        // read is looked up at the moment of the call, not when the closure is made, so it must
        // exist for as long as a watch can poll.
        return [this](int limit, QJsonArray orderBy, QString parent, std::optional<QJsonObject> startAt) {
            return read->query(limit, orderBy, parent, startAt);
        };
    }
    // A watch of the room from the watermark that keeps what it hands on.
    void watchFrom(qint64 watermarkMs, const QString &roomId = {})
    {
        // Replaces any earlier watch but leaves got as it is. The activity check reads the member
        // on each call, so a test can switch a running watch off and on through active.
        watch = std::make_unique<WindowsChatWatch>(
            roomId.isEmpty() ? room : roomId, reader(), [this] { return active; },
            [this](app::data::ChatMessage m) { got.append(m.toMap()); }, Timestamp::fromMillis(watermarkMs),
            recorder());
    }
    QStringList gotIds() const
    {
        QStringList out;
        for (const QVariantMap &m : got)
            out << m.value(QStringLiteral("id")).toString();
        return out;
    }
    // Counts since the start of the test: clearing got does not reset it, so expected numbers
    // include the earlier polls.
    int count(const QString &event) const { return int(eventNames().count(event)); }

    std::unique_ptr<WindowsChatRead> read;
    std::unique_ptr<WindowsChatWatch> watch;
    // Messages in the order they were handed on. Tests clear it between polls to see what one poll
    // alone brought.
    QList<QVariantMap> got;
    bool active = true;
};

// The cursor is a pair of time and name. The watermark itself is included, so a at exactly kT0
// comes and the one a second earlier does not. After c the cursor is (kT0 + 1000, "c"), which d
// passes and bb does not.
TEST_F(WatchTest, TheFirstPollStartsAtTheWatermarkAndLaterPollsStrictlyAfterTheLastMessage)
{
    storeMessages({ { QStringLiteral("before"), kT0 - 1000 },
                    { QStringLiteral("a"), kT0 },
                    { QStringLiteral("b"), kT0 + 1000 },
                    { QStringLiteral("c"), kT0 + 1000 } });
    watchFrom(kT0);
    await(watch->poll());
    EXPECT_EQ(gotIds(), (QStringList { "a", "b", "c" }));
    const QVariantMap a = got.first();
    EXPECT_EQ(a.value(QStringLiteral("createdAt")).toLongLong(), kT0);
    EXPECT_FALSE(a.contains(QStringLiteral("type")));
    EXPECT_EQ(a.value(QStringLiteral("text")).toString(), QStringLiteral("text a"));

    // Same time as c but a later name, and one that sorts before c by name: only the first comes.
    storeMessages({ { QStringLiteral("d"), kT0 + 1000 }, { QStringLiteral("bb"), kT0 + 1000 } });
    got.clear();
    await(watch->poll());
    EXPECT_EQ(gotIds(), (QStringList { "d" }));
    got.clear();
    await(watch->poll());
    EXPECT_TRUE(got.isEmpty());
    // Both counts cover all three polls: a, b, c and then d make four messages, and each poll took
    // one request, also the last one that found nothing.
    EXPECT_EQ(count(QStringLiteral("receive_watch_message")), 4);
    EXPECT_EQ(count(QStringLiteral("chat_rest_ok")), 3);
}

// 500 messages from five requests means pages of 100. The poll stops there although 50 messages
// are left, and the next one fetches them with a sixth request. Numbering starts at 0, so the
// 500th message is m0499, and the padding keeps name order equal to time order.
TEST_F(WatchTest, FivePagesEndAPollAndTheNextOneGoesOn)
{
    QList<std::pair<QString, qint64>> many;
    for (int i = 0; i < 550; ++i)
        many.append({ QStringLiteral("m%1").arg(i, 4, 10, QLatin1Char('0')), kT0 + i });
    storeMessages(many);
    watchFrom(kT0);
    await(watch->poll(), 60000);
    EXPECT_EQ(got.size(), 500);
    EXPECT_EQ(count(QStringLiteral("chat_rest_ok")), 5);
    EXPECT_EQ(gotIds().last(), QStringLiteral("m0499"));
    got.clear();
    await(watch->poll(), 60000);
    EXPECT_EQ(got.size(), 50);
    EXPECT_EQ(gotIds().first(), QStringLiteral("m0500"));
    EXPECT_EQ(count(QStringLiteral("chat_rest_ok")), 6);
}

// A creation time that is not a time must not stop the room's safety net.
TEST_F(WatchTest, ADocumentWithoutACreationTimeIsSkippedAndLaterMessagesStillCome)
{
    // The creation time is a text where a timestamp belongs. This goes in through the server
    // directly because storeMessages takes its times as numbers.
    server.put(QStringLiteral("chatRooms/%1/messages/bad").arg(room),
               { { QStringLiteral("senderUid"), myUid() },
                 { QStringLiteral("createdAt"), QStringLiteral("soon") } });
    storeMessages({ { QStringLiteral("good1"), kT0 + 1 } });
    watchFrom(kT0);
    await(watch->poll());
    EXPECT_EQ(gotIds(), (QStringList { "good1" }));
    // The count of one shows that the bad document did reach the watch and was passed over, not
    // left out by the query. That it is no failure matters too: good2 arriving later shows the
    // cursor still moves on.
    EXPECT_EQ(count(QStringLiteral("receive_watch_skipped")), 1);
    EXPECT_EQ(count(QStringLiteral("receive_watch_failed")), 0);
    storeMessages({ { QStringLiteral("good2"), kT0 + 2 } });
    got.clear();
    await(watch->poll());
    EXPECT_EQ(gotIds(), (QStringList { "good2" }));
}

TEST_F(WatchTest, ARecoveredDeletedMessageIsATombstone)
{
    // The second argument adds fields to each stored message. The message also has a text, as
    // "text a" in the first test shows, so an empty text below means it was removed on the way.
    storeMessages({ { QStringLiteral("del"), kT0 } },
                  { { QStringLiteral("isDeleted"), true },
                    { QStringLiteral("imageUrl"), QStringLiteral("http://x") } });
    watchFrom(kT0);
    await(watch->poll());
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].value(QStringLiteral("text")).toString(), QString());
    EXPECT_FALSE(got[0].contains(QStringLiteral("imageUrl")));
}

TEST_F(WatchTest, ClosingDuringAQueryDeliversNothing)
{
    storeMessages({ { QStringLiteral("a"), kT0 } });
    // The reader needs the watch, which does not exist until after the reader is passed to its
    // constructor. It therefore captures this pointer by reference, and the pointer must be set
    // before the first poll.
    WindowsChatWatch *target = nullptr;
    watch = std::make_unique<WindowsChatWatch>(
        room,
        [this, &target](int limit, QJsonArray orderBy, QString parent, std::optional<QJsonObject> startAt) {
            // A QCoro task starts running when it is called, so the request is already under way
            // when close() comes. With the two swapped, the test would only show that a closed
            // watch asks for nothing.
            QCoro::Task<ChatReadPage> running = read->query(limit, orderBy, parent, startAt);
            target->close(); // while the request is out
            return running;
        },
        [] { return true; }, [this](app::data::ChatMessage m) { got.append(m.toMap()); },
        Timestamp::fromMillis(kT0), recorder());
    target = watch.get();
    await(watch->poll());
    EXPECT_TRUE(got.isEmpty());
    EXPECT_EQ(count(QStringLiteral("receive_watch_message")), 0);
    // A closed watch polls no more.
    await(watch->poll());
    // The one successful request belongs to the first poll. It also proves that got stayed empty
    // because of the close and not because the read failed.
    EXPECT_EQ(count(QStringLiteral("chat_rest_ok")), 1);
}

TEST_F(WatchTest, QueryErrorsNameTheirCause)
{
    // The room's only member is "somebody", so the signed-in account is refused.
    makeRoom(QStringLiteral("closed"), { QStringLiteral("somebody") });
    const auto order = QJsonArray {};
    EXPECT_EQ(failureOf(read->query(10, order, QStringLiteral("chatRooms/closed"), std::nullopt)),
              QStringLiteral("Chat read failed: PERMISSION_DENIED"));
    ASSERT_EQ(count(QStringLiteral("chat_rest_failed")), 1);
    const QVariantMap failed = events.last().second;
    EXPECT_EQ(failed.value(QStringLiteral("http")).toInt(), 403);
    EXPECT_EQ(failed.value(QStringLiteral("status")).toString(), QStringLiteral("PERMISSION_DENIED"));
    EXPECT_EQ(failed.value(QStringLiteral("collection")).toString(), QStringLiteral("messages"));

    // A failed poll is recorded with its type and keeps its cursor.
    watchFrom(kT0, QStringLiteral("closed"));
    // The poll itself does not throw: the error ends in an event. It comes after the
    // chat_rest_failed of the same request, which is why events.last() is the watch's own entry.
    await(watch->poll());
    ASSERT_EQ(count(QStringLiteral("receive_watch_failed")), 1);
    EXPECT_EQ(events.last().second.value(QStringLiteral("room")).toString(), QStringLiteral("closed"));
    EXPECT_TRUE(
        events.last().second.value(QStringLiteral("type")).toString().contains(QStringLiteral("StateError")));

    // This step comes last because everything before it needs the signed-in account.
    me->auth->signOut();
    EXPECT_EQ(failureOf(read->query(10, order, QStringLiteral("chatRooms/") + room, std::nullopt)),
              QStringLiteral("Sign-in required"));
}

TEST_F(WatchTest, AnInactiveWatchReadsNothing)
{
    storeMessages({ { QStringLiteral("a"), kT0 } });
    watchFrom(kT0);
    active = false;
    await(watch->poll());
    EXPECT_TRUE(got.isEmpty());
    // No request went out at all, so the messages were not merely fetched and dropped. The same
    // watch then picks up a from its untouched cursor.
    EXPECT_EQ(count(QStringLiteral("chat_rest_ok")), 0);
    active = true;
    await(watch->poll());
    EXPECT_EQ(gotIds(), (QStringList { "a" }));
}

TEST_F(WatchTest, AWatchStartsOnlyWhenItCanPollAndHandsEveryMessageOn)
{
    storeMessages({ { QStringLiteral("a"), kT0 }, { QStringLiteral("b"), kT0 + 1 } });
    TestHost host;
    // The watches refer to the host, so it is declared first and destroyed after them.
    RoomReceiveWatches watches(host, reader(), [this] { return me->auth->uid(); });
    watches.setRecorder(recorder());

    // No watermark yet, nobody of the user in the room, or another user: no watch.
    watches.start(room, myUid());
    // Zero stands for no watch. Each of the three refusals breaks one condition while the other
    // two hold, so each condition is tested alone.
    EXPECT_EQ(watches.watchOf(room), 0u);
    host.watermark = Timestamp::fromMillis(kT0);
    host.window = false;
    watches.start(room, myUid());
    EXPECT_EQ(watches.watchOf(room), 0u);
    host.window = true;
    watches.start(room, QStringLiteral("someoneElse"));
    EXPECT_EQ(watches.watchOf(room), 0u);

    watches.start(room, myUid());
    const quint64 first = watches.watchOf(room);
    EXPECT_NE(first, 0u);
    EXPECT_TRUE(watches.isActive(room));
    // Nobody calls poll() here: start() sets the polling going, and the messages arrive later
    // through the event loop.
    ASSERT_TRUE(waitFor([&] { return host.delivered.size() == 2; }));
    EXPECT_EQ(host.delivered, (QStringList { room + QStringLiteral(" a"), room + QStringLiteral(" b") }));
    EXPECT_EQ(count(QStringLiteral("receive_watch_started")), 1);
    // A second start keeps the running watch; without a window it stays but does not poll.
    watches.start(room, myUid());
    EXPECT_EQ(watches.watchOf(room), first);
    host.window = false;
    EXPECT_FALSE(watches.isActive(room));
    host.window = true;

    // A one-to-one room's messages are read below its own collection.
    const QString direct = app::data::paths::directRoomId(myUid(), QStringLiteral("zz"));
    WriteBatch batch = db->batch();
    MapFieldValue fields;
    fields.insert(QStringLiteral("senderUid"), FieldValue(myUid()));
    fields.insert(QStringLiteral("text"), FieldValue(QStringLiteral("hello")));
    fields.insert(QStringLiteral("createdAt"), FieldValue(Timestamp::fromMillis(kT0 + 5)));
    // Group messages lie below chatRooms, these below privateChats. The delivery therefore shows
    // that the parent path was chosen from the room's id. Its time, kT0 + 5, is past the watermark
    // that the host gives for this room as well.
    batch.set(db->doc(QStringLiteral("privateChats/%1/messages/dm1").arg(direct)), fields);
    await(batch.commit());
    watches.start(direct, myUid());
    ASSERT_TRUE(waitFor([&] { return host.delivered.size() == 3; }));
    EXPECT_EQ(host.delivered.last(), direct + QStringLiteral(" dm1"));

    // A stopped room has no watch; the next one is another.
    watches.stop(room);
    EXPECT_EQ(watches.watchOf(room), 0u);
    watches.start(room, myUid());
    EXPECT_NE(watches.watchOf(room), 0u);
    // A number is not used again after a stop, so a holder of the old one can tell that its watch
    // is gone.
    EXPECT_NE(watches.watchOf(room), first);
}

} // namespace quillmere::testing
