#pragma once

#include <QObject>

#include <functional>

namespace quillmere::app {

// Start-up work that need not come before the main window is on screen waits for the window's first
// paint. The first web socket of a process alone loads and sets up the TLS library (about 6 ms here), and
// the main window's own hub connection and the documents' listen stream each open one while the window is
// being built. The main role closes the gate before it builds its root view and hands the gate that view;
// the gate opens once the view has painted and its pixels are out, or after kFallbackMs when it is not
// painted (a start behind a locked screen). A gate nobody closed is open.
class FirstPaintGate {
public:
    static constexpr int kFallbackMs = 1000;

    static void close();
    // Opens the closed gate after the view's first paint.
    static void openAfterFirstPaint(QObject *view);
    static void open();
    static bool isOpen();
    // Runs fn now when the gate is open, else when it opens; not at all when context is gone by then.
    static void whenOpen(QObject *context, std::function<void()> fn);
};

} // namespace quillmere::app
