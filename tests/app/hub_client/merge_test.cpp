// The merged message list of a window, as a table: steps applied in order, the ids that result.
#include "app/services/hub/message_merge.h"

#include <gtest/gtest.h>

#include <functional>

using namespace quillmere::app::hub;

namespace {

// Builds one message as the merge functions receive it, with sender "u" unless extra replaces it.
// A null id or an invalid createdAt leaves that key out entirely, which is how the cases make
// messages without an id or without a time.
QVariantMap msg(const QString &id, const QVariant &createdAt, const QString &text = QStringLiteral("t"),
                const QVariantMap &extra = {})
{
    QVariantMap m { { QStringLiteral("text"), text }, { QStringLiteral("senderUid"), QStringLiteral("u") } };
    if (!id.isNull())
        m.insert(QStringLiteral("id"), id);
    // QVariant() is invalid and adds no key, while QVariant::fromValue(nullptr) is valid and
    // stores a createdAt that holds null. The cases use both forms of a missing time.
    if (createdAt.isValid())
        m.insert(QStringLiteral("createdAt"), createdAt);
    // Runs last, so a field in extra overwrites a default of the same name.
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        m.insert(it.key(), it.value());
    return m;
}

// An entry without an id yields an empty string, so it still counts in the comparison: two idless
// messages give { "", "" }.
QStringList idsOf(const MessageListState &s)
{
    QStringList out;
    for (const QVariant &m : s.messages)
        out << m.toMap().value(QStringLiteral("id")).toString();
    return out;
}

// Returns the first entry with this id, or an empty map when there is none. On an empty map a
// contains() check for an absent field passes, so pair such checks with one that needs a real
// value.
QVariantMap held(const MessageListState &s, const QString &id)
{
    for (const QVariant &m : s.messages)
        if (m.toMap().value(QStringLiteral("id")) == id)
            return m.toMap();
    return {};
}

// One row of the table. check may be left out when the ids alone settle the case; the name becomes
// part of the test's name, so it must be unique and made of letters and digits.
struct MergeCase {
    const char *name;
    std::function<void(MessageListState &)> steps;
    QStringList ids;
    std::function<void(const MessageListState &)> check;
};

class MergeRules : public ::testing::TestWithParam<MergeCase> { };

TEST_P(MergeRules, ResultingList)
{
    MessageListState state;
    GetParam().steps(state);
    EXPECT_EQ(idsOf(state), GetParam().ids);
    // The set is rebuilt from the final list, so a key left behind after a removal, or one not
    // recorded on insertion, fails the case. Duplicate entries would fold together here; the id
    // comparison above catches those.
    QSet<QString> keys;
    for (const QVariant &m : state.messages)
        keys.insert(makeKey(m.toMap()));
    EXPECT_EQ(state.seenKeys, keys) << "seen keys follow the list";
    // Calling an empty std::function throws, so rows without a check must be skipped.
    if (GetParam().check)
        GetParam().check(state);
}

const MergeCase kCases[] = {
    { "SameIdTwiceIsOneEntry",
      [](MessageListState &s) {
          EXPECT_TRUE(appendMessage(s, msg("1", 10)));
          EXPECT_FALSE(appendMessage(s, msg("1", 10, "changed")));
      },
      { "1" },
      [](const MessageListState &s) { EXPECT_EQ(held(s, "1").value("text"), QVariant("t")); } },
    { "IdlessTwinsOfOneSenderAndMillisecondCollapse",
      [](MessageListState &s) {
          // Without ids the key is built from sender, time and text: the first two share
          // "fallback:u|10|same", the third gets "fallback:u|11|same", so two entries remain.
          appendMessage(s, msg(QString(), 10, "same"));
          appendMessage(s, msg(QString(), 10, "same"));
          appendMessage(s, msg(QString(), 11, "same"));
      },
      { "", "" } },
    { "LiveMessagesAreNotResorted",
      [](MessageListState &s) {
          appendMessage(s, msg("late", 20));
          appendMessage(s, msg("early", 10));
      },
      { "late", "early" } },
    { "HistoryRepeatingAKeyKeepsFirstPlaceAndLastContent",
      [](MessageListState &s) {
          mergeHistory(s, { msg("a", 5, "first"), msg("b", 5), msg("a", 5, "last") });
      },
      { "a", "b" },
      [](const MessageListState &s) { EXPECT_EQ(held(s, "a").value("text"), QVariant("last")); } },
    { "HeldFieldsWinOverTheHistory",
      [](MessageListState &s) {
          appendMessage(s, msg("a", 5, "t", { { "readBy", QVariantList { "A" } } }));
          // The history's longer reader list does not replace the held one, so "B" is not added.
          mergeHistory(s, { msg("a", 5, "t", { { "readBy", QVariantList { "A", "B" } } }) });
      },
      { "a" },
      [](const MessageListState &s) {
          EXPECT_EQ(held(s, "a").value("readBy").toStringList(), QStringList { "A" });
      } },
    { "ReadUpdatesComeFirstAndSurviveHistories",
      [](MessageListState &s) {
          appendMessage(s, msg("a", 5, "t", { { "readBy", QVariantList { "A" } } }));
          EXPECT_EQ(applyReadUpdate(s, "a", { "C" }, std::nullopt).readers, (QStringList { "C", "A" }));
          mergeHistory(s, { msg("a", 5, "t", { { "readBy", QVariantList { "A", "B" } } }) });
      },
      { "a" },
      [](const MessageListState &s) {
          EXPECT_EQ(held(s, "a").value("readBy").toStringList(), (QStringList { "C", "A" }));
      } },
    { "ReadUpdateBeforeTheMessageArrivesIsAppliedByTheHistory",
      [](MessageListState &s) {
          // No message "a" is held yet, so the state has to remember reader "C" until the history
          // brings the message, then put it ahead of "A".
          applyReadUpdate(s, "a", { "C" }, std::nullopt);
          mergeHistory(s, { msg("a", 5, "t", { { "readBy", QVariantList { "A" } } }) });
      },
      { "a" },
      [](const MessageListState &s) {
          EXPECT_EQ(held(s, "a").value("readBy").toStringList(), (QStringList { "C", "A" }));
      } },
    { "RemovedMessageDoesNotComeBackWithAHistory",
      [](MessageListState &s) {
          appendMessage(s, msg("7", 7));
          applyRemoved(s, "7");
          mergeHistory(s, { msg("7", 7), msg("8", 8) });
      },
      { "8" } },
    { "DeletedMessageComesBackAsATombstone",
      [](MessageListState &s) {
          // The deletion arrives before the message does. It must be remembered, so that the
          // history's copy enters with its text emptied and its image and reply removed.
          applyDeleted(s, "8");
          mergeHistory(s,
                       { msg("8", 8, "secret",
                             { { "imageUrl", "http://x" }, { "replyTo", QVariantMap { { "id", "1" } } } }) });
      },
      { "8" },
      [](const MessageListState &s) {
          const QVariantMap m = held(s, "8");
          EXPECT_TRUE(m.value("isDeleted").toBool());
          EXPECT_EQ(m.value("text"), QVariant(QString()));
          EXPECT_FALSE(m.contains("imageUrl"));
          EXPECT_FALSE(m.contains("replyTo"));
      } },
    { "EqualTimesOrderByIdCodeUnitsNotLength",
      [](MessageListState &s) {
          // Ids compare as text: "10" and "19" come before "9" because '1' sorts before '9'. A
          // numeric comparison would give 9, 10, 19.
          mergeHistory(s, { msg("9", 5), msg("19", 5), msg("10", 5) });
      },
      { "10", "19", "9" } },
    { "NumericTextTimeCountsAsZero",
      [](MessageListState &s) {
          // The text "500" is not parsed; it counts as 0 and sorts before 1. Parsed as a number,
          // it would put "b" first.
          mergeHistory(s, { msg("b", 1), msg("a", QStringLiteral("500")) });
      },
      { "a", "b" } },
    { "RealTimeIsCutToItsWholePart",
      [](MessageListState &s) {
          mergeHistory(s, { msg("b", 5.9), msg("a", 5) });
      },
      { "a", "b" } },
    { "HistoryNeverLosesAHeldMessage",
      [](MessageListState &s) {
          appendMessage(s, msg("live", 30));
          mergeHistory(s, { msg("old", 10) });
      },
      { "old", "live" } },
    { "HeldMessageWithoutTimeTakesTheHistorysTime",
      [](MessageListState &s) {
          // Held fields win only where they exist: "mine" has no createdAt, so it takes 30 from
          // the history and sorts after "other" at 20.
          appendMessage(s, msg("mine", QVariant()));
          appendMessage(s, msg("other", 20));
          mergeHistory(s, { msg("mine", 30) });
      },
      { "other", "mine" },
      [](const MessageListState &s) { EXPECT_EQ(held(s, "mine").value("createdAt").toLongLong(), 30); } },
    { "OwnMessageMovesToItsPlaceWhenTheServerTimeArrives",
      [](MessageListState &s) {
          appendMessage(s, msg("a", 10));
          appendMessage(s, msg("mine", QVariant()));
          appendMessage(s, msg("c", 30));
          // The time passed with a read update only fills a missing createdAt. 20 is stored and
          // reported as a change; the later 99 leaves the list as it was.
          EXPECT_TRUE(applyReadUpdate(s, "mine", {}, 20).listChanged);
          EXPECT_FALSE(applyReadUpdate(s, "mine", {}, 99).listChanged) << "a known time is not replaced";
      },
      { "a", "mine", "c" },
      [](const MessageListState &s) { EXPECT_EQ(held(s, "mine").value("createdAt").toLongLong(), 20); } },
    { "OwnMessageWithoutTimeStaysLastThroughAHistory",
      [](MessageListState &s) {
          appendMessage(s, msg("a", 10));
          appendMessage(s, msg("mine", QVariant()));
          appendMessage(s, msg("pending", QVariant::fromValue(nullptr)));
          // Both messages without a usable time stay behind the dated ones. If a missing time
          // counted as zero, as a text time does, they would move to the front.
          mergeHistory(s, { msg("b", 20), msg("a", 10) });
      },
      { "a", "b", "mine", "pending" } },
    { "OlderPageInsertsOnlyNewIdsAtTheFront",
      [](MessageListState &s) {
          appendMessage(s, msg("5", 50));
          appendMessage(s, msg("6", 60));
          // "5" is already held, so the page's copy is skipped and the text stays "t"; "3" and "4"
          // go in front in page order.
          prependOlder(s, { msg("3", 30), msg("4", 40), msg("5", 50, "dup") });
      },
      { "3", "4", "5", "6" },
      [](const MessageListState &s) { EXPECT_EQ(held(s, "5").value("text"), QVariant("t")); } },
    { "RemovalWithoutIdRemovesNothing",
      [](MessageListState &s) {
          appendMessage(s, msg(QString(), 5, "idless"));
          // An empty id must not match the entry that has none. The history then repeats the same
          // fallback key, so one entry remains.
          applyRemoved(s, QString());
          mergeHistory(s, { msg(QString(), 5, "idless") });
      },
      { "" } },
};

INSTANTIATE_TEST_SUITE_P(History, MergeRules, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MessageKey, IdOrSenderTimeAndText)
{
    // The id alone decides the key, even though sender, time and text are present too.
    EXPECT_EQ(makeKey(msg("m1", 5)), QStringLiteral("id:m1"));
    EXPECT_EQ(makeKey({ { "senderId", "s" }, { "createdAt", 12 }, { "text", "x" } }),
              QStringLiteral("fallback:s|12|x"));
    // A text time enters the key as written, although sorting counts it as zero. Missing text
    // leaves the last part empty.
    EXPECT_EQ(makeKey({ { "senderUid", "u" }, { "createdAt", "12" } }), QStringLiteral("fallback:u|12|"));
    // A fractional time leaves the time part of the key empty.
    EXPECT_EQ(makeKey({ { "senderUid", "u" }, { "createdAt", 1.5 } }), QStringLiteral("fallback:u||"));
}

} // namespace
