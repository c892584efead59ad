// Room clearing and forward copies as the main window wires them, against the real cloud server and its
// storage with their access rules: who may clear, what goes, and what other rooms keep.
#include "hub_cloud_fixture.h"

#include "app/services/messages/chat_clock.h"
#include "app/services/messages/room_storage.h"
#include "cloud/storage/storage.h"

#include <QJsonArray>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

// These tests clear rooms and forward messages through a live hub window, then read the server's
// documents and storage directly to see what is left. The helpers seed objects and message
// documents, send the clear request and wait for its answer, and most tests check the rooms only
// once that answer has arrived. The pass-count test skips the window and drives the clearing
// object itself, because it needs the observer. Every message is seeded with the signed-in user as
// its sender, so the refusals rest on the role in the room document.
class HubClearingTest : public HubCloudTest {
protected:
    // An object uploaded as the signed-in user; its download URL.
    QString upload(const QString &path, const QByteArray &bytes = QByteArrayLiteral("bytes"))
    {
        const cloud::StorageReference ref = cloud->storage().ref(path);
        // The upload has to finish before the URL is asked for, since the URL belongs to a stored
        // object.
        await(ref.putData(bytes));
        return await(ref.getDownloadURL());
    }
    bool exists(const QString &path)
    {
        // Absence shows up as a thrown storage error. Any other code, such as a refused read, also
        // returns false but fails the test, so an access problem can't pass for a deleted object.
        try {
            await(cloud->storage().ref(path).getMetadata());
            return true;
        } catch (const cloud::StorageError &error) {
            EXPECT_EQ(error.code(), QStringLiteral("object-not-found")) << error.what();
            return false;
        }
    }
    // A stored message with a picture and a file reference (either may be empty).
    void putAttachment(const QString &roomId, const QString &id, const QString &imageUrl,
                       const QString &fileUrl)
    {
        QVariantMap fields { { QStringLiteral("kind"), QStringLiteral("image") },
                             { QStringLiteral("senderUid"), me } };
        // The test is for null, not empty: passing {} leaves the field out, while a non-null empty
        // string would be stored. The kind stays "image" even when there is only a file reference.
        if (!imageUrl.isNull())
            fields.insert(QStringLiteral("imageUrl"), imageUrl);
        if (!fileUrl.isNull())
            fields.insert(QStringLiteral("fileUrl"), fileUrl);
        server.put(QStringLiteral("chatRooms/%1/messages/%2").arg(roomId, id), fields);
    }
    qsizetype messageCount(const QString &roomId)
    {
        // Messages stored without any URL count too. The page size of 1000 is above the largest
        // room here, 650 messages, so the page holds whatever is left.
        const QList<app::data::StoredAttachment> left
            = await(app::data::MessageRepository(cloud->firestore()).attachmentPage(roomId, 1000));
        return left.size();
    }
    QVariantMap clear(Window &w, const QString &roomId)
    {
        // Taken before sending, so that an answer to an earlier clear on the same window isn't
        // mistaken for this one. The scan doesn't compare room ids, so run one clear at a time per
        // window.
        const qsizetype mark = w.frames.size();
        w.send({ { QStringLiteral("type"), QStringLiteral("clear_room") },
                 { QStringLiteral("roomId"), roomId } });
        const auto answered = [&] {
            for (qsizetype i = mark; i < w.frames.size(); ++i) {
                const QString type = w.frames[i].value(QStringLiteral("type")).toString();
                if (type == QLatin1String("clear_room_done") || type == QLatin1String("clear_room_error"))
                    return i;
            }
            return qsizetype(-1);
        };
        EXPECT_TRUE(quillmere::testing::waitFor([&] { return answered() >= 0; }, 60000));
        // If no answer came in 60 seconds the map is empty, and the callers' comparisons of type
        // or error then fail as well.
        return answered() < 0 ? QVariantMap {} : w.frames[answered()];
    }
};

} // namespace

// Who may clear: the host, a sub-admin listed or held in a map; a member and a one-to-one room get their
// texts and lose nothing.
TEST_F(HubClearingTest, OnlyTheHostOrASubAdminClears)
{
    struct Case {
        const char *name;
        QString roomId;
        QVariantMap room; // none: no group room document
        QString error; // empty: cleared
    };
    // The signed-in user is neither host nor sub-admin here, and the subAdmins field is absent
    // altogether.
    const QVariantMap other { { QStringLiteral("hostUid"), QStringLiteral("boss") } };
    const QList<Case> cases {
        { "the host", QStringLiteral("c1"), { { QStringLiteral("hostUid"), me } }, {} },
        { "a sub-admin in a list",
          QStringLiteral("c2"),
          { { QStringLiteral("hostUid"), QStringLiteral("boss") },
            { QStringLiteral("subAdmins"), QStringList { me } } },
          {} },
        { "a sub-admin in a map",
          QStringLiteral("c3"),
          { { QStringLiteral("hostUid"), QStringLiteral("boss") },
            { QStringLiteral("subAdmins"), QVariantMap { { me, true } } } },
          {} },
        { "a sub-admin map that says false",
          QStringLiteral("c4"),
          { { QStringLiteral("hostUid"), QStringLiteral("boss") },
            { QStringLiteral("subAdmins"), QVariantMap { { me, false } } } },
          QStringLiteral("권한이 없습니다 (방장/부방장만 가능)") },
        { "a member", QStringLiteral("c5"), other, QStringLiteral("권한이 없습니다 (방장/부방장만 가능)") },
    };
    // One window serves all the cases. It joined another room than those it clears, so the room is
    // picked by the roomId in the request.
    Window &w = joined(QStringLiteral("main"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap room = c.room;
        // The user is a member in every case, so a refusal comes from the missing role and not
        // from being outside the room.
        room.insert(QStringLiteral("members"), QStringList { me, QStringLiteral("boss") });
        // Seeded so that its removal by the clearing can be seen afterwards.
        room.insert(QStringLiteral("lastMessage"), QStringLiteral("안녕"));
        server.put(QStringLiteral("chatRooms/") + c.roomId, room);
        putAttachment(c.roomId, QStringLiteral("m1"), {}, {});
        putAttachment(c.roomId, QStringLiteral("m2"), {}, {});
        const QVariantMap answer = clear(w, c.roomId);
        if (c.error.isEmpty()) {
            EXPECT_EQ(answer.value(QStringLiteral("type")).toString(), QStringLiteral("clear_room_done"));
            EXPECT_EQ(messageCount(c.roomId), 0);
            const QVariantMap stored
                = server.fields(QStringLiteral("chatRooms/") + c.roomId).value_or(QVariantMap {});
            // This holds whether the field was removed or set to null. updatedAt was never seeded,
            // so finding it below shows that the clearing wrote it.
            EXPECT_TRUE(stored.value(QStringLiteral("lastMessage")).isNull());
            EXPECT_TRUE(stored.contains(QStringLiteral("updatedAt")));
        } else {
            EXPECT_EQ(answer.value(QStringLiteral("type")).toString(), QStringLiteral("clear_room_error"));
            EXPECT_EQ(answer.value(QStringLiteral("error")).toString(), c.error);
            EXPECT_EQ(messageCount(c.roomId), 2);
        }
    }
    // A one-to-one room is stored under privateChats with no chatRooms document, so the answer is
    // that the room does not exist rather than that permission is lacking.
    const QString direct = makeDirectRoom(QStringLiteral("friend"));
    const QVariantMap answer = clear(w, direct);
    EXPECT_EQ(answer.value(QStringLiteral("error")).toString(), QStringLiteral("방이 존재하지 않습니다"));
}

// 650 messages go in passes of 300, 300 and 50.
TEST_F(HubClearingTest, AFullRoomIsClearedInPassesOf300)
{
    makeGroupRoom(QStringLiteral("big"));
    // Ids are padded to three digits, m000 to m649, so all have the same length and sort as text
    // in numeric order.
    for (int i = 0; i < 650; ++i)
        putAttachment(QStringLiteral("big"), QStringLiteral("m%1").arg(i, 3, 10, QLatin1Char('0')), {}, {});
    app::messages::SystemChatClock clock;
    const app::messages::RoomStorage storage(cloud->storage(), clock);
    app::messages::RoomClearing clearing(*rooms, app::data::MessageRepository(cloud->firestore()), storage);
    QList<int> passes;
    // Set before the clearing starts, or the first passes would go unrecorded. The list is
    // compared in order, so 300, 50, 300 would fail too.
    clearing.setPassObserver([&passes](int deleted) { passes << deleted; });
    await(clearing.onClearRoom(QStringLiteral("big"), me), 120000);
    EXPECT_EQ(passes, (QList<int> { 300, 300, 50 }));
    EXPECT_EQ(messageCount(QStringLiteral("big")), 0);
}

// What a message points to is deleted only when it is one of the room's own objects; anything else stays,
// and a message whose object is already gone is deleted all the same.
TEST_F(HubClearingTest, OnlyTheRoomsOwnObjectsAreDeleted)
{
    makeGroupRoom(QStringLiteral("r1"));
    makeGroupRoom(QStringLiteral("r2"));
    const QString ownPicture = upload(QStringLiteral("chat_images/r1/1.png"));
    const QString ownFile = upload(QStringLiteral("chat_files/r1/2_a.txt"));
    const QString otherRoom = upload(QStringLiteral("chat_images/r2/3.png"));
    const QString profile = upload(QStringLiteral("profile_images/") + me + QStringLiteral(".jpg"));
    // A well-formed URL in the room's own folder for an object that was never uploaded, so
    // deleting it finds nothing.
    const QString missing = cloud->storage().ref(QStringLiteral("chat_images/r1/gone.png")).objectUrl()
        + QStringLiteral("?alt=media&token=x");
    struct Ref {
        const char *name;
        QString image, file;
    };
    // Several entries aim at the same object, chat_images/r2/3.png: by URL, by path, through "..",
    // by its folder and inside another host's URL. One check that it still exists therefore covers
    // them all.
    const QList<Ref> refs {
        { "own picture and file", ownPicture, ownFile },
        { "another room's picture", otherRoom, {} },
        { "another room's picture by path", {}, QStringLiteral("chat_images/r2/3.png") },
        { "a profile picture", profile, {} },
        { "the room's picture folder", QStringLiteral("chat_images/"), {} },
        { "the root", QStringLiteral("/"), {} },
        { "up out of the room", QStringLiteral("chat_images/r1/../r2/3.png"), QStringLiteral("..") },
        { "the other room's folder", QStringLiteral("chat_images/r2/"), {} },
        { "a foreign URL",
          QStringLiteral("https://example.com/b/x/o/chat_images%2Fr2%2F3.png?alt=media"),
          {} },
        { "an object already gone", missing, {} },
    };
    // Each reference gets its own message, m0 to m9, and one clear handles them together. If one
    // bad reference stopped the run, messages would be left over.
    for (int i = 0; i < refs.size(); ++i)
        putAttachment(QStringLiteral("r1"), QStringLiteral("m%1").arg(i), refs[i].image, refs[i].file);
    Window &w = joined(QStringLiteral("main"));
    EXPECT_EQ(clear(w, QStringLiteral("r1")).value(QStringLiteral("type")).toString(),
              QStringLiteral("clear_room_done"));
    EXPECT_EQ(messageCount(QStringLiteral("r1")), 0);
    EXPECT_FALSE(exists(QStringLiteral("chat_images/r1/1.png")));
    EXPECT_FALSE(exists(QStringLiteral("chat_files/r1/2_a.txt")));
    EXPECT_TRUE(exists(QStringLiteral("chat_images/r2/3.png")));
    EXPECT_TRUE(exists(QStringLiteral("profile_images/") + me + QStringLiteral(".jpg")));
}

// A picture and a file forwarded from room A to room B are copies in B's folders: B still shows them after A
// is cleared. A reference already in B's folders, or outside this storage, is stored as it is.
TEST_F(HubClearingTest, AForwardedPictureOutlivesTheClearingOfItsRoom)
{
    makeGroupRoom(QStringLiteral("a"));
    makeGroupRoom(QStringLiteral("b"));
    const QString picture
        = upload(QStringLiteral("chat_images/a/10.png"), QByteArrayLiteral("picture-bytes"));
    const QString file
        = upload(QStringLiteral("chat_files/a/11_report.txt"), QByteArrayLiteral("file-bytes"));
    putAttachment(QStringLiteral("a"), QStringLiteral("p"), picture, {});
    putAttachment(QStringLiteral("a"), QStringLiteral("f"), {}, file);
    Window &w = joined(QStringLiteral("a"));
    // Only sends the request and doesn't wait for an answer, so the result has to be looked for in
    // room b's documents.
    const auto forward = [&](const QVariantMap &content) {
        QVariantMap payload = content;
        payload.insert(QStringLiteral("targetRoomId"), QStringLiteral("b"));
        payload.insert(QStringLiteral("fromRoomId"), QStringLiteral("a"));
        payload.insert(QStringLiteral("senderId"), me);
        w.send({ { QStringLiteral("type"), QStringLiteral("forward_message") },
                 { QStringLiteral("payload"), payload } });
    };
    forward({ { QStringLiteral("kind"), QStringLiteral("image") }, { QStringLiteral("imageUrl"), picture } });
    forward({ { QStringLiteral("kind"), QStringLiteral("file") },
              { QStringLiteral("fileUrl"), file },
              { QStringLiteral("fileName"), QStringLiteral("report.txt") } });
    const QString foreign = QStringLiteral("https://example.com/pic.png");
    forward({ { QStringLiteral("kind"), QStringLiteral("image") }, { QStringLiteral("imageUrl"), foreign } });
    // B's messages as the server lists them.
    const auto storedInB = [&] {
        QStringList out;
        const QJsonArray docs
            = server.raw(QStringLiteral("chatRooms/b/messages")).value(QStringLiteral("documents")).toArray();
        for (const QJsonValue &doc : docs) {
            const QJsonObject fields = doc.toObject().value(QStringLiteral("fields")).toObject();
            for (const char *key : { "imageUrl", "fileUrl" })
                if (fields.contains(QLatin1String(key)))
                    out << fields.value(QLatin1String(key))
                               .toObject()
                               .value(QStringLiteral("stringValue"))
                               .toString();
        }
        return out;
    };
    // Both copies must be stored before room a is cleared, or their sources could vanish first.
    // The three entries are the picture, the file and the foreign URL.
    ASSERT_TRUE(pollFor([&] { return storedInB().size() == 3; }));
    const QStringList stored = storedInB();
    EXPECT_TRUE(stored.contains(foreign));
    QStringList copies = stored;
    // The foreign URL is kept unchanged, so taking it out leaves the two copies.
    copies.removeAll(foreign);
    ASSERT_EQ(copies.size(), 2);

    EXPECT_EQ(clear(w, QStringLiteral("a")).value(QStringLiteral("type")).toString(),
              QStringLiteral("clear_room_done"));
    // The original is really gone, so the downloads below can't be served from room a.
    EXPECT_FALSE(exists(QStringLiteral("chat_images/a/10.png")));
    QStringList downloaded;
    for (const QString &url : copies) {
        const cloud::StorageReference ref = cloud->storage().refFromURL(url);
        // The path inside the storage shows where the copy lives: a URL still pointing into room
        // a's folders would fail here.
        EXPECT_TRUE(ref.fullPath().startsWith(QStringLiteral("chat_images/b/"))
                    || ref.fullPath().startsWith(QStringLiteral("chat_files/b/")))
            << ref.fullPath().toStdString();
        TestHttpClient http;
        const HttpAnswer a = http.get(url);
        EXPECT_EQ(a.status, 200) << url.toStdString();
        downloaded << QString::fromUtf8(a.body);
    }
    // Sorted because the listing order of the messages isn't part of the test; "file-bytes" comes
    // before "picture-bytes".
    downloaded.sort();
    EXPECT_EQ(downloaded, (QStringList { QStringLiteral("file-bytes"), QStringLiteral("picture-bytes") }));
}
