#include "tests/app/main/test_home.h"
#include "tests/server/support/cloud_test_server.h"

#include <gtest/gtest.h>

// The account session, the hub key and the preferences stay inside one temporary home.
int main(int argc, char **argv)
{
    TestHome home;
    quillmere::testing::testApp();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
