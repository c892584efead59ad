// The list of rows over a row source on the offscreen platform: rows that arrive above keep the row on
// screen at its pixel, the chosen row survives a filter and a closed section, headers count what the filter
// leaves, hover reaches the delegate, and the unread badge's text.
#include "app/components/lazy_row_list.h"
#include "app/components/row_list.h"

#include <QAbstractListModel>
#include <QEnterEvent>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace quillmere::app::components;

namespace {

struct Row {
    QString key;
    QString title;
    QString section;
    int height = 60;
};

// A row source as a screen writes one: a list of records that grows at either end.
class Rows : public QAbstractListModel {
public:
    int rowCount(const QModelIndex &parent = {}) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
    }
    QVariant data(const QModelIndex &index, int role) const override
    {
        const Row &r = m_rows.at(index.row());
        switch (role) {
        case Qt::DisplayRole:
            return r.title;
        case RowList::KeyRole:
            return r.key;
        case RowList::SectionRole:
            return r.section;
        case Qt::UserRole:
            return r.height;
        default:
            return {};
        }
    }
    void insert(int at, const QList<Row> &rows)
    {
        beginInsertRows({}, at, at + static_cast<int>(rows.size()) - 1);
        for (int i = 0; i < rows.size(); ++i)
            m_rows.insert(at + i, rows.at(i));
        endInsertRows();
    }
    void clear()
    {
        beginResetModel();
        m_rows.clear();
        endResetModel();
    }
    void removeAt(int at)
    {
        beginRemoveRows({}, at, at);
        m_rows.removeAt(at);
        endRemoveRows();
    }

private:
    QList<Row> m_rows;
};

// Heights from the row, and what the list asked to paint for each row.
class RecordingDelegate : public RowDelegate {
public:
    mutable QHash<QString, RowState> painted;
    int rowHeight(const QModelIndex &index, int) const override { return index.data(Qt::UserRole).toInt(); }
    void paintRow(QPainter &p, const QRect &rect, const QModelIndex &index,
                  const RowState &state) const override
    {
        painted.insert(index.data(RowList::KeyRole).toString(), state);
        RowDelegate::paintRow(p, rect, index, state);
    }
};

QList<Row> numbered(const QString &prefix, int count, const QString &section = {})
{
    QList<Row> rows;
    for (int i = 0; i < count; ++i)
        rows << Row { prefix + QString::number(i), prefix + QStringLiteral(" 행 ") + QString::number(i),
                      section, 40 + (i * 29) % 47 };
    return rows;
}

class RowListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto recording = std::make_unique<RecordingDelegate>();
        delegate = recording.get();
        list.setDelegate(std::move(recording));
        list.resize(360, 600);
        list.setModel(&rows);
        list.show();
    }
    RowState paintedState(const QString &key)
    {
        QWidget *cell = list.cellOf(key);
        EXPECT_NE(cell, nullptr) << key.toStdString();
        if (!cell)
            return {};
        delegate->painted.remove(key);
        cell->grab(); // paints the cell through its delegate
        EXPECT_TRUE(delegate->painted.contains(key)) << key.toStdString();
        return delegate->painted.value(key);
    }

    Rows rows;
    RowList list;
    RecordingDelegate *delegate = nullptr;
};

TEST_F(RowListTest, TwoHundredRowsArrivingAboveKeepTheRowOnScreenAtItsPixel)
{
    const struct {
        const char *name;
        QString section;
    } cases[]
        = { { "a plain list", {} }, { "inside an open section under its header", QStringLiteral("친구") } };
    for (const auto &c : cases) {
        rows.clear();
        list.setSections(c.section.isEmpty()
                             ? QList<RowList::Section> {}
                             : QList<RowList::Section> { { c.section, QStringLiteral("친구") } });
        rows.insert(0, numbered(QStringLiteral("r"), 300, c.section));
        list.scrollToKey(QStringLiteral("r150"), 0.4);
        list.rows()->scrollBy(-13); // mid-row: the viewport's top cuts a row
        const auto top = list.rowTop(QStringLiteral("r150"));
        ASSERT_TRUE(top.has_value()) << c.name;
        const int madeBefore = list.rows()->rowsMade();

        rows.insert(0, numbered(QStringLiteral("n"), 200, c.section));

        EXPECT_EQ(list.rowTop(QStringLiteral("r150")), top) << c.name;
        EXPECT_LT(list.shownIndexOf(QStringLiteral("n199")), list.shownIndexOf(QStringLiteral("r150")))
            << c.name;
        EXPECT_EQ(list.shownCount(), 500 + (c.section.isEmpty() ? 0 : 1)) << c.name;
        // Only the rows near the viewport were made again, not the two hundred new ones.
        EXPECT_LT(list.rows()->rowsMade() - madeBefore, 40) << c.name;
    }
}

TEST_F(RowListTest, AFilterAndAClosedSectionKeepTheChosenRow)
{
    list.setSections({ { QStringLiteral("a"), QStringLiteral("전체 그룹") },
                       { QStringLiteral("b"), QStringLiteral("그룹 미지정") } });
    rows.insert(0,
                { { QStringLiteral("a1"), QStringLiteral("김철수"), QStringLiteral("a") },
                  { QStringLiteral("b1"), QStringLiteral("박영희"), QStringLiteral("b") },
                  { QStringLiteral("b2"), QStringLiteral("이민수"), QStringLiteral("b") },
                  { QStringLiteral("top"), QStringLiteral("맨 위"), QString() },
                  { QStringLiteral("lost"), QStringLiteral("없는 그룹"), QStringLiteral("gone") } });
    // Rows without a section come first without a header; a row of a section nobody declared is not shown.
    EXPECT_EQ(list.shownIndexOf(QStringLiteral("top")), 0);
    EXPECT_EQ(list.shownIndexOf(QStringLiteral("lost")), -1);
    EXPECT_EQ(list.shownCount(), 6);

    QSignalSpy clicked(&list, &RowList::rowClicked);
    QWidget *cell = list.cellOf(QStringLiteral("b2"));
    ASSERT_NE(cell, nullptr);
    QTest::mouseClick(cell, Qt::LeftButton, {}, QPoint(20, 10));
    ASSERT_EQ(clicked.size(), 1);
    EXPECT_EQ(clicked.first().first().toModelIndex().data(RowList::KeyRole).toString(), QStringLiteral("b2"));
    EXPECT_EQ(list.currentKey(), QStringLiteral("b2"));
    EXPECT_TRUE(paintedState(QStringLiteral("b2")).selected);
    EXPECT_FALSE(paintedState(QStringLiteral("b1")).selected);

    // The filter hides the chosen row and keeps both headers, which count what it leaves.
    list.setFilterText(QStringLiteral("박"));
    EXPECT_EQ(list.shownIndexOf(QStringLiteral("b2")), -1);
    EXPECT_EQ(list.currentKey(), QStringLiteral("b2"));
    ASSERT_TRUE(list.header(QStringLiteral("a")).has_value());
    EXPECT_EQ(list.header(QStringLiteral("a"))->count, 0);
    EXPECT_EQ(list.header(QStringLiteral("b"))->count, 1);
    EXPECT_EQ(list.header(QStringLiteral("b"))->total, 2);
    EXPECT_NE(list.headerCell(QStringLiteral("a")), nullptr);
    // An empty filter keeps every row.
    list.setFilterText(QString());
    EXPECT_EQ(list.shownCount(), 6);

    // Closing the section by its header hides its rows; opening it shows the chosen row chosen again.
    QSignalSpy toggled(&list, &RowList::sectionToggled);
    QTest::mouseClick(list.headerCell(QStringLiteral("b")), Qt::LeftButton, {}, QPoint(20, 10));
    ASSERT_EQ(toggled.size(), 1);
    EXPECT_FALSE(list.isSectionOpen(QStringLiteral("b")));
    EXPECT_EQ(list.shownIndexOf(QStringLiteral("b1")), -1);
    EXPECT_EQ(list.header(QStringLiteral("b"))->count, 2);
    list.setFilterText(QStringLiteral("이"));
    QTest::mouseClick(list.headerCell(QStringLiteral("b")), Qt::LeftButton, {}, QPoint(20, 10));
    EXPECT_TRUE(list.isSectionOpen(QStringLiteral("b")));
    list.setFilterText(QString());
    EXPECT_EQ(list.currentKey(), QStringLiteral("b2"));
    EXPECT_EQ(list.currentIndex().data(Qt::DisplayRole).toString(), QStringLiteral("이민수"));
    EXPECT_TRUE(paintedState(QStringLiteral("b2")).selected);

    // Hover reaches the delegate for that row only.
    QWidget *a1 = list.cellOf(QStringLiteral("a1"));
    ASSERT_NE(a1, nullptr);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), a1->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(a1, &enter);
    EXPECT_EQ(list.hoveredKey(), QStringLiteral("a1"));
    EXPECT_TRUE(paintedState(QStringLiteral("a1")).hovered);
    EXPECT_FALSE(paintedState(QStringLiteral("b2")).hovered);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(a1, &leave);
    EXPECT_TRUE(list.hoveredKey().isEmpty());

    // The keyboard: Down passes the header to the next section's row, Up comes back, Return opens it.
    list.setCurrentKey(QStringLiteral("a1"));
    QSignalSpy activated(&list, &RowList::rowActivated);
    QTest::keyClick(&list, Qt::Key_Down);
    EXPECT_EQ(list.currentKey(), QStringLiteral("b1"));
    QTest::keyClick(&list, Qt::Key_Down);
    QTest::keyClick(&list, Qt::Key_Down);
    EXPECT_EQ(list.currentKey(), QStringLiteral("b2")) << "the last row stays chosen";
    QTest::keyClick(&list, Qt::Key_Up);
    QTest::keyClick(&list, Qt::Key_Return);
    ASSERT_EQ(activated.size(), 1);
    EXPECT_EQ(activated.first().first().toModelIndex().data(RowList::KeyRole).toString(),
              QStringLiteral("b1"));
    list.setCurrentKey(QStringLiteral("b2"));

    // The chosen row leaving the source is no longer chosen.
    QSignalSpy current(&list, &RowList::currentChanged);
    rows.removeAt(2);
    EXPECT_TRUE(list.currentKey().isEmpty());
    ASSERT_EQ(current.size(), 1);
}

TEST(RowBadge, TextByCount)
{
    const struct {
        int count;
        const char *text;
    } cases[] = { { -1, "" }, { 0, "" }, { 1, "1" }, { 99, "99" }, { 100, "99+" }, { 12345, "99+" } };
    for (const auto &c : cases)
        EXPECT_EQ(badgeText(c.count), QString::fromUtf8(c.text)) << c.count;
}

} // namespace
