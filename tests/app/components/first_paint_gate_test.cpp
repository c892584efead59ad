// The main window's start-up work held for its first paint: it waits while the gate is closed, runs in
// order once the window has painted (after that paint, not inside it), never for an owner that is gone,
// and at the latest after the fall-back time when the window is never painted.
#include "app/core/first_paint_gate.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

using quillmere::app::FirstPaintGate;

namespace {

// Notes when its first paint has been painted.
class PaintedView : public QWidget {
public:
    bool painted = false;

protected:
    void paintEvent(QPaintEvent *) override { painted = true; }
};

class FirstPaintGateTest : public ::testing::Test {
protected:
    // The gate is the process's: every case leaves it open.
    void TearDown() override { FirstPaintGate::open(); }
};

TEST_F(FirstPaintGateTest, WorkWaitsForTheViewsFirstPaintAndRunsAfterItInOrder)
{
    PaintedView view;
    view.resize(200, 100);
    QObject owner;
    QStringList ran;
    bool ranBeforeThePaint = false;
    FirstPaintGate::close();
    FirstPaintGate::whenOpen(&owner, [&] {
        ran << QStringLiteral("listen stream");
        ranBeforeThePaint = !view.painted;
    });
    FirstPaintGate::whenOpen(&owner, [&] { ran << QStringLiteral("hub connection"); });
    FirstPaintGate::openAfterFirstPaint(&view);
    EXPECT_FALSE(FirstPaintGate::isOpen());
    EXPECT_TRUE(ran.isEmpty());

    view.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ran.isEmpty(); }, 5000));
    EXPECT_FALSE(ranBeforeThePaint) << "the gate sees the paint event before the view paints";
    EXPECT_EQ(ran, (QStringList { QStringLiteral("listen stream"), QStringLiteral("hub connection") }));
    EXPECT_TRUE(FirstPaintGate::isOpen());

    // Open now: what is asked later runs at once.
    FirstPaintGate::whenOpen(&owner, [&] { ran << QStringLiteral("later"); });
    EXPECT_EQ(ran.size(), 3);
}

TEST_F(FirstPaintGateTest, WorkOfAnOwnerGoneMeanwhileNeverRuns)
{
    bool kept = false;
    bool dropped = false;
    QObject stays;
    auto *goes = new QObject;
    FirstPaintGate::close();
    FirstPaintGate::whenOpen(goes, [&] { dropped = true; });
    FirstPaintGate::whenOpen(&stays, [&] { kept = true; });
    delete goes;
    FirstPaintGate::open();
    EXPECT_TRUE(kept);
    EXPECT_FALSE(dropped);
}

TEST_F(FirstPaintGateTest, AViewNeverPaintedHoldsTheWorkOnlyUntilTheFallBack)
{
    QWidget hidden; // never shown, so never painted
    QObject owner;
    bool ran = false;
    QElapsedTimer since;
    since.start();
    FirstPaintGate::close();
    FirstPaintGate::openAfterFirstPaint(&hidden);
    FirstPaintGate::whenOpen(&owner, [&] { ran = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return ran; }, FirstPaintGate::kFallbackMs * 5));
    EXPECT_GE(since.elapsed(), FirstPaintGate::kFallbackMs - 50);
}

} // namespace
