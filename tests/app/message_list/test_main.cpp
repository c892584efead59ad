#include "app/components/theme.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <ctime>

// Times are read in a zone ahead of UTC, so a UTC text that falls on the previous day shows whether it
// is turned into local time.
int main(int argc, char **argv)
{
    qputenv("TZ", "Asia/Seoul");
    tzset();
    QApplication app(argc, argv);
    // The look the program applies at start, so rows are drawn as users see them.
    quillmere::app::AppTheme::apply(quillmere::app::AppTheme::lightTheme());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
