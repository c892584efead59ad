#include "app/components/theme.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // The look the program applies at start, so the pieces are drawn as users see them.
    quillmere::app::AppTheme::apply(quillmere::app::AppTheme::lightTheme());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
