// The row derivations of the message list as tables: time and date texts, the emoji-only test, day
// headers, runs, unread counts, the legacy reply form, link runs and what a row shows of its message.
#include "app/features/chat/message_list/message_rows.h"

#include <QImage>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace quillmere::app::chat;

namespace {

// A QDateTime built from a bare date and time is in the process's local zone, so these
// milliseconds depend on TZ, which the test main sets first. In Seoul, nine hours ahead,
// localMs(2024, 3, 5, 0, 30) is the instant 2024-03-04T15:30Z.
qint64 localMs(int y, int mo, int d, int h, int mi)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi)).toMSecsSinceEpoch();
}

QString times(int n, const QString &s)
{
    return s.repeated(n);
}

// A sender or createdAt that is not given leaves its key out of the map instead of storing an
// empty value, so tests can build messages that lack the key. The sender test is isNull, so an
// empty but non-null sender would still be stored.
QVariantMap msg(const QString &id, const QString &sender, const QVariant &createdAt = {},
                const QString &text = QStringLiteral("x"))
{
    QVariantMap m { { QStringLiteral("id"), id }, { QStringLiteral("text"), text } };
    if (!sender.isNull())
        m.insert(QStringLiteral("senderUid"), sender);
    if (createdAt.isValid())
        m.insert(QStringLiteral("createdAt"), createdAt);
    return m;
}

TEST(MessageTimes, TwelveHourClockWithMorningAndAfternoon)
{
    // The rows sit at the turns of the clock: hour 0 reads 12 in the morning, 11:59 is the last
    // morning minute, hour 12 stays 12 and 13 becomes 1. Hours have no leading zero, minutes do.
    const struct {
        int hour, minute;
        const char *text;
    } cases[] = {
        { 0, 5, "오전 12:05" },   { 9, 0, "오전 9:00" },  { 11, 59, "오전 11:59" },
        { 12, 30, "오후 12:30" }, { 13, 1, "오후 1:01" }, { 23, 7, "오후 11:07" },
    };
    for (const auto &c : cases)
        EXPECT_EQ(formatTime(localMs(2024, 3, 5, c.hour, c.minute)), QString::fromUtf8(c.text)) << c.text;
}

TEST(MessageTimes, EveryFormOfCreatedAt)
{
    const qint64 ms = localMs(2024, 3, 5, 14, 15);
    // QVariant would readily convert a bool, a fraction or a string of digits to an integer, so a
    // plain toLongLong would take the last rows for real instants; each must give no date instead.
    // A double is accepted when it is whole, since JSON numbers arrive as doubles.
    const struct {
        const char *name;
        QVariant createdAt;
        const char *time;
        QDate day;
    } cases[] = {
        { "epoch milliseconds", QVariant(ms), "오후 2:15", QDate(2024, 3, 5) },
        { "whole double from JSON", QVariant(static_cast<double>(ms)), "오후 2:15", QDate(2024, 3, 5) },
        { "date-time value", QVariant(QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc())), "오후 2:15",
          QDate(2024, 3, 5) },
        // 15:30 UTC is half past midnight of the next day in Seoul.
        { "ISO text in UTC", QVariant(QStringLiteral("2024-03-04T15:30:00Z")), "오전 12:30",
          QDate(2024, 3, 5) },
        { "ISO text with milliseconds", QVariant(QStringLiteral("2024-03-04T15:30:00.250Z")), "오전 12:30",
          QDate(2024, 3, 5) },
        { "ISO text in local time", QVariant(QStringLiteral("2024-03-05T09:05:00")), "오전 9:05",
          QDate(2024, 3, 5) },
        { "unreadable text", QVariant(QStringLiteral("yesterday")), "", QDate() },
        { "digits as text", QVariant(QStringLiteral("1709615702000")), "", QDate() },
        { "fractional number", QVariant(1.5), "", QDate() },
        { "boolean", QVariant(true), "", QDate() },
        { "missing", QVariant(), "", QDate() },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(formatTime(c.createdAt), QString::fromUtf8(c.time)) << c.name;
        // Where formatTime gives empty text, parseMessageDate must give no value; that becomes a
        // null QDate here, which equals the null day in the table.
        const auto parsed = parseMessageDate(c.createdAt);
        EXPECT_EQ(parsed ? parsed->date() : QDate(), c.day) << c.name;
    }
}

TEST(MessageTimes, DateHeaderWithoutLeadingZeros)
{
    EXPECT_EQ(formatDateHeader(QDate(2024, 3, 5)), QStringLiteral("2024년 3월 5일"));
    EXPECT_EQ(formatDateHeader(QDate(2023, 12, 25)), QStringLiteral("2023년 12월 25일"));
}

TEST(EmojiOnly, Table)
{
    // One code point but two UTF-16 units, so the 12 faces that must pass are 24 units long. A
    // limit of 12 taken from QString::size() would already refuse seven faces.
    const QString grin = QStringLiteral("😀");
    const QString family
        = QStringLiteral("👨‍👩‍👧‍👦"); // four people joined by three U+200D: 7 code points
    // Empty and blank texts hold nothing but permitted characters, yet must be false: at least one
    // emoji is needed. Joiners count towards the limit of 12, so one family (7) passes and two
    // (14) fail, although only eight people are shown.
    const struct {
        const char *name;
        QString text;
        bool emojiOnly;
    } cases[] = {
        { "two grinning faces", grin + grin, true },
        { "emoji, blank and a word", grin + QStringLiteral(" hello"), false },
        { "emoji with blanks between", grin + QStringLiteral("  ") + grin + QStringLiteral("\n"), true },
        { "12 code points", times(12, grin), true },
        { "13 code points", times(13, grin), false },
        { "thumbs up with a skin tone", QStringLiteral("👍🏽"), true },
        { "family joined by ZWJ", family, true },
        { "two families: 14 code points", family + family, false },
        { "heart with variation selector", QStringLiteral("❤️"), true },
        { "flag of regional indicators", QStringLiteral("🇰🇷"), false },
        { "keycap digit", QStringLiteral("1️⃣"), false },
        { "empty", QString(), false },
        { "only blanks", QStringLiteral("   "), false },
        { "Korean text", QStringLiteral("안녕"), false },
    };
    for (const auto &c : cases)
        EXPECT_EQ(isOnlyEmoji(c.text), c.emojiOnly) << c.name;
}

TEST(DayHeaders, OneHeaderPerDayAboveItsFirstRow)
{
    // Row c goes back to 5 March after b's 6 March and gets no header, since a already carries
    // that day; comparing each row with just the one above would add a second. Row d has no
    // readable date and does not make e open 6 March again.
    const QList<QVariantMap> rows {
        msg("a", "u", localMs(2024, 3, 5, 10, 0)), msg("b", "u", localMs(2024, 3, 6, 9, 0)),
        msg("c", "u", localMs(2024, 3, 5, 23, 0)), msg("d", "u", QStringLiteral("not a date")),
        msg("e", "u", localMs(2024, 3, 6, 12, 0)), msg("f", "u", localMs(2024, 4, 1, 8, 0)),
    };
    const auto headers = dayHeaders(rows);
    const QList<std::optional<QDate>> expected { QDate(2024, 3, 5), QDate(2024, 3, 6), std::nullopt,
                                                 std::nullopt,      std::nullopt,      QDate(2024, 4, 1) };
    EXPECT_EQ(headers, expected);

    // At midnight exactly the next day begins, whatever came just before it.
    const qint64 midnight = localMs(2024, 3, 6, 0, 0);
    // Row b is 23:59:59.999 on 5 March and stays under a's header; one millisecond later c opens 6
    // March. Row d steps back over midnight into a day already headed, and e returns to c's day,
    // so neither adds a header.
    const QList<QVariantMap> edges {
        msg("a", "u", localMs(2024, 3, 5, 0, 0)),
        msg("b", "u", midnight - 1),
        msg("c", "u", midnight),
        msg("d", "u", midnight - 1),
        msg("e", "u", midnight + 1),
    };
    const QList<std::optional<QDate>> edgeHeaders { QDate(2024, 3, 5), std::nullopt, QDate(2024, 3, 6),
                                                    std::nullopt, std::nullopt };
    EXPECT_EQ(dayHeaders(edges), edgeHeaders);
}

TEST(Runs, OnlyTheNeighboursSenderUidIsCompared)
{
    QVariantMap viaSenderId = msg("d", QString());
    viaSenderId.insert(QStringLiteral("senderId"), QStringLiteral("b"));
    const QList<QVariantMap> rows { msg("a", "a"), msg("b", "a"), msg("c", "b"), viaSenderId, msg("e", "b") };
    // The row asked about and its neighbours are read differently. Row 3's own sender resolves to
    // "b" and both neighbours carry senderUid "b", so it has no edge. Seen from row 2 or 4, the
    // same row has no senderUid to match, so each of them closes against it. At either end of the
    // list the absent neighbour also makes an edge.
    const struct {
        int row;
        bool starts, ends;
    } cases[] = {
        { 0, true, false },
        { 1, false, true },
        // Row 3's sender comes from senderId, but its neighbours see no senderUid on it.
        { 2, true, true },
        { 3, false, false },
        { 4, true, true },
    };
    for (const auto &c : cases) {
        const RunEdges e = runEdges(rows, c.row);
        EXPECT_EQ(e.starts, c.starts) << c.row;
        EXPECT_EQ(e.ends, c.ends) << c.row;
    }
}

TEST(UnreadCount, DistinctOtherMembersNotInReadBy)
{
    auto withReaders = [](const QStringList &readers) {
        QVariantMap m = msg("m", "me");
        m.insert(QStringLiteral("readBy"), QVariant(readers));
        return m;
    };
    const QStringList room { "me", "a", "b", "c" };
    // In the untidy row, eight entries come down to a, b and c once the sender, the empty uids and
    // the duplicates are gone; a has read the message, which leaves 2. Subtracting list sizes
    // would give 8 - 1 = 7. A message without readBy counts as read by nobody.
    const struct {
        const char *name;
        QVariantMap message;
        QStringList members;
        int unread;
    } cases[] = {
        { "room of four, nobody read", withReaders({}), room, 3 },
        { "read by every other member", withReaders({ "a", "b", "c" }), room, 0 },
        { "read by one", withReaders({ "b" }), room, 2 },
        { "the sender's own read changes nothing", withReaders({ "me" }), room, 3 },
        { "sender listed twice, empty uid, duplicates", withReaders({ "a" }),
          QStringList { "me", "me", "", "a", "b", "b", "c", "" }, 2 },
        { "no readBy key", msg("m", "me"), room, 3 },
        { "no members", withReaders({}), QStringList {}, 0 },
    };
    for (const auto &c : cases)
        EXPECT_EQ(unreadCount(c.message, c.members), c.unread) << c.name;
}

TEST(LegacyReply, Table)
{
    // The first three strings go into parseLegacyReply, the want fields must come out. Quote and
    // answer are cut at different tags: in "[REPLY]a[/REPLY]b[/REPLY]c" the quote ends at the
    // first closing tag and the answer starts after the last, so "b" lands in neither. Without a
    // closing tag the text comes back whole.
    const struct {
        const char *name;
        QString text, preview, replyName;
        QString wantPreview, wantName, wantText;
    } cases[] = {
        { "bracketed name, quote and answer",
          QStringLiteral("[REPLY][민수] 점심 먹었어?[/REPLY]응 먹었어"),
          {},
          {},
          QStringLiteral("점심 먹었어?"),
          QStringLiteral("민수"),
          QStringLiteral("응 먹었어") },
        { "quote without a name",
          QStringLiteral("[REPLY] 그냥 인용 [/REPLY]  답 "),
          {},
          {},
          QStringLiteral("그냥 인용"),
          {},
          QStringLiteral("답") },
        { "a stored preview wins, the text is still cut", QStringLiteral("[REPLY][민수]옛 인용[/REPLY]답"),
          QStringLiteral("저장된 인용"), QStringLiteral("지수"), QStringLiteral("저장된 인용"),
          QStringLiteral("지수"), QStringLiteral("답") },
        { "answer after the last closing tag",
          QStringLiteral("[REPLY]a[/REPLY]b[/REPLY]c"),
          {},
          {},
          QStringLiteral("a"),
          {},
          QStringLiteral("c") },
        { "closing tag only before the opening one",
          QStringLiteral("[/REPLY]x[REPLY]y"),
          {},
          {},
          {},
          {},
          QStringLiteral("x[REPLY]y") },
        { "no closing tag", QStringLiteral("[REPLY]x"), {}, {}, {}, {}, QStringLiteral("[REPLY]x") },
        { "plain text", QStringLiteral("안녕"), {}, {}, {}, {}, QStringLiteral("안녕") },
    };
    for (const auto &c : cases) {
        const ReplyParts p = parseLegacyReply(c.text, c.preview, c.replyName);
        EXPECT_EQ(p.preview, c.wantPreview) << c.name;
        EXPECT_EQ(p.name, c.wantName) << c.name;
        EXPECT_EQ(p.displayText, c.wantText) << c.name;
    }
}

TEST(LinkRuns, PatternAndTargets)
{
    const struct {
        const char *name;
        QString text;
        QList<TextRun> runs;
    } cases[] = {
        { "www link with a comma after it",
          QStringLiteral("see www.example.com, now"),
          { { QStringLiteral("see "), {} },
            { QStringLiteral("www.example.com,"), QStringLiteral("https://www.example.com,") },
            { QStringLiteral(" now"), {} } } },
        { "scheme in capitals",
          QStringLiteral("HTTPS://A.B/x"),
          { { QStringLiteral("HTTPS://A.B/x"), QStringLiteral("https://HTTPS://A.B/x") } } },
        { "two links",
          QStringLiteral("http://a.kr b https://c.kr"),
          { { QStringLiteral("http://a.kr"), QStringLiteral("http://a.kr") },
            { QStringLiteral(" b "), {} },
            { QStringLiteral("https://c.kr"), QStringLiteral("https://c.kr") } } },
        { "no link", QStringLiteral("그냥 글"), { { QStringLiteral("그냥 글"), {} } } },
        { "empty", QString(), {} },
    };
    for (const auto &c : cases) {
        const QList<TextRun> runs = linkRuns(c.text);
        // Fatal, because the loop below indexes both lists with the same i.
        ASSERT_EQ(runs.size(), c.runs.size()) << c.name;
        for (qsizetype i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].text, c.runs[i].text) << c.name;
            EXPECT_EQ(runs[i].target, c.runs[i].target) << c.name;
        }
    }
    // Text never becomes markup.
    const QString html = linkRichText(QStringLiteral("<b>x</b> & http://a.kr/?q=<i>"), QString());
    EXPECT_FALSE(html.contains(QStringLiteral("<b>")));
    EXPECT_TRUE(html.contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt; &amp; ")));
    // The link runs on through <i>, so these characters end up inside an attribute value and have
    // to be escaped there as well as in the shown text.
    EXPECT_TRUE(html.contains(QStringLiteral("href=\"http://a.kr/?q=&lt;i&gt;\"")));
}

TEST(RowView, WhatARowShows)
{
    QTemporaryDir dir;
    const QString picture = dir.filePath(QStringLiteral("p.png"));
    // The picture really exists, so an empty localImagePath below comes from the rule on ids and
    // not from a file that could not be found.
    QImage(8, 8, QImage::Format_RGB32).save(picture);
    const RowContext plain { QStringLiteral("me"), QStringLiteral("host"), { "me", "host", "x" }, {} };
    RowContext placeholders = plain;
    placeholders.localPlaceholderIds = { QStringLiteral("__pending_1") };

    QVariantMap pending = msg("__pending_1", "me", {}, QString());
    pending.insert(QStringLiteral("localPath"), picture);
    pending.insert(QStringLiteral("isUploading"), true);
    QVariantMap fromCloud = msg("c1", "host", {}, QStringLiteral("hi"));
    fromCloud.insert(QStringLiteral("localPath"), picture);
    // The map still holds a picture and a quote, so the row derivation has to let isDeleted
    // override both.
    QVariantMap deleted = msg("d1", "x", {}, QString());
    deleted.insert(QStringLiteral("isDeleted"), true);
    deleted.insert(QStringLiteral("imageUrl"), QStringLiteral("http://127.0.0.1/p.png"));
    deleted.insert(QStringLiteral("replyTo"), QVariantMap { { QStringLiteral("id"), QStringLiteral("a") } });
    QVariantMap noNick = msg("n1", "x");
    noNick.insert(QStringLiteral("senderAvatarUrl"), QStringLiteral("file:///etc/passwd"));
    const QList<QVariantMap> rows { pending, fromCloud, deleted, noNick };

    // Our own placeholder shows its picture; the same path in a message from the cloud is never read.
    EXPECT_EQ(deriveRow(rows, 0, placeholders, {}).localImagePath, picture);
    EXPECT_TRUE(deriveRow(rows, 0, placeholders, {}).hasImage);
    // Same row, same id, but a context whose localPlaceholderIds lacks it: the look of the id is
    // not enough to have its path used.
    EXPECT_TRUE(deriveRow(rows, 0, plain, {}).localImagePath.isEmpty());
    EXPECT_TRUE(deriveRow(rows, 1, placeholders, {}).localImagePath.isEmpty());
    EXPECT_FALSE(deriveRow(rows, 1, placeholders, {}).hasImage);

    const RowView host = deriveRow(rows, 1, plain, {});
    EXPECT_TRUE(host.senderIsHost);
    EXPECT_FALSE(host.mine);
    RowContext noMeta = plain;
    noMeta.hostUid.clear();
    EXPECT_FALSE(deriveRow(rows, 1, noMeta, {}).senderIsHost);

    const RowView gone = deriveRow(rows, 2, plain, {});
    EXPECT_TRUE(gone.deleted);
    EXPECT_FALSE(gone.hasImage);
    EXPECT_FALSE(gone.hasReply);

    const RowView anonymous = deriveRow(rows, 3, plain, {});
    EXPECT_EQ(anonymous.nickname, QStringLiteral("익명"));
    EXPECT_TRUE(anonymous.avatarUrl.isEmpty());
    EXPECT_EQ(avatarInitial(QStringLiteral("민수")), QStringLiteral("민"));
    EXPECT_EQ(avatarInitial(QString()), QStringLiteral("?"));
    // The initial is the first code point, not the first QChar; this face takes two, and half of
    // it would be an unpaired surrogate.
    EXPECT_EQ(avatarInitial(QStringLiteral("😀x")), QStringLiteral("😀"));
}

TEST(ReplyPreviewText, ByKind)
{
    // The kind is looked at before the text, so an image ignores the text stored with it. File
    // names and texts are trimmed, and a fixed word stands in when there is none. A reply without
    // a kind is shown by its text.
    const struct {
        QVariantMap replyTo;
        const char *text;
    } cases[] = {
        { { { "kind", "image" }, { "text", "무시" } }, "사진" },
        { { { "kind", "file" }, { "fileName", " a.pdf " } }, "a.pdf" },
        { { { "kind", "file" } }, "파일" },
        { { { "text", " 안녕 " } }, "안녕" },
        { { { "kind", "text" } }, "메시지" },
    };
    for (const auto &c : cases)
        EXPECT_EQ(replyPreviewText(c.replyTo), QString::fromUtf8(c.text)) << c.text;
}

} // namespace
