#pragma once

#include "app/core/window_roles.h"

#include <QString>

#include <QCoroTask>

class QWidget;

namespace quillmere::app {

class AppContext;

// The root view of each window role, one file each. Every builder takes the process's context and the
// parsed launch; the view it returns is the process's root view.

// The root app with the sign-in gate, over the main window's session.
QWidget *buildMainWindow(AppContext &context, const WindowLaunch &launch, QWidget *parent = nullptr);
// The chat window of one room, with its input bar and message list.
QWidget *buildChatWindow(AppContext &context, const WindowLaunch &launch, QWidget *parent = nullptr);
// The note composer of the sender for the given receivers.
QWidget *buildNoteWindow(AppContext &context, const WindowLaunch &launch, QWidget *parent = nullptr);
// One note shown on its own, received or sent.
QWidget *buildNoteDetailWindow(AppContext &context, const WindowLaunch &launch, QWidget *parent = nullptr);
// One picture, on a dark theme.
QWidget *buildImageWindow(AppContext &context, const WindowLaunch &launch, QWidget *parent = nullptr);

// The exit code of a main window that could not serve its windows because the hub's port is taken.
inline constexpr int kHubPortTakenExitCode = 4;

// The main window's hub could not listen on `port` (`reason` as the system gave it): says why on standard
// error, records it in the diagnostics log, tells the user in a dialog what holds the port and which setting
// moves it, and ends the process with kHubPortTakenExitCode once the dialog is closed.
QCoro::Task<void> stopForTakenHubPort(quint16 port, QString reason);

// The builder of the launch's role.
QWidget *buildRootView(AppContext &context, const WindowLaunch &launch, QWidget *parent = nullptr);

} // namespace quillmere::app
