#pragma once

#include <QCoroTask>
#include <QString>

#include <exception>

namespace quillmere::app {

// What a caught failure says, for the debug output: an exception's message, or a fixed text for anything
// else that was thrown.
QString failureText(const std::exception_ptr &failure);

// Awaits the task; a failure goes to the debug output after `prefix` and no further.
QCoro::Task<> logFailure(QCoro::Task<> task, QString prefix);

} // namespace quillmere::app
