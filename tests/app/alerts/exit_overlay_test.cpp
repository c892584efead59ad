#include "app/components/exit_overlay.h"

#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QWidget>

#include <gtest/gtest.h>

namespace quillmere::testing {

namespace {

// The exit overlay dims the whole window to 60 % black, shows its notice, and follows the window's size.
TEST(ExitOverlay, DimsTheWholeWindowShowsTheNoticeAndFollowsTheSize)
{
    QWidget window;
    window.resize(400, 300);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, Qt::white);
    window.setPalette(palette);
    window.setAutoFillBackground(true);
    window.show();
    auto *overlay = new app::ExitOverlay(&window);
    EXPECT_EQ(overlay->geometry(), window.rect());
    const QLabel *text = overlay->findChild<QLabel *>(QStringLiteral("ExitOverlayText"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), QStringLiteral("퀼미어를 종료 중 입니다..."));

    const QImage shot = window.grab().toImage();
    const QColor corner = shot.pixelColor(5, 5);
    // White under black at 60 %: 255 × 0.4.
    EXPECT_NEAR(corner.red(), 102, 2);
    EXPECT_NEAR(corner.green(), 102, 2);
    EXPECT_NEAR(corner.blue(), 102, 2);

    window.resize(640, 480);
    EXPECT_EQ(overlay->geometry(), window.rect());
    // A page added to the window later still lies under it.
    auto *late = new QWidget(&window);
    late->show();
    EXPECT_EQ(window.children().last(), overlay);
}

} // namespace

} // namespace quillmere::testing
