#pragma once

#include "app/main/window_roles.h"
#include "channel/app_module.h"
#include "channel/method_channel.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

namespace quillmere::app {

// The application's entry point and its process-wide state: what the process was started as, the
// main window's end of the native channel and its root view.
class AppShell {
public:
    static constexpr const char kNativeChannelName[] = "quillmere/native";

    // Keeps what the host handed over and starts the start-up; returns at once.
    static int main(const HostContext &context);

    // The start-up of every role, each step awaited before the next.
    static QCoro::Task<> run();

    // "quillmere/native", created in the main role only (null in every other role).
    static channel::MethodChannel *nativeChannel();
    // Calls from the host on nativeChannel.
    static QCoro::Task<channel::MethodResult> handleHostCall(channel::MethodCall call);

    // The root view of the main window's app (dialogs and overlays are shown over it); null before.
    static QWidget *rootView();
    static const WindowLaunch &launch();
    static const HostContext &hostContext();

private:
    static QCoro::Task<> runMainRole();
    static void showRootView(QWidget *view);
};

} // namespace quillmere::app
