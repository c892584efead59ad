// Sending from the chat window: the frames of each combination of picture, file, text and reply, the
// shrinking of pictures, and a send through a real hub with its placeholders until the hub's copies come.
#include "app/core/temp_files.h"
#include "app/data/paths.h"
#include "app/features/chat/chat_send.h"
#include "app/features/chat/chat_timeline.h"
#include "tests/app/chat/chat_fixture.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoroSignal>

using namespace quillmere::app;
using namespace quillmere::app::testing;

namespace {

// The room id used by the frame table and the window tests alike: the record stored in SetUp, the
// windows opened and the messages broadcast must all name the same room to meet.
const QString kGroup = QStringLiteral("g1");

// A frame without a payload gives an empty map, so a malformed frame fails the value checks
// instead of stopping the test.
QVariantMap payloadOf(const QVariantMap &frame)
{
    return frame.value(QStringLiteral("payload")).toMap();
}

// One row of the table: what the composer holds and which frames must come of it. `kinds` fixes
// the order as well as the set, and an empty list means that no frame may be made.
struct FrameCase {
    const char *name;
    ComposerSend send;
    QStringList kinds;
    bool replyOnImageAndText; // the target travels with the picture and text frames
};

// Calls sendFrames directly, with no hub or window, and checks each case twice: first the list of
// kinds, then the payload of each frame by its kind.
TEST(SendFrames, OrderAndShapeForEachCombination)
{
    // This target has a kind but no text, so its preview has to come from the kind: an image is
    // previewed as "사진". The next one has an empty id and a blank text, which makes it unusable
    // for the picture and text frames.
    const QVariantMap reply { { "id", "m9" }, { "kind", "image" }, { "senderNickname", "민수" } };
    const QVariantMap replyWithoutId { { "id", "" }, { "text", "  " }, { "senderNickname", "민수" } };
    const PendingFile file { QStringLiteral("보고서.pdf"), QStringLiteral("/tmp/보고서.pdf"), 10 };
    const FrameCase cases[] = {
        { "text only", { "안녕", {}, std::nullopt, {} }, { "text" }, false },
        { "a picture with an empty composer",
          { "", "/tmp/a.png", std::nullopt, {} },
          { "image_path" },
          false },
        { "a file only", { "", {}, file, {} }, { "file_path" }, false },
        { "all three, in the order picture, file, text",
          { "같이 봐", "/tmp/a.png", file, reply },
          { "image_path", "file_path", "text" },
          true },
        { "a reply without an id travels only with the file",
          { "네", "/tmp/a.png", file, replyWithoutId },
          { "image_path", "file_path", "text" },
          false },
        { "blanks with nothing pending send nothing", { "   ", {}, std::nullopt, reply }, {}, false },
    };
    for (const FrameCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The shrunk path and the placeholder id are passed in every case, even for text alone.
        // Whether a picture or file frame is made must therefore follow from the composer's
        // content, not from these two arguments.
        const QList<QVariantMap> frames = sendFrames(kGroup, QStringLiteral("me"), c.send,
                                                     QStringLiteral("/tmp/img_1.jpg"), "__pending_file_4");
        QStringList kinds;
        for (const QVariantMap &f : frames) {
            EXPECT_EQ(f.value("type"), QStringLiteral("send"));
            EXPECT_EQ(f.value("roomId"), kGroup);
            kinds << payloadOf(f).value("kind").toString();
        }
        // Stops the test at a wrong count or order, since the payload checks below would then only
        // add noise. In the blanks case both lists are empty and the next loop has nothing to
        // check.
        ASSERT_EQ(kinds, c.kinds);
        for (const QVariantMap &f : frames) {
            const QVariantMap p = payloadOf(f);
            const QString kind = p.value("kind").toString();
            if (kind == QLatin1String("image_path")) {
                // Both paths name the shrunk picture, although the composer held /tmp/a.png: the
                // picked file's path must not slip into the frame.
                EXPECT_EQ(p.value("imagePath"), QStringLiteral("/tmp/img_1.jpg"));
                EXPECT_EQ(p.value("localPath"), QStringLiteral("/tmp/img_1.jpg"));
            } else if (kind == QLatin1String("file_path")) {
                EXPECT_EQ(p.value("filePath"), file.path);
                EXPECT_EQ(p.value("fileName"), file.name);
                EXPECT_EQ(p.value("senderUid"), QStringLiteral("me"));
                EXPECT_EQ(p.value("tempId"), QStringLiteral("__pending_file_4"));
                // The file frame carries any target, with or without an id.
                EXPECT_EQ(p.value("replyTo").toMap(), c.send.replyTo);
            } else {
                EXPECT_EQ(p.value("text"), c.send.text.trimmed());
            }
            // The file frame's target was compared above under its own rule. Pictures and text
            // share the stricter one: a usable target comes with a preview and a nickname,
            // otherwise all three stay empty, as for the target with the empty id.
            if (kind != QLatin1String("file_path")) {
                if (c.replyOnImageAndText) {
                    EXPECT_EQ(p.value("replyTo").toMap(), c.send.replyTo);
                    EXPECT_EQ(p.value("replyPreview"), QStringLiteral("사진"));
                    EXPECT_EQ(p.value("replySenderNickname"), QStringLiteral("민수"));
                } else {
                    // A missing key and a null value both pass here; a map with an empty id inside
                    // would not.
                    EXPECT_TRUE(p.value("replyTo").isNull());
                    EXPECT_EQ(p.value("replyPreview"), QString());
                    EXPECT_EQ(p.value("replySenderNickname"), QString());
                }
            }
        }
    }
}

// A JPEG whose EXIF orientation says "turn 90° clockwise to show it".
QByteArray jpegRotated(const QImage &image)
{
    // Qt writes an ordinary JPEG into memory first; the orientation block is then built by hand
    // and spliced in, so the stored pixels stay unturned.
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 95);
    // Each piece is given its length because the literals contain zero bytes: without it
    // QByteArray would stop at the first one and cut the block short.
    const QByteArray tiff = QByteArray("MM\x00\x2a\x00\x00\x00\x08", 8) + QByteArray("\x00\x01", 2)
        + QByteArray("\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00", 12) + QByteArray(4, '\0');
    const QByteArray body = QByteArray("Exif\x00\x00", 6) + tiff;
    // The segment's length field counts its own two bytes as well as the body, but not the marker.
    // Here the body is 6 + 8 + 2 + 12 + 4 = 32 bytes, so 34 is written, high byte first: 0, then
    // 34.
    const int length = static_cast<int>(body.size()) + 2;
    QByteArray app1("\xFF\xE1", 2);
    app1.append(static_cast<char>(length >> 8)).append(static_cast<char>(length & 0xFF)).append(body);
    // The segment goes right behind the two bytes that start a JPEG, ahead of everything Qt wrote
    // after them.
    return jpeg.left(2) + app1 + jpeg.mid(2);
}

// A valid `expected` is compared exactly. An invalid one, QSize(-1, -1), marks a case where only
// the pixel cap and the rough shape are checked.
struct ShrinkCase {
    const char *name;
    QByteArray bytes;
    QSize expected;
};

// Encodes in memory, so that a case can choose its format freely. The test writes these bytes to
// files without a suffix, which leaves only the content to tell the format by.
QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return out;
}

// The expected sizes come from a width of 1280 with the height in proportion: 2000 × 1280 / 3000 =
// 853.3, so 853; 480 doubles to 960; the turned 100 × 200 picture gives 2560.
TEST(ShrinkPicture, SizesRotationAlphaAndTheCap)
{
    QTemporaryDir dir;
    QImage wide(3000, 2000, QImage::Format_RGB32);
    wide.fill(Qt::darkCyan);
    QImage small(640, 480, QImage::Format_RGB32);
    small.fill(Qt::darkRed);
    QImage upright(200, 100, QImage::Format_RGB32); // stored 200 × 100, shown 100 × 200
    upright.fill(Qt::darkGreen);
    QImage clear(300, 300, QImage::Format_ARGB32);
    clear.fill(Qt::transparent);
    // At a width of 1280 this one would be 640,000 pixels high, over 800 million pixels in all, so
    // the usual width cannot hold and the cap has to decide.
    QImage tall(10, 5000, QImage::Format_RGB32);
    tall.fill(Qt::black);
    const ShrinkCase cases[] = {
        { "3000 × 2000 becomes 1280 × 853", encoded(wide, "PNG"), QSize(1280, 853) },
        { "640 wide is enlarged", encoded(small, "BMP"), QSize(1280, 960) },
        { "the EXIF orientation is applied first", jpegRotated(upright), QSize(1280, 2560) },
        { "transparent pixels become white", encoded(clear, "PNG"), QSize(1280, 1280) },
        { "an extreme aspect ratio stays under the pixel cap", encoded(tall, "PNG"), QSize(-1, -1) },
    };
    int i = 0;
    for (const ShrinkCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QString in = dir.filePath(QStringLiteral("in%1").arg(++i));
        QFile file(in);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.bytes);
        // Closed before the shrink opens it by name, so that no bytes are still waiting in the
        // write buffer.
        file.close();
        const auto out = compressImageForDesktop(in);
        ASSERT_TRUE(out.has_value());
        QImageReader reader(*out);
        EXPECT_EQ(reader.format(), QByteArray("jpeg"));
        const QImage result = reader.read();
        if (c.expected.isValid()) {
            EXPECT_EQ(result.size(), c.expected);
        } else {
            // The source is 500 times as high as wide. Asking for more than 400 leaves room for
            // rounding a very small width, yet still catches a picture that was squashed to fit
            // the cap.
            EXPECT_LE(qint64(result.width()) * result.height(), kMaxShrunkPixels);
            EXPECT_GT(result.height(), result.width() * 400);
        }
        // The case is picked out by the word in its name, so renaming it would silently drop this
        // check. Transparent pixels carry black underneath: alpha merely thrown away would read
        // near 0, while white read back from a lossy JPEG may fall a little short of 255.
        if (QByteArray(c.name).contains("transparent")) {
            EXPECT_GT(qGray(result.pixel(640, 640)), 240);
        }
        // Removed by hand, as `dir` clears only its own folder and the result need not lie there.
        QFile::remove(*out);
    }
    // Two shrinks at once never share a file.
    const QString in = dir.filePath(QStringLiteral("in1"));
    // The first result is still on disk while the second is made from the same input, so neither
    // the input's name nor its content may decide the output's name.
    const auto a = compressImageForDesktop(in);
    const auto b = compressImageForDesktop(in);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    QFile::remove(*a);
    QFile::remove(*b);
    // Not a picture: none.
    QFile text(dir.filePath(QStringLiteral("note.txt")));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("hello");
    text.close();
    EXPECT_FALSE(compressImageForDesktop(text.fileName()).has_value());
}

// Records what reaches the hub's send service and answers at once, without broadcasting anything.
// Placeholders therefore stay until a test broadcasts the hub's copy itself, which lets it look at
// the state before and after.
class Send : public ChatHub {
protected:
    void SetUp() override
    {
        // Must come first: it creates the services that the room record and the send hook below
        // are put into.
        ChatHub::SetUp();
        storeGroupRoom(kGroup, { { QStringLiteral("members"), QStringList { "me", "u2" } } });
        services->onSendMessage = [this](QString, QVariantMap message) -> QCoro::Task<void> {
            sent.append(message);
            co_return;
        };
    }
    QList<QVariantMap> sent;
};

TEST_F(Send, ThroughTheHubWithPlaceholdersUntilTheHubsCopiesCome)
{
    QTemporaryDir dir;
    const QString picture = dir.filePath(QStringLiteral("cat.png"));
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::darkYellow);
    ASSERT_TRUE(image.save(picture));
    const QString document = dir.filePath(QStringLiteral("보고서.pdf"));
    QFile doc(document);
    ASSERT_TRUE(doc.open(QIODevice::WriteOnly));
    doc.write("%PDF");
    doc.close();

    ChatRoomWindow &w = openWindow(kGroup);
    ASSERT_TRUE(waitJoined());
    // The blanks around the text are deliberate: the message that arrives is expected without
    // them.
    ComposerSend send {
        QStringLiteral(" 같이 봐 "), picture, PendingFile { QStringLiteral("보고서.pdf"), document, 4 }, {}
    };
    w.sendComposed(send);
    // The frames travel over a real connection, so the test turns the event loop until all three
    // are in before it indexes `sent`.
    ASSERT_TRUE(spinUntil([&] { return sent.size() == 3; }));
    EXPECT_EQ(sent[0].value("kind"), QStringLiteral("image_path"));
    EXPECT_EQ(sent[1].value("kind"), QStringLiteral("file_path"));
    EXPECT_EQ(sent[2].value("text"), QStringLiteral("같이 봐"));
    const QString shrunk = sent[0].value("imagePath").toString();
    EXPECT_NE(shrunk, picture) << "the shrunk copy goes, not the picked file";
    EXPECT_TRUE(QFileInfo::exists(shrunk));

    // Two placeholders numbered from one counter, after every message of the hub.
    const QList<QVariantMap> pending = w.timeline().localRows();
    // Three messages but two rows: the text leaves no placeholder in this room, only the picture
    // and the file do.
    ASSERT_EQ(pending.size(), 2);
    EXPECT_EQ(pending[0].value("id"), QStringLiteral("__pending_0"));
    EXPECT_EQ(pending[0].value("localPath"), shrunk);
    EXPECT_EQ(pending[1].value("id"), QStringLiteral("__pending_file_1"));
    // Skipping the first messageCount() rows leaves exactly the placeholders, which proves that
    // they come last and in sending order.
    EXPECT_EQ(w.timeline().allRows().mid(w.timeline().messageCount()), pending);

    // The hub's copy of the picture retires its placeholder and frees the shrunk file; the file's copy
    // retires the other: each by the message id its send named, which the hub stores it under.
    const QString pictureId = sent[0].value("messageId").toString();
    const QString fileId = sent[1].value("messageId").toString();
    ASSERT_FALSE(pictureId.isEmpty());
    ASSERT_FALSE(fileId.isEmpty());
    EXPECT_EQ(pending[0].value("messageId").toString(), pictureId);
    EXPECT_EQ(pending[1].value("messageId").toString(), fileId);
    // Another picture of mine (sent from another window) is not this one.
    const int before = w.timeline().messageCount();
    hub->broadcastMessage(
        kGroup,
        quillmere::app::data::ChatMessage::fromMap({ { "id", "i0" },
                                                     { "kind", "image" },
                                                     { "senderUid", "me" },
                                                     { "imageUrl", "http://127.0.0.1:1/dog.jpg" },
                                                     { "createdAt", 1999 } }));
    // Waits until the foreign picture is in the timeline; otherwise the next check would pass
    // merely because the message had not arrived yet.
    ASSERT_TRUE(spinUntil([&] { return w.timeline().messageCount() == before + 1; }));
    EXPECT_EQ(w.timeline().localRows().size(), 2);
    hub->broadcastMessage(
        kGroup,
        quillmere::app::data::ChatMessage::fromMap({ { "id", pictureId },
                                                     { "kind", "image" },
                                                     { "senderUid", "me" },
                                                     { "imageUrl", "http://127.0.0.1:1/cat.jpg" },
                                                     { "createdAt", 2000 } }));
    ASSERT_TRUE(spinUntil([&] { return w.timeline().localRows().size() == 1; }));
    EXPECT_EQ(w.timeline().localRows()[0].value("id"), QStringLiteral("__pending_file_1"));
    // Checked without another wait: the shrunk file has to be gone by the time its row is.
    EXPECT_FALSE(QFileInfo::exists(shrunk));
    EXPECT_TRUE(QFileInfo::exists(picture)) << "the user's own file is never removed";
    hub->broadcastMessage(
        kGroup,
        quillmere::app::data::ChatMessage::fromMap({ { "id", fileId },
                                                     { "kind", "file" },
                                                     { "senderUid", "me" },
                                                     { "tempId", fileId },
                                                     { "fileName", "보고서.pdf" },
                                                     { "fileUrl", "http://127.0.0.1:1/r.pdf" },
                                                     { "createdAt", 2001 } }));
    ASSERT_TRUE(spinUntil([&] { return w.timeline().localRows().isEmpty(); }));
}

TEST_F(Send, OurOwnTemporaryPictureGoesOnceTheHubHasItsCopy)
{
    // A pasted or captured picture: a file of ours in the temporary folder, under a name no other process
    // makes.
    const QString pasted = uniqueTempPath(QStringLiteral("paste_"), QStringLiteral("png"));
    // Two calls with the same prefix and suffix must differ within one process; the process id in
    // the name keeps separate processes apart.
    EXPECT_NE(pasted, uniqueTempPath(QStringLiteral("paste_"), QStringLiteral("png")));
    EXPECT_TRUE(QFileInfo(pasted).fileName().contains(QString::number(QCoreApplication::applicationPid())));
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    ASSERT_TRUE(image.save(pasted));

    ChatRoomWindow &w = openWindow(kGroup);
    ASSERT_TRUE(waitJoined());
    ComposerSend send { {}, pasted, std::nullopt, {} };
    // This flag is what allows the window to delete the source picture. The test above leaves it
    // unset, and there the picked file survives.
    send.imageIsTemporary = true;
    w.sendComposed(send);
    ASSERT_TRUE(spinUntil([&] { return sent.size() == 1; }));
    const QString shrunk = sent[0].value("imagePath").toString();
    // Until the hub's copy arrives the main process may still upload from the path.
    EXPECT_TRUE(QFileInfo::exists(shrunk));
    EXPECT_TRUE(QFileInfo::exists(pasted));
    hub->broadcastMessage(
        kGroup,
        quillmere::app::data::ChatMessage::fromMap({ { "id", sent[0].value("messageId").toString() },
                                                     { "kind", "image" },
                                                     { "senderUid", "me" },
                                                     { "imageUrl", "http://127.0.0.1:1/p.jpg" },
                                                     { "createdAt", 2000 } }));
    // The row's end is the signal for both files: the shrunk copy and the pasted source are gone
    // together with it.
    ASSERT_TRUE(spinUntil([&] { return w.timeline().localRows().isEmpty(); }));
    EXPECT_FALSE(QFileInfo::exists(shrunk));
    EXPECT_FALSE(QFileInfo::exists(pasted));
}

TEST_F(Send, APictureThatCannotBeReadGoesBackToTheComposer)
{
    ChatRoomWindow &w = openWindow(kGroup);
    ASSERT_TRUE(waitJoined());
    std::optional<ComposerSend> refused;
    QObject::connect(&w, &ChatRoomWindow::sendRefused, [&](const ComposerSend &s) { refused = s; });
    w.sendComposed({ QStringLiteral("이거 봐"), QStringLiteral("/nonexistent/gone.png"), std::nullopt, {} });
    // No event loop turn lies between the send and this check, so the refusal has to be signalled
    // from within sendComposed, and the connection above has to be made before it.
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->text, QStringLiteral("이거 봐"));
    EXPECT_EQ(refused->imagePath, QStringLiteral("/nonexistent/gone.png"));
    EXPECT_TRUE(w.timeline().localRows().isEmpty());
    // A text send afterwards goes; nothing of the refused one went before it.
    w.sendComposed({ QStringLiteral("다시"), {}, std::nullopt, {} });
    ASSERT_TRUE(spinUntil([&] { return !sent.isEmpty(); }));
    // Had the refused text gone out as well, it would have been first on the same connection, and
    // so would show up in the count or as the first message.
    EXPECT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].value("text"), QStringLiteral("다시"));
}

TEST_F(Send, TheFirstTextOfANewOneToOneRoomShowsAtOnceWhileItsRoomIsMade)
{
    const QString room = QStringLiteral("dm_me_u2");
    // A one-to-one room is stored under the private chat path with `users`, unlike the group
    // record with its `members`.
    services->documents.insert(data::paths::privateChat(room), { { "users", QStringList { "me", "u2" } } });
    // The store shows its local copy of the write, as the room's listener does, before it answers.
    services->onSendMessage = [this, room](QString, QVariantMap message) -> QCoro::Task<void> {
        sent.append(message);
        hub->broadcastMessage(room,
                              data::ChatMessage::fromMap({ { "id", message.value("messageId") },
                                                           { "kind", "text" },
                                                           { "text", message.value("text") },
                                                           { "senderUid", "me" },
                                                           { "readBy", QStringList { "me" } } }));
        co_return;
    };
    // Making the room takes until the test lets it end.
    QTimer made;
    // With a single shot the timer fires once, on the start(0) further down, and never again.
    made.setSingleShot(true);
    QStringList asked;
    // Assembled by hand because openWindow builds its own context, without a room maker. Nothing
    // feeds `events` here either, so deliverToRoom, which waits on that list, cannot be used with
    // this window.
    client = std::make_unique<hub::HubClient>(QStringLiteral("me"), room);
    client->setTimings(fastClientTimings());
    ChatRoomContext context;
    context.client = client.get();
    context.endProcess = [this](int code) { exitCode = code; };
    context.ensureDirectRoom = [&made, &asked](QString me, QString other) -> QCoro::Task<> {
        // Noted before the coroutine suspends, so the request can be seen while the room is still
        // being made.
        asked << me + QLatin1Char('/') + other;
        co_await qCoro(&made, &QTimer::timeout);
    };
    // The context is moved into the window, so its hooks must all be set by now. It holds only a
    // plain pointer to the client, which the fixture keeps alive until the window is gone.
    window = std::make_unique<ChatRoomWindow>(std::move(context), room, QStringLiteral("u2"),
                                              QStringLiteral("me"));
    window->setTimings(fastWindowTimings());
    window->resize(420, 640);
    window->show();
    window->start();
    ASSERT_TRUE(waitJoined());
    ChatTimeline &timeline = window->timeline();

    window->sendComposed({ QStringLiteral("처음 인사"), {}, std::nullopt, {} });
    // At once, before anything reaches the hub: what was typed, in a row being sent.
    ASSERT_EQ(timeline.localRows().size(), 1);
    // Copied now, because the row is gone by the time its message id is compared with the message
    // that was sent.
    const QVariantMap row = timeline.localRows().first();
    EXPECT_EQ(row.value("text"), QStringLiteral("처음 인사"));
    EXPECT_TRUE(row.value("isUploading").toBool());
    EXPECT_FALSE(row.value(kSendFailedKey).toBool());
    // The loop has not turned since sendComposed, so the request for the room must have been made
    // within that call, while the text itself is held back.
    EXPECT_EQ(asked, QStringList { QStringLiteral("me/u2") });
    EXPECT_TRUE(sent.isEmpty());

    // The room is there: the text goes under the id its row named, and its message takes the row's place.
    made.start(0);
    ASSERT_TRUE(spinUntil([&] { return sent.size() == 1; }));
    EXPECT_EQ(sent[0].value("messageId"), row.value("messageId"));
    EXPECT_EQ(sent[0].value("text"), QStringLiteral("처음 인사"));
    ASSERT_TRUE(spinUntil([&] { return timeline.localRows().isEmpty() && timeline.waitingCount() == 0; }));
    // One row, not two: the hub's copy carries the same message id as the local row and replaces
    // it instead of standing beside it.
    ASSERT_EQ(timeline.rowCount(), 1);
    EXPECT_EQ(timeline.rowAt(0).value("id"), row.value("messageId"));
    EXPECT_EQ(timeline.rowAt(0).value("text"), QStringLiteral("처음 인사"));
    // The room is made once: the next send goes straight away.
    window->sendComposed({ QStringLiteral("두 번째"), {}, std::nullopt, {} });
    // A second request for the room would wait on a timer that no longer fires, and this text
    // would never arrive.
    ASSERT_TRUE(spinUntil([&] { return sent.size() == 2; }));
    EXPECT_EQ(asked.size(), 1);
}

} // namespace
