/*
 * Starts this same executable a second time as a child, since the failure under test ends the
 * whole process. An environment variable tells main() to play the host with an empty project id
 * instead of running tests. The parent then judges the child by its exit code and its output.
 */
#include "channel/app_module.h"
#include "tests/app/main/test_home.h"

#include <QApplication>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <cstdio>

extern "C" int quillmere_app_main(quillmere::HostContext *context);

namespace {

constexpr char kChildEnv[] = "QUILLMERE_TEST_AS_HOST";

// The child: a host whose settings cannot make the cloud clients.
int runAsHost(int argc, char **argv)
{
    TestHome home("[cloud]\nprojectId=\n");
    QApplication app(argc, argv);
    quillmere::HostContext context;
    context.arguments = { QStringLiteral("chat_window"), QStringLiteral("r1") };
    context.setRootView = [](QWidget *) { std::printf("root view shown\n"); };
    // Shifted by 100 so that an early error from the entry point, 1 giving 101, is not mistaken
    // for the expected exit code 1 from the event loop.
    if (const int early = quillmere_app_main(&context))
        return 100 + early;
    return app.exec();
}

} // namespace

TEST(AppEntryFailure, BrokenCloudSettingsEndTheProcessWithoutAView)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildEnv), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {});
    ASSERT_TRUE(child.waitForFinished(20000));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 1);
    EXPECT_FALSE(child.readAllStandardOutput().contains("root view shown"));
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(kChildEnv))
        return runAsHost(argc, argv);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
