#pragma once

#include <QString>
#include <QStringList>

namespace quillmere::host {

// Decodes the raw command line (argv[1..]) as UTF-8; an argument that is not valid UTF-8 becomes "".
QStringList readCommandLineArguments(int argc, char **argv);

// The whole life of a host process: Qt on a clean argv, the role's window, the native channel, the
// application module; returns the process exit code (1 when the window cannot be created).
int runHost(int argc, char **argv);

} // namespace quillmere::host
