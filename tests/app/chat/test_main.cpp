#include "app/features/chat/chat_room_window.h"
#include "tests/app/main/test_home.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// The child of the process-end test: a window process that ends itself, either from its event loop or from
// a loop that will not give way.
int endAsChatProcess(const QByteArray &mode, int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.show();
    QTimer::singleShot(0, &app, [mode] {
        quillmere::app::ChatRoomWindow::endChatProcess(0, 300);
        if (mode == "stuck") {
            // A loop that restarts itself whenever it is told to end.
            for (;;) {
                QEventLoop loop;
                loop.exec();
            }
        }
    });
    const int code = app.exec();
    std::printf("loop ended %d\n", code);
    std::fflush(stdout);
    return code;
}

} // namespace

// The private folders (the hub key among them) lie in one temporary home.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet("QUILLMERE_TEST_CHAT_END"))
        return endAsChatProcess(qgetenv("QUILLMERE_TEST_CHAT_END"), argc, argv);
    TestHome home;
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
