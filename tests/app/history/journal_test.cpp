// The group history journal: its file, its read rules, what a record writes, the upload of its cloud
// index, and the journal's size over time.

#include "history_fixture.h"

namespace quillmere::testing {

namespace {

constexpr qint64 kT0 = 1700000000000;

QStringList idsOf(const QList<HistoryReference> &references)
{
    QStringList out;
    for (const HistoryReference &r : references)
        out << r.id;
    return out;
}

} // namespace

TEST_F(HistoryTest, FileNamesRoundTripAndStayInsideTheFolder)
{
    const QStringList texts { QStringLiteral("u1"),     QStringLiteral("../../etc"), QStringLiteral("a/b\\c"),
                              QStringLiteral("방 #1?"), QStringLiteral("x"),         QString() };
    for (const QString &text : texts) {
        const QString name = GroupChatHistory::fileName(text);
        EXPECT_FALSE(name.contains(u'/')) << text.toStdString();
        EXPECT_FALSE(name.contains(u'=')) << text.toStdString();
        EXPECT_FALSE(name.contains(u'.')) << text.toStdString();
        EXPECT_EQ(GroupChatHistory::textOfFileName(name), text);
    }
    const QString path = history->journalPath(QStringLiteral("../u"), QStringLiteral("../r"));
    EXPECT_TRUE(QFileInfo(path).absoluteFilePath().startsWith(folder.path()
                                                              + QStringLiteral("/group_chat_history/")));
    EXPECT_TRUE(path.endsWith(QStringLiteral(".jsonl")));
}

TEST_F(HistoryTest, ReadRulesSkipBadLinesAndTakeTheLastLineOfAnId)
{
    const QString path = history->journalPath(myUid(), room);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(
        "\n{\"id\":\"a\",\"text\":\"first\",\"_historySortKey\":\"0000000000000001_a\",\"_synced\":true}\n"
        "   \n"
        "{not json\n"
        "{\"text\":\"no id\",\"_historySortKey\":\"0000000000000009_x\"}\n"
        "{\"id\":\"\",\"_historySortKey\":\"0000000000000008_y\"}\n"
        "[1,2]\n"
        "{\"id\":\"b\",\"createdAt\":2,\"_synced\":false}\n"
        "{\"id\":\"a\",\"text\":\"second\",\"_historySortKey\":\"0000000000000003_a\",\"_synced\":true}\n"
        "{\"id\":\"c\",\"_historySortKey\":\"0000000000000004_c\",\"_removed\":true,\"_synced\":true}\n");
    file.close();
    await(history->open(myUid(), room));
    EXPECT_EQ(history->entry(myUid(), room, QStringLiteral("a")).value(QLatin1String("text")).toString(),
              QStringLiteral("second"));
    EXPECT_EQ(history->pendingCount(myUid(), room), 1); // b
    // b's key comes from its createdAt; c is removed; the id-less lines are gone.
    EXPECT_EQ(idsOf(history->localReferences(myUid(), room, {}, 10)), (QStringList { "a", "b" }));
    EXPECT_EQ(idsOf(history->localReferences(myUid(), room, QStringLiteral("0000000000000003_a"), 10)),
              (QStringList { "b" }));
    EXPECT_EQ(idsOf(history->localReferences(myUid(), room, {}, 1)), (QStringList { "a" }));
}

TEST_F(HistoryTest, RecordWritesOnceAndKeepsWhatTheUploadSet)
{
    await(history->open(myUid(), room));
    const QVariantMap m = message(QStringLiteral("m1"), kT0, myUid());
    history->record(myUid(), room, m);
    history->record(myUid(), room, m);
    history->record(QStringLiteral("nobody"), room, m); // not open: nothing
    history->record(myUid(), room, message(QString(), kT0, myUid())); // no id: nothing
    QList<QJsonObject> lines = fileRecords(myUid(), room);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_FALSE(lines[0].contains(QLatin1String("type")));
    EXPECT_EQ(lines[0].value(QLatin1String("_synced")), QJsonValue(false));

    storeMessages({ { QStringLiteral("m1"), kT0 } });
    await(history->flush(myUid(), room));
    EXPECT_EQ(history->pendingCount(myUid(), room), 0);
    ASSERT_TRUE(server.fields(indexPath(QStringLiteral("m1"))));
    EXPECT_EQ(*server.fields(indexPath(QStringLiteral("m1"))),
              (QVariantMap { { QStringLiteral("messageId"), QStringLiteral("m1") },
                             { QStringLiteral("sortKey"), sortKey(kT0, QStringLiteral("m1")) } }));

    // The same message again after its upload: nothing new; a changed one keeps synced and its key.
    history->record(myUid(), room, m);
    EXPECT_EQ(fileRecords(myUid(), room).size(), 2);
    QVariantMap read = m;
    read.insert(QStringLiteral("readBy"), QStringList { myUid(), QStringLiteral("other") });
    read.remove(QStringLiteral("_historySortKey"));
    history->record(myUid(), room, read);
    lines = fileRecords(myUid(), room);
    ASSERT_EQ(lines.size(), 1); // three records of one entry: the file was compacted
    EXPECT_EQ(lines.last().value(QLatin1String("readBy")).toArray().size(), 2);
    EXPECT_EQ(lines.last().value(QLatin1String("_synced")), QJsonValue(true));
    EXPECT_EQ(lines.last().value(QLatin1String("_historySortKey")).toString(),
              sortKey(kT0, QStringLiteral("m1")));
    EXPECT_EQ(history->pendingCount(myUid(), room), 0);
}

TEST_F(HistoryTest, UploadGoesInBatchesOfAHundredEachCommittedBeforeTheNext)
{
    await(history->open(myUid(), room));
    for (int i = 0; i < 250; ++i)
        history->record(myUid(), room,
                        message(QStringLiteral("m%1").arg(i, 3, 10, QLatin1Char('0')), kT0 + i, myUid()));
    await(history->flush(myUid(), room), 60000);
    EXPECT_EQ(history->pendingCount(myUid(), room), 0);
    // One commit time per batch, in entry order.
    QList<std::pair<QString, int>> batches; // update time → documents
    for (int i = 0; i < 250; ++i) {
        const QString time
            = server.updateTime(indexPath(QStringLiteral("m%1").arg(i, 3, 10, QLatin1Char('0'))));
        ASSERT_FALSE(time.isEmpty()) << i;
        if (batches.isEmpty() || batches.last().first != time)
            batches.append({ time, 0 });
        ++batches.last().second;
    }
    ASSERT_EQ(batches.size(), 3);
    EXPECT_EQ(batches[0].second, 100);
    EXPECT_EQ(batches[1].second, 100);
    EXPECT_EQ(batches[2].second, 50);
    EXPECT_LT(batches[0].first, batches[1].first);
    EXPECT_LT(batches[1].first, batches[2].first);
}

TEST_F(HistoryTest, OnlyTheSignedInUsersJournalsAreUploaded)
{
    const QString other = QStringLiteral("someoneElse");
    await(history->open(myUid(), room));
    await(history->open(other, room));
    history->record(other, room, message(QStringLiteral("o1"), kT0, other));
    history->record(myUid(), room, message(QStringLiteral("m1"), kT0, myUid()));
    await(history->flush(other, room));
    EXPECT_EQ(history->pendingCount(other, room), 1);

    // The timer flushes the signed-in user's journal and leaves the other one alone.
    QSignalSpy flushed(history.get(), &GroupChatHistory::flushed);
    history->setUploadIntervalMs(20);
    ASSERT_TRUE(flushed.wait(10000));
    EXPECT_EQ(flushed.first().at(0).toString(), myUid());
    EXPECT_TRUE(flushed.first().at(2).toBool());
    EXPECT_EQ(history->pendingCount(myUid(), room), 0);
    EXPECT_EQ(history->pendingCount(other, room), 1);
    EXPECT_FALSE(server.fields(QStringLiteral("users/%1/groupChatHistory/%2/messages/o1").arg(other, room)));
    for (const auto &args : flushed)
        EXPECT_EQ(args.at(0).toString(), myUid());

    // Signed out: nothing goes up, the entry waits.
    me->auth->signOut();
    history->record(myUid(), room, message(QStringLiteral("m2"), kT0 + 1, myUid()));
    await(history->flush(myUid(), room));
    EXPECT_EQ(history->pendingCount(myUid(), room), 1);
}

// An own message is journaled while its write is still on its way: the server does not have it yet. It
// must stay pending, not be taken for deleted, and be indexed once the listener brings its time.
TEST_F(HistoryTest, AnOwnMessageStillBeingWrittenIsNotLostFromTheIndex)
{
    await(history->open(myUid(), room));
    history->record(myUid(), room, message(QStringLiteral("mine"), std::nullopt, myUid()));
    history->record(myUid(), room, message(QStringLiteral("gone"), std::nullopt, QStringLiteral("other")));
    await(history->flush(myUid(), room));
    // Another sender's message the server does not have is gone: synced without a key.
    const QJsonObject gone = history->entry(myUid(), room, QStringLiteral("gone"));
    EXPECT_EQ(gone.value(QLatin1String("_synced")), QJsonValue(true));
    EXPECT_FALSE(gone.contains(QLatin1String("_historySortKey")));
    // The own one waits.
    const QJsonObject waiting = history->entry(myUid(), room, QStringLiteral("mine"));
    EXPECT_EQ(waiting.value(QLatin1String("_synced")), QJsonValue(false));
    EXPECT_EQ(history->pendingCount(myUid(), room), 1);
    EXPECT_FALSE(server.fields(indexPath(QStringLiteral("mine"))));

    // The write lands, the listener's confirmation brings the time and the hub journals the copy again.
    storeMessages({ { QStringLiteral("mine"), kT0 + 5 } });
    history->record(myUid(), room, message(QStringLiteral("mine"), kT0 + 5, myUid()));
    await(history->flush(myUid(), room));
    EXPECT_EQ(history->pendingCount(myUid(), room), 0);
    const auto indexed = server.fields(indexPath(QStringLiteral("mine")));
    ASSERT_TRUE(indexed);
    EXPECT_EQ(indexed->value(QStringLiteral("sortKey")).toString(), sortKey(kT0 + 5, QStringLiteral("mine")));

    // Past its grace an own message the server never got counts as gone, so the journal can be released.
    history->record(myUid(), room, message(QStringLiteral("failed"), std::nullopt, myUid()));
    history->setOwnPendingGraceMs(0);
    await(history->flush(myUid(), room));
    EXPECT_EQ(history->pendingCount(myUid(), room), 0);
}

TEST_F(HistoryTest, AMessageWithoutTimeIsReadFromTheServer)
{
    storeMessages({ { QStringLiteral("s1"), kT0 + 7 } });
    await(history->open(myUid(), room));
    QVariantMap m = message(QStringLiteral("s1"), std::nullopt, QStringLiteral("other"));
    history->record(myUid(), room, m);
    await(history->flush(myUid(), room));
    EXPECT_EQ(history->entry(myUid(), room, QStringLiteral("s1"))
                  .value(QLatin1String("_historySortKey"))
                  .toString(),
              sortKey(kT0 + 7, QStringLiteral("s1")));
    // Stored with a creation time that is not a time yet: the upload fails and everything stays pending.
    server.put(QStringLiteral("chatRooms/%1/messages/s2").arg(room),
               { { "senderUid", "other" }, { "createdAt", QVariant::fromValue(nullptr) } });
    history->record(myUid(), room, message(QStringLiteral("s2"), std::nullopt, QStringLiteral("other")));
    history->record(myUid(), room, message(QStringLiteral("s3"), kT0 + 9, myUid()));
    EXPECT_EQ(failureOf(history->flush(myUid(), room)), QStringLiteral("Message timestamp not ready: s2"));
    EXPECT_EQ(history->pendingCount(myUid(), room), 2);
    EXPECT_FALSE(server.fields(indexPath(QStringLiteral("s3"))));
}

TEST_F(HistoryTest, CompactionKeepsEveryLiveEntry)
{
    await(history->open(myUid(), room));
    QList<QVariantMap> latest;
    for (int i = 0; i < 20; ++i)
        latest.append(message(QStringLiteral("m%1").arg(i), kT0 + i, myUid()));
    for (int round = 0; round < 6; ++round) {
        for (QVariantMap &m : latest) {
            m.insert(QStringLiteral("text"), QStringLiteral("round %1").arg(round));
            history->record(myUid(), room, m);
        }
        // Never more than twice the entries (plus the line that set it off).
        EXPECT_LE(fileRecords(myUid(), room).size(), 2 * 20 + 1) << round;
    }
    // A new process reads every entry as last written.
    auto reopened = makeHistory();
    await(reopened->open(myUid(), room));
    for (const QVariantMap &m : latest)
        EXPECT_EQ(
            reopened->entry(myUid(), room, m.value("id").toString()).value(QLatin1String("text")).toString(),
            QStringLiteral("round 5"));
    EXPECT_EQ(reopened->localReferences(myUid(), room, {}, 100).size(), 20);
    reopened.reset();

    // Release compacts to one line an entry, once nothing is pending.
    QList<std::pair<QString, qint64>> stored;
    for (int i = 0; i < 20; ++i)
        stored.append({ QStringLiteral("m%1").arg(i), kT0 + i });
    storeMessages(stored);
    history->releaseRoom(room);
    EXPECT_TRUE(history->isOpen(myUid(), room)); // entries still pending
    await(history->open(myUid(), room)); // a re-open cancels the release
    await(history->flush(myUid(), room));
    EXPECT_TRUE(history->isOpen(myUid(), room));
    history->releaseRoom(room);
    EXPECT_FALSE(history->isOpen(myUid(), room));
    EXPECT_EQ(fileRecords(myUid(), room).size(), 20);
}

TEST_F(HistoryTest, AReleasedJournalWithPendingEntriesGoesAfterTheFlushThatEmptiesIt)
{
    storeMessages({ { QStringLiteral("m1"), kT0 } });
    await(history->open(myUid(), room));
    history->record(myUid(), room, message(QStringLiteral("m1"), kT0, myUid()));
    history->releaseRoom(room);
    EXPECT_TRUE(history->isOpen(myUid(), room));
    await(history->flush(myUid(), room));
    EXPECT_FALSE(history->isOpen(myUid(), room));
    // The file stays for the next open.
    await(history->open(myUid(), room));
    EXPECT_EQ(idsOf(history->localReferences(myUid(), room, {}, 10)), (QStringList { "m1" }));
}

} // namespace quillmere::testing
