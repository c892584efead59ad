#pragma once

#include "app/core/window_roles.h"
#include "app/main/update_check.h"
#include "channel/app_module.h"
#include "channel/method_channel.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

namespace quillmere::app {

class AppContext;

// The application of one process: what it was started as, its AppContext and its root view. The module's
// entry point makes one, as a child of the application object, and starts it.
class AppShell : public QObject {
    Q_OBJECT
public:
    explicit AppShell(const HostContext &host, QObject *parent = nullptr);
    ~AppShell() override;

    // Starts the start-up and returns at once: the host's event loop carries it on.
    void start();

    // Null before the start-up made it.
    AppContext *context() const { return m_context.get(); }
    const WindowLaunch &launch() const { return m_launch; }
    // The root view (dialogs and overlays are shown over it); null before.
    QWidget *rootView() const { return m_rootView; }
    // The native channel when it answers the host's calls (the main role only), else null.
    channel::MethodChannel *nativeChannel() const;

    // Calls from the host on the native channel.
    QCoro::Task<channel::MethodResult> handleHostCall(channel::MethodCall call);

    // The main role's update check (runUpdateCheck unless replaced). A test that runs the main window in its
    // own process, which has no update server to ask, puts its own in before the start-up gets there.
    using UpdateCheck = std::function<QCoro::Task<bool>(UpdateCheckEnvironment)>;
    void setUpdateCheck(UpdateCheck check) { m_updateCheck = std::move(check); }

private:
    // The start-up of every role, each step awaited before the next.
    QCoro::Task<> run();
    QCoro::Task<> runMainRole();
    // False: the main window starts. True: the process is ending (a newer build, or the check failed).
    QCoro::Task<bool> _checkUpdateBeforeRunApp();
    void showRootView(QWidget *view);

    HostContext m_host;
    std::unique_ptr<AppContext> m_context;
    WindowLaunch m_launch;
    QPointer<QWidget> m_rootView;
    UpdateCheck m_updateCheck = runUpdateCheck;
};

} // namespace quillmere::app
