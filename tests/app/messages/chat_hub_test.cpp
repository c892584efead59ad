// Sends, forwards and deletes through a real hub socket, stored by the real message store in the real cloud.
#include "chat_fixture.h"

#include <QTimer>

#include "tests/app/hub/hub_fixture.h"
#include "tests/app/messages/unwired_handed_on.h"

#include "app/data/fields.h"
#include "app/features/chat/chat_send.h"
#include "app/features/chat/chat_timeline.h"
#include "app/services/hub/hub_client.h"
#include "app/services/hub/room_listeners.h"

using namespace quillmere;
using namespace quillmere::app;
using namespace quillmere::app::testing;

namespace {

const QString T = QStringLiteral("type");

QVariantMap fields(const cloud::DocumentSnapshot &doc)
{
    return data::plainMap(doc.data());
}

// Runs each send through two views of the rooms: the hub checks membership against
// services->documents, while the store writes to the real cloud under its rules. The two are
// filled by hand and have to agree, except where a test needs them to differ. Alice is a member of
// g1, g3 and the one-to-one room, is not in g2, and is in g4 but banned.
class HubSends : public HubFixture {
protected:
    // Runs inside HubFixture::SetUp, ahead of the hub, so that the services already point at the
    // store when the hub is made. A failed ASSERT leaves just this function, which is why SetUp
    // has to ask HasFatalFailure before it goes on.
    void beforeHub() override
    {
        ASSERT_TRUE(cloud.started);
        ASSERT_TRUE(files.isValid());
        cloud.seedRooms();
        // Both rooms list alice as a member; g4 differs by the ban alone, so a refusal there
        // cannot be put down to membership.
        for (const char *room : { "g3", "g4" }) {
            const bool banned = QLatin1String(room) == QLatin1String("g4");
            cloud::MapFieldValue doc { { QStringLiteral("hostUid"), QStringLiteral("bob") },
                                       { QStringLiteral("members"),
                                         cloud::FieldValue::array(
                                             { cloud::Value::string(QStringLiteral("alice")) }) } };
            if (banned)
                doc.insert(QStringLiteral("bannedUsers"),
                           cloud::FieldValue::array({ cloud::Value::string(QStringLiteral("alice")) }));
            await(cloud.seed->doc(QStringLiteral("chatRooms/") + QLatin1String(room)).set(doc));
        }
        // What the hub's own room and profile reads see.
        const QStringList both { QStringLiteral("alice"), QStringLiteral("bob") };
        services->documents.insert(QStringLiteral("chatRooms/g1"), { { QStringLiteral("members"), both } });
        services->documents.insert(QStringLiteral("chatRooms/g2"),
                                   { { QStringLiteral("members"), QStringList { QStringLiteral("bob") } } });
        services->documents.insert(
            QStringLiteral("chatRooms/g3"),
            { { QStringLiteral("members"), QStringList { QStringLiteral("alice") } } });
        services->documents.insert(
            QStringLiteral("chatRooms/g4"),
            { { QStringLiteral("members"), QStringList { QStringLiteral("alice") } },
              { QStringLiteral("bannedUsers"), QStringList { QStringLiteral("alice") } } });
        // A room the hub lets alice into but the cloud does not know: its storage refuses her uploads.
        services->documents.insert(
            QStringLiteral("chatRooms/g5"),
            { { QStringLiteral("members"), QStringList { QStringLiteral("alice") } } });
        services->documents.insert(QStringLiteral("privateChats/dm_alice_bob"),
                                   { { QStringLiteral("users"), both } });
        services->documents.insert(
            QStringLiteral("users/alice"),
            { { QStringLiteral("nickname"), QStringLiteral("앨리스") },
              { QStringLiteral("profileImageUrl"), QStringLiteral("http://p/alice.png") } });
        services->signedIn = QStringLiteral("alice");
        store = std::make_unique<messages::ChatMessageStore>(*cloud.db, *cloud.storage, clock, handedOn);
        services->messageStore = store.get();
    }

    void SetUp() override
    {
        // The base comes first because it creates the hub that the fan-out is attached to.
        HubFixture::SetUp();
        if (HasFatalFailure())
            return;
        // The upload placeholders reach the windows through the hub, as in the program.
        fanOut.attach(*hub);
        store->setFanOut(&fanOut);
    }

    Peer &alice(const QString &room) { return connectPeer(room, QStringLiteral("alice")); }

    QString localFile(const QString &name)
    {
        QFile file(files.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("contents");
        return file.fileName();
    }
    static QVariantMap fileSend(const QString &requestId, const QString &path)
    {
        return send(requestId,
                    { { QStringLiteral("kind"), QStringLiteral("file_path") },
                      { QStringLiteral("filePath"), path },
                      { QStringLiteral("fileName"), QFileInfo(path).fileName() } });
    }

    static QVariantMap send(const QString &requestId, const QVariantMap &payload)
    {
        return { { T, QStringLiteral("send") },
                 { QStringLiteral("requestId"), requestId },
                 { QStringLiteral("payload"), payload } };
    }

    // Follows a document as the server has it, so a test waits for a write to show.
    cloud::ListenerRegistration follow(const QString &path, QVariantMap *latest)
    {
        // The callback writes through latest for as long as it listens, so the map has to outlive
        // it; callers declare the map before the registration. Each snapshot replaces the whole
        // map, so a field that was removed does not linger.
        return cloud.seed->doc(path).addSnapshotListener(
            [latest](const cloud::DocumentSnapshot &s, const cloud::FirestoreError *) {
                *latest = data::plainMap(s.data());
                quillmere::testing::changed();
            });
    }

    ChatCloud cloud;
    QTemporaryDir files;
    FakeClock clock;
    hub::UnwiredServices unwired;
    UnwiredHandedOn handedOn { unwired };
    std::unique_ptr<messages::ChatMessageStore> store;
    messages::HubMessageFanOut fanOut;
};

qint64 unreadOf(const QVariantMap &room, const QString &uid)
{
    // The fallback of -1 tells a user with no counter at all from one whose counter is 0.
    return data::integerField(data::mapField(room, QStringLiteral("unreadCountMap")), uid, -1);
}

} // namespace

TEST_F(HubSends, ATextIsAcknowledgedAndCountsOnceForTheOtherUserAPictureFromAFileDoesNot)
{
    QVariantMap room;
    const cloud::ListenerRegistration watching = follow(QStringLiteral("privateChats/dm_alice_bob"), &room);
    Peer &peer = alice(QStringLiteral("dm_alice_bob"));
    peer.send(send(QStringLiteral("r1"),
                   { { QStringLiteral("kind"), QStringLiteral("text") },
                     { QStringLiteral("text"), QStringLiteral("안녕") } }));
    const QVariantMap ack = peer.waitFor(QStringLiteral("send_ack"));
    EXPECT_EQ(ack.value(QStringLiteral("requestId")), QVariant(QStringLiteral("r1")));
    EXPECT_EQ(ack.value(QStringLiteral("roomId")), QVariant(QStringLiteral("dm_alice_bob")));
    // The count is awaited rather than read at once, since the acknowledgement alone does not show
    // that the counter has been written.
    ASSERT_TRUE(quillmere::testing::waitFor([&] { return unreadOf(room, QStringLiteral("bob")) == 1; }));
    EXPECT_EQ(unreadOf(room, QStringLiteral("alice")), -1) << "the sender's own count is left alone";

    const QList<cloud::DocumentSnapshot> stored
        = cloud.messagesOf(QStringLiteral("privateChats/dm_alice_bob"));
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(fields(stored[0]).value(QStringLiteral("senderNickname")), QVariant(QStringLiteral("앨리스")));
    EXPECT_EQ(fields(stored[0]).value(QStringLiteral("senderAvatarUrl")),
              QVariant(QStringLiteral("http://p/alice.png")));

    // Marks where the new frames begin. Without it waitFor would find the send_ack of r1 again and
    // the test would go on before the picture was stored.
    const qsizetype from = peer.frames.size();
    QFile picture(files.filePath(QStringLiteral("p.jpg")));
    ASSERT_TRUE(picture.open(QIODevice::WriteOnly));
    picture.write("jpeg");
    // Closed before the send, so the store finds the bytes on disk and not in this QFile's buffer.
    picture.close();
    peer.send(send(QStringLiteral("r2"),
                   { { QStringLiteral("kind"), QStringLiteral("image_path") },
                     { QStringLiteral("imagePath"), picture.fileName() } }));
    EXPECT_EQ(peer.waitFor(QStringLiteral("send_ack"), from).value(QStringLiteral("requestId")),
              QVariant(QStringLiteral("r2")));
    // Two messages are stored, yet bob's count below is still 1: a picture sent by path does not
    // raise it.
    EXPECT_EQ(cloud.messagesOf(QStringLiteral("privateChats/dm_alice_bob")).size(), 2);
    EXPECT_EQ(
        unreadOf(fields(cloud.document(QStringLiteral("privateChats/dm_alice_bob"))), QStringLiteral("bob")),
        1);
}

TEST_F(HubSends, ASendRepeatedUnderItsRequestIdIsOneMessage)
{
    QVariantMap room;
    const cloud::ListenerRegistration watching = follow(QStringLiteral("privateChats/dm_alice_bob"), &room);
    Peer &peer = alice(QStringLiteral("dm_alice_bob"));
    const QString picture = localFile(QStringLiteral("p.jpg"));
    struct Row {
        const char *requestId;
        QVariantMap payload;
    };
    const Row rows[] = {
        { "r1", { { "kind", "text" }, { "text", "안녕" } } },
        { "r2", { { "kind", "image_path" }, { "imagePath", picture } } },
    };
    // How many messages the room should hold: one more for each row, however many times that row
    // is sent.
    int documents = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.requestId);
        // The window sends it again as it was (its first try was not confirmed in time): both are answered,
        // one message is stored.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Taken anew for each attempt, so the second wait cannot be satisfied by the first
            // attempt's answer with the same request id.
            const qsizetype from = peer.frames.size();
            peer.send(send(QString::fromLatin1(row.requestId), row.payload));
            EXPECT_EQ(peer.waitFor(QStringLiteral("send_ack"), from).value(QStringLiteral("requestId")),
                      QVariant(QString::fromLatin1(row.requestId)));
        }
        ++documents;
        EXPECT_EQ(cloud.messagesOf(QStringLiteral("privateChats/dm_alice_bob")).size(), documents);
    }
    // Four sends have gone out by now: the text twice and the picture twice. Bob's count is 1,
    // because the repeated text is not counted again and the picture does not count.
    ASSERT_TRUE(quillmere::testing::waitFor([&] { return unreadOf(room, QStringLiteral("bob")) == 1; }));
    // Another send with the same content is another message.
    const qsizetype from = peer.frames.size();
    // The payload equals the first row's and just the request id is new. The total goes from 2 to
    // 3 and bob's count from 1 to 2, so a repeat is recognised by its id and not by its content.
    peer.send(send(QStringLiteral("r3"), rows[0].payload));
    peer.waitFor(QStringLiteral("send_ack"), from);
    EXPECT_EQ(cloud.messagesOf(QStringLiteral("privateChats/dm_alice_bob")).size(), documents + 1);
    ASSERT_TRUE(quillmere::testing::waitFor([&] { return unreadOf(room, QStringLiteral("bob")) == 2; }));
}

TEST_F(HubSends, ASendThatStoresNothingIsAnsweredWithItsReasonAndNeverAcknowledged)
{
    Peer &peer = alice(QStringLiteral("g1"));
    struct Row {
        const char *requestId;
        QVariantMap payload;
        const char *reason;
    };
    // Each row fails at a different point: a picture path with no file, a file path with neither a
    // file nor a fileName, a kind that is not known, and an image without a URL. The nameless file
    // is reported as missing, so the absent name does not change the reason.
    const Row rows[] = {
        { "missing", { { "kind", "image_path" }, { "imagePath", "/nonexistent/p.jpg" } }, "FileMissing" },
        { "nameless", { { "kind", "file_path" }, { "filePath", "/nonexistent/f.txt" } }, "FileMissing" },
        { "unknown", { { "kind", "sticker" } }, "UnknownKind" },
        { "nourl", { { "kind", "image" } }, "MissingUrl" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.requestId);
        const qsizetype from = peer.frames.size();
        peer.send(send(QString::fromLatin1(row.requestId), row.payload));
        const QVariantMap failed = peer.waitFor(QStringLiteral("send_failed"), from);
        EXPECT_EQ(failed.value(QStringLiteral("requestId")), QVariant(QString::fromLatin1(row.requestId)));
        EXPECT_EQ(failed.value(QStringLiteral("reason")), QVariant(QString::fromLatin1(row.reason)));
    }
    // Looks through every frame since the window connected, so an acknowledgement that came before
    // or after a send_failed would be caught too.
    EXPECT_TRUE(std::none_of(peer.frames.cbegin(), peer.frames.cend(),
                             [](const QVariantMap &f) { return f.value(T) == QLatin1String("send_ack"); }));
    EXPECT_TRUE(cloud.messagesOf(QStringLiteral("chatRooms/g1")).isEmpty());
}

TEST_F(HubSends, OnlyOnesOwnMessageInTheBoundRoomIsDeleted)
{
    cloud.seedMessage(QStringLiteral("chatRooms/g1/messages/mine"), QStringLiteral("alice"));
    cloud.seedMessage(QStringLiteral("chatRooms/g1/messages/also"), QStringLiteral("alice"));
    cloud.seedMessage(QStringLiteral("chatRooms/g1/messages/bobs"), QStringLiteral("bob"));
    // The update time moves with each change to a document, so comparing it later shows that
    // nothing at all was written, not just that isDeleted was left unset.
    const cloud::Timestamp bobs = cloud.document(QStringLiteral("chatRooms/g1/messages/bobs")).updateTime();
    const cloud::Timestamp also = cloud.document(QStringLiteral("chatRooms/g1/messages/also")).updateTime();
    const auto remove = [](const char *room, const char *id) {
        return QVariantMap { { T, QStringLiteral("delete_message") },
                             { QStringLiteral("roomId"), QString::fromLatin1(room) },
                             { QStringLiteral("messageId"), QString::fromLatin1(id) } };
    };
    Peer &elsewhere = alice(QStringLiteral("g3"));
    // Alice wrote this message, so the one ground for refusing is that her window is bound to g3
    // while the request names g1.
    elsewhere.send(remove("g1", "also")); // not the room this window is in
    Peer &peer = alice(QStringLiteral("g1"));
    // The right room but another sender's message, which leaves authorship as the ground for
    // refusing.
    peer.send(remove("g1", "bobs"));
    QVariantMap mine;
    const cloud::ListenerRegistration watching = follow(QStringLiteral("chatRooms/g1/messages/mine"), &mine);
    // The permitted delete goes last. The refused ones give the test nothing to wait for, so it
    // waits until this one shows and compares the other two afterwards. Deleting sets isDeleted
    // and keeps the document, which is why the listener on it can see the change.
    peer.send(remove("g1", "mine"));
    ASSERT_TRUE(
        quillmere::testing::waitFor([&] { return mine.value(QStringLiteral("isDeleted")).toBool(); }));
    EXPECT_EQ(cloud.document(QStringLiteral("chatRooms/g1/messages/bobs")).updateTime(), bobs);
    EXPECT_EQ(cloud.document(QStringLiteral("chatRooms/g1/messages/also")).updateTime(), also);
}

TEST_F(HubSends, ForwardsCarryTheForwardersOwnNameAndStopAtTheFirstRoomThatRefuses)
{
    Peer &peer = alice(QStringLiteral("g1"));
    records->clear();
    // Targets are handled in list order: g1 accepts, g2 refuses because alice is not a member, and
    // g3, which would accept on its own, is not reached. An empty g3 therefore shows that the
    // forward stopped, and the message in g1 shows that earlier rooms are not rolled back.
    peer.send({ { T, QStringLiteral("forward_message_multi") },
                { QStringLiteral("payload"),
                  QVariantMap {
                      { QStringLiteral("targetRoomIds"),
                        QVariantList { QStringLiteral("g1"), QStringLiteral("g2"), QStringLiteral("g3") } },
                      { QStringLiteral("text"), QStringLiteral("전달") },
                      { QStringLiteral("senderId"), QStringLiteral("alice") },
                      { QStringLiteral("senderNickname"), QStringLiteral("나") },
                      { QStringLiteral("fromRoomId"), QStringLiteral("g0") } } } });
    // The failure record marks the end of the forward; looking at the rooms before it could find
    // g3 empty just because nothing had got that far.
    ASSERT_TRUE(
        spinUntil([&] { return !recordsNamed(QStringLiteral("ipc_request_failed")).isEmpty(); }, 15000));
    const QList<cloud::DocumentSnapshot> g1 = cloud.messagesOf(QStringLiteral("chatRooms/g1"));
    ASSERT_EQ(g1.size(), 1);
    // The frame claimed the nickname 나; what is stored comes from alice's own profile.
    EXPECT_EQ(fields(g1[0]).value(QStringLiteral("senderNickname")), QVariant(QStringLiteral("앨리스")));
    EXPECT_EQ(fields(g1[0]).value(QStringLiteral("text")), QVariant(QStringLiteral("전달")));
    EXPECT_TRUE(cloud.messagesOf(QStringLiteral("chatRooms/g3")).isEmpty())
        << "after the refused room nothing is sent";

    // One forward at a time: into a room one is banned from, or no member of, nothing is stored.
    for (const char *target : { "g4", "g2" }) {
        SCOPED_TRACE(target);
        // Cleared for each target, or the wait below would be satisfied by the record of the
        // forward before it.
        records->clear();
        peer.send({ { T, QStringLiteral("forward_message") },
                    { QStringLiteral("payload"),
                      QVariantMap { { QStringLiteral("targetRoomId"), QString::fromLatin1(target) },
                                    { QStringLiteral("kind"), QStringLiteral("text") },
                                    { QStringLiteral("text"), QStringLiteral("전달") },
                                    { QStringLiteral("senderId"), QStringLiteral("alice") } } } });
        ASSERT_TRUE(
            spinUntil([&] { return !recordsNamed(QStringLiteral("ipc_request_failed")).isEmpty(); }, 15000));
        EXPECT_TRUE(cloud.messagesOf(QStringLiteral("chatRooms/") + QLatin1String(target)).isEmpty());
    }

    // A single forward of a picture into a room one belongs to keeps its URL and takes the real name.
    QList<QVariantMap> g3;
    // A query snapshot carries the whole result, so the list is emptied and refilled each time;
    // appending would count a message again with every update.
    const cloud::ListenerRegistration watching
        = cloud.seed->collection(QStringLiteral("chatRooms/g3/messages"))
              .addSnapshotListener([&g3](const cloud::QuerySnapshot &s, const cloud::FirestoreError *) {
                  g3.clear();
                  for (const cloud::DocumentSnapshot &doc : s.docs())
                      g3 << data::plainMap(doc.data());
                  quillmere::testing::changed();
              });
    peer.send({ { T, QStringLiteral("forward_message") },
                { QStringLiteral("payload"),
                  QVariantMap { { QStringLiteral("targetRoomId"), QStringLiteral("g3") },
                                { QStringLiteral("kind"), QStringLiteral("image") },
                                { QStringLiteral("imageUrl"), QStringLiteral("http://i/x.png") },
                                { QStringLiteral("senderId"), QStringLiteral("alice") },
                                { QStringLiteral("senderNickname"), QStringLiteral("나") },
                                { QStringLiteral("senderAvatarUrl"), QStringLiteral("http://fake") } } } });
    // Exactly one message also confirms that the stopped multi-room forward left nothing in g3
    // later on.
    ASSERT_TRUE(quillmere::testing::waitFor([&] { return g3.size() == 1; }, 15000));
    const QVariantMap forwarded = g3.first();
    EXPECT_EQ(forwarded.value(QStringLiteral("imageUrl")), QVariant(QStringLiteral("http://i/x.png")));
    EXPECT_EQ(forwarded.value(QStringLiteral("senderNickname")), QVariant(QStringLiteral("앨리스")));
    EXPECT_EQ(forwarded.value(QStringLiteral("senderAvatarUrl")),
              QVariant(QStringLiteral("http://p/alice.png")));
}

TEST_F(HubSends, AFileWhoseUploadFailsIsWithdrawnAndNeitherCachedNorJournaled)
{
    Peer &peer = alice(QStringLiteral("g5"));
    // Forgets the calls made while connecting, so the recordHistory check at the end is about this
    // upload.
    services->calls.clear();
    const qsizetype from = peer.frames.size();
    peer.send(fileSend(QStringLiteral("f1"), localFile(QStringLiteral("plan.txt"))));
    // The placeholder reaches the window while the upload is still being tried; its id is what
    // ties the later withdrawal to it.
    const QVariantMap placeholder = peer.waitFor(QStringLiteral("file"), from);
    ASSERT_FALSE(placeholder.isEmpty());
    EXPECT_TRUE(placeholder.value(QStringLiteral("isUploading")).toBool());
    const QString id = placeholder.value(QStringLiteral("id")).toString();
    ASSERT_FALSE(id.isEmpty());
    // The order of send_failed and the withdrawal frame is left open: both are searched for from
    // the same starting point.
    EXPECT_EQ(peer.waitFor(QStringLiteral("send_failed"), from).value(QStringLiteral("requestId")),
              QVariant(QStringLiteral("f1")));
    // The withdrawal is the upload's last frame: nothing was removed, so a later try under the id shows.
    ASSERT_TRUE(spinUntil([&] {
        // Stops at the first frame flagged uploadFailed and compares its id, so a withdrawal of
        // some other placeholder fails the test instead of being passed over.
        for (qsizetype i = from; i < peer.frames.size(); ++i)
            if (peer.frames[i].value(QStringLiteral("uploadFailed")).toBool())
                return peer.frames[i].value(QStringLiteral("id")) == QVariant(id);
        return false;
    }));
    for (qsizetype i = from; i < peer.frames.size(); ++i)
        EXPECT_NE(peer.frames[i].value(T), QVariant(QStringLiteral("message_removed")));

    // A window opened later, and the history, know nothing of a file that was never stored.
    EXPECT_TRUE(hub->roomMessages(QStringLiteral("g5")).isEmpty());
    // The filter matches by substring, so a recordHistory call is found whatever arguments are
    // noted with it.
    EXPECT_TRUE(services->calls.filter(QStringLiteral("recordHistory")).isEmpty())
        << services->calls.join(u'\n').toStdString();
}

TEST_F(HubSends, AWindowOpenedAfterAnUploadSeesTheStoredFileNotItsPlaceholder)
{
    const QString room = QStringLiteral("dm_alice_bob");
    Peer &peer = alice(room);
    const qsizetype from = peer.frames.size();
    peer.send(fileSend(QStringLiteral("f2"), localFile(QStringLiteral("report.pdf"))));
    // Fatal, because the checks that follow read the stored document, which is there once the send
    // has been acknowledged.
    ASSERT_EQ(peer.waitFor(QStringLiteral("send_ack"), from).value(QStringLiteral("requestId")),
              QVariant(QStringLiteral("f2")));
    const QList<cloud::DocumentSnapshot> stored = cloud.messagesOf(QStringLiteral("privateChats/") + room);
    ASSERT_EQ(stored.size(), 1);
    const QString url = fields(stored[0]).value(QStringLiteral("fileUrl")).toString();
    ASSERT_FALSE(url.isEmpty());
    // The hub keeps placeholders out of the messages it replays. If it cached them, the window
    // opened later would be given a file still marked as uploading.
    EXPECT_TRUE(hub->roomMessages(room).isEmpty()) << "the placeholders only went to the open window";

    // The room's listener reports the stored message; a window opened afterwards is given it.
    hub->broadcastMessage(room, data::ChatMessage::fromDocument(stored[0].id(), stored[0].data()));
    Peer &later = alice(room);
    const QVariantList history
        = later.waitFor(QStringLiteral("history")).value(QStringLiteral("messages")).toList();
    // One entry, not two: the stored message stands alone, with no placeholder beside it.
    ASSERT_EQ(history.size(), 1);
    const QVariantMap shown = history[0].toMap();
    EXPECT_EQ(shown.value(QStringLiteral("id")).toString(), stored[0].id());
    EXPECT_EQ(shown.value(QStringLiteral("fileUrl")).toString(), url);
    EXPECT_FALSE(shown.value(QStringLiteral("isUploading")).toBool());
}

TEST_F(HubSends, TheCloudsAnswerMakesAFailedTextFinalAndOnlyNoAnswerLeavesItUncertain)
{
    // Refusals the cloud answered: the window is told the send is over, with the cloud's reason.
    struct Refusal {
        const char *room;
        const char *reason;
        const char *why;
    };
    // The two rooms fail for different reasons in the cloud, and its own error code is passed on
    // as the reason. Since the cloud has answered, uncertain is false and the window need not
    // wonder whether the message was stored.
    const Refusal refusals[] = {
        { "dm_alice_carol", "not-found", "a one-to-one room whose document was never made" },
        { "g2", "permission-denied", "a room the sender is not a member of" },
    };
    for (const Refusal &row : refusals) {
        SCOPED_TRACE(row.why);
        Peer &peer = alice(QString::fromLatin1(row.room));
        const qsizetype from = peer.frames.size();
        QVariantMap frame = send(QStringLiteral("refused"),
                                 { { QStringLiteral("kind"), QStringLiteral("text") },
                                   { QStringLiteral("text"), QStringLiteral("처음 보내는 메시지") } });
        // The window names the document id itself, so a message stored in spite of the refusal
        // would appear under the room checked below.
        frame.insert(QStringLiteral("messageId"), QStringLiteral("m-refused"));
        peer.send(frame);
        const QVariantMap failed = peer.waitFor(QStringLiteral("send_failed"), from);
        EXPECT_EQ(failed.value(QStringLiteral("requestId")), QVariant(QStringLiteral("refused")));
        EXPECT_EQ(failed.value(QStringLiteral("reason")), QVariant(QString::fromLatin1(row.reason)));
        EXPECT_EQ(failed.value(QStringLiteral("uncertain")), QVariant(false));
        // The room id decides the collection: dm_alice_carol lives under privateChats, g2 under
        // chatRooms.
        const QString path = QString::fromLatin1(row.room).startsWith(QLatin1String("dm_"))
            ? QStringLiteral("privateChats/")
            : QStringLiteral("chatRooms/");
        EXPECT_TRUE(cloud.messagesOf(path + QLatin1String(row.room)).isEmpty());
    }

    // No answer from the cloud (it cannot be reached): the hub's time limit passes and the outcome is
    // unknown; a repeat while the first write still waits is unknown too, and writes nothing of its own.
    Peer &peer = alice(QStringLiteral("g1"));
    // Cuts off alice's client alone; the seed client stays online, so the test can still see what
    // the server holds.
    await(cloud.db->disableNetwork());
    QVariantMap frame = send(QStringLiteral("offline"),
                             { { QStringLiteral("kind"), QStringLiteral("text") },
                               { QStringLiteral("text"), QStringLiteral("연결이 끊긴 동안") } });
    frame.insert(QStringLiteral("messageId"), QStringLiteral("m-offline"));
    qsizetype from = peer.frames.size();
    peer.send(frame);
    // The save limit has to be registered before the clock moves. Were the clock advanced first,
    // the limit would be counted from the new time and would not fall due, and the send would
    // hang.
    ASSERT_TRUE(spinUntil([&] { return clock.pending() > 0; }));
    // Moves by exactly the limit, which is enough because a wake is due when its time is equal to
    // or before the present.
    clock.advance(messages::ChatMessageStore::kTextSaveLimitMs);
    QVariantMap failed = peer.waitFor(QStringLiteral("send_failed"), from);
    EXPECT_EQ(failed.value(QStringLiteral("reason")), QVariant(QStringLiteral("TimeoutException")));
    EXPECT_EQ(failed.value(QStringLiteral("uncertain")), QVariant(true));

    from = peer.frames.size();
    // The same frame, with the same request and message ids. The clock is not moved again, so this
    // answer cannot come from a second limit running out; it rests on the first write still being
    // open.
    peer.send(frame);
    failed = peer.waitFor(QStringLiteral("send_failed"), from);
    EXPECT_EQ(failed.value(QStringLiteral("uncertain")), QVariant(true))
        << failed.value(QStringLiteral("reason")).toString().toStdString();

    // Back online: the first write lands under the id the window named, and the repeat finds it there.
    await(cloud.db->enableNetwork());
    // The timed-out write was not cancelled: once the network is back it reaches the server
    // without another send. That is why the timeout had to be reported as uncertain and not as a
    // failure.
    ASSERT_TRUE(
        spinUntil([&] { return cloud.messagesOf(QStringLiteral("chatRooms/g1")).size() == 1; }, 30000));
    from = peer.frames.size();
    // The third send of the same frame is acknowledged, and the count below stays at 1, so a
    // window may repeat an uncertain send without making a second message.
    peer.send(frame);
    EXPECT_EQ(peer.waitFor(QStringLiteral("send_ack"), from).value(QStringLiteral("requestId")),
              QVariant(QStringLiteral("offline")));
    const QList<cloud::DocumentSnapshot> stored = cloud.messagesOf(QStringLiteral("chatRooms/g1"));
    ASSERT_EQ(stored.size(), 1) << "stored once";
    EXPECT_EQ(stored[0].id(), QStringLiteral("m-offline"));
    EXPECT_EQ(fields(stored[0]).value(QStringLiteral("text")), QVariant(QStringLiteral("연결이 끊긴 동안")));
}

TEST_F(HubSends, ARepeatReachingAHubThatForgotTheFirstTryIsAcknowledgedNotStoredTwice)
{
    // The hub remembers a send by its request id; a window that names the message id is still stored once
    // when a repeat comes under a new request id (the hub was started again meanwhile).
    Peer &peer = alice(QStringLiteral("g1"));
    // Two request ids look like two separate sends to the hub. What joins them is the shared
    // messageId, which names the same document both times.
    for (const char *requestId : { "first", "after-restart" }) {
        SCOPED_TRACE(requestId);
        QVariantMap frame = send(QString::fromLatin1(requestId),
                                 { { QStringLiteral("kind"), QStringLiteral("text") },
                                   { QStringLiteral("text"), QStringLiteral("한 번만") } });
        frame.insert(QStringLiteral("messageId"), QStringLiteral("m-once"));
        const qsizetype from = peer.frames.size();
        peer.send(frame);
        EXPECT_EQ(peer.waitFor(QStringLiteral("send_ack"), from).value(QStringLiteral("requestId")),
                  QVariant(QString::fromLatin1(requestId)));
    }
    // Both tries were acknowledged, yet one document exists: the second found the message already
    // stored under m-once.
    EXPECT_EQ(cloud.messagesOf(QStringLiteral("chatRooms/g1")).size(), 1);
}

// A window's view of a room over a real hub connection: its hub client and timeline, with every state its
// rows went through.
struct WindowOf {
    // Handlers are connected before the client, so the first history and rows are not missed, and
    // the port has to be set before connecting. The lambdas hold this, so the object must stay
    // where it was built.
    WindowOf(quint16 port, const QString &room)
        : client(QStringLiteral("alice"), room)
        , timeline(client, QStringLiteral("alice"))
    {
        client.setHubPort(port);
        const auto note = [this] {
            // Keeps the highest count seen, so a duplicate row that appears for a moment and then
            // goes is still found at the end.
            maxRows = std::max(maxRows, timeline.rowCount());
            // With two rows there would be no single state to name; that case shows in maxRows
            // instead.
            if (timeline.rowCount() == 1) {
                const QVariantMap row = timeline.rowAt(0);
                // The order of the tests matters. A true isUploading wins over everything. After
                // that a missing URL is named, and with a URL the mere presence of the isUploading
                // key decides: a finished placeholder carries it as false ("url"), while the
                // stored message lacks it ("stored").
                const QString state = row.value(QStringLiteral("isUploading")).toBool()
                    ? QStringLiteral("전송중")
                    : row.value(QStringLiteral("fileUrl")).toString().isEmpty() ? QStringLiteral("no url")
                    : row.contains(QStringLiteral("isUploading"))               ? QStringLiteral("url")
                                                                                : QStringLiteral("stored");
                // Several signals may report the same state, so a repeat is dropped and the list
                // holds transitions. Going back to an earlier state would still be added.
                if (states.isEmpty() || states.last() != state)
                    states << state;
            }
            quillmere::testing::changed();
        };
        // Looked at once the change is told whole, as a view paints it.
        const auto later = [this, note] { QTimer::singleShot(0, &timeline, note); };
        // The timer has the timeline as its context, so a look that is still queued when the
        // window is destroyed does not run.
        QObject::connect(&timeline, &ChatTimeline::rowsInserted, later);
        QObject::connect(&timeline, &ChatTimeline::rowsChanged, later);
        QObject::connect(&timeline, &ChatTimeline::rowsRemoved, later);
        QObject::connect(&timeline, &ChatTimeline::rowsReset, later);
        QObject::connect(&client, &hub::HubClient::historyReceived, [this] { ++histories; });
        // Runs the event loop until the connection attempt is over, as a constructor cannot
        // co_await.
        QCoro::waitFor(client.connect());
    }
    // Declared ahead of the timeline, which is constructed with a reference to it; members are
    // initialised in this order.
    hub::HubClient client;
    ChatTimeline timeline;
    int maxRows = 0;
    int histories = 0;
    QStringList states;
};

TEST_F(HubSends, AFileSentFromAWindowIsOneRowFromUploadingToItsUrlToTheStoredMessageInEveryWindow)
{
    const QString room = QStringLiteral("dm_alice_bob");
    WindowOf sender(hub->port(), room);
    WindowOf other(hub->port(), room);
    // Both windows must have their history before the file is sent. Otherwise the second could
    // join late and miss the uploading state that is compared below.
    ASSERT_TRUE(spinUntil([&] { return sender.histories > 0 && other.histories > 0; }));

    const QString path = localFile(QStringLiteral("계획.txt"));
    const QVariantMap placeholder = filePlaceholder(sender.timeline.nextLocalSeq(), QStringLiteral("alice"),
                                                    QStringLiteral("계획.txt"), 1);
    // The row is added before the frame goes out, as the composer's window shows the file at once;
    // the hub's placeholder then has to join this row and not make another.
    sender.timeline.addLocalRow(placeholder);
    ComposerSend composed;
    // The size of 8 matches the eight bytes of "contents" that localFile writes.
    composed.file = PendingFile { QStringLiteral("계획.txt"), path, 8 };
    const QList<QVariantMap> frames = sendFrames(room, QStringLiteral("alice"), composed, QString(),
                                                 placeholder.value(QStringLiteral("id")).toString());
    ASSERT_EQ(frames.size(), 1);
    // Handing over the row's id ties the request to the local row, so later answers can be applied
    // to it.
    const QString requestId
        = sender.timeline.send(frames[0], placeholder.value(QStringLiteral("id")).toString());
    // The timeline drops the state of a send once it is settled, so no value here means that
    // nothing is pending.
    ASSERT_TRUE(spinUntil([&] { return !sender.timeline.sendState(requestId).has_value(); }, 15000))
        << "the file was not acknowledged";

    const QList<cloud::DocumentSnapshot> stored = cloud.messagesOf(QStringLiteral("privateChats/") + room);
    ASSERT_EQ(stored.size(), 1);
    // The window named the message's id: its row, the hub's placeholders and the stored message share it.
    const QString id = sender.timeline.localRows().value(0).value(QStringLiteral("messageId")).toString();
    EXPECT_EQ(stored[0].id(), id);
    // Waits until the second window has noted both the uploading and the URL state. Rows are
    // looked at on a later turn of the event loop, so broadcasting the stored message too early
    // could replace the row before "url" was seen.
    ASSERT_TRUE(spinUntil([&] { return other.states.size() >= 2; }));
    EXPECT_EQ(other.timeline.rowAt(0).value(QStringLiteral("id")).toString(), id);

    // The room's listener reports the stored message.
    hub->broadcastMessage(room, data::ChatMessage::fromDocument(stored[0].id(), stored[0].data()));
    // Asks for the last state in both windows, because the broadcast reaches each over its own
    // connection.
    ASSERT_TRUE(spinUntil([&] {
        return sender.states.endsWith(QStringLiteral("stored"))
            && other.states.endsWith(QStringLiteral("stored"));
    }));
    for (const WindowOf *window : { &sender, &other }) {
        EXPECT_EQ(window->maxRows, 1) << "never two rows of one file";
        EXPECT_EQ(window->timeline.rowCount(), 1);
        EXPECT_EQ(window->timeline.rowAt(0).value(QStringLiteral("id")).toString(), id);
        EXPECT_EQ(window->timeline.rowAt(0).value(QStringLiteral("fileUrl")).toString(),
                  data::plainMap(stored[0].data()).value(QStringLiteral("fileUrl")).toString());
    }
    // The whole list is compared, so a skipped step, a step back or a moment with "no url" would
    // fail as well.
    EXPECT_EQ(other.states, (QStringList { "전송중", "url", "stored" }));
    // The sender's own row is the one it made; it takes the URL, then the stored message.
    EXPECT_EQ(sender.states, (QStringList { "전송중", "url", "stored" }));
    // Once the stored message has arrived, the local row has given way to it; left behind, it
    // would be a second copy of the file.
    EXPECT_TRUE(sender.timeline.localRows().isEmpty());
}
