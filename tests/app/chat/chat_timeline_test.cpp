// The room's timeline against a real hub: the life of each send, told as the row ranges a view follows.
// Every case starts in a room holding one message of another user (row 0), so the local rows start at 1.
#include "app/features/chat/chat_send.h"
#include "app/features/chat/chat_timeline.h"
#include "tests/app/chat/chat_fixture.h"

#include <QTimer>

#include <QCoroSignal>

using namespace quillmere::app;
using namespace quillmere::app::testing;

namespace {

// How the hub's store treats the first send of a case. Failing and holding apply to that first
// send alone, so a retry goes through.
enum class Hub { Stores, FailsFirst, HoldsFirst };
// The actions a case is made of, carried out by run(). Those that depend on the hub return after
// their effect has been seen, so the next step starts from a known state.
enum class Step { SendText, SendFile, AckedOrFailed, Retry, Remove, Release, TextArrives, FileArrives };

// A send's life as a list of steps and the row changes they must cause. The order of the ranges
// matters, because a view applies them one after the other and each index counts on the changes
// before it.
struct LifeCase {
    const char *name;
    Hub hub;
    std::vector<Step> steps;
    QStringList ranges; // what the view was told, in order
    int localRowsAtEnd;
};

// The id of the first file placeholder in a new timeline. fileFrame() names it as tempId and
// fileMessageId() finds the row by it, so the helpers serve one file per timeline.
const char *kFileRow = "__pending_file_0";

// SetUp() prepares the room, open() connects a client with a chosen hub behaviour, and run() plays
// single steps while the signal handlers write into ranges. open() has to come before run(), since
// it creates the timeline.
class Timeline : public ChatHub {
protected:
    void SetUp() override
    {
        ChatHub::SetUp();
        // Each start lets one held send go; a repeating timer would keep on firing.
        gate.setSingleShot(true);
        storeGroupRoom(kRoom, { { QStringLiteral("members"), QStringList { "me", "u2" } } });
        // This page is the history a joining client receives, the one message that open() waits
        // for and that takes row 0.
        services->groupPageResult = { QVariantMap { { "id", "a1" },
                                                    { "kind", "text" },
                                                    { "senderUid", "u2" },
                                                    { "text", "안녕" },
                                                    { "createdAt", 1000 } } };
    }

    // The room's one message, then every range written down as "+first..last", "~first..last",
    // "-first..last" or "reset".
    void open(Hub behaviour)
    {
        // The parameters are taken by value so that they live in the coroutine while it is
        // suspended. The handler stores nothing and broadcasts nothing: a message appears in the
        // room only when a step sends it there.
        services->onSendMessage = [this, behaviour](QString, QVariantMap message) -> QCoro::Task<void> {
            ++sends;
            // The exception becomes the failure answer of this send. The counter is already at 1,
            // so the retry arrives as send 2 and succeeds.
            if (sends == 1 && behaviour == Hub::FailsFirst)
                throw hub::HubError(QStringLiteral("StateError"), QStringLiteral("upload failed"));
            // Suspends the send without an answer until the gate fires, which Step::Release brings
            // about.
            if (sends == 1 && behaviour == Hub::HoldsFirst)
                co_await qCoro(&gate, &QTimer::timeout);
            Q_UNUSED(message);
        };
        // Counted from zero for each opened room, because the fixture is reused for several cases
        // and the first send is the special one.
        sends = 0;
        hubClient = std::make_unique<hub::HubClient>(QStringLiteral("me"), kRoom);
        hubClient->setTimings(fastClientTimings());
        // What deliverToRoom waits on.
        QObject::connect(hubClient.get(), &hub::HubClient::frameReceived,
                         [this](const QVariantMap &frame) { events.append(frame); });
        timeline = std::make_unique<ChatTimeline>(*hubClient, QStringLiteral("me"));
        // The hold outlasts the confirmation: the late acknowledgement comes after the failure.
        timeline->setTimings({ behaviour == Hub::HoldsFirst ? 100 : 20000 });
        // Makes one recorder per kind of change. The sign is captured as a bare pointer, which is
        // fine for string literals as they live as long as the program.
        const auto note = [this](const char *sign) {
            return [this, sign](int first, int last) {
                ranges << QStringLiteral("%1%2..%3").arg(QLatin1String(sign)).arg(first).arg(last);
            };
        };
        QObject::connect(timeline.get(), &ChatTimeline::rowsInserted, note("+"));
        QObject::connect(timeline.get(), &ChatTimeline::rowsChanged, note("~"));
        QObject::connect(timeline.get(), &ChatTimeline::rowsRemoved, note("-"));
        QObject::connect(timeline.get(), &ChatTimeline::rowsReset,
                         [this] { ranges << QStringLiteral("reset"); });
        // Being connected does not mean that the history is in, so the message count is waited for
        // as well. The signals are already hooked up by then, hence the clearing of the ranges
        // afterwards.
        QCoro::waitFor(hubClient->connect());
        ASSERT_TRUE(spinUntil([&] { return timeline->messageCount() == 1; }));
        ranges.clear(); // the join's history
    }

    void TearDown() override
    {
        // The timeline works on the client, so it goes first. The client is then disposed and
        // awaited before its destruction. It may be null here, because the table test tears down
        // once before it has opened any room.
        timeline.reset();
        if (hubClient)
            QCoro::waitFor(hubClient->dispose());
        hubClient.reset();
        ChatHub::TearDown();
    }

    // Carries no id of its own, and no local row is named when it is sent. That is why a text has
    // no row of its own while it waits.
    QVariantMap textFrame() const
    {
        return { { "type", "send" },
                 { "roomId", kRoom },
                 { "payload", QVariantMap { { "kind", "text" }, { "text", QStringLiteral("잘 지내?") } } } };
    }

    // The tempId is the placeholder's row id, which ties the hub's messages about this file to the
    // row already on screen.
    QVariantMap fileFrame() const
    {
        return { { "type", "send" },
                 { "roomId", kRoom },
                 { "payload",
                   QVariantMap { { "kind", "file_path" },
                                 { "filePath", "/tmp/보고서.pdf" },
                                 { "fileName", QStringLiteral("보고서.pdf") },
                                 { "senderUid", "me" },
                                 { "tempId", QLatin1String(kFileRow) } } } };
    }

    // A failed ASSERT leaves only this function, not the test, so a caller that goes on to further
    // steps has to check HasFatalFailure().
    void run(Step step)
    {
        switch (step) {
        case Step::SendText:
            // Kept so that the end of a case can ask whether the timeline still knows this send.
            requestId = timeline->send(textFrame());
            break;
        case Step::SendFile:
            // The placeholder goes in before the send, and the send is told its row id. A failure
            // can then turn that row into the failed one ("~1..1"), where a failed text has to add
            // a row ("+1..1").
            timeline->addLocalRow(
                filePlaceholder(timeline->nextLocalSeq(), "me", QStringLiteral("보고서.pdf"), 2000));
            requestId = timeline->send(fileFrame(), QLatin1String(kFileRow));
            break;
        case Step::AckedOrFailed:
            // The hub's answer, or the failure the timeline reports in its place.
            ASSERT_TRUE(spinUntil([&] { return timeline->waitingCount() == 0; }));
            break;
        case Step::Retry:
            // The failed row is looked up now, as its id differs between texts and files. Waiting
            // again for zero open sends means the second answer is in when the step ends.
            timeline->retry(failedRow());
            ASSERT_TRUE(spinUntil([&] { return timeline->waitingCount() == 0; }));
            break;
        case Step::Remove:
            timeline->remove(failedRow());
            break;
        case Step::Release: {
            // The held send lands now; its acknowledgement follows its failure.
            const int before = static_cast<int>(timeline->localRows().size());
            // A timeout of 0 fires on the next pass of the event loop, so the send resumes while
            // spinUntil runs. The loss of a local row is the visible sign that the late
            // acknowledgement was taken.
            gate.start(0);
            ASSERT_TRUE(spinUntil([&] { return timeline->localRows().size() < before; }));
            break;
        }
        case Step::TextArrives:
            // Broadcast by hand, because the send handler stores nothing. The count of 2 is the
            // message from the history plus this one.
            hub->broadcastMessage(
                kRoom,
                data::ChatMessage::fromMap(QVariantMap { { "id", "x1" },
                                                         { "kind", "text" },
                                                         { "senderUid", "me" },
                                                         { "text", QStringLiteral("잘 지내?") },
                                                         { "createdAt", 3000 } }));
            ASSERT_TRUE(spinUntil([&] { return timeline->messageCount() == 2; }));
            break;
        case Step::FileArrives:
            // Stored under the id the file's send named.
            hub->broadcastMessage(
                kRoom,
                data::ChatMessage::fromMap(QVariantMap { { "id", fileMessageId() },
                                                         { "kind", "file" },
                                                         { "senderUid", "me" },
                                                         { "tempId", fileMessageId() },
                                                         { "fileName", QStringLiteral("보고서.pdf") },
                                                         { "fileUrl", "http://127.0.0.1:1/r.pdf" },
                                                         { "createdAt", 3000 } }));
            ASSERT_TRUE(spinUntil([&] { return timeline->messageCount() == 2; }));
            break;
        }
    }

    // The message id that the placeholder carries, which is a different thing from the row's own
    // id. Gives an empty string when there is no such row.
    QString fileMessageId() const
    {
        for (const QVariantMap &row : timeline->localRows())
            if (row.value("id") == QLatin1String(kFileRow))
                return row.value("messageId").toString();
        return {};
    }

    // The first local row that has failed, or an empty string. The cases have one send each, so
    // there is no second one to confuse it with.
    QString failedRow() const
    {
        for (const QVariantMap &row : timeline->localRows())
            if (timeline->isFailed(row.value("id").toString()))
                return row.value("id").toString();
        return {};
    }

    const QString kRoom = QStringLiteral("g-life");
    std::unique_ptr<hub::HubClient> hubClient;
    std::unique_ptr<ChatTimeline> timeline;
    QStringList ranges;
    QString requestId;
    QTimer gate; // started only to let a held send land
    int sends = 0;
};

// In the stored file case the placeholder stands at row 1. Its message is inserted in front of it
// at row 1 and pushes it to row 2, which gives "+1..1" and then "-2..2". In the retried text case
// the failed row comes, changes to sending and goes, and then the message takes row 1.
TEST_F(Timeline, EachSendLifeToldAsRowRanges)
{
    const LifeCase cases[] = {
        { "a text confirmed: no row until its message comes",
          Hub::Stores,
          { Step::SendText, Step::AckedOrFailed, Step::TextArrives },
          { "+1..1" },
          0 },
        { "a text failed, then sent again: its row comes, turns to sending, goes with the acknowledgement",
          Hub::FailsFirst,
          { Step::SendText, Step::AckedOrFailed, Step::Retry, Step::TextArrives },
          { "+1..1", "~1..1", "-1..1", "+1..1" },
          0 },
        { "a text failed, then removed",
          Hub::FailsFirst,
          { Step::SendText, Step::AckedOrFailed, Step::Remove },
          { "+1..1", "-1..1" },
          0 },
        { "a text not confirmed in time, then acknowledged late: the failed row goes",
          Hub::HoldsFirst,
          { Step::SendText, Step::AckedOrFailed, Step::Release },
          { "+1..1", "-1..1" },
          0 },
        { "a file's placeholder retired by its message: the message in front, the placeholder out",
          Hub::Stores,
          { Step::SendFile, Step::AckedOrFailed, Step::FileArrives },
          { "+1..1", "+1..1", "-2..2" },
          0 },
        { "a file failed: its placeholder turns into the failed row, then is sent again",
          Hub::FailsFirst,
          { Step::SendFile, Step::AckedOrFailed, Step::Retry, Step::FileArrives },
          { "+1..1", "~1..1", "~1..1", "+1..1", "-2..2" },
          0 },
        { "a file failed, then removed",
          Hub::FailsFirst,
          { Step::SendFile, Step::AckedOrFailed, Step::Remove },
          { "+1..1", "~1..1", "-1..1" },
          0 },
    };
    for (const LifeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // googletest has run SetUp() once before the test body and will run TearDown() once after
        // it. Swapping the two here gives every row a new hub and client and keeps the calls
        // paired.
        TearDown();
        SetUp();
        open(c.hub);
        for (const Step step : c.steps) {
            run(step);
            // Without this check the remaining steps would run on a timeline that did not reach
            // the expected state.
            if (HasFatalFailure())
                return;
        }
        EXPECT_EQ(ranges, c.ranges);
        EXPECT_EQ(timeline->localRows().size(), c.localRowsAtEnd);
        // Whatever the path, nothing may be left behind: no send waits, the request is forgotten,
        // and the rows are the messages plus the local rows.
        EXPECT_EQ(timeline->waitingCount(), 0);
        EXPECT_FALSE(timeline->sendState(requestId).has_value()) << "the send's life has ended";
        EXPECT_EQ(timeline->rowCount(), timeline->messageCount() + timeline->localRows().size());
    }
}

// Covers the changes that come from others. A deleted message stays as a changed row ("~0..0"), a
// removed one leaves the list ("-0..0"), and a history is reported as one reset, without single
// ranges.
TEST_F(Timeline, AHistoryIsAResetAndALiveMessageOneRow)
{
    open(Hub::Stores);
    hub->broadcastMessage(
        kRoom,
        data::ChatMessage::fromMap(
            QVariantMap { { "id", "a2" }, { "senderUid", "u2" }, { "text", "둘" }, { "createdAt", 2000 } }));
    // The broadcast goes through the hub and arrives later, so its effect is waited for. Frames
    // given to deliverToRoom need no such wait, as it returns once the client has received them.
    ASSERT_TRUE(spinUntil([&] { return timeline->messageCount() == 2; }));
    deliverToRoom(kRoom, { { "type", "message_deleted" }, { "roomId", kRoom }, { "id", "a1" } });
    deliverToRoom(kRoom, { { "type", "message_removed" }, { "roomId", kRoom }, { "id", "a1" } });
    deliverToRoom(kRoom,
                  { { "type", "history" },
                    { "roomId", kRoom },
                    { "messages", QVariantList { QVariantMap { { "id", "a0" }, { "createdAt", 10 } } } } });
    EXPECT_EQ(ranges, (QStringList { "+1..1", "~0..0", "-0..0", "reset" }));
    QStringList ids;
    for (const QVariantMap &row : timeline->allRows())
        ids << row.value("id").toString();
    // The history names a0 alone, yet a2 stays: a history is merged with the live messages already
    // there. a0 stands first because its time, 10, is before 2000.
    EXPECT_EQ(ids, (QStringList { "a0", "a2" })) << "a removed message never comes back";
}

// The hub's frames of a file's upload ("file": uploading, then with its URL, or withdrawn) under the id the
// stored message will have.
QVariantMap uploadFrame(const QString &id, const QString &sender, const QVariant &url, bool uploading,
                        bool failed = false)
{
    // id and tempId are the same, as in the stored message that follows, so frames and message
    // meet in one row. The url is a null value until the upload has one.
    QVariantMap frame { { "type", "file" },
                        { "id", id },
                        { "tempId", id },
                        { "kind", "file" },
                        { "fileName", "계획.txt" },
                        { "fileUrl", url },
                        { "isUploading", uploading },
                        { "senderUid", sender },
                        { "createdAt", 2000 } };
    // The key is added for a failed upload and left out otherwise, so an ordinary frame does not
    // carry it even as false.
    if (failed)
        frame.insert("uploadFailed", true);
    return frame;
}

// Follows four files in one room, so each part builds on the rows the earlier ones left: up1 at
// row 1, up3 at row 2, up2 at row 3, and then this window's own file.
TEST_F(Timeline, AFilesUploadIsOneRowFromItsFirstFrameToItsStoredMessage)
{
    open(Hub::Stores);
    const QVariant none = QVariant::fromValue(nullptr);
    const QString url = QStringLiteral("http://127.0.0.1:1/p.txt");
    // Sends the finished message through the hub. It has no isUploading key, and the checks below
    // use the absence of that key to tell a stored message from an upload.
    const auto storedFile = [&](const QString &id, const QString &sender) {
        hub->broadcastMessage(kRoom,
                              data::ChatMessage::fromMap({ { "id", id },
                                                           { "kind", "file" },
                                                           { "senderUid", sender },
                                                           { "tempId", id },
                                                           { "fileName", "계획.txt" },
                                                           { "fileUrl", url },
                                                           { "createdAt", 3000 } }));
    };

    // Another window's file: its row comes with the first frame, takes the URL, then the stored message.
    deliverToRoom(kRoom, uploadFrame("up1", "u2", none, true));
    // Another user's upload counts as a message and not as a local row, so the room's first
    // message and this file make 2.
    ASSERT_EQ(timeline->messageCount(), 2);
    EXPECT_TRUE(timeline->rowAt(1).value("isUploading").toBool());
    deliverToRoom(kRoom, uploadFrame("up1", "u2", url, false));
    EXPECT_EQ(timeline->rowAt(1).value("fileUrl").toString(), url);
    storedFile("up1", "u2");
    // The number of rows does not change when the stored message replaces the upload, so the
    // vanished key is what can be waited for.
    ASSERT_TRUE(spinUntil([&] { return !timeline->rowAt(1).contains("isUploading"); }));
    EXPECT_EQ(timeline->rowCount(), 2);
    // A late frame of its upload changes nothing, and a history that brings the stored message keeps it
    // once.
    deliverToRoom(kRoom, uploadFrame("up1", "u2", none, true));
    EXPECT_FALSE(timeline->rowAt(1).contains("isUploading"));
    // One insert for the first frame, one change for the URL and one for the stored message. The
    // late frame adds no fourth entry.
    EXPECT_EQ(ranges, (QStringList { "+1..1", "~1..1", "~1..1" }));
    deliverToRoom(
        kRoom,
        { { "type", "history" }, { "roomId", kRoom }, { "messages", QVariantList { timeline->rowAt(1) } } });
    EXPECT_EQ(timeline->rowCount(), 2);

    // A history while a file uploads: the stored message it brings takes the upload's place.
    deliverToRoom(kRoom, uploadFrame("up3", "u2", url, false));
    ASSERT_EQ(timeline->messageCount(), 3);
    // The stored form is made from the uploading row itself: same id and content, without the
    // upload key and with the type of a message.
    QVariantMap storedUp3 = timeline->rowAt(2);
    storedUp3.remove("isUploading");
    storedUp3.insert("type", "message");
    deliverToRoom(kRoom,
                  { { "type", "history" }, { "roomId", kRoom }, { "messages", QVariantList { storedUp3 } } });
    // The history holds up3 alone, but the two messages before it stay and up3 is not doubled, so
    // the count remains 3.
    ASSERT_EQ(timeline->messageCount(), 3);
    for (const QVariantMap &row : timeline->allRows())
        EXPECT_FALSE(row.contains("isUploading")) << row.value("id").toString().toStdString();

    // An upload that failed goes without a trace: a later try stored under the same id shows.
    ranges.clear();
    deliverToRoom(kRoom, uploadFrame("up2", "u2", none, true));
    deliverToRoom(kRoom, uploadFrame("up2", "u2", none, false, true));
    // Three messages fill rows 0 to 2, so the upload enters and leaves at row 3. The ranges were
    // cleared before because the histories above had added their own entries.
    EXPECT_EQ(ranges, (QStringList { "+3..3", "-3..3" }));
    EXPECT_EQ(timeline->messageCount(), 3);
    storedFile("up2", "u2");
    ASSERT_TRUE(spinUntil([&] { return timeline->messageCount() == 4; }));

    // This window's own file: its placeholder follows the upload and its stored message takes its place;
    // the room never shows two rows of it.
    run(Step::SendFile);
    // Read while the placeholder is still there. An empty id would make the frames below belong to
    // no row, so the test stops in that case.
    const QString mine = fileMessageId();
    ASSERT_FALSE(mine.isEmpty());
    // Four messages and one placeholder, 5 rows. The count has to stay at 5 through the upload and
    // after the message has replaced the placeholder.
    const int rows = timeline->rowCount();
    deliverToRoom(kRoom, uploadFrame(mine, "me", none, true));
    deliverToRoom(kRoom, uploadFrame(mine, "me", url, false));
    EXPECT_EQ(timeline->rowCount(), rows);
    // For this window's own file the frames update the placeholder among the local rows; they add
    // no message row beside it.
    EXPECT_EQ(timeline->localRows().value(0).value("fileUrl").toString(), url);
    EXPECT_FALSE(timeline->localRows().value(0).value("isUploading").toBool());
    storedFile(mine, "me");
    // The placeholder's leaving is the last change to wait for. The message then stands at the
    // end, row 4 of 5.
    ASSERT_TRUE(spinUntil([&] { return timeline->localRows().isEmpty(); }));
    EXPECT_EQ(timeline->rowCount(), rows);
    EXPECT_EQ(timeline->rowAt(rows - 1).value("id").toString(), mine);
}

// The failed row here is a message of the room, the hub's own copy, and not a local row. Taking it
// out must hide it for now without barring its id, unlike a message that the room itself has
// removed.
TEST_F(Timeline, AnUncertainTextTakenOutByTheUserShowsAgainWhenTheCloudTakesIt)
{
    // The cloud cannot be reached: the hub's commit shows its local copy (no time yet) and waits.
    open(Hub::HoldsFirst);
    QString localId;
    // Replaces the handler that open() installed; HoldsFirst is still needed for its short
    // confirmation limit. The copy is broadcast without createdAt, and the send then stays
    // suspended, so no acknowledgement arrives. localId is captured by reference to bring the id
    // out to the test.
    services->onSendMessage = [this, &localId](QString room, QVariantMap message) -> QCoro::Task<void> {
        localId = message.value("messageId").toString();
        hub->broadcastMessage(room,
                              data::ChatMessage::fromMap({ { "id", localId },
                                                           { "kind", "text" },
                                                           { "text", message.value("text") },
                                                           { "senderUid", "me" },
                                                           { "readBy", QStringList { "me" } } }));
        co_await qCoro(&gate, &QTimer::timeout);
    };
    run(Step::SendText);
    // localId stays empty until the handler has run, so the second condition keeps an empty id
    // from counting as the failed one.
    ASSERT_TRUE(spinUntil([&] { return timeline->isFailed(localId) && !localId.isEmpty(); }));
    EXPECT_EQ(timeline->messageCount(), 2) << "the local copy is the failed row";
    timeline->remove(localId);
    EXPECT_EQ(timeline->messageCount(), 1);

    // Later the cloud takes the write after all: the room holds it, and so does the window.
    deliverToRoom(kRoom,
                  { { "type", "message_read_updated" },
                    { "roomId", kRoom },
                    { "id", localId },
                    { "readBy", QStringList { "me" } },
                    { "createdAt", 5000 } });
    // The frame is an update and not a new message, yet it brings the row back: a time given by
    // the cloud proves that the room holds the message.
    ASSERT_EQ(timeline->messageCount(), 2);
    EXPECT_EQ(timeline->rowAt(1).value("id").toString(), localId);
    // The copy had no time, so 5000 can only have come from this update.
    EXPECT_EQ(timeline->rowAt(1).value("createdAt").toLongLong(), 5000);
    EXPECT_FALSE(timeline->rowAt(1).value(kSendFailedKey).toBool());
    // A history of the room (a reconnection's) shows it once.
    deliverToRoom(
        kRoom,
        { { "type", "history" }, { "roomId", kRoom }, { "messages", QVariantList { timeline->rowAt(1) } } });
    EXPECT_EQ(timeline->messageCount(), 2);
    // Lets the suspended send finish when the event loop next runs, which happens while TearDown()
    // waits for the client to be disposed.
    gate.start(0);
}

} // namespace
