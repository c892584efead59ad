// The sheet host and the settings rows on the offscreen platform: one sheet at a time, the closing rules
// with the result each gives, where bottom sheets and dialogs lie; a toggle row's switch and colours, a
// choice group that keeps one row chosen and a group that is not enabled ignoring clicks.
#include "app/components/settings_rows.h"
#include "app/components/sheet_host.h"
#include "app/components/theme.h"

#include <QCoroTask>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace quillmere::app;
using namespace quillmere::app::components;

namespace {

// Content that asks for a size.
QWidget *content(int width, int height)
{
    auto *w = new QWidget;
    w->setMinimumSize(width, height);
    w->setFocusPolicy(Qt::StrongFocus);
    return w;
}

// Content that asks for a size it can do without.
class Asking : public QWidget {
public:
    explicit Asking(QSize size)
        : m_size(size)
    {
    }
    QSize sizeHint() const override { return m_size; }

private:
    QSize m_size;
};

int visibleSheets(const SheetHost *host)
{
    int n = 0;
    for (const Sheet *s : host->findChildren<Sheet *>())
        n += s->isVisible() && !s->isClosed() ? 1 : 0;
    return n;
}

class SheetHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.resize(400, 700);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        host = SheetHost::of(&window);
    }
    QWidget window;
    SheetHost *host = nullptr;
};

TEST_F(SheetHostTest, ShowsOneSheetAtATime)
{
    EXPECT_EQ(SheetHost::of(&window), host) << "one host per window";
    auto *first = new Sheet(Sheet::Kind::Bottom, content(100, 300));
    QSignalSpy firstClosed(first, &Sheet::closed);
    QPointer<Sheet> firstAlive = first;
    host->show(first);
    EXPECT_EQ(host->current(), first);
    EXPECT_EQ(visibleSheets(host), 1);
    // A bottom sheet: the window's width, on its bottom edge, as high as its content asks.
    EXPECT_EQ(host->sheetGeometry().width(), 400);
    EXPECT_EQ(host->sheetGeometry().bottom(), 699);
    EXPECT_GE(host->sheetGeometry().height(), 300);
    EXPECT_LE(host->sheetGeometry().height(), qRound(700 * first->maxExtent()));

    // A second sheet takes the first one's place.
    window.resize(600, 700);
    Sheet *second = new Sheet(Sheet::Kind::Dialog, content(800, 150));
    host->show(second);
    ASSERT_EQ(firstClosed.size(), 1);
    EXPECT_EQ(firstClosed.first().at(1).value<Sheet::CloseReason>(), Sheet::CloseReason::Replaced);
    EXPECT_EQ(host->current(), second);
    EXPECT_EQ(visibleSheets(host), 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(firstAlive.isNull()) << "a closed sheet goes";
    // A dialog is centred and at most 360 wide, however wide its content would be.
    const int widest = AppTheme::current().dialogMaxWidth;
    EXPECT_EQ(widest, 360);
    EXPECT_EQ(host->sheetGeometry().width(), widest);
    EXPECT_EQ(host->sheetGeometry().center().x(), window.rect().center().x());
    // In a narrow window it leaves room at both sides.
    window.resize(300, 700);
    EXPECT_EQ(host->sheetGeometry().width(), 300 - 48);

    // Tab goes round the sheet's own fields, never to the page under it.
    auto *pageField = new QLineEdit(&window);
    pageField->show();
    auto *form = new QWidget;
    auto *top = new QLineEdit(form);
    auto *bottom = new QLineEdit(form);
    auto *formLayout = new QVBoxLayout(form);
    formLayout->addWidget(top);
    formLayout->addWidget(bottom);
    auto *third = new Sheet(Sheet::Kind::Dialog, form);
    host->show(third);
    EXPECT_EQ(visibleSheets(host), 1);
    top->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), top);
    for (QWidget *expected : { static_cast<QWidget *>(bottom), static_cast<QWidget *>(top) }) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), expected);
    }
    EXPECT_FALSE(pageField->hasFocus());
    second = third;

    // Escape closes a dismissible sheet; the host goes away with it.
    QSignalSpy secondClosed(second, &Sheet::closed);
    QTest::keyClick(second->content(), Qt::Key_Escape);
    ASSERT_EQ(secondClosed.size(), 1);
    EXPECT_EQ(secondClosed.first().at(1).value<Sheet::CloseReason>(), Sheet::CloseReason::Escape);
    EXPECT_EQ(host->current(), nullptr);
    EXPECT_FALSE(host->isVisible());
}

TEST_F(SheetHostTest, ADialogOfItsOwnWidth)
{
    // Wider than the theme's dialogs, as high as its content asks, centred; narrowed in a narrow window.
    window.resize(600, 700);
    auto *sheet = new Sheet(Sheet::Kind::Dialog, new Asking(QSize(420, 520)));
    sheet->setDialogWidth(420);
    host->show(sheet);
    EXPECT_EQ(host->sheetGeometry(), QRect(90, 90, 420, 520));
    window.resize(400, 700);
    EXPECT_EQ(host->sheetGeometry().width(), 400 - 48);
    host->closeCurrent();
}

TEST_F(SheetHostTest, ABottomSheetFollowsItsContentsHeight)
{
    // A form with a field shown only on demand, as the room creation sheet's password field is.
    auto *form = new QWidget;
    auto *column = new QVBoxLayout(form);
    column->setSpacing(12);
    auto *always = new QWidget(form);
    always->setFixedHeight(100);
    auto *onDemand = new QWidget(form);
    onDemand->setFixedHeight(80);
    onDemand->hide();
    column->addWidget(always);
    column->addWidget(onDemand);
    auto *sheet = new Sheet(Sheet::Kind::Bottom, form);
    sheet->setMaxExtent(0.92);
    host->show(sheet);
    const int closedHeight = host->sheetGeometry().height();
    // The change travels as layout requests from the form to the sheet to its host.
    const auto settle = [] {
        for (int hop = 0; hop < 3; ++hop)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    };

    onDemand->show();
    settle();
    EXPECT_EQ(host->sheetGeometry().height(), closedHeight + 80 + 12) << "the sheet grows by the field";
    EXPECT_EQ(host->sheetGeometry().bottom(), 699);
    EXPECT_GE(onDemand->height(), 80) << "nothing in it is squeezed";
    EXPECT_EQ(always->height(), 100);

    onDemand->hide();
    settle();
    EXPECT_EQ(host->sheetGeometry().height(), closedHeight);
    host->closeCurrent();
}

TEST_F(SheetHostTest, ClosingRulesAndResults)
{
    const struct {
        const char *name;
        bool dismissible;
        int finishWith; // -1: the test clicks beside the sheet, then presses Escape
        int result;
        bool closedByRule;
    } cases[] = {
        { "finished by its content", true, 7, 7, false },
        { "a click beside a dismissible sheet", true, -1, 0, true },
        { "a sheet that must be answered ignores the click and Escape", false, 3, 3, false },
    };
    for (const auto &c : cases) {
        auto *sheet = new Sheet(Sheet::Kind::Dialog, content(200, 120));
        sheet->setDismissible(c.dismissible);
        QSignalSpy closed(sheet, &Sheet::closed);
        QTimer::singleShot(0, host, [&, sheet] {
            if (c.finishWith < 0) {
                QTest::mouseClick(host, Qt::LeftButton, {}, QPoint(5, 5));
                return;
            }
            if (!c.dismissible) {
                QTest::mouseClick(host, Qt::LeftButton, {}, QPoint(5, 5));
                QTest::keyClick(host, Qt::Key_Escape);
                EXPECT_EQ(host->current(), sheet) << c.name;
            }
            sheet->finish(c.finishWith);
        });
        const int result = QCoro::waitFor(host->exec(sheet));
        EXPECT_EQ(result, c.result) << c.name;
        ASSERT_EQ(closed.size(), 1) << c.name;
        EXPECT_EQ(closed.first().at(1).value<Sheet::CloseReason>() == Sheet::CloseReason::Backdrop,
                  c.closedByRule)
            << c.name;
        EXPECT_EQ(host->current(), nullptr) << c.name;
    }
}

TEST(SheetHostLife, ASheetShownWhenItsWindowGoesClosesWithNoResult)
{
    auto *window = new QWidget;
    window->resize(400, 600);
    window->show();
    auto *sheet = new Sheet(Sheet::Kind::Bottom, content(100, 200));
    QSignalSpy closed(sheet, &Sheet::closed);
    QTimer::singleShot(0, [window] { delete window; });
    const int result = QCoro::waitFor(SheetHost::of(window)->exec(sheet));
    EXPECT_EQ(result, 0);
    ASSERT_EQ(closed.size(), 1);
    EXPECT_EQ(closed.first().at(1).value<Sheet::CloseReason>(), Sheet::CloseReason::HostGone);
}

TEST(SettingsRows, ToggleAndChoiceRows)
{
    const Theme &t = AppTheme::current();
    QWidget page;
    auto *sound = new ToggleRow(QStringLiteral("assets/icons/speaker.svg"),
                                QStringLiteral("쪽지 팝업 알림음"), QString(), &page);
    sound->resize(360, t.settingsRowHeight);
    page.show();
    QSignalSpy toggled(sound, &ToggleRow::toggled);
    EXPECT_FALSE(sound->isOn());
    EXPECT_EQ(sound->foreground(), t.mutedText);
    QTest::mouseClick(sound, Qt::LeftButton, {}, QPoint(40, 20));
    EXPECT_TRUE(sound->isOn());
    EXPECT_EQ(sound->foreground(), t.brand);
    QTest::keyClick(sound, Qt::Key_Space);
    EXPECT_FALSE(sound->isOn());
    EXPECT_EQ(toggled.size(), 2);
    sound->setOn(false);
    EXPECT_EQ(toggled.size(), 2) << "no change, no signal";

    ChoiceGroup group;
    QList<ChoiceRow *> rows;
    for (const char *value : { "topLeft", "center", "bottomRight" }) {
        auto *row = new ChoiceRow(QString::fromUtf8(value), QString(), QString::fromUtf8(value),
                                  QStringLiteral("설명"), ChoiceRow::Description::Beside, &page);
        row->resize(360, t.settingsRowHeight);
        row->show();
        group.addRow(row);
        rows << row;
    }
    group.setValue(QStringLiteral("center"));
    QSignalSpy changed(&group, &ChoiceGroup::valueChanged);
    QTest::mouseClick(rows.at(2), Qt::LeftButton, {}, QPoint(40, 20));
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(group.value(), QStringLiteral("bottomRight"));
    EXPECT_EQ(rows.at(0)->isChosen() + rows.at(1)->isChosen() + rows.at(2)->isChosen(), 1);
    EXPECT_TRUE(rows.at(2)->isChosen());
    EXPECT_EQ(rows.at(2)->foreground(), t.brand);
    EXPECT_EQ(rows.at(1)->checkColor().alpha(), 0);

    // Not enabled: clicks do nothing, the chosen row keeps its check mark in light grey.
    group.setEnabled(false);
    QTest::mouseClick(rows.at(0), Qt::LeftButton, {}, QPoint(40, 20));
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(group.value(), QStringLiteral("bottomRight"));
    EXPECT_EQ(rows.at(2)->foreground(), t.mutedText);
    EXPECT_EQ(rows.at(2)->checkColor(), t.disabledButton);
}

} // namespace
