// The lazy row list with ten thousand rows of varying height on the offscreen platform: rows are made
// only near the viewport, rows prepended above keep the screen still, rows added before the last one while
// the end is shown keep it in view, and jumps land with their alignment.
#include "app/components/lazy_row_list.h"
#include "tests/app/paint_counter.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace quillmere::app::components;

namespace {

// A row of a fixed height that depends on its index, named so a test can tell rows apart.
class FixedRow : public QWidget {
public:
    explicit FixedRow(int height)
        : m_height(height)
    {
    }
    QSize sizeHint() const override { return { 100, m_height }; }

private:
    int m_height;
};

int heightFor(int key)
{
    return 24 + (key * 37) % 61;
}

class LazyRowListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        list.resize(400, 600);
        list.setRowFactory([this](int index) {
            // Each row carries the key it was made for, so rows keep their heights across inserts.
            const int key = keys.value(index);
            auto *row = new FixedRow(heightFor(key));
            row->setProperty("key", key);
            return row;
        });
        for (int i = 0; i < 10000; ++i)
            keys << i;
        list.show();
        list.reset(static_cast<int>(keys.size()));
    }

    int vh() const { return list.viewport()->height(); }

    QList<int> keys;
    LazyRowList list;
};

TEST_F(LazyRowListTest, OnlyRowsNearTheViewportAreBuilt)
{
    EXPECT_EQ(list.anchorIndex(), 0);
    EXPECT_EQ(list.rowTop(0), 0);
    const int extent = 250;
    const int most = (vh() + extent) / 24 + 2;
    EXPECT_LE(list.builtRowCount(), most);
    EXPECT_LE(list.rowsMade(), most);

    // Scroll through a few thousand pixels in steps: rows come and go, and those kept are all near.
    for (int step = 0; step < 100; ++step) {
        list.scrollBy(97);
        EXPECT_LE(list.builtRowCount(), (vh() + 2 * extent) / 24 + 3);
    }
    for (int i = 0; i < list.rowCount(); ++i) {
        const auto top = list.rowTop(i);
        if (!top)
            continue;
        EXPECT_GT(*top + heightFor(i), -extent - 100) << i;
        EXPECT_LT(*top, vh() + extent) << i;
    }
    EXPECT_LT(list.rowsMade(), 400);
}

TEST_F(LazyRowListTest, PrependingKeepsTheAnchorRowAtItsPixel)
{
    list.jumpTo(5000, 0);
    list.scrollBy(13);
    const int anchor = list.anchorIndex();
    const int anchorTop = *list.rowTop(anchor);
    const int below = anchor + 3;
    const int belowTop = *list.rowTop(below);
    QWidget *anchorWidget = list.rowWidget(anchor);
    ASSERT_NE(anchorWidget, nullptr);

    QList<int> older;
    for (int i = 0; i < 300; ++i)
        older << 20000 + i;
    keys = older + keys;
    list.insertRows(0, 300);

    EXPECT_EQ(list.anchorIndex(), anchor + 300);
    EXPECT_EQ(list.rowTop(anchor + 300), anchorTop);
    EXPECT_EQ(list.rowTop(below + 300), belowTop);
    // The very widget stays where it was; nothing on screen was made again.
    EXPECT_EQ(list.rowWidget(anchor + 300), anchorWidget);
    EXPECT_EQ(anchorWidget->property("key").toInt(), anchor);
    EXPECT_EQ(anchorWidget->y(), anchorTop);

    // Scrolling up from there reaches the new rows, each made at its own height.
    list.jumpTo(299, 0);
    ASSERT_NE(list.rowWidget(299), nullptr);
    EXPECT_EQ(list.rowWidget(299)->property("key").toInt(), 20299);
    EXPECT_EQ(*list.rowTop(300) - *list.rowTop(299), heightFor(20299));
}

TEST_F(LazyRowListTest, PrependingAtTheVeryTopKeepsTheFirstRowInPlace)
{
    QWidget *first = list.rowWidget(0);
    QList<int> older;
    for (int i = 0; i < 300; ++i)
        older << 30000 + i;
    keys = older + keys;
    list.insertRows(0, 300);
    EXPECT_EQ(list.rowWidget(300), first);
    EXPECT_EQ(list.rowTop(300), 0);
}

TEST_F(LazyRowListTest, JumpsPlaceTheLeadingEdgeAtTheAlignment)
{
    const struct {
        int index;
        qreal alignment;
        int expectedTop; // -1: worked out from the end of the list
    } cases[] = {
        { 7000, 0.0, 0 },
        { 7000, 0.25, 150 },
        { 7000, 0.5, 300 },
        { 123, 1.0, 600 },
        // Not past the first row's top.
        { 0, 0.5, 0 },
        { 1, 0.9, heightFor(0) },
    };
    for (const auto &c : cases) {
        list.jumpTo(c.index, c.alignment);
        ASSERT_TRUE(list.rowTop(c.index).has_value()) << c.index << " " << c.alignment;
        EXPECT_EQ(*list.rowTop(c.index), c.expectedTop) << c.index << " " << c.alignment;
    }

    // Not past the last row's bottom: the end meets the bottom of the viewport.
    list.jumpTo(9999, 0);
    EXPECT_EQ(*list.rowTop(9999) + heightFor(9999), vh());

    // The visible rows report their edges as fractions of the viewport.
    QSignalSpy positions(&list, &LazyRowList::positionsChanged);
    list.jumpTo(4000, 0.25);
    ASSERT_FALSE(positions.isEmpty());
    const auto rows = positions.last().first().value<QList<RowPosition>>();
    const auto it
        = std::find_if(rows.begin(), rows.end(), [](const RowPosition &p) { return p.index == 4000; });
    ASSERT_NE(it, rows.end());
    EXPECT_DOUBLE_EQ(it->leadingEdge, 0.25);
    EXPECT_DOUBLE_EQ(it->trailingEdge, (150.0 + heightFor(4000)) / 600.0);
    for (const RowPosition &p : rows) {
        EXPECT_LT(p.leadingEdge, 1.0);
        EXPECT_GT(p.trailingEdge, 0.0);
    }
}

TEST_F(LazyRowListTest, AnimatedScrollArrivesAtItsAlignment)
{
    QSignalSpy finished(&list, &LazyRowList::scrollFinished);
    list.scrollTo(3000, 0.25, 120);
    EXPECT_TRUE(list.isScrolling());
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_FALSE(list.isScrolling());
    EXPECT_EQ(list.rowTop(3000), 150);

    // A jump while an animation runs cuts it short and wins.
    list.scrollTo(100, 0, 2000);
    list.jumpTo(8000, 0);
    EXPECT_FALSE(list.isScrolling());
    EXPECT_EQ(list.rowTop(8000), 0);
}

using quillmere::testing::PaintCounter;

TEST_F(LazyRowListTest, RowsAddedBeforeTheLastWhileTheEndIsShownKeepItInViewAndOnlyTheyArePainted)
{
    // Opaque, as the message list's viewport is: its pixels can be moved. The last row lies just below
    // the viewport, as the message list's trailing spacer does when it shows its end.
    list.viewport()->setAutoFillBackground(true);
    list.jumpTo(9999, 1.0);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    list.viewport()->repaint();
    const int last = list.rowCount() - 1;
    QWidget *lastRow = list.rowWidget(last);
    QWidget *before = list.rowWidget(last - 1);
    ASSERT_NE(lastRow, nullptr);
    ASSERT_NE(before, nullptr);
    ASSERT_EQ(*list.rowTop(last), vh());
    const int beforeTop = *list.rowTop(last - 1);
    PaintCounter shown;
    for (int i = 0; i <= last; ++i)
        if (QWidget *row = list.rowWidget(i); row && row->isVisible() && row->y() < vh())
            row->installEventFilter(&shown);

    keys.insert(last, 50000);
    list.insertRows(last, 1);
    QWidget *added = list.rowWidget(last);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(list.rowWidget(last + 1), lastRow) << "the rows on screen are not made again";
    EXPECT_EQ(*list.rowTop(last + 1), vh()) << "the last row stays where it was";
    EXPECT_EQ(*list.rowTop(last), vh() - heightFor(50000));
    EXPECT_EQ(*list.rowTop(last - 1), beforeTop - heightFor(50000));
    EXPECT_EQ(before->y(), beforeTop - heightFor(50000));
    PaintCounter fresh;
    added->installEventFilter(&fresh);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fresh.paints > 0; }));
    EXPECT_EQ(shown.paints, 0) << "the rows already on screen were moved, not painted again";

    // Scrolled up, added rows move nothing on screen.
    list.jumpTo(5000, 0);
    const int top = *list.rowTop(5000);
    keys.insert(list.rowCount() - 1, 50001);
    list.insertRows(list.rowCount() - 1, 1);
    EXPECT_EQ(list.anchorIndex(), 5000);
    EXPECT_EQ(list.rowTop(5000), top);
}

TEST_F(LazyRowListTest, ChangesInABatchAreLaidOutOnceWhenTheLastBatchEnds)
{
    list.jumpTo(9999, 1.0);
    const int last = list.rowCount() - 1;
    QWidget *lastRow = list.rowWidget(last);
    QWidget *before = list.rowWidget(last - 1);
    ASSERT_NE(lastRow, nullptr);
    ASSERT_NE(before, nullptr);
    const int lastTop = *list.rowTop(last);
    const int made = list.rowsMade();
    {
        const LazyRowList::Batch outer(list);
        {
            const LazyRowList::Batch inner(list);
            keys.insert(last, 50000);
            list.insertRows(last, 1);
        }
        EXPECT_EQ(list.rowWidget(last), nullptr) << "an inner batch's end lays nothing out";
        // The row before the new one is made again, as a message row whose time moves to the new one.
        list.refreshWhere([&](int index, QWidget *) { return index == last - 1; });
        EXPECT_EQ(list.rowWidget(last - 1), nullptr);
        EXPECT_EQ(list.rowsMade(), made);
    }
    ASSERT_NE(list.rowWidget(last), nullptr);
    ASSERT_NE(list.rowWidget(last - 1), nullptr);
    EXPECT_NE(list.rowWidget(last - 1), before);
    EXPECT_EQ(list.rowWidget(last + 1), lastRow);
    EXPECT_EQ(list.rowsMade(), made + 2) << "each changed row made once";
    EXPECT_EQ(list.rowTop(last + 1), lastTop) << "the last row stays where it was";
    EXPECT_EQ(list.rowTop(last), lastTop - heightFor(50000));
}

TEST_F(LazyRowListTest, RemovingRowsAboveKeepsTheScreen)
{
    list.jumpTo(6000, 0.1);
    const int top = *list.rowTop(6000);
    QWidget *row = list.rowWidget(6000);
    keys.remove(0, 1000);
    list.removeRows(0, 1000);
    EXPECT_EQ(list.rowWidget(5000), row);
    EXPECT_EQ(list.rowTop(5000), top);
}

} // namespace

namespace {

// A row whose height grows as the width shrinks, like wrapped text.
class WrappingRow : public QWidget {
public:
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return 40000 / std::max(width, 1); }
};

TEST(LazyRowListWidth, ANewWidthMeasuresTheRowsAgainAndKeepsTheAnchor)
{
    LazyRowList list;
    list.setRowFactory([](int) { return new WrappingRow; });
    list.resize(400, 600);
    list.show();
    list.reset(1000);
    list.jumpTo(500, 0);
    EXPECT_EQ(*list.rowTop(501) - *list.rowTop(500), 40000 / list.viewport()->width());
    list.resize(200, 600);
    list.layoutNow();
    EXPECT_LT(list.viewport()->width(), 300);
    EXPECT_EQ(list.anchorIndex(), 500);
    EXPECT_EQ(list.rowTop(500), 0);
    EXPECT_EQ(*list.rowTop(501) - *list.rowTop(500), 40000 / list.viewport()->width());
}

} // namespace
