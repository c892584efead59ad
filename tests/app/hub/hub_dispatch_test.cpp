// The dispatcher as a table: one frame in, the replies on the same connection, the records and slot calls.
#include "hub_fixture.h"

#include <functional>

using namespace quillmere::app;
using namespace quillmere::app::testing;

namespace {

// Key under which a frame carries its type, both in the frames sent here and in the replies read
// back.
const QString T = QStringLiteral("type");

// Builds a "send" frame around any payload. The room defaults to g1 while most rows join main, so
// these rows also show that a send goes to the room named in the frame and not to the room the
// connection is bound to.
QVariantMap sendFrame(const QVariant &requestId, const QVariantMap &payload,
                      const QVariant &room = QStringLiteral("g1"))
{
    QVariantMap f { { T, QStringLiteral("send") },
                    { QStringLiteral("roomId"), room },
                    { QStringLiteral("payload"), payload } };
    // An invalid QVariant means "no request id": the key is then left out altogether. The rows
    // without an id depend on this, since inserting the invalid value would still put a requestId
    // key in the frame.
    if (requestId.isValid())
        f.insert(QStringLiteral("requestId"), requestId);
    return f;
}

// The smallest payload of a plain text message: it names no sender and no nickname, so whatever
// the stored message says about those was filled in by the hub. Given QString() it makes the
// payload of the empty text row.
QVariantMap textPayload(const QString &text)
{
    return { { QStringLiteral("kind"), QStringLiteral("text") }, { QStringLiteral("text"), text } };
}

// Stands in for the message store when a row needs the store to fail. Being a coroutine, it keeps
// the exception in its task, and the caller meets it when awaiting the task, not when making the
// call.
QCoro::Task<void> failingSend(QString, QVariantMap)
{
    throw quillmere::app::hub::HubError(QStringLiteral("StateError"), QStringLiteral("Sign-in required"));
    // Not reached, but needed: without a co_return in the body this would be an ordinary function,
    // and the exception would leave the call itself instead of the awaited task.
    co_return;
}

// What a row's slots saw.
struct Seen {
    // Room and message of each call to the message store, in call order. The row for a finished
    // room clearing reuses it, with the user who cleared the room under "clearedBy" in place of a
    // message.
    QList<std::pair<QString, QVariantMap>> sends;
    QStringList themes;
    // Two entries for each call of the friends loader: the limit asked for, then whether a cursor
    // was given. One first page of thirty is therefore { 30, false }.
    QVariantList friendLimits;
};

// One row of the table. Rows use designated initializers, which must follow the order of these
// members, so a new member belongs where the rows can name it in turn. A member left out keeps its
// empty default, and that is an expectation too: no replies listed means none may come, and
// failureRecorded left false means no failure may be recorded.
struct DispatchCase {
    const char *name;
    QString joinRoom; // joined as "me" before the frame; empty: unbound
    // Runs once the recording slots are in place and before the peer connects, so it can replace a
    // slot, add documents or change who is signed in ahead of the join.
    std::function<void(hub::HubServer &, FakeServices &, Seen &)> arrange;
    // Chosen over the map whenever it is not a null string, which lets a row send text that no map
    // could encode, such as a cut-off object or an array.
    QString raw; // the frame's text, or
    QVariantMap frame; //   the frame as a map
    bool binary = false;
    // Compared as a whole list, so an extra, missing or reordered reply fails the row.
    QStringList replies; // frame types received, in order
    bool failureRecorded = false; // one "ipc_request_failed"
    // Looked at only when failureRecorded is set. A row that expects null has to say so with
    // kNull, because leaving this out gives an invalid QVariant instead.
    QVariant failedType; //   its "type" (null: undecodable)
    QVariant failedRoom; //   its "room"
    // What the row checks beyond the common expectations, such as reply fields, slot calls or hub
    // state. It may be left empty.
    std::function<void(const QList<QVariantMap> &, hub::HubServer &, FakeServices &, Seen &)> check;
};

// GoogleTest builds a new fixture object for each row, so the rows do not depend on the order in
// which they run.
class DispatchTable : public HubFixture, public ::testing::WithParamInterface<DispatchCase> { };

// Runs one row: install the recording slots, let the row arrange its own state, connect, forget
// the records made so far, exchange the frame, then compare replies, failure records and finally
// the row's own check.
TEST_P(DispatchTable, RepliesRecordsAndSlots)
{
    const DispatchCase &c = GetParam();
    Seen seen;
    // The default store accepts each message and writes it down. Room and message are taken by
    // value so that the coroutine owns them, and the co_return is what makes the lambda a
    // coroutine although it awaits nothing.
    services->onSendMessage = [&seen](QString room, QVariantMap message) -> QCoro::Task<void> {
        seen.sends.append({ room, message });
        co_return;
    };
    services->onThemeChanged = [&seen](QString mode) { seen.themes << mode; };
    // Comes after the default slots because rows overwrite them: the failing sends put failingSend
    // where the recorder was, and would be undone if the order were turned round.
    if (c.arrange)
        c.arrange(*hub, *services, seen);
    // Connecting comes after the arranging since some rows need their state in place by then, for
    // instance a hub where nobody is signed in. An empty joinRoom gives a connection that has not
    // joined.
    Peer &peer = connectPeer(c.joinRoom);
    // Drops whatever connecting and joining recorded, so that the count of failures below speaks
    // of the row's frame alone.
    records->clear();

    // Tests for null rather than empty, so a row that sets raw to an empty but non-null text would
    // have that text sent and its map ignored.
    const QString text = c.raw.isNull() ? quillmere::app::hub::encodeFrame(c.frame) : c.raw;
    const QList<QVariantMap> replies = peer.exchangeRaw(text, c.binary);

    EXPECT_EQ(typesOf(replies), c.replies);
    const QList<QVariantMap> failures = recordsNamed(QStringLiteral("ipc_request_failed"));
    if (c.failureRecorded) {
        // Has to be an ASSERT: it leaves the test before failures[0] is read from an empty list,
        // and it also refuses a frame that is recorded twice.
        ASSERT_EQ(failures.size(), 1);
        EXPECT_EQ(failures[0].value(QStringLiteral("type")), c.failedType);
        EXPECT_EQ(failures[0].value(QStringLiteral("room")), c.failedRoom);
        // Only the presence of an error type is required here, because the rows fail for different
        // reasons. The exact name is compared in the NotWired test at the end.
        EXPECT_FALSE(failures[0].value(QStringLiteral("errorType")).toString().isEmpty());
    } else {
        EXPECT_TRUE(failures.isEmpty());
    }
    // Runs after the common expectations and receives the same objects the row's arrange step
    // worked on, so it can look at what the frame changed in them.
    if (c.check)
        c.check(replies, *hub, *services, seen);
    // The connection survives whatever the frame was: the probe above was answered on it.
    EXPECT_FALSE(peer.closed);
}

// A variant holding nullptr, which is a value and not the same as an invalid QVariant(). The
// failure record has it as type and room when the frame could not be decoded, and as room alone
// when a decoded frame named none, as in the request_friends row.
const QVariant kNull = QVariant::fromValue(nullptr);

// The rows themselves. They copy T and kNull while the program starts, and objects in one source
// file are initialized in the order they are defined, so both constants have to stay above this
// table.
const DispatchCase kCases[] = {
    { .name = "UnknownTypeIsIgnored",
      .joinRoom = QStringLiteral("main"),
      .frame = { { T, QStringLiteral("Join") },
                 { QStringLiteral("roomId"), QStringLiteral("main") },
                 { QStringLiteral("uid"), QStringLiteral("me") } } },
    { .name = "FrameWithoutTypeIsIgnored",
      .joinRoom = QStringLiteral("main"),
      .frame = { { QStringLiteral("roomId"), QStringLiteral("g1") } } },
    { .name = "BinaryFrameIsRecordedWithoutReply",
      .joinRoom = QStringLiteral("main"),
      .raw = QStringLiteral("{\"type\":\"send\",\"requestId\":\"r\"}"),
      .binary = true,
      .failureRecorded = true,
      .failedType = kNull,
      .failedRoom = kNull },
    { .name = "TextThatIsNotJson",
      .joinRoom = QStringLiteral("main"),
      .raw = QStringLiteral("{\"type\": \"send\""),
      .failureRecorded = true,
      .failedType = kNull,
      .failedRoom = kNull },
    { .name = "JsonArray",
      .joinRoom = QStringLiteral("main"),
      .raw = QStringLiteral("[{\"type\":\"send\"}]"),
      .failureRecorded = true,
      .failedType = kNull,
      .failedRoom = kNull },
    { .name = "FailingTextSendRepliesSendFailedAsReceived",
      .joinRoom = QStringLiteral("main"),
      .arrange = [](hub::HubServer &, FakeServices &b, Seen &) { b.onSendMessage = failingSend; },
      .frame = sendFrame(QStringLiteral("r-7"), textPayload(QStringLiteral("hi"))),
      .replies = { QStringLiteral("send_failed") },
      .failureRecorded = true,
      .failedType = QStringLiteral("send"),
      .failedRoom = QStringLiteral("g1"),
      .check =
          [](const QList<QVariantMap> &r, hub::HubServer &, FakeServices &, Seen &) {
              // The client matches the failure to its pending message by this id, so it must come
              // back as it was sent. The next row does the same with the number 42, which must not
              // be lost on the way.
              EXPECT_EQ(r[0].value(QStringLiteral("requestId")), QVariant(QStringLiteral("r-7")));
              // The room is the frame's g1, not main, where the connection joined.
              EXPECT_EQ(r[0].value(QStringLiteral("roomId")), QVariant(QStringLiteral("g1")));
          } },
    { .name = "FailingSendWithNumericRequestIdEchoesItUnchanged",
      .joinRoom = QStringLiteral("main"),
      .arrange = [](hub::HubServer &, FakeServices &b, Seen &) { b.onSendMessage = failingSend; },
      .frame = sendFrame(42, textPayload(QStringLiteral("hi"))),
      .replies = { QStringLiteral("send_failed") },
      .failureRecorded = true,
      .failedType = QStringLiteral("send"),
      .failedRoom = QStringLiteral("g1"),
      .check = [](const QList<QVariantMap> &r, hub::HubServer &, FakeServices &,
                  Seen &) { EXPECT_EQ(r[0].value(QStringLiteral("requestId")).toInt(), 42); } },
    { .name = "FailingSendWithoutRequestIdGetsNoReply",
      .joinRoom = QStringLiteral("main"),
      .arrange = [](hub::HubServer &, FakeServices &b, Seen &) { b.onSendMessage = failingSend; },
      .frame = sendFrame(QVariant(), textPayload(QStringLiteral("hi"))),
      .failureRecorded = true,
      .failedType = QStringLiteral("send"),
      .failedRoom = QStringLiteral("g1") },
    { .name = "FailingFrameOfAnotherTypeGetsNoReply",
      .joinRoom = QStringLiteral("main"),
      .frame = { { T, QStringLiteral("request_friends") },
                 { QStringLiteral("uid"), QStringLiteral("me") },
                 { QStringLiteral("limit"), QStringLiteral("x") } },
      .failureRecorded = true,
      .failedType = QStringLiteral("request_friends"),
      .failedRoom = kNull },
    { .name = "TextSendIsCommittedThenAcknowledged",
      .joinRoom = QStringLiteral("main"),
      .frame = sendFrame(QStringLiteral("r-1"), textPayload(QStringLiteral("hi"))),
      .replies = { QStringLiteral("send_ack") },
      .check =
          [](const QList<QVariantMap> &r, hub::HubServer &, FakeServices &, Seen &s) {
              // The acknowledgement repeats the id of the request. The row after this one sends no
              // id and is still acknowledged, with a null in its place, whereas a failing send
              // without an id gets no reply at all.
              EXPECT_EQ(r[0].value(QStringLiteral("requestId")), QVariant(QStringLiteral("r-1")));
              // Exactly one store call for one frame. The ASSERT also guards the sends[0] reads
              // that follow.
              ASSERT_EQ(s.sends.size(), 1);
              EXPECT_EQ(s.sends[0].first, QStringLiteral("g1"));
              const QVariantMap m = s.sends[0].second;
              EXPECT_EQ(m.value(QStringLiteral("kind")), QVariant(QStringLiteral("text")));
              EXPECT_EQ(m.value(QStringLiteral("text")), QVariant(QStringLiteral("hi")));
              // The frame named no sender, so this value was filled in by the hub from the
              // connection's user. A frame naming somebody else is dropped, as a later row shows.
              EXPECT_EQ(m.value(QStringLiteral("senderUid")), QVariant(QStringLiteral("me")));
              // The payload carried no nickname, and the hub falls back to this word, Korean for
              // "anonymous".
              EXPECT_EQ(m.value(QStringLiteral("senderNickname")), QVariant(QStringLiteral("익명")));
              // The payload carried no time either. The value depends on the clock, so the row
              // only asks for a positive number.
              EXPECT_GT(m.value(QStringLiteral("createdAt")).toLongLong(), 0);
              // The id belongs to the exchange between window and hub and must not end up in the
              // stored message.
              EXPECT_FALSE(m.contains(QStringLiteral("requestId")));
              EXPECT_FALSE(m.contains(QStringLiteral("countsUnread"))) << "group rooms keep no counter";
          } },
    { .name = "TextSendWithoutRequestIdIsAcknowledgedWithNull",
      .joinRoom = QStringLiteral("main"),
      .frame = sendFrame(QVariant(), textPayload(QStringLiteral("hi"))),
      .replies = { QStringLiteral("send_ack") },
      .check = [](const QList<QVariantMap> &r, hub::HubServer &, FakeServices &,
                  Seen &) { EXPECT_TRUE(r[0].value(QStringLiteral("requestId")).isNull()); } },
    { .name = "TextSendInOneToOneRoomIsCountedInItsCommit",
      .joinRoom = QStringLiteral("main"),
      .frame = sendFrame(QStringLiteral("r-1"), textPayload(QStringLiteral("hi")), QStringLiteral("dm_a_me")),
      .replies = { QStringLiteral("send_ack") },
      .check =
          [](const QList<QVariantMap> &, hub::HubServer &, FakeServices &, Seen &s) {
              ASSERT_EQ(s.sends.size(), 1);
              // The payload is the same as in the group send above and only the room differs,
              // dm_a_me instead of g1. The flag travels inside the one stored message, so there is
              // no second call for the counter.
              EXPECT_EQ(s.sends[0].second.value(QStringLiteral("countsUnread")), QVariant(true));
          } },
    { .name = "PictureFromAFileInOneToOneRoomIsNotCounted",
      .joinRoom = QStringLiteral("main"),
      .frame = sendFrame(QStringLiteral("r-1"),
                         { { QStringLiteral("kind"), QStringLiteral("image_path") },
                           { QStringLiteral("imagePath"), QStringLiteral("/tmp/p.png") } },
                         QStringLiteral("dm_a_me")),
      .replies = { QStringLiteral("send_ack") },
      .check =
          [](const QList<QVariantMap> &, hub::HubServer &, FakeServices &, Seen &s) {
              ASSERT_EQ(s.sends.size(), 1);
              // The same one-to-one room as in the row above, but the kind is image_path, and the
              // flag must be absent, not merely false.
              EXPECT_FALSE(s.sends[0].second.contains(QStringLiteral("countsUnread")));
          } },
    { .name = "AForwardIsNeverCountedWhateverItsPayloadSays",
      .joinRoom = QStringLiteral("main"),
      .frame = { { T, QStringLiteral("forward_message") },
                 { QStringLiteral("payload"),
                   QVariantMap { { QStringLiteral("targetRoomId"), QStringLiteral("dm_a_me") },
                                 { QStringLiteral("text"), QStringLiteral("fw") },
                                 { QStringLiteral("senderId"), QStringLiteral("me") },
                                 { QStringLiteral("countsUnread"), true } } } },
      .check =
          [](const QList<QVariantMap> &, hub::HubServer &, FakeServices &, Seen &s) {
              // This forward has no request id and the row lists no replies, so it is stored
              // without being acknowledged.
              ASSERT_EQ(s.sends.size(), 1);
              EXPECT_EQ(s.sends[0].first, QStringLiteral("dm_a_me"));
              // The payload asked for countsUnread to be true. The key must be missing from the
              // stored message, which shows that a client cannot set it through a forward.
              EXPECT_FALSE(s.sends[0].second.contains(QStringLiteral("countsUnread")));
          } },
    { .name = "AForwardWithARequestIdIsAnsweredOnceStored",
      .joinRoom = QStringLiteral("main"),
      .frame = { { T, QStringLiteral("forward_message") },
                 { QStringLiteral("requestId"), QStringLiteral("f-1") },
                 { QStringLiteral("payload"),
                   QVariantMap { { QStringLiteral("targetRoomId"), QStringLiteral("dm_a_me") },
                                 { QStringLiteral("text"), QStringLiteral("fw") },
                                 { QStringLiteral("senderId"), QStringLiteral("me") } } } },
      .replies = { QStringLiteral("send_ack") },
      .check =
          [](const QList<QVariantMap> &replies, hub::HubServer &, FakeServices &, Seen &s) {
              // With a request id the same forward is acknowledged, and the store must have been
              // called by then.
              ASSERT_EQ(s.sends.size(), 1);
              ASSERT_EQ(replies.size(), 1);
              EXPECT_EQ(replies[0].value(QStringLiteral("requestId")), QVariant(QStringLiteral("f-1")));
              // The room in the acknowledgement is the forward's target, not main, where the
              // asking connection is bound.
              EXPECT_EQ(replies[0].value(QStringLiteral("roomId")), QVariant(QStringLiteral("dm_a_me")));
          } },
    { .name = "AForwardWithoutATargetIsAnsweredFailed",
      .joinRoom = QStringLiteral("main"),
      .frame = { { T, QStringLiteral("forward_message") },
                 { QStringLiteral("requestId"), QStringLiteral("f-2") },
                 { QStringLiteral("payload"),
                   QVariantMap { { QStringLiteral("text"), QStringLiteral("fw") },
                                 { QStringLiteral("senderId"), QStringLiteral("me") } } } },
      .replies = { QStringLiteral("send_failed") },
      .failureRecorded = true,
      .failedType = QStringLiteral("forward_message"),
      .failedRoom = kNull,
      .check =
          [](const QList<QVariantMap> &replies, hub::HubServer &, FakeServices &, Seen &s) {
              // The missing target is found before the store is called, so nothing may have been
              // written.
              EXPECT_TRUE(s.sends.isEmpty());
              ASSERT_EQ(replies.size(), 1);
              EXPECT_EQ(replies[0].value(QStringLiteral("reason")), QVariant(QStringLiteral("NoTarget")));
              // Nothing reached the store, so the failure is reported as a certain one. The key
              // has to be present: a reply without it would give an invalid QVariant, which does
              // not equal false.
              EXPECT_EQ(replies[0].value(QStringLiteral("uncertain")), QVariant(false));
          } },
    { .name = "SendNamingAnotherSenderIsIgnored",
      .joinRoom = QStringLiteral("main"),
      .frame = sendFrame(QStringLiteral("r-1"),
                         { { QStringLiteral("kind"), QStringLiteral("text") },
                           { QStringLiteral("text"), QStringLiteral("hi") },
                           { QStringLiteral("senderUid"), QStringLiteral("other") } }),
      .check = [](const QList<QVariantMap> &, hub::HubServer &, FakeServices &,
                  Seen &s) { EXPECT_TRUE(s.sends.isEmpty()); } },
    { .name = "SendOnUnboundConnectionIsIgnored",
      .frame = sendFrame(QStringLiteral("r-1"), textPayload(QStringLiteral("hi"))),
      .check = [](const QList<QVariantMap> &, hub::HubServer &, FakeServices &,
                  Seen &s) { EXPECT_TRUE(s.sends.isEmpty()); } },
    { .name = "EmptyTextIsAnsweredWithItsReason",
      .joinRoom = QStringLiteral("main"),
      .frame = sendFrame(QStringLiteral("r-1"), textPayload(QString())),
      .replies = { QStringLiteral("send_failed") },
      .failureRecorded = true,
      .failedType = QStringLiteral("send"),
      .failedRoom = QStringLiteral("g1"),
      .check =
          [](const QList<QVariantMap> &replies, hub::HubServer &, FakeServices &, Seen &s) {
              // An empty text never reaches the store. Unlike a send with a foreign sender or from
              // an unbound connection, which is dropped silently, it is recorded as a failure and
              // answered.
              EXPECT_TRUE(s.sends.isEmpty());
              ASSERT_EQ(replies.size(), 1);
              EXPECT_EQ(replies[0].value(QStringLiteral("requestId")), QVariant(QStringLiteral("r-1")));
              // The reason comes as a fixed word and not as a sentence, just as NoTarget does for
              // the forward without a target.
              EXPECT_EQ(replies[0].value(QStringLiteral("reason")), QVariant(QStringLiteral("EmptyText")));
          } },
    { .name = "ForwardKindCarriesNoKindNicknameOrReply",
      .joinRoom = QStringLiteral("main"),
      .frame = sendFrame(QVariant(),
                         { { QStringLiteral("kind"), QStringLiteral("forward") },
                           { QStringLiteral("text"), QStringLiteral("fw") },
                           { QStringLiteral("fromRoomId"), QStringLiteral("g0") },
                           { QStringLiteral("replyTo"), QStringLiteral("x") } }),
      .check =
          [](const QList<QVariantMap> &, hub::HubServer &, FakeServices &, Seen &s) {
              // A send of kind forward without an id is stored but gets no reply, while a plain
              // text send without an id is acknowledged with a null id.
              ASSERT_EQ(s.sends.size(), 1);
              const QVariantMap m = s.sends[0].second;
              // The payload did say kind "forward". It only picks the way the hub handles the
              // frame and is not stored; the stored message is marked by "forwarded" instead.
              EXPECT_FALSE(m.contains(QStringLiteral("kind")));
              EXPECT_FALSE(m.contains(QStringLiteral("senderNickname")));
              // The payload carried a replyTo of x, which must be dropped and not copied into the
              // target room.
              EXPECT_FALSE(m.contains(QStringLiteral("replyTo")));
              EXPECT_TRUE(m.value(QStringLiteral("forwarded")).toBool());
              // The room the message came from is the one extra field of the payload that this row
              // expects to be kept.
              EXPECT_EQ(m.value(QStringLiteral("fromRoomId")), QVariant(QStringLiteral("g0")));
          } },
    { .name = "ForwardMultiSkipsEmptyTargetsInOrder",
      .joinRoom = QStringLiteral("main"),
      .arrange =
          [](hub::HubServer &, FakeServices &b, Seen &) {
              // Both target rooms get a document that lists me as a member before the frame
              // arrives.
              for (const char *room : { "chatRooms/a", "chatRooms/b" })
                  b.documents.insert(QString::fromLatin1(room),
                                     { { QStringLiteral("members"), QStringList { QStringLiteral("me") } } });
          },
      .frame = { { T, QStringLiteral("forward_message_multi") },
                 { QStringLiteral("payload"),
                   QVariantMap { { QStringLiteral("targetRoomIds"),
                                   QVariantList { QStringLiteral("a"), QString(), QStringLiteral("b") } },
                                 { QStringLiteral("text"), QStringLiteral("t") },
                                 { QStringLiteral("senderId"), QStringLiteral("me") } } } },
      .check =
          [](const QList<QVariantMap> &, hub::HubServer &, FakeServices &, Seen &s) {
              // Three targets were given, "a", an empty one and "b". The empty one is skipped
              // without ending the loop, so "b" still gets its message and two sends remain, in
              // the order of the list.
              ASSERT_EQ(s.sends.size(), 2);
              EXPECT_EQ(s.sends[0].first, QStringLiteral("a"));
              EXPECT_EQ(s.sends[1].first, QStringLiteral("b"));
          } },
    { .name = "JoinNamingAnotherUserLeavesTheConnectionUnbound",
      .frame = { { T, QStringLiteral("join") },
                 { QStringLiteral("roomId"), QStringLiteral("main") },
                 { QStringLiteral("uid"), QStringLiteral("other") } },
      .check =
          [](const QList<QVariantMap> &, hub::HubServer &h, FakeServices &, Seen &) {
              // The row joins no room beforehand, so a connection found in main could only come
              // from the refused join.
              EXPECT_TRUE(h.roomConnections(QStringLiteral("main")).isEmpty());
              // The lookup by user has to stay empty as well as the lookup by room; otherwise
              // frames meant for the other user could be sent to this connection.
              EXPECT_EQ(h.latestConnectionOf(QStringLiteral("other")), nullptr);
          } },
    { .name = "JoinWhileNobodyIsSignedInIsIgnored",
      .arrange = [](hub::HubServer &, FakeServices &b, Seen &) { b.signedIn.clear(); },
      .frame = { { T, QStringLiteral("join") },
                 { QStringLiteral("roomId"), QStringLiteral("main") },
                 { QStringLiteral("uid"), QString() } },
      .check = [](const QList<QVariantMap> &, hub::HubServer &h, FakeServices &,
                  Seen &) { EXPECT_TRUE(h.roomConnections(QStringLiteral("main")).isEmpty()); } },
    { .name = "UserFrameOnUnboundConnectionIsTreatedAsInvalid",
      .frame = { { T, QStringLiteral("get_room_mute") },
                 { QStringLiteral("roomId"), QStringLiteral("r1") },
                 { QStringLiteral("uid"), QStringLiteral("me") } },
      .replies = { QStringLiteral("room_mute_result") },
      .check =
          [](const QList<QVariantMap> &r, hub::HubServer &, FakeServices &, Seen &) {
              // The frame names the signed-in user, but the connection never joined, so that uid
              // does not count. The request is still answered, with the plain default instead of
              // silence.
              EXPECT_FALSE(r[0].value(QStringLiteral("mute")).toBool());
              // The missing key tells this default from a real lookup: in the next row the
              // settings are read and popupMuted is there, with the value false.
              EXPECT_FALSE(r[0].contains(QStringLiteral("popupMuted")));
          } },
    { .name = "RoomMuteOfOwnUidReadsTheSettings",
      .joinRoom = QStringLiteral("main"),
      .arrange =
          [](hub::HubServer &, FakeServices &b, Seen &) {
              // The document holds only mute, so the popupMuted in the reply has to come from a
              // default of the hub.
              b.documents.insert(QStringLiteral("users/me/room_settings/r1"),
                                 { { QStringLiteral("mute"), true } });
          },
      .frame = { { T, QStringLiteral("get_room_mute") },
                 { QStringLiteral("roomId"), QStringLiteral("r1") },
                 { QStringLiteral("uid"), QStringLiteral("me") } },
      .replies = { QStringLiteral("room_mute_result") },
      .check =
          [](const QList<QVariantMap> &r, hub::HubServer &, FakeServices &, Seen &) {
              EXPECT_TRUE(r[0].value(QStringLiteral("mute")).toBool());
              // Compared with QVariant(false) and not through toBool(), which would also accept a
              // reply that lacks the key.
              EXPECT_EQ(r[0].value(QStringLiteral("popupMuted")), QVariant(false));
          } },
    { .name = "RoomMuteOfAnotherUidReadsNothing",
      .joinRoom = QStringLiteral("main"),
      .arrange =
          [](hub::HubServer &, FakeServices &b, Seen &) {
              // The other user's document says muted. If the hub read it the reply would be true,
              // so the false that is expected shows that it was left alone.
              b.documents.insert(QStringLiteral("users/other/room_settings/r1"),
                                 { { QStringLiteral("mute"), true } });
          },
      .frame = { { T, QStringLiteral("get_room_mute") },
                 { QStringLiteral("roomId"), QStringLiteral("r1") },
                 { QStringLiteral("uid"), QStringLiteral("other") } },
      .replies = { QStringLiteral("room_mute_result") },
      .check = [](const QList<QVariantMap> &r, hub::HubServer &, FakeServices &,
                  Seen &) { EXPECT_FALSE(r[0].value(QStringLiteral("mute")).toBool()); } },
    { .name = "HostInfoWithoutLoaderIsTheHostPlaceholder",
      .joinRoom = QStringLiteral("main"),
      .frame
      = { { T, QStringLiteral("get_room_host_info") }, { QStringLiteral("roomId"), QStringLiteral("r1") } },
      .replies = { QStringLiteral("room_host_info") },
      .check =
          [](const QList<QVariantMap> &r, hub::HubServer &, FakeServices &, Seen &) {
              // With no loader set the reply still has the full shape, with empty uid and picture
              // and the Korean word for the room's host as nickname, so a window can show it as it
              // is.
              EXPECT_EQ(r[0].value(QStringLiteral("host")).toMap(),
                        (QVariantMap { { QStringLiteral("uid"), QString() },
                                       { QStringLiteral("nickname"), QStringLiteral("방장") },
                                       { QStringLiteral("profileImageUrl"), QString() } }));
          } },
    { .name = "HostInfoLoaderFailingIsTheErrorPlaceholder",
      .joinRoom = QStringLiteral("main"),
      .arrange =
          [](hub::HubServer &, FakeServices &b, Seen &) {
              b.loadRoomHostInfo = [](QString) -> QCoro::Task<std::optional<QVariantMap>> {
                  // The row expects no failure record, so the hub has to catch this exception
                  // where it calls the loader and not leave it to the general handling of failed
                  // frames.
                  throw std::runtime_error("offline");
                  // Never reached; it makes the lambda a coroutine, so that the exception comes
                  // out of the awaited task as it would from a real loader.
                  co_return std::nullopt;
              };
          },
      .frame
      = { { T, QStringLiteral("get_room_host_info") }, { QStringLiteral("roomId"), QStringLiteral("r1") } },
      .replies = { QStringLiteral("room_host_info") },
      .check =
          [](const QList<QVariantMap> &r, hub::HubServer &, FakeServices &, Seen &) {
              // The nickname is the Korean word for "error", which keeps a loader that failed
              // apart from one that was never set.
              EXPECT_EQ(r[0].value(QStringLiteral("host")).toMap().value(QStringLiteral("nickname")),
                        QVariant(QStringLiteral("오류")));
          } },
    { .name = "RoomListForAnotherUserGetsNoReply",
      .joinRoom = QStringLiteral("main"),
      .frame = { { T, QStringLiteral("request_rooms") },
                 { QStringLiteral("forForward"), true },
                 { QStringLiteral("myUid"), QStringLiteral("other") } } },
    { .name = "RoomListLoaderFailingIsTheErrorEntry",
      .joinRoom = QStringLiteral("main"),
      .arrange =
          [](hub::HubServer &, FakeServices &b, Seen &) {
              b.loadForwardTargets = [](QString) -> QCoro::Task<std::optional<QVariantList>> {
                  // As with the host info, the exception must turn into an ordinary reply, and no
                  // failure record is expected.
                  throw std::runtime_error("offline");
                  co_return std::nullopt;
              };
          },
      .frame = { { T, QStringLiteral("request_rooms") },
                 { QStringLiteral("forForward"), true },
                 { QStringLiteral("myUid"), QStringLiteral("me") } },
      .replies = { QStringLiteral("rooms_list") },
      .check =
          [](const QList<QVariantMap> &r, hub::HubServer &, FakeServices &, Seen &) {
              // A failed load is one entry with an empty id and forwardError set, because an empty
              // list would look the same as having no rooms. The whole list is compared, so no
              // further key may slip in.
              EXPECT_EQ(r[0].value(QStringLiteral("rooms")).toList(),
                        (QVariantList { QVariantMap { { QStringLiteral("id"), QString() },
                                                      { QStringLiteral("forwardError"), true } } }));
          } },
    { .name = "UnknownThemeModeIsStoredAndSentAsSystem",
      .joinRoom = QStringLiteral("main"),
      .frame = { { T, QStringLiteral("theme_change") }, { QStringLiteral("mode"), QStringLiteral("blue") } },
      .replies = { QStringLiteral("theme") },
      .check =
          [](const QList<QVariantMap> &r, hub::HubServer &h, FakeServices &, Seen &s) {
              // The reply, the hub's stored mode and the slot must agree on the corrected value;
              // "blue" may not survive in any of them.
              EXPECT_EQ(r[0].value(QStringLiteral("mode")), QVariant(QStringLiteral("system")));
              EXPECT_EQ(h.currentThemeMode(), QStringLiteral("system"));
              // Comparing the whole list also shows that the slot was called once and not a second
              // time with the raw mode.
              EXPECT_EQ(s.themes, QStringList { QStringLiteral("system") });
          } },
    { .name = "ThemeChangeWithoutModeDoesNothing",
      .joinRoom = QStringLiteral("main"),
      .frame = { { T, QStringLiteral("theme_change") } },
      .check = [](const QList<QVariantMap> &, hub::HubServer &, FakeServices &,
                  Seen &s) { EXPECT_TRUE(s.themes.isEmpty()); } },
    { .name = "FriendsWithoutGroupGoToTheUngroupedGroup",
      .joinRoom = QStringLiteral("note"),
      .arrange =
          [](hub::HubServer &, FakeServices &b, Seen &s) {
              // Captures seen by reference, which holds because seen lives in the test body for as
              // long as the exchange runs. It answers one friend without a group and one in the
              // group "Work", so both ways of grouping appear in one reply.
              b.loadFriends = [&s](QString, std::optional<QString> last,
                                   int limit) -> QCoro::Task<std::optional<QVariantMap>> {
                  s.friendLimits << limit << QVariant(last.has_value());
                  co_return QVariantMap {
                      { QStringLiteral("friends"),
                        QVariantList {
                            QVariantMap { { QStringLiteral("uid"), QStringLiteral("f1") } },
                            QVariantMap { { QStringLiteral("uid"), QStringLiteral("f2") },
                                          { QStringLiteral("groupId"), QStringLiteral("g") },
                                          { QStringLiteral("groupName"), QStringLiteral("Work") } } } },
                      { QStringLiteral("hasMore"), true }
                  };
              };
          },
      .frame = { { T, QStringLiteral("request_friends") }, { QStringLiteral("uid"), QStringLiteral("me") } },
      .replies = { QStringLiteral("friends_list") },
      .check =
          [](const QList<QVariantMap> &r, hub::HubServer &, FakeServices &, Seen &s) {
              // The frame gave neither a limit nor a cursor: the hub asks for 30 friends from the
              // start, and calls the loader once.
              EXPECT_EQ(s.friendLimits, (QVariantList { 30, false }));
              const QVariantList groups = r[0].value(QStringLiteral("groups")).toList();
              // Two friends make two groups here, the one for f1, who has none, and "g" for f2.
              ASSERT_EQ(groups.size(), 2);
              // The group for friends without one comes first and has a fixed id. Its name,
              // checked next, is Korean for "no group assigned".
              EXPECT_EQ(groups[0].toMap().value(QStringLiteral("id")), QVariant(QStringLiteral("ungrouped")));
              EXPECT_EQ(groups[0].toMap().value(QStringLiteral("name")),
                        QVariant(QStringLiteral("그룹 미지정")));
              // The id is also written into the friend's own entry, so a window can match friends
              // to groups by id without a special case for a missing one.
              EXPECT_EQ(
                  r[0].value(QStringLiteral("friends")).toList()[0].toMap().value(QStringLiteral("groupId")),
                  QVariant(QStringLiteral("ungrouped")));
              EXPECT_TRUE(r[0].value(QStringLiteral("hasMore")).toBool());
          } },
    { .name = "PresetReceiversAreAnsweredOnceAndRemoved",
      .joinRoom = QStringLiteral("note"),
      .arrange =
          [](hub::HubServer &h, FakeServices &, Seen &) {
              // Set for the user before the window connects, as happens when a note window is
              // opened with its receivers already chosen. The request names no user, so the hub
              // finds the entry through the connection's own.
              h.setPendingNoteReceivers(QStringLiteral("me"), { QStringLiteral("a") },
                                        { QStringLiteral("A") });
          },
      .frame = { { T, QStringLiteral("request_preset_receivers") } },
      .replies = { QStringLiteral("preset_receivers") },
      .check =
          [](const QList<QVariantMap> &r, hub::HubServer &, FakeServices &, Seen &) {
              EXPECT_EQ(r[0].value(QStringLiteral("receivers")).toStringList(),
                        QStringList { QStringLiteral("a") });
              // Ids and names are two parallel lists, and both have to come back together.
              EXPECT_EQ(r[0].value(QStringLiteral("receiverNames")).toStringList(),
                        QStringList { QStringLiteral("A") });
          } },
    { .name = "MarkReadForAnotherRoomIsIgnored",
      .joinRoom = QStringLiteral("g1"),
      .frame = { { T, QStringLiteral("mark_read") },
                 { QStringLiteral("roomId"), QStringLiteral("g2") },
                 { QStringLiteral("uid"), QStringLiteral("me") } },
      .check = [](const QList<QVariantMap> &, hub::HubServer &, FakeServices &b,
                  Seen &) { EXPECT_TRUE(b.calls.filter(QStringLiteral("markRoomRead")).isEmpty()); } },
    { .name = "MarkReadWithNonListIdsFailsTheFrame",
      .joinRoom = QStringLiteral("g1"),
      .frame = { { T, QStringLiteral("mark_read") },
                 { QStringLiteral("roomId"), QStringLiteral("g1") },
                 { QStringLiteral("uid"), QStringLiteral("me") },
                 { QStringLiteral("messageIds"), QStringLiteral("a") } },
      .failureRecorded = true,
      .failedType = QStringLiteral("mark_read"),
      .failedRoom = QStringLiteral("g1") },
    { .name = "RecallOfANoteSomeoneElseSentDeletesNothing",
      .joinRoom = QStringLiteral("main"),
      .arrange =
          [](hub::HubServer &, FakeServices &b, Seen &) {
              // The stored note, not the frame, says who sent it. Its sender is someone else, so
              // the recall must be refused with an answer and without any delete call.
              b.documents.insert(QStringLiteral("sent_notes/n1"),
                                 { { QStringLiteral("fromUid"), QStringLiteral("other") } });
          },
      .frame = { { T, QStringLiteral("recall_note") },
                 { QStringLiteral("noteId"), QStringLiteral("n1") },
                 { QStringLiteral("toUid"), QStringLiteral("x") } },
      .replies = { QStringLiteral("recall_note_failed") },
      .check = [](const QList<QVariantMap> &, hub::HubServer &, FakeServices &b,
                  Seen &) { EXPECT_TRUE(b.calls.filter(QStringLiteral("recallNote")).isEmpty()); } },
    { .name = "RecallOfOwnNoteDeletesTheCopiesTheSentNoteNames",
      .arrange =
          [](hub::HubServer &, FakeServices &b, Seen &) {
              // The stored receiver, bob, differs on purpose from the frame's toUid, x, so that
              // the delete call shows which of the two was used.
              b.documents.insert(QStringLiteral("sent_notes/n1"),
                                 { { QStringLiteral("fromUid"), QStringLiteral("me") },
                                   { QStringLiteral("toUid"), QStringLiteral("bob") } });
          },
      .frame = { { T, QStringLiteral("recall_note") },
                 { QStringLiteral("noteId"), QStringLiteral("n1") },
                 { QStringLiteral("toUid"), QStringLiteral("x") } },
      .replies = { QStringLiteral("recall_note_done") },
      .check =
          [](const QList<QVariantMap> &, hub::HubServer &, FakeServices &b, Seen &) {
              // The copies deleted are those of bob, from the stored note. The row joins no room
              // first, so a recall works from an unbound connection too.
              EXPECT_EQ(b.calls.filter(QStringLiteral("recallNote")),
                        QStringList { QStringLiteral("recallNote n1 bob") });
          } },
    { .name = "KickByANonHostChangesNothing",
      .joinRoom = QStringLiteral("g1"),
      .arrange =
          [](hub::HubServer &, FakeServices &b, Seen &) {
              // The room has another host. The "by" field in the frame names the sender but grants
              // nothing, and the refusal is silent: no reply and no failure record.
              b.documents.insert(QStringLiteral("chatRooms/g1"),
                                 { { QStringLiteral("hostUid"), QStringLiteral("other") } });
          },
      .frame = { { T, QStringLiteral("kick_user") },
                 { QStringLiteral("roomId"), QStringLiteral("g1") },
                 { QStringLiteral("targetUid"), QStringLiteral("x") },
                 { QStringLiteral("by"), QStringLiteral("me") } },
      .check = [](const QList<QVariantMap> &, hub::HubServer &, FakeServices &b,
                  Seen &) { EXPECT_TRUE(b.calls.filter(QStringLiteral("kickFromRoom")).isEmpty()); } },
    { .name = "UnbanWithoutWiredWriteAnswersTheError",
      .joinRoom = QStringLiteral("g1"),
      .arrange =
          [](hub::HubServer &, FakeServices &b, Seen &) {
              // The room is hosted by me, so the frame gets past the host check and the error
              // reply comes from the write that follows.
              b.documents.insert(QStringLiteral("chatRooms/g1"),
                                 { { QStringLiteral("hostUid"), QStringLiteral("me") } });
          },
      .frame = { { T, QStringLiteral("unban_user") },
                 { QStringLiteral("roomId"), QStringLiteral("g1") },
                 { QStringLiteral("targetUid"), QStringLiteral("x") } },
      .replies = { QStringLiteral("member_manage_error") },
      .check =
          [](const QList<QVariantMap> &r, hub::HubServer &, FakeServices &, Seen &) {
              // The text is meant for the user and says in Korean that lifting the ban failed.
              EXPECT_EQ(r[0].value(QStringLiteral("message")),
                        QVariant(QStringLiteral("강퇴 해제에 실패했습니다.")));
          } },
    { .name = "ClearRoomNotWiredAnswersTheError",
      .joinRoom = QStringLiteral("g1"),
      .frame = { { T, QStringLiteral("clear_room") }, { QStringLiteral("roomId"), QStringLiteral("g1") } },
      .replies = { QStringLiteral("clear_room_error") } },
    { .name = "ClearRoomDoneAnswersDone",
      .joinRoom = QStringLiteral("g1"),
      .arrange =
          [](hub::HubServer &, FakeServices &b, Seen &s) {
              // Writes the room and the acting user into sends, so the row can see what the hub
              // passed on. In the row before this one the slot is left unset, and the answer there
              // is clear_room_error.
              b.onClearRoom = [&s](QString room, QString by) -> QCoro::Task<void> {
                  s.sends.append({ room, QVariantMap { { QStringLiteral("clearedBy"), by } } });
                  co_return;
              };
          },
      .frame = { { T, QStringLiteral("clear_room") }, { QStringLiteral("roomId"), QStringLiteral("g1") } },
      .replies = { QStringLiteral("clear_room_done") },
      .check =
          [](const QList<QVariantMap> &, hub::HubServer &, FakeServices &, Seen &s) {
              ASSERT_EQ(s.sends.size(), 1);
              EXPECT_EQ(s.sends[0].first, QStringLiteral("g1"));
              // This frame has no byUid, so the user passed to the slot is the one the connection
              // is bound to.
              EXPECT_EQ(s.sends[0].second.value(QStringLiteral("clearedBy")), QVariant(QStringLiteral("me")));
          } },
    { .name = "ClearRoomFailingAnswersTheErrorText",
      .joinRoom = QStringLiteral("g1"),
      .arrange =
          [](hub::HubServer &, FakeServices &b, Seen &) {
              b.onClearRoom = [](QString, QString) -> QCoro::Task<void> {
                  // The message says in Korean that only the host or a sub-host may delete the
                  // conversation. It is the slot that refuses here, not the hub.
                  throw std::runtime_error("방장 또는 부방장만 대화를 삭제할 수 있습니다.");
                  co_return;
              };
          },
      .frame = { { T, QStringLiteral("clear_room") },
                 { QStringLiteral("roomId"), QStringLiteral("g1") },
                 { QStringLiteral("byUid"), QStringLiteral("me") } },
      .replies = { QStringLiteral("clear_room_error") },
      .check =
          [](const QList<QVariantMap> &r, hub::HubServer &, FakeServices &, Seen &) {
              // The exception's text reaches the window unchanged, Korean characters included, so
              // whatever the slot throws is shown to the user.
              EXPECT_EQ(r[0].value(QStringLiteral("error")),
                        QVariant(QStringLiteral("방장 또는 부방장만 대화를 삭제할 수 있습니다.")));
          } },
    { .name = "PopupToggleOutsideTheBoundRoomGetsNoReply",
      .joinRoom = QStringLiteral("g1"),
      .frame = { { T, QStringLiteral("toggle_room_popup") },
                 { QStringLiteral("roomId"), QStringLiteral("g2") },
                 { QStringLiteral("uid"), QStringLiteral("me") } } },
    { .name = "PopupToggleFailingAnswersError",
      .joinRoom = QStringLiteral("g1"),
      .frame = { { T, QStringLiteral("toggle_room_popup") },
                 { QStringLiteral("roomId"), QStringLiteral("g1") },
                 { QStringLiteral("uid"), QStringLiteral("me") } },
      .replies = { QStringLiteral("room_popup_updated") },
      .check = [](const QList<QVariantMap> &r, hub::HubServer &, FakeServices &,
                  Seen &) { EXPECT_TRUE(r[0].value(QStringLiteral("error")).toBool()); } },
    { .name = "OlderOneToOnePageWithTextCursorGetsNoReply",
      .joinRoom = QStringLiteral("main"),
      .frame = { { T, QStringLiteral("load_older_messages") },
                 { QStringLiteral("roomId"), QStringLiteral("dm_a_me") },
                 { QStringLiteral("beforeCreatedAt"), QStringLiteral("123") } } },
    { .name = "OlderGroupPageShorterThanAFullPageHasNoMore",
      .joinRoom = QStringLiteral("g1"),
      .frame = { { T, QStringLiteral("load_older_messages") },
                 { QStringLiteral("roomId"), QStringLiteral("g1") },
                 { QStringLiteral("beforeHistoryKey"), QStringLiteral("0000000000000001_a") } },
      .replies = { QStringLiteral("older_messages") },
      .check = [](const QList<QVariantMap> &r, hub::HubServer &, FakeServices &,
                  Seen &) { EXPECT_FALSE(r[0].value(QStringLiteral("hasMore")).toBool()); } },
};

// Each row becomes a test of its own, named after its name field. GoogleTest accepts only letters,
// digits and underscores there and wants each name once, so a new row needs a unique name of that
// form.
INSTANTIATE_TEST_SUITE_P(Frames, DispatchTable, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

using NotWired = HubFixture;

// A hub whose message store is not wired stores nothing, so it must never acknowledge a send.
TEST_F(NotWired, TextSendIsAnsweredWithFailure)
{
    // Replaces the fixture's hub by one that has only its main window filled in by the test. The
    // old hub is destroyed by the assignment, so it has to come before the peer connects.
    hub = std::make_unique<hub::HubServer>(unwired.fill({ .mainWindow = services.get() }));
    // Port 0 lets the system choose a free port, so the new hub cannot collide with one already in
    // use. The wait makes sure it has started before a peer tries to connect.
    QCoro::waitFor(hub->start(quint16(0)));
    // The spy made for the earlier hub would see nothing of this one, so a new one is attached,
    // and that before the frame is sent.
    records = std::make_unique<QSignalSpy>(hub.get(), &hub::HubServer::diagnosticRecorded);
    Peer &peer = connectPeer(QStringLiteral("main"));
    const QList<QVariantMap> replies
        = peer.exchange(sendFrame(QStringLiteral("r-1"), textPayload(QStringLiteral("hi"))));
    EXPECT_EQ(typesOf(replies), QStringList { QStringLiteral("send_failed") });
    // value(0) gives an empty map when no reply came, so a missing reply shows up as a failed
    // comparison and not as a read past the end of the list.
    EXPECT_EQ(replies.value(0).value(QStringLiteral("requestId")), QVariant(QStringLiteral("r-1")));
    const auto failures = recordsNamed(QStringLiteral("ipc_request_failed"));
    ASSERT_EQ(failures.size(), 1);
    // The error names the unwired store as the cause, so this failure can be told in the records
    // from a store that was called and threw.
    EXPECT_EQ(failures[0].value(QStringLiteral("errorType")), QVariant(QStringLiteral("HubUnavailable")));
}

} // namespace
