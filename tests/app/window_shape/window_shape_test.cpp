// A dialog with rounded corners over a coloured desktop on an X display of its own: without a compositor
// the watch sees none and the corners are cut away; xcompmgr starting and stopping is followed; in every
// state the corner pixels on screen are the desktop's, never black.
#include "app/components/alert_dialog.h"
#include "app/components/theme.h"
#include "app/components/window_shape.h"

#include <QApplication>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

using namespace quillmere::app;
using components::CompositorWatch;

namespace {

const QColor kDesktop(0x2E, 0x8B, 0x57);

// What the screen shows at a global position.
QColor screenPixel(const QPoint &global)
{
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, global.x(), global.y(), 1, 1)
        .toImage()
        .pixelColor(0, 0);
}

class WindowShapeOnX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        desktop.setWindowFlag(Qt::FramelessWindowHint);
        QPalette palette = desktop.palette();
        palette.setColor(QPalette::Window, kDesktop);
        desktop.setPalette(palette);
        desktop.setAutoFillBackground(true);
        desktop.setGeometry(0, 0, 800, 600);
        desktop.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&desktop));
        dialog = new AlertDialog(QStringLiteral("알림"), QStringLiteral("모서리가 바탕화면을 보여줍니다."),
                                 &desktop);
        dialog->adjustSize();
        dialog->move(200, 150);
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    }

    void TearDown() override
    {
        if (compositor.state() != QProcess::NotRunning) {
            compositor.terminate();
            compositor.waitForFinished(5000);
        }
    }

    QList<QPoint> corners() const
    {
        const QRect r = dialog->frameGeometry();
        return { r.topLeft(), r.topRight(), r.bottomLeft(), r.bottomRight(), r.topLeft() + QPoint(1, 1) };
    }

    // Every corner shows the desktop, waiting for the screen to be painted after a change of the shape.
    bool cornersShowTheDesktop() const
    {
        return QTest::qWaitFor(
            [this] {
                for (const QPoint &corner : corners())
                    if (screenPixel(corner) != kDesktop)
                        return false;
                return true;
            },
            5000);
    }

    QColor centre() const { return screenPixel(dialog->frameGeometry().center()); }

    QWidget desktop;
    AlertDialog *dialog = nullptr;
    QProcess compositor;
};

} // namespace

TEST_F(WindowShapeOnX11, CornersShowTheDesktopWithAndWithoutACompositor)
{
    CompositorWatch *watch = CompositorWatch::instance();
    EXPECT_FALSE(watch->isActive());
    EXPECT_FALSE(dialog->mask().isEmpty());
    EXPECT_TRUE(cornersShowTheDesktop());
    for (const QPoint &corner : corners())
        EXPECT_NE(screenPixel(corner), QColor(Qt::black));
    EXPECT_EQ(centre(), QColor(Qt::white));

    const QString xcompmgr = QStandardPaths::findExecutable(QStringLiteral("xcompmgr"));
    ASSERT_FALSE(xcompmgr.isEmpty()) << "xcompmgr is missing (scripts/deps installs it)";
    QSignalSpy changed(watch, &CompositorWatch::activeChanged);
    compositor.start(xcompmgr, {});
    ASSERT_TRUE(compositor.waitForStarted());
    ASSERT_TRUE(changed.wait(10000));
    EXPECT_TRUE(watch->isActive());
    EXPECT_TRUE(dialog->mask().isEmpty()); // translucent corners, antialiased
    EXPECT_TRUE(cornersShowTheDesktop());
    EXPECT_EQ(centre(), QColor(Qt::white));

    // A dialog opened while the compositor runs is translucent from the start.
    AlertDialog second(QStringLiteral("오류"), QStringLiteral("다시 시도해주세요."), &desktop);
    EXPECT_TRUE(second.mask().isEmpty());

    compositor.terminate();
    ASSERT_TRUE(compositor.waitForFinished(5000));
    if (watch->isActive()) {
        ASSERT_TRUE(changed.wait(10000));
    }
    EXPECT_FALSE(watch->isActive());
    EXPECT_FALSE(dialog->mask().isEmpty());
    EXPECT_TRUE(cornersShowTheDesktop());
    EXPECT_EQ(centre(), QColor(Qt::white));
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    AppTheme::apply(AppTheme::lightTheme());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
