#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace quillmere {

// What the host program hands the application module when it starts it. The module creates its own
// ends of the method channels ("quillmere/native", and "quillmere/login_input" in the main process).
struct HostContext {
    QString programPath; // absolute path of the running executable, for starting child windows
    QStringList arguments; // every command-line argument after the program path, unchanged and in order
    QWidget *hostWindow = nullptr;
    // Embeds the application's root view in the host window (the host takes ownership).
    std::function<void(QWidget *)> setRootView;
};

// The module is the shared library libquillmere_app.so beside the host executable, exporting
// `extern "C" int quillmere_app_main(quillmere::HostContext *)`. A non-zero result ends the process with it.
using AppMainFunction = int (*)(HostContext *);
inline constexpr const char kAppModuleName[] = "quillmere_app";
inline constexpr const char kAppMainSymbol[] = "quillmere_app_main";

} // namespace quillmere
