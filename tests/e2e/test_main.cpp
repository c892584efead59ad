#include "tests/app/main/test_home.h"

#include <QApplication>

#include <gtest/gtest.h>

// The test process's own folders (its windows' download records) lie in one temporary home; each user's
// main process gets a home of its own.
int main(int argc, char **argv)
{
    TestHome home;
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
