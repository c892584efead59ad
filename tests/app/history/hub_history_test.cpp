// Group history through the hub as the program wires it: the first page a joining window gets, older pages,
// the error frame of a first page that cannot load, and an own message's entry completed by the listener's
// confirmation.

#include "app/services/history/group_chat_history.h"
#include "app/services/history/receive_watches.h"

#include "tests/app/hub_main/hub_cloud_fixture.h"

#include <QStandardPaths>

namespace quillmere::testing {

namespace {

QStringList idsOf(const QVariantList &messages)
{
    QStringList out;
    for (const QVariant &m : messages)
        out << m.toMap().value(QStringLiteral("id")).toString();
    return out;
}

QString idAt(int i)
{
    return QStringLiteral("m%1").arg(i, 4, 10, QLatin1Char('0'));
}

} // namespace

class HubHistoryTest : public HubCloudTest {
protected:
    void SetUp() override
    {
        realHistory = true;
        HubCloudTest::SetUp();
        makeGroupRoom(room);
    }

    // Messages i in [from, to) of the room created at 1000 + i, each in the user's cloud index, as another
    // machine of the user would have left them.
    void storeIndexed(int from, int to)
    {
        cloud::Firestore &db = cloud->firestore();
        for (int start = from; start < to; start += 200) {
            cloud::WriteBatch batch = db.batch();
            for (int i = start; i < std::min(start + 200, to); ++i) {
                cloud::MapFieldValue fields;
                fields.insert(QStringLiteral("text"), cloud::FieldValue(QStringLiteral("text ") + idAt(i)));
                fields.insert(QStringLiteral("senderUid"), cloud::FieldValue(me));
                fields.insert(QStringLiteral("createdAt"),
                              cloud::FieldValue(cloud::Timestamp::fromMillis(1000 + i)));
                batch.set(db.doc(QStringLiteral("chatRooms/%1/messages/%2").arg(room, idAt(i))), fields);
                cloud::MapFieldValue entry;
                entry.insert(QStringLiteral("messageId"), cloud::FieldValue(idAt(i)));
                entry.insert(QStringLiteral("sortKey"),
                             cloud::FieldValue(app::hub::historySortKey(1000 + i, idAt(i))));
                batch.set(
                    db.doc(QStringLiteral("users/%1/groupChatHistory/%2/messages/%3").arg(me, room, idAt(i))),
                    entry);
            }
            await(batch.commit());
        }
    }
    QVariantMap older(Window &w, const QString &beforeKey)
    {
        const qsizetype from = w.frames.size();
        w.send({ { QStringLiteral("type"), QStringLiteral("load_older_messages") },
                 { QStringLiteral("roomId"), room },
                 { QStringLiteral("beforeHistoryKey"), beforeKey } });
        return w.waitFor(QStringLiteral("older_messages"), from);
    }
    static QString oldestKey(const QVariantMap &frame)
    {
        return frame.value(QStringLiteral("messages"))
            .toList()
            .value(0)
            .toMap()
            .value(QStringLiteral("_historySortKey"))
            .toString();
    }

    const QString room = QStringLiteral("g1");
};

TEST_F(HubHistoryTest, AJoiningWindowPagesThroughTheIndexAndAFullPageHasMore)
{
    storeIndexed(0, 601);
    Window &w = joined(room);
    const QVariantMap first = w.waitFor(QStringLiteral("history"));
    ASSERT_FALSE(first.isEmpty());
    EXPECT_EQ(first.value(QStringLiteral("roomId")).toString(), room);
    const QStringList newest = idsOf(first.value(QStringLiteral("messages")).toList());
    ASSERT_EQ(newest.size(), 300);
    EXPECT_EQ(newest.first(), idAt(301));
    EXPECT_EQ(newest.last(), idAt(600));

    const QVariantMap full = older(w, oldestKey(first));
    EXPECT_EQ(idsOf(full.value(QStringLiteral("messages")).toList()).size(), 300);
    EXPECT_TRUE(full.value(QStringLiteral("hasMore")).toBool());
    const QVariantMap last = older(w, oldestKey(full));
    EXPECT_EQ(idsOf(last.value(QStringLiteral("messages")).toList()), QStringList { idAt(0) });
    EXPECT_FALSE(last.value(QStringLiteral("hasMore")).toBool());
}

TEST_F(HubHistoryTest, AFirstPageThatCannotLoadEndsInTheErrorFrame)
{
    // The user's journal folder cannot be made: a file stands where it belongs.
    const QString journals = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
        + QStringLiteral("/group_chat_history");
    ASSERT_TRUE(QDir().mkpath(journals));
    QFile blocker(journals + u'/' + app::history::GroupChatHistory::fileName(me));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    Window &w = joined(room); // the join goes on without its journal
    const QVariantMap error = w.waitFor(QStringLiteral("group_history_error"));
    ASSERT_FALSE(error.isEmpty());
    EXPECT_EQ(error.value(QStringLiteral("roomId")).toString(), room);
    EXPECT_TRUE(error.value(QStringLiteral("initial")).toBool());
    EXPECT_EQ(w.indexOf(QStringLiteral("history")), -1);

    // Once the journal can be opened, a retry asked for by the window brings the page.
    ASSERT_TRUE(QFile::remove(blocker.fileName()));
    const qsizetype from = w.frames.size();
    w.send({ { QStringLiteral("type"), QStringLiteral("retry_group_history") },
             { QStringLiteral("roomId"), room } });
    EXPECT_FALSE(w.waitFor(QStringLiteral("history"), from).isEmpty());
}

// The hub journals an own message the moment the listener reports the local write, before the server has
// timed it; the server's confirmation brings the time, and the entry must reach the index with it.
TEST_F(HubHistoryTest, TheListenersConfirmationCompletesAnOwnMessagesEntry)
{
    Window &w = joined(room);
    ASSERT_FALSE(w.waitFor(QStringLiteral("history")).isEmpty());
    QVariantMap pending { { QStringLiteral("id"), QStringLiteral("own1") },
                          { QStringLiteral("kind"), QStringLiteral("text") },
                          { QStringLiteral("senderUid"), me },
                          { QStringLiteral("text"), QStringLiteral("hello") },
                          { QStringLiteral("createdAt"), QVariant::fromValue(nullptr) } };
    hub->broadcastMessage(room, quillmere::app::data::ChatMessage::fromMap(pending));
    hub->broadcastReadUpdate(room, QStringLiteral("own1"), { me }, 7000);

    // Leaving flushes the journal.
    const qsizetype from = w.frames.size();
    w.send({ { QStringLiteral("type"), QStringLiteral("leave_room") }, { QStringLiteral("roomId"), room } });
    ASSERT_FALSE(w.waitFor(QStringLiteral("leave_ack"), from).isEmpty());
    const auto entry
        = server.fields(QStringLiteral("users/%1/groupChatHistory/%2/messages/own1").arg(me, room));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->value(QStringLiteral("sortKey")).toString(),
              app::hub::historySortKey(7000, QStringLiteral("own1")));
}

} // namespace quillmere::testing

namespace quillmere::testing {

class HubWatchTest : public HubCloudTest {
protected:
    void SetUp() override
    {
        realListeners = true;
        HubCloudTest::SetUp();
    }
};

// The program's watch of a joined group room starts from its listener's watermark, reads through the
// documents REST interface as the signed-in user, and hands what it reads to the listener, whose seen set
// keeps the windows from getting a message twice.
TEST_F(HubWatchTest, AJoinedGroupRoomIsWatchedAndNothingIsDeliveredTwice)
{
    makeGroupRoom(QStringLiteral("g1"));
    putMessage(QStringLiteral("chatRooms/g1"), QStringLiteral("old"), 1000, me, QStringLiteral("before"));
    Window &w = joined(QStringLiteral("g1"));
    app::history::RoomReceiveWatches &watches = wiring->receiveWatches();
    ASSERT_NE(watches.watchOf(QStringLiteral("g1")), 0u);
    EXPECT_TRUE(watches.isActive(QStringLiteral("g1")));
    // The first poll takes the watermark's message (inclusive) and moves on past it.
    ASSERT_TRUE(pollFor([&] {
        const app::history::WindowsChatWatch *watch = watches.watch(QStringLiteral("g1"));
        return watch
            && watch->cursor()
                   .at(1)
                   .toObject()
                   .value(QLatin1String("referenceValue"))
                   .toString()
                   .endsWith(QStringLiteral("/old"));
    }));
    // Live messages come once, from the listener; the next poll finds them seen.
    putMessage(QStringLiteral("chatRooms/g1"), QStringLiteral("new"), 2000, me, QStringLiteral("after"));
    ASSERT_FALSE(w.waitFor(QStringLiteral("message")).isEmpty());
    await(watches.watch(QStringLiteral("g1"))->poll());
    int copies = 0;
    for (const QVariantMap &frame : w.frames)
        if (frame.value(QStringLiteral("type")) == QLatin1String("message"))
            ++copies;
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(w.waitFor(QStringLiteral("message")).value(QStringLiteral("id")).toString(),
              QStringLiteral("new"));

    // The room's last window leaves: its watch ends with the room.
    w.socket.close();
    ASSERT_TRUE(pollFor([&] { return watches.watchOf(QStringLiteral("g1")) == 0; }));
}

} // namespace quillmere::testing
