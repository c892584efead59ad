// History pages: the journal and the cloud index merged, checked against the room's stored messages.

#include "history_fixture.h"

namespace quillmere::testing {

namespace {

constexpr qint64 kT0 = 1700000000000;

QStringList idsOf(const QVariantList &page)
{
    QStringList out;
    for (const QVariant &m : page)
        out << m.toMap().value(QStringLiteral("id")).toString();
    return out;
}

QString idAt(int i)
{
    return QStringLiteral("m%1").arg(i, 4, 10, QLatin1Char('0'));
}

} // namespace

class PagesTest : public HistoryTest {
protected:
    void SetUp() override
    {
        HistoryTest::SetUp();
        pages = std::make_unique<GroupHistoryPages>(*history);
    }
    void TearDown() override
    {
        pages.reset();
        HistoryTest::TearDown();
    }

    // Journals messages i in [from, to) created at kT0 + i, as the hub would have delivered them.
    void journal(int from, int to, const QString &uid = {})
    {
        const QString user = uid.isEmpty() ? myUid() : uid;
        await(history->open(user, room));
        for (int i = from; i < to; ++i)
            history->record(user, room, message(idAt(i), kT0 + i, myUid()));
    }
    void store(int from, int to, const QSet<int> &skip = {})
    {
        QList<std::pair<QString, qint64>> messages;
        for (int i = from; i < to; ++i)
            if (!skip.contains(i))
                messages.append({ idAt(i), kT0 + i });
        storeMessages(messages);
    }
    void index(const QString &id, const QString &key)
    {
        server.put(indexPath(id),
                   { { QStringLiteral("messageId"), id }, { QStringLiteral("sortKey"), key } });
    }

    std::unique_ptr<GroupHistoryPages> pages;
};

TEST_F(PagesTest, AnEmptyJournalAndIndexGiveAnEmptyPage)
{
    EXPECT_TRUE(app::data::messageMaps(await(pages->page(myUid(), room, {}))).isEmpty());
}

TEST_F(PagesTest, JournalAndCloudIndexMergeAndTheCloudWins)
{
    journal(1, 4); // m0001..m0003
    store(1, 5);
    // The index moved m0002 after everything and knows m0004, which this journal never saw.
    index(idAt(2), sortKey(kT0 + 50, idAt(2)));
    index(idAt(4), sortKey(kT0 + 4, idAt(4)));
    const QVariantList page = app::data::messageMaps(await(pages->page(myUid(), room, {})));
    EXPECT_EQ(idsOf(page), (QStringList { idAt(1), idAt(3), idAt(4), idAt(2) }));
    const QVariantMap last = page.last().toMap();
    EXPECT_EQ(last.value(QStringLiteral("_historySortKey")).toString(), sortKey(kT0 + 50, idAt(2)));
    EXPECT_EQ(last.value(QStringLiteral("createdAt")).toLongLong(), kT0 + 2);
    EXPECT_EQ(last.value(QStringLiteral("text")).toString(), QStringLiteral("text ") + idAt(2));
    // Older than m0004: what sorts before its key, m0002 by the journal's own key.
    EXPECT_EQ(idsOf(app::data::messageMaps(await(pages->page(myUid(), room, sortKey(kT0 + 4, idAt(4)))))),
              (QStringList { idAt(1), idAt(2), idAt(3) }));
}

TEST_F(PagesTest, MissingMessagesDoNotShortenThePageAndLeaveTheIndex)
{
    // 311 references, the 10 newest messages gone from the room: 301 remain.
    journal(0, 311);
    QSet<int> gone;
    for (int i = 301; i < 311; ++i) {
        gone.insert(i);
        index(idAt(i), sortKey(kT0 + i, idAt(i)));
    }
    store(0, 311, gone);
    const QVariantList first = app::data::messageMaps(await(pages->page(myUid(), room, {}), 60000));
    ASSERT_EQ(first.size(), GroupHistoryPages::kPageSize);
    EXPECT_EQ(idsOf(first).first(), idAt(1));
    EXPECT_EQ(idsOf(first).last(), idAt(300));
    // The clean-up of the index runs on its own; once the client's writes are answered it is done.
    await(db->waitForPendingWrites());
    for (const int i : gone)
        EXPECT_FALSE(server.fields(indexPath(idAt(i)))) << i;
    // The older page holds the one message left: a full page means there may be more, a short one not.
    const QString oldestKey = first.first().toMap().value(QStringLiteral("_historySortKey")).toString();
    EXPECT_EQ(idsOf(app::data::messageMaps(await(pages->page(myUid(), room, oldestKey)))),
              (QStringList { idAt(0) }));
}

TEST_F(PagesTest, AnUnavailableIndexLeavesThePageToTheJournal)
{
    // Another user's index is refused to this account; the journal alone still makes the page, also
    // when the next round finds the journal used up and the index still refusing.
    const QString stranger = QStringLiteral("stranger");
    journal(1, 3, stranger);
    store(1, 3);
    EXPECT_EQ(idsOf(app::data::messageMaps(await(pages->page(stranger, room, {})))),
              (QStringList { idAt(1), idAt(2) }));
    // With nothing in the journal either, the page fails with the index's error.
    EXPECT_FALSE(failureOf(pages->page(QStringLiteral("stranger2"), room, {})).isEmpty());
}

TEST_F(PagesTest, ADeletedMessageIsATombstone)
{
    journal(1, 2);
    WriteBatch batch = db->batch();
    MapFieldValue fields;
    fields.insert(QStringLiteral("kind"), FieldValue(QStringLiteral("image")));
    fields.insert(QStringLiteral("text"), FieldValue(QStringLiteral("secret")));
    fields.insert(QStringLiteral("imageUrl"), FieldValue(QStringLiteral("http://x/y.png")));
    fields.insert(QStringLiteral("replyTo"), FieldValue(QStringLiteral("m0")));
    fields.insert(QStringLiteral("replyPreview"), FieldValue(QStringLiteral("earlier")));
    fields.insert(QStringLiteral("senderUid"), FieldValue(myUid()));
    fields.insert(QStringLiteral("isDeleted"), FieldValue(true));
    fields.insert(QStringLiteral("deletedAt"), FieldValue(Timestamp::fromMillis(kT0 + 99)));
    fields.insert(QStringLiteral("createdAt"), FieldValue(Timestamp::fromMillis(kT0 + 1)));
    batch.set(db->doc(QStringLiteral("chatRooms/%1/messages/%2").arg(room, idAt(1))), fields);
    await(batch.commit());
    const QVariantList page = app::data::messageMaps(await(pages->page(myUid(), room, {})));
    ASSERT_EQ(page.size(), 1);
    const QVariantMap m = page.first().toMap();
    EXPECT_EQ(m.value(QStringLiteral("text")).toString(), QString());
    EXPECT_TRUE(m.value(QStringLiteral("isDeleted")).toBool());
    EXPECT_EQ(m.value(QStringLiteral("deletedAt")).toLongLong(), kT0 + 99);
    for (const char *key : { "imageUrl", "replyTo", "replyPreview" })
        EXPECT_FALSE(m.contains(QLatin1String(key))) << key;
}

TEST_F(PagesTest, AnIndexEntryWithoutSortKeyCannotSendThePageBackToTheNewest)
{
    journal(1, 4);
    store(1, 4);
    index(idAt(9), QString()); // would sort last and restart the next round from the newest
    server.put(indexPath(QStringLiteral("odd")),
               { { QStringLiteral("messageId"), QStringLiteral("odd") }, { QStringLiteral("sortKey"), 42 } });
    const QVariantList page = app::data::messageMaps(await(pages->page(myUid(), room, {})));
    EXPECT_EQ(idsOf(page), (QStringList { idAt(1), idAt(2), idAt(3) }));
}

TEST_F(PagesTest, AStoppedServerFailsThePage)
{
    server.stop();
    EXPECT_FALSE(failureOf(pages->page(myUid(), room, {})).isEmpty());
}

} // namespace quillmere::testing
