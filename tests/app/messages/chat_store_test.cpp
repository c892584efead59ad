// Sends as the message store commits them, against the real cloud server and its storage.
#include "chat_fixture.h"

#include "app/data/fields.h"

#include <QUrl>

using namespace quillmere;
using namespace quillmere::app;
using namespace quillmere::app::testing;

namespace {

const QString kG1 = QStringLiteral("chatRooms/g1");

QVariantMap fields(const cloud::DocumentSnapshot &doc)
{
    return data::plainMap(doc.data());
}

QVariantMap fromAlice(QVariantMap message)
{
    message.insert(QStringLiteral("senderUid"), QStringLiteral("alice"));
    message.insert(QStringLiteral("senderNickname"), QStringLiteral("앨리스"));
    message.insert(QStringLiteral("senderAvatarUrl"), QStringLiteral("http://p/alice.png"));
    message.insert(QStringLiteral("createdAt"), qint64(123));
    return message;
}

// The object path a download URL points at.
QString objectOf(const QString &url)
{
    const QString path = QUrl(url).path(QUrl::FullyDecoded);
    return path.mid(path.indexOf(QStringLiteral("/o/")) + 3);
}

struct KindCase {
    const char *name;
    QVariantMap message; // from alice to g1; "$picture" in imagePath stands for a real local picture
    QString failure; // the error kind; empty: one message stored
    QVariantMap stored; // fields the stored message has
    QStringList absent; // fields it does not have
};

const QVariantMap kReply { { QStringLiteral("id"), QStringLiteral("m0") },
                           { QStringLiteral("text"), QStringLiteral("원문") } };

const KindCase kKinds[] = {
    { .name = "Text",
      .message
      = { { "kind", "text" }, { "text", "안녕" }, { "replyTo", kReply }, { "replyPreview", "원문" } },
      .stored = { { "kind", "text" },
                  { "text", "안녕" },
                  { "replyTo", kReply },
                  { "replyPreview", "원문" },
                  { "senderUid", "alice" },
                  { "senderNickname", "앨리스" },
                  { "senderAvatarUrl", "http://p/alice.png" },
                  { "readBy", QVariantList { "alice" } } },
      .absent = { "type", "replySenderNickname", "imageUrl", "fileUrl" } },
    { .name = "TextWithoutKindFromAForward",
      .message = { { "text", "전달" }, { "forwarded", true }, { "fromRoomId", "g0" }, { "forwardedAt", 5 } },
      .stored = { { "kind", "text" }, { "text", "전달" } },
      .absent = { "forwarded", "fromRoomId", "forwardedAt", "isForwarded", "type" } },
    { .name = "EmptyText", .message = { { "kind", "text" }, { "text", "" } }, .failure = "EmptyText" },
    { .name = "PictureFromAPresentFile",
      .message = { { "kind", "image_path" }, { "imagePath", "$picture" }, { "replyPreview", "원문" } },
      .stored = { { "kind", "image" }, { "replyPreview", "원문" } },
      .absent = { "type", "text" } },
    { .name = "PictureFromAMissingFile",
      .message = { { "kind", "image_path" }, { "imagePath", "/nonexistent/a.jpg" } },
      .failure = "FileMissing" },
    { .name = "PictureWithoutAnyPath", .message = { { "kind", "image_path" } }, .failure = "FileMissing" },
    { .name = "FileWithUrl",
      .message = { { "kind", "file" },
                   { "fileUrl", "http://f/x.pdf" },
                   { "fileName", "x.pdf" },
                   { "replyTo", kReply } },
      .stored
      = { { "kind", "file" }, { "type", "file" }, { "fileUrl", "http://f/x.pdf" }, { "fileName", "x.pdf" } },
      .absent = { "replyTo", "text", "tempId" } },
    { .name = "FileWithoutUrl",
      .message = { { "kind", "file" }, { "fileName", "x.pdf" } },
      .failure = "MissingUrl" },
    { .name = "PictureWithUrl",
      .message = { { "kind", "image" }, { "imageUrl", "http://i/y.png" } },
      .stored = { { "kind", "image" }, { "imageUrl", "http://i/y.png" } },
      .absent = { "type" } },
    { .name = "PictureWithoutUrl", .message = { { "kind", "image" } }, .failure = "MissingUrl" },
    { .name = "UnknownKind",
      .message = { { "kind", "sticker" }, { "text", "x" } },
      .failure = "UnknownKind" },
};

class KindDispatch : public ChatStoreTest, public ::testing::WithParamInterface<KindCase> { };

} // namespace

TEST_P(KindDispatch, StoresOneMessageOrNothing)
{
    const KindCase &c = GetParam();
    QVariantMap message = fromAlice(c.message);
    if (message.value(QStringLiteral("imagePath")) == QLatin1String("$picture"))
        message.insert(QStringLiteral("imagePath"),
                       localFile(QStringLiteral("photo.jpg"), QByteArray("\xFF\xD8\xFF jpeg")));
    const qint64 before = fields(cloud.document(kG1)).value(QStringLiteral("updatedAt")).toLongLong();

    const auto [kind, text] = outcome(store->onSendMessage(QStringLiteral("g1"), message));
    EXPECT_EQ(kind, c.failure) << text.toStdString();
    const QList<cloud::DocumentSnapshot> stored = cloud.messagesOf(kG1);
    if (!c.failure.isEmpty()) {
        EXPECT_TRUE(stored.isEmpty());
        EXPECT_FALSE(recordNames().contains(QStringLiteral("message_save_started")));
        return;
    }
    ASSERT_EQ(stored.size(), 1);
    const QVariantMap got = fields(stored[0]);
    for (auto it = c.stored.begin(); it != c.stored.end(); ++it)
        EXPECT_EQ(got.value(it.key()), it.value()) << it.key().toStdString();
    for (const QString &key : c.absent)
        EXPECT_FALSE(got.contains(key)) << key.toStdString();
    EXPECT_TRUE(got.value(QStringLiteral("createdAt")).toLongLong() > 1'600'000'000'000)
        << "the server's time";
    // The room's update time moves in the same write.
    EXPECT_GT(fields(cloud.document(kG1)).value(QStringLiteral("updatedAt")).toLongLong(), before);
    const QVariantMap ids { { QStringLiteral("room"), QStringLiteral("g1") },
                            { QStringLiteral("id"), stored[0].id() } };
    EXPECT_EQ(records,
              (QList<std::pair<QString, QVariantMap>> { { QStringLiteral("message_save_started"), ids },
                                                        { QStringLiteral("message_save_confirmed"), ids } }));
    if (got.value(QStringLiteral("kind")) == QLatin1String("image")
        && c.message.contains(QStringLiteral("imagePath"))) {
        // Every picture under ".png" in the room's folder, whatever its format, named by the upload time.
        EXPECT_EQ(objectOf(got.value(QStringLiteral("imageUrl")).toString()),
                  QStringLiteral("chat_images/g1/%1.png").arg(clock.nowMs()));
        EXPECT_EQ(
            await(cloud.storage->refFromURL(got.value(QStringLiteral("imageUrl")).toString()).getData()),
            QByteArray("\xFF\xD8\xFF jpeg"));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, KindDispatch, ::testing::ValuesIn(kKinds),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ChatStoreTest, AnUploadedFileShowsTwoPlaceholdersThenIsStoredUnderTheirId)
{
    const QString path = localFile(QStringLiteral("보고서.txt"), QByteArray("report"));
    const QVariantMap message
        = fromAlice({ { QStringLiteral("kind"), QStringLiteral("file_path") },
                      { QStringLiteral("filePath"), path },
                      { QStringLiteral("fileName"), QStringLiteral("../../etc/보고서.txt") } });
    const auto [kind, text] = outcome(store->onSendMessage(QStringLiteral("g1"), message));
    ASSERT_EQ(kind, QString()) << text.toStdString();

    ASSERT_EQ(fanOut.broadcasts.size(), 2);
    const QVariantMap first = fanOut.broadcasts[0].second, second = fanOut.broadcasts[1].second;
    EXPECT_EQ(fanOut.broadcasts[0].first, QStringLiteral("g1"));
    EXPECT_EQ(first.value(QStringLiteral("type")), QVariant(QStringLiteral("file")));
    EXPECT_TRUE(first.value(QStringLiteral("isUploading")).toBool());
    EXPECT_TRUE(first.value(QStringLiteral("fileUrl")).isNull());
    EXPECT_FALSE(second.value(QStringLiteral("isUploading")).toBool());
    EXPECT_FALSE(second.value(QStringLiteral("fileUrl")).toString().isEmpty());
    const QString id = first.value(QStringLiteral("id")).toString();
    EXPECT_EQ(second.value(QStringLiteral("id")).toString(), id);
    EXPECT_EQ(first.value(QStringLiteral("tempId")).toString(), id);
    EXPECT_EQ(first.value(QStringLiteral("senderNickname")), QVariant(QStringLiteral("앨리스")));

    const QList<cloud::DocumentSnapshot> stored = cloud.messagesOf(kG1);
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].id(), id);
    const QVariantMap got = fields(stored[0]);
    EXPECT_EQ(got.value(QStringLiteral("tempId")).toString(), id);
    EXPECT_EQ(got.value(QStringLiteral("kind")), QVariant(QStringLiteral("file")));
    EXPECT_EQ(got.value(QStringLiteral("type")), QVariant(QStringLiteral("file")));
    EXPECT_EQ(got.value(QStringLiteral("text")), QVariant(QString()));
    EXPECT_EQ(got.value(QStringLiteral("fileUrl")), second.value(QStringLiteral("fileUrl")));
    // The file name cannot climb out of the room's folder.
    EXPECT_EQ(objectOf(got.value(QStringLiteral("fileUrl")).toString()),
              QStringLiteral("chat_files/g1/%1_.._.._etc_보고서.txt").arg(clock.nowMs()));
    EXPECT_TRUE(fanOut.events.isEmpty());
}

TEST_F(ChatStoreTest, AFailedUploadWithdrawsItsPlaceholder)
{
    // Alice is no member of g2: its folder refuses her upload.
    const QString path = localFile(QStringLiteral("a.txt"), QByteArray("a"));
    const QVariantMap message = fromAlice({ { QStringLiteral("kind"), QStringLiteral("file_path") },
                                            { QStringLiteral("filePath"), path },
                                            { QStringLiteral("fileName"), QStringLiteral("a.txt") },
                                            { QStringLiteral("tempId"), QStringLiteral("tmp-1") } });
    const auto [kind, text] = outcome(store->onSendMessage(QStringLiteral("g2"), message));
    EXPECT_FALSE(kind.isEmpty());
    // The upload's first frame, then its last, which withdraws it: no message is reported removed.
    ASSERT_EQ(fanOut.broadcasts.size(), 2);
    EXPECT_EQ(fanOut.broadcasts[0].second.value(QStringLiteral("id")), QVariant(QStringLiteral("tmp-1")));
    const auto &[room, withdrawn] = fanOut.broadcasts[1];
    EXPECT_EQ(room, QStringLiteral("g2"));
    EXPECT_EQ(withdrawn.value(QStringLiteral("type")), QVariant(QStringLiteral("file")));
    EXPECT_EQ(withdrawn.value(QStringLiteral("id")), QVariant(QStringLiteral("tmp-1")));
    EXPECT_EQ(withdrawn.value(QStringLiteral("uploadFailed")), QVariant(true));
    EXPECT_EQ(withdrawn.value(QStringLiteral("isUploading")), QVariant(false));
    EXPECT_TRUE(fanOut.events.isEmpty());
    EXPECT_TRUE(cloud.messagesOf(QStringLiteral("chatRooms/g2")).isEmpty());
}

TEST_F(ChatStoreTest, RoomsThatCannotHoldTheMessageStoreNothing)
{
    struct Row {
        const char *room;
        QString failure;
    };
    const Row rows[] = {
        { "main", QStringLiteral("StateError") },
        { "note", QStringLiteral("StateError") },
        { "../g1", QStringLiteral("InvalidRoom") },
        { "g1\\x", QStringLiteral("InvalidRoom") },
        // No such one-to-one room: the room's update fails the batch, so the message is not kept either.
        { "dm_alice_carol", QStringLiteral("*") },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.room);
        const auto [kind, text] = outcome(store->onSendMessage(
            QString::fromUtf8(row.room), fromAlice({ { QStringLiteral("text"), QStringLiteral("x") } })));
        if (row.failure == QLatin1String("*")) {
            EXPECT_FALSE(kind.isEmpty());
        } else {
            EXPECT_EQ(kind, row.failure) << text.toStdString();
        }
        if (kind == QLatin1String("StateError")) {
            EXPECT_EQ(text, QStringLiteral("Internal IPC endpoints cannot store chat messages"));
        }
    }
    EXPECT_TRUE(cloud.messagesOf(QStringLiteral("privateChats/dm_alice_carol")).isEmpty());
    EXPECT_TRUE(cloud.messagesOf(QStringLiteral("chatRooms/note")).isEmpty());
    EXPECT_EQ(outcome(store->commitChatMessage(QStringLiteral("note"), {}, QStringLiteral("m1"))).first,
              QStringLiteral("StateError"));
}

TEST_F(ChatStoreTest, AForwardToAFriendCreatesTheirRoomFirst)
{
    const QVariantMap forward = fromAlice({ { QStringLiteral("kind"), QStringLiteral("text") },
                                            { QStringLiteral("text"), QStringLiteral("전달") },
                                            { QStringLiteral("targetPeerUid"), QStringLiteral("carol") },
                                            { QStringLiteral("isForwarded"), true },
                                            { QStringLiteral("originalSenderId"), QStringLiteral("bob") } });
    ASSERT_EQ(outcome(store->onSendMessage(QStringLiteral("dm_alice_carol"), forward)).first, QString());
    EXPECT_EQ(
        fields(cloud.document(QStringLiteral("privateChats/dm_alice_carol"))).value(QStringLiteral("users")),
        QVariant(QVariantList { QStringLiteral("alice"), QStringLiteral("carol") }));
    const QList<cloud::DocumentSnapshot> stored
        = cloud.messagesOf(QStringLiteral("privateChats/dm_alice_carol"));
    ASSERT_EQ(stored.size(), 1);
    for (const char *key : { "targetPeerUid", "isForwarded", "originalSenderId", "forwarded" })
        EXPECT_FALSE(fields(stored[0]).contains(QString::fromLatin1(key))) << key;

    // To oneself, or into a room the pair does not name.
    for (const auto &[room, peer] :
         { std::pair { "dm_alice_alice", "alice" }, std::pair { "dm_alice_bob", "carol" } }) {
        QVariantMap wrong = forward;
        wrong.insert(QStringLiteral("targetPeerUid"), QString::fromLatin1(peer));
        const auto [kind, text] = outcome(store->onSendMessage(QString::fromLatin1(room), wrong));
        EXPECT_EQ(text, QStringLiteral("Invalid forward recipient")) << room;
    }
    EXPECT_FALSE(cloud.document(QStringLiteral("privateChats/dm_alice_alice")).exists());
    EXPECT_TRUE(cloud.messagesOf(QStringLiteral("privateChats/dm_alice_bob")).isEmpty());
}

TEST_F(ChatStoreTest, ATextNotConfirmedIn30sFailsAndRecoversAndLandsOnceLater)
{
    await(cloud.db->disableNetwork());
    bool finished = false;
    std::pair<QString, QString> result;
    auto sending = [](messages::ChatMessageStore *s, QVariantMap m, bool *done,
                      std::pair<QString, QString> *out) -> QCoro::Task<void> {
        try {
            co_await s->onSendMessage(QStringLiteral("g1"), m);
        } catch (const hub::HubError &error) {
            *out = { error.kind(), QString::fromStdString(error.what()) };
        }
        *done = true;
        quillmere::testing::changed();
    }(store.get(), fromAlice({ { QStringLiteral("text"), QStringLiteral("늦은") } }), &finished, &result);
    ASSERT_TRUE(quillmere::testing::waitFor(
        [&] { return recordNames().contains(QStringLiteral("message_save_started")); }));
    clock.advance(29'999);
    EXPECT_FALSE(finished);
    clock.advance(1);
    ASSERT_TRUE(quillmere::testing::waitFor([&] { return finished; }));
    EXPECT_EQ(result,
              (std::pair { QStringLiteral("TimeoutException"),
                           QStringLiteral("Message save confirmation timed out") }));
    EXPECT_EQ(recoveries, QStringList { QStringLiteral("message_save_timeout") });
    EXPECT_FALSE(recordNames().contains(QStringLiteral("message_save_confirmed")));

    // The recovery brings the connection back: the queued write goes out, under the id fixed at the start.
    await(cloud.db->enableNetwork());
    ASSERT_TRUE(quillmere::testing::waitFor(
        [&] { return recordNames().contains(QStringLiteral("message_save_confirmed")); }));
    await(cloud.db->waitForPendingWrites());
    const QList<cloud::DocumentSnapshot> stored = cloud.messagesOf(kG1);
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(QVariant(stored[0].id()), records[0].second.value(QStringLiteral("id")));
    EXPECT_EQ(clock.pending(), 0);
}

TEST_F(ChatStoreTest, ASendRepeatedAfterAnUncertainFailureIsStoredOnce)
{
    const QVariantMap first
        = fromAlice({ { QStringLiteral("kind"), QStringLiteral("text") },
                      { QStringLiteral("text"), QStringLiteral("늦은") },
                      { QStringLiteral("messageId"), QStringLiteral("fixed0000000000000001") } });
    QVariantMap repeat = first;
    repeat.insert(QStringLiteral("repeatedSend"), true);
    // The first try is not confirmed in time, and lands once the connection is back.
    await(cloud.db->disableNetwork());
    bool finished = false;
    auto sending = [](messages::ChatMessageStore *s, QVariantMap m, bool *done) -> QCoro::Task<void> {
        try {
            co_await s->onSendMessage(QStringLiteral("g1"), m);
        } catch (const hub::HubError &) {
        }
        *done = true;
        quillmere::testing::changed();
    }(store.get(), first, &finished);
    ASSERT_TRUE(quillmere::testing::waitFor(
        [&] { return recordNames().contains(QStringLiteral("message_save_started")); }));
    clock.advance(30'000);
    ASSERT_TRUE(quillmere::testing::waitFor([&] { return finished; }));
    await(cloud.db->enableNetwork());
    await(cloud.db->waitForPendingWrites());
    // Sent again by the window: it is there already, so nothing is written and nothing fails.
    await(store->onSendMessage(QStringLiteral("g1"), repeat));
    QList<cloud::DocumentSnapshot> stored = cloud.messagesOf(kG1);
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].id(), QStringLiteral("fixed0000000000000001"));
    // A repeat whose first try never landed is stored under the id fixed for it.
    repeat.insert(QStringLiteral("messageId"), QStringLiteral("fixed0000000000000002"));
    await(store->onSendMessage(QStringLiteral("g1"), repeat));
    stored = cloud.messagesOf(kG1);
    ASSERT_EQ(stored.size(), 2);
    QStringList ids { stored[0].id(), stored[1].id() };
    ids.sort();
    EXPECT_EQ(
        ids,
        (QStringList { QStringLiteral("fixed0000000000000001"), QStringLiteral("fixed0000000000000002") }));
}

TEST_F(ChatStoreTest, PicturesHaveNoTimeLimit)
{
    const QString path = localFile(QStringLiteral("p.png"), QByteArray("png"));
    bool finished = false;
    QString failure;
    auto sending = [](messages::ChatMessageStore *s, QVariantMap m, bool *done,
                      QString *out) -> QCoro::Task<void> {
        try {
            co_await s->onSendMessage(QStringLiteral("g1"), m);
        } catch (const std::exception &error) {
            *out = QString::fromStdString(error.what());
        }
        *done = true;
        quillmere::testing::changed();
    }(store.get(),
                                    fromAlice({ { QStringLiteral("kind"), QStringLiteral("image_path") },
                                                { QStringLiteral("imagePath"), path } }),
                                    &finished, &failure);
    clock.advance(60'000); // while the upload is on its way
    ASSERT_TRUE(quillmere::testing::waitFor([&] { return finished; }));
    EXPECT_EQ(failure, QString());
    EXPECT_EQ(cloud.messagesOf(kG1).size(), 1);
    EXPECT_TRUE(recoveries.isEmpty());
}

TEST_F(ChatStoreTest, ACountedSendRaisesTheOtherUsersCountInItsOwnCommitOnce)
{
    const QString roomPath = QStringLiteral("privateChats/dm_alice_bob");
    const auto unreadOfBob = [&] {
        return data::integerField(
            data::mapField(fields(cloud.document(roomPath)), QStringLiteral("unreadCountMap")),
            QStringLiteral("bob"), 0);
    };
    const auto counted = [](QVariantMap message, const char *id) {
        message.insert(QStringLiteral("countsUnread"), true);
        message.insert(QStringLiteral("messageId"), QString::fromLatin1(id));
        return fromAlice(message);
    };
    const QVariantMap text = counted({ { QStringLiteral("kind"), QStringLiteral("text") },
                                       { QStringLiteral("text"), QStringLiteral("안녕") } },
                                     "count000000000000001");
    QVariantMap repeat = text;
    repeat.insert(QStringLiteral("repeatedSend"), true);
    // The same id without the hub's repeat flag (a hub that no longer knows the first try): the cloud
    // refuses the second create, and the message it holds under that id is the sender's: it is stored.
    QVariantMap again = text;
    QVariantMap uncounted = text;
    uncounted.remove(QStringLiteral("countsUnread"));
    uncounted.insert(QStringLiteral("messageId"), QStringLiteral("count000000000000003"));
    QVariantMap refused = counted({ { QStringLiteral("kind"), QStringLiteral("text") },
                                    { QStringLiteral("text"), QStringLiteral("남의 이름") } },
                                  "count000000000000004");
    refused.insert(QStringLiteral("senderUid"), QStringLiteral("mallory"));
    struct Row {
        const char *name;
        QVariantMap message;
        bool fails;
        bool writesRoom; // the room document changes
        int messages; // in the room afterwards
        qint64 bob; // bob's count afterwards
    };
    const Row rows[] = {
        { "a text", text, false, true, 1, 1 },
        { "a picture by URL",
          counted({ { QStringLiteral("kind"), QStringLiteral("image") },
                    { QStringLiteral("imageUrl"), QStringLiteral("http://x/p.png") } },
                  "count000000000000002"),
          false, true, 2, 2 },
        { "the text repeated after an uncertain failure", repeat, false, false, 2, 2 },
        { "the text written again under its id", again, false, false, 2, 2 },
        { "a send the hub does not count", uncounted, false, true, 3, 2 },
        { "a send the cloud refuses", refused, true, false, 3, 2 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const cloud::Timestamp touched = cloud.document(roomPath).updateTime();
        const auto [kind, error] = outcome(store->onSendMessage(QStringLiteral("dm_alice_bob"), row.message));
        EXPECT_EQ(kind.isEmpty(), !row.fails) << error.toStdString();
        EXPECT_EQ(cloud.messagesOf(roomPath).size(), row.messages);
        EXPECT_EQ(unreadOfBob(), row.bob);
        // The count and the room's time go up together with the message, or not at all.
        EXPECT_EQ(cloud.document(roomPath).updateTime() != touched, row.writesRoom);
    }
    EXPECT_FALSE(data::mapField(fields(cloud.document(roomPath)), QStringLiteral("unreadCountMap"))
                     .contains(QStringLiteral("alice")))
        << "the sender's own count is left alone";
}

TEST_F(ChatStoreTest, OnlyTheSenderDeletesAMessageAndOnlyOnce)
{
    cloud.seedMessage(QStringLiteral("chatRooms/g1/messages/mine"), QStringLiteral("alice"));
    cloud.seedMessage(QStringLiteral("chatRooms/g1/messages/bobs"), QStringLiteral("bob"));
    await(store->softDelete(QStringLiteral("g1"), QStringLiteral("mine"), QStringLiteral("alice")));
    const cloud::DocumentSnapshot deleted = cloud.document(QStringLiteral("chatRooms/g1/messages/mine"));
    EXPECT_TRUE(fields(deleted).value(QStringLiteral("isDeleted")).toBool());
    EXPECT_TRUE(data::timeField(fields(deleted), QStringLiteral("deletedAt")).has_value());
    EXPECT_EQ(fields(deleted).value(QStringLiteral("text")), QVariant(QStringLiteral("seeded")));

    await(store->softDelete(QStringLiteral("g1"), QStringLiteral("mine"), QStringLiteral("alice")));
    EXPECT_EQ(cloud.document(QStringLiteral("chatRooms/g1/messages/mine")).updateTime(),
              deleted.updateTime());
    const cloud::Timestamp bobs = cloud.document(QStringLiteral("chatRooms/g1/messages/bobs")).updateTime();
    await(store->softDelete(QStringLiteral("g1"), QStringLiteral("bobs"), QStringLiteral("alice")));
    await(store->softDelete(QStringLiteral("g1"), QStringLiteral("nothing"), QStringLiteral("alice")));
    EXPECT_EQ(cloud.document(QStringLiteral("chatRooms/g1/messages/bobs")).updateTime(), bobs);
}
