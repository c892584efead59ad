#include "host/host_entry.h"

#include "channel/app_module.h"
#include "host/app_icon.h"
#include "host/debug_log.h"
#include "host/host_state.h"
#include "host/host_window.h"
#include "host/native_channel.h"
#include "host/process_end.h"
#include "host/role.h"
#include "host/system_dialogs.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QLibrary>
#include <QOpenGLContext>
#include <QStringDecoder>
#include <QThread>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

namespace quillmere::host {

QStringList readCommandLineArguments(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = decoder.decode(QByteArrayView(argv[i]));
        arguments.append(decoder.hasError() ? QString() : text);
    }
    return arguments;
}

namespace {

constexpr char kGlIntegrationVariable[] = "QT_XCB_GL_INTEGRATION";
constexpr char kNoSharedImagesVariable[] = "QT_XCB_NO_MITSHM";
// How long a window with a web view may take to end once its event loop has: its browser's teardown
// takes a fraction of a second.
constexpr std::chrono::milliseconds kWebViewTeardownLimit { 5000 };

// Tests shorten the note pop-up's stay; nothing else sets this.
void applyTestOverrides()
{
    bool ok = false;
    const int lifetime = qEnvironmentVariableIntValue("QUILLMERE_TEST_NOTE_POPUP_MS", &ok);
    if (ok && lifetime > 0)
        HostWindow::setNotePopupLifetime(std::chrono::milliseconds(lifetime));
}

// The font database's first use reads the font configuration and lists every installed font, a good part
// of a window's start. A thread of its own does that while the window is made and the module loads (the
// database is shared and locked: text laid out meanwhile waits for the list). It reads the environment, so
// it starts once the platform's variables are put back and has ended before the module, which sets some of
// its own, runs.
class FontListing {
public:
    FontListing()
        : m_thread(QThread::create([] { QFontDatabase::families(); }))
    {
        m_thread->start();
    }
    FontListing(const FontListing &) = delete;
    FontListing &operator=(const FontListing &) = delete;
    ~FontListing() { wait(); }

    void wait() { m_thread->wait(); }

private:
    std::unique_ptr<QThread> m_thread;
};

// Loads libquillmere_app.so from beside the executable on a thread of its own, started once the application
// object is made: mapping and binding the module's libraries takes about as long as making the window,
// which goes on meanwhile on this thread. The libraries' static initializers build only constants, so
// nothing of the module belongs to that thread; its entry point runs here.
class ModuleLoad {
public:
    ModuleLoad()
    {
        m_library.setFileName(QDir(QCoreApplication::applicationDirPath())
                                  .filePath(QStringLiteral("lib") + QLatin1String(kAppModuleName)));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // The module's libraries find each other's symbols, and those of the libraries they stand on, in
        // their own dependency order first rather than behind every library the executable brought: a third
        // fewer instructions in the load. The executable copies no data of theirs and defines nothing they
        // define but weak copies of the same inline code. Not when a library is preloaded to stand in for
        // others' functions (an allocator, a tracer): the module would pass it by. (The sanitizers' runtimes
        // refuse the flag.)
        if (qEnvironmentVariableIsEmpty("LD_PRELOAD"))
            m_library.setLoadHints(QLibrary::DeepBindHint);
#endif
        m_thread.reset(QThread::create([this] { m_library.load(); }));
        m_thread->start();
    }
    ModuleLoad(const ModuleLoad &) = delete;
    ModuleLoad &operator=(const ModuleLoad &) = delete;
    ~ModuleLoad()
    {
        m_thread->wait();
    }

    // The module's library once the thread has ended: loaded, or with the reason it is not.
    QLibrary &library()
    {
        m_thread->wait();
        return m_library;
    }

private:
    QLibrary m_library;
    std::unique_ptr<QThread> m_thread;
};

// Runs the module's entry point once its load and the font listing have ended. Returns the module's
// result, or std::nullopt when there is no module to run.
std::optional<int> runApplicationModule(HostWindow *window, ModuleLoad &module, FontListing &fonts)
{
    QLibrary &library = module.library();
    if (!library.isLoaded()) {
        qWarning("quillmere: application module not loaded: %s", qPrintable(library.errorString()));
        appendDebugLog(QStringLiteral("application module not loaded: ") + library.errorString());
        return std::nullopt;
    }
    auto entry = reinterpret_cast<AppMainFunction>(library.resolve(kAppMainSymbol));
    if (!entry) {
        qWarning("quillmere: application module has no %s", kAppMainSymbol);
        appendDebugLog(QStringLiteral("application module has no entry point"));
        return std::nullopt;
    }
    fonts.wait();
    const HostState &state = hostState();
    // The module keeps the context for its lifetime, which is the process's.
    static HostContext context;
    context.programPath = state.programPath;
    context.arguments = state.arguments;
    context.hostWindow = window;
    context.setRootView = [window](QWidget *view) { window->setRootView(view); };
    return entry(&context);
}

// Qt ends the process on its own when the X display cannot be opened; we would rather say so and end with
// the code for "no window".
bool displayReachable()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && !platform.startsWith("xcb"))
        return true;
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    const bool reachable = connection && !xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    return reachable;
}

} // namespace

int runHost(int argc, char **argv)
{
    const QStringList arguments = readCommandLineArguments(argc, argv);
    if (!displayReachable()) {
        std::fprintf(stderr, "quillmere: cannot open the X display\n");
        return 1;
    }

    // Qt sees only the program name: a room title such as "-platform" must never become a Qt option.
    static char *qtArgv[] = { argc > 0 ? argv[0] : const_cast<char *>("quillmere"), nullptr };
    static int qtArgc = 1;
    const Role role = readRoleFields(arguments).role;
    // The browsers of the roles with a web view compose in software, yet the browser engine asks the X11
    // platform about GL at its start, which loads the GL driver (and the compiler of a software one, MB of
    // every process). Those processes' platforms start without their GL integration (Qt's own variable,
    // set for the platform's start only, so the windows this process opens do not inherit it).
    const bool withoutGl = roleEmbedsWebView(role) && qEnvironmentVariableIsEmpty(kGlIntegrationVariable);
    if (withoutGl)
        qputenv(kGlIntegrationVariable, "none");
    // Also Qt's own variable, read when the platform connects to the display; not passed on either.
    const bool withoutSharedImages
        = rolePaintsWithoutSharedImages(role) && qEnvironmentVariableIsEmpty(kNoSharedImagesVariable);
    if (withoutSharedImages)
        qputenv(kNoSharedImagesVariable, "1");
    preferDesktopDialogs();
    QApplication app(qtArgc, qtArgv);
    if (withoutSharedImages)
        qunsetenv(kNoSharedImagesVariable);
    if (withoutGl) {
        // The platform settles its GL integration at the first question about GL.
        QOpenGLContext::supportsThreadedOpenGL();
        qunsetenv(kGlIntegrationVariable);
    }
    FontListing fonts;
    ModuleLoad module;
    setUpSystemDialogs(&app);
    // The main window's update check compares its build number with the update server's.
    QCoreApplication::setApplicationVersion(QStringLiteral(QUILLMERE_VERSION));
    applyTestOverrides();

    initHostState(QCoreApplication::applicationFilePath(), arguments);
    HostState &state = hostState();

    auto window = std::make_unique<HostWindow>();
    if (!window->createForRole())
        return 1;
    state.window = window.get();
    setProgramIconWhenShown(window.get());
    // Closing a window other than main or chat ends the process; those two are ended by the application.
    window->setQuitWhenClosed(true);
    QApplication::setQuitOnLastWindowClosed(false);

    registerNativeWindowChannel(window.get());

    const std::optional<int> moduleResult = runApplicationModule(window.get(), module, fonts);
    if (moduleResult && *moduleResult != 0)
        return *moduleResult;
    if (!moduleResult)
        window->showWithoutRootView();

    const int code = QApplication::exec();
    // A window with a web view ends even when one of its pages hangs.
    if (roleEmbedsWebView(role))
        endWithin(kWebViewTeardownLimit, code);
    state.window = nullptr;
    window.reset();
    return code;
}

} // namespace quillmere::host
