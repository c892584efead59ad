/*
 * Checks what the WindowSystem singleton answers when there is no X connection: lookups give 0,
 * false or an empty value, and commands report failure. One test creates the QApplication first,
 * then goes through the calls in a row. The work area is the exception, as it still comes from
 * Qt's primary screen.
 */
#include "host/x11/window_system.h"

#include <QApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QWidget>

#include <gtest/gtest.h>

using quillmere::host::x11::WindowSystem;

// Without X11 (the offscreen platform) every call is harmless and answers "nothing".
TEST(WindowSystemOffscreen, EveryCallIsANoOp)
{
    // QApplication refers to argc and argv for its whole life, so both are declared before app and
    // outlive it.
    int argc = 1;
    char arg0[] = "test_host_x11_offscreen";
    char *argv[] = { arg0, nullptr };
    QApplication app(argc, argv);
    auto *ws = WindowSystem::instance();
    QWidget widget;
    widget.show();
    EXPECT_FALSE(ws->isAvailable());
    EXPECT_EQ(ws->windowOf(&widget), 0u);
    // Non-zero on purpose: 0 stands for no window, and would be refused for that reason alone.
    const quint32 someWindow = 42;
    EXPECT_FALSE(ws->setIdentity(someWindow, QStringLiteral("QuillMereMainClass"), QStringLiteral("main")));
    EXPECT_TRUE(ws->topLevelWindows().isEmpty());
    EXPECT_FALSE(ws->windowManagerRunning());
    EXPECT_TRUE(ws->identityClass(someWindow).isEmpty());
    EXPECT_TRUE(ws->title(someWindow).isEmpty());
    EXPECT_FALSE(ws->setTitle(someWindow, QStringLiteral("x")));
    EXPECT_EQ(ws->processId(someWindow), 0);
    EXPECT_EQ(ws->findFirst(QStringLiteral("QuillMereMainClass")), 0u);
    EXPECT_FALSE(ws->requestClose(someWindow));
    EXPECT_FALSE(ws->postFlashMessage(someWindow));
    EXPECT_FALSE(ws->setDemandsAttention(someWindow, true));
    EXPECT_FALSE(ws->demandsAttention(someWindow));
    EXPECT_FALSE(ws->activate(someWindow));
    EXPECT_FALSE(ws->restore(someWindow));
    EXPECT_EQ(ws->activeWindow(), 0u);
    EXPECT_FALSE(ws->isViewable(someWindow));
    EXPECT_EQ(ws->workArea(), QGuiApplication::primaryScreen()->availableGeometry());
}
