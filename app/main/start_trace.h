#pragma once

class QWidget;

namespace quillmere::app {

// Marks of a process's start for the window-start benchmark: with QUILLMERE_START_TRACE set, each mark is
// written once to standard error as "quillmere-start <mark> <CLOCK_MONOTONIC in ns>"; without it nothing
// happens.
void markStart(const char *mark);
bool startTraced();
// "first_paint" at the widget's first paint while it is on screen.
void markFirstPaint(QWidget *view);

} // namespace quillmere::app
