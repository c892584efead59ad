#include "tests/app/main/test_home.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

// Every folder the code under test reaches lies in one temporary home.
int main(int argc, char **argv)
{
    TestHome home;
    qunsetenv("QUILLMERE_CONFIG");
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
