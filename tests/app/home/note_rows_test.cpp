// The notes tab's plain rules: a day's range in local time (clock changes included), both time texts, the
// grouping by day with the search and the unread counts, and the gallery's buttons and dots.
#include "app/components/row_list.h"
#include "app/data/note_actions.h"
#include "app/features/home/notes/image_gallery.h"
#include "app/features/home/notes/note_rows.h"

#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::app;

namespace {

// Turns a wall-clock time in the given zone into epoch milliseconds. The zone's own offset for
// that date is applied, so the same arguments give different instants in Seoul and Berlin.
qint64 localMs(const QTimeZone &zone, int y, int m, int d, int h, int min, int s = 0, int ms = 0)
{
    return QDateTime(QDate(y, m, d), QTime(h, min, s, ms), zone).toMSecsSinceEpoch();
}

// Builds a note in memory with just the fields that the grouping, search and badge tests look at.
// A createdAt of nullopt makes an undated note, and a note counts as unread unless a test says
// otherwise.
data::NoteDocument note(const QString &id, std::optional<qint64> createdAt, const QString &content = {},
                        const QString &from = {}, const QString &to = {}, bool read = false)
{
    data::NoteDocument n;
    n.id = id;
    n.createdAt = createdAt;
    n.content = content;
    n.fromNickname = from;
    n.toNickname = to;
    n.isRead = read;
    return n;
}

// Flattens the grouped days into one string per day, such as "2025-03-07:n2,n3". Nothing is sorted
// here, so a single comparison checks the keys, the order of the days and the order inside each
// day.
QStringList idsOf(const QList<NoteDay> &days)
{
    QStringList out;
    for (const NoteDay &day : days) {
        QStringList ids;
        for (const data::NoteDocument &n : day.notes)
            ids << n.id;
        out << day.key + u':' + ids.join(u',');
    }
    return out;
}

TEST(NoteDayRange, ADayEndsAtTheNextLocalMidnightAlsoAcrossAClockChange)
{
    const QTimeZone berlin("Europe/Berlin");
    const QTimeZone seoul("Asia/Seoul");
    ASSERT_TRUE(berlin.isValid());
    const struct {
        const char *label;
        QTimeZone zone;
        QDate day;
        qint64 at;
        bool inside;
    } cases[] = {
        { "the last millisecond of the day", seoul, QDate(2025, 3, 7),
          localMs(seoul, 2025, 3, 7, 23, 59, 59, 999), true },
        { "midnight of the next day", seoul, QDate(2025, 3, 7), localMs(seoul, 2025, 3, 8, 0, 0), false },
        { "the day's own midnight", seoul, QDate(2025, 3, 7), localMs(seoul, 2025, 3, 7, 0, 0), true },
        { "a short day (clocks forward): its last millisecond", berlin, QDate(2025, 3, 30),
          localMs(berlin, 2025, 3, 30, 23, 59, 59, 999), true },
        { "a short day: the next day's midnight", berlin, QDate(2025, 3, 30),
          localMs(berlin, 2025, 3, 31, 0, 0), false },
        { "a long day (clocks back): its last millisecond", berlin, QDate(2025, 10, 26),
          localMs(berlin, 2025, 10, 26, 23, 59, 59, 999), true },
        { "a long day: the next day's midnight", berlin, QDate(2025, 10, 26),
          localMs(berlin, 2025, 10, 27, 0, 0), false },
        { "the day after a long day: a note at 00:30", berlin, QDate(2025, 10, 26),
          localMs(berlin, 2025, 10, 27, 0, 30), false },
    };
    // Each instant is checked through two functions that have to agree: the range holds it exactly
    // when its date key is that of the day. The cases pin the range as half-open, with the start
    // midnight inside and the next midnight outside, so a note at midnight belongs to one day and
    // not to both.
    for (const auto &c : cases) {
        const data::DayRange range = data::dayRange(c.day, c.zone);
        EXPECT_EQ(range.contains(c.at), c.inside) << c.label;
        EXPECT_EQ(data::dateKeyOf(c.at, c.zone) == c.day.toString(QStringLiteral("yyyy-MM-dd")), c.inside)
            << c.label;
    }
    // On 2025-03-30 Berlin skips the hour from 02:00 to 03:00, which leaves 23 hours, or
    // 82,800,000 ms. An end computed as start plus 24 hours would reach 01:00 on 31 March and take
    // in notes of the next day.
    EXPECT_EQ(data::dayRange(QDate(2025, 3, 30), berlin).endMs
                  - data::dayRange(QDate(2025, 3, 30), berlin).startMs,
              23 * 3'600'000);
    // On 2025-10-26 the hour from 02:00 to 03:00 comes twice, which makes 25 hours, or 90,000,000
    // ms. Start plus 24 hours would stop at 23:00 and leave out the last hour's notes.
    EXPECT_EQ(data::dayRange(QDate(2025, 10, 26), berlin).endMs
                  - data::dayRange(QDate(2025, 10, 26), berlin).startMs,
              25 * 3'600'000);
    EXPECT_EQ(data::dateOfKey(QStringLiteral("2025-03-07")), QDate(2025, 3, 7));
    EXPECT_FALSE(data::dateOfKey(QStringLiteral("2025-3-7x")).isValid());
}

TEST(NoteTimeText, TheListAndTheDetailWindowEachFollowTheirRules)
{
    // Now is fixed at 01:30 so that a short step back crosses midnight. Three hours earlier is
    // 22:30 on 1 December: the list goes over to the clock time because the local date differs,
    // while the detail text stays relative until a full 24 hours have passed.
    const QDateTime now(QDate(2025, 12, 2), QTime(1, 30, 0));
    const struct {
        const char *label;
        QDateTime time;
        const char *list;
        const char *detail;
    } cases[] = {
        { "5 s ago", now.addSecs(-5), "방금", "방금" },
        { "9 s ago", now.addSecs(-9), "방금", "방금" },
        { "10 s ago", now.addSecs(-10), "10초 전", "10초 전" },
        { "45 s ago", now.addSecs(-45), "45초 전", "45초 전" },
        { "61 s ago", now.addSecs(-61), "1분 전", "1분 전" },
        { "59 min 59 s ago", now.addSecs(-3599), "59분 전", "59분 전" },
        { "an hour ago, the same day", now.addSecs(-3600), "1시간 전", "1시간 전" },
        { "3 h ago across midnight", now.addSecs(-3 * 3600), "22:30", "3시간 전" },
        { "23 h 59 min ago across midnight", now.addSecs(-(23 * 3600 + 59 * 60)), "01:31", "23시간 전" },
        { "exactly 24 h ago", now.addSecs(-24 * 3600), "01:30", "2025.12.1 1:30" },
        { "25 h 23 min ago", QDateTime(QDate(2025, 12, 1), QTime(0, 7)), "00:07", "2025.12.1 0:7" },
        { "2 min in the future", now.addSecs(120), "방금", "방금" },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(formatListTime(c.time, now), QString::fromUtf8(c.list)) << c.label;
        EXPECT_EQ(formatDetailTime(c.time, now), QString::fromUtf8(c.detail)) << c.label;
    }
    EXPECT_EQ(readTimeText(QDateTime(QDate(2025, 3, 7), QTime(9, 5)).toMSecsSinceEpoch()),
              QStringLiteral("03-07 09:05"));
}

TEST(NoteGrouping, DaysFollowTheLocalDateAndTheSearchNarrowsTheRowsButNotTheBadge)
{
    const QTimeZone seoul("Asia/Seoul");
    // 00:30 in Seoul is 15:30 UTC of the day before.
    const qint64 halfPastMidnight = localMs(seoul, 2025, 3, 8, 0, 30);
    // Grouping by UTC date would put n1 on 7 March together with n2 and n3, so n1 checks that the
    // given zone decides. n3 is the one read note, and n4 would match "kim" but has no time to
    // place it on a day.
    const QList<data::NoteDocument> notes {
        note("n1", halfPastMidnight, "hello", "Kim", "me"),
        note("n2", localMs(seoul, 2025, 3, 7, 23, 59, 59, 999), "kimchi recipe", "Lee", "me"),
        note("n3", localMs(seoul, 2025, 3, 7, 12, 0), "lunch", "Park", "kimura", true),
        note("n4", std::nullopt, "kim without a time", "x", "y"),
        note("n5", localMs(seoul, 2025, 3, 6, 9, 0), "old", "Choi", "me"),
    };
    const struct {
        const char *label;
        const char *query;
        QStringList days;
    } cases[] = {
        { "no search: every day in first-seen order, undated notes out",
          "",
          { "2025-03-08:n1", "2025-03-07:n2,n3", "2025-03-06:n5" } },
        { "case counts: kim misses Kim", "kim", { "2025-03-07:n2,n3" } },
        { "the capital name", "Kim", { "2025-03-08:n1" } },
        { "toNickname counts too", "mura", { "2025-03-07:n3" } },
        { "nothing matches", "zzz", {} },
    };
    for (const auto &c : cases)
        EXPECT_EQ(idsOf(groupByDateWithSearch(notes, QString::fromUtf8(c.query), seoul)), c.days) << c.label;

    // The badge counts every unread note of the day whatever the search; the header counts what is shown.
    const QHash<QString, int> unread = calculateUnreadCountByDate(notes, seoul);
    EXPECT_EQ(unread.value(QStringLiteral("2025-03-08")), 1);
    EXPECT_EQ(unread.value(QStringLiteral("2025-03-07")), 1);
    EXPECT_EQ(unread.value(QStringLiteral("2025-03-06")), 1);
    EXPECT_EQ(unread.size(), 3) << "the undated note is not counted";
}

TEST(NoteRowModel, RowsAreTheDaysNotesAndEachRowNamesItsDay)
{
    NoteRowModel model;
    // The model is given no zone, so these times are built in the machine's own local time and the
    // expected day keys hold wherever the test runs.
    const qint64 day1 = QDateTime(QDate(2025, 3, 7), QTime(10, 0)).toMSecsSinceEpoch();
    const qint64 day2 = QDateTime(QDate(2025, 3, 6), QTime(10, 0)).toMSecsSinceEpoch();
    // The search "x" keeps a and c and hides b, so row 1 is c. Since b is already read, the unread
    // count of their shared day is 1 through c alone.
    model.setNotes({ note("a", day1, "x"), note("b", day2, "y", {}, {}, true), note("c", day2, "x") },
                   QStringLiteral("x"));
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.data(model.index(1, 0), NoteRowModel::NoteIdRole).toString(), QStringLiteral("c"));
    EXPECT_EQ(model.data(model.index(1, 0), components::RowList::SectionRole).toString(),
              QStringLiteral("2025-03-06"));
    EXPECT_EQ(model.unreadOf(QStringLiteral("2025-03-06")), 1);
    EXPECT_EQ(model.noteById(QStringLiteral("b")), nullptr) << "hidden by the search";
}

TEST(ImageGallery, ButtonsShowFromTwoPicturesAndDimAtTheEnds)
{
    // The window is shown first because a child of a hidden window is itself not visible, and the
    // last check of isVisible() would then pass without testing anything.
    QWidget window;
    window.resize(600, 400);
    window.show();
    const struct {
        const char *label;
        int count;
        int start;
        bool buttons;
        bool prevActive;
        bool nextActive;
    } cases[] = {
        { "one picture", 1, 0, false, false, false },
        { "the last of three", 3, 2, true, true, false },
        { "the first of three", 3, 0, true, false, true },
    };
    for (const auto &c : cases) {
        QStringList urls;
        for (int i = 0; i < c.count; ++i)
            urls << QStringLiteral("about:blank#%1").arg(i);
        QPointer<FullScreenImageViewer> viewer = new FullScreenImageViewer(urls, c.start, &window);
        EXPECT_EQ(viewer->index(), c.start) << c.label;
        EXPECT_EQ(viewer->previousButton() != nullptr, c.buttons) << c.label;
        EXPECT_EQ(viewer->nextButton() != nullptr, c.buttons) << c.label;
        // With a single picture both button getters return null, so the buttons may be used only
        // inside this branch.
        if (c.buttons) {
            EXPECT_EQ(viewer->previousButton()->isActive(), c.prevActive) << c.label;
            EXPECT_EQ(viewer->nextButton()->isActive(), c.nextActive) << c.label;
            // A dimmed button lets the pointer through.
            EXPECT_EQ(viewer->nextButton()->testAttribute(Qt::WA_TransparentForMouseEvents), !c.nextActive)
                << c.label;
        }
        viewer->close();
    }

    // From the last of three: two previous clicks reach the first picture, whose previous button dims.
    QPointer<FullScreenImageViewer> viewer = new FullScreenImageViewer(
        { QStringLiteral("a:1"), QStringLiteral("a:2"), QStringLiteral("a:3") }, 2, &window);
    QSignalSpy settled(viewer.data(), &FullScreenImageViewer::pageSettled);
    QTest::mouseClick(viewer->nextButton(), Qt::LeftButton);
    EXPECT_EQ(viewer->index(), 2);
    EXPECT_FALSE(viewer->isAnimating()) << "the dimmed next button does nothing";
    // Each click starts an animated page change, so the index is read after pageSettled has come.
    // Waiting in every round also keeps the second click from landing during the first animation.
    for (int expected : { 1, 0 }) {
        QTest::mouseClick(viewer->previousButton(), Qt::LeftButton);
        ASSERT_TRUE(settled.wait(2000));
        EXPECT_EQ(viewer->index(), expected);
    }
    EXPECT_FALSE(viewer->previousButton()->isActive());
    EXPECT_TRUE(viewer->nextButton()->isActive());
    // Calling goPrev() directly goes round the dimmed button, so this checks the pager's own limit
    // at index 0.
    viewer->goPrev();
    EXPECT_FALSE(viewer->isAnimating()) << "the pager stops at its first page";
    viewer->close();

    // An empty list shows nothing: the viewer goes by itself.
    QPointer<FullScreenImageViewer> empty = new FullScreenImageViewer({}, 0, &window);
    // The viewer must not be visible once the constructor returns, but its deletion may come later
    // through the event loop, which is why the next check waits for the pointer to turn null.
    EXPECT_FALSE(empty->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return empty.isNull(); }, 2000));
}

} // namespace
