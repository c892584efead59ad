#include "tests/app/main/test_home.h"

#include <QApplication>

#include <gtest/gtest.h>

// Every folder the code under test reaches (preferences, session files) lies in one temporary home.
int main(int argc, char **argv)
{
    TestHome home;
    // No hub of another process is ever joined: nothing listens on this port.
    qputenv("QUILLMERE_HUB_PORT", "9");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
