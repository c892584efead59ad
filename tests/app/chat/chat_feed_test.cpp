// The page's handling of the hub's message lists against a real hub: the effects of a first and of a
// later list (flash, sound, read mark, scroll) for each sender and window state, the placeholders a list
// retires, paging back, and read receipts repainted once.
#include "app/features/chat/chat_message_feed.h"
#include "app/features/chat/chat_room_state.h"
#include "app/features/chat/chat_send.h"
#include "app/features/chat/chat_timeline.h"
#include "app/features/chat/message_list/message_list.h"
#include "tests/app/chat/chat_fixture.h"

#include <QLineEdit>
#include <QTimer>
#include <QToolButton>

using namespace quillmere::app;
using namespace quillmere::app::testing;

namespace {

const QString kGroup = QStringLiteral("g1");

// Builds one message map as the hub would hand it over. Each caller gives id, sender and time; the
// text is derived from the id, so message("m3", ...) reads "message m3", which the search test at
// the end relies on.
QVariantMap message(const QString &id, const QString &sender, qint64 createdAt, const QString &kind = "text",
                    QVariantMap extra = {})
{
    QVariantMap m { { QStringLiteral("id"), id },
                    { QStringLiteral("roomId"), kGroup },
                    { QStringLiteral("senderUid"), sender },
                    { QStringLiteral("kind"), kind },
                    { QStringLiteral("text"), QStringLiteral("message %1").arg(id) },
                    { QStringLiteral("createdAt"), createdAt } };
    // Inserted last because insert replaces the value of a key already there: an extra "text"
    // overrides the derived one, while "fileName" or "imageUrl" is simply added.
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        m.insert(it.key(), it.value());
    return m;
}

// The ids of the rows, in their order.
QStringList ids(const QVariantList &rows)
{
    QStringList out;
    for (const QVariant &v : rows)
        out << v.toMap().value(QStringLiteral("id")).toString();
    return out;
}

// One page's feed over a client joined to the hub's room, with every effect counted.
struct FeedRig {
    // The initialisers follow the declaration order of the members, since timeline is built over
    // client, and feed over client, timeline and state. The effects capture this, so a rig must
    // stay where it was built.
    explicit FeedRig(const QString &roomId)
        : client(QStringLiteral("me"), roomId)
        , timeline(client, QStringLiteral("me"))
        , state(roomId, QStringLiteral("대화방"), QStringLiteral("me"))
    {
        client.setTimings(fastClientTimings());
        ChatMessageFeed::Effects effects;
        effects.flashTaskbarIfInactive = [this] { ++flashIfInactive; };
        effects.flashTaskbar = [this] { ++flash; };
        effects.playMessageSound = [this] { ++sound; };
        // Notes the list's size as well as the count, so a test can tell a mark taken after the
        // last message from one taken halfway through.
        effects.markRead = [this] {
            ++markRead;
            markedWith.append(timeline.messages().size());
        };
        feed = std::make_unique<ChatMessageFeed>(client, timeline, state, std::move(effects));
        ChatMessageFeed::Timings t;
        // With no delay the read mark needs only a turn of the event loop, which waitMessages()
        // provides. The flood test sets a longer delay of its own.
        t.markReadAfterMessageMs = 0;
        // Short, so that the test of an unanswered older page sees the guard run out quickly.
        t.olderPageGuardMs = 50;
        feed->setTimings(t);
        // Connected before the feed starts and the client joins, so the scroll caused by the first
        // list is counted too.
        QObject::connect(feed.get(), &ChatMessageFeed::scrollToEndRequested, [this] { ++scrolls; });
        feed->start();
        // Joins last, once effects, timings and feed are in place. waitFor runs an event loop
        // until the connection is made, and messages may already be handled during it.
        QCoro::waitFor(client.connect());
    }
    // Disposal is awaited in the destructor's body, while every member still exists. The members
    // go afterwards in reverse order, so the feed is destroyed before the timeline, state and
    // client it was built over.
    ~FeedRig() { QCoro::waitFor(client.dispose()); }

    // Waits for the list to hold n messages, then lets the delayed effects run.
    bool waitMessages(int n)
    {
        // Tests for exactly n, so it serves a list that shrinks as well as one that grows. A list
        // that has gone past n doesn't count as arrived.
        const bool arrived = spinUntil([&] { return timeline.messages().size() == n; });
        // The list can hold the message before its effects have run: a read mark with a delay of 0
        // still waits for the event loop. Without these turns the counts could be read too early.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
        return arrived;
    }
    // Clears the counters but not markedWith, which a test that reads it must clear itself.
    void resetCounts() { flashIfInactive = flash = sound = markRead = scrolls = 0; }

    // The order of these four members matters: each is constructed after those it refers to and
    // destroyed before them.
    hub::HubClient client;
    ChatTimeline timeline;
    ChatRoomState state;
    std::unique_ptr<ChatMessageFeed> feed;
    int flashIfInactive = 0;
    int flash = 0;
    int sound = 0;
    int markRead = 0;
    QList<qsizetype> markedWith; // how many messages the list held at each read mark
    int scrolls = 0;
};

// Gives each test a room with two members and a first page of one message by the other member. A
// test that needs another first page replaces groupPageResult before it builds its rig or opens
// its window, because joining is what fetches the page.
class Feed : public ChatHub {
protected:
    void SetUp() override
    {
        ChatHub::SetUp();
        storeGroupRoom(kGroup, { { QStringLiteral("members"), QStringList { "me", "u2" } } });
        services->groupPageResult = { message(QStringLiteral("m1"), QStringLiteral("u2"), 1000) };
    }
};

// One row of the table below: who sends a later message and how the window stands, then how often
// each effect must have run after that single message.
struct EffectCase {
    const char *name;
    QString sender;
    bool active;
    bool muted;
    // Decides the visible rows reported to the feed: 30 to 39 of 40, where the last row is in
    // view, or 10 to 20 of 40, which leaves 19 rows below. The 40 is only what the feed is told;
    // the timeline itself holds far fewer messages.
    bool nearBottom;
    // flashIfInactive counts calls of the effect, which the feed makes even while the window is
    // active; flash is expected only when the window is inactive. That is why the first case has 1
    // and 0.
    int flashIfInactive, flash, sound, markRead, scrolls;
};

TEST_F(Feed, FirstAndLaterListEffects)
{
    // Read together, the rows separate the conditions: muting drops only the sound, inactivity
    // drops the read mark, and reading older rows drops the scroll. My own message has no effect
    // but the scroll, which comes even though the end is not in view.
    const EffectCase cases[] = {
        { "another's message while active", "u2", true, false, true, 1, 0, 1, 1, 1 },
        { "another's message while inactive", "u2", false, false, true, 1, 1, 1, 0, 1 },
        { "a muted room still flashes but plays nothing", "u2", false, true, true, 1, 1, 0, 0, 1 },
        { "another's message while the user reads older rows", "u2", true, false, false, 1, 0, 1, 1, 0 },
        { "my own message never flashes or sounds, and always scrolls", "me", false, false, false, 0, 0, 0, 0,
          1 },
    };
    int n = 1;
    for (const EffectCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A room of its own, so the hub holds no messages of the cases before.
        const QString room = QStringLiteral("g-case%1").arg(n);
        storeGroupRoom(room, { { QStringLiteral("members"), QStringList { "me", "u2" } } });
        FeedRig rig(room);
        ASSERT_TRUE(rig.waitMessages(1));
        ASSERT_TRUE(rig.feed->hasAppliedFirstList());
        // The first list only marks read and shows the end.
        EXPECT_EQ(rig.flashIfInactive + rig.flash + rig.sound, 0);
        EXPECT_EQ(rig.markRead, 1);
        EXPECT_EQ(rig.scrolls, 1);
        // From here on the counters hold only what the later message causes, not the first list's
        // mark and scroll.
        rig.resetCounts();
        rig.state.setWindowActive(c.active);
        if (c.muted)
            rig.state.applyMuteState({ { QStringLiteral("mute"), true } });
        // Rows far from the top, so no older page is asked for; the end in view or not.
        rig.feed->visibleRowsChanged(c.nearBottom ? 30 : 10, c.nearBottom ? 39 : 20, 40);
        // The list holds the first page's one message here, so the wait below is for 2.
        const int before = static_cast<int>(rig.timeline.messages().size());
        // Raised between naming the room and naming the message: the first case uses room g-case1
        // and message n2 at time 2002, later than the first page's message at 1000.
        ++n;
        hub->broadcastMessage(room,
                              quillmere::app::data::ChatMessage::fromMap(
                                  message(QStringLiteral("n%1").arg(n), c.sender, 2000 + n)));
        ASSERT_TRUE(rig.waitMessages(before + 1));
        EXPECT_EQ(rig.flashIfInactive, c.flashIfInactive);
        EXPECT_EQ(rig.flash, c.flash);
        EXPECT_EQ(rig.sound, c.sound);
        EXPECT_EQ(rig.markRead, c.markRead);
        EXPECT_EQ(rig.scrolls, c.scrolls);
    }
}

// The effects hang on the last message being a new one, not on the list having changed. Removing
// m1 leaves m2 at the end, so nothing flashes, sounds or scrolls.
TEST_F(Feed, AnUnchangedLastMessageMovesNothing)
{
    FeedRig rig(kGroup);
    ASSERT_TRUE(rig.waitMessages(1));
    hub->broadcastMessage(kGroup,
                          quillmere::app::data::ChatMessage::fromMap(
                              message(QStringLiteral("m2"), QStringLiteral("u2"), 2000)));
    ASSERT_TRUE(rig.waitMessages(2));
    // The arrival of m2 had effects of its own; they are cleared so that only the removal is
    // measured.
    rig.resetCounts();
    // A deletion of an earlier message: a new list, the same last message.
    hub->sendEvent(kGroup,
                   { { QStringLiteral("type"), QStringLiteral("message_removed") },
                     { QStringLiteral("roomId"), kGroup },
                     { QStringLiteral("id"), QStringLiteral("m1") } });
    // Waits for the list to shrink from 2 to 1, then for the read mark that follows.
    ASSERT_TRUE(rig.waitMessages(1));
    EXPECT_EQ(rig.flashIfInactive + rig.flash + rig.sound + rig.scrolls, 0);
    EXPECT_EQ(rig.markRead, 1) << "another's messages are still marked read while active";
}

// remainingPlaceholders() returns the pending rows that a list leaves standing and notes the
// list's messages in seen. Only messages not yet in seen can retire a row, so the order of the
// calls in this test, and which set each one is given, decide the results.
TEST(Placeholders, WhatAListRetires)
{
    const auto placeholder = [](const QString &id, const QString &kind, const QString &fileName = {}) {
        return QVariant(QVariantMap { { QStringLiteral("id"), id },
                                      { QStringLiteral("kind"), kind },
                                      { QStringLiteral("fileName"), fileName },
                                      { QStringLiteral("senderUid"), QStringLiteral("me") },
                                      { QStringLiteral("isUploading"), true } });
    };
    // Passed afresh to several calls and never altered by them, so a row retired in one call is
    // back in the next. Each expectation shows what that one list retires.
    const QVariantList pending { imagePlaceholder(1, "me", "/tmp/p1.jpg", 1),
                                 imagePlaceholder(2, "me", "/tmp/p2.jpg", 2),
                                 placeholder("p3", "file", "a.pdf"), placeholder("p4", "file", "b.pdf") };
    QSet<QString> seen;
    // Pictures I sent before these placeholders were made are in the first list: they retire nothing.
    const QVariantList earlier { message("old", "me", 1, "image", { { "imageUrl", "http://x/old.jpg" } }) };
    // Called with no pending rows just to fill seen. With an empty set the old picture would count
    // as an arrival and retire __pending_1.
    remainingPlaceholders({}, earlier, seen);
    EXPECT_EQ(ids(remainingPlaceholders(pending, earlier, seen)),
              (QStringList { "__pending_1", "__pending_2", "p3", "p4" }));

    // One new picture of mine retires the oldest picture placeholder only.
    const QVariantList withPicture
        = earlier + QVariantList { message("i1", "me", 2, "image", { { "imageUrl", "http://x/1.jpg" } }) };
    // The list holds two pictures of mine, but old is already in seen, so i1 alone counts and
    // takes the first picture row. The file rows are untouched by pictures.
    EXPECT_EQ(ids(remainingPlaceholders(pending, withPicture, seen)),
              (QStringList { "__pending_2", "p3", "p4" }));
    // Someone else's picture, or one without a URL, retires none.
    QSet<QString> seen2 = seen;
    // i1 was noted by the call before, so i2 and i3 are the only new messages here: the first has
    // the wrong sender, the second no imageUrl.
    const QVariantList others = withPicture
        + QVariantList { message("i2", "u2", 3, "image", { { "imageUrl", "http://x/2.jpg" } }),
                         message("i3", "me", 4, "image") };
    EXPECT_EQ(ids(remainingPlaceholders({ imagePlaceholder(2, "me", "/tmp/p2.jpg", 2) }, others, seen2)),
              (QStringList { "__pending_2" }));

    // Files: by tempId, or by my file of the same name; another's file of that name retires none.
    QSet<QString> seen3;
    // seen3 starts empty, so both files count as arrivals. f1 retires p3 through its tempId
    // although the names differ (x.pdf and a.pdf); f2 has p4's name but comes from u2.
    const QVariantList files { message("f1", "me", 5, "file",
                                       { { "tempId", "p3" }, { "fileName", "x.pdf" } }),
                               message("f2", "u2", 6, "file", { { "fileName", "b.pdf" } }) };
    EXPECT_EQ(ids(remainingPlaceholders(pending, files, seen3)),
              (QStringList { "__pending_1", "__pending_2", "p4" }));
    // f3 is mine and named b.pdf, so p4 goes. p3 is among the kept rows again because f1 is not in
    // this list and pending still holds all four rows.
    const QVariantList mine { message("f3", "me", 7, "file", { { "fileName", "b.pdf" } }) };
    EXPECT_EQ(ids(remainingPlaceholders(pending, mine, seen3)),
              (QStringList { "__pending_1", "__pending_2", "p3" }));
}

TEST(Placeholders, FailedRowsAndTextRows)
{
    // Turns a pending row into a failed one. uncertain separates a send that may have reached the
    // hub, which an arrival can still retire, from one that certainly did not, which no arrival
    // may retire.
    const auto failed = [](const QVariant &entry, bool uncertain) {
        QVariantMap row = entry.toMap();
        row.insert(kSendFailedKey, true);
        row.insert(kSendUncertainKey, uncertain);
        row.insert(QStringLiteral("isUploading"), false);
        return QVariant(row);
    };
    const auto textRow = [](const QString &id, const QString &text) {
        return QVariant(
            QVariantMap { { "id", id }, { "kind", "text" }, { "senderUid", "me" }, { "text", text } });
    };
    const auto picture = [](const QString &id) {
        return QVariant(
            message(id, "me", 10, "image", { { "imageUrl", QString("http://x/" + id + ".jpg") } }));
    };
    // A row whose send named its message.
    const auto naming = [](const QVariant &entry, const QString &messageId) {
        // A row with a messageId waits for that very message. Matching by kind or file name, as
        // for unnamed rows, no longer applies to it.
        QVariantMap row = entry.toMap();
        row.insert(QStringLiteral("messageId"), messageId);
        return QVariant(row);
    };
    // A frame of an upload in progress. It carries "type" and "isUploading", which the stored
    // message lacks, and may share its id with that message, so an equal id alone does not prove
    // that the file is stored.
    const auto upload = [](const QString &id, bool uploading) {
        return QVariant(
            message(id, "me", 11, "file",
                    { { "type", "file" }, { "fileName", "a.pdf" }, { "isUploading", uploading } }));
    };
    // kept lists the ids expected to remain, in the order of pending; an empty list means that
    // every row was retired.
    struct Case {
        const char *name;
        QVariantList pending;
        QVariantList messages;
        QStringList kept;
    };
    // The rows fix an order of precedence. A certain failure stays whatever comes, even its own
    // id. A named row then goes only with its stored message. Among unnamed pictures one still
    // uploading goes first, so i1 retires __pending_2 and leaves the older, failed __pending_1; an
    // uncertain failure goes only when none is uploading.
    const Case cases[] = {
        { "a picture that names its message goes with that message, not with another picture of mine",
          { naming(imagePlaceholder(1, "me", "/tmp/p1.jpg", 1), "m1"),
            naming(imagePlaceholder(2, "me", "/tmp/p2.jpg", 2), "m2") },
          { picture("i1"), picture("m2") },
          { "__pending_1" } },
        { "a file that names its message stays through its upload's frames, the one with the URL too",
          { naming(filePlaceholder(3, "me", "a.pdf", 3), "m3") },
          { upload("m3", true), upload("m3", false),
            message("f1", "me", 12, "file", { { "fileName", "a.pdf" } }) },
          { "__pending_file_3" } },
        { "and goes with its stored message",
          { naming(filePlaceholder(3, "me", "a.pdf", 3), "m3") },
          { message("m3", "me", 12, "file", { { "fileName", "a.pdf" } }) },
          {} },
        { "a named send that certainly never reached the hub stays even when its id comes",
          { naming(failed(filePlaceholder(3, "me", "a.pdf", 3), false), "m3") },
          { message("m3", "me", 12, "file", { { "fileName", "a.pdf" } }) },
          { "__pending_file_3" } },
        { "a new picture retires one still uploading before an older failed one",
          { failed(imagePlaceholder(1, "me", "/tmp/p1.jpg", 1), true),
            imagePlaceholder(2, "me", "/tmp/p2.jpg", 2) },
          { picture("i1") },
          { "__pending_1" } },
        { "with none uploading, it retires the failed one that may have landed",
          { failed(imagePlaceholder(1, "me", "/tmp/p1.jpg", 1), true) },
          { picture("i1") },
          {} },
        { "a picture that never left the window is not retired by any arrival",
          { failed(imagePlaceholder(1, "me", "/tmp/p1.jpg", 1), false) },
          { picture("i1") },
          { "__pending_1" } },
        { "nor is such a file, by its name",
          { failed(filePlaceholder(3, "me", "a.pdf", 3), false) },
          { message("f1", "me", 11, "file", { { "fileName", "a.pdf" } }) },
          { "__pending_file_3" } },
        { "the hub's own placeholder while it uploads says nothing about a failed file",
          { failed(filePlaceholder(3, "me", "a.pdf", 3), true) },
          { message("h1", "me", 11, "file", { { "fileName", "a.pdf" }, { "isUploading", true } }) },
          { "__pending_file_3" } },
        { "a failed file that may have landed goes with my file of its name",
          { failed(filePlaceholder(3, "me", "a.pdf", 3), true) },
          { message("f1", "me", 11, "file", { { "fileName", "a.pdf" } }) },
          {} },
        { "a text row goes with my new text of the same text only",
          { failed(textRow("__failed_text_0", "안녕"), true), textRow("__failed_text_1", "또 봐") },
          { message("t1", "u2", 12, "text", { { "text", "또 봐" } }),
            message("t2", "me", 13, "text", { { "text", "안녕" } }) },
          { "__failed_text_1" } },
        { "a text that never left the window stays whatever arrives",
          { failed(textRow("__failed_text_0", "안녕"), false) },
          { message("t2", "me", 13, "text", { { "text", "안녕" } }) },
          { "__failed_text_0" } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new set for each case, so all of its messages count as arrivals and nothing carries
        // over from the case before.
        QSet<QString> seen;
        EXPECT_EQ(ids(remainingPlaceholders(c.pending, c.messages, seen)), c.kept);
    }
    // A text already in an earlier list (sent before the row was made) retires nothing.
    QSet<QString> seen;
    const QVariantList earlier { message("t2", "me", 13, "text", { { "text", "안녕" } }) };
    remainingPlaceholders({}, earlier, seen);
    // The same row and text as in the table, where t2 retired it. Here t2 is already in seen, so
    // the row stays: an older message with equal text is no proof that this send arrived.
    EXPECT_EQ(ids(remainingPlaceholders({ failed(textRow("__failed_text_0", "안녕"), true) }, earlier, seen)),
              QStringList { "__failed_text_0" });
}

TEST_F(Feed, OlderPagesAddOnlyNewMessagesAndStopWithoutMore)
{
    services->groupPageResult = { message(QStringLiteral("m5"), QStringLiteral("u2"), 5000),
                                  message(QStringLiteral("m6"), QStringLiteral("u2"), 6000) };
    FeedRig rig(kGroup);
    ASSERT_TRUE(rig.waitMessages(2));
    // Starts at -1 so that a signal that never came can be told from one that reported 0 new rows.
    int prepended = -1;
    QObject::connect(rig.feed.get(), &ChatMessageFeed::olderPrepended, [&](int n) { prepended = n; });
    // The top row in view asks for the page before the first message; a second ask waits for the answer.
    rig.feed->visibleRowsChanged(0, 1, 2);
    // Checked without running the event loop: the feed raises the flag within the call that
    // reports the rows.
    EXPECT_TRUE(rig.state.isLoadingOlder());
    // The hub's answer, as an older page overlapping what is shown.
    hub->sendEvent(kGroup,
                   { { QStringLiteral("type"), QStringLiteral("older_messages") },
                     { QStringLiteral("roomId"), kGroup },
                     { QStringLiteral("hasMore"), false },
                     { QStringLiteral("messages"),
                       QVariantList { message(QStringLiteral("m3"), QStringLiteral("u2"), 3000),
                                      message(QStringLiteral("m5"), QStringLiteral("u2"), 5000) } } });
    // The guard lowers this flag as well, so it is the prepended count and the ids below that show
    // the page was taken in.
    ASSERT_TRUE(spinUntil([&] { return !rig.state.isLoadingOlder(); }));
    // The page brings m3 and m5, but m5 is already shown, so one row is added. Counting both would
    // put m5 in the list twice.
    EXPECT_EQ(prepended, 1);
    QStringList ids;
    for (const QVariant &m : rig.timeline.messages())
        ids << m.toMap().value(QStringLiteral("id")).toString();
    EXPECT_EQ(ids, (QStringList { "m3", "m5", "m6" }));
    EXPECT_FALSE(rig.state.hasMoreOlder());
    // Nothing more to ask for.
    rig.feed->visibleRowsChanged(0, 1, 3);
    // Row 0 is in view again, yet no page is asked for, because the answer said hasMore false.
    EXPECT_FALSE(rig.state.isLoadingOlder());
}

// Both halves report the same rows, 0 to 0 of 1, so the search state alone makes the difference
// between asking and not asking.
TEST_F(Feed, AnUnansweredOlderPageMayBeAskedAgainAndASearchDoesNotPage)
{
    FeedRig rig(kGroup);
    ASSERT_TRUE(rig.waitMessages(1));
    rig.state.setSearching(true);
    rig.state.setSearchQuery(QStringLiteral("message"));
    rig.feed->visibleRowsChanged(0, 0, 1);
    EXPECT_FALSE(rig.state.isLoadingOlder()) << "a search shows few rows and pages nothing";
    rig.state.setSearching(false);
    rig.feed->visibleRowsChanged(0, 0, 1);
    // Nothing in this test sends an older_messages event, so the flag has to come down through the
    // rig's guard of 50 ms.
    ASSERT_TRUE(rig.state.isLoadingOlder());
    // No answer: the guard frees paging again.
    ASSERT_TRUE(spinUntil([&] { return !rig.state.isLoadingOlder(); }));
}

TEST_F(Feed, AFloodOfMessagesIsMarkedReadOnceAfterTheLast)
{
    FeedRig rig(kGroup);
    ChatMessageFeed::Timings t;
    // Long enough for five messages to come in before the mark is due. setTimings() takes the
    // whole struct, so the rig's own guard value is not carried over.
    t.markReadAfterMessageMs = 300;
    rig.feed->setTimings(t);
    ASSERT_TRUE(rig.waitMessages(1));
    rig.state.setWindowActive(true);
    rig.resetCounts();
    rig.markedWith.clear();
    // Sends messages f<from> to f<to>, both ends included, each one later than the one before.
    const auto send = [&](int from, int to) {
        for (int i = from; i <= to; ++i)
            hub->broadcastMessage(kGroup,
                                  quillmere::app::data::ChatMessage::fromMap(
                                      message(QStringLiteral("f%1").arg(i), QStringLiteral("u2"), 3000 + i)));
    };
    send(1, 5);
    ASSERT_TRUE(rig.waitMessages(6));
    ASSERT_TRUE(spinUntil([&] { return rig.markRead > 0; }));
    // The first page's message and the five sent make 6. A mark for each message would have left
    // several sizes here, and a mark taken too early a smaller one.
    EXPECT_EQ(rig.markedWith, QList<qsizetype> { 6 }) << "one mark, taken after every message was in";

    // The next message after the mark gets a mark of its own.
    send(6, 6);
    ASSERT_TRUE(rig.waitMessages(7));
    // The counter was not reset after the first mark, so the second one takes it past 1.
    ASSERT_TRUE(spinUntil([&] { return rig.markRead > 1; }));
    EXPECT_EQ(rig.markedWith, (QList<qsizetype> { 6, 7 }));
}

// Read receipts change the data at once, but the signal that repaints the rows waits for the event
// loop and covers all the rows touched in that turn.
TEST_F(Feed, ReadUpdatesRepaintOncePerTurn)
{
    FeedRig rig(kGroup);
    ASSERT_TRUE(rig.waitMessages(1));
    hub->broadcastMessage(kGroup,
                          quillmere::app::data::ChatMessage::fromMap(
                              message(QStringLiteral("m2"), QStringLiteral("me"), 2000)));
    ASSERT_TRUE(rig.waitMessages(2));
    QList<std::pair<int, int>> repaints;
    // Records each range as first and last row, both included.
    QObject::connect(&rig.timeline, &ChatTimeline::rowsChanged, [&](int first, int last) {
        repaints.append({ first, last });
    });
    // Three read updates as the client hands them on, in one turn.
    for (const QString &id : { QStringLiteral("m1"), QStringLiteral("m2"), QStringLiteral("m2") })
        Q_EMIT rig.client.readUpdateReceived(id, QStringList { "u2" }, std::nullopt);
    // No events have run since the updates were emitted, so a repaint recorded here would mean one
    // signal per update.
    EXPECT_TRUE(repaints.isEmpty());
    EXPECT_EQ(rig.timeline.messages().at(1).toMap().value(QStringLiteral("readBy")).toStringList(),
              QStringList { "u2" })
        << "the readers are there at once; only telling the list waits";
    ASSERT_TRUE(spinUntil([&] { return !repaints.isEmpty(); }));
    // One more turn gives a second repaint the chance to show up before the count is checked.
    QCoreApplication::processEvents();
    // m1 is row 0 and m2, updated twice, is row 1, so three updates merge into the single range 0
    // to 1.
    EXPECT_EQ(repaints, (QList<std::pair<int, int>> { { 0, 1 } })) << "one repaint of both rows";

    // Readers accumulate over updates.
    repaints.clear();
    Q_EMIT rig.client.readUpdateReceived(QStringLiteral("m1"), QStringList { "u3" }, std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return !repaints.isEmpty(); }));
    // Only m1 was updated, so the range is row 0 alone: the rows of the earlier repaint are not
    // carried into this one.
    EXPECT_EQ(repaints, (QList<std::pair<int, int>> { { 0, 0 } }));
    // The update named only u3; u2 is still there because new readers are added to the known ones
    // instead of replacing them.
    EXPECT_EQ(rig.timeline.messages().at(0).toMap().value(QStringLiteral("readBy")).toStringList(),
              (QStringList { "u2", "u3" }));
}

TEST_F(Feed, TheWindowShowsItsMessagesInTheList)
{
    storeGroupRoom(kGroup,
                   { { QStringLiteral("name"), QStringLiteral("개발팀") },
                     { QStringLiteral("roomNo"), 12 },
                     { QStringLiteral("maxMembers"), 50 },
                     { QStringLiteral("hostUid"), QStringLiteral("u2") },
                     { QStringLiteral("members"), QStringList { "me", "u2" } } });
    // Set before the window is opened, since the window's first list comes from this page.
    services->groupPageResult = { message(QStringLiteral("m1"), QStringLiteral("u2"), 1765000000000),
                                  message(QStringLiteral("m2"), QStringLiteral("me"), 1765000060000) };
    ChatRoomWindow &w = openWindow(kGroup);
    auto *list = new chat::MessageList;
    w.attachMessageList(list);
    EXPECT_EQ(w.messageListView(), list);
    ASSERT_TRUE(spinUntil([&] { return list->shownMessages().size() == 2; }));
    hub->broadcastMessage(kGroup,
                          quillmere::app::data::ChatMessage::fromMap(
                              message(QStringLiteral("m3"), QStringLiteral("u2"), 1765000120000)));
    ASSERT_TRUE(spinUntil([&] { return list->shownMessages().size() == 3; }));
    w.appBar()->searchButton()->click();
    // Typed in capitals although the text is "message m3", so the match must ignore case. The "m3"
    // at the end rules out the other two messages.
    w.searchField()->setText(QStringLiteral("MESSAGE M3"));
    // Checked without waiting: the filter is applied while the text is being set.
    EXPECT_EQ(list->shownMessages().size(), 1);
    // The same button leaves the search. The list shows all three messages again although the test
    // did not clear the field.
    w.appBar()->searchButton()->click();
    EXPECT_EQ(list->shownMessages().size(), 3);
    // Taken after the search is closed, so the picture has the full list in it.
    saveShot(&w, QStringLiteral("chat_window_messages"));
}

} // namespace
