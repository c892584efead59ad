#include "tests/app/main/test_home.h"

#include <QApplication>

#include <gtest/gtest.h>

// The private folders (the hub key among them) lie in one temporary home.
int main(int argc, char **argv)
{
    TestHome home;
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
