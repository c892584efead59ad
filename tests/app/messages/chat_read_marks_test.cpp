// Read-mark passes as the message store writes them, against the real cloud server.
#include "chat_fixture.h"

#include "app/data/fields.h"

using namespace quillmere;
using namespace quillmere::app;
using namespace quillmere::app::testing;

namespace {

QVariantMap fields(const cloud::DocumentSnapshot &doc)
{
    return data::plainMap(doc.data());
}

QStringList readersOf(ChatCloud &cloud, const QString &path)
{
    QStringList out;
    for (const QVariant &uid : fields(cloud.document(path)).value(QStringLiteral("readBy")).toList())
        out << uid.toString();
    return out;
}

} // namespace

TEST(ReadMarkChunks, ThirtyIdsAtMostInOrder)
{
    QStringList ids;
    for (int i = 0; i < 65; ++i)
        ids << QStringLiteral("m%1").arg(i);
    const QList<QStringList> chunks = messages::ChatMessageStore::readMarkChunks(ids);
    ASSERT_EQ(chunks.size(), 3);
    EXPECT_EQ(chunks[0].size(), 30);
    EXPECT_EQ(chunks[1].size(), 30);
    EXPECT_EQ(chunks[2], (QStringList { "m60", "m61", "m62", "m63", "m64" }));
    EXPECT_EQ(chunks[1].first(), QStringLiteral("m30"));
    EXPECT_TRUE(messages::ChatMessageStore::readMarkChunks({}).isEmpty());
}

TEST_F(ChatStoreTest, SixtyFiveMessagesOfAnotherUserAreAllMarkedRead)
{
    QStringList ids;
    for (int i = 0; i < 65; ++i) {
        ids << QStringLiteral("m%1").arg(i, 2, 10, QLatin1Char('0'));
        cloud.seedMessage(QStringLiteral("chatRooms/g1/messages/") + ids.last(), QStringLiteral("bob"));
    }
    ids << QStringLiteral("missing");
    await(store->markRead(QStringLiteral("g1"), QStringLiteral("alice"), ids, {}));
    for (const cloud::DocumentSnapshot &doc : cloud.messagesOf(QStringLiteral("chatRooms/g1"))) {
        EXPECT_EQ(fields(doc).value(QStringLiteral("readBy")),
                  QVariant(QVariantList { QStringLiteral("bob"), QStringLiteral("alice") }))
            << doc.id().toStdString();
    }
    EXPECT_FALSE(cloud.document(QStringLiteral("chatRooms/g1/messages/missing")).exists());
}

TEST_F(ChatStoreTest, OwnAndAlreadyReadMessagesCostNoWrite)
{
    cloud.seedMessage(QStringLiteral("chatRooms/g1/messages/mine"), QStringLiteral("alice"));
    cloud.seedMessage(QStringLiteral("chatRooms/g1/messages/seen"), QStringLiteral("bob"),
                      { QStringLiteral("bob"), QStringLiteral("alice") });
    cloud.seedMessage(QStringLiteral("chatRooms/g1/messages/new"), QStringLiteral("bob"));
    const cloud::Timestamp mine = cloud.document(QStringLiteral("chatRooms/g1/messages/mine")).updateTime();
    const cloud::Timestamp seen = cloud.document(QStringLiteral("chatRooms/g1/messages/seen")).updateTime();

    await(store->markRead(QStringLiteral("g1"), QStringLiteral("alice"),
                          { QStringLiteral("mine"), QStringLiteral("seen"), QStringLiteral("new") }, {}));
    EXPECT_EQ(cloud.document(QStringLiteral("chatRooms/g1/messages/mine")).updateTime(), mine);
    EXPECT_EQ(cloud.document(QStringLiteral("chatRooms/g1/messages/seen")).updateTime(), seen);
    EXPECT_EQ(readersOf(cloud, QStringLiteral("chatRooms/g1/messages/new")),
              (QStringList { QStringLiteral("bob"), QStringLiteral("alice") }));

    // A pass in which every message is filtered commits nothing.
    const cloud::Timestamp fresh = cloud.document(QStringLiteral("chatRooms/g1/messages/new")).updateTime();
    await(store->markRead(QStringLiteral("g1"), QStringLiteral("alice"),
                          { QStringLiteral("new"), QStringLiteral("mine") }, {}));
    EXPECT_EQ(cloud.document(QStringLiteral("chatRooms/g1/messages/new")).updateTime(), fresh);
}

TEST_F(ChatStoreTest, MessagesTheHubKnowsAreNotReadAgain)
{
    for (const char *id : { "stale", "known", "asked" })
        cloud.seedMessage(QStringLiteral("chatRooms/g1/messages/") + QLatin1String(id),
                          QStringLiteral("bob"));
    const auto path = [](const char *id) -> QString {
        return QStringLiteral("chatRooms/g1/messages/") + QLatin1String(id);
    };
    const cloud::Timestamp stale = cloud.document(path("stale")).updateTime();
    const QStringList bob { QStringLiteral("bob") };
    // "stale" is read by alice as far as the hub knows, so the cloud (which says otherwise) is not asked;
    // "known" is unread and written at once; "asked" is not known and is read first.
    hub::KnownMessages known { { QStringLiteral("stale"),
                                 { QStringLiteral("bob"),
                                   { QStringLiteral("bob"), QStringLiteral("alice") } } },
                               { QStringLiteral("known"), { QStringLiteral("bob"), bob } } };
    await(store->markRead(QStringLiteral("g1"), QStringLiteral("alice"),
                          { QStringLiteral("stale"), QStringLiteral("known"), QStringLiteral("asked") },
                          known));
    EXPECT_EQ(cloud.document(path("stale")).updateTime(), stale);
    EXPECT_EQ(readersOf(cloud, path("known")),
              (QStringList { QStringLiteral("bob"), QStringLiteral("alice") }));
    EXPECT_EQ(readersOf(cloud, path("asked")),
              (QStringList { QStringLiteral("bob"), QStringLiteral("alice") }));

    // A known message that is gone from the cloud (the room was cleared) does not fail the pass: the chunk
    // is asked for again, and what is still there is written.
    cloud.seedMessage(path("later"), QStringLiteral("bob"));
    known = { { QStringLiteral("gone"), { QStringLiteral("bob"), bob } },
              { QStringLiteral("later"), { QStringLiteral("bob"), bob } } };
    EXPECT_EQ(outcome(store->markRead(QStringLiteral("g1"), QStringLiteral("alice"),
                                      { QStringLiteral("gone"), QStringLiteral("later") }, known))
                  .first,
              QString());
    EXPECT_EQ(readersOf(cloud, path("later")),
              (QStringList { QStringLiteral("bob"), QStringLiteral("alice") }));
    EXPECT_FALSE(cloud.document(path("gone")).exists());
}

TEST_F(ChatStoreTest, AOneToOneRoomResetsItsCounterEvenWithoutIds)
{
    await(cloud.seed->doc(QStringLiteral("privateChats/dm_alice_bob"))
              .update({ { QStringLiteral("unreadCountMap.alice"), qint64(3) },
                        { QStringLiteral("unreadCountMap.bob"), qint64(1) } }));
    cloud.seedMessage(QStringLiteral("privateChats/dm_alice_bob/messages/b1"), QStringLiteral("bob"));

    await(store->markRead(QStringLiteral("dm_alice_bob"), QStringLiteral("alice"), {}, {}));
    const QVariantMap room = fields(cloud.document(QStringLiteral("privateChats/dm_alice_bob")));
    EXPECT_EQ(data::mapField(room, QStringLiteral("unreadCountMap")),
              (QVariantMap { { QStringLiteral("alice"), qint64(0) }, { QStringLiteral("bob"), qint64(1) } }));
    EXPECT_TRUE(data::timeField(data::mapField(room, QStringLiteral("lastReadMap")), QStringLiteral("alice"))
                    .has_value());
    EXPECT_EQ(readersOf(cloud, QStringLiteral("privateChats/dm_alice_bob/messages/b1")),
              QStringList { QStringLiteral("bob") });

    await(store->markRead(QStringLiteral("dm_alice_bob"), QStringLiteral("alice"), { QStringLiteral("b1") },
                          {}));
    EXPECT_EQ(readersOf(cloud, QStringLiteral("privateChats/dm_alice_bob/messages/b1")),
              (QStringList { QStringLiteral("bob"), QStringLiteral("alice") }));

    // A one-to-one room that does not exist fails the pass.
    EXPECT_FALSE(outcome(store->markRead(QStringLiteral("dm_alice_carol"), QStringLiteral("alice"), {}, {}))
                     .first.isEmpty());
}

TEST_F(ChatStoreTest, AReadStateWriteThatHangsFor12sFailsAndRecovers)
{
    await(cloud.db->disableNetwork());
    bool finished = false;
    std::pair<QString, QString> result;
    auto marking = [](messages::ChatMessageStore *s, bool *done,
                      std::pair<QString, QString> *out) -> QCoro::Task<void> {
        try {
            co_await s->markRead(QStringLiteral("dm_alice_bob"), QStringLiteral("alice"), {}, {});
        } catch (const hub::HubError &error) {
            *out = { error.kind(), QString::fromStdString(error.what()) };
        }
        *done = true;
        quillmere::testing::changed();
    }(store.get(), &finished, &result);
    clock.advance(11'999);
    EXPECT_FALSE(finished);
    clock.advance(1);
    ASSERT_TRUE(quillmere::testing::waitFor([&] { return finished; }));
    EXPECT_EQ(result,
              (std::pair { QStringLiteral("TimeoutException"),
                           QStringLiteral("Read state write did not complete") }));
    EXPECT_EQ(recoveries, QStringList { QStringLiteral("read_state_write_timeout") });
    await(cloud.db->enableNetwork());
    await(cloud.db->waitForPendingWrites());
}
